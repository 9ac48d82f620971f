/*
 * Keeps the table of known members, two ordered lists over the same members, and a map from
 * pending connectors back to their members, all driven by timers once Start runs. Members arrive
 * through AddMember, some from the member tables that neighbours send. Each new member goes into
 * listA_ if its network position is not above the local one, and into listB_ otherwise; a full
 * table evicts a non-neighbour first. Timer 8021 paces the random samples sent to each neighbour,
 * 8022 picks members to connect, and 8024 re-sorts both lists. After Stop most calls return at
 * once.
 */
#include "peer/neighbours/KplMemberMaintainer.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/Random.h"
#include "peer/neighbours/KplNbrMsg.h"
#include "peer/neighbours/KplNeighborImpl.h"
#include "net/core/Event_Engine.h"
#include "net/core/Net_Event_Dispatcher.h"
#include "net/core/Timer.h"
#include "net/core/Trace.h"

namespace KPL_P2P {

// Stable members come first. An unstable a never precedes anything, so two unstable members keep
// their arrival order. Example: with own position 0.5 and stable members a at 0.4 and b at 0.7,
// the distances are 0.1 and 0.2, so a goes first.
bool MemberOrder::operator()(const CKplMember* a, const CKplMember* b) const {
    const bool sa = Stable(a), sb = Stable(b);
    if (sa && !sb) return true;
    if (!sa || !sb) return false;
    return std::fabs(double(ownPos) - a->GetNetPos()) < std::fabs(double(ownPos) - b->GetNetPos());
}

// This is a linear walk, so each insert costs O(n). An equal member goes after the ones already
// there, which keeps the sort stable.
void InsertMemberInOrder(MemberList& list, CKplMemberImpl* m, const MemberOrder& order) {
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (order(m, *it)) {
            list.insert(it, m);
            return;
        }
    }
    list.push_back(m);
}

// Insertion sort into a fresh list, which is then swapped in; the same member pointers are kept.
void SortMemberList(MemberList& list, const MemberOrder& order) {
    MemberList sorted;
    for (CKplMemberImpl* m : list) InsertMemberInOrder(sorted, m, order);
    list.swap(sorted);
}

CKplMemberMaintainerImpl::CKplMemberMaintainerImpl(const ParamsRef& params)
    : CKplMemberMaintainer(params), rand_(tav::Random15), now_(Time_Value::now) {
    MemberRecord record;
    // All ones is kNoPeer, so the local member names no peer until its id is set.
    record.SetPeerId(0xFFFFFFFFu);
    record.SetNetPos(0.0f);
    local_ = P2F_NEW(CKplMemberImpl, params, record);
    log_trace("peer create");
    if (params) params->SetLocalMember(local_);
}

CKplMemberMaintainerImpl::~CKplMemberMaintainerImpl() {
    // The lists only borrow the table's pointers, so they are cleared before the table releases
    // the members.
    listA_.clear();
    listB_.clear();
    for (auto& [id, m] : table_) {
        // The connector is cleared while the owner is still set, so it also leaves connectors_
        // through UnregisterConnector.
        m->SetConnector(nullptr);
        m->SetOwner(nullptr);
        P2F_RELEASE(m);
    }
    table_.clear();
    connectors_.clear();
    P2F_RELEASE(local_);
    for (int32_t& t : timers_) Cancel(t);
    if (Net_Event_Dispatcher* d = get_net_event_dispatcher()) {
        if (registered_) d->remove_domain_msg_handler(MSG_MEMBER_TABLE, this, Net_Domain::default_domain());
        d->remove_handler_everywhere(this);
    }
    registered_ = false;
    if (Event_Engine* engine = get_event_engine()) engine->detach_handler(this);
    log_trace("CKplMemberMaintainer destroyed");
}

int32_t CKplMemberMaintainerImpl::Schedule(int32_t userId, const Time_Value& first, const Time_Value& interval) {
    return schedule_handler_timer(this, userId, first, interval, -1);
}

void CKplMemberMaintainerImpl::Cancel(int32_t& id) {
    cancel_handler_timer(id);
}

int CKplMemberMaintainerImpl::Start(CKplNbrMaintainer* nbrs) {
    stopped_ = false;
    nbrs_ = nbrs;
    // The table pass runs every 500 ms and the connect pass every second, both starting now. The
    // idle timer runs every 15 s, and reordering starts after 10 s and repeats every 10 s.
    timers_[0] = Schedule(kTableTimer, Time_Value::zero, Time_Value::from_msec(500));
    timers_[1] = Schedule(kConnectTimer, Time_Value::zero, Time_Value::from_sec(1));
    timers_[2] = Schedule(kIdleTimer, Time_Value::zero, Time_Value::from_sec(15));
    timers_[3] = Schedule(kOrderTimer, Time_Value::from_sec(10), Time_Value::from_sec(10));
    if (Net_Event_Dispatcher* d = get_net_event_dispatcher())
        registered_ = d->register_domain_msg_handler(MSG_MEMBER_TABLE, this, Net_Domain::default_domain(), 0) == 0;
    return 0;
}

