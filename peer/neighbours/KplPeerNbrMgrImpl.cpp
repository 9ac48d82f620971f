/*
 * Runs one peer's session with the tracking server on the engine thread. The constructor creates
 * each part through the CKplPeerParts creators. Start starts the parts, binds a UDP listener on
 * the neighbour maintainer's port and begins the login. OnLoginResult, OnAccessType and
 * OnMeasureResult then advance the state until ReportLocalInfo can publish the local status to the
 * server and the neighbours. on_timer drives the alive, member-request, time-sync and relogin
 * exchanges. Stop logs out and stops the parts, and a five-second timer then stops the engine;
 * quitting_ makes every later callback do nothing.
 */
#include "peer/neighbours/KplPeerNbrMgrImpl.h"

#include <cmath>
#include <cstring>

#include "common/ByteOrder.h"
#include "peer/neighbours/KplNatPersister.h"
#include "peer/neighbours/KplNbrMsg.h"
#include "peer/neighbours/KplPeerUpCapacityMeasurer.h"
#include "net/core/Event_Engine.h"
#include "net/core/Timer.h"
#include "net/core/Trace.h"
#include "net/udp/Safe_UDP_Listener.h"

namespace KPL_P2P {

namespace {

// Layout: byte 0 is the check byte, 1-4 the little-endian peer id, 5 onward the member record, and
// 38-53 the channel uuid.
constexpr size_t kPeerInfoNotifySize = 54;
// Send id that Stop gives the logout exchange. Stop also registers for EventSendToTsFinished
// before sending.
constexpr int kLogoutSendId = 90;
}  // namespace

CKplPeerNbrMgrImpl::CKplPeerNbrMgrImpl(const ParamsRef& params, const CKplPeerParts& parts)
    : CKplPeerNbrMgr(params), parts_(parts) {
    nbrs_ = parts_.nbrMaintainer(params);
    log_trace("peer create1");
    members_ = parts_.memberMaintainer(params);
    log_trace("peer create2");
    routing_ = parts_.routingMgr(params);
    log_trace("peer create3");
    flooder_ = parts_.flooder(params);
    log_trace("peer create4");
    scheduler_ = parts_.scheduler(params);
    udp_ = create_safe_udp_listener(Net_Domain::default_domain(), nullptr, nullptr);
}

// Releases the parts first. Then it cancels every timer and detaches from the engine so no timer
// or event reaches a half-destroyed object. The NAT persister is stopped before its reference is
// dropped.
CKplPeerNbrMgrImpl::~CKplPeerNbrMgrImpl() {
    P2F_RELEASE(routing_);
    P2F_RELEASE(addr_);
    P2F_RELEASE(nbrs_);
    P2F_RELEASE(members_);
    P2F_RELEASE(flooder_);
    if (natPersister_) natPersister_->Stop();
    P2F_RELEASE(natPersister_);
    Cancel(reloginTimer_);
    Cancel(aliveTimer_);
    Cancel(getPeersTimer_);
    Cancel(stopTimer_);
    Cancel(timeSyncTimer_);
    Cancel(regetTimeSyncTimer_);
    if (Event_Engine* engine = get_event_engine()) engine->detach_handler(this);
    P2F_RELEASE(scheduler_);
    if (udp_) {
        udp_->remove_handler(this);
        udp_->close();  // frees the listener's own reference, opened or not
        udp_->remove_ref();
        udp_ = nullptr;
    }
    log_trace("CKplPeerNbrMgrImpl destroyed");
}

CKplMemberImpl* CKplPeerNbrMgrImpl::Local() const {
    auto params = LockParams();
    return params ? params->LocalMember<CKplMemberImpl>() : nullptr;
}

// Thin wrapper over the handler-timer functions; the user id is what on_timer switches on.
int32_t CKplPeerNbrMgrImpl::Schedule(int32_t userId, const Time_Value& first, const Time_Value& interval,
                                     int32_t count) {
    return schedule_handler_timer(this, userId, first, interval, count);
}

void CKplPeerNbrMgrImpl::Cancel(int32_t& timerId) {
    cancel_handler_timer(timerId);
}

// Order matters: the neighbour maintainer gets the routing manager, member maintainer, flooder and
// scheduler before the member maintainer is started on it. A routing manager that fails only logs,
// while a neighbour or member maintainer failure returns -1 before any timer is set.
int CKplPeerNbrMgrImpl::Start(const KplUuid& channel, CKplTrackingSvrAddr* tsAddr, CKplPeerStatusCache* cache,
                              CKplPeerEventHandler* handler) {
    log_trace("start................");
    handler_ = handler;
    auto params = LockParams();
    if (!params || !nbrs_ || !members_) return -1;
    if (nbrs_->Start(routing_, members_, flooder_, scheduler_, handler_) == -1) {
        log_trace("start neighbor maintainer failed");
        return -1;
    }
    if (members_->Start(nbrs_) == -1) {
        log_trace("start member maintainer failed");
        return -1;
    }
    if (!routing_ || routing_->Start(members_, nbrs_) == -1) log_trace("Start msg routing mgr failed");
    channel_ = channel;
    // The new address gains its reference before the old one is released, so passing the address
    // already held does not free it in between.
    if (tsAddr) P2F_ADD_REF(tsAddr);
    P2F_RELEASE(addr_);
    addr_ = tsAddr;
    nbrs_->SetChannel(channel_, addr_);
    if (routing_) routing_->SetTrackingSvrAddr(addr_);

    // The manager shares the neighbour maintainer's UDP port (a random one when it has none).
    const INet_Addr udpAddr = nbrs_->GetLocalUdpAddr();
    const bool haveUdp = udpAddr.get_port() != 0;
    // The second argument to open is passed as true. On failure the listener is closed and
    // dropped, udp_ becomes null, and later time syncs are skipped.
    if (!udp_ || udp_->open(haveUdp ? static_cast<const Net_Addr&>(udpAddr) : Net_Addr::any(), true) == -1) {
        log_trace("Cannot reuse udp port for peer nbr mgr impl");
        if (udp_) {
            udp_->close();
            udp_->remove_ref();
            udp_ = nullptr;
        }
        return -1;
    }
    udp_->register_handler(this, 0);

    cache_ = cache;
    StartLogin();

    // Alives go ten seconds inside the server's alive span: a 60 s span gives every 50 s. A span
    // of 10 s or less comes out at or below zero and is raised to 100 ms.
    aliveTimer_ = Schedule(kAliveTimer, AtLeastMinPeriod(params->tsAliveSpan - Time_Value::from_sec(10)),
                           AtLeastMinPeriod(params->tsAliveSpan - Time_Value::from_sec(10)), -1);
    timeSyncTimer_ = Schedule(kTimeSyncTimer, AtLeastMinPeriod(params->timeSyncPeriod), AtLeastMinPeriod(params->timeSyncPeriod), -1);
    quitting_ = false;
    return 0;
}

// Returns the cache's contents only when the load succeeds and the status passes
// IsCachedPeerStatusUsable. The pointer is to cached_, so a later ReportLocalInfo overwrites what
// it points to.
const CachedPeerStatus* CKplPeerNbrMgrImpl::LoadCachedStatus() {
    if (!cache_) return nullptr;
    CachedPeerStatus loaded{};
    int count = 0;
    if (cache_->LoadStatus(&loaded, int(sizeof loaded), &count) != 0) return nullptr;
    if (!IsCachedPeerStatusUsable(loaded, count)) return nullptr;
    cached_ = loaded;
    return &cached_;
}

// Guarded so that at most one login exchange runs and none starts after a success. Repeated
// relogin ticks therefore do nothing while one is pending.
void CKplPeerNbrMgrImpl::StartLogin() {
    if (loginInFlight_ || loggedIn_) return;
    const CachedPeerStatus* cached = LoadCachedStatus();
    auto* login = P2F_NEW(CKplLoginToTs, LockParams(), members_, nbrs_, this, cached);
    loginInFlight_ = true;
    login->Start(addr_, channel_);
    P2F_RELEASE(login);
}

// loginInFlight_ is cleared first so a failure lets the next relogin tick try again.
void CKplPeerNbrMgrImpl::OnLoginResult(bool success) {
    loginInFlight_ = false;
    if (quitting_) {
        Cancel(reloginTimer_);
        return;
    }
    if (!success) {
        // Only the first failure schedules the repeating relogin timer, with a 2 s interval when
        // the parameters are gone. Later failures leave it running until a success cancels it.
        if (firstLoginFailure_) {
            auto params = LockParams();
            const Time_Value every = AtLeastMinPeriod(params ? params->reloginInterval : Time_Value::from_sec(2));
            reloginTimer_ = Schedule(kReloginTimer, every, every, -1);
            firstLoginFailure_ = false;
        }
        return;
    }
    if (loggedIn_) return;
    loggedIn_ = true;
    Cancel(reloginTimer_);
    auto params = LockParams();
    if (!params || !addr_) return;
    log_trace("Get tracking svr prim udp addr1 %s", addr_->PrimUdpAddr().to_std_string().c_str());
    log_trace("Get tracking svr sec udp addr1 %s", addr_->SecUdpAddr().to_std_string().c_str());
    CKplMemberImpl* local = Local();
    if (flooder_ && flooder_->Startup(local ? local->GetPeerId() : 0, nbrs_) == -1)
        log_trace("startup msg flooder failed");
    if (parts_.detector) {
        CKplAccessTypeDetector* detector = parts_.detector(params, members_, nbrs_, this);
        if (detector) detector->Start(addr_);
        P2F_RELEASE(detector);
    }
    members_->ConnectMembers();
    // A cached capacity of 0 means nothing is known, so a measurement runs. Otherwise
    // ReportLocalInfo is tried now, but it still waits for the access type.
    if (local && local->GetUpCapacity() == 0) {
        StartMeasurer();
    } else if (local) {
        log_trace("use cached capacity %u kbps", unsigned(local->GetUpCapacity()));
        capacityKnown_ = true;
        ReportLocalInfo();
    }
    // Member requests are checked every second after a 10 s delay; the tick itself decides whether
    // a request is due.
    getPeersTimer_ = Schedule(kGetPeersTimer, Time_Value::from_sec(10), Time_Value::from_sec(1), -1);
    if (scheduler_ && scheduler_->Startup(nbrs_, handler_) == -1) log_trace("!!! Startup strm scheduler failed !!!");
    ResetPlaySide();
}

void CKplPeerNbrMgrImpl::StartMeasurer() {
    if (!parts_.measurer) return;
    CKplUpCapacityMeasurer* measurer = parts_.measurer(LockParams(), this);
    if (measurer) measurer->Start(MeasureTargetHost().c_str());
    P2F_RELEASE(measurer);
}

// A detector result with unknown connectivity only carries a new external UDP port. Port 0 is
// ignored; otherwise the addresses are rebuilt and members retried without marking the access type
// known.
void CKplPeerNbrMgrImpl::OnAccessType(uint8_t accessType, uint16_t port) {
    if (quitting_) return;
    CKplMemberImpl* local = Local();
    if (!local) return;
    if (ConnectivityOf(accessType) == UNKNOWN_CONN_ABILITY) {
        if (port == 0) return;
        log_trace("external udp port %u", unsigned(port));
        local->SetExternalUdpPort(port);
        local->RebuildAddresses(true);
        members_->ConnectMembers();
        return;
    }
    char text[64];
    log_trace("internet access type %s, external udp port %u", AccessTypeText(accessType, text, sizeof text),
              unsigned(port));
    members_->ConnectMembers();
    accessTypeKnown_ = true;
    // The first known access type is kept: later reports do not overwrite it once connectivity is
    // known.
    if (local->GetConnectivity() == UNKNOWN_CONN_ABILITY) local->SetAccessType(accessType);
    // A public peer is reached on its own listening port, so the maintainer's UDP port replaces
    // the one the detector reported.
    local->SetExternalUdpPort(local->GetIpKind() == PUBLIC_IP ? nbrs_->GetLocalUdpAddr().get_port() : port);
    local->RebuildAddresses(false);
    // The persister is started once and only for a peer behind a NAT with UDP open; it is stopped
    // if the peer later turns out public or blocked.
    if (local->GetIpKind() == PUBLIC_IP || local->GetConnectivity() == UDP_BLOCKED) {
        log_trace("public ip or firewall, cancel nat persister");
        if (natPersister_) natPersister_->Stop();
        P2F_RELEASE(natPersister_);
    } else if (!natPersister_ && parts_.natPersister) {
        log_trace("start nat persister");
        natPersister_ = parts_.natPersister(LockParams());
        if (natPersister_) natPersister_->Start(addr_, nbrs_);
    }
    ReportLocalInfo();
}

void CKplPeerNbrMgrImpl::OnMeasureResult(double mbps, int sent, int received) {
    if (quitting_) return;
    // A broken measurement counts as nothing measured.
    if (!std::isfinite(mbps) || mbps < 0) mbps = 0;
    const double kbps = mbps * 1000;
    log_trace("up capcity %.3f kbps", kbps);
    // Megabits become kilobits and are clamped to the 16-bit field. For example, 2.5 Mbps gives
    // 2500 kbps, and 80 Mbps gives 65535.
    if (CKplMemberImpl* local = Local()) local->SetUpCapacity(kbps > 65535 ? 65535 : uint16_t(kbps));
    ++measureCount_;
    // A run counts as good when at least half its probes came back (integer half: 7 sent needs 3).
    // After three runs the last value is kept anyway.
    if (received >= sent / 2 || measureCount_ >= 3)
        capacityKnown_ = true;
    else
        StartMeasurer();
    ReportLocalInfo();
}

void CKplPeerNbrMgrImpl::ReportLocalInfo() {
    // Runs only once both the access type and the upload capacity are known, so it is called after
    // each of them and the later call sends.
    if (quitting_ || !accessTypeKnown_ || !capacityKnown_) return;
    auto params = LockParams();
    CKplMemberImpl* local = Local();
    if (!params || !local) return;
    char text[64];
    AccessTypeText(local->GetAccessType(), text, sizeof text);
    cached_ = CachedPeerStatus{};
    cached_.externalIp = local->GetExternalIp();
    cached_.uploadKbps = local->GetUpCapacity();
    cached_.accessType = local->GetAccessType();
    const TraceRouteResult& trace = members_->GetTraceRouteRes();
    cached_.traceRouteCount = trace.count;
    // Copies at most kMaxTraceRouteAddrs addresses into the fixed array.
    for (size_t i = 0; i < trace.count && i < size_t(kMaxTraceRouteAddrs); ++i) cached_.traceRouteAddrs[i] = trace.addrs[i];
    log_trace("cache new peer status to file:");
    log_trace("\t ip %s, up cap %u, net access type %s", INet_Addr(0, cached_.externalIp).get_host_addr().c_str(),
              unsigned(cached_.uploadKbps), text);
    if (cache_) cache_->SaveStatus(&cached_, int(sizeof cached_));

    const INet_Addr* extUdp = local->GetExternalUdpAddr();
    const uint16_t extPort = extUdp ? extUdp->get_port() : 0;
    std::vector<uint8_t> report = BuildTsReportLocalInfo(channel_, local->GetPeerId(), params->peerKey, extPort,
                                                         local->GetAccessType(), local->GetUpCapacity());
    log_trace("report local info to tracking svr, id %d, channel uuid %s, ext udp pt %u, net access type %s, "
              "upload cap %u",
              int(local->GetPeerId()), UuidText(channel_).c_str(), unsigned(extPort), text,
              unsigned(local->GetUpCapacity()));
    if (local->GetIpKind() == PUBLIC_IP) {
        local->SetTcpPort(nbrs_->GetLocalTcpAddr().get_port());
        local->SetHttpPort(nbrs_->GetLocalHttpAddr().get_port());
        local->RebuildAddresses(false);
        log_trace("\t tcp port %u, http port %u", unsigned(nbrs_->GetLocalTcpAddr().get_port()),
                  unsigned(nbrs_->GetLocalHttpAddr().get_port()));
        log_trace("LOCAL PEER: PUBLIC IP");
    } else {
        local->SetInternalUdpPort(nbrs_->GetLocalUdpAddr().get_port());
        local->RebuildAddresses(true);
        log_trace("LOCAL PEER: NON PUBLIC IP");
        if (const INet_Addr* a = local->GetInternalUdpAddr())
            log_trace("\t Internal udp addr %s", a->to_std_string().c_str());
    }
    if (const INet_Addr* a = local->GetExternalUdpAddr()) log_trace("\t External udp addr %s", a->to_std_string().c_str());
    if (const INet_Addr* a = local->GetExternalTcpAddr()) log_trace("\t External tcp addr %s", a->to_std_string().c_str());
    if (const INet_Addr* a = local->GetExternalHttpAddr())
        log_trace("\t External http addr %s", a->to_std_string().c_str());

    // Sent with send id -1 and 3 as the last argument, as the alive is.
    auto* send = P2F_NEW(CKplSendToTs, params);
    send->Send(addr_, TS_REPORT_LOCAL_INFO, std::move(report), -1, 3);
    P2F_RELEASE(send);

    // Bytes 32-37 stay zero.
    std::vector<uint8_t> notify(kPeerInfoNotifySize, 0);
    tav::PutLe32(&notify[1], local->GetPeerId());
    const MemberRecord record = local->GetRecord();
    std::memcpy(&notify[5], record.bytes.data(), kMemberRecordSize);
    WriteUuid(&notify[38], channel_);
    // The check byte is the low byte of the peer id XOR the last uuid byte.
    notify[0] = notify[1] ^ notify.back();
    // Each neighbour connection gets its own data block. Connections that are not message
    // connections are skipped.
    for (Connection* conn : nbrs_->GetNeighborConnections()) {
        auto* msgs = dynamic_cast<Msg_Connection*>(conn);
        if (!msgs) continue;
        conn->set_charge_data(false);
        Ref<Data_Block> block = Ref<Data_Block>::adopt(new Data_Block);
        block->assign(notify.data(), int32_t(notify.size()));
        msgs->send(MSG_PEER_INFO_NOTIFY, block.get());
    }
}

void CKplPeerNbrMgrImpl::ResetPlaySide() {
    if (scheduler_) scheduler_->ResetFirstPacket();
    // Clearing the last request time makes the next member-request tick due at once.
    lastPeerListRequest_ = Time_Value::zero;
    Cancel(regetTimeSyncTimer_);
    // One-shot time sync after a second, replacing any pending one.
    regetTimeSyncTimer_ = Schedule(kRegetTimeSyncTimer, Time_Value::from_sec(1), Time_Value::zero, 1);
}

// A second call does nothing. The logout gets one attempt. The parts stop flooder first and
// neighbour maintainer last.
void CKplPeerNbrMgrImpl::Stop() {
    if (quitting_) return;
    auto params = LockParams();
    CKplMemberImpl* local = Local();
    if (params && addr_) {
        std::vector<uint8_t> logout =
            BuildTsLogout(channel_, local ? local->GetPeerId() : 0xFFFFFFFFu, params->peerKey);
        log_trace("logout from tracking server");
        if (Event_Engine* engine = get_event_engine()) engine->register_handler(EventSendToTsFinished::type(), this, 0);
        auto* send = P2F_NEW(CKplSendToTs, params);
        send->Send(addr_, TS_LOGOUT, std::move(logout), kLogoutSendId, 1);
        P2F_RELEASE(send);
    }
    if (flooder_) flooder_->Stop();
    if (routing_) routing_->Stop();
    if (members_) members_->Stop();
    if (scheduler_) scheduler_->Stop();
    if (nbrs_) nbrs_->Stop();
    stopTimer_ = Schedule(kStopTimer, Time_Value::from_sec(5), Time_Value::zero, 1);
    quitting_ = true;
    // If the stop timer cannot be scheduled, the engine is stopped at once instead of five seconds
    // later.
    if (stopTimer_ == -1)
        if (Event_Engine* engine = get_event_engine()) engine->stop();
}

void CKplPeerNbrMgrImpl::SendTimeSync() {
    auto params = LockParams();
    if (!params || !addr_ || !addr_->HasUdpAddrs() || !udp_) return;
    CKplMemberImpl* local = Local();
    // Uses the channel from the parameters when they have one, and the started channel otherwise.
    // An unknown local member is sent as id 0xFFFFFFFF.
    const std::vector<uint8_t> msg =
        BuildTsTimeSync(params->ChannelUuid().value_or(channel_), local ? local->GetPeerId() : 0xFFFFFFFFu,
                        params->peerKey);
    Ref<Data_Block> block = Ref<Data_Block>::adopt(new Data_Block);
    block->assign(msg.data(), int32_t(msg.size()));
    udp_->send_msg(addr_->PrimUdpAddr(), TS_TIME_SYNC, block.get());
}

int CKplPeerNbrMgrImpl::on_timer(Timer* timer, const Time_Value&, Event_Arg) {
    const int32_t id = timer->get_user_id();
    // Handled before the quitting check because it is the only timer that must fire after Stop. It
    // stops the engine, then waits for the scheduler's pusher thread.
    if (id == kStopTimer) {
        stopTimer_ = -1;
        if (Event_Engine* engine = get_event_engine()) engine->stop();
        if (scheduler_) scheduler_->WaitPusherThread();
        return 0;
    }
    if (quitting_) return 0;
    auto params = LockParams();
    if (!params) return 0;
    switch (id) {
    case kAliveTimer: {
        CKplMemberImpl* local = Local();
        std::vector<uint8_t> alive =
            BuildTsAlive(channel_, local ? local->GetPeerId() : 0xFFFFFFFFu, params->peerKey);
        log_trace("alive to tracking server");
        auto* send = P2F_NEW(CKplSendToTs, params);
        send->Send(addr_, TS_ALIVE, std::move(alive), -1, 3);
        P2F_RELEASE(send);
        break;
    }
    case kGetPeersTimer: {
        Event_Engine* engine = get_event_engine();
        const Time_Value now = engine ? engine->get_time() : Time_Value::now();
        // A request is due when none was made or more than getPeersInterval has passed: with 30 s
        // and a request at 100 s, the first tick after 130 s is due. It is sent only while the
        // peer has at most three neighbours.
        const bool due = lastPeerListRequest_ == Time_Value::zero || now - lastPeerListRequest_ > params->getPeersInterval;
        if (due && nbrs_->GetNeighborCount() <= 3) {
            log_trace("get nbr cnt");
            lastPeerListRequest_ = now;
            auto* get = P2F_NEW(CKplGetPeersFromTs, params, members_);
            get->Start(addr_, channel_);
            P2F_RELEASE(get);
        }
        break;
    }
    case kTimeSyncTimer:
    case kRegetTimeSyncTimer:
        // The reget timer is one-shot, so its id is cleared before it can be cancelled again.
        if (id == kRegetTimeSyncTimer) regetTimeSyncTimer_ = -1;
        log_trace(id == kTimeSyncTimer ? "TM_SVR_TIME_SYNC" : "TM_REGET_SVR_TIME_SYNC");
        SendTimeSync();
        break;
    case kReloginTimer:
        StartLogin();
        break;
    default:
        break;
    }
    return 0;
}

// Only replies on this manager's own listener are read, and only from the server's primary UDP
// address.
int CKplPeerNbrMgrImpl::on_recv_dgram(Net_Object* receiver, Data_Block* block, INet_Addr* sender, uint8_t) {
    if (receiver != udp_ || !block || quitting_) return 0;
    const auto reply = ParseTsTimeSyncReply(block->data(), size_t(std::max<int32_t>(block->length(), 0)));
    if (!reply) return 0;
    // Only the server's primary address sets the clock at the time-sync level.
    if (!addr_ || !sender || *sender != addr_->PrimUdpAddr()) return 0;
    Cancel(regetTimeSyncTimer_);
    // A zero timestamp means the server has none yet; another request goes out in a second.
    if (reply->timestamp == 0) {
        log_trace("retry get svr timestamp");
        regetTimeSyncTimer_ = Schedule(kRegetTimeSyncTimer, Time_Value::from_sec(1), Time_Value::zero, 1);
        return 0;
    }
    auto params = LockParams();
    if (!params) return 0;
    params->UpdateSvrTime(Time_Value(reply->svrSec, reply->svrUsec), 10);
    params->SetTimestamp(reply->timestamp, Time_Value(reply->tsSvrSec, reply->tsSvrUsec));
    return 0;
}

}  // namespace KPL_P2P
