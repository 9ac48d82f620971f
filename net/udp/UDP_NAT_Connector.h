#pragma once
// Opens a reliable UDP connection to a peer that may sit behind a NAT router:
// routes a connect request (8) to the peer's host id naming the own address,
// and punches (9) the peer's address every second from the port of the local
// NAT acceptor. The first answer (10 or 11) carrying this connector's request
// id gives the peer's reachable address; an ordinary UDP connect from the same
// port follows, and its outcome is reported.
#include "net/core/Connector_Impl.h"
#include "net/udp/UDP_NAT_Acceptor.h"

class UDP_NAT_Connector : public Connector_Impl {
public:
    static constexpr int32_t kPunchTimerId = 880;
    static constexpr int32_t kTimeoutTimerId = 881;
    // Punches without a caller's deadline.
    static constexpr int32_t kPunches = 10;

    // own_addr: the address the peer answers the routed request at (null: none,
    // and connect refuses).
    UDP_NAT_Connector(int kind, UDP_NAT_Acceptor* acceptor, App_Layer_Host_ID* host, App_Layer_Msg_Routing_Mgr* router,
                      const INet_Addr* own_addr, const Net_Domain& domain, Event_Engine* engine,
                      Net_Event_Dispatcher* dispatcher);
    ~UDP_NAT_Connector() override;

    int handle_event(Event* event, Event_Arg arg) override;
    int on_timer(Timer* timer, const Time_Value& now, Event_Arg arg) override;
    void handle_close() override;
    int connect(const INet_Addr& target, Object* handler, const Time_Value* timeout, const Net_Addr& local,
                bool reuse) override;
    int cancel(bool notify) override;
    int add_cfm_handler(Object* handler, int priority) override;
    int remove_cfm_handler(Object* handler) override;
    Connection* get_connection() override { return inner_ ? inner_->get_connection() : nullptr; }

    int on_conn_cfm(Connector* connector, bool ok, Connection* conn) override;
    int on_recv_dgram(Net_Object* receiver, Data_Block* block, INet_Addr* source, uint8_t arg) override;

    uint32_t request_id() const { return request_id_; }

private:
    void cancel_timer(int32_t& id);
    // Ends the attempt: engine objects left, self-reference dropped.
    void done();

    Connector* inner_ = nullptr;
    UDP_NAT_Acceptor* acceptor_ = nullptr;
    App_Layer_Host_ID* host_ = nullptr;
    App_Layer_Msg_Routing_Mgr* router_ = nullptr;
    INet_Addr own_addr_;
    bool has_own_addr_ = false;
    int64_t start_ms_ = 0;
    int64_t timeout_ms_ = -1;
    int32_t punch_timer_ = -1;
    int32_t timeout_timer_ = -1;
    INet_Addr target_;
    // Random, so an earlier request's late answers never match a later one.
    uint32_t request_id_ = 0;
    int32_t local_id_ = -1;
    bool answered_ = false;
    bool in_progress_ = false;
    UDP_Listener* listener_ = nullptr;  // the one registered with
};

// Null unless the kind is 4 or 5 and the local acceptor is a NAT acceptor.
Connector* create_udp_nat_connector(int kind, Acceptor* acceptor, App_Layer_Host_ID* host,
                                    App_Layer_Msg_Routing_Mgr* router, const INet_Addr* own_addr,
                                    const Net_Domain& domain, Event_Engine* engine, Net_Event_Dispatcher* dispatcher);
