/*
 * Owns one non-blocking UDP socket on the reactor, receives waiting datagrams in batches into
 * reused blocks and dispatches each under the listener's id. While handle_input runs (in_turn_),
 * send_blocks only copies each datagram into out_ and out_bytes_. At the turn's end, or once
 * kBatch datagrams wait, flush sends them with one send_many per batch, merging runs of equal
 * datagrams to one address into segmented sends. If the socket is full, the rest stays queued,
 * waiting_ is set and write readiness is watched, so handle_output resumes the flush. Open
 * references count the socket's users; the last release closes it and drops the listener's own
 * reference.
 */
#include "net/udp/Basic_UDP_Listener_Reactor_Impl.h"

#include <netinet/udp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "net/core/Event_Engine.h"
#include "net/core/Net_Event_Dispatcher.h"
#include "net/core/Trace.h"

int Basic_UDP_Listener::open_random_port(const char* host, bool reuse) {
    // Up to 10 random ports are tried. A failed address set ends the search at once with -1, while
    // a failed open moves on to the next port.
    for (int i = 0; i < 10; ++i) {
        INet_Addr addr;
        if (addr.set(random_port(), host) != 0) return -1;
        if (open(addr, reuse) == 0) return 0;
    }
    return -1;
}

int Basic_UDP_Listener::register_handler(Object* handler, int priority) {
    // Handlers get only receive events for this listener's id; a null handler is refused.
    if (!handler) return -1;
    return get_dispatcher()->register_net_handler(get_id(), handler, NET_MASK_RECV, priority);
}

int Basic_UDP_Listener::remove_handler(Object* handler) {
    return get_dispatcher()->remove_net_handler(get_id(), handler, NET_MASK_RECV);
}

Basic_UDP_Listener_Reactor_Impl::Basic_UDP_Listener_Reactor_Impl(const Net_Domain& domain, Event_Engine* engine,
                                                                 Net_Event_Dispatcher* dispatcher)
    : UDP_Listener(domain, engine, dispatcher), reactor_(get_engine()->get_reactor()) {
    add_ref();  // the listener's own reference
}

Basic_UDP_Listener_Reactor_Impl::~Basic_UDP_Listener_Reactor_Impl() {
    // Closing first sends what is still queued and removes the handle from the reactor, before the
    // spare receive blocks are released.
    close_socket();
    P2F_RELEASE(receive_block_);
    for (Data_Block*& b : spare_) P2F_RELEASE(b);
}

void Basic_UDP_Listener_Reactor_Impl::close_socket() {
    if (!socket_) return;
    // A handler that sends and then closes within a turn: what it sent still goes.
    flush();
    if (!out_.empty())
        log_trace("udp listener %u closed, %u datagrams not sent", unsigned(get_id()), unsigned(out_.size()));
    // What flush could not send is dropped here, since the socket is going.
    out_.clear();
    out_bytes_.clear();
    waiting_ = false;
    // The handle leaves the reactor before the socket closes, and registered_ is cleared after it,
    // so a later open registers again.
    if (socket_->get_handle() != -1) reactor_->remove_handle(socket_->get_handle(), -1);
    socket_->close();
    P2F_RELEASE(socket_);
    registered_ = false;
}

int Basic_UDP_Listener_Reactor_Impl::open(const Net_Addr& local, bool reuse) {
    // One socket per listener: a second open is refused and no reference changes.
    if (socket_) return -1;
    socket_ = P2F_NEW(UDP_Socket);
    if (socket_->open(local, reuse) != 0) {
        P2F_RELEASE(socket_);
        // Once only: a later successful open runs on the holder's reference.
        P2F_RELEASE_NET_OBJECT(this);
        return -1;
    }
    // Non-blocking, so recv_many and send_many inside a reactor turn fail with EAGAIN instead of
    // stalling the loop.
    socket_->set_nonblocking(true);
    // registered_ keeps start_receive from registering the same handle a second time.
    if (!registered_ && reactor_->register_handle(socket_->get_handle(), this, REACTOR_READ) == 0) registered_ = true;
    // The successful open holds one open reference, which close or release_open_ref gives back.
    add_open_ref();
    listener_state_ = UDP_LISTENER_OPEN;
    return 0;
}

