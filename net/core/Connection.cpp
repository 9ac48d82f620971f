/*
 * Implements the out-of-line parts of the connection interfaces. Every Connection's constructor
 * and destructor keep a count of live connections. Handler registration is forwarded to the
 * dispatcher under the object's id. An acceptor can retry opening on random ports. The init-info
 * records and the preloaded block queue take a reference with P2F_ADD_REF on each object they hold
 * by pointer and drop it with P2F_RELEASE in their destructors.
 */
#include "net/core/Connection.h"

#include "net/core/Net_Event_Dispatcher.h"
#include "net/core/Socket.h"

namespace {
// Relaxed ordering orders no other memory, so live_count may lag constructions or destructions
// made on other threads.
std::atomic<uint32_t> g_live_connections{0};
}

Connection::Connection(const Net_Domain& domain, Event_Engine* engine, Net_Event_Dispatcher* dispatcher)
    : Net_Object(domain, engine, dispatcher) {
    g_live_connections.fetch_add(1, std::memory_order_relaxed);
}

Connection::~Connection() { g_live_connections.fetch_sub(1, std::memory_order_relaxed); }

uint32_t Connection::live_count() { return g_live_connections.load(std::memory_order_relaxed); }

int Connection::register_handler(Object* handler, int mask, int priority) {
    // A null handler is refused here, before the dispatcher is asked.
    if (!handler) return -1;
    return get_dispatcher()->register_net_handler(get_id(), handler, mask, priority);
}

int Connection::remove_handler(Object* handler, int mask) {
    return get_dispatcher()->remove_net_handler(get_id(), handler, mask);
}

int Acceptor::register_handler(Object* handler, int priority) {
    if (!handler) return -1;
    // Acceptors only report new connections, so the mask is fixed to NET_MASK_NEW_CONN.
    return get_dispatcher()->register_net_handler(get_id(), handler, NET_MASK_NEW_CONN, priority);
}

int Acceptor::remove_handler(Object* handler) {
    return get_dispatcher()->remove_net_handler(get_id(), handler, NET_MASK_NEW_CONN);
}

Acceptor_Impl::Acceptor_Impl(const Net_Domain& domain, Event_Engine* engine, Net_Event_Dispatcher* dispatcher,
                             Connection_Creator* creator)
    : Acceptor(domain, engine, dispatcher), creator_(creator) {
    if (creator_) P2F_ADD_REF(creator_);
}

Acceptor_Impl::~Acceptor_Impl() { P2F_RELEASE(creator_); }

int Acceptor_Impl::open_random_port(const char* host, Object* handler, bool reuse, int backlog) {
    // At most ten ports are tried; only an open that leaves the state ACCEPTOR_FAILED leads to
    // another try.
    for (int i = 0; i < 10; ++i) {
        // A failed try leaves the acceptor as new for the next one.
        if (acceptor_state_ == ACCEPTOR_FAILED) acceptor_state_ = ACCEPTOR_NEW;
        INet_Addr addr;
        // A host that cannot form an address ends the tries at once and leaves the acceptor marked
        // failed.
        if (addr.set(random_port(), host) != 0) {
            acceptor_state_ = ACCEPTOR_FAILED;
            return -1;
        }
        if (open(addr, handler, reuse, backlog) == 0) return 0;
        // A refusal that did not set the failed state is final, so no further port is tried.
        if (acceptor_state_ != ACCEPTOR_FAILED) return -1;
    }
    return -1;
}

HTTPS_Conn_Init_Info::HTTPS_Conn_Init_Info(Stream_Connection_Ex* s) : stream(s) {
    if (stream) P2F_ADD_REF(stream);
}

HTTPS_Conn_Init_Info::~HTTPS_Conn_Init_Info() { P2F_RELEASE(stream); }

HTTP_Tunnel_Conn_Init_Info::HTTP_Tunnel_Conn_Init_Info(Stream_Connection* post, Stream_Connection* get,
                                                       Preloaded_Recved_Data* data, const INet_Addr* to)
    : post_leg(post), get_leg(get), preloaded(data) {
    if (post_leg) P2F_ADD_REF(post_leg);
    if (get_leg) P2F_ADD_REF(get_leg);
    if (preloaded) P2F_ADD_REF(preloaded);
    // Without a target the member keeps its default-constructed address.
    if (to) target = *to;
}

HTTP_Tunnel_Conn_Init_Info::~HTTP_Tunnel_Conn_Init_Info() {
    P2F_RELEASE(post_leg);
    P2F_RELEASE(get_leg);
    P2F_RELEASE(preloaded);
}

Preloaded_Recved_Data::~Preloaded_Recved_Data() {
    for (Data_Block* b : blocks_) P2F_RELEASE(b);
}

void Preloaded_Recved_Data::push_back(Data_Block* block) {
    if (!block) return;
    P2F_ADD_REF(block);
    blocks_.push_back(block);
}

// The reference taken in push_back passes to the caller unreleased, so the caller must release the
// block.
Data_Block* Preloaded_Recved_Data::pop_front() {
    if (blocks_.empty()) return nullptr;
    Data_Block* b = blocks_.front();
    blocks_.pop_front();
    return b;
}

const Event_Type& Event_Sent::type() {
    // A function-local static gives each event class one type object, built on the first call.
    static const Event_Type t;
    return t;
}

const Event_Type& Event_Disconn::type() {
    static const Event_Type t;
    return t;
}
