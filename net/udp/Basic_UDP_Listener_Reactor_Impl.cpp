#include "net/udp/Basic_UDP_Listener_Reactor_Impl.h"

#include "net/core/Event_Engine.h"
#include "net/core/Net_Event_Dispatcher.h"
#include "net/core/Trace.h"

int Basic_UDP_Listener::open_random_port(const char* host, bool reuse) {
    for (int i = 0; i < 10; ++i) {
        INet_Addr addr;
        if (addr.set(random_port(), host) != 0) return -1;
        if (open(addr, reuse) == 0) return 0;
    }
    return -1;
}

int Basic_UDP_Listener::register_handler(Object* handler, int priority) {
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
    close_socket();
    P2F_RELEASE(receive_block_);
}

void Basic_UDP_Listener_Reactor_Impl::close_socket() {
    if (!socket_) return;
    if (socket_->get_handle() != -1) reactor_->remove_handle(socket_->get_handle(), -1);
    socket_->close();
    P2F_RELEASE(socket_);
    registered_ = false;
}

int Basic_UDP_Listener_Reactor_Impl::open(const Net_Addr& local, bool reuse) {
    if (socket_) return -1;
    socket_ = P2F_NEW(UDP_Socket);
    if (socket_->open(local, reuse) != 0) {
        P2F_RELEASE(socket_);
        // Once only: a later successful open runs on the holder's reference.
        P2F_RELEASE_NET_OBJECT(this);
        return -1;
    }
    socket_->set_nonblocking(true);
    if (!registered_ && reactor_->register_handle(socket_->get_handle(), this, REACTOR_READ) == 0) registered_ = true;
    add_open_ref();
    listener_state_ = UDP_LISTENER_OPEN;
    return 0;
}

int Basic_UDP_Listener_Reactor_Impl::release_open_ref() {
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
    gather_.clear();
    for (int i = 0; i < count; ++i)
        if (blocks[i] && blocks[i]->length() > 0)
            gather_.push_back(iovec{blocks[i]->data(), size_t(blocks[i]->length())});
    ssize_t n = socket_->send_gather_to(gather_.data(), int(gather_.size()), to);
    return n < 0 ? -1 : int(n);
}

int Basic_UDP_Listener_Reactor_Impl::start_receive(Data_Block* block) {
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
    if (!socket_ || handle != socket_->get_handle()) return 0;
    bool created = false;
    if (!receive_pending_ || !receive_block_) {
        P2F_RELEASE(receive_block_);
        receive_block_ = new Data_Block(kMaxDatagram);
        receive_pending_ = true;
        created = true;
    }
    Data_Block* block = receive_block_;
    // MSG_TRUNC reports the datagram's real length, so a longer one is seen and dropped whole.
    ssize_t n = socket_->recv_from(block->data(), size_t(block->capacity() - block->read_offset()), source_, MSG_TRUNC);
    if (n <= 0 || n > block->capacity() - block->read_offset()) {
        if (created) {
            P2F_RELEASE(receive_block_);
            receive_pending_ = false;
        }
        return 0;
    }
    block->set_length(int32_t(n));
    receive_pending_ = false;
    receive_block_ = nullptr;
    Ref<Object> hold(this);
    INet_Addr source = source_;
    get_dispatcher()->dispatch_dgram(this, block, &source, 0);
    P2F_RELEASE(block);
    get_engine()->dispatch_pending();
    return 0;
}

int Basic_UDP_Listener_Reactor_Impl::set_option(int level, int name, const void* value, int length) {
    return socket_ ? socket_->set_option(level, name, value, socklen_t(length)) : -1;
}

int Basic_UDP_Listener_Reactor_Impl::get_option(int level, int name, void* value, int* length) {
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
