#include "peer/neighbours/KplPeerUpCapacityMeasurer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <latch>
#include <system_error>
#include <vector>

#include "common/Profile.h"
#include "net/core/Event_Engine.h"
#include "net/core/Trace.h"

namespace KPL_P2P {

std::string MeasureTargetHost() {
    return tav::ProfileGetString("Peer", "MeasureHost", kDefaultMeasureHost, "TavMusic.ini");
}

// What one measurement's threads share. The measurer keeps one reference, the measuring
// thread another; the ping threads borrow it while the measuring thread waits for them.
struct CKplPeerUpCapacityMeasurer::Context {
    Context(const Event_Type& t, Backend b, std::string h, Event_Engine* e)
        : type(t), backend(std::move(b)), host(std::move(h)), engine(e) {}

    const Event_Type type;
    const Backend backend;
    const std::string host;
    // The engine outlives the thread: its stop waits for the thread through handle_close.
    Event_Engine* const engine;
    std::atomic<bool> stopped{false};
    std::atomic<int64_t> first{INT64_MAX};
    std::atomic<int64_t> last{INT64_MIN};
    std::atomic<int> received{0};
};

namespace {

using Context = CKplPeerUpCapacityMeasurer::Context;

bool Resolve(const std::string& host, uint32_t* ip) {
    in_addr a{};
    if (inet_pton(AF_INET, host.c_str(), &a) == 1) {
        *ip = ntohl(a.s_addr);
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || !list) return false;
    *ip = ntohl(reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(list);
    return true;
}

void Post(Context& c, float mbps, int sent, int received) {
    if (c.stopped.load(std::memory_order_acquire) || !c.engine) return;
    auto* ev = new EventMeasureResult(c.type, mbps, sent, received);
    c.engine->post(ev, 0);
    ev->remove_ref();
}

void PingThreadProc(Context& c, uint32_t ip, std::latch& go) {
    // The socket is opened before the release, so the ten requests leave together.
    std::unique_ptr<tav::IcmpEndpoint> endpoint = c.backend.icmp ? c.backend.icmp->Open() : nullptr;
    go.wait();
    if (!endpoint) {
        log_trace("Unable to open ping service.");
        return;
    }
    // The reply's arrival time as the socket layer took it; else the clock as soon as the
    // call returns. One measurement uses one service, so its times come from one clock.
    int64_t arrived = 0;
    const bool replied = endpoint->Echo(ip, CKplPeerUpCapacityMeasurer::kRequestSize,
                                        CKplPeerUpCapacityMeasurer::kTimeoutMs, &c.stopped, &arrived);
    const int64_t at = arrived != 0 ? arrived : c.backend.clockNs();
    endpoint.reset();
    if (!replied) return;
    c.received.fetch_add(1, std::memory_order_relaxed);
    // First and last are the earliest and the latest of the reply times, whichever
    // thread comes back first.
    int64_t seen = c.first.load(std::memory_order_relaxed);
    while (at < seen && !c.first.compare_exchange_weak(seen, at, std::memory_order_relaxed)) {
    }
    seen = c.last.load(std::memory_order_relaxed);
    while (at > seen && !c.last.compare_exchange_weak(seen, at, std::memory_order_relaxed)) {
    }
}

void MeasureThreadProc(const std::shared_ptr<Context>& c) {
    uint32_t ip = 0;
    if (!Resolve(c->host, &ip)) {
        log_trace("Can't connect %s", c->host.c_str());
        Post(*c, 0.0f, 0, 0);
        return;
    }
    std::latch go(1);
    std::vector<std::thread> pings;
    pings.reserve(CKplPeerUpCapacityMeasurer::kPingCount);
    for (int i = 0; i < CKplPeerUpCapacityMeasurer::kPingCount; ++i) {
        try {
            pings.emplace_back(PingThreadProc, std::ref(*c), ip, std::ref(go));
        } catch (const std::system_error&) {
            // The requests that could not go count as lost.
            break;
        }
    }
    go.count_down();
    for (std::thread& t : pings) t.join();

    const int received = c->received.load();
    log_trace("sent %u packets and received %u packets", unsigned(CKplPeerUpCapacityMeasurer::kPingCount),
              unsigned(received));
    const float mbps = CKplPeerUpCapacityMeasurer::Bandwidth(c->first.load(), c->last.load(), received,
                                                             CKplPeerUpCapacityMeasurer::kFrequency);
    if (mbps == 0.0f)
        log_trace("Couldn't calculate BandWidth for too few reply packets");
    else
        log_trace("BandWidth: %.5f Mbps", double(mbps));
    Post(*c, mbps, CKplPeerUpCapacityMeasurer::kPingCount, received);
}

int64_t MonotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

CKplPeerUpCapacityMeasurer::Backend CKplPeerUpCapacityMeasurer::Backend::System() {
    return Backend{tav::SystemIcmpService(), MonotonicNs};
}

float CKplPeerUpCapacityMeasurer::Bandwidth(int64_t first, int64_t last, int received, double frequency) {
    if (received < 2 || last <= first) return 0.0f;
    return float(frequency * 9.0 * 1024 * 8.0 / double(last - first) / 1000.0 / 1000.0);
}

CKplPeerUpCapacityMeasurer::CKplPeerUpCapacityMeasurer(const ParamsRef& params, CKplMeasureHandler* handler,
                                                       Backend backend)
    : CKplUpCapacityMeasurer(params), handler_(handler), backend_(std::move(backend)) {
    if (Event_Engine* engine = get_event_engine()) engine->add_close_handler(this);
}

CKplPeerUpCapacityMeasurer::~CKplPeerUpCapacityMeasurer() {
    JoinThread();
    if (Event_Engine* engine = get_event_engine()) {
        if (registered_) engine->remove_handler(type_, this);
        engine->detach_handler(this);
    }
    log_trace("CKplPeerUpCapacityMeasurer destroyed");
}

int CKplPeerUpCapacityMeasurer::Start(const char* targetHost) {
    if (context_) return -1;
    host_ = targetHost ? targetHost : "";
    Event_Engine* engine = get_event_engine();
    if (engine && engine->register_handler(type_, this, 0) == 0) registered_ = true;
    context_ = std::make_shared<Context>(type_, backend_, host_, engine);
    try {
        thread_ = std::thread(MeasureThreadProc, context_);
    } catch (const std::system_error&) {
        log_trace("cannot create thread to measure upload capacity");
        return -1;
    }
    // Kept alive until the result is delivered or the engine stops.
    held_ = true;
    add_ref();
    return 0;
}

void CKplPeerUpCapacityMeasurer::JoinThread() {
    if (context_) context_->stopped.store(true, std::memory_order_release);
    if (thread_.joinable()) thread_.join();
}

void CKplPeerUpCapacityMeasurer::Release() {
    if (!held_) return;
    held_ = false;
    if (Event_Engine* engine = get_event_engine()) {
        if (registered_) engine->remove_handler(type_, this);
        registered_ = false;
        engine->remove_close_handler(this);
    }
    release();
}

int CKplPeerUpCapacityMeasurer::handle_event(Event* event, Event_Arg) {
    if (!event || !(event->get_type() == type_) || !held_) return 0;
    auto* result = static_cast<EventMeasureResult*>(event);
    // The thread has posted its last word; it ends at once.
    JoinThread();
    Ref<Object> hold(this);
    if (handler_) handler_->OnMeasureResult(result->mbps, result->sent, result->received);
    Release();
    return 0;
}

void CKplPeerUpCapacityMeasurer::handle_close() {
    // The engine stops: nothing is delivered any more, and every thread ends now.
    JoinThread();
    Release();
}

}  // namespace KPL_P2P
