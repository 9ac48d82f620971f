/*
 * A byte-stream connection over one non-blocking TCP socket, driven by reactor readiness and by
 * events it queues to itself on the engine. States go idle, then open (open), then closing
 * (graceful or notified close), then closed (teardown). finish also drops the open reference taken
 * in the constructor. A send writes one gather batch at once; when the socket would block, the
 * batch waits in pending_ for writability, and only one batch can be waiting. Received data goes
 * to the dispatcher one receive block at a time, and blocks put back with unread are served before
 * the socket is read again.
 */
#include "net/tcp/TCP_Stream_Connection_Reactor_Impl.h"

#include <cerrno>
#include <cstring>

#include "net/core/Connection_Maintainer.h"
#include "net/core/Event_Engine.h"
#include "net/core/Net_Event_Dispatcher.h"
#include "net/core/Token_Bucket_Mgr.h"
#include "net/core/Trace.h"
#include "net/core/Traffic_Monitor_Mgr.h"

namespace {
// Marks the self-queued event that serves the next receive block from queued_.
const Event_Type& queued_data_type() {
    static const Event_Type t;
    return t;
}

// The sent event carries the blocks of the batch it reports.
struct Sent_Batch : Event_Sent {
    explicit Sent_Batch(uint32_t bytes) : Event_Sent(bytes) {}
    // The event holds one reference to each block of its batch. handle_event swaps them out before
    // releasing them, so this destructor releases blocks only for an event that was never handled.
    ~Sent_Batch() override {
        for (Data_Block*& b : blocks) P2F_RELEASE(b);
    }
    std::vector<Data_Block*> blocks;
};

// EINTR is not included here; the receive paths test it separately, while send paths treat it as a
// hard error.
bool would_block(int err) { return err == EWOULDBLOCK || err == EAGAIN || err == EINPROGRESS; }
}  // namespace

TCP_Stream_Connection_Reactor_Impl::TCP_Stream_Connection_Reactor_Impl(Connection_Initial_Info* info,
                                                                       const Net_Domain& domain, Event_Engine* engine,
                                                                       Net_Event_Dispatcher* dispatcher)
    : Stream_Connection(domain, engine, dispatcher),
      reactor_(get_engine()->get_reactor()),
      socket_(P2F_NEW(TCP_Socket_Stream)) {
    // Only TCP initial info supplies a handle; any other info leaves the socket without one.
    auto* tcp = dynamic_cast<TCP_Conn_Init_Reactor_Impl*>(info);
    socket_->set_handle(tcp ? tcp->handle : -1);
    // The socket is counted as open only when there is a real handle; drop_handle undoes the count
    // once.
    if (tcp && tcp->counter && tcp->handle != -1) {
        counter_ = tcp->counter;
        P2F_ADD_REF(counter_);
        ++counter_->open;
    }
    acquire_connection_maintainer(get_engine(), get_dispatcher());
    P2F_ADD_REF(this);  // the open reference
}

void TCP_Stream_Connection_Reactor_Impl::drop_handle(bool close_it) {
    if (socket_ && socket_->get_handle() != -1) {
        reactor_->remove_handle(socket_->get_handle(), -1);
        if (close_it)
            socket_->shutdown_and_close();
        else
            socket_->set_handle(-1);
    }
    read_interest_ = write_interest_ = false;
    if (counter_) {
        // The counter is released right after the decrement, so a second drop_handle does not
        // count the socket down twice.
        --counter_->open;
        P2F_RELEASE(counter_);
    }
}

TCP_Stream_Connection_Reactor_Impl::~TCP_Stream_Connection_Reactor_Impl() {
    if (close_timer_ != -1) get_engine()->cancel_timer(close_timer_);
    // After a teardown the handle is already -1, so this closes the socket only if the connection
    // was never finished.
    drop_handle(true);
    get_engine()->detach_handler(this);
    P2F_RELEASE(socket_);
    release_blocks(pending_);
    P2F_RELEASE(receive_block_);
    for (Data_Block*& b : queued_) P2F_RELEASE(b);
    if (Connection_Maintainer* m = get_connection_maintainer()) m->remove_tcp_stream(this);
    release_connection_maintainer();
    P2F_RELEASE(buckets_);
    P2F_RELEASE(monitors_);
}

