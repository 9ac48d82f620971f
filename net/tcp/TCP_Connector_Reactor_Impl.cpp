/*
 * Runs one non-blocking TCP connect on the reactor and reports its outcome once as a connection
 * confirmation. connect starts the socket connect, builds the connection right away from the
 * creator around the new handle, and takes an in-progress reference. The result then comes from
 * writability (success), an exception or the deadline timer (failure), a queued notice for an
 * immediate result or a cancel, or engine stop. succeed and fail both detach the connection, hand
 * it to the dispatcher and call finished, which drops the in-progress reference only once. After
 * detach the socket objects forget the handle, because the connection now owns it.
 */
#include "net/tcp/TCP_Connector_Reactor_Impl.h"

#include <cerrno>

#include "net/core/Event_Engine.h"
#include "net/core/Net_Event_Dispatcher.h"
#include "net/core/Trace.h"

namespace {
// A function-local static gives one Event_Type object whose identity marks the immediate-success
// notice in handle_event.
const Event_Type& connected_type() {
    static const Event_Type t;
    return t;
}
}  // namespace

TCP_Connector_Reactor_Impl::TCP_Connector_Reactor_Impl(const Net_Domain& domain, Event_Engine* engine,
                                                       Net_Event_Dispatcher* dispatcher, Connection_Creator* creator)
    : Connector_Impl(domain, engine, dispatcher, creator), reactor_(get_engine()->get_reactor()) {}

TCP_Connector_Reactor_Impl::~TCP_Connector_Reactor_Impl() {
    // The socket is closed here because the connection is closed before it was ever opened, and
    // such a connection only forgets the handle instead of closing it.
    close_socket();
    if (Connection* c = detach()) {
        c->close(true, false);
        c->remove_ref();
    }
    get_engine()->detach_handler(this);
}

void TCP_Connector_Reactor_Impl::close_socket() {
    if (socket_ && socket_->get_handle() != -1) {
        reactor_->remove_handle(socket_->get_handle(), -1);
        socket_->shutdown_and_close();
    }
}

Connection* TCP_Connector_Reactor_Impl::detach() {
    if (timer_id_ != -1) {
        get_engine()->cancel_timer(timer_id_);
        timer_id_ = -1;
    }
    // Clearing the handle first stops the released socket object from touching the descriptor the
    // connection now uses.
    if (socket_) socket_->set_handle(-1);
    P2F_RELEASE(socket_);
    P2F_RELEASE(socket_connector_);
    Connection* c = conn_;
    conn_ = nullptr;
    return c;
}

void TCP_Connector_Reactor_Impl::finished() {
    // Also runs on paths where connect never took the in-progress reference. The in_progress_ flag
    // keeps that reference from being dropped twice.
    get_engine()->remove_close_handler(this);
    if (in_progress_) {
        in_progress_ = false;
        P2F_RELEASE_NET_OBJECT(this);
    }
}

int TCP_Connector_Reactor_Impl::connect(const INet_Addr& target, Object* handler, const Time_Value* timeout,
                                        const Net_Addr& local, bool reuse) {
    // Only one connect per connector: it must be idle, with no socket connector left from an
    // earlier attempt, and have a creator.
    if (connector_state_ != CONNECTOR_IDLE || socket_connector_ || !creator_) return -1;
    get_engine()->add_close_handler(this);
    socket_connector_ = P2F_NEW(TCP_Socket_Connector);
    socket_ = P2F_NEW(TCP_Socket_Stream);
    int rc = socket_connector_->connect(*socket_, target, local, reuse, true);
    // errno is captured at once because the allocations and calls that follow may change it.
    int err = rc == 0 ? 0 : errno;

    auto* info = new TCP_Conn_Init_Reactor_Impl(socket_->get_handle());
    // The connection is built even when the connect has already failed, so the handler registered
    // on its id still gets the failure confirmation.
    conn_ = creator_->create(info, get_domain(), get_engine(), get_dispatcher());
    info->remove_ref();
    if (handler && conn_) get_dispatcher()->register_net_handler(conn_->get_id(), handler, NET_MASK_CONN_CFM, 0);
    // The in-progress reference, dropped once when the connect finishes.
    add_ref();
    in_progress_ = true;

    if (rc == 0) {
        connector_state_ = CONNECTOR_FINISHED;
        // Even an immediate success is reported through the queued notice, so the confirmation
        // never reaches the handler from inside connect.
        queue_notice(connected_type());
        return 0;
    }
    // Only these errno values with a live handle count as a connect still in progress. Anything
    // else is reported as a failure through a queued notice while connect returns -1.
    bool pending = socket_->get_handle() != -1 &&
                   (err == EINPROGRESS || err == EWOULDBLOCK || err == EAGAIN || err == ETIMEDOUT || err == EINTR);
    if (!pending) {
        log_trace("connect addr %s failed immediately, check connect bind", target.to_std_string().c_str());
        connector_state_ = CONNECTOR_FINISHED;
        queue_notice(failed_type());
        return -1;
    }
    connector_state_ = CONNECTOR_CONNECTING;
    // Writability signals completion (handle_output) and an exception signals failure
    // (handle_exception).
    reactor_->register_handle(socket_->get_handle(), this, REACTOR_CONNECT | REACTOR_EXCEPT);
    if (timeout) {
        auto* timer = new Timer(*timeout, kDeadlineTimerId);
        timer_id_ = get_engine()->schedule_timer(timer, this, 0);
        timer->remove_ref();
    }
    return 0;
}

