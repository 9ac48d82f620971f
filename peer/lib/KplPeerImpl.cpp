/*
 * Runs the peer on its own thread. Each public call wraps its arguments in an event and posts it
 * to the framework's engine. handle_event then applies the event on the peer thread, either to the
 * shared parameters or to the neighbour manager. Startup creates the thread before it posts the
 * start-up event. Shutdown posts quit, joins the thread and drops the caller's reference.
 * GetElapsed alone reads state directly, through the locked server clock in the parameters.
 */
#include "peer/lib/KplPeerImpl.h"

#include <ctime>
#include <system_error>

#include "platform/Random.h"
#include "peer/neighbours/KplPeerNbrMgr.h"
#include "peer/core/KplTrackingSvrAddr.h"
#include "net/tunnel/Framework.h"

namespace KPL_P2P {

namespace {

// The host text is copied into a string because the caller's pointer need not outlive the post,
// and a null host becomes empty. The handler and cache stay raw pointers that the caller must keep
// alive.
struct EventStartup : Event {
    EventStartup(const Event_Type& t, const KplUuid& c, CKplPeerEventHandler* h, CKplPeerStatusCache* s,
                 const char* host, uint16_t p)
        : Event(t), channel(c), handler(h), cache(s), trackerHost(host ? host : ""), trackerPort(p) {}
    KplUuid channel;
    CKplPeerEventHandler* handler;
    CKplPeerStatusCache* cache;
    std::string trackerHost;
    uint16_t trackerPort;
};

struct EventProxy : Event {
    EventProxy(const Event_Type& t, const char* h, int p, const char* a)
        : Event(t), host(h ? h : ""), port(p), account(a ? a : "") {}
    std::string host;
    int port;
    std::string account;
};

struct EventSetOutRateLimit : Event {
    EventSetOutRateLimit(const Event_Type& t, int k) : Event(t), kbps(k) {}
    int kbps;
};

struct EventSetGuaranteedDelay : Event {
    EventSetGuaranteedDelay(const Event_Type& t, int m) : Event(t), ms(m) {}
    int ms;
};

}  // namespace

CKplPeer* CKplPeer::Create() {
    tav::SeedRandom(unsigned(std::time(nullptr)));
    return static_cast<CKplPeer*>(P2F_NEW(CKplPeerImpl));
}

// The framework starts before anything else, and the destructor shuts it down last, after the
// neighbour manager and the parameters are gone.
CKplPeerImpl::CKplPeerImpl() {
    framework_startup();
    params_ = std::make_shared<CKplPeerGlobalParams>();
    SetParams(params_);
}

CKplPeerImpl::~CKplPeerImpl() {
    P2F_RELEASE(nbrMgr_);
    params_.reset();
    framework_shutdown();
}

// Posting consumes the caller's reference, whatever the result. Without an engine the result is
// -1.
int CKplPeerImpl::Post(Event* event) {
    Event_Engine* engine = get_event_engine();
    const int result = engine ? engine->post(event, 0) : -1;
    event->remove_ref();
    return result;
}

int CKplPeerImpl::Startup(const KplUuid& channel, CKplPeerEventHandler* handler, CKplPeerStatusCache* cache,
                          const char* trackerHost, uint16_t trackerPort) {
    // A joinable thread means Startup already ran, so a second call is refused.
    if (thread_.joinable()) return -1;
    try {
        thread_ = std::thread([this] { ThreadMain(); });
    } catch (const std::system_error&) {
        log_trace("can not create event engine thread");
        return -1;
    }
    // The post result is not returned, so 0 only means the thread exists.
    Post(new EventStartup(startupType_, channel, handler, cache, trackerHost, trackerPort));
    return 0;
}

int CKplPeerImpl::Proxy(const char* host, int port, const char* account) {
    Post(new EventProxy(proxyType_, host, port, account));
    return 0;
}

int CKplPeerImpl::SetGuaranteedDelay(int ms) { return Post(new EventSetGuaranteedDelay(delayType_, ms)); }

int CKplPeerImpl::SetOutRateLimit(int kbps) { return Post(new EventSetOutRateLimit(outRateType_, kbps)); }

void CKplPeerImpl::ResetPlaySide() { Post(new Event(resetPlayType_)); }

// This runs on the caller's thread, so it reads the server clock through the locked getter. A zero
// time means no synchronisation yet. Seconds are truncated to 32 bits.
int CKplPeerImpl::GetElapsed(uint32_t* seconds, uint32_t* microseconds) {
    const Time_Value now = params_->GetSvrTime();
    if (now == Time_Value::zero) return -1;
    if (seconds) *seconds = uint32_t(now.sec());
    if (microseconds) *microseconds = uint32_t(now.usec());
    return 0;
}

int CKplPeerImpl::Quit() {
    log_trace("Quitting ... ...");
    Shutdown();
    return 0;
}

void CKplPeerImpl::Shutdown() {
    // Moving the thread out first makes a repeated Shutdown find nothing to join.
    std::thread thread = std::move(thread_);
    Post(new Event(quitType_));
    if (thread.joinable()) thread.join();
    Object* self = static_cast<CKplPeerObject*>(this);
    // This drops the reference from Create, so no member may be used after it.
    P2F_RELEASE(self);
}

void CKplPeerImpl::ThreadMain() {
    Event_Engine* engine = get_event_engine();
    const Event_Type* types[] = {&startupType_, &quitType_, &proxyType_, &outRateType_, &delayType_, &resetPlayType_};
    // The six event types are handled only while run() executes. They are removed before the
    // manager is released on this same thread.
    for (const Event_Type* t : types) engine->register_handler(*t, this, 0);
    engine->run();
    for (const Event_Type* t : types) engine->remove_handler(*t, this);
    P2F_RELEASE(nbrMgr_);
    log_trace("peer thread finished");
}

int CKplPeerImpl::handle_event(Event* event, Event_Arg) {
    const int32_t type = event->get_type().id();
    if (type == startupType_.id()) {
        OnStartup(event);
    } else if (type == quitType_.id()) {
        OnQuit();
    } else if (type == proxyType_.id()) {
        auto* e = static_cast<EventProxy*>(event);
        // The proxy address is built here, on the peer thread, from the copied host and port.
        params_->ApplyProxy(INet_Addr(uint16_t(e->port), e->host.c_str()), e->account);
    } else if (type == outRateType_.id()) {
        params_->ApplyOutRateLimit(static_cast<EventSetOutRateLimit*>(event)->kbps);
    } else if (type == delayType_.id()) {
        params_->ApplyGuaranteedDelay(static_cast<EventSetGuaranteedDelay*>(event)->ms);
    } else if (type == resetPlayType_.id()) {
        if (nbrMgr_) nbrMgr_->ResetPlaySide();
    }
    return 0;
}

void CKplPeerImpl::OnStartup(Event* event) {
    auto* e = static_cast<EventStartup*>(event);
    // A repeated start-up event is ignored once a manager exists.
    if (nbrMgr_) return;
    nbrMgr_ = CKplPeerNbrMgr::Create(params_);
    const char* host = e->trackerHost.c_str();
    // The tracking server is reached on the given port and also on 443 and 80 of the same host.
    auto* addr = P2F_NEW(CKplTrackingSvrAddr, INet_Addr(e->trackerPort, host), INet_Addr(443, host),
                         INet_Addr(80, host));
    nbrMgr_->Start(e->channel, addr, e->cache, e->handler);
    // This drops the reference taken by P2F_NEW once Start has returned.
    P2F_RELEASE(addr);
}

void CKplPeerImpl::OnQuit() {
    if (nbrMgr_) {
        nbrMgr_->Stop();
    } else if (Event_Engine* engine = get_event_engine()) {
        engine->stop();
    }
}

}  // namespace KPL_P2P