void TCP_Stream_Connection_Reactor_Impl::release_blocks(std::vector<Data_Block*>& blocks) {
    for (Data_Block*& b : blocks) P2F_RELEASE(b);
    blocks.clear();
}

void TCP_Stream_Connection_Reactor_Impl::queue_local(Event* event) {
    // The event goes ahead of other queued events. The reference the caller got from new is
    // dropped here, so callers must not use the event after this call.
    get_engine()->queue_event_first(event, this, 0);
    event->remove_ref();
}

void TCP_Stream_Connection_Reactor_Impl::set_token_bucket_mgr(Token_Bucket_Mgr* mgr) {
    // The new manager is referenced before the old one is released, so passing the current manager
    // again is harmless.
    if (mgr) P2F_ADD_REF(mgr);
    P2F_RELEASE(buckets_);
    buckets_ = mgr;
}

void TCP_Stream_Connection_Reactor_Impl::set_traffic_monitor_mgr(Traffic_Monitor_Mgr* mgr) {
    if (mgr) P2F_ADD_REF(mgr);
    P2F_RELEASE(monitors_);
    monitors_ = mgr;
}

bool TCP_Stream_Connection_Reactor_Impl::lacks_tokens(int64_t wire_bytes) {
    // Bytes are converted to bits before the bucket check; for example a 1500-byte batch asks for
    // 12000 bits.
    return buckets_ && check_tokens_ && buckets_->is_lacking(double(wire_bytes) * 8);
}

void TCP_Stream_Connection_Reactor_Impl::charge_sent(int64_t n) {
    if (monitors_) monitors_->on_sent(int32_t(n));
    if (buckets_ && charge_tokens_) buckets_->consume(double(n) * 8);
}

int TCP_Stream_Connection_Reactor_Impl::send_batch(Data_Block** blocks, int count, bool check) {
    if (state_ != CONN_OPEN || count <= 0 || !blocks) return -1;
    int64_t total = 0;
    // Null entries count as zero bytes.
    for (int i = 0; i < count; ++i) total += blocks[i] ? blocks[i]->length() : 0;
    if (check && lacks_tokens(total)) return -1;
    // Only one batch can wait for writability; a second send while blocked is refused rather than
    // queued.
    if (send_blocked_) return -1;

    // gather_ is a member because handle_output writes the same vectors again, and the blocks they
    // point into stay referenced in pending_.
    gather_.clear();
    std::vector<Data_Block*> batch;
    batch.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
        Data_Block* b = blocks[i];
        if (!b) continue;
        // Empty blocks are not written but are still referenced and reported as sent with the
        // batch.
        if (b->length() > 0) gather_.push_back(iovec{b->data(), size_t(b->length())});
        P2F_ADD_REF(b);
        batch.push_back(b);
    }
    // A batch with no bytes is not written, but it is still reported through a sent event.
    ssize_t n = gather_.empty() ? 0 : socket_->send_gather(gather_.data(), int(gather_.size()));
    if (n < 0) {
        int err = errno;
        if (would_block(err)) {
            // The whole batch is kept and written again on writability, and send still returns 0.
            pending_ = std::move(batch);
            send_blocked_ = blocked_again_ = true;
            if (!write_interest_) {
                reactor_->register_handle(socket_->get_handle(), this, REACTOR_WRITE);
                write_interest_ = true;
            }
            return 0;
        }
        if (err == EPIPE) log_trace("EPIPE error when send tcp msg, sock %u", unsigned(socket_->get_handle()));
        release_blocks(batch);
        // The connection is not torn down inside the send: the reactor interest goes now, and a
        // queued disconnect event ends the connection later.
        send_failure_close();
        return -1;
    }
    charge_sent(n);
    // The report carries the byte count the socket accepted, n. It is queued so the sent notice
    // reaches handlers from the engine, not from inside send.
    auto* ev = new Sent_Batch(uint32_t(n));
    ev->blocks = std::move(batch);
    queue_local(ev);
    return 0;
}

