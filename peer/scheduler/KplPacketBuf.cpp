/*
 * Stores received media packets in a ring of reference-counted pointers indexed by sequence number
 * modulo the ring size. Start sizes the ring and registers for media messages. on_recv_msg bounds
 * the message length, parses it and keeps the packet only while the stream clock runs and the
 * packet is within the age limit. StorePacket tells the absent list first, drops an exact
 * duplicate, and otherwise replaces the slot's packet, informs the notifier, monitor, pumper and
 * relayer in that order and tracks the newest number. GetPacket and FindFreshPacketNear read the
 * ring without taking references.
 */
#include "peer/scheduler/KplPacketBuf.h"

#include "peer/core/KplMediaPacketMsg.h"
#include "peer/scheduler/KplAbsentPackList.h"
#include "peer/scheduler/KplPackAvailNotifier.h"
#include "peer/scheduler/KplPacketPumper.h"
#include "peer/scheduler/KplPacketRelayer.h"
#include "peer/scheduler/KplPlayerPackPusher.h"
#include "peer/scheduler/KplStrmMonitor.h"
#include "peer/scheduler/KplStrmNbrs.h"
#include "net/core/Connection.h"
#include "net/core/Net_Event_Dispatcher.h"
#include "net/core/Trace.h"

namespace KPL_P2P {

CKplPacketBuf::CKplPacketBuf(const std::shared_ptr<CKplPeerGlobalParams>& params) : CKplPeerObject(params) {}

CKplPacketBuf::~CKplPacketBuf() {
    ReleaseRing();
    if (Net_Event_Dispatcher* d = get_net_event_dispatcher())
        d->remove_domain_msg_handler(MSG_MEDIA_PACKET, this, Net_Domain::default_domain());
}

void CKplPacketBuf::ReleaseRing() {
    // Each non-null slot holds one reference, taken in StorePacket.
    for (auto*& p : ring_) {
        if (p) p->Release();
        p = nullptr;
    }
    ring_.clear();
}

int CKplPacketBuf::Start(int packRate, int bufferSeconds, CKplStrmNbrs* nbrs, CKplPackAvailNotifier* notifier,
                         CKplAbsentPackList* absent, CKplPlayerPackPusher* pusher, CKplPacketPumper* pumper,
                         CKplPacketRelayer* relayer, CKplStrmMonitor* monitor) {
    stopped_ = false;
    // A restart drops the previous run's packets before the ring is resized.
    ReleaseRing();
    // Packets per second times buffered seconds, for example 30 times 60 gives 1800 slots; a
    // non-positive rate or span gives an empty ring, in which StorePacket stores nothing.
    int64_t slots = int64_t(packRate > 0 ? packRate : 0) * (bufferSeconds > 0 ? bufferSeconds : 0);
    if (slots > kMaxRingSlots) {
        log_trace("packet buffer of %lld slots capped to %d", static_cast<long long>(slots), kMaxRingSlots);
        slots = kMaxRingSlots;
    }
    ring_.assign(size_t(slots), nullptr);
    nbrs_ = nbrs;
    notifier_ = notifier;
    absent_ = absent;
    pusher_ = pusher;
    pumper_ = pumper;
    relayer_ = relayer;
    monitor_ = monitor;
    Net_Event_Dispatcher* d = get_net_event_dispatcher();
    if (d) d->register_domain_msg_handler(MSG_MEDIA_PACKET, this, Net_Domain::default_domain(), 0);
    return 0;
}

// The ring keeps its packets after Stop; they are released by the next Start or the destructor.
int CKplPacketBuf::Stop() {
    stopped_ = true;
    nbrs_ = nullptr;
    notifier_ = nullptr;
    absent_ = nullptr;
    pusher_ = nullptr;
    pumper_ = nullptr;
    relayer_ = nullptr;
    monitor_ = nullptr;
    Net_Event_Dispatcher* d = get_net_event_dispatcher();
    return d ? d->remove_domain_msg_handler(MSG_MEDIA_PACKET, this, Net_Domain::default_domain()) : -1;
}

bool CKplPacketBuf::IsValidPacket(const CKplMediaPacketImpl* packet) const {
    auto params = LockParams();
    if (!packet || !params) return false;
    const int64_t now = params->GetStreamTime();
    // Before the stream clock starts, every packet is invalid.
    if (now < 0) return false;
    return TimeDistance(packet->GetPackTimestamp(), uint32_t(now)) < int64_t(params->packetAgeLimit) * 1000;
}

int CKplPacketBuf::on_recv_msg(Connection* conn, Data_Block* block, uint8_t type) {
    if (stopped_ || type != MSG_MEDIA_PACKET || !block) return 0;
    const int length = block->length();
    // At least two bytes must precede a media packet header, and the whole message may not exceed
    // kMaxMediaPacketMsgLength.
    if (length < 2 + kMediaPacketHeaderLength || length > kMaxMediaPacketMsgLength) {
        log_trace("MSG_MEDIA_PACKET of %d bytes dropped", length);
        return 0;
    }
    CKplMediaPacketImpl* packet = nullptr;
    // On success the parsed packet carries a reference, which this method releases at its end.
    if (ParseMediaPacketMsg(block, &packet) != MediaPacketMsgResult::Ok) return 0;

    // A packet from an unknown connection is still stored, with a null sender.
    CKplStrmNbr* sender = nbrs_ && conn ? nbrs_->FindByConnId(conn->get_id()) : nullptr;
    if (sender && monitor_) monitor_->CountReceived(sender, length);

    auto params = LockParams();
    if (!params || params->GetStreamTime() < 0) {
        // Traced once only: clockTraced_ is never cleared, so packets arriving before the clock
        // starts are dropped silently afterwards.
        if (!clockTraced_) log_trace("no stream time yet, media packets are not stored");
        clockTraced_ = true;
    } else if (IsValidPacket(packet)) {
        StorePacket(packet, sender);
    } else {
        log_trace("IsValidPacket FALSE");
    }
    packet->Release();
    return 0;
}

int CKplPacketBuf::StorePacket(CKplMediaPacketImpl* packet, CKplStrmNbr* sender) {
    if (!packet) return -1;
    // Before any test, so that a duplicate still ends the request for it.
    if (absent_) absent_->OnPacketStored(packet, sender);
    if (ring_.empty()) return -1;
    const uint16_t seq = packet->GetSeqNo();
    CKplMediaPacketImpl*& slot = ring_[seq % ring_.size()];
    // A duplicate needs both number and timestamp to match; the same number with another
    // timestamp, as after the sequence wraps, replaces the older packet.
    if (slot && slot->GetSeqNo() == seq && slot->GetPackTimestamp() == packet->GetPackTimestamp()) {
        if (monitor_) monitor_->OnDuplicate(packet);
        if (packet->IsPulled() && sender) {
            log_trace("dup packet seq %u is pulled, enlarge rtt of nbr %u", unsigned(seq), unsigned(sender->GetPeerId()));
            // A pulled copy of a packet already held hints that the request was repeated too
            // early; raising the sender's RTT by 1.5 percent lengthens the retry wait the pumper
            // derives from it.
            sender->ScaleRtt(1.015f);
        }
        return -1;
    }
    // The displaced packet's reference is returned, and the slot takes its own reference so the
    // packet outlives the caller's release.
    if (slot) slot->Release();
    packet->add_ref();
    slot = packet;

    // Consumers see the packet only once it sits in the ring, so GetPacket on its number already
    // finds it.
    if (notifier_) notifier_->Add(packet);
    if (monitor_) monitor_->OnPacket(packet, sender);
    if (pumper_) pumper_->OnPacket(packet, sender);
    if (relayer_) relayer_->PushPacket(packet);

    // The first packet stored after construction or ResetFirstPacket fixes the player's start
    // point and seeds the newest number, whatever its value.
    if (firstPacket_) {
        firstPacket_ = false;
        if (pusher_) pusher_->SetStartPoint(seq, packet->GetPackTimestamp());
        newest_ = seq;
    } else if (SeqNoCompare(seq, newest_) > 0) {
        newest_ = seq;
    }
    return 0;
}

CKplMediaPacketImpl* CKplPacketBuf::GetPacket(uint16_t seq) const {
    if (ring_.empty()) return nullptr;
    CKplMediaPacketImpl* p = ring_[seq % ring_.size()];
    return p && p->GetSeqNo() == seq ? p : nullptr;
}

uint32_t CKplPacketBuf::FindFreshPacketNear(uint16_t seq) const {
    if (ring_.empty()) return 0;
    // The backward pass starts at seq itself and wraps below 0: for seq 10 it ends at 65419.
    for (int i = 0; i < 128; ++i) {
        const CKplMediaPacketImpl* p = GetPacket(uint16_t(seq - i));
        if (p && IsValidPacket(p)) return p->GetPackTimestamp();
    }
    // The search goes forward, up to seq + 128, only when nothing at or before seq is fresh.
    for (int i = 1; i <= 128; ++i) {
        const CKplMediaPacketImpl* p = GetPacket(uint16_t(seq + i));
        if (p && IsValidPacket(p)) return p->GetPackTimestamp();
    }
    return 0;
}

}  // namespace KPL_P2P
