/*
 * Runs one NAT-traversing connect attempt in stages. connect routes the request and starts
 * punching the target from the acceptor's listener port. on_recv_dgram takes the first answer that
 * matches and starts the inner UDP connector toward the answering source. on_conn_cfm reports the
 * inner result under this connector's own dispatcher id. A deadline, or the last punch without an
 * answer, cancels the attempt; with notify, the failure arrives later through a queued event in
 * handle_event. Every ending path goes through done, which drops the reference taken in connect.
 */
#include "net/udp/UDP_NAT_Connector.h"

#include <random>

#include "common/ByteOrder.h"
#include "net/core/Event_Engine.h"
#include "net/core/Net_Event_Dispatcher.h"
#include "net/udp/UDP_Conn_Creators.h"
#include "net/core/Reactor.h"
#include "net/core/Timer.h"

namespace {
// Punches and answers are the code byte followed by the four-byte request id.
constexpr int kAnswerLength = 5;

// One generator per process, seeded once from random_device; its full 32-bit output becomes the
// request id.
uint32_t random_request_id() {
    static std::mt19937 gen{std::random_device{}()};
    return gen();
}
}  // namespace

Connector* create_udp_nat_connector(int kind, Acceptor* acceptor, App_Layer_Host_ID* host,
                                    App_Layer_Msg_Routing_Mgr* router, const INet_Addr* own_addr,
                                    const Net_Domain& domain, Event_Engine* engine, Net_Event_Dispatcher* dispatcher) {
    if (kind != TRANSPORT_RELIABLE_UDP && kind != TRANSPORT_RELIABLE_UDP_MSGS) return nullptr;
    // The static_cast below depends on this type check.
    if (!acceptor || acceptor->get_type() != ACCEPTOR_UDP_NAT) return nullptr;
    return P2F_NEW(UDP_NAT_Connector, kind, static_cast<UDP_NAT_Acceptor*>(acceptor), host, router, own_addr, domain,
                   engine, dispatcher);
}

UDP_NAT_Connector::UDP_NAT_Connector(int kind, UDP_NAT_Acceptor* acceptor, App_Layer_Host_ID* host,
                                     App_Layer_Msg_Routing_Mgr* router, const INet_Addr* own_addr,
                                     const Net_Domain& domain, Event_Engine* engine,
                                     Net_Event_Dispatcher* dispatcher)
    : Connector_Impl(domain, engine, dispatcher, nullptr), acceptor_(acceptor), host_(host), router_(router) {
    // The references to acceptor, host and router are held until the destructor. own_addr is
    // copied, so the caller's object does not need to outlive the constructor.
    if (acceptor_) P2F_ADD_REF(acceptor_);
    if (host_) P2F_ADD_REF(host_);
    if (router_) P2F_ADD_REF(router_);
    if (own_addr) {
        own_addr_ = *own_addr;
        has_own_addr_ = true;
    }
    Ref<Connection_Creator> creator = Ref<Connection_Creator>::adopt(create_reliable_udp_creator(kind));
    // If no creator is made, inner_ stays null and connect refuses.
    inner_ = creator ? create_udp_connector(domain, get_engine(), get_dispatcher(), creator.get()) : nullptr;
}

// Cancels both timers and leaves every registration before dropping the references. The dispatcher
// id allocated in connect is freed last.
UDP_NAT_Connector::~UDP_NAT_Connector() {
    cancel_timer(punch_timer_);
    cancel_timer(timeout_timer_);
    if (listener_) {
        listener_->remove_handler(this);
        P2F_RELEASE(listener_);
    }
    if (inner_) {
        inner_->remove_cfm_handler(this);
        inner_->cancel(false);
        P2F_RELEASE(inner_);
    }
    P2F_RELEASE(acceptor_);
    P2F_RELEASE(host_);
    P2F_RELEASE(router_);
    if (local_id_ != -1) {
        get_dispatcher()->remove_net_handler(local_id_, nullptr, NET_MASK_ALL);
        get_dispatcher()->recycle_id(local_id_);
        get_dispatcher()->release_id(local_id_);
        local_id_ = -1;
    }
    get_engine()->detach_handler(this);
}

// Resets the id to -1, so later calls on the same field do nothing.
void UDP_NAT_Connector::cancel_timer(int32_t& id) {
    if (id != -1) {
        get_engine()->cancel_timer(id);
        id = -1;
    }
}

