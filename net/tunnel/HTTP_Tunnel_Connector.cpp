#include "net/tunnel/HTTP_Tunnel_Connector.h"

#include "net/core/Event_Engine.h"
#include "net/tunnel/HTTP_Tunnel_Connection.h"
#include "net/core/Net_Event_Dispatcher.h"
#include "net/tunnel/Net_Factories.h"

namespace {
void send_text(Connection* leg, const std::string& text) {
    auto* block = new Data_Block;
    block->assign(text.data(), int32_t(text.size()));
    leg->send(block);
    block->remove_ref();
}
}  // namespace

HTTP_Tunnel_Connector::HTTP_Tunnel_Connector(const INet_Addr* proxy, const char*, const Net_Domain& domain,
                                             Event_Engine* engine, Net_Event_Dispatcher* dispatcher,
                                             Connection_Creator* creator)
    : Connector_Impl(domain, engine, dispatcher, creator),
      post_connector_(create_connector(TRANSPORT_STREAM_EX, domain, get_engine(), get_dispatcher())),
      get_connector_(create_connector(TRANSPORT_STREAM_EX, domain, get_engine(), get_dispatcher())),
      tunnel_id_(http_tunnel_random_id()) {
    if (proxy) proxy_ = new INet_Addr(*proxy);
    get_engine()->add_close_handler(this);
}

HTTP_Tunnel_Connector::~HTTP_Tunnel_Connector() {
    get_dispatcher()->remove_handler_everywhere(this);
    stop_legs();
    P2F_RELEASE(post_connector_);
    P2F_RELEASE(get_connector_);
    if (tunnel_) {
        if (connector_state_ != CONNECTOR_FINISHED) tunnel_->close(false, false);
        P2F_RELEASE(tunnel_);
    }
    delete proxy_;
    get_engine()->remove_close_handler(this);
}

int HTTP_Tunnel_Connector::connect(const INet_Addr& target, Object* handler, const Time_Value* timeout,
                                   const Net_Addr& local, bool reuse) {
    if (connector_state_ != CONNECTOR_IDLE || !creator_) return -1;
    connector_state_ = CONNECTOR_CONNECTING;
    // The in-progress reference, dropped once when the connect ends.
    add_ref();
    in_progress_ = true;
    target_ = target;
    const INet_Addr& to = proxy_ ? *proxy_ : target;
    post_connector_->connect(to, this, timeout, local, reuse);
    get_connector_->connect(to, this, timeout, local, reuse);
    auto* post = dynamic_cast<Stream_Connection*>(post_connector_->get_connection());
    auto* get = dynamic_cast<Stream_Connection*>(get_connector_->get_connection());
    auto* info = new HTTP_Tunnel_Conn_Init_Info(post, get, nullptr, &target_);
    tunnel_ = creator_->create(info, get_domain(), get_engine(), get_dispatcher());
    info->remove_ref();
    if (!tunnel_) {
        // Nothing to confirm under: refused.
        stop_legs();
        finished();
        return -1;
    }
    // A leg that could not even start reports its failure on a later turn.
    if (handler) add_cfm_handler(handler, 0);
    return 0;
}

void HTTP_Tunnel_Connector::finished() {
    connector_state_ = CONNECTOR_FINISHED;
    if (in_progress_) {
        in_progress_ = false;
        P2F_RELEASE_NET_OBJECT(this);
    }
}

void HTTP_Tunnel_Connector::stop_legs() {
    // Still listening: a leg whose connect finished just before is closed
    // when its confirmation arrives.
    for (Connector* c : {post_connector_, get_connector_})
        if (c) c->cancel(false);
}

void HTTP_Tunnel_Connector::fail() {
    Ref<Object> hold(this);
    stop_legs();
    finished();
    // Confirmed under the tunnel's id, then both legs close with the tunnel.
    if (tunnel_) get_dispatcher()->dispatch_conn_cfm(this, false, tunnel_, -1);
    if (tunnel_) {
        tunnel_->close(false, false);
        P2F_RELEASE(tunnel_);
    }
}

int HTTP_Tunnel_Connector::on_conn_cfm(Connector* connector, bool ok, Connection* conn) {
    if (connector != post_connector_ && connector != get_connector_) return 0;
    if (connector_state_ != CONNECTOR_CONNECTING || cancel_pending_) {
        if (ok && conn) conn->close(false, false);
        return 0;
    }
    if (!ok || !conn || !tunnel_) {
        fail();
        return 0;
    }
    if (connector == post_connector_) post_leg_ = conn;
    if (connector == get_connector_) get_leg_ = conn;
    if (!post_leg_ || !get_leg_) return 0;
    Ref<Object> hold(this);
    send_text(post_leg_, http_tunnel_post_header(target_, tunnel_id_, false));
    send_text(get_leg_, http_tunnel_get_header(target_, tunnel_id_));
    finished();
    tunnel_->open();
    get_dispatcher()->dispatch_conn_cfm(this, true, tunnel_, -1);
    tunnel_->start(0);
    return 0;
}

int HTTP_Tunnel_Connector::cancel(bool notify) {
    if (connector_state_ != CONNECTOR_CONNECTING || cancel_pending_) return -1;
    Ref<Object> hold(this);
    stop_legs();
    if (tunnel_) tunnel_->close(false, false);
    if (notify) {
        cancel_pending_ = true;
        queue_notice(cancelled_type(), false);
        return 0;
    }
    finished();
    return 0;
}

int HTTP_Tunnel_Connector::handle_event(Event* event, Event_Arg) {
    if (event->get_type() != cancelled_type() || !cancel_pending_) return 0;
    cancel_pending_ = false;
    Ref<Object> hold(this);
    if (tunnel_) get_dispatcher()->dispatch_conn_cfm(this, false, tunnel_, -1);
    finished();
    return 0;
}

void HTTP_Tunnel_Connector::handle_close() {
    // Engine stop: an unfinished connect ends without a confirmation.
    Ref<Object> hold(this);
    if (connector_state_ == CONNECTOR_CONNECTING) {
        stop_legs();
        if (tunnel_) tunnel_->close(false, false);
    }
    cancel_pending_ = false;
    get_engine()->remove_close_handler(this);
    finished();
}

int HTTP_Tunnel_Connector::add_cfm_handler(Object* handler, int priority) {
    if (!handler || !tunnel_) return -1;
    return get_dispatcher()->register_net_handler(tunnel_->get_id(), handler, NET_MASK_CONN_CFM, priority);
}

int HTTP_Tunnel_Connector::remove_cfm_handler(Object* handler) {
    if (!tunnel_) return -1;
    return get_dispatcher()->remove_net_handler(tunnel_->get_id(), handler, NET_MASK_CONN_CFM);
}
