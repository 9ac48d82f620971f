/*
 * Keeps eight windowed averages of the received stream, one traffic monitor and one token bucket,
 * all created in the constructor and released in the destructor. Packet and byte events from the
 * other scheduler parts feed the averages through Add, which pairs a numerator with a denominator;
 * the getters read them back as 0 while stopped. Start schedules the report timer and remembers
 * the neighbour set. Each report tick builds the 28-byte report, clears the period's maximum delay
 * and re-applies the configured outgoing limit if it changed. Stop halts the ticks and forgets the
 * neighbours but keeps the listener and the averages.
 */
#include "peer/scheduler/KplStrmMonitor.h"

#include <cstring>

#include "peer/core/KplPeerGlobalParams.h"
#include "peer/neighbours/KplMember.h"
#include "peer/scheduler/KplNbrStrmInfoImpl.h"
#include "peer/scheduler/KplStrmNbrs.h"
#include "net/core/Connection.h"
#include "net/core/Event_Engine.h"
#include "net/core/Timer.h"
#include "net/core/Trace.h"
#include "net/udp/UDP_Listener_Impl.h"

namespace KPL_P2P {

namespace {

// Indexed by Stat, so the order must follow the enum; each text goes to the averager of that Stat.
const char* const kStatTexts[CKplStrmMonitor::kStatCount] = {
    "Quality: %.2f%%",          "Ctrl overhead: %.2f%%", "Dup pack cnt ratio: %.2f%%",
    "Avg hop cnt: %.2f",        "Avg pack delay: %.2f ms", "Pushed ratio: %.2f%%",
    "P2p Svr pushed ratio: %.2f%%", "Pushed dup pack cnt ratio: %.2f%%",
};
// Ratios get 100 to go with their percent texts; hop count and delay get 1.
const double kStatScales[CKplStrmMonitor::kStatCount] = {100, 100, 100, 1, 1, 100, 100, 100};

// Low byte first: 0x1234 is stored as 34 12.
void PutReportU16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// x 10000 truncated, or 0xFFFF without a value.
uint16_t RatioField(const Timed_Averager* a) {
    // A negative average is the averager's no-value case. For example, 0.9876 gives 9876, and any
    // ratio of 6.5535 or more saturates to 0xFFFF, the same mark as no value.
    if (a->average() < 0) return 0xFFFF;
    const double v = a->average() * 10000.0;
    return v >= 65535.0 ? 0xFFFF : uint16_t(v);
}

}  // namespace

CKplStrmMonitor::CKplStrmMonitor(const std::shared_ptr<CKplPeerGlobalParams>& params) : CKplPeerObject(params) {
    // Without params the window is 5 s and the limit is 80 kbps.
    const Time_Value window = params ? params->monitorWindow : Time_Value::from_sec(5);
    for (int i = 0; i < kStatCount; ++i) stats_[i] = P2F_NEW(Timed_Averager, window, kStatTexts[i], false, kStatScales[i]);
    appliedLimit_ = params ? params->outRateLimit : 80;
    bucketMgr_ = P2F_NEW(Token_Bucket_Mgr);
    // The bucket rate is the limit in kbps times 1000, so 80 becomes 80000.
    bucket_ = bucketMgr_->add_bucket(appliedLimit_ * 1000.0, -1);
    trafficMgr_ = P2F_NEW(Traffic_Monitor_Mgr);
    traffic_ = trafficMgr_->add_monitor(window, "~~Incoming rate: %.2f kbps", "~~Outgoing rate: %.2f kbps", 1.0, 1.0);
    udp_ = create_udp_listener(Net_Domain::default_domain(), nullptr, nullptr);
}

CKplStrmMonitor::~CKplStrmMonitor() {
    // The timer is cancelled first so that no tick can reach the averagers after they are
    // released.
    cancel_handler_timer(reportTimer_);
    for (auto*& s : stats_) P2F_RELEASE(s);
    P2F_RELEASE(bucketMgr_);
    P2F_RELEASE(trafficMgr_);
    if (udp_) {
        // Closing drops the listener's own reference, opened or not.
        udp_->close();
        udp_->remove_ref();
        udp_ = nullptr;
    }
}

int CKplStrmMonitor::OpenListener() {
    if (!udp_) return -1;
    return udp_->open(Net_Addr::any(), false);
}

int CKplStrmMonitor::Start(CKplStrmNbrs* nbrs) {
    stopped_ = false;
    nbrs_ = nbrs;
    // The timer is scheduled only once however often Start is called; the local reference is
    // dropped once the engine has the timer.
    if (Event_Engine* engine = get_event_engine(); engine && reportTimer_ == -1) {
        auto* timer = new Timer(Time_Value::from_sec(5), Time_Value::from_sec(10), kReportTimerId);
        reportTimer_ = engine->schedule_timer(timer, this, 0);
        timer->remove_ref();
    }
    // The listener is opened once. After a failed open the timer still runs, and a later Start
    // retries the open.
    if (udpOpen_) return 0;
    if (OpenListener() != 0) {
        log_trace("stream monitor can not open its udp port");
        return -1;
    }
    udpOpen_ = true;
    return 0;
}

void CKplStrmMonitor::Stop() {
    // The averages and the listener stay. The getters read 0, and CountSent ignores counts that
    // are not forced, until the next Start.
    stopped_ = true;
    cancel_handler_timer(reportTimer_);
    nbrs_ = nullptr;
}

// Both parts are narrowed to 32 bits.
void CKplStrmMonitor::Add(Stat s, int64_t num, int64_t den) {
    stats_[s]->add(int32_t(num));
    stats_[s]->add_denominator(int32_t(den));
}

void CKplStrmMonitor::OnPacket(const CKplMediaPacketImpl* packet, CKplStrmNbr* sender) {
    if (!packet) return;
    const bool pushed = !packet->IsPulled();
    // Media bytes only grow the denominator, so the overhead ratio is control bytes over control
    // plus media bytes: 100 control bytes against 900 media bytes gives 0.1.
    Add(kCtrlOverhead, 0, packet->GetLength());
    // Each stored packet counts 0 over 1 and each duplicate counts 1 over 1, so 3 duplicates among
    // 27 stored packets give 3/30.
    Add(kDupRatio, 0, 1);
    Add(kPushedDupRatio, 0, 1);
    Add(kAvgHopCount, packet->GetHopCount(), 1);
    Add(kPushedRatio, pushed ? 1 : 0, 1);
    // A packet from a connection without a neighbour record is not the P2P server's.
    Add(kP2pSvrPushedRatio, pushed && sender && sender->IsP2PServer() ? 1 : 0, 1);
    auto params = LockParams();
    const int64_t now = params ? params->GetStreamTime() : -1;
    // Without a stream time, the delay average and the maximum are left alone.
    if (now < 0) return;
    const int64_t age = packet->GetDelay(uint32_t(now));
    Add(kAvgDelay, age, 1);
    // The maximum spans one report period, because on_timer clears it after building the report.
    if (!maxDelay_ || age > *maxDelay_) maxDelay_ = int(age);
    if (params->guaranteedDelay && age > params->guaranteedDelay->msec()) {
        log_trace("received large delay media pack %u, delay %u msec", unsigned(packet->GetSeqNo()), unsigned(age));
    }
}

void CKplStrmMonitor::OnDuplicate(const CKplMediaPacketImpl* packet) {
    if (!packet) return;
    Add(kDupRatio, 1, 1);
    Add(kCtrlOverhead, 0, packet->GetLength());
    Add(kPushedDupRatio, packet->IsPulled() ? 0 : 1, 1);
}

// Control bytes count in both parts, against the media bytes that OnPacket and OnDuplicate add to
// the denominator only.
void CKplStrmMonitor::CountControl(int bytes) { Add(kCtrlOverhead, bytes, bytes); }

void CKplStrmMonitor::OnDelivered(const CKplMediaPacket* packet) {
    if (!packet) return;
    const uint16_t seq = packet->GetSeqNo();
    // Each delivered packet adds 1 over the distance from the last one. Going from 10 to 13 adds
    // 1/3, so the two skipped numbers lower quality; the first packet only sets the reference.
    if (lastDelivered_ >= 0) Add(kQuality, 1, SeqNoSignedDistance(seq, uint16_t(lastDelivered_)));
    lastDelivered_ = seq;
}

void CKplStrmMonitor::CountReceived(CKplStrmNbr* nbr, int bytes) {
    CKplNbrStrmInfoImpl* info = nbr ? nbr->GetStrmInfo() : nullptr;
    // Bytes become bits for the neighbour's counters.
    if (info) info->AddReceived(int64_t(bytes) * 8);
}

void CKplStrmMonitor::CountSent(CKplStrmNbr* nbr, int bytes, bool force) {
    if (stopped_ && !force) return;
    CKplNbrStrmInfoImpl* info = nbr ? nbr->GetStrmInfo() : nullptr;
    if (info) info->AddSent(int64_t(bytes) * 8);
}

void CKplStrmMonitor::CountSentOnConnection(int32_t connId, int bytes) {
    // After Stop, nbrs_ is null and nothing is counted here.
    if (!nbrs_) return;
    CountSent(nbrs_->FindByConnId(connId), bytes);
}

void CKplStrmMonitor::AttachConnection(Connection* conn) {
    if (!conn) return;
    // Every attached connection shares the single bucket and traffic monitor, so the limit covers
    // the peer's whole outgoing traffic.
    conn->set_token_bucket_mgr(bucketMgr_);
    conn->set_traffic_monitor_mgr(trafficMgr_);
}

void CKplStrmMonitor::ApplyOutRateLimit(int kbps) {
    log_trace("Out rate limit is set to %u kbps", unsigned(kbps));
    bucket_->reset(kbps * 1000.0, -1);
    appliedLimit_ = kbps;
}

// Maps the no-value case to 0 for the getters.
double CKplStrmMonitor::Value(const Timed_Averager* a) { return a->average() < 0 ? 0 : a->average(); }

double CKplStrmMonitor::GetAvgHopCount() const { return stopped_ ? 0 : Value(stats_[kAvgHopCount]); }
double CKplStrmMonitor::GetOutgoingRate() const { return stopped_ ? 0 : Value(traffic_->sent()); }
double CKplStrmMonitor::GetIncomingRate() const { return stopped_ ? 0 : Value(traffic_->received()); }
double CKplStrmMonitor::GetP2pSvrPushedRatio() const { return stopped_ ? 0 : Value(stats_[kP2pSvrPushedRatio]); }

std::array<uint8_t, CKplStrmMonitor::kReportLength> CKplStrmMonitor::BuildReport() const {
    // Zero-filled, so without params the uuid and the peer id stay 0. The layout is: 0 uuid, 16
    // peer id (low byte first), 20 quality, 22 duplicate ratio, 24 maximum delay, 26 average
    // delay.
    std::array<uint8_t, kReportLength> r{};
    auto params = LockParams();
    if (params) {
        if (auto uuid = params->ChannelUuid()) WriteUuid(r.data(), *uuid);
        if (auto* local = params->LocalMember<CKplMemberImpl>()) {
            const uint32_t id = local->GetPeerId();
            for (int i = 0; i < 4; ++i) r[size_t(16 + i)] = uint8_t(id >> (8 * i));
        }
    }
    PutReportU16(&r[20], RatioField(stats_[kQuality]));
    PutReportU16(&r[22], RatioField(stats_[kDupRatio]));
    uint16_t maxDelay = 0xFFFF;
    // 0xFFFF means no packet in this period, so a measured maximum is clamped to 0..0xFFFE; 70000
    // ms gives 0xFFFE.
    if (maxDelay_) maxDelay = *maxDelay_ < 0 ? 0 : *maxDelay_ > 0xFFFE ? 0xFFFE : uint16_t(*maxDelay_);
    PutReportU16(&r[24], maxDelay);
    const double avg = stats_[kAvgDelay]->average();
    // The average delay in whole ms, with 0xFFFF for no value or for 65535 ms and more.
    PutReportU16(&r[26], avg < 0 ? 0xFFFF : avg >= 65535.0 ? 0xFFFF : uint16_t(avg));
    return r;
}

int CKplStrmMonitor::on_timer(Timer* timer, const Time_Value&, Event_Arg) {
    // Ticks after Stop do nothing, so neither the maximum nor the applied limit changes while
    // stopped.
    if (!timer || timer->get_user_id() != kReportTimerId || stopped_) return 0;
    if (maxDelay_) log_trace("Max packet delay: %d ms", *maxDelay_);
    const auto report = BuildReport();
    // Cleared after the build so that the report holds the whole period's maximum.
    maxDelay_.reset();
    // 0xFF in both bytes is RatioField's 0xFFFF, the no-value mark.
    const bool quality = report[20] != 0xFF || report[21] != 0xFF;
    const bool dup = report[22] != 0xFF || report[23] != 0xFF;
    if (quality || dup) {
        INet_Addr addr(0, uint32_t(0));
        if (nbrs_) nbrs_->GetP2PServerAddr(addr);
        log_trace("send performance report to log server %s", addr.to_std_string().c_str());
    }
    // The report goes nowhere: no receiver of it exists.
    auto params = LockParams();
    // Picks up a changed configured limit once per tick.
    if (params && params->outRateLimit != appliedLimit_) ApplyOutRateLimit(params->outRateLimit);
    return 0;
}

}  // namespace KPL_P2P