int UDP_NAT_Connector::connect(const INet_Addr& target, Object* handler, const Time_Value* timeout, const Net_Addr&,
                               bool) {
    // Without an own address the peer would not know where to answer.
    if (connector_state_ != CONNECTOR_IDLE || local_id_ != -1 || !inner_ || !acceptor_ || !router_ ||
        !has_own_addr_)
        return -1;
    // Being a close handler lets an engine shutdown end the attempt through handle_close.
    get_engine()->add_close_handler(this);
    // A fresh id for this attempt; confirmation handlers and the final notice both use it.
    local_id_ = get_dispatcher()->allocate_id();
    get_dispatcher()->bind_id(local_id_, Net_Domain::default_domain());

    // With a caller deadline, punching repeats without limit (-1) and the deadline timer ends the
    // attempt. Without one, the attempt ends after the last of kPunches punches, one second apart.
    int32_t punches = kPunches;
    if (timeout) {
        // The start time and length are kept so on_recv_dgram can give the inner connector only
        // what remains of the deadline.
        start_ms_ = Reactor_Poll_Impl::monotonic_ms();
        timeout_ms_ = timeout->msec();
        auto* t = new Timer(*timeout, kTimeoutTimerId);
        timeout_timer_ = get_engine()->schedule_timer(t, this, 0);
        t->remove_ref();
        punches = -1;
    }
    auto* p = new Timer(Time_Value::zero, Time_Value::from_sec(1), punches, kPunchTimerId);
    punch_timer_ = get_engine()->schedule_timer(p, this, 0);
    p->remove_ref();

    if (handler) add_cfm_handler(handler, 0);
    target_ = target;
    // Punches leave from the acceptor's port, where answers are also received. Without a listener,
    // no punches go out and no answers are seen.
    if (UDP_Listener* l = acceptor_->get_listener()) {
        listener_ = l;
        P2F_ADD_REF(listener_);
        listener_->register_handler(this, 0);
    }

    // The request layout is code, id, own port, own address, all big-endian, which is the layout
    // the acceptor parses.
    request_id_ = random_request_id();
    uint8_t request[11] = {NAT_REQUEST};
    tav::PutBe32(request + 1, request_id_);
    tav::PutBe16(request + 5, own_addr_.get_port());
    tav::PutBe32(request + 7, own_addr_.get_ip());
    Ref<Data_Block> block = Ref<Data_Block>::adopt(new Data_Block);
    block->assign(request, int32_t(sizeof request));
    // The result of route is not checked; if the request is lost, the punches and the deadline
    // decide the outcome.
    router_->route(host_, block.get());

    connector_state_ = CONNECTOR_CONNECTING;
    add_ref();  // the in-progress reference
    in_progress_ = true;
    return 0;
}

int UDP_NAT_Connector::on_timer(Timer* timer, const Time_Value&, Event_Arg) {
    if (!timer) return 0;
    // Both the user id and the stored timer id must match, so a timer that is no longer the
    // current one is ignored.
    if (timer->get_user_id() == kPunchTimerId && timer->get_timer_id() == punch_timer_) {
        if (listener_) {
            uint8_t punch[kAnswerLength] = {NAT_PUNCH};
            tav::PutBe32(punch + 1, request_id_);
            Data_Block block;
            block.attach(punch, kAnswerLength);
            listener_->send(target_, &block);
            block.detach();
        }
        // If the last punch goes unanswered, the attempt ends with a failure notice.
        if (timer->is_done()) {
            punch_timer_ = -1;
            if (connector_state_ == CONNECTOR_CONNECTING) cancel(true);
        }
    } else if (timer->get_user_id() == kTimeoutTimerId && timer->get_timer_id() == timeout_timer_) {
        timeout_timer_ = -1;
        if (connector_state_ == CONNECTOR_CONNECTING) cancel(true);
    }
    return 0;
}

