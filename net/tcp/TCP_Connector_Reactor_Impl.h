#pragma once
// A non-blocking TCP connect on the reactor with an optional deadline; builds
// the connection with its creator and reports once through on_conn_cfm.
#include "net/core/Connector_Impl.h"
#include "net/core/Reactor.h"
#include "net/core/Socket.h"

class TCP_Connector_Reactor_Impl : public Connector_Impl, public Reactor_Handler {
public:
    static constexpr int32_t kDeadlineTimerId = 0;

    TCP_Connector_Reactor_Impl(const Net_Domain& domain, Event_Engine* engine, Net_Event_Dispatcher* dispatcher,
                               Connection_Creator* creator);
    ~TCP_Connector_Reactor_Impl() override;

    int handle_event(Event* event, Event_Arg arg) override;
    int on_timer(Timer* timer, const Time_Value& now, Event_Arg arg) override;
    void handle_close() override;
    int connect(const INet_Addr& target, Object* handler, const Time_Value* timeout, const Net_Addr& local,
                bool reuse) override;
    int cancel(bool notify) override;
    int add_cfm_handler(Object* handler, int priority) override;
    int remove_cfm_handler(Object* handler) override;
    Connection* get_connection() override { return conn_; }

    int handle_output(int handle) override;
    int handle_exception(int handle) override;

private:
    // Cancels the deadline, forgets the socket objects (the handle belongs to the
    // connection now) and hands over the connector's reference to the connection.
    Connection* detach();
    void close_socket();
    void finished();
    void succeed();
    void fail();

    Reactor* reactor_;
    TCP_Socket_Connector* socket_connector_ = nullptr;
    TCP_Socket_Stream* socket_ = nullptr;
    Connection* conn_ = nullptr;
    int32_t timer_id_ = -1;
    bool in_progress_ = false;
};
