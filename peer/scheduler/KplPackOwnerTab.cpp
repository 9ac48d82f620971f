/*
 * Keeps a ring of owner lists, keyed by sequence number modulo the ring size and filled from the
 * pack notices that neighbours send. Start sizes the ring and registers for the notice message.
 * on_recv_msg checks each notice's length, check byte, age and base, then walks its numbers: it
 * records the sender as owner of each, advances the newest notified number and passes each number
 * to the absent-pack list. For notices from the P2P server it also marks the numbers skipped since
 * that server's previous notice. Stop clears the collaborator pointers and unregisters.
 */
#include "peer/scheduler/KplPackOwnerTab.h"

#include <algorithm>

#include "peer/packet/KplMediaPacket.h"
#include "peer/core/KplPeerHelpers.h"
#include "peer/scheduler/KplAbsentPackList.h"
#include "peer/scheduler/KplNbrStrmInfoImpl.h"
#include "peer/scheduler/KplPackNotice.h"
#include "peer/scheduler/KplPacketBuf.h"
#include "peer/scheduler/KplStrmMonitor.h"
#include "peer/scheduler/KplStrmNbrs.h"
#include "net/core/Connection.h"
#include "net/core/Net_Event_Dispatcher.h"
#include "net/core/Trace.h"

namespace KPL_P2P {

CKplPackOwnerTab::CKplPackOwnerTab(const std::shared_ptr<CKplPeerGlobalParams>& params) : CKplPeerObject(params) {}

CKplPackOwnerTab::~CKplPackOwnerTab() {
    if (Net_Event_Dispatcher* d = get_net_event_dispatcher())
        d->remove_domain_msg_handler(MSG_PACK_NOTIFICATION, this, Net_Domain::default_domain());
}

int CKplPackOwnerTab::Start(CKplStrmNbrs* nbrs, CKplAbsentPackList* absent, CKplStrmMonitor* monitor, int packRate,
                            int spanSeconds) {
    stopped_ = false;
    nbrs_ = nbrs;
    absent_ = absent;
    monitor_ = monitor;
    packRate_ = packRate;
    span_ = spanSeconds;
    // The ring holds one and a half spans of packets, so a slot is reused only after that many
    // numbers; 40 packets a second over 30 seconds gives 1800 entries. A non-positive rate or span
    // gives an empty table, which ignores all notices.
    int64_t size = int64_t(double(std::max(packRate, 0)) * std::max(spanSeconds, 0) * 1.5);
    // The cap is the limit the packet buffer also uses, keeping the ring below half the sequence
    // space.
    if (size > kMaxRingSlots) {
        log_trace("owner table of %lld entries capped to %d", static_cast<long long>(size), kMaxRingSlots);
        size = kMaxRingSlots;
    }
    // Every entry starts with number 0 and no owners, so GetOwners(0) on a fresh table returns an
    // empty list, not null.
    entries_.assign(size_t(size), Entry{});
    log_trace("owner table size %u", unsigned(entries_.size()));
    if (Net_Event_Dispatcher* d = get_net_event_dispatcher())
        d->register_domain_msg_handler(MSG_PACK_NOTIFICATION, this, Net_Domain::default_domain(), 0);
    return 0;
}

int CKplPackOwnerTab::Stop() {
    stopped_ = true;
    nbrs_ = nullptr;
    absent_ = nullptr;
    monitor_ = nullptr;
    packRate_ = 0;
    span_ = 0;
    Net_Event_Dispatcher* d = get_net_event_dispatcher();
    // Returns the dispatcher's result, or -1 when there is none. The entries keep their owners
    // until a later Start replaces them.
    return d ? d->remove_domain_msg_handler(MSG_PACK_NOTIFICATION, this, Net_Domain::default_domain()) : -1;
}

void CKplPackOwnerTab::RecordOwner(uint16_t seq, uint32_t owner, bool checkDuplicates) {
    if (entries_.empty()) return;
    // Two numbers one table size apart share an entry; the later arrival wipes the earlier one's
    // owners.
    Entry& e = entries_[seq % entries_.size()];
    if (e.seq != seq) {
        e.seq = seq;
        e.owners.clear();
    }
    auto& owners = e.owners;
    // Duplicates are screened only when asked; otherwise a repeated owner is appended again, up to
    // the cap.
    if (checkDuplicates && std::find(owners.begin(), owners.end(), owner) != owners.end()) return;
    // With a P2P server set, the first owner of a fresh entry is the server, placed ahead of the
    // announcing peer, so a number with one peer owner holds two ids.
    if (p2pServerId_ != kNoServer && owners.empty() && owner != p2pServerId_) owners.push_back(p2pServerId_);
    // Owners past kMaxOwners are dropped without a trace.
    if (owners.size() < kMaxOwners) owners.push_back(owner);
}

const std::vector<uint32_t>* CKplPackOwnerTab::GetOwners(uint16_t seq) const {
    if (entries_.empty()) return nullptr;
    const Entry& e = entries_[seq % entries_.size()];
    return e.seq == seq ? &e.owners : nullptr;
}

bool CKplPackOwnerTab::HasOwner(uint16_t seq, uint32_t peerId) const {
    const auto* owners = GetOwners(seq);
    return owners && std::find(owners->begin(), owners->end(), peerId) != owners->end();
}

int CKplPackOwnerTab::on_recv_msg(Connection* conn, Data_Block* block, uint8_t type) {
    if (stopped_ || entries_.empty() || type != MSG_PACK_NOTIFICATION || !block) return 0;
    // Each notice that passes the first checks counts as control traffic before any parsing.
    if (monitor_) monitor_->CountControl(block->length());
    OnNotice(conn, block);
    // Whatever the notice held.
    if (absent_ && newest_) absent_->OnNewestNotified(*newest_);
    return 0;
}

void CKplPackOwnerTab::OnNotice(Connection* conn, Data_Block* block) {
    // Notices from connections that are not a stream neighbour with a member are dropped before
    // they are counted as received.
    CKplStrmNbr* nbr = nbrs_ && conn ? nbrs_->FindByConnId(conn->get_id()) : nullptr;
    if (!nbr || !nbr->HasMember()) return;
    CKplNbrStrmInfoImpl* info = nbr->GetStrmInfo();
    const int length = block->length();
    if (monitor_) monitor_->CountReceived(nbr, length);
    // An empty notice is counted but ignored without a trace.
    if (length == 0) return;
    if (length < kPackNoticeHeaderLength) {
        log_trace("MSG_PACK_NOTIFICATION of %d bytes dropped", length);
        return;
    }
    const uint8_t* body = block->data();
    // The first byte carries a check byte over the rest of the block; a mismatch drops the whole
    // notice.
    if (body[0] != CalcCheckByte(block, 1)) {
        log_trace("WARNNING::crc error!!!![MSG_PACK_NOTIFICATION]");
        return;
    }
    PackNoticeHeader header;
    ReadPackNoticeHeader(body, length, &header);

    auto params = LockParams();
    if (!params) return;
    const int64_t now = params->GetStreamTime();
    // Without a stream clock the base cannot be judged: the notice is left alone.
    if (now < 0) return;
    // The base timestamp must lie within packetAgeLimit times 1000 of the stream clock; with a
    // limit of 10, a base 10000 or more away drops the notice.
    if (TimeDistance(header.baseTimestamp, uint32_t(now)) >= int64_t(params->packetAgeLimit) * 1000) {
        log_trace("MSG_PACK_NOTIFICATION:timeout!![%u]-[%u]-[%u]", unsigned(header.baseTimestamp), unsigned(now),
                  unsigned(params->packetAgeLimit));
        return;
    }
    // A base at or behind one table size before the newest number is dropped: with newest 5000 and
    // 1800 entries, a base of 3200 or older is dropped.
    if (newest_ && SeqNoCompare(header.baseSeq, uint16_t(*newest_ - entries_.size())) <= 0) return;

    const bool fromServer = nbr->IsP2PServer();
    std::optional<uint16_t> lowest, highest;
    int highestGroup = -1;
    WalkPackNotice(body, length, [&](uint8_t group, const uint16_t* seqs, int count) {
        for (int i = 0; i < count; ++i) {
            const uint16_t s = seqs[i];
            // Serial comparison lets the newest number keep advancing across the wrap from 65535
            // to 0.
            if (!newest_ || SeqNoCompare(s, *newest_) > 0) {
                newest_ = s;
                if (absent_) absent_->SetNewestRef(s);
            }
            if (!lowest || SeqNoCompare(s, *lowest) < 0) lowest = s;
            if (!highest || SeqNoCompare(s, *highest) > 0) highest = s;
            highestGroup = std::max(highestGroup, int(group));
            if (absent_) absent_->OnPackNotification(header.layer, group, s, true);
            // The owner is the sender id from the header, not the connection's peer; only server
            // notices are screened for duplicates.
            RecordOwner(s, header.senderId, fromServer);
        }
    });

    if (fromServer && info) {
        // An expected number behind the lowest announced one means the server's notices for the
        // numbers in between never arrived.
        if (info->HasExpectedSeq() && lowest && SeqNoCompare(info->GetExpectedSeq(), *lowest) < 0) {
            const uint16_t e = info->GetExpectedSeq();
            log_trace("P2P server notification pack lost, seq num from %u to %u", unsigned(e), unsigned(*lowest));
            // At most one table's worth of numbers, ending just before the lowest announced.
            int gap = SeqNoDistance(*lowest, e);
            if (gap > int(entries_.size())) gap = int(entries_.size());
            // Numbers are marked oldest first with false and the highest group of this notice,
            // owned by the server neighbour; if the distance from expected 100 to lowest 105 is 5,
            // numbers 100 to 104 are marked.
            for (int i = gap; i >= 1; --i) {
                const uint16_t s = uint16_t(*lowest - i);
                if (absent_) absent_->OnPackNotification(header.layer, uint8_t(highestGroup), s, false);
                RecordOwner(s, nbr->GetPeerId(), true);
            }
        }
        // The next server notice is expected right after this one's highest number, whether or not
        // a gap was marked.
        if (highest) info->SetExpectedSeq(uint16_t(*highest + 1));
    }
    // The base goes to the absent-pack list after every accepted notice, even one that named no
    // numbers.
    if (absent_) absent_->OnNoticeBase(header.baseSeq, header.baseTimestamp);
}

}  // namespace KPL_P2P
