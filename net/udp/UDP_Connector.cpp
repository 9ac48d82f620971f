/*
 * Drives an outgoing UDP connection. connect has the creator build the connection on a listener
 * found or opened for the local address, then starts a repeating request timer that knocks at the
 * target and a deadline timer. An ack from the target's exact address and port leads to succeed.
 * The deadline, a queued failed or cancelled notice, or cancel lead to fail or to immediate
 * teardown. Every ending runs finish, which detaches from the listener, cancels both timers and
 * hands back the pending connection, and then drops the in-progress reference that connect took.
 */
#include "net/udp/UDP_Connector.h"

#include "net/udp/Basic_UDP_Connection.h"
#include "net/core/Connection_Maintainer.h"
#include "net/core/Event_Engine.h"
#include "net/core/Net_Event_Dispatcher.h"
#include "net/udp/UDP_Listener_Impl.h"

UDP_Connector::UDP_Connector(const Net_Domain& domain, Event_Engine* engine, Net_Event_Dispatcher* dispatcher,
                             Connection_Creator* creator)
    : Connector_Impl(domain, engine, dispatcher, creator) {
    // Paired with release_connection_maintainer in the destructor.
    acquire_connection_maintainer(get_engine(), get_dispatcher());
}

UDP_Connector::~UDP_Connector() {
    // A connection still pending at destruction is closed and its reference dropped.
    if (Connection* c = finish()) {
        c->close(true, false);
        c->remove_ref();
    }
    release_connection_maintainer();
    get_engine()->detach_handler(this);
}

// Resetting the id to -1 makes repeated calls no-ops, and on_timer's id checks then ignore that
// timer.
void UDP_Connector::cancel_timer(int32_t& id) {
    if (id != -1) {
        get_engine()->cancel_timer(id);
        id = -1;
    }
}

Connection* UDP_Connector::finish() {
    if (listener_) {
        // The connector is removed as a handler before its listener references go, so no later
        // datagram reaches it. release_open_ref pairs with the open reference the listener was
        // handed out with, and P2F_RELEASE drops the object reference.
        listener_->remove_handler(this);
        listener_->release_open_ref();
        P2F_RELEASE(listener_);
    }
    cancel_timer(connect_timer_);
    cancel_timer(request_timer_);
    has_target_ = false;
    // Clearing conn_ means a later finish, for example from the destructor, gets null and does not
    // close the connection twice.
    Connection* c = conn_;
    conn_ = nullptr;
    return c;
}

int UDP_Connector::connect(const INet_Addr& target, Object* handler, const Time_Value* timeout, const Net_Addr& local,
                           bool reuse) {
    // The shown code never sets the state back to idle, so a connector connects at most once.
    if (connector_state_ != CONNECTOR_IDLE || !creator_) return -1;
    // Kept until succeed, fail, cancel or handle_close releases it through in_progress_.
    add_ref();  // the in-progress reference
    in_progress_ = true;
    get_engine()->add_close_handler(this);
    auto* deadline =
        new Timer(timeout ? *timeout : Time_Value::from_msec(kDefaultTimeoutMs), kConnectTimerId);
    connect_timer_ = get_engine()->schedule_timer(deadline, this, 0);
    deadline->remove_ref();

    // If no listener is found or opened, the creator still builds a connection with a null
    // listener, and the handler is registered for it. The failed notice queued below then reaches
    // handle_event, which runs fail and reports a negative confirmation.
    listener_ = find_or_open_udp_listener(local, reuse, get_domain(), get_engine(), get_dispatcher());
    auto* info = new UDP_Conn_Init_Info(listener_, target, nullptr);
    conn_ = creator_->create(info, get_domain(), get_engine(), get_dispatcher());
    info->remove_ref();
    if (handler && conn_) get_dispatcher()->register_net_handler(conn_->get_id(), handler, NET_MASK_CONN_CFM, 0);
    if (!listener_) {
        connector_state_ = CONNECTOR_FINISHED;
        queue_notice(failed_type());
        return -1;
    }
    listener_->register_handler(this, 0);
    // With six requests 500 ms apart starting at once, the last one goes out 2500 ms in; the
    // default deadline fires at 5000 ms.
    auto* knock = new Timer(Time_Value::zero, Time_Value::from_msec(kRequestIntervalMs), kRequests, kRequestTimerId);
    request_timer_ = get_engine()->schedule_timer(knock, this, 0);
    knock->remove_ref();
    target_ = target;
    has_target_ = true;
    connector_state_ = CONNECTOR_CONNECTING;
    return 0;
}

