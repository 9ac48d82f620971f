#pragma once
// Keeps track of the open connections of three kinds: every 5 s it traces the
// counts and reaps basic UDP connections that stopped receiving, every 100 ms it
// ticks the reliable UDP connections, and at engine stop (its stop hook) it closes
// the basic UDP and TCP stream connections. One per library copy; engine thread.
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "net/core/Event_Engine.h"

class Connection;
class Net_Event_Dispatcher;

// What the maintainer reads and writes on a basic UDP connection.
struct Maintained_UDP_Flags {
    bool received = false;
    bool sent = false;
    bool passive = false;
    uint8_t idle_passes = 0;
};

// Implemented by the basic UDP connection.
class Maintained_Basic_UDP {
public:
    virtual ~Maintained_Basic_UDP() = default;
    virtual Connection* maintained_connection() = 0;
    virtual Maintained_UDP_Flags& maintainer_flags() = 0;
    // The keep-alive probe.
    virtual int send_probe() = 0;
};

// Implemented by the reliable UDP pack connection.
class Maintained_Reliable_UDP {
public:
    virtual ~Maintained_Reliable_UDP() = default;
    virtual Connection* maintained_connection() = 0;
    // Retransmission and acknowledgement timing.
    virtual void tick(const Time_Value& now) = 0;
};

class Connection_Maintainer : public Engine_Stop_Hook {
public:
    static constexpr int32_t kCountTimerId = 561;
    static constexpr int32_t kTickTimerId = 562;
    static constexpr int64_t kCountPeriodMs = 5000;
    static constexpr int64_t kTickPeriodMs = 100;
    // Passes without received traffic after which a basic UDP connection is closed.
    static constexpr int kIdlePasses = 3;

    Connection_Maintainer(Event_Engine* engine, Net_Event_Dispatcher* dispatcher);
    ~Connection_Maintainer() override;

    int add_basic_udp(Maintained_Basic_UDP* conn);
    int add_tcp_stream(Connection* conn);
    int add_reliable_udp(Maintained_Reliable_UDP* conn);
    void remove_basic_udp(Maintained_Basic_UDP* conn);
    void remove_tcp_stream(Connection* conn);
    void remove_reliable_udp(Maintained_Reliable_UDP* conn);
    // Engine stop: every basic UDP connection, then every TCP stream, hears reason 2.
    void close_all();
    void on_engine_stop() override { close_all(); }

    int on_timer(Timer* timer, const Time_Value& now, Event_Arg arg) override;

    Event_Engine* get_engine() const { return engine_; }
    size_t basic_udp_count() const { return basic_udp_.size(); }
    size_t tcp_stream_count() const { return tcp_.size(); }
    size_t reliable_udp_count() const { return reliable_udp_.size(); }
    // One 5-second pass (the timer's work).
    void count_pass();

private:
    Event_Engine* engine_;
    Net_Event_Dispatcher* dispatcher_;
    int32_t count_timer_ = -1;
    int32_t tick_timer_ = -1;
    std::unordered_map<int32_t, Maintained_Basic_UDP*> basic_udp_;
    std::unordered_map<int32_t, Connection*> tcp_;
    std::unordered_map<int32_t, Maintained_Reliable_UDP*> reliable_udp_;
};

// The maintainer of this library copy: created on the first call with that
// engine and dispatcher, later calls take a reference.
Connection_Maintainer* acquire_connection_maintainer(Event_Engine* engine, Net_Event_Dispatcher* dispatcher);
void release_connection_maintainer();
// Destroys it whatever its count (framework shut-down).
void destroy_connection_maintainer();
Connection_Maintainer* get_connection_maintainer();