int TCP_Stream_Connection_Reactor_Impl::handle_output(int handle) {
    if (!socket_ || handle != socket_->get_handle()) return 0;
    // Writability with nothing blocked, or after the connection has left the open and closing
    // states, only turns write interest off.
    if (!send_blocked_ || (state_ != CONN_OPEN && state_ != CONN_CLOSING)) {
        remove_write_interest();
        blocked_again_ = false;
        get_engine()->dispatch_pending();
        return 0;
    }
    ssize_t n = socket_->send_gather(gather_.data(), int(gather_.size()));
    if (n < 0) {
        // A repeated would-block keeps the batch and the write interest for the next writability.
        if (!would_block(errno)) {
            send_blocked_ = false;
            release_blocks(pending_);
            send_failure_close();
        }
        get_engine()->dispatch_pending();
        return 0;
    }
    charge_sent(n);
    send_blocked_ = false;
    std::vector<Data_Block*> notify;
    notify.swap(pending_);
    // Cleared before the dispatch, so a send from inside a sent handler that blocks again sets it
    // and keeps the write interest.
    blocked_again_ = false;
    {
        Ref<Object> hold(this);
        get_dispatcher()->dispatch_sent(this, notify.data(), int(notify.size()), int(n), 0);
        release_blocks(notify);
        // When the hold is the only reference left, the object is about to go away, so the reactor
        // is not touched.
        if (ref_count() > 1 && !blocked_again_ && write_interest_) remove_write_interest();
        // A graceful close waited for this batch before shutting the sending side.
        if (state_ == CONN_CLOSING && shutdown_pending_ && !send_blocked_) {
            shutdown_pending_ = false;
            socket_->shutdown_send();
        }
    }
    get_engine()->dispatch_pending();
    return 0;
}

void TCP_Stream_Connection_Reactor_Impl::remove_write_interest() {
    if (write_interest_ && socket_ && socket_->get_handle() != -1)
        reactor_->remove_handle(socket_->get_handle(), REACTOR_WRITE);
    write_interest_ = false;
}

void TCP_Stream_Connection_Reactor_Impl::register_read() {
    // The flag is set only when registration succeeds, so a failed registration is tried again on
    // the next call.
    if (read_interest_ || !socket_ || socket_->get_handle() == -1) return;
    if (reactor_->register_handle(socket_->get_handle(), this, REACTOR_READ) == 0) read_interest_ = true;
}

int TCP_Stream_Connection_Reactor_Impl::recv(Data_Block* block) {
    // Only one receive block at a time, and only while open. The block's length is reset because
    // reads fill it from its start.
    if (receive_block_ || state_ != CONN_OPEN || !block) return -1;
    block->set_length(0);
    P2F_ADD_REF(block);
    receive_block_ = block;
    // Data put back with unread is served from a queued event before the socket is read.
    if (!queued_.empty())
        queue_local(new Event(queued_data_type()));
    else
        register_read();
    return 0;
}

int TCP_Stream_Connection_Reactor_Impl::unread(Data_Block** blocks, int count) {
    // Pushing to the front in reverse keeps the given order, so blocks[0] is served first, ahead
    // of anything queued earlier.
    for (int i = count - 1; i >= 0; --i) {
        if (!blocks[i]) continue;
        P2F_ADD_REF(blocks[i]);
        queued_.push_front(blocks[i]);
    }
    // The event is queued even when no receive block is waiting; it then does nothing, and the
    // next recv queues another.
    queue_local(new Event(queued_data_type()));
    return 0;
}

