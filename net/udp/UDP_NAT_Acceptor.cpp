/*
 * Wraps a plain UDP acceptor built for reliable UDP and answers NAT traversal traffic on the same
 * listener port. Routed connect requests arrive in on_routed_msg, and each one gets a repeating
 * timer; on_timer then sends the request answer to the address the request names. Punch datagrams
 * seen on the listener are answered at once to their source. answers_, keyed by timer id, ties
 * each timer firing back to its request. The listener registration made in opened is undone in
 * close or in the destructor.
 */
#include "net/udp/UDP_NAT_Acceptor.h"

#include <cstring>

#include "common/ByteOrder.h"
#include "net/core/Event_Engine.h"
#include "net/core/Net_Event_Dispatcher.h"
#include "net/udp/UDP_Conn_Creators.h"
#include "net/core/Timer.h"

namespace {
// A request is the code byte, a four-byte id, a 16-bit port and a 32-bit address (1+4+2+4 = 11
// bytes). A punch or answer is the code byte and the id (1+4 = 5 bytes).
constexpr int kRequestLength = 11, kPunchLength = 5;

// Echoes the four id bytes as they were received, so the id keeps its wire order. The block only
// views the stack array and is detached once the send returns.
void send_answer(UDP_Listener* listener, const INet_Addr& to, uint8_t code, const uint8_t* id) {
    uint8_t bytes[kPunchLength] = {code, id[0], id[1], id[2], id[3]};
    Data_Block block;
    block.attach(bytes, kPunchLength);
    listener->send(to, &block);
    block.detach();
}
}  // namespace

Acceptor* create_udp_nat_acceptor(int kind, App_Layer_Msg_Routing_Mgr* router, const Net_Domain& domain,
                                  Event_Engine* engine, Net_Event_Dispatcher* dispatcher) {
    if (kind != TRANSPORT_RELIABLE_UDP && kind != TRANSPORT_RELIABLE_UDP_MSGS) return nullptr;
    return P2F_NEW(UDP_NAT_Acceptor, kind, router, domain, engine, dispatcher);
}

UDP_NAT_Acceptor::UDP_NAT_Acceptor(int kind, App_Layer_Msg_Routing_Mgr* router, const Net_Domain& domain,
                                   Event_Engine* engine, Net_Event_Dispatcher* dispatcher)
    : Acceptor_Impl(domain, engine, dispatcher, nullptr), router_(router) {
    Ref<Connection_Creator> creator = Ref<Connection_Creator>::adopt(create_reliable_udp_creator(kind));
    Acceptor* inner = creator ? create_udp_acceptor(domain, get_engine(), get_dispatcher(), creator.get()) : nullptr;
    // When the inner acceptor is not a UDP_Acceptor, it is released at once and inner_ stays null,
    // so open and open_random_port then return -1.
    inner_ = dynamic_cast<UDP_Acceptor*>(inner);
    if (!inner_ && inner) inner->remove_ref();
    // The router reference is held until the destructor. Registering as its handler is what brings
    // routed requests to on_routed_msg.
    if (router_) {
        P2F_ADD_REF(router_);
        router_->add_handler(this);
    }
}

// Leaves the listener, the dispatcher and the router, and cancels every pending answer timer,
// before the inner acceptor and the router are released.
UDP_NAT_Acceptor::~UDP_NAT_Acceptor() {
    if (inner_) {
        if (UDP_Listener* l = inner_->get_listener()) l->remove_handler(this);
        get_dispatcher()->remove_net_handler(inner_->get_id(), this, NET_MASK_ALL);
    }
    if (router_) router_->remove_handler(this);
    for (auto& a : answers_) get_engine()->cancel_timer(a.first);
    answers_.clear();
    get_dispatcher()->remove_net_handler(get_id(), nullptr, NET_MASK_ALL);
    P2F_RELEASE(inner_);
    P2F_RELEASE(router_);
}

// Shared tail of both open paths. The caller's handler gets new-connection notices under this
// acceptor's id, and this object starts receiving the listener's datagrams so it can see punches.
int UDP_NAT_Acceptor::opened(Object* handler) {
    if (handler) get_dispatcher()->register_net_handler(get_id(), handler, NET_MASK_NEW_CONN, 0);
    if (UDP_Listener* l = inner_->get_listener()) l->register_handler(this, 0);
    acceptor_state_ = ACCEPTOR_OPEN;
    add_ref();  // the acceptor's own reference, dropped by close
    return 0;
}