int Basic_UDP_Listener_Reactor_Impl::release_open_ref() {
    // Post-decrement, so before is the count ahead of this release. For example, 1 means this was
    // the last user: the socket closes and the listener's own reference goes; 0 or less closes as
    // well.
    int before = open_refs_--;
    if (before <= 1) {
        close_socket();
        if (listener_state_ == UDP_LISTENER_OPEN) listener_state_ = UDP_LISTENER_CLOSED;
        P2F_RELEASE_NET_OBJECT(this);
    }
    return before;
}

int Basic_UDP_Listener_Reactor_Impl::get_local_addr(INet_Addr& addr) {
    return socket_ ? socket_->get_local_addr(addr) : -1;
}

int Basic_UDP_Listener_Reactor_Impl::send_blocks(const INet_Addr& to, Data_Block** blocks, int count) {
    if (!socket_ || count < 0 || (count > 0 && !blocks)) return -1;
    // While datagrams taken earlier wait for room, a new one is refused as the full socket would refuse it.
    if (waiting_) return -1;
    // Inside a turn the datagram is only queued, and its byte count is returned as if sent; flush
    // sends it later.
    if (in_turn_) {
        // Copied, since callers may send from blocks they reuse at once.
        size_t offset = out_bytes_.size();
        for (int i = 0; i < count; ++i)
            if (blocks[i] && blocks[i]->length() > 0)
                out_bytes_.insert(out_bytes_.end(), blocks[i]->data(), blocks[i]->data() + blocks[i]->length());
        // Each entry records where its bytes start in out_bytes_ and how many there are. For
        // example, a first datagram of 100 bytes gets offset 0 and a second of 40 bytes gets
        // offset 100.
        out_.push_back(Outgoing{to, offset, out_bytes_.size() - offset});
        int n = int(out_.back().length);
        // Flushing at kBatch keeps the queue from growing through a long turn.
        if (out_.size() >= size_t(kBatch)) flush();
        return n;
    }
    // Outside a turn the blocks go at once as one gathered datagram. gather_ is reused between
    // calls.
    gather_.clear();
    for (int i = 0; i < count; ++i)
        if (blocks[i] && blocks[i]->length() > 0)
            gather_.push_back(iovec{blocks[i]->data(), size_t(blocks[i]->length())});
    ssize_t n = socket_->send_gather_to(gather_.data(), int(gather_.size()), to);
    return n < 0 ? -1 : int(n);
}