void TCP_Stream_Connection_Reactor_Impl::deliver(Data_Block* block) {
    Ref<Object> hold(this);
    get_dispatcher()->dispatch_msg(this, block, 0);
    P2F_RELEASE(block);
    // If a handler did not give a new block with recv, a fresh one is armed so reading goes on;
    // this is skipped when only the hold keeps the object alive.
    if (ref_count() > 1) arm_after_delivery();
}

void TCP_Stream_Connection_Reactor_Impl::arm_after_delivery() {
    if (receive_block_ || state_ != CONN_OPEN) return;
    // Made with kReceiveBlockSize (1536 bytes). recv takes its own reference, so the local one is
    // dropped.
    auto* fresh = new Data_Block(kReceiveBlockSize);
    recv(fresh);
    fresh->remove_ref();
}

int TCP_Stream_Connection_Reactor_Impl::handle_input(int handle) {
    // Input after the connection has closed is ignored.
    if (!socket_ || handle != socket_->get_handle() || state_ == CONN_CLOSED) return 0;
    Ref<Object> hold(this);
    // An open connection always reads into a block; only a closing one reads
    // into scratch, to learn that the peer has finished.
    if (!receive_block_ && state_ == CONN_OPEN) arm_after_delivery();
    if (!receive_block_) {
        char scratch[4];
        ssize_t n = socket_->recv(scratch, sizeof scratch);
        if (n < 0 && (would_block(errno) || errno == EINTR)) return 0;
        // Any result other than would-block or EINTR ends the closing connection: an error as
        // DISCONN_ERROR, and end of stream or even incoming data as DISCONN_LOCAL.
        finish(n < 0 ? DISCONN_ERROR : DISCONN_LOCAL, notify_on_close_);
        get_engine()->dispatch_pending();
        return 0;
    }
    Data_Block* block = receive_block_;
    // Reads at most the block's capacity, starting at its beginning.
    ssize_t n = socket_->recv(block->data(), size_t(block->capacity()));
    if (n < 0) {
        int err = errno;
        if (would_block(err) || err == EINTR) return 0;
        P2F_RELEASE(receive_block_);
        // A read error always tells the handlers, whatever notify the close asked for.
        finish(DISCONN_ERROR, true);
        get_engine()->dispatch_pending();
        return 0;
    }
    if (n == 0) {
        P2F_RELEASE(receive_block_);
        // End of stream while closing completes the graceful close; while open it means the peer
        // closed first.
        if (state_ == CONN_CLOSING) {
            // A batch the peer never acknowledged by reading is reported first.
            if (send_blocked_) {
                std::vector<Data_Block*> notify;
                notify.swap(pending_);
                send_blocked_ = false;
                // The waiting batch is reported with zero bytes written, so its owners get their
                // blocks back before the disconnect notice.
                get_dispatcher()->dispatch_sent(this, notify.data(), int(notify.size()), 0, 0);
                release_blocks(notify);
            }
            finish(DISCONN_LOCAL, notify_on_close_);
        } else {
            finish(DISCONN_BY_PEER, true);
        }
        get_engine()->dispatch_pending();
        return 0;
    }
    if (monitors_) monitors_->on_received(int32_t(n));
    block->set_length(int32_t(n));
    // Cleared before delivery so a handler may hand in the next block with recv, which refuses
    // while a block is still held.
    receive_block_ = nullptr;
    deliver(block);
    get_engine()->dispatch_pending();
    return 0;
}

