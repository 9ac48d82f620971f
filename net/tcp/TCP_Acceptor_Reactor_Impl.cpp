/*
 * Listens on a nonblocking TCP socket registered for accept readiness. Each accepted descriptor
 * becomes a connection through the creator, is announced to the dispatcher and is started. An
 * open-socket count, handed to each connection's init info, caps how many accepted sockets may be
 * open. Running out of descriptors or memory removes the accept registration, and a pause timer
 * restores it. Open works only once from the new state; stop and close act on an open or stopped
 * acceptor.
 */
#include "net/tcp/TCP_Acceptor_Reactor_Impl.h"

#include <cerrno>

#include "net/core/Event_Engine.h"
#include "net/core/Net_Event_Dispatcher.h"
#include "net/core/Trace.h"

TCP_Acceptor_Reactor_Impl::TCP_Acceptor_Reactor_Impl(const Net_Domain& domain, Event_Engine* engine,
                                                     Net_Event_Dispatcher* dispatcher, Connection_Creator* creator)
    : Acceptor_Impl(domain, engine, dispatcher, creator),
      reactor_(get_engine()->get_reactor()),
      counter_(P2F_NEW(Open_Socket_Count)) {}

TCP_Acceptor_Reactor_Impl::~TCP_Acceptor_Reactor_Impl() {
    close_socket();
    get_engine()->detach_handler(this);
    P2F_RELEASE(counter_);
}

int TCP_Acceptor_Reactor_Impl::open(const Net_Addr& local, Object* handler, bool reuse, int backlog) {
    // A second open, or one after a failure, is refused; a failed open leaves the acceptor in the
    // failed state.
    if (acceptor_state_ != ACCEPTOR_NEW || socket_) return -1;
    socket_ = P2F_NEW(TCP_Socket_Acceptor);
    if (socket_->open(local, reuse, backlog) != 0) {
        acceptor_state_ = ACCEPTOR_FAILED;
        P2F_RELEASE(socket_);
        return -1;
    }
    // Nonblocking, so an accept with nothing queued fails with EAGAIN instead of holding the
    // engine thread.
    socket_->set_nonblocking(true);
    reactor_->register_handle(socket_->get_handle(), this, REACTOR_ACCEPT);
    if (handler) get_dispatcher()->register_net_handler(get_id(), handler, NET_MASK_NEW_CONN, 0);
    acceptor_state_ = ACCEPTOR_OPEN;
    add_ref();  // the acceptor's own reference, dropped by close
    return 0;
}

int TCP_Acceptor_Reactor_Impl::stop() {
    if (acceptor_state_ != ACCEPTOR_OPEN) return -1;
    // Shutting a listening socket down leaves it readable with accept failing,
    // which would spin the engine: it keeps listening and closes what arrives.
    acceptor_state_ = ACCEPTOR_STOPPED;
    return 0;
}

int TCP_Acceptor_Reactor_Impl::get_local_addr(INet_Addr& addr) { return socket_ ? socket_->get_local_addr(addr) : -1; }

int TCP_Acceptor_Reactor_Impl::close_socket() {
    if (pause_timer_ != -1) {
        get_engine()->cancel_timer(pause_timer_);
        pause_timer_ = -1;
    }
    if (socket_) {
        if (reactor_) reactor_->remove_handle(socket_->get_handle(), -1);
        socket_->close();
        P2F_RELEASE(socket_);
    }
    return 0;
}

int TCP_Acceptor_Reactor_Impl::close() {
    if (acceptor_state_ != ACCEPTOR_OPEN && acceptor_state_ != ACCEPTOR_STOPPED) return -1;
    close_socket();
    // Drops the reference open took, after the socket is deregistered and closed.
    P2F_RELEASE_NET_OBJECT(this);
    return 0;
}

void TCP_Acceptor_Reactor_Impl::close_at_once(TCP_Socket_Stream& stream) { stream.shutdown_and_close(); }