int UDP_NAT_Connector::on_recv_dgram(Net_Object* receiver, Data_Block* block, INet_Addr* source, uint8_t) {
    // Only datagrams from the listener this connector registered with are considered.
    if (!listener_ || receiver != listener_ || !block || !source || block->length() < kAnswerLength) return 0;
    const uint8_t* d = block->data();
    if (d[0] != NAT_PUNCH_ANSWER && d[0] != NAT_REQUEST_ANSWER) return 0;
    // Read big-endian, which matches how connect wrote the id.
    uint32_t id = (uint32_t(d[1]) << 24) | (uint32_t(d[2]) << 16) | (uint32_t(d[3]) << 8) | d[4];
    // Only this connector's own answer counts; other connectors share the port.
    if (id != request_id_ || connector_state_ != CONNECTOR_CONNECTING) return 0;
    // Punching stops on the first matching answer. answered_ then keeps a second answer, of either
    // kind, from starting another connect.
    cancel_timer(punch_timer_);
    if (answered_) return 0;
    answered_ = true;
    Time_Value left;
    const Time_Value* limit = nullptr;
    // Example: a 5000 ms deadline with 1200 ms already gone passes 3800 ms; an overrun passes
    // zero.
    if (timeout_ms_ >= 0) {
        int64_t rest = timeout_ms_ - (Reactor_Poll_Impl::monotonic_ms() - start_ms_);
        left = Time_Value::from_msec(rest > 0 ? rest : 0);
        limit = &left;
    }
    INet_Addr local;
    // The inner connect is given the acceptor's local address with reuse set, so it uses the port
    // the punches went out from.
    acceptor_->get_local_addr(local);
    // Keeps this object alive in case the inner connector reports during the call and the last
    // other reference is dropped.
    Ref<Object> hold(this);
    if (inner_->connect(*source, this, limit, local, true) != 0) {
        // The failure notice of the inner connector follows.
        return 0;
    }
    return 0;
}

int UDP_NAT_Connector::on_conn_cfm(Connector* connector, bool ok, Connection* conn) {
    // Results from other connectors, or results arriving after the attempt has ended, are ignored.
    if (connector != inner_ || connector_state_ != CONNECTOR_CONNECTING) return 0;
    Ref<Object> hold(this);
    connector_state_ = CONNECTOR_FINISHED;
    cancel_timer(punch_timer_);
    cancel_timer(timeout_timer_);
    // Reported under local_id_, where connect registered the caller's handler.
    get_dispatcher()->dispatch_conn_cfm(this, ok, conn, local_id_);
    done();
    return 0;
}

// in_progress_ ensures only the first call drops the reference taken in connect.
void UDP_NAT_Connector::done() {
    if (listener_) {
        listener_->remove_handler(this);
        P2F_RELEASE(listener_);
    }
    get_engine()->remove_close_handler(this);
    if (in_progress_) {
        in_progress_ = false;
        P2F_RELEASE_NET_OBJECT(this);
    }
}

// With notify, the failure is reported later through a queued event, so no handler is called from
// inside cancel. Without notify, the attempt ends silently at once.
int UDP_NAT_Connector::cancel(bool notify) {
    if (connector_state_ != CONNECTOR_CONNECTING) return -1;
    Ref<Object> hold(this);
    cancel_timer(punch_timer_);
    cancel_timer(timeout_timer_);
    connector_state_ = CONNECTOR_FINISHED;
    if (inner_) inner_->cancel(false);
    if (!notify) {
        done();
        return 0;
    }
    queue_notice(cancelled_type());
    return 0;
}

int UDP_NAT_Connector::handle_event(Event* event, Event_Arg) {
    // If in_progress_ is already false, done has run and nothing is reported.
    if (event->get_type() != cancelled_type() || !in_progress_) return 0;
    Ref<Object> hold(this);
    connector_state_ = CONNECTOR_FINISHED;
    get_dispatcher()->dispatch_conn_cfm(this, false, nullptr, local_id_);
    done();
    return 0;
}

// On engine shutdown the attempt ends without any confirmation notice.
void UDP_NAT_Connector::handle_close() {
    Ref<Object> hold(this);
    cancel_timer(punch_timer_);
    cancel_timer(timeout_timer_);
    if (connector_state_ == CONNECTOR_CONNECTING && inner_) inner_->cancel(false);
    connector_state_ = CONNECTOR_FINISHED;
    done();
}

int UDP_NAT_Connector::add_cfm_handler(Object* handler, int priority) {
    // Handlers can only be added after connect has allocated local_id_.
    if (!handler || local_id_ == -1) return -1;
    return get_dispatcher()->register_net_handler(local_id_, handler, NET_MASK_CONN_CFM, priority);
}

int UDP_NAT_Connector::remove_cfm_handler(Object* handler) {
    if (local_id_ == -1) return -1;
    return get_dispatcher()->remove_net_handler(local_id_, handler, NET_MASK_CONN_CFM);
}
