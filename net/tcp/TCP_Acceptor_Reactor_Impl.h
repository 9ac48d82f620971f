#pragma once
// The framework's listening TCP port: builds the connection stack of every
// incoming connection with its creator, announces it and starts it.
#include "net/core/Connection.h"
#include "net/core/Reactor.h"
#include "net/core/Socket.h"

class TCP_Acceptor_Reactor_Impl : public Acceptor_Impl, public Reactor_Handler {
public:
    // Accepted connections still open beyond which new ones are closed at once.
    static constexpr int32_t kDefaultMaxOpen = 1024;
    // Out of descriptors: accepting pauses this long.
    static constexpr int64_t kPauseMs = 100;
    static constexpr int32_t kPauseTimerId = 18103;

    TCP_Acceptor_Reactor_Impl(const Net_Domain& domain, Event_Engine* engine, Net_Event_Dispatcher* dispatcher,
                              Connection_Creator* creator);
    ~TCP_Acceptor_Reactor_Impl() override;

    int close() override;
    int open(const Net_Addr& local, Object* handler, bool reuse, int backlog) override;
    // Keeps listening and closes every connection accepted from now on.
    int stop() override;
    int get_local_addr(INet_Addr& addr) override;
    int get_type() const override { return ACCEPTOR_TCP; }
    int handle_input(int handle) override;
    int on_timer(Timer* timer, const Time_Value& now, Event_Arg arg) override;
    int close_socket();

    void set_max_open(int32_t n) { max_open_ = n; }
    int32_t get_max_open() const { return max_open_; }
    int32_t open_count() const { return counter_->open; }

private:
    void accept_one();
    void close_at_once(TCP_Socket_Stream& stream);

    Reactor* reactor_;
    TCP_Socket_Acceptor* socket_ = nullptr;
    Open_Socket_Count* counter_;
    int32_t max_open_ = kDefaultMaxOpen;
    int32_t pause_timer_ = -1;
    bool pause_traced_ = false;
    int64_t last_cap_trace_ms_ = -1;
};
