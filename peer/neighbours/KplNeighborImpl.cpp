/*
 * A neighbour record that holds one reference each to its message connection, its member and its
 * stream info. It registers itself as the connection's handler so that ping replies and status
 * messages reach it. A 15 s status timer runs from construction. StartTimers adds two ping timers,
 * and the replies to those pings feed a smoothed round-trip time that is capped by transport.
 * GetScore ranks the neighbour from its reported rate, its membership age and its upload capacity.
 */
#include "peer/neighbours/KplNeighborImpl.h"

#include <cmath>

#include "peer/neighbours/KplMember.h"
#include "peer/neighbours/KplNbrMsg.h"
#include "peer/neighbours/KplPeerParts.h"
#include "net/core/Event_Engine.h"
#include "net/core/Timer.h"
#include "net/core/Trace.h"

namespace KPL_P2P {

// Returns -1 when the connection is not a message connection. Otherwise the charge flag is set on
// the connection before sending. A timed message goes through send_unreliable, and an untimed one
// through send.
int SendNbrMsg(Connection* conn, uint8_t type, const std::vector<uint8_t>& payload, bool charge, bool timed) {
    auto* msgs = dynamic_cast<Msg_Connection*>(conn);
    if (!msgs) return -1;
    conn->set_charge_data(charge);
    Ref<Data_Block> block = Ref<Data_Block>::adopt(new Data_Block);
    block->assign(payload.data(), int32_t(payload.size()));
    return timed ? msgs->send_unreliable(type, block.get(), nullptr) : msgs->send(type, block.get());
}

CKplNeighborImpl::CKplNeighborImpl(const std::shared_ptr<CKplPeerGlobalParams>& params,
                                   CKplPeerStrmScheduler* scheduler, CKplMemberMaintainer* members)
    : CKplNeighbor(params), scheduler_(scheduler), members_(members) {
    // This timer repeats with no count limit, whether or not a connection exists yet. SendStatus
    // returns early while there is none.
    statusTimer_ = Schedule(kStatusTimer, Time_Value::from_sec(15), Time_Value::from_sec(15), -1);
}

CKplNeighborImpl::~CKplNeighborImpl() {
    // The handler is removed before closing, so this object is no longer registered when the
    // connection closes.
    if (conn_) {
        conn_->remove_handler(this, -1);
        conn_->close(true, false);
        P2F_RELEASE(conn_);
    }
    P2F_RELEASE(member_);
    Cancel(pingTimer1_);
    Cancel(pingTimer2_);
    Cancel(statusTimer_);
    P2F_RELEASE(strmInfo_);
}

int32_t CKplNeighborImpl::Schedule(int32_t userId, const Time_Value& first, const Time_Value& interval,
                                   int32_t count) {
    return schedule_handler_timer(this, userId, first, interval, count);
}

void CKplNeighborImpl::Cancel(int32_t& id) {
    cancel_handler_timer(id);
}

// Null is ignored. The reference is added before the old one is released, so passing the held
// member again keeps it alive.
void CKplNeighborImpl::SetMember(CKplMember* member) {
    if (!member) return;
    P2F_ADD_REF(member);
    P2F_RELEASE(member_);
    member_ = member;
    memberId_ = int(member->GetPeerId());
}

// With no connection held, the first message connection is taken and anything else is ignored
// (still returning 0). With a connection held, a non-null argument returns -1 and the old one
// stays. A null argument detaches, closes and releases the held connection.
int CKplNeighborImpl::SetConnection(Connection* conn) {
    if (!conn_) {
        auto* msgs = dynamic_cast<Msg_Connection*>(conn);
        if (!msgs) return 0;
        P2F_ADD_REF(msgs);
        conn_ = msgs;
        conn_->register_handler(this, -1, 0);
        return 0;
    }
    if (conn) return -1;
    conn_->remove_handler(this, -1);
    conn_->close(true, false);
    P2F_RELEASE(conn_);
    return 0;
}

// Cancelling first keeps repeated calls from stacking timers. Timer 1 pings at once and then every
// second, three times in all. Timer 2 pings after 5 s and then every 10 s.
void CKplNeighborImpl::StartTimers() {
    if (!conn_) return;
    Cancel(pingTimer1_);
    Cancel(pingTimer2_);
    pingTimer1Fired_ = 0;
    pingTimer1_ = Schedule(kPingTimer1, Time_Value::zero, Time_Value::from_sec(1), 3);
    pingTimer2_ = Schedule(kPingTimer2, Time_Value::from_sec(5), Time_Value::from_sec(10), -1);
}

// Engine time, not wall time. Without an engine the value stays unchanged.
void CKplNeighborImpl::UpdateActiveTime() {
    if (Event_Engine* engine = get_event_engine()) connectedSince_ = engine->get_time();
}

void CKplNeighborImpl::SetStatus(const uint8_t* sixBytes) { status_ = NeighborStatus::From(sixBytes); }

// Passing the pointer already held returns early, so that reference is not released.
void CKplNeighborImpl::SetStrmInfo(CKplNbrStrmInfo* info) {
    if (info == strmInfo_) return;
    P2F_RELEASE(strmInfo_);
    strmInfo_ = info;
}

bool CKplNeighborImpl::IsP2PServer() const { return member_ && member_->IsServer(); }

// Datagram connections (is_datagram() == 1) use the UDP limit; all others use the TCP limit.
// Without params or a connection, rtt_ is left as it is.
void CKplNeighborImpl::ApplyCap() {
    auto params = LockParams();
    if (!params || !conn_) return;
    const uint16_t cap = conn_->is_datagram() == 1 ? params->rttLimitUdp : params->rttLimitTcp;
    if (rtt_ > cap) rtt_ = cap;
}

void CKplNeighborImpl::ScaleRtt(float factor) {
    // An unmeasured round-trip time stays unmeasured.
    if (rtt_ == kRttUnknown) return;
    // Truncated, and kept inside the field's range (a float beyond it has no integer value).
    double scaled = std::trunc(double(rtt_) * double(factor));
    if (!(scaled >= 0)) scaled = 0;
    if (scaled > 65535) scaled = 65535;
    rtt_ = uint16_t(scaled);
    if (conn_) ApplyCap();
}

// The score is built as rate·100 + age·10 + capacity in separate decimal places. For example, a
// rate of 2500 gives 25·100. An age of 75 s gives sqrt(0.25) = 0.5, so 5·10; at 300 s or more this
// part is 100. A capacity of 4000 gives sqrt(4) + 0.5, which truncates to 2. The total is 2552.
int CKplNeighborImpl::GetScore() const {
    auto params = LockParams();
    uint32_t r = status_.outgoingRate;
    if (r > 10000) r = 10000;
    const int ratePart = int(r / 100);
    const uint32_t svrSec = params ? uint32_t(params->GetSvrTime().sec()) : 0;
    const uint32_t join = member_ ? member_->GetJoinTime() : 0;
    const uint32_t age = svrSec - join;
    double t = std::sqrt(double(age) / 300.0);
    if (t > 1) t = 1;
    const uint16_t capacity = member_ ? member_->GetUpCapacity() : 0;
    const int capacityPart = int(std::sqrt(double(capacity) / 1000.0) + 0.5);
    return ratePart * 100 + int(t * 10) * 10 + capacityPart;
}

void CKplNeighborImpl::SendPing() {
    if (!conn_) return;
    SendNbrMsg(conn_, MSG_PING, BuildPing(Time_Value::now()), false, true);
}

void CKplNeighborImpl::SendStatus() {
    if (!conn_) return;
    auto params = LockParams();
    if (!params) return;
    CKplMemberImpl* local = params->LocalMember<CKplMemberImpl>();
    NeighborStatus s;
    const double hops = scheduler_ ? scheduler_->GetAvgHopCount() : 0;
    const double rate = scheduler_ ? scheduler_->GetOutgoingRate() : 0;
    // Hop counts and rates out of range are sent as 0, and the percentage is always 10.
    s.avgHopCount = uint8_t(hops > 0 && hops < 256 ? int(hops) : 0);
    s.outgoingRate = uint16_t(rate > 0 && rate < 65536 ? int(rate) : 0);
    s.upCapacity = local ? local->GetUpCapacity() : 0;
    s.percentage = 10;
    const auto payload = BuildCurStatus(local ? local->GetPeerId() : 0, s);
    // Toward a P2P server the status goes uncharged and unreliable; to any other neighbour it goes
    // charged and reliable.
    if (!IsP2PServer())
        SendNbrMsg(conn_, MSG_PEER_CUR_STATUS, payload, true, false);
    else
        SendNbrMsg(conn_, MSG_PEER_CUR_STATUS, payload, false, true);
}

int CKplNeighborImpl::on_timer(Timer* timer, const Time_Value&, Event_Arg) {
    switch (timer->get_user_id()) {
    case kPingTimer1:
        SendPing();
        // The timer was scheduled for three firings, so after the third the id is cleared so that
        // a later Cancel does not use it.
        if (++pingTimer1Fired_ >= 3) pingTimer1_ = -1;
        break;
    case kPingTimer2:
        SendPing();
        break;
    case kStatusTimer:
        SendStatus();
        break;
    default:
        break;
    }
    return 0;
}

void CKplNeighborImpl::OnPingReply(Connection* conn, const uint8_t* payload, size_t length,
                                   const Time_Value& wallNow) {
    // Only replies arriving on this record's own connection count.
    if (!conn || !conn_ || conn->get_id() != conn_->get_id()) return;
    const auto time = ParsePingTime(payload, length);
    if (!time) return;
    if (!CheckByteOk(payload, length)) {
        log_trace("WARNNING::crc error!!!![MSG_PING_REPLY]");
        return;
    }
    // The sample is the current time minus the echoed time in ms, wrapped to 16 bits. A larger
    // sample replaces rtt_ outright, and a smaller one is averaged in: 100 and 60 give 80, while
    // 100 and 150 give 150. From kRttUnknown, a sample of 40 gives 16403 before the cap is
    // applied.
    const int64_t sentMs = int64_t(time->sec) * 1000 + int64_t(time->usec) / 1000;
    const uint16_t sample = uint16_t(uint64_t(wallNow.msec() - sentMs) & 0xFFFF);
    if (rtt_ < sample)
        rtt_ = sample;
    else
        rtt_ = uint16_t((uint32_t(rtt_) + sample) / 2);
    ApplyCap();
    log_trace("measured rtt: neighbor %d rtt %d msec", memberId_, int(sample));
}

void CKplNeighborImpl::OnCurStatus(const uint8_t* payload, size_t length) {
    const auto msg = ParseCurStatus(payload, length);
    if (!msg) return;
    if (!CheckByteOk(payload, length)) {
        log_trace("WARNNING::crc error!!!![MSG_PEER_CUR_STATUS]");
        return;
    }
    // The reported status is copied into the member as well when it is a CKplMemberImpl.
    if (auto* m = dynamic_cast<CKplMemberImpl*>(member_)) m->status = NeighborStatus::From(msg->status);
    SetStatus(msg->status);
    log_trace("recved status from peer %u, avg hop cnt %u, outgoing rate %u kbps, cpu percentage %u%%",
              unsigned(msg->peerId), unsigned(status_.avgHopCount), unsigned(status_.outgoingRate),
              unsigned(status_.percentage));
}

int CKplNeighborImpl::on_recv_msg(Connection* conn, Data_Block* block, uint8_t type) {
    if (!block) return 0;
    const uint8_t* p = block->data();
    // A negative block length is treated as 0, which every parser rejects.
    const size_t n = size_t(block->length() > 0 ? block->length() : 0);
    if (type == MSG_PING_REPLY)
        OnPingReply(conn, p, n, Time_Value::now());
    else if (type == MSG_PEER_CUR_STATUS)
        OnCurStatus(p, n);
    return 0;
}

}  // namespace KPL_P2P