int UDP_NAT_Acceptor::open(const Net_Addr& local, Object* handler, bool reuse, int backlog) {
    if (acceptor_state_ != ACCEPTOR_NEW || !inner_) return -1;
    // Passing this as the inner acceptor's handler routes its connections to on_new_conn, which
    // forwards them.
    int rc = inner_->open(local, this, reuse, backlog);
    if (rc != 0) {
        acceptor_state_ = ACCEPTOR_FAILED;
        return rc;
    }
    return opened(handler);
}

int UDP_NAT_Acceptor::open_random_port(const char* host, Object* handler, bool reuse, int backlog) {
    if (acceptor_state_ != ACCEPTOR_NEW || !inner_) return -1;
    // The inner acceptor makes the ten tries on ports 1025..65529.
    if (inner_->open_random_port(host, this, reuse, backlog) != 0) {
        acceptor_state_ = ACCEPTOR_FAILED;
        return -1;
    }
    return opened(handler);
}

// Only an open acceptor can be stopped; a stopped one can still be closed.
int UDP_NAT_Acceptor::stop() {
    if (acceptor_state_ != ACCEPTOR_OPEN) return -1;
    acceptor_state_ = ACCEPTOR_STOPPED;
    return inner_ ? inner_->stop() : 0;
}

// Drops the reference taken in opened. Answer timers still pending are cancelled only in the
// destructor.
int UDP_NAT_Acceptor::close() {
    if (acceptor_state_ != ACCEPTOR_OPEN && acceptor_state_ != ACCEPTOR_STOPPED) return -1;
    if (!inner_) return -1;
    if (UDP_Listener* l = inner_->get_listener()) l->remove_handler(this);
    inner_->close();
    P2F_RELEASE_NET_OBJECT(this);
    return 0;
}

int UDP_NAT_Acceptor::get_public_addr(INet_Addr&) { return -1; }

int UDP_NAT_Acceptor::on_new_conn(Acceptor* acceptor, Connection* conn) {
    // Only connections from this object's own inner acceptor are forwarded, and they are reported
    // as this acceptor's.
    if (acceptor != inner_) return 0;
    get_dispatcher()->dispatch_new_conn(this, conn);
    return 0;
}

int UDP_NAT_Acceptor::on_recv_dgram(Net_Object* receiver, Data_Block* block, INet_Addr* source, uint8_t) {
    UDP_Listener* listener = get_listener();
    if (!listener || receiver != listener || !block || !source) return 0;
    if (block->length() < kPunchLength || block->data()[0] != NAT_PUNCH) return 0;
    send_answer(listener, *source, NAT_PUNCH_ANSWER, block->data() + 1);
    return 0;
}

int UDP_NAT_Acceptor::on_routed_msg(Data_Block* block) {
    // Requests that are short, carry another code, or arrive while there is no listener are
    // dropped without an answer.
    if (!block || block->length() < kRequestLength || block->data()[0] != NAT_REQUEST || !get_listener()) return 0;
    if (answers_.size() >= kMaxAnswerTimers) return 0;
    const uint8_t* p = block->data();
    Answer a;
    std::memcpy(a.id, p + 1, 4);
    a.to.set(tav::GetBe16(p + 5), tav::GetBe32(p + 7));
    // Fires at once and then every second, kAnswers times in all. The user id lets on_timer
    // recognise it as an answer timer.
    auto* timer = new Timer(Time_Value::zero, Time_Value::from_sec(1), kAnswers, kAnswerTimerId);
    int32_t id = get_engine()->schedule_timer(timer, this, 0);
    timer->remove_ref();
    // When scheduling fails (-1), no entry is made and the request goes unanswered.
    if (id != -1) answers_.emplace(id, a);
    return 0;
}

int UDP_NAT_Acceptor::on_timer(Timer* timer, const Time_Value&, Event_Arg) {
    if (!timer || timer->get_user_id() != kAnswerTimerId) return 0;
    // The request is found by the firing timer's id. After the last repeat (is_done), the entry is
    // erased, which frees a slot under kMaxAnswerTimers.
    auto it = answers_.find(timer->get_timer_id());
    if (it == answers_.end()) return 0;
    if (UDP_Listener* l = get_listener()) send_answer(l, it->second.to, NAT_REQUEST_ANSWER, it->second.id);
    if (timer->is_done()) answers_.erase(it);
    return 0;
}
