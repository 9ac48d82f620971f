/*
 * Queues the numbers of packets as they are stored. On each tick of a repeating timer it builds
 * one notice per layer and sends those notices to every neighbour that has a message connection
 * and is not the P2P server. Start supplies the neighbour list and schedules the timer; until
 * then, and after Stop clears the pointers, Notify does nothing.
 */
#include "peer/scheduler/KplPackAvailNotifier.h"

#include <algorithm>
#include <cstring>

#include "peer/packet/KplMediaPacketImpl.h"
#include "peer/core/KplPeerGlobalParams.h"
#include "peer/core/KplPeerHelpers.h"
#include "peer/scheduler/KplPackNotice.h"
#include "peer/scheduler/KplStrmMonitor.h"
#include "peer/scheduler/KplStrmMsgs.h"
#include "peer/scheduler/KplStrmNbrs.h"
#include "net/core/Connection.h"
#include "net/core/Event_Engine.h"
#include "net/core/Timer.h"
#include "net/core/Trace.h"

namespace KPL_P2P {

namespace {
// Maps a priority (0-15) to one of a notice's four groups: 0-5, 6-9, 10-12 and 13-15.
constexpr uint8_t kGroupOfPriority[16] = {0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 3, 3, 3};
}

CKplPackAvailNotifier::CKplPackAvailNotifier(const std::shared_ptr<CKplPeerGlobalParams>& params)
    : CKplPeerObject(params) {}

CKplPackAvailNotifier::~CKplPackAvailNotifier() {
    cancel_handler_timer(timer_);
}

int CKplPackAvailNotifier::Start(CKplStrmNbrs* nbrs, CKplStrmMonitor* monitor) {
    nbrs_ = nbrs;
    monitor_ = monitor;
    auto params = LockParams();
    // The timer is scheduled only once. The local reference is dropped and only the timer's id is
    // kept, for cancelling.
    if (Event_Engine* engine = get_event_engine(); engine && params && timer_ == -1) {
        auto* timer = new Timer(params->noticePeriod, params->noticePeriod, kNoticeTimerId);
        timer_ = engine->schedule_timer(timer, this, 0);
        timer->remove_ref();
    }
    return 0;
}

void CKplPackAvailNotifier::Stop() {
    nbrs_ = nullptr;
    monitor_ = nullptr;
    cancel_handler_timer(timer_);
}

void CKplPackAvailNotifier::Add(const CKplMediaPacketImpl* packet) {
    if (!packet) return;
    queue_.push_back({packet->GetLayer(), packet->GetPriority(), packet->GetSeqNo(), packet->GetPackTimestamp()});
    // Past 511 entries the whole queue is cleared, so those packets are never announced.
    if (queue_.size() > kMaxQueued) {
        log_trace("too much packet to notify, larger than %u", unsigned(queue_.size()));
        ++overflows_;
        queue_.clear();
    }
}

int CKplPackAvailNotifier::on_timer(Timer* timer, const Time_Value&, Event_Arg) {
    if (!timer || timer->get_user_id() != kNoticeTimerId) return 0;
    Notify();
    return 0;
}

void CKplPackAvailNotifier::Notify() {
    if (queue_.empty() || !nbrs_) return;
    std::vector<CKplStrmNbr*> nbrs = nbrs_->GetNeighbors();
    // Returning here keeps the queue, so the numbers wait for a period that has neighbours or
    // until they reach the overflow limit.
    if (nbrs.empty()) return;
    auto params = LockParams();
    const uint32_t own = params ? OwnPeerId(*params) : 0;

    // The base is the earliest number in serial order, taken with its timestamp, and every layer's
    // notice shares it.
    uint16_t baseSeq = queue_[0].seq;
    uint32_t baseTs = queue_[0].timestamp;
    for (const Pending& p : queue_)
        if (SeqNoCompare(p.seq, baseSeq) < 0) {
            baseSeq = p.seq;
            baseTs = p.timestamp;
        }
    std::vector<uint16_t> groups[16][4];
    for (const Pending& p : queue_) groups[p.layer & 0x0F][kGroupOfPriority[p.priority & 0x0F]].push_back(p.seq);
    queue_.clear();

    std::vector<Data_Block*> blocks;
    for (int layer = 0; layer < 16; ++layer) {
        bool any = false;
        for (auto& g : groups[layer]) any = any || !g.empty();
        if (!any) continue;
        auto* block = new Data_Block(kNoticeCapacity);
        uint8_t* b = block->data();
        std::memset(b, 0, kPackNoticeHeaderLength);
        std::memcpy(b + 1, &own, 4);
        std::memcpy(b + 5, &baseSeq, 2);
        std::memcpy(b + 7, &baseTs, 4);
        b[12] = uint8_t(layer | kPackNoticeCodedFlag);
        int length = kPackNoticeHeaderLength;
        for (int g = 0; g < 4; ++g) {
            // Example: with base 65530, number 65533 (offset 3) sorts before number 3 (offset 9).
            auto& seqs = groups[layer][g];
            if (seqs.empty()) continue;
            // Ordered by the offset from the base: the serial order while the numbers span
            // less than half the space, and a strict order whatever they span.
            std::sort(seqs.begin(), seqs.end(),
                      [baseSeq](uint16_t x, uint16_t y) { return uint16_t(x - baseSeq) < uint16_t(y - baseSeq); });
            // When a group does not fit in the remaining capacity, this call writes nothing and
            // the notice goes out without it.
            AppendCodedGroup(b, &length, kNoticeCapacity, uint8_t(g), seqs.data(), int(seqs.size()));
        }
        block->set_length(length);
        // The check byte is written last, once the body and its length are final.
        b[0] = CalcCheckByte(block, 1);
        blocks.push_back(block);
    }
    for (CKplStrmNbr* n : nbrs) {
        auto* conn = dynamic_cast<Msg_Connection*>(n->GetConnection());
        if (n->IsP2PServer() || !conn) continue;
        for (Data_Block* block : blocks) {
            conn->set_charge_data(false);
            const int length = block->length();
            // The monitor counts the bytes only when send does not return -1.
            if (conn->send(MSG_PACK_NOTIFICATION, &block, 1) != -1 && monitor_) monitor_->CountSent(n, length);
        }
    }
    // Each block is released once, after every neighbour has been sent it.
    for (Data_Block* block : blocks) block->remove_ref();
}

}  // namespace KPL_P2P