int TCP_Stream_Connection_Reactor_Impl::handle_event(Event* event, Event_Arg) {
    const Event_Type& type = event->get_type();
    if (type == Event_Sent::type()) {
        auto* sent = static_cast<Sent_Batch*>(event);
        std::vector<Data_Block*> notify;
        // Swapping the blocks out leaves the event's vector empty, so its destructor releases
        // nothing a second time.
        notify.swap(sent->blocks);
        Ref<Object> hold(this);
        get_dispatcher()->dispatch_sent(this, notify.data(), int(notify.size()), int(sent->bytes), 0);
        release_blocks(notify);
    } else if (type == Event_Disconn::type()) {
        // A disconnect event queued before another path had already closed the connection is
        // dropped.
        if (state_ == CONN_CLOSED) return 0;
        Ref<Object> hold(this);
        finish(static_cast<Event_Disconn*>(event)->reason, true);
    } else if (type == queued_data_type()) {
        if (queued_.empty() || !receive_block_) return 0;
        Data_Block* front = queued_.front();
        Data_Block* target = receive_block_;
        // Copies as much of the front block as fits after the target's current data. Example:
        // front holds 4000 bytes and target has length 0 and capacity 1536, so 1536 bytes are
        // copied and the front block keeps 2464 bytes for the next recv.
        int32_t room = target->capacity() - target->length();
        int32_t take = front->length() < room ? front->length() : room;
        if (take > 0) std::memcpy(target->data() + target->length(), front->data(), size_t(take));
        front->advance(take);
        // A drained front block leaves the queue and its reference is released.
        if (front->length() <= 0) {
            queued_.pop_front();
            P2F_RELEASE(front);
        }
        target->set_length(target->length() + take);
        receive_block_ = nullptr;
        Ref<Object> hold(this);
        deliver(target);
    }
    return 0;
}

void TCP_Stream_Connection_Reactor_Impl::teardown(int reason, bool notify) {
    // The graceful-close deadline is cancelled, so it cannot fire on a connection that is already
    // closed.
    if (close_timer_ != -1) {
        get_engine()->cancel_timer(close_timer_);
        close_timer_ = -1;
    }
    drop_handle(true);
    send_blocked_ = false;
    // A batch still waiting for writability is released without a sent report.
    release_blocks(pending_);
    P2F_RELEASE(receive_block_);
    if (maintained_) {
        maintained_ = false;
        if (Connection_Maintainer* m = get_connection_maintainer()) m->remove_tcp_stream(this);
    }
    get_engine()->remove_close_handler(this);
    // Closed before anyone hears of it, so nothing reported twice.
    state_ = CONN_CLOSED;
    if (notify) {
        Ref<Object> hold(this);
        get_dispatcher()->dispatch_disconn(this, reason);
    }
}

void TCP_Stream_Connection_Reactor_Impl::finish(int reason, bool notify) {
    teardown(reason, notify);
    // Drops the open reference from the constructor. Callers check the state first and hold their
    // own Ref, so the object stays valid until they return.
    P2F_RELEASE_NET_OBJECT(this);
}

void TCP_Stream_Connection_Reactor_Impl::send_failure_close() {
    // Reactor interest goes at once so no more readiness arrives, while the handle stays open
    // until the queued disconnect event finishes the connection.
    if (socket_ && socket_->get_handle() != -1) reactor_->remove_handle(socket_->get_handle(), -1);
    read_interest_ = write_interest_ = false;
    queue_local(new Event_Disconn(DISCONN_ERROR));
}

int TCP_Stream_Connection_Reactor_Impl::on_disconn(Connection*, int reason) {
    // Has no effect on a connection that was never opened or is already closed.
    if (state_ == CONN_IDLE || state_ == CONN_CLOSED) return -1;
    Ref<Object> hold(this);
    finish(reason, true);
    return 0;
}

int TCP_Stream_Connection_Reactor_Impl::on_timer(Timer* timer, const Time_Value&, Event_Arg) {
    // Only the graceful-close deadline is handled here.
    if (!timer || timer->get_user_id() != kCloseTimerId) return 0;
    close_timer_ = -1;
    // A deadline that fires after the close has already finished is ignored.
    if (state_ != CONN_CLOSING) return 0;
    log_trace("graceful close of sock %u did not finish in time", unsigned(get_handle()));
    Ref<Object> hold(this);
    finish(DISCONN_ERROR, notify_on_close_);
    return 0;
}

