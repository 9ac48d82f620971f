#pragma once
// Opens an HTTP tunnel to a target, directly or through an HTTP proxy: two
// extended TCP streams, the POST leg and the GET leg, each sending its first
// request header with one random tunnel id, then the tunnel connection over
// both is handed to the handlers.
#include "net/core/Connector_Impl.h"

class HTTP_Tunnel_Connector : public Connector_Impl {
public:
    // user_pass is not used by this tunnel.
    HTTP_Tunnel_Connector(const INet_Addr* proxy, const char* user_pass, const Net_Domain& domain,
                          Event_Engine* engine, Net_Event_Dispatcher* dispatcher, Connection_Creator* creator);
    ~HTTP_Tunnel_Connector() override;

    // -1 when used before.
    int connect(const INet_Addr& target, Object* handler, const Time_Value* timeout, const Net_Addr& local,
                bool reuse) override;
    // Cancels both legs' connects and closes the tunnel; with notify one false
    // confirmation follows on a later turn.
    int cancel(bool notify) override;
    // Registered under the tunnel connection's id; -1 before connect.
    int add_cfm_handler(Object* handler, int priority) override;
    int remove_cfm_handler(Object* handler) override;
    Connection* get_connection() override { return tunnel_; }

    int handle_event(Event* event, Event_Arg arg) override;
    void handle_close() override;
    int on_conn_cfm(Connector* connector, bool ok, Connection* conn) override;

    uint32_t get_tunnel_id() const { return tunnel_id_; }

private:
    void fail();
    void stop_legs();
    void finished();

    Connector* post_connector_;
    Connector* get_connector_;
    Connection* post_leg_ = nullptr;
    Connection* get_leg_ = nullptr;
    Connection* tunnel_ = nullptr;
    INet_Addr* proxy_ = nullptr;
    INet_Addr target_;
    uint32_t tunnel_id_;
    bool in_progress_ = false;
    bool cancel_pending_ = false;
};