void Basic_UDP_Listener_Reactor_Impl::flush() {
    if (out_.empty() || !socket_) return;
    // For each message: one iovec into out_bytes_, how many queued datagrams it carries, and room
    // for one UDP_SEGMENT control header.
    mmsghdr messages[kBatch];
    iovec parts[kBatch];
    size_t runs[kBatch];  // datagrams per message
    alignas(cmsghdr) uint8_t controls[kBatch][CMSG_SPACE(sizeof(uint16_t))];
    size_t done = 0;
    bool full = false;
    // Each pass builds up to kBatch messages starting at done, and done advances only by what the
    // system took or what was dropped.
    while (done < out_.size()) {
        unsigned n = 0;
        for (size_t at = done; at < out_.size() && n < unsigned(kBatch); ++n) {
            const Outgoing& first = out_[at];
            // Equal datagrams to one address, one after another in out_bytes_, go as one
            // segmented send: the system cuts it into the same datagrams, each its own packet.
            size_t run = 1, bytes = first.length;
            // For example, queued datagrams of 1000, 1000 and 300 bytes to one address become one
            // 2300-byte message with segment size 1000, sent as three packets. The 300-byte one
            // ends the run, and a longer datagram would start a new message.
            if (segmenting_)
                while (at + run < out_.size() && run < kMaxSegments) {
                    const Outgoing& next = out_[at + run];
                    if (!(next.to == first.to) || next.length > first.length || next.length == 0 ||
                        bytes + next.length > kMaxSegmented)
                        break;
                    bytes += next.length;
                    ++run;
                    if (next.length < first.length) break;  // only the last may be shorter
                }
            // Queued datagrams lie back to back in out_bytes_ in queue order, so one iovec covers
            // the whole run.
            parts[n] = iovec{out_bytes_.data() + first.offset, bytes};
            runs[n] = run;
            messages[n] = mmsghdr{};
            msghdr& h = messages[n].msg_hdr;
            h.msg_name = const_cast<sockaddr_in*>(&first.to.sockaddr());
            h.msg_namelen = INet_Addr::kLength;
            h.msg_iov = &parts[n];
            h.msg_iovlen = 1;
            // Only merged messages carry the control header; a single datagram goes as a plain
            // send.
            if (run > 1) {
                h.msg_control = controls[n];
                h.msg_controllen = sizeof controls[n];
                cmsghdr* c = CMSG_FIRSTHDR(&h);
                c->cmsg_level = SOL_UDP;
                c->cmsg_type = UDP_SEGMENT;
                c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                // The segment size is the first datagram's length; only the final packet may be
                // smaller.
                uint16_t size = uint16_t(first.length);
                std::memcpy(CMSG_DATA(c), &size, sizeof size);
            }
            at += run;
        }
        // send_many reports how many messages went, and runs turns that back into queued
        // datagrams.
        int sent = socket_->send_many(messages, n);
        if (sent > 0) {
            for (int i = 0; i < sent; ++i) done += runs[i];
            continue;
        }
        // A result not above zero means the first message failed; errno tells why.
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS || err == EINTR) {
            // Kept until the socket has room: the senders were told these went.
            full = true;
            break;
        }
        // Only a merged first message is rebuilt after segmenting is switched off; a single
        // datagram with these errors falls through and is dropped.
        if (runs[0] > 1 && (err == EIO || err == EINVAL || err == EMSGSIZE || err == EOPNOTSUPP || err == ENOPROTOOPT)) {
            // This system or route cannot segment: one datagram per send from now on.
            log_trace("udp listener %u, segmented send refused, errno %d, sending datagrams one by one",
                      unsigned(get_id()), err);
            segmenting_ = false;
            // The batch is rebuilt from the same done, now with one datagram per message.
            continue;
        }
        // Refused for its address alone (unreachable, not permitted): the others still go.
        log_trace("udp listener %u, %u datagrams to %s:%u refused, errno %d, dropped", unsigned(get_id()),
                  unsigned(runs[0]), out_[done].to.get_host_addr().c_str(), unsigned(out_[done].to.get_port()), err);
        // Only the first message's datagrams are dropped; the loop then tries the rest.
        done += runs[0];
    }
    // Sent datagrams leave out_ and their bytes leave out_bytes_, and the remaining offsets shift
    // down. For example, after 100 and 40 bytes went, 140 bytes are erased and a third datagram at
    // offset 140 moves to 0.
    if (done == out_.size()) {
        out_.clear();
        out_bytes_.clear();
    } else {
        size_t bytes = out_[done].offset;
        out_.erase(out_.begin(), out_.begin() + std::ptrdiff_t(done));
        out_bytes_.erase(out_bytes_.begin(), out_bytes_.begin() + std::ptrdiff_t(bytes));
        for (Outgoing& o : out_) o.offset -= bytes;
    }
    // Write interest is added when the socket first fills and removed once everything has gone, so
    // handle_output runs only while datagrams wait.
    if (full != waiting_) {
        if (full)
            reactor_->register_handle(socket_->get_handle(), this, REACTOR_WRITE);
        else
            reactor_->remove_handle(socket_->get_handle(), REACTOR_WRITE);
    }
    waiting_ = full;
}

int Basic_UDP_Listener_Reactor_Impl::handle_output(int handle) {
    // Ignored during a turn, since handle_input flushes at its end anyway.
    if (!socket_ || handle != socket_->get_handle() || in_turn_) return 0;
    flush();
    return 0;
}

int Basic_UDP_Listener_Reactor_Impl::start_receive(Data_Block* block) {
    // One posted block at a time. The listener holds its own reference until a datagram fills the
    // block, and the receive loop takes it over from there.
    if (receive_pending_ || !block) return -1;
    P2F_ADD_REF(block);
    P2F_RELEASE(receive_block_);
    receive_block_ = block;
    receive_pending_ = true;
    if (socket_ && !registered_ && reactor_->register_handle(socket_->get_handle(), this, REACTOR_READ) == 0)
        registered_ = true;
    return 0;
}