void TCP_Acceptor_Reactor_Impl::accept_one() {
    TCP_Socket_Stream stream;
    if (socket_->accept(stream, nullptr, true) != 0) {
        int err = errno;
        unsigned sock = unsigned(socket_->get_handle());
        switch (err) {
        case EAGAIN:
            log_trace("error: accept of sock %u, errno %u (EWOULDBLOCK)", sock, unsigned(err));
            break;
        case ECONNABORTED:
            log_trace("error: accept of sock %u, errno %u (ECONNABORTED)", sock, unsigned(err));
            break;
        case EINTR:
            log_trace("error: accept of sock %u, errno %u (EINTR)", sock, unsigned(err));
            break;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            // Out of descriptors or memory: the pending connection stays queued and
            // the socket stays readable, so accepting pauses instead of spinning.
            if (!pause_traced_) {
                log_trace("error: accept of sock %u, errno %u (UNEXPECTED ERRNO)", sock, unsigned(err));
                pause_traced_ = true;
            }
            // Only one pause runs at a time: the accept registration is removed, and the timer
            // re-adds it after 100 ms.
            if (pause_timer_ == -1) {
                reactor_->remove_handle(socket_->get_handle(), REACTOR_ACCEPT);
                auto* timer = new Timer(Time_Value::from_msec(kPauseMs), kPauseTimerId);
                pause_timer_ = get_engine()->schedule_timer(timer, this, 0);
                timer->remove_ref();
            }
            break;
        default:
            // Includes the network errors of the new connection that accept
            // reports early: transient, the next readiness tries again.
            log_trace("error: accept of sock %u, errno %u (UNEXPECTED ERRNO)", sock, unsigned(err));
            break;
        }
        return;
    }
    // A success ends a run of failures, so the next exhaustion traces again.
    pause_traced_ = false;
    if (acceptor_state_ == ACCEPTOR_STOPPED) {
        close_at_once(stream);
        return;
    }
    // At the cap the new connection is closed: with the default 1024 already open, the next one
    // accepted is closed.
    if (counter_->open >= max_open_) {
        close_at_once(stream);
        int64_t now = Reactor_Poll_Impl::monotonic_ms();
        // The value -1 means no trace yet, so the first refusal always traces; after that, traces
        // come at most once a second.
        if (last_cap_trace_ms_ < 0 || now - last_cap_trace_ms_ >= 1000) {
            last_cap_trace_ms_ = now;
            log_trace("accepted connection of sock %u closed: %d connections open", unsigned(socket_->get_handle()),
                      int(counter_->open));
        }
        return;
    }
    auto* info = new TCP_Conn_Init_Reactor_Impl(stream.get_handle(), counter_);
    Connection* conn = creator_ ? creator_->create(info, get_domain(), get_engine(), get_dispatcher()) : nullptr;
    // The local reference from new is dropped once create has returned.
    info->remove_ref();
    if (!conn) {
        close_at_once(stream);
        return;
    }
    stream.set_handle(-1);  // the connection owns it now
    // Keeps the acceptor alive while open, the new-connection dispatch and start call out, since a
    // handler may close it and drop the reference open took.
    Ref<Object> hold(this);
    conn->open();
    get_dispatcher()->dispatch_new_conn(this, conn);
    conn->start(1);
    // Drops the reference returned by create.
    conn->remove_ref();
}

int TCP_Acceptor_Reactor_Impl::handle_input(int handle) {
    if (socket_ && handle == socket_->get_handle()) accept_one();
    // Pending engine work is dispatched after every readiness, even when the handle was not the
    // listening socket.
    get_engine()->dispatch_pending();
    return 0;
}

int TCP_Acceptor_Reactor_Impl::on_timer(Timer* timer, const Time_Value&, Event_Arg) {
    if (!timer || timer->get_user_id() != kPauseTimerId) return 0;
    // Cleared first so a later exhaustion can pause again; the handle is re-registered only while
    // the socket is still open.
    pause_timer_ = -1;
    if (socket_) reactor_->register_handle(socket_->get_handle(), this, REACTOR_ACCEPT);
    return 0;
}