void CKplMemberMaintainerImpl::Stop() {
    stopped_ = true;
    nbrs_ = nullptr;
    for (int32_t& t : timers_) Cancel(t);
    if (registered_) {
        if (Net_Event_Dispatcher* d = get_net_event_dispatcher())
            d->remove_domain_msg_handler(MSG_MEMBER_TABLE, this, Net_Domain::default_domain());
        registered_ = false;
    }
}

MemberOrder CKplMemberMaintainerImpl::Order() const {
    MemberOrder order;
    // Without params the defaults stand: server time 0 and stable age 300 s, so no member counts
    // as stable.
    if (auto params = LockParams()) {
        order.svrSec = params->GetSvrTime().sec();
        order.stableAge = params->orderingAge.sec();
    }
    order.ownPos = local_ ? local_->GetNetPos() : 0.0f;
    return order;
}

// Evicts the first member in list order that is not a neighbour. RemoveMember also puts its id in
// excluded_.
bool CKplMemberMaintainerImpl::EvictOneFrom(MemberList& list) {
    for (CKplMemberImpl* m : list) {
        if (!m->GetNeighborFlag()) {
            RemoveMember(m->GetPeerId());
            return true;
        }
    }
    return false;
}

CKplMember* CKplMemberMaintainerImpl::AddMember(const MemberRecord& record, uint32_t reporter) {
    if (stopped_) return nullptr;
    auto params = LockParams();
    if (!params) return nullptr;
    const uint32_t id = record.PeerId();
    // The peer itself is never its own member, whoever reports it; all ones names no peer
    // (it is the member id -1 of a neighbour without a member).
    if (id == kNoPeer || excluded_.count(id) || (local_ && id == local_->GetPeerId())) return nullptr;
    // A maxMemberCount of 0 or less makes the bound 0, so every add tries an eviction first.
    if (table_.size() >= size_t(params->maxMemberCount > 0 ? params->maxMemberCount : 0)) {
        // Draw gives 0..1, and a value below 0.5 evicts from listA_. Eviction runs before the
        // existing-member lookup, so even re-reporting a known member can evict another one.
        const bool pickA = Draw() < 0.5;
        MemberList& drawn = pickA ? listA_ : listB_;
        MemberList& other = pickA ? listB_ : listA_;
        // A list of neighbours only gives way to the other one, so the table stays bounded.
        if (!EvictOneFrom(drawn)) EvictOneFrom(other);
    }
    CKplMemberImpl* m = nullptr;
    auto it = table_.find(id);
    if (it == table_.end()) {
        m = P2F_NEW(CKplMemberImpl, params, record);
        m->SetOwner(this);
        table_[id] = m;
        const float own = local_ ? local_->GetNetPos() : 0.0f;
        // A new member is placed with a freshly computed order into a list that may have been
        // sorted under older values.
        InsertMemberInOrder(m->GetNetPos() <= own ? listA_ : listB_, m, Order());
    } else {
        m = it->second;
        // A known member's record is replaced only while its connectivity is unknown. Later
        // reports leave it unchanged.
        if (m->GetConnectivity() == UNKNOWN_CONN_ABILITY) m->UpdateRecord(record);
    }
    // A member reporting itself is not recorded as its own reporter.
    if (reporter != m->GetPeerId()) m->reporters.insert(reporter);
    return m;
}

CKplMember* CKplMemberMaintainerImpl::FindMember(uint32_t peerId) const {
    if (stopped_) return nullptr;
    auto it = table_.find(peerId);
    return it == table_.end() ? nullptr : it->second;
}

void CKplMemberMaintainerImpl::RemoveMember(uint32_t peerId) {
    if (stopped_) return;
    auto it = table_.find(peerId);
    if (it != table_.end()) {
        CKplMemberImpl* m = it->second;
        if (m->IsServer())
            log_trace("\r\n\r\n\r\n\r\n\r\nremove P2P Server[%u]\r\n\r\n\r\n\r\n\r\n\r\n", unsigned(peerId));
        else
            log_trace("remove member %u", unsigned(peerId));
        listA_.remove(m);
        listB_.remove(m);
        table_.erase(it);
        m->SetConnector(nullptr);
        m->SetOwner(nullptr);
        P2F_RELEASE(m);
        // The removed id is kept from coming back. At 512 entries the smallest id is dropped, so
        // the set holds at most 511.
        excluded_.insert(peerId);
        if (excluded_.size() >= kExcludedLimit) excluded_.erase(excluded_.begin());
    }
    // This runs even when the id was not in the table, so the id always leaves every remaining
    // member's reporters.
    for (auto& [id, other] : table_) other->reporters.erase(peerId);
}

