#pragma once
// Opens a UDP connection: knocks at the remote address with the byte 2 every
// 500 ms (six times) until the remote acceptor answers with the byte 3, then
// confirms the connection the creator built; fails at the deadline.
#include "net/core/Connector_Impl.h"
#include "net/udp/UDP_Listener.h"

class UDP_Connector : public Connector_Impl {
public:
    static constexpr int32_t kConnectTimerId = 1001;
    static constexpr int32_t kRequestTimerId = 1002;
    static constexpr int64_t kRequestIntervalMs = 500;
    static constexpr int32_t kRequests = 6;
    // Without a caller's deadline: six requests and two seconds more.
    static constexpr int64_t kDefaultTimeoutMs = 5000;

    UDP_Connector(const Net_Domain& domain, Event_Engine* engine, Net_Event_Dispatcher* dispatcher,
                  Connection_Creator* creator);
    ~UDP_Connector() override;

    int handle_event(Event* event, Event_Arg arg) override;
    int on_timer(Timer* timer, const Time_Value& now, Event_Arg arg) override;
    void handle_close() override;
    int connect(const INet_Addr& target, Object* handler, const Time_Value* timeout, const Net_Addr& local,
                bool reuse) override;
    int cancel(bool notify) override;
    int add_cfm_handler(Object* handler, int priority) override;
    int remove_cfm_handler(Object* handler) override;
    Connection* get_connection() override { return conn_; }
    UDP_Listener* get_listener() const { return listener_; }

    int on_recv_dgram(Net_Object* receiver, Data_Block* block, INet_Addr* source, uint8_t arg) override;

private:
    // Drops the listener and the timers; hands over the connector's reference
    // to the pending connection.
    Connection* finish();
    void succeed();
    void fail();
    void cancel_timer(int32_t& id);

    Connection* conn_ = nullptr;
    UDP_Listener* listener_ = nullptr;
    INet_Addr target_;
    bool has_target_ = false;
    bool in_progress_ = false;
    int32_t connect_timer_ = -1;
    int32_t request_timer_ = -1;
};
