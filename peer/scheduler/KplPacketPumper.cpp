/*
 * Decides on each pump timer tick which missing packets to request from which neighbour, and
 * manages per-sub-stream subscriptions to pushing neighbours. A number belongs to sub-stream seq
 * modulo the sub-stream count; each CKplSubStrmInfo holds the neighbour it is subscribed from,
 * when it subscribed, the largest push delay seen and an averager of the pushed ratio. Pump walks
 * the absent list, gives up numbers past the guaranteed delay, picks the P2P server or a peer
 * owner and appends requests to that neighbour's block; SendRequests then stamps and sends each
 * block. OnPacket sees each stored packet, counting pushes and subscribing a sub-stream from a
 * peer it had to pull from.
 */
#include "peer/scheduler/KplPacketPumper.h"

#include <algorithm>
#include <cstdio>

#include "platform/Random.h"
#include "peer/packet/KplMediaPacketImpl.h"
#include "peer/core/KplPeerGlobalParams.h"
#include "peer/core/KplPeerHelpers.h"
#include "peer/scheduler/KplDuplicateReqMonitor.h"
#include "peer/scheduler/KplNbrStrmInfoImpl.h"
#include "peer/scheduler/KplPackOwnerTab.h"
#include "peer/scheduler/KplStrmMonitor.h"
#include "peer/scheduler/KplStrmMsgs.h"
#include "peer/scheduler/KplStrmNbrs.h"
#include "net/core/Connection.h"
#include "net/core/Event_Engine.h"
#include "net/core/Timer.h"
#include "net/core/Trace.h"