int UDP_Connector::on_timer(Timer* timer, const Time_Value&, Event_Arg) {
    if (!timer) return 0;
    // Both the user id and the stored timer id must match, so a timer whose stored id was reset to
    // -1 is ignored.
    if (timer->get_user_id() == kRequestTimerId && timer->get_timer_id() == request_timer_) {
        if (listener_ && has_target_) {
            uint8_t request = UDP_CONNECT_REQ;
            Data_Block block;
            // The block only borrows the stack byte, and detach drops it before the block goes out
            // of scope.
            block.attach(&request, 1);
            listener_->send(target_, &block);
            block.detach();
        }
        // Once the last repeat has fired, the id is cleared so that finish does not cancel a timer
        // that has already run out.
        if (timer->is_done()) request_timer_ = -1;
    } else if (timer->get_user_id() == kConnectTimerId && timer->get_timer_id() == connect_timer_) {
        // Cleared before fail so that finish does not cancel the timer being handled.
        connect_timer_ = -1;
        if (connector_state_ == CONNECTOR_CONNECTING) fail();
    }
    return 0;
}

int UDP_Connector::on_recv_dgram(Net_Object* receiver, Data_Block* block, INet_Addr* source, uint8_t) {
    if (!has_target_ || !listener_ || receiver != listener_ || !block || !source) return 0;
    // Only the target's exact IP and port count. A reply from another port of the same host, or an
    // empty datagram, is ignored.
    if (udp_address_key(*source) != udp_address_key(target_) || block->length() < 1) return 0;
    // Duplicate acks after success are dropped, because the state is no longer connecting.
    if (block->data()[0] != UDP_CONNECT_ACK || connector_state_ != CONNECTOR_CONNECTING) return 0;
    succeed();
    return 0;
}

void UDP_Connector::succeed() {
    // Keeps the connector alive while callbacks run and while the in-progress reference is
    // released below.
    Ref<Object> hold(this);
    connector_state_ = CONNECTOR_FINISHED;
    // The order is: open the connection, confirm it to the handlers, drop the close handler, and
    // only then start the connection.
    Connection* c = finish();
    if (c) {
        c->open();
        get_dispatcher()->dispatch_conn_cfm(this, true, c, -1);
    }
    get_engine()->remove_close_handler(this);
    if (c) {
        c->start(0);
        c->remove_ref();
    }
    if (in_progress_) {
        in_progress_ = false;
        P2F_RELEASE_NET_OBJECT(this);
    }
}

void UDP_Connector::fail() {
    Ref<Object> hold(this);
    connector_state_ = CONNECTOR_FINISHED;
    Connection* c = finish();
    // Handlers see the negative confirmation while the connection is still open; it is closed
    // afterwards.
    if (c) get_dispatcher()->dispatch_conn_cfm(this, false, c, -1);
    get_engine()->remove_close_handler(this);
    if (c) {
        c->close(true, false);
        c->remove_ref();
    }
    if (in_progress_) {
        in_progress_ = false;
        P2F_RELEASE_NET_OBJECT(this);
    }
}

int UDP_Connector::handle_event(Event* event, Event_Arg) {
    if (event->get_type() == failed_type() || event->get_type() == cancelled_type()) fail();
    return 0;
}

int UDP_Connector::cancel(bool notify) {
    if (connector_state_ != CONNECTOR_CONNECTING) return -1;
    connector_state_ = CONNECTOR_FINISHED;
    // With notify, only the state changes here. The teardown and a failed confirmation follow when
    // handle_event runs fail for the cancelled notice. Without notify, teardown happens at once
    // and no confirmation is dispatched.
    if (notify) {
        queue_notice(cancelled_type());
        return 0;
    }
    Ref<Object> hold(this);
    if (Connection* c = finish()) {
        c->close(true, false);
        c->remove_ref();
    }
    get_engine()->remove_close_handler(this);
    if (in_progress_) {
        in_progress_ = false;
        P2F_RELEASE_NET_OBJECT(this);
    }
    return 0;
}

void UDP_Connector::handle_close() {
    Ref<Object> hold(this);
    connector_state_ = CONNECTOR_FINISHED;
    // When the engine closes, the connection is closed with default arguments and no confirmation
    // is dispatched.
    if (Connection* c = finish()) {
        c->close();
        c->remove_ref();
    }
    if (in_progress_) {
        in_progress_ = false;
        P2F_RELEASE_NET_OBJECT(this);
    }
}

int UDP_Connector::add_cfm_handler(Object* handler, int priority) {
    // Confirmation handlers are keyed by the pending connection's id, so they can be added only
    // until finish clears conn_.
    if (!handler || !conn_) return -1;
    return get_dispatcher()->register_net_handler(conn_->get_id(), handler, NET_MASK_CONN_CFM, priority);
}

int UDP_Connector::remove_cfm_handler(Object* handler) {
    if (!conn_) return -1;
    return get_dispatcher()->remove_net_handler(conn_->get_id(), handler, NET_MASK_CONN_CFM);
}
