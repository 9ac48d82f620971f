/*
 * Accepts basic UDP connections over a listener shared for the local address. A connect request
 * from an unknown remote address gets an acknowledgement and a connection from the creator; the
 * connection is opened, announced to handlers, then started passively. A request from an address
 * already in connections_ only gets the acknowledgement again. Requests are ignored unless the
 * acceptor is open, so a stopped acceptor answers none.
 */
#include "net/udp/UDP_Acceptor.h"

#include "net/udp/Basic_UDP_Connection.h"
#include "net/core/Connection_Maintainer.h"
#include "net/core/Event_Engine.h"
#include "net/core/Net_Event_Dispatcher.h"
#include "net/core/Reactor.h"
#include "net/core/Socket.h"
#include "net/core/Trace.h"
#include "net/udp/UDP_Listener_Impl.h"

UDP_Acceptor::UDP_Acceptor(const Net_Domain& domain, Event_Engine* engine, Net_Event_Dispatcher* dispatcher,
                           Connection_Creator* creator)
    : UDP_Connection_Acceptor(domain, engine, dispatcher, creator) {
    connections_.reserve(50);
    // Paired with the release in the destructor.
    acquire_connection_maintainer(get_engine(), get_dispatcher());
}

UDP_Acceptor::~UDP_Acceptor() {
    get_dispatcher()->remove_net_handler(get_id(), nullptr, NET_MASK_ALL);
    if (listener_) {
        listener_->remove_handler(this);
        P2F_RELEASE(listener_);
    }
    release_connection_maintainer();
}

int UDP_Acceptor::open(const Net_Addr& local, Object* handler, bool reuse, int) {
    // An acceptor opens once; a failed open leaves it in ACCEPTOR_FAILED.
    if (acceptor_state_ != ACCEPTOR_NEW || listener_) return -1;
    listener_ = find_or_open_udp_listener(local, reuse, get_domain(), get_engine(), get_dispatcher());
    if (!listener_) {
        acceptor_state_ = ACCEPTOR_FAILED;
        return -1;
    }
    listener_->register_handler(this, 0);
    if (handler) get_dispatcher()->register_net_handler(get_id(), handler, NET_MASK_ALL, 0);
    int size = 102400;
    // A send buffer of 102400 bytes is asked for; a refusal is only traced.
    if (listener_->set_option(SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0)
        log_trace("udp acceptor: unable to set socket snd buf");
    acceptor_state_ = ACCEPTOR_OPEN;
    add_ref();  // the acceptor's own reference, dropped by close
    return 0;
}

int UDP_Acceptor::stop() {
    if (acceptor_state_ != ACCEPTOR_OPEN) return -1;
    acceptor_state_ = ACCEPTOR_STOPPED;
    return 0;
}

int UDP_Acceptor::close() {
    // Close is allowed from open or stopped; it returns -1 when no listener was held, but the own
    // reference still goes.
    if (acceptor_state_ != ACCEPTOR_OPEN && acceptor_state_ != ACCEPTOR_STOPPED) return -1;
    bool had = listener_ != nullptr;
    if (listener_) {
        listener_->remove_handler(this);
        listener_->release_open_ref();
        P2F_RELEASE(listener_);
    }
    P2F_RELEASE_NET_OBJECT(this);
    return had ? 0 : -1;
}

int UDP_Acceptor::register_handler(Object* handler, int priority) {
    if (!handler || !listener_) return -1;
    return get_dispatcher()->register_net_handler(get_id(), handler, NET_MASK_NEW_CONN, priority);
}

void UDP_Acceptor::remove_connection(const INet_Addr& remote, Connection* conn) {
    auto it = connections_.find(udp_address_key(remote));
    // The entry is removed only while it still names this connection, so a newer connection from
    // the same address keeps its own.
    if (it != connections_.end() && it->second == conn) connections_.erase(it);
}

int UDP_Acceptor::on_recv_dgram(Net_Object* receiver, Data_Block* block, INet_Addr* source, uint8_t) {
    if (!listener_ || receiver != listener_ || !block || !source || block->length() < 1) return 0;
    if (block->data()[0] != UDP_CONNECT_REQ || acceptor_state_ != ACCEPTOR_OPEN) return 0;
    bool known = connections_.count(udp_address_key(*source)) != 0;
    if (!known && connections_.size() >= max_connections_) {
        // Full: a new address is neither answered nor given a connection.
        int64_t now = Reactor_Poll_Impl::monotonic_ms();
        // Traced at most once a second, however many requests arrive.
        if (last_cap_trace_ms_ < 0 || now - last_cap_trace_ms_ >= 1000) {
            last_cap_trace_ms_ = now;
            log_trace("udp acceptor: %u connections, request of %s ignored", unsigned(connections_.size()),
                      source->to_std_string().c_str());
        }
        return 0;
    }
    uint8_t answer = UDP_CONNECT_ACK;
    Data_Block answer_block;
    answer_block.attach(&answer, 1);
    // The acknowledgement goes before the known check, so a repeated request, for example after a
    // lost acknowledgement, is answered again.
    listener_->send(*source, &answer_block);
    answer_block.detach();
    if (known || !creator_) return 0;
    Ref<Object> hold(this);
    auto* info = new UDP_Conn_Init_Info(listener_, *source, this);
    Connection* conn = creator_->create(info, get_domain(), get_engine(), get_dispatcher());
    // The acceptor's reference to info is dropped once the creator has been given it.
    info->remove_ref();
    if (!conn) return 0;
    conn->open();
    get_dispatcher()->dispatch_new_conn(this, conn);
    // Started with flag 1 (passive, no keep-alive probes) only after handlers have seen the new
    // connection.
    conn->start(1);
    conn->remove_ref();
    return 0;
}