int Basic_UDP_Listener_Reactor_Impl::handle_input(int handle) {
    if (!socket_ || handle != socket_->get_handle() || in_turn_) return 0;
    // hold keeps the listener alive if a handler closes it and drops the last reference during
    // dispatch.
    Ref<Object> hold(this);
    in_turn_ = true;
    // spare_ lives across turns, so blocks not filled last time are offered again.
    Data_Block** blocks = spare_;
    mmsghdr messages[kBatch];
    iovec parts[kBatch];
    sockaddr_in sources[kBatch];
    // Batches repeat until fewer than kBatch datagrams come back or kMaxPerTurn have been taken;
    // for example, four full batches of 32 stop at 128. socket_ is checked because a handler may
    // close the listener.
    for (int taken = 0; socket_ && taken < kMaxPerTurn;) {
        // A block posted by start_receive takes the first datagram.
        for (int i = 0; i < kBatch; ++i) {
            if (i == 0 && receive_pending_ && receive_block_) {
                P2F_RELEASE(blocks[i]);
                blocks[i] = receive_block_;
                receive_block_ = nullptr;
                receive_pending_ = false;
            } else if (!blocks[i]) {
                blocks[i] = new Data_Block(kMaxDatagram);
            }
            // The space offered is capacity minus read_offset.
            parts[i] = iovec{blocks[i]->data(), size_t(blocks[i]->capacity() - blocks[i]->read_offset())};
            messages[i] = mmsghdr{};
            messages[i].msg_hdr.msg_name = &sources[i];
            messages[i].msg_hdr.msg_namelen = sizeof sources[i];
            messages[i].msg_hdr.msg_iov = &parts[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        int n = socket_->recv_many(messages, kBatch, MSG_DONTWAIT);
        for (int i = 0; i < n; ++i) {
            Data_Block* block = blocks[i];
            // A datagram longer than the block is dropped whole.
            if (!socket_ || (messages[i].msg_hdr.msg_flags & MSG_TRUNC) || messages[i].msg_len == 0) continue;
            block->set_length(int32_t(messages[i].msg_len));
            INet_Addr source;
            source.set_addr(&sources[i], int(messages[i].msg_hdr.msg_namelen));
            get_dispatcher()->dispatch_dgram(this, block, &source, 0);
            // A block no handler kept takes the next datagram; one still held is left to its holders.
            if (block->ref_count() == 1 && block->owns_buffer() && block->capacity() >= kMaxDatagram) {
                block->retreat(block->read_offset());
                block->set_length(block->capacity());
            } else {
                P2F_RELEASE(blocks[i]);
            }
        }
        // A short batch means nothing more is waiting.
        if (n < kBatch) break;
        taken += n;
    }
    // Events queued by handlers run before in_turn_ clears, so what they send joins this turn's
    // queue.
    get_engine()->dispatch_pending();
    in_turn_ = false;
    flush();
    return 0;
}

int Basic_UDP_Listener_Reactor_Impl::set_option(int level, int name, const void* value, int length) {
    return socket_ ? socket_->set_option(level, name, value, socklen_t(length)) : -1;
}

int Basic_UDP_Listener_Reactor_Impl::get_option(int level, int name, void* value, int* length) {
    // length goes in as the buffer size and comes back as the size the option filled.
    if (!socket_ || !length) return -1;
    socklen_t len = socklen_t(*length);
    int rc = socket_->get_option(level, name, value, &len);
    *length = int(len);
    return rc;
}

int Basic_UDP_Listener_Reactor_Impl::buffer_size(int option) {
    int value = 0;
    socklen_t len = sizeof value;
    if (!socket_ || socket_->get_option(SOL_SOCKET, option, &value, &len) != 0) return -1;
    return value;
}

namespace {
// Linux doubles the size set (the extra half is its bookkeeping) and reports the double.
bool size_took(int asked, int now) { return now == asked || now == 2 * asked; }
}  // namespace

int Basic_UDP_Listener_Reactor_Impl::set_send_buffer_size(int bytes) {
    if (!socket_ || socket_->set_option(SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0) {
        log_trace("unable to set socket snd buf, handle %u", unsigned(get_id()));
        return -1;
    }
    int now = buffer_size(SO_SNDBUF);
    // The check is skipped when the size cannot be read back. Otherwise, asking for 65536 passes
    // when 65536 or 131072 is reported, and fails on any other value.
    if (now != -1 && !size_took(bytes, now)) {
        log_trace("set socket snd buf to %u bytes failed, current snd buf size %u bytes, handle %u", unsigned(bytes),
                  unsigned(now), unsigned(get_id()));
        return -1;
    }
    return 0;
}

int Basic_UDP_Listener_Reactor_Impl::set_recv_buffer_size(int bytes) {
    if (!socket_ || socket_->set_option(SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) {
        log_trace("unable to set socket rcv buf, handle %u", unsigned(get_id()));
        return -1;
    }
    int now = buffer_size(SO_RCVBUF);
    if (now != -1 && !size_took(bytes, now)) {
        log_trace("set socket rcv buf to %u bytes failed, current rcv buf size %u bytes, handle %u", unsigned(bytes),
                  unsigned(now), unsigned(get_id()));
        return -1;
    }
    return 0;
}