void TCP_Connector_Reactor_Impl::succeed() {
    // Only the reactor registration is removed; the handle stays open for the connection.
    if (socket_ && socket_->get_handle() != -1) reactor_->remove_handle(socket_->get_handle(), -1);
    connector_state_ = CONNECTOR_FINISHED;
    Connection* c = detach();
    // Keeps the connector alive through the dispatch and through finished, which may drop the last
    // other reference.
    Ref<Object> hold(this);
    if (c) {
        // Order matters: the connection is opened before the handler hears of it and started only
        // afterwards.
        c->open();
        get_dispatcher()->dispatch_conn_cfm(this, true, c, -1);
        c->start(0);
        c->remove_ref();
    }
    get_engine()->dispatch_pending();
    finished();
}

void TCP_Connector_Reactor_Impl::fail() {
    close_socket();
    connector_state_ = CONNECTOR_FINISHED;
    Connection* c = detach();
    Ref<Object> hold(this);
    // Closing a never-opened connection only forgets the handle, which close_socket already closed
    // above. The confirmation may carry a null connection.
    if (c) c->close(false, false);
    get_dispatcher()->dispatch_conn_cfm(this, false, c, -1);
    if (c) c->remove_ref();
    get_engine()->dispatch_pending();
    finished();
}

int TCP_Connector_Reactor_Impl::handle_output(int handle) {
    // Stale readiness for another handle, or after the connect has finished, is ignored.
    if (!socket_ || handle != socket_->get_handle() || connector_state_ != CONNECTOR_CONNECTING) return 0;
    succeed();
    return 0;
}

int TCP_Connector_Reactor_Impl::handle_exception(int handle) {
    if (!socket_ || handle != socket_->get_handle() || connector_state_ != CONNECTOR_CONNECTING) return 0;
    fail();
    return 0;
}

int TCP_Connector_Reactor_Impl::handle_event(Event* event, Event_Arg) {
    const Event_Type& type = event->get_type();
    if (type == connected_type()) {
        succeed();
    } else if (type == failed_type() || type == cancelled_type()) {
        fail();
    }
    return 0;
}

int TCP_Connector_Reactor_Impl::on_timer(Timer* timer, const Time_Value&, Event_Arg) {
    if (!timer || timer->get_timer_id() != timer_id_) return 0;
    // The id is cleared before fail, so detach does not cancel a timer that has already fired.
    timer_id_ = -1;
    if (connector_state_ != CONNECTOR_CONNECTING || !socket_ || socket_->get_handle() == -1) return 0;
    fail();
    return 0;
}

int TCP_Connector_Reactor_Impl::cancel(bool notify) {
    if (connector_state_ != CONNECTOR_CONNECTING) return -1;
    close_socket();
    connector_state_ = CONNECTOR_FINISHED;
    if (notify) {
        // State is already finished; the queued notice later runs fail, which tells the handler.
        queue_notice(cancelled_type());
        return 0;
    }
    Ref<Object> hold(this);
    // Without notify, the connection is closed and dropped with no confirmation.
    if (Connection* c = detach()) {
        c->close(true, false);
        c->remove_ref();
    }
    finished();
    return 0;
}

void TCP_Connector_Reactor_Impl::handle_close() {
    // Engine stop: an unfinished connect is dropped without a confirmation.
    Ref<Object> hold(this);
    close_socket();
    if (Connection* c = detach()) {
        c->close(true, false);
        c->remove_ref();
    }
    connector_state_ = CONNECTOR_FINISHED;
    finished();
}

int TCP_Connector_Reactor_Impl::add_cfm_handler(Object* handler, int priority) {
    // Confirmation handlers can only be added or removed while the connection is still attached,
    // that is before succeed or fail detaches it.
    if (!handler || !conn_) return -1;
    return get_dispatcher()->register_net_handler(conn_->get_id(), handler, NET_MASK_CONN_CFM, priority);
}

int TCP_Connector_Reactor_Impl::remove_cfm_handler(Object* handler) {
    if (!conn_) return -1;
    return get_dispatcher()->remove_net_handler(conn_->get_id(), handler, NET_MASK_CONN_CFM);
}