int CKplMemberMaintainerImpl::RegisterConnector(CKplMember* member, Connector* connector) {
    // Only CKplMemberImpl members can be mapped. A null connector or another member type gives -1,
    // and a connector already mapped is moved to this member.
    auto* m = dynamic_cast<CKplMemberImpl*>(member);
    if (!connector || !m) return -1;
    connectors_[connector] = m;
    return 0;
}

void CKplMemberMaintainerImpl::UnregisterConnector(CKplMember* member, Connector* connector) {
    auto it = connectors_.find(connector);
    // Erases only when the connector maps to this member, so a connector since moved to another
    // member stays mapped.
    if (it != connectors_.end() && it->second == member) connectors_.erase(it);
}

CKplMember* CKplMemberMaintainerImpl::FindMemberByConnector(Connector* connector) const {
    if (stopped_) return nullptr;
    auto it = connectors_.find(connector);
    return it == connectors_.end() ? nullptr : it->second;
}

void CKplMemberMaintainerImpl::TraceRouteRes(const TraceRouteResult& result) {
    if (stopped_) return;
    traceRoute_ = result;
    log_trace("trace route res");
    // Prints at most count addresses and never reads past the array.
    const size_t n = result.count < result.addrs.size() ? result.count : result.addrs.size();
    for (size_t i = 0; i < n; ++i) {
        const uint32_t a = result.addrs[i];
        char text[24];
        // Prints the top byte first, so 0x7F000001 becomes 127.0.0.1.
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", unsigned(a >> 24), unsigned((a >> 16) & 0xFF),
                      unsigned((a >> 8) & 0xFF), unsigned(a & 0xFF));
        log_trace("\t%s", text);
    }
}

void CKplMemberMaintainerImpl::PaceMemberTables() {
    if (stopped_ || !nbrs_) return;
    auto params = LockParams();
    if (!params) return;
    const Time_Value now = now_();
    const int low = params->memberTableIntervalLow;
    const int span = params->memberTableIntervalHigh - low;
    std::vector<CKplNeighbor*> nbrs;
    // The neighbours are copied out before any table is sent.
    nbrs_->BeginNeighbors();
    while (CKplNeighbor* n = nbrs_->NextNeighbor()) nbrs.push_back(n);
    for (CKplNeighbor* n : nbrs) {
        auto* nbr = dynamic_cast<CKplNeighborImpl*>(n);
        if (!nbr) continue;
        // A neighbour not yet paced gets its first time 0 to 4 s from now, and nothing is sent on
        // this pass. After each send the next time is low plus 0 to span-1 seconds; for example,
        // low 30 and high 60 give 30 to 59 s.
        if (nbr->nextMemberTableTime == Time_Value::zero) {
            nbr->nextMemberTableTime = now + Time_Value::from_sec(rand_() % 5);
        } else if (now >= nbr->nextMemberTableTime) {
            SendMemberTable(nbr);
            nbr->nextMemberTableTime = now + Time_Value::from_sec(low + (span > 0 ? rand_() % span : 0));
        }
    }
}

void CKplMemberMaintainerImpl::SendMemberTable(CKplNeighbor* nbr) {
    if (stopped_ || !nbr || !nbr->GetConnection()) return;
    // The neighbour's member id marks sentTo, so each member goes to a given neighbour at most
    // once. The neighbour's own record is skipped.
    const uint32_t nbrId = uint32_t(nbr->GetMemberId());
    const size_t count = table_.size();
    std::vector<MemberRecord> records;
    for (auto& [id, m] : table_) {
        if (records.size() >= kMemberTableMaxRecords) break;
        if (m->sentTo.count(nbrId) || id == nbrId) continue;
        const size_t n = records.size();
        if (count <= n) break;
        // Each unsent member is taken with chance (cap - n) / (table size - n). With nothing taken
        // yet, this is the cap over the table size. Once the table is no larger than the cap the
        // chance reaches 1, so every unsent member is taken.
        const double quotient = double(kMemberTableMaxRecords - n) / double(count - n);
        if (!(Draw() < quotient)) continue;
        m->sentTo.insert(nbrId);
        records.push_back(m->GetRecord());
    }
    // Nothing is sent when no member was drawn.
    if (records.empty()) return;
    const uint32_t ownId = local_ ? local_->GetPeerId() : 0;
    SendNbrMsg(nbr->GetConnection(), MSG_MEMBER_TABLE, BuildMemberTable(ownId, records), true, false);
}