namespace KPL_P2P {

CKplSubStrmInfo::CKplSubStrmInfo(const std::shared_ptr<CKplPeerGlobalParams>& params) : CKplPeerObject(params) {
    NewAverager(nullptr);
}

CKplSubStrmInfo::~CKplSubStrmInfo() { P2F_RELEASE(ratio_); }

void CKplSubStrmInfo::NewAverager(const char* name) {
    P2F_RELEASE(ratio_);
    auto params = LockParams();
    // The averaging window is subStreamWindow, or 5 seconds when the parameters are gone.
    const Time_Value window = params ? params->subStreamWindow : Time_Value::from_sec(5);
    ratio_ = P2F_NEW(Timed_Averager, window, name, false, 1.0);
}

void CKplSubStrmInfo::Reset() {
    subscribed = kNone;
    subscribeTime = Time_Value::zero;
    largestDelay = 0;
    // The averager is restarted too, so a new subscription's ratio is not mixed with the previous
    // neighbour's.
    NewAverager(nullptr);
}

void CKplSubStrmInfo::Subscribe(uint32_t nbrId, int k, const Time_Value& now) {
    subscribed = nbrId;
    subscribeTime = now;
    char name[96];
    // One value field for the averager's line.
    std::snprintf(name, sizeof name, "pushed ratio %%.3f, sub strm %u, subscribed from nbr %u", unsigned(k),
                  unsigned(nbrId));
    // The doubled percent sign leaves a literal %.3f in the name; snprintf cuts a longer name at
    // 95 characters.
    NewAverager(name);
}

CKplPacketPumper::CKplPacketPumper(const std::shared_ptr<CKplPeerGlobalParams>& params)
    : CKplPeerObject(params), random_(tav::Random15) {
    // The sub-stream count stays fixed after construction, as every sub-stream index is seq modulo
    // it; it falls back to 2 without parameters.
    const int p = params ? std::clamp(params->pushSubStreamCount, 1, CKplNbrStrmInfoImpl::kMaxSubStreams) : 2;
    for (int k = 0; k < p; ++k) subs_.push_back(P2F_NEW(CKplSubStrmInfo, params));
}

CKplPacketPumper::~CKplPacketPumper() {
    cancel_handler_timer(timer_);
    for (auto*& s : subs_) P2F_RELEASE(s);
}

int CKplPacketPumper::Start(CKplAbsentPackList* absent, CKplPackOwnerTab* owners, CKplStrmNbrs* nbrs,
                            CKplStrmMonitor* monitor) {
    stopped_ = false;
    absent_ = absent;
    owners_ = owners;
    nbrs_ = nbrs;
    monitor_ = monitor;
    auto params = LockParams();
    const int rate = params ? params->GetPackRate().value_or(0) : 0;
    // Rounds of one sub-stream per sampling span: 40 packets a second, a 10-second span and 4
    // sub-streams give 100. An unknown pack rate gives 0, which turns sampling off in OnPacket.
    period_ = params ? int(int64_t(rate) * params->subStreamSamplingSpan.sec() / int64_t(subs_.size())) : 0;
    // A timer is scheduled only when none is held, so a repeated Start adds no second one; it
    // fires every pumpInterval.
    if (Event_Engine* engine = get_event_engine(); engine && params && timer_ == -1) {
        auto* timer = new Timer(params->pumpInterval, params->pumpInterval, kPumpTimerId);
        timer_ = engine->schedule_timer(timer, this, 0);
        timer->remove_ref();
    }
    return 0;
}

void CKplPacketPumper::Stop() {
    stopped_ = true;
    cancel_handler_timer(timer_);
    absent_ = nullptr;
    owners_ = nullptr;
    nbrs_ = nullptr;
    monitor_ = nullptr;
}

int CKplPacketPumper::on_timer(Timer* timer, const Time_Value&, Event_Arg) {
    if (stopped_ || !timer || timer->get_user_id() != kPumpTimerId) return 0;
    // Pump must come first: it builds this tick's request blocks, which SendRequests then sends.
    Pump();
    SendRequests();
    return 0;
}

void CKplPacketPumper::Pump() {
    auto params = LockParams();
    if (!params || !absent_ || !owners_ || !nbrs_) return;
    const std::vector<CKplStrmNbr*> nbrs = nbrs_->GetNeighbors();
    for (CKplStrmNbr* n : nbrs)
        if (CKplNbrStrmInfoImpl* info = n->GetStrmInfo()) info->DropRequestBlock();
    const int64_t streamNow = params->GetStreamTime();
    if (streamNow < 0) return;

    const Time_Value now = params->MonotonicNow();
    // -1 means no guaranteed delay: nothing is given up, urgent or near its deadline.
    const int64_t delay = params->guaranteedDelay ? params->guaranteedDelay->msec() : -1;
    const int64_t interval = params->pumpInterval.msec();
    const int64_t slack = params->requestSlack.msec();
    const double serverRatio = monitor_ ? monitor_->GetP2pSvrPushedRatio() : 0;
    const int64_t sinceJoin = params->GetSvrTime().sec() - int64_t(OwnJoinTime(*params));
    // The delay is cut to whole seconds: 20000 ms makes this true once the peer joined more than
    // 15 seconds ago.
    const bool joinedLongAgo = delay >= 0 && double(sinceJoin) > 0.75 * double(delay / 1000);
    const bool serverNbr = std::any_of(nbrs.begin(), nbrs.end(), [](CKplStrmNbr* n) { return n->IsP2PServer(); });
    // Without a P2P server neighbour an urgent number is asked of a peer again, once the last
    // answer had a pump interval and the datagram margin to come.
    const int64_t urgentGap = interval + kDatagramMarginMs;

    std::vector<uint16_t> givenUp;
    std::vector<CKplAbsentPackList::RequestState*> placed;
    for (const CKplAbsentPackList::Record& r : absent_->Records()) {
        CKplAbsentPackList::RequestState* s = absent_->GetRequestState(r.seq);
        if (!s) continue;
        // Cleared for every record, so only requests placed in this tick get their retry spread
        // below.
        s->position = -1;
        s->message = nullptr;
        int64_t age = TimeSignedDistance(uint32_t(streamNow), r.timestamp);
        // A timestamp ahead of the stream clock counts as age 0.
        if (age < 0) age = 0;
        if (delay >= 0 && age >= delay) {
            // Given-up numbers are removed only after the walk over Records() ends.
            givenUp.push_back(r.seq);
            continue;
        }
        // A scheduled retry is urgent when it falls no earlier than the deadline less slack and
        // one interval, and the last ask was not to the server: with delay 8000, age 6000, slack
        // 500, interval 200 and now at 100000, a retry due at 101300 or later is urgent.
        const bool urgent = delay >= 0 && s->next != Time_Value::zero &&
                            s->next.msec() >= now.msec() + (delay - age) - slack - interval && !s->askedServer;
        if (!(s->next == Time_Value::zero || s->next <= now || urgent)) continue;
        if (urgent && !serverNbr && (now - s->asked).msec() < urgentGap) continue;
        const std::vector<uint32_t>* ownersOf = owners_->GetOwners(r.seq);
        // With no known owner nothing can be asked; the record waits for a notice.
        if (!ownersOf || ownersOf->empty()) continue;
        const std::vector<uint32_t> owners = *ownersOf;

        // Up to six tries per record: continue moves to another choice, break ends the record for
        // this tick.
        for (int attempt = 0; attempt < 6; ++attempt) {
            CKplStrmNbr* w = nullptr;
            // The server is preferred when urgent, when the deadline falls within one interval
            // plus slack for a peer that joined long ago, or when the server already pushes at
            // least 90 percent.
            const bool preferServer = urgent || (delay >= 0 && interval + age + slack >= delay && joinedLongAgo) ||
                                      serverRatio >= 0.9;
            if (preferServer) {
                for (CKplStrmNbr* n : nbrs)
                    if (n->IsP2PServer()) {
                        w = n;
                        break;
                    }
                // Urgent without a P2P server neighbour: a peer below is the only way left.
            }
            if (!w) {
                const int64_t id = ChooseProvider(r, owners, now, age);
                // -1 means the sub-stream should still wait for a push, or there is no owner, so
                // the tries end.
                if (id == -1) break;
                w = nbrs_->FindByPeerId(uint32_t(id));
                if (!w) continue;
            }
            // A server reached another way, such as ChooseProvider's random fallback, is skipped
            // while the deadline is far and its share is below 90 percent; as the only owner it
            // ends the tries.
            if (w->IsP2PServer() && delay >= 0 && interval + age + slack < delay && serverRatio < 0.9) {
                if (owners.size() == 1) break;
                continue;
            }
            CKplNbrStrmInfoImpl* info = w->GetStrmInfo();
            if (!info) continue;
            // A slow neighbour is skipped with a 70 percent chance when another owner exists.
            if (w->GetRtt() >= params->rttLimitUdp && owners.size() >= 2 &&
                double(random_()) / tav::kRandMax < 0.7)
                continue;
            CKplDuplicateReqMonitor* dup = info->GetDupReqMonitor();
            if (dup->IsRecentlyRequested(r.seq) && dup->GetDupRatio() >= params->dupRequestRatioLimit) continue;
            dup->MarkRequested(r.seq);
            if (Data_Block* block = info->AddRequest(r.seq)) {
                // The retry wait is the neighbour's RTT, or 1500 ms when unknown, plus
                // kDatagramMarginMs on datagram connections or 1000 ms otherwise.
                const int64_t retry = w->GetRtt() == CKplStrmNbr::kRttUnknown ? 1500 : w->GetRtt();
                Connection* conn = w->GetConnection();
                const int64_t margin = conn && conn->is_datagram() ? kDatagramMarginMs : 1000;
                s->next = now + Time_Value::from_msec(retry + margin);
                s->asked = now;
                // The request's index in the neighbour's block, used below to spread retries.
                s->position = info->GetRequestCount() - 1;
                s->askedServer = w->IsP2PServer();
                s->message = block;
                ++s->count;
                placed.push_back(s);
                break;
            }
            if (owners.size() == 1) break;
        }
    }
    for (uint16_t seq : givenUp) absent_->RemoveAbsent(seq);
    for (CKplAbsentPackList::RequestState* s : placed) {
        const uint8_t* b = s->message->data();
        // The count sits in bytes 5 and 6, low byte first, and is read once the tick's requests
        // are all in. Each retry is pushed back by its share of an interval: position 3 of 10 with
        // 200 ms waits 60 ms more, so one block's retries do not fall due together.
        const int count = b[5] | b[6] << 8;
        if (count > 0) s->next += Time_Value::from_msec(interval * s->position / count);
    }
}

int64_t CKplPacketPumper::ChooseProvider(const CKplAbsentPackList::Record& r, const std::vector<uint32_t>& owners,
                                         const Time_Value& now, int64_t age) {
    auto params = LockParams();
    if (!params) return -1;
    const CKplSubStrmInfo* sub = subs_[r.seq % subs_.size()];
    // Pull when the sub-stream has no subscription, when pushWait has passed since the number was
    // first noticed, or, for a known record, when its age reaches the largest push delay plus 1000
    // ms or pushWait plus 300 ms.
    const bool pull = sub->subscribed == CKplSubStrmInfo::kNone ||
                      (now - r.firstNoticed).msec() >= params->pushWait ||
                      (r.known && (age >= sub->largestDelay + 1000 || age >= params->pushWait + 300));
    if (!pull || owners.empty()) return -1;
    auto tried = [&](uint32_t id) { return (r.triedCount > 0 && r.tried[0] == id) || (r.triedCount > 1 && r.tried[1] == id); };
    CKplStrmNbr* best = nullptr;
    // The pick is the lowest-RTT stream member that is not the server, not one of the first two
    // tried and has a known RTT.
    if (r.triedCount < 3) {
        for (uint32_t id : owners) {
            CKplStrmNbr* n = nbrs_->FindByPeerId(id);
            if (!n || !n->GetStrmInfo() || !n->HasMember() || n->IsP2PServer() || tried(id)) continue;
            if (n->GetRtt() >= CKplStrmNbr::kRttUnknown) continue;
            if (!best || n->GetRtt() < best->GetRtt()) best = n;
        }
    }
    // With no such peer, a random owner is taken, which may be the server or one already tried.
    const uint32_t chosen = best ? best->GetPeerId() : owners[size_t(random_()) % owners.size()];
    // Only the first two peer choices are remembered, so later tries for this record avoid them.
    if (r.triedCount < 2) {
        CKplStrmNbr* n = best ? best : nbrs_->FindByPeerId(chosen);
        if (n && !n->IsP2PServer()) r.tried[r.triedCount++] = chosen;
    }
    return chosen;
}

void CKplPacketPumper::SendRequests() {
    if (!nbrs_) return;
    for (CKplStrmNbr* n : nbrs_->GetNeighbors()) {
        CKplNbrStrmInfoImpl* info = n->GetStrmInfo();
        Data_Block* block = info ? info->GetRequestBlock() : nullptr;
        auto* conn = dynamic_cast<Msg_Connection*>(n->GetConnection());
        if (!block || !conn) continue;
        conn->set_charge_data(false);
        // The check byte is written last, once the block holds all of this tick's requests.
        block->data()[0] = CalcCheckByte(block, 1);
        const int length = block->length();
        if (conn->send_unreliable(MSG_REQ_PACKET, &block, 1, nullptr) != -1 && monitor_)
            monitor_->CountSent(n, length);
    }
}

void CKplPacketPumper::SendSubscription(CKplStrmNbr* nbr, int k, bool subscribe) {
    auto params = LockParams();
    auto* conn = dynamic_cast<Msg_Connection*>(nbr->GetConnection());
    if (!params || !conn) return;
    Data_Block* block = BuildReqSubStrm(OwnPeerId(*params), uint8_t(k), subscribe);
    conn->set_charge_data(false);
    // Subscriptions go reliably, unlike requests; the local reference is dropped afterwards either
    // way.
    if (conn->send(MSG_REQ_SUB_STRM, &block, 1) != -1 && monitor_) monitor_->CountSent(nbr, block->length());
    block->remove_ref();
}

void CKplPacketPumper::OnPacket(const CKplMediaPacketImpl* packet, CKplStrmNbr* nbr) {
    if (period_ < 1 || !packet) return;
    auto params = LockParams();
    if (!params) return;
    const uint16_t s = packet->GetSeqNo();
    const int k = int(s % subs_.size());
    CKplSubStrmInfo* sub = subs_[size_t(k)];
    const Time_Value now = params->MonotonicNow();
    // With 4 sub-streams and period 100, seq 405 is sub-stream 1 at round 1; each sub-stream
    // reaches round 1 once per period.
    const int round = int((s / subs_.size()) % size_t(period_));
    // Only a pulled packet from a member peer, not the server, at that round may start a
    // subscription to that peer.
    if (round == 1 && packet->IsPulled() && nbr && nbr->HasMember() && !nbr->IsP2PServer()) {
        const bool applies = sub->subscribed == CKplSubStrmInfo::kNone ||
                             (sub->subscribed != nbr->GetPeerId() && sub->GetPushedRatio() < 0.9);
        // A new subscription must wait resubscribeGap after the previous one.
        const bool allowed = sub->subscribeTime == Time_Value::zero ||
                             (now - sub->subscribeTime) >= params->resubscribeGap;
        if (applies && allowed) {
            // The old neighbour is told to stop before the new one is asked; if it is no longer a
            // neighbour, only the state is reset.
            if (sub->subscribed != CKplSubStrmInfo::kNone) {
                if (CKplStrmNbr* m = nbrs_ ? nbrs_->FindByPeerId(sub->subscribed) : nullptr) {
                    SendSubscription(m, k, false);
                    log_trace("cancel sub strm %u from peer %u, push ratio %.2f", unsigned(k), unsigned(sub->subscribed),
                              sub->GetPushedRatio());
                }
                sub->Reset();
            }
            SendSubscription(nbr, k, true);
            log_trace("subscribe sub strm %u from peer %u", unsigned(k), unsigned(nbr->GetPeerId()));
            sub->Reset();
            sub->Subscribe(nbr->GetPeerId(), k, now);
        }
    }
    if (!nbr || sub->subscribed == CKplSubStrmInfo::kNone) return;
    // Pulled packets lower the pushed ratio and leave the push delay alone.
    if (packet->IsPulled()) {
        sub->CountPulled();
        return;
    }
    const int64_t streamNow = params->GetStreamTime();
    const int d = streamNow < 0 ? 0 : int(packet->GetDelay(uint32_t(streamNow)));
    // largestDelay is the maximum over the current delayWindow; a new window restarts it at this
    // packet's delay.
    if (sub->delayWindowStart == Time_Value::zero || (now - sub->delayWindowStart) >= params->delayWindow) {
        sub->delayWindowStart = now;
        sub->largestDelay = d;
    } else if (d > sub->largestDelay) {
        sub->largestDelay = d;
    }
    // Any non-pulled packet of the sub-stream counts as pushed, whichever neighbour sent it.
    sub->CountPushed();
}

void CKplPacketPumper::OnNbrRemoved(CKplStrmNbr* nbr) {
    if (!nbr) return;
    // No cancel is sent to the removed neighbour; the sub-stream may subscribe again at its next
    // round 1.
    for (CKplSubStrmInfo* sub : subs_)
        if (sub->subscribed == nbr->GetPeerId()) sub->Reset();
}

}  // namespace KPL_P2P