int TCP_Stream_Connection_Reactor_Impl::close(bool graceful, bool notify) {
    // Closing twice returns -1 and changes nothing.
    if (state_ == CONN_CLOSING || state_ == CONN_CLOSED) return -1;
    if (get_id() == -1) {
        // Without an id, only the state moves to closing, and -1 is returned.
        state_ = CONN_CLOSING;
        return -1;
    }
    // The idle branch tells no handler: the connection is closed and its open reference released
    // directly.
    if (state_ == CONN_IDLE) {
        // Never opened: the handle is not ours to close.
        drop_handle(false);
        P2F_RELEASE(socket_);
        state_ = CONN_CLOSED;
        P2F_RELEASE_NET_OBJECT(this);
        return 0;
    }
    if (graceful) {
        notify_on_close_ = notify;
        state_ = CONN_CLOSING;
        // Reading goes on so end of stream from the peer (handle_input) can complete the close.
        register_read();
        // The sending side is shut now, or after the waiting batch is written, when handle_output
        // does it.
        if (send_blocked_)
            shutdown_pending_ = true;
        else
            socket_->shutdown_send();
        // If the peer has not closed within kCloseLimitMs (30000 ms), on_timer ends the connection
        // as an error.
        auto* timer = new Timer(Time_Value::from_msec(kCloseLimitMs), kCloseTimerId);
        close_timer_ = get_engine()->schedule_timer(timer, this, 0);
        timer->remove_ref();
        return 0;
    }
    if (!notify) {
        Ref<Object> hold(this);
        finish(DISCONN_LOCAL, false);
        return 0;
    }
    state_ = CONN_CLOSING;
    // The notified non-graceful close runs later from handle_event, which finishes with notify set
    // and reason DISCONN_LOCAL.
    queue_local(new Event_Disconn(DISCONN_LOCAL));
    return 0;
}

int TCP_Stream_Connection_Reactor_Impl::open() {
    if (state_ != CONN_IDLE) return -1;
    state_ = CONN_OPEN;
    // Told when the engine stops, so that an open or closing connection does not outlive it.
    get_engine()->add_close_handler(this);
    return 0;
}

void TCP_Stream_Connection_Reactor_Impl::handle_close() {
    if (state_ != CONN_OPEN && state_ != CONN_CLOSING) return;
    Ref<Object> hold(this);
    finish(DISCONN_ERROR, true);
}

int TCP_Stream_Connection_Reactor_Impl::start(int) {
    // The flag is unused; start does nothing unless the connection is open.
    if (state_ != CONN_OPEN) return 0;
    register_read();
    // Arms a first receive block only if none has been given with recv yet.
    if (!receive_block_) {
        auto* fresh = new Data_Block(kReceiveBlockSize);
        recv(fresh);
        fresh->remove_ref();
    }
    // The connection is added to the maintainer at most once, until teardown removes it.
    if (!maintained_) {
        if (Connection_Maintainer* m = get_connection_maintainer()) {
            m->add_tcp_stream(this);
            maintained_ = true;
        }
    }
    return 0;
}

int TCP_Stream_Connection_Reactor_Impl::get_peer_addr(INet_Addr& addr) {
    return socket_ && socket_->get_handle() != -1 ? socket_->get_remote_addr(addr) : -1;
}

int TCP_Stream_Connection_Reactor_Impl::get_local_addr(INet_Addr& addr) {
    return socket_ && socket_->get_handle() != -1 ? socket_->get_local_addr(addr) : -1;
}

int TCP_Stream_Connection_Reactor_Impl::set_option(int level, int name, const void* value, int length) {
    return socket_ ? socket_->set_option(level, name, value, socklen_t(length)) : -1;
}

int TCP_Stream_Connection_Reactor_Impl::get_option(int level, int name, void* value, int* length) {
    if (!socket_ || !length) return -1;
    // length is in and out: the buffer size goes in, and the size the socket reports comes back.
    socklen_t len = socklen_t(*length);
    int rc = socket_->get_option(level, name, value, &len);
    *length = int(len);
    return rc;
}