void CKplMemberMaintainerImpl::OnMemberTable(const uint8_t* payload, size_t length) {
    if (stopped_) return;
    const auto msg = ParseMemberTable(payload, length);
    if (!msg) return;
    // The table is parsed before the checksum is checked, and a bad checksum drops the whole
    // table.
    if (!CheckByteOk(payload, length)) {
        log_trace("WARNNING::crc error!!!![MSG_MEMBER_TABLE]");
        return;
    }
    log_trace("member table received from peer %d", int(msg->peerId));
    for (const MemberRecord& r : msg->records) {
        // Every record is added with the sender as reporter, and AddMember applies its own
        // exclusions.
        AddMember(r, msg->peerId);
        log_trace("\t member id %d", int(r.PeerId()));
    }
}

void CKplMemberMaintainerImpl::ConnectMembers() {
    if (stopped_ || !nbrs_ || table_.empty()) return;
    auto params = LockParams();
    if (!params) return;
    const int nbrCount = nbrs_->GetNeighborCount();
    // Connecting starts only below the minimum neighbour count. It then asks for up to 1.5 times
    // the shortfall to the target, capped at table size minus neighbour count. Example: target 8,
    // 3 neighbours and 20 members allow int(7.5) = 7 attempts.
    if (nbrCount >= params->minNbrCount) return;
    int budget = int(double(params->targetNbrCount - nbrCount) * 1.5);
    const int spare = int(table_.size()) - nbrCount;
    if (budget > spare) budget = spare;
    if (budget <= 0) return;

    // The copies give index access to the current order of each list.
    const std::vector<CKplMemberImpl*> a(listA_.begin(), listA_.end()), b(listB_.begin(), listB_.end());
    size_t ca = 0, cb = 0;
    const Time_Value now = now_();
    const bool localHasUdp = local_ && local_->GetExternalUdpAddr();
    const uint32_t localIp = local_ ? local_->GetExternalIp() : 0;
    int asked = 0;
    for (int iteration = 0; iteration < params->maxMemberCount; ++iteration) {
        CKplMemberImpl* pick = nullptr;
        // About 40% of iterations pick a random member, which can repeat; listB_ is used when
        // listA_ is empty, and a miss yields no pick. The rest walk both lists from the front,
        // choosing between them at random.
        if (Draw() < 0.4) {
            if (Draw() < 0.5 && !a.empty())
                pick = a[size_t(rand_()) % a.size()];
            else if (!b.empty())
                pick = b[size_t(rand_()) % b.size()];
        } else {
            const bool hasA = ca < a.size(), hasB = cb < b.size();
            // Only the ordered walk ends the loop early, once both lists are used up.
            if (!hasA && !hasB) break;
            if (hasA && hasB)
                pick = Draw() < 0.5 ? a[ca++] : b[cb++];
            else
                pick = hasA ? a[ca++] : b[cb++];
        }
        if (!pick || pick->GetNeighborFlag() || pick->GetConnector()) continue;
        // A member tried before must wait longer than its retry interval. Each attempt multiplies
        // the interval by 1.5, so 300 s becomes 450 s and then 675 s.
        if (pick->lastConnectAttempt != Time_Value::zero && now - pick->lastConnectAttempt <= pick->retryInterval)
            continue;
        // Without an own external UDP address only an open member, or one behind the own
        // NAT (reached at its internal address), can be connected. A public member that
        // merely shares the external address (several peers on one host) needs the NAT
        // connector and with it the own address: trying it now would only spend its retry.
        if (!localHasUdp && pick->GetConnectivity() != OPEN_OR_FULL_CONE &&
            (pick->GetExternalIp() != localIp || pick->GetIpKind() != NON_PUBLIC_IP))
            continue;
        nbrs_->ConnectMember(pick);
        pick->lastConnectAttempt = now;
        pick->retryInterval *= 1.5;
        // The budget counts attempts, not successful connections.
        if (++asked >= budget) break;
    }
}

void CKplMemberMaintainerImpl::ReorderLists() {
    const MemberOrder order = Order();
    SortMemberList(listA_, order);
    SortMemberList(listB_, order);
}

int CKplMemberMaintainerImpl::on_timer(Timer* timer, const Time_Value&, Event_Arg) {
    if (stopped_) return 0;
    switch (timer->get_user_id()) {
    case kTableTimer:
        PaceMemberTables();
        break;
    case kConnectTimer:
        ConnectMembers();
        break;
    case kOrderTimer:
        ReorderLists();
        break;
    // The idle timer 8023 falls through here and does nothing.
    default:
        break;
    }
    return 0;
}

int CKplMemberMaintainerImpl::on_recv_msg(Connection*, Data_Block* block, uint8_t type) {
    if (stopped_ || type != MSG_MEMBER_TABLE || !block) return 0;
    // A negative block length is treated as an empty payload.
    OnMemberTable(block->data(), size_t(block->length() > 0 ? block->length() : 0));
    return 0;
}

}  // namespace KPL_P2P
