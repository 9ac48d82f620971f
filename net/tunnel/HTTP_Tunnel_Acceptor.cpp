#include "net/tunnel/HTTP_Tunnel_Acceptor.h"

#include <vector>

#include "net/core/Event_Engine.h"
#include "net/tunnel/Net_Factories.h"
#include "net/core/Timer.h"

HTTP_Tunnel_Acceptor::HTTP_Tunnel_Acceptor(const Net_Domain& domain, Event_Engine* engine,
                                           Net_Event_Dispatcher* dispatcher, Connection_Creator* creator)
    : Acceptor_Impl(domain, engine, dispatcher, creator),
      inner_(create_acceptor(TRANSPORT_STREAM_EX, domain, get_engine(), get_dispatcher())) {}

HTTP_Tunnel_Acceptor::~HTTP_Tunnel_Acceptor() {
    cancel_timer();
    std::vector<int32_t> ids;
    for (auto& [id, p] : pending_) ids.push_back(id);
    for (int32_t id : ids) drop(id, true);
    if (inner_) {
        inner_->close();
        P2F_RELEASE(inner_);
    }
}

void HTTP_Tunnel_Acceptor::cancel_timer() {
    if (timer_id_ != -1) {
        get_engine()->cancel_timer(timer_id_);
        timer_id_ = -1;
    }
}

int HTTP_Tunnel_Acceptor::open(const Net_Addr& local, Object* handler, bool reuse, int backlog) {
    if (acceptor_state_ != ACCEPTOR_NEW || !inner_) return -1;
    if (inner_->open(local, this, reuse, backlog) != 0) {
        acceptor_state_ = ACCEPTOR_FAILED;
        return -1;
    }
    if (handler) register_handler(handler, 1);
    auto* timer = new Timer(Time_Value::from_msec(kPendingLimitMs), Time_Value::from_msec(kPendingLimitMs),
                            kCheckTimerId);
    timer_id_ = get_engine()->schedule_timer(timer, this, 0);
    timer->remove_ref();
    acceptor_state_ = ACCEPTOR_OPEN;
    add_ref();  // the acceptor's own reference, dropped by close
    own_ref_ = true;
    return 0;
}

int HTTP_Tunnel_Acceptor::stop() {
    if (acceptor_state_ != ACCEPTOR_OPEN) return -1;
    acceptor_state_ = ACCEPTOR_STOPPED;
    return inner_->stop();
}

int HTTP_Tunnel_Acceptor::close() {
    if (!inner_) return -1;
    Ref<Object> hold(this);
    inner_->close();
    cancel_timer();
    if (own_ref_) {
        own_ref_ = false;
        P2F_RELEASE_NET_OBJECT(this);
    }
    return 0;
}

int HTTP_Tunnel_Acceptor::get_local_addr(INet_Addr& addr) { return inner_ ? inner_->get_local_addr(addr) : -1; }

int HTTP_Tunnel_Acceptor::on_new_conn(Acceptor* acceptor, Connection* conn) {
    if (acceptor != inner_ || !conn) return 0;
    if (pending_.size() >= kMaxPending) {
        conn->close(false, false);
        return 0;
    }
    Pending p;
    P2F_ADD_REF(conn);
    p.conn = conn;
    p.accepted = get_engine()->get_time();
    p.preloaded = P2F_NEW(Preloaded_Recved_Data);
    pending_[conn->get_id()] = p;
    conn->register_handler(this, NET_MASK_ALL, 0);
    return 0;
}

void HTTP_Tunnel_Acceptor::drop(int32_t id, bool close_it) {
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    Pending p = it->second;
    pending_.erase(it);
    if (p.tunnel_key != -1) tunnels_.erase(p.tunnel_key);
    p.conn->remove_handler(this, NET_MASK_ALL);
    if (close_it) p.conn->close(false, false);
    P2F_RELEASE(p.conn);
    P2F_RELEASE(p.preloaded);
}

int HTTP_Tunnel_Acceptor::on_disconn(Connection* conn, int) {
    if (conn) drop(conn->get_id(), false);
    return 0;
}

int HTTP_Tunnel_Acceptor::on_timer(Timer* timer, const Time_Value&, Event_Arg) {
    if (!timer || timer->get_user_id() != kCheckTimerId) return 0;
    Ref<Object> hold(this);
    Time_Value now = get_engine()->get_time();
    std::vector<int32_t> old;
    for (auto& [id, p] : pending_)
        if ((now - p.accepted).msec() >= kPendingLimitMs) old.push_back(id);
    for (int32_t id : old) drop(id, true);
    return 0;
}
