#pragma once
// Estimates the peer's upload capacity: ten 1024-byte ICMP echo requests leave at once
// from ten threads, and the spread between the first and the last reply is taken as the
// time the uplink needed to push the other nine out. A measuring thread runs the burst
// and posts the result to the engine, where the handler hears it; one result per
// measurer, which then releases itself.
//
// The threads share one context (target, clock, reply times, stop flag) and touch no
// framework object but the result event they post. Every thread of a measurer has ended
// before the engine's stop is over and before the measurer is gone, so a library copy is
// never unloaded under one of them.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/Icmp.h"
#include "peer/neighbours/KplPeerParts.h"
#include "net/core/Event.h"

namespace KPL_P2P {

// The target of the measurement: "MeasureHost" in section [Peer] of "TavMusic.ini" in the
// current directory, else a well-known public host.
std::string MeasureTargetHost();
inline constexpr const char* kDefaultMeasureHost = "www.google.com";

class EventMeasureResult : public Event {
public:
    EventMeasureResult(const Event_Type& type, float mbps, int sent, int received)
        : Event(type, 0), mbps(mbps), sent(sent), received(received) {}
    float mbps;
    int sent;
    int received;
};

class CKplPeerUpCapacityMeasurer : public CKplUpCapacityMeasurer {
public:
    static constexpr int kPingCount = 10;
    static constexpr int kRequestSize = 1024;
    static constexpr int kTimeoutMs = 1000;
    // Reply times are nanoseconds on the monotonic clock: the arrival times the ICMP layer
    // takes from the kernel, so that the threads' wake-ups do not widen the spread.
    static constexpr double kFrequency = 1e9;

    // What the threads use to ping and to read the clock; tests give their own.
    struct Backend {
        std::shared_ptr<tav::IcmpService> icmp;
        std::function<int64_t()> clockNs;
        static Backend System();
    };

    CKplPeerUpCapacityMeasurer(const ParamsRef& params, CKplMeasureHandler* handler,
                               Backend backend = Backend::System());
    ~CKplPeerUpCapacityMeasurer() override;

    int Start(const char* targetHost) override;
    int handle_event(Event* event, Event_Arg arg) override;
    void handle_close() override;

    // Mbit/s from the first and last reply times: 0 for fewer than two replies or a
    // spread that is not positive. Nine gaps whatever the number of replies.
    static float Bandwidth(int64_t first, int64_t last, int received, double frequency);

    struct Context;

private:
    void Release();
    void JoinThread();

    CKplMeasureHandler* handler_;
    Backend backend_;
    std::string host_;
    Event_Type type_;
    std::shared_ptr<Context> context_;
    std::thread thread_;
    bool held_ = false;
    bool registered_ = false;
};

}  // namespace KPL_P2P
