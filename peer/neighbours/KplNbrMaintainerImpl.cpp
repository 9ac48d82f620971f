/*
 * Maintains this peer's set of neighbours. It opens a UDP NAT acceptor, a TCP acceptor and, when a
 * port is configured, an HTTPS tunnel acceptor, and it dials members with a connector chosen by
 * PlanConnect from both sides' address kinds and connectivity. Connection records sit in conns_,
 * indexed by connection id and owning one reference each; a record counts as a neighbour only
 * while nbrs_ maps its member id back to it. Outgoing connections are admitted on confirmation,
 * while incoming ones wait for a peer-info message that passes the checks in OnPeerInfo. Start
 * must run before the rest; after Stop sets stopped_, most methods return at once.
 */
#include "peer/neighbours/KplNbrMaintainerImpl.h"

#include <cstring>

#include "common/Profile.h"
#include "platform/Random.h"
#include "peer/neighbours/KplMember.h"
#include "peer/neighbours/KplNbrMsg.h"
#include "peer/neighbours/KplTsExchanges.h"
#include "net/core/Event_Engine.h"
#include "net/tunnel/Mixed_Connector.h"
#include "net/core/Net_Event_Dispatcher.h"
#include "net/tunnel/Net_Factories.h"
#include "net/tunnel/System_Proxy.h"
#include "net/core/Timer.h"
#include "net/core/Trace.h"
#include "net/tunnel/Tunnel_Factories.h"
#include "net/udp/UDP_NAT_Acceptor.h"
#include "net/udp/UDP_NAT_Connector.h"

namespace KPL_P2P {

namespace {

// The largest int32 value, passed to every acceptor as its backlog.
constexpr int kBacklog = 0x7fffffff;
// Connect deadline that StartConnector gives each mixed-connector element whose way has deadline
// set, which means the TCP and tunnel ways.
const Time_Value kThreeSeconds = Time_Value::from_sec(3);

// Yields the all-zero address when the proxy setting cannot be read or its text does not parse.
// PlanConnect takes a zero IP to mean that there is no system proxy.
INet_Addr ReadSystemProxy() {
    char server[256];
    int32_t enabled = 0;
    INet_Addr addr(0, uint32_t(0));
    if (read_system_proxy(server, int(sizeof server), &enabled) == 0 && addr.string_to_addr(server) != 0)
        addr = INet_Addr(0, uint32_t(0));
    return addr;
}

}  // namespace

// The profile value defaults to 443. Anything outside 1..65535 becomes 0 (70000 gives 0), and
// Start takes 0 to mean that no HTTPS acceptor is opened.
uint16_t ReadHttpsPort() {
    const int port = tav::ProfileGetInt("Peer", "HttpsPort", 443, "TavMusic.ini");
    return port > 0 && port <= 65535 ? uint16_t(port) : 0;
}

// Branches are tried in order: a shared NAT, a server or open public peer, a UDP-blocked peer, a
// full-cone peer, then NAT traversal. Only a branch that finds a usable way sets result to 0. An
// early return leaves ConnectPlan's default result, and ConnectMember turns a nonzero result into
// -1.
ConnectPlan PlanConnect(const CKplMember& local, const CKplMember& remote, const std::optional<INet_Addr>& proxy,
                        const std::optional<std::string>& account, const INet_Addr& systemProxy) {
    ConnectPlan plan;
    const uint8_t remoteKind = remote.GetIpKind();
    const uint8_t remoteConn = remote.GetConnectivity();
    const uint8_t localConn = local.GetConnectivity();
    // Builds a plain direct element. Only the TCP and tunnel ways carry a deadline.
    auto basic = [](int transport, const INet_Addr& target, bool deadline) {
        ConnectWay w;
        w.kind = ELEM_BASIC;
        w.transport = transport;
        w.target = target;
        w.deadline = deadline;
        return w;
    };

    // Behind one NAT: the internal address.
    if (remoteKind == NON_PUBLIC_IP && remote.GetExternalIp() == local.GetExternalIp()) {
        const INet_Addr* internal = remote.GetInternalUdpAddr();
        if (!internal) return plan;
        plan.result = 0;
        plan.ways.push_back(basic(TRANSPORT_RELIABLE_UDP_MSGS, *internal, false));
        return plan;
    }

    // Reachable peers get a mixed plan, whose elements are all handed to one Mixed_Connector. The
    // plan can end up with result 0 and no ways when the remote gives no external addresses and no
    // proxy applies.
    if (remoteKind == SERVER_IP || (remoteKind == PUBLIC_IP && remoteConn == OPEN_OR_FULL_CONE)) {
        plan.result = 0;
        plan.mixed = true;
        if (localConn != UDP_BLOCKED && remote.GetExternalUdpAddr())
            plan.ways.push_back(basic(TRANSPORT_RELIABLE_UDP_MSGS, *remote.GetExternalUdpAddr(), false));
        if (remote.GetExternalTcpAddr())
            plan.ways.push_back(basic(TRANSPORT_STREAM_MSGS, *remote.GetExternalTcpAddr(), true));
        // A system proxy counts as present only when its IP is nonzero, which matches the zero
        // address that ReadSystemProxy returns on failure.
        const bool haveSystemProxy = systemProxy.get_ip() != 0;
        if ((proxy || haveSystemProxy) && remoteKind == SERVER_IP) {
            // Tunnels always aim at port 443 on the remote's external IP, whatever TCP port the
            // remote advertises.
            const INet_Addr target(443, remote.GetExternalIp());
            ConnectWay tunnel;
            tunnel.kind = ELEM_TUNNEL;
            tunnel.transport = TRANSPORT_STREAM_MSGS;
            tunnel.target = target;
            tunnel.deadline = true;
            if (proxy) {
                tunnel.proxy = *proxy;
                tunnel.account = account;
                plan.ways.push_back(tunnel);
            }
            // Skips the system proxy when it has the same IP as the configured proxy, so that the
            // same host is not tried twice. Only the IPs are compared, not the ports.
            if (haveSystemProxy && !(proxy && proxy->get_ip() == systemProxy.get_ip())) {
                tunnel.proxy = systemProxy;
                // The configured account belongs to the configured proxy, so it is not sent
                // through the system proxy.
                tunnel.account.reset();
                plan.ways.push_back(tunnel);
            }
        }
        return plan;
    }

    // This branch covers a non-server remote that is not an open public peer. When its UDP is
    // blocked, no way is left.
    if (remoteConn == UDP_BLOCKED) return plan;
    const INet_Addr* external = remote.GetExternalUdpAddr();
    if (remoteConn == OPEN_OR_FULL_CONE) {
        if (!external) return plan;
        plan.result = 0;
        plan.ways.push_back(basic(TRANSPORT_RELIABLE_UDP_MSGS, *external, false));
        return plan;
    }
    // Hole punching is ruled out when one side is symmetric and the other is symmetric or
    // port-restricted. For example, local SYMMETRIC_NAT with remote IP_PORT_RESTRICTED returns
    // with no ways, while local SYMMETRIC_NAT with any other cone type falls through to a NAT
    // element.
    const bool localSym = localConn == SYMMETRIC_NAT, remoteSym = remoteConn == SYMMETRIC_NAT;
    if ((localSym && (remoteSym || remoteConn == IP_PORT_RESTRICTED)) || (localConn == IP_PORT_RESTRICTED && remoteSym))
        return plan;
    if (!external) return plan;
    plan.result = 0;
    // The ELEM_NAT kind makes StartConnector use a UDP NAT connector over natAcceptor_ instead of
    // a plain connector.
    ConnectWay nat = basic(TRANSPORT_RELIABLE_UDP_MSGS, *external, false);
    nat.kind = ELEM_NAT;
    plan.ways.push_back(nat);
    return plan;
}

// Stable means the member joined more than stableAge seconds before server time. A neighbour
// without a member counts a join time of 0, so it is stable as soon as svrSec exceeds stableAge.
bool NeighborOrder::Stable(const CKplNeighbor* n) const {
    const CKplMember* m = n->GetMember();
    const int64_t join = m ? int64_t(m->GetJoinTime()) : 0;
    return svrSec - join > stableAge;
}

// Stable neighbours come before unstable ones. Within each group, the lower RTT comes first.
bool NeighborOrder::operator()(const CKplNeighbor* a, const CKplNeighbor* b) const {
    const bool sa = Stable(a), sb = Stable(b);
    if (sa && !sb) return true;
    if (sb && !sa) return false;
    return a->GetRtt() < b->GetRtt();
}

// Inserts before the first element that n strictly precedes. Equal elements therefore keep their
// arrival order, with n placed after the equals already present.
void InsertNeighborInOrder(std::vector<CKplNeighbor*>& list, CKplNeighbor* n, const NeighborOrder& order) {
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (order(n, *it)) {
            list.insert(it, n);
            return;
        }
    }
    list.push_back(n);
}

// An insertion sort built on InsertNeighborInOrder. It is quadratic, but it keeps ties in their
// input order.
void SortNeighborList(std::vector<CKplNeighbor*>& list, const NeighborOrder& order) {
    std::vector<CKplNeighbor*> sorted;
    sorted.reserve(list.size());
    for (CKplNeighbor* n : list) InsertNeighborInOrder(sorted, n, order);
    list.swap(sorted);
}

// The proxy and HTTPS-port readers are stored as callables and only invoked later, in
// ConnectMember and Start. reserve presizes the neighbour table for about 50 entries.
CKplNbrMaintainerImpl::CKplNbrMaintainerImpl(const ParamsRef& params)
    : CKplNbrMaintainer(params), rand_(tav::Random15), systemProxy_(ReadSystemProxy), httpsPort_(ReadHttpsPort) {
    nbrs_.reserve(50);
}

// Each acceptor first drops this object as its handler and is then closed. nbrs_ and walk_ hold
// only borrowed pointers and ids, so they are cleared before conns_ releases the records it owns.
CKplNbrMaintainerImpl::~CKplNbrMaintainerImpl() {
    for (Acceptor* a : {natAcceptor_, tcpAcceptor_, httpsAcceptor_})
        if (a) {
            a->remove_handler(this);
            a->close();
        }
    nbrs_.clear();
    walk_.clear();
    for (CKplNeighborImpl*& rec : conns_) P2F_RELEASE(rec);
    conns_.clear();
    P2F_RELEASE(natAcceptor_);
    P2F_RELEASE(tcpAcceptor_);
    P2F_RELEASE(httpsAcceptor_);
    P2F_RELEASE(tsAddr_);
    cancel_handler_timer(checkTimer_);
    // Connections closing after this one goes still report to their handlers.
    if (Net_Event_Dispatcher* d = get_net_event_dispatcher()) d->remove_handler_everywhere(this);
    if (Event_Engine* engine = get_event_engine()) engine->detach_handler(this);
    log_trace("CKplNbrMaintainerImpl destroyed");
}

// On a missing acceptor or a failed open, kept is zeroed, so the stored local address reads as all
// zeros. boundTrace is used as a format string that takes exactly one %s.
void CKplNbrMaintainerImpl::OpenAcceptor(Acceptor*& acceptor, const INet_Addr& at, INet_Addr& kept,
                                         const char* boundTrace, const char* failTrace) {
    if (!acceptor || acceptor->open(at, this, false, kBacklog) != 0) {
        kept = INet_Addr(0, uint32_t(0));
        log_trace("%s", failTrace);
        return;
    }
    // Opening registered the maintainer for the new connections.
    acceptor->get_local_addr(kept);
    log_trace(boundTrace, kept.to_std_string().c_str());
}

// Can run again after Stop: acceptors are created only while their pointer is null, and existing
// ones are reopened. The HTTPS acceptor exists only when the configured port is nonzero. A null
// routing manager passes a null router to the NAT acceptor.
int CKplNbrMaintainerImpl::Start(CKplPeerMsgRoutingMgr* routing, CKplMemberMaintainer* members,
                                 CKplPeerMsgFlooder* flooder, CKplPeerStrmScheduler* scheduler,
                                 CKplPeerEventHandler* handler) {
    stopped_ = false;
    routing_ = routing;
    members_ = members;
    flooder_ = flooder;
    scheduler_ = scheduler;
    handler_ = handler;
    App_Layer_Msg_Routing_Mgr* router = routing_ ? routing_->GetRouter() : nullptr;
    if (!natAcceptor_) natAcceptor_ = create_udp_nat_acceptor(TRANSPORT_RELIABLE_UDP_MSGS, router, PeerDomain(), nullptr, nullptr);
    if (!tcpAcceptor_) tcpAcceptor_ = create_acceptor(TRANSPORT_STREAM_MSGS, PeerDomain(), nullptr, nullptr);
    const uint16_t httpsPort = httpsPort_ ? httpsPort_() : 0;
    if (!httpsAcceptor_ && httpsPort != 0)
        httpsAcceptor_ = create_tunnel_acceptor(TRANSPORT_STREAM_MSGS, PeerDomain(), nullptr, nullptr);
    const INet_Addr any(0, uint32_t(0));
    OpenAcceptor(natAcceptor_, any, localUdp_, "udp addr %s bound", "unable to bind udp addr");
    OpenAcceptor(tcpAcceptor_, any, localTcp_, "tcp addr %s bound", "unable to bind TCP port");
    if (httpsPort != 0)
        OpenAcceptor(httpsAcceptor_, INet_Addr(httpsPort, uint32_t(0)), localHttps_, "https addr %s bound",
                     "unable to bind https 443 port");
    if (Event_Engine* engine = get_event_engine()) {
        // A repeating one-second timer tagged kCheckTimer. on_timer turns each tick into a
        // CheckSupervisors call.
        auto* timer = new Timer(Time_Value::from_sec(1), Time_Value::from_sec(1), -1, kCheckTimer);
        checkTimer_ = engine->schedule_timer(timer, this, 0);
        // Drops this function's own reference once the timer is scheduled. The timer is afterwards
        // addressed through the id in checkTimer_.
        timer->remove_ref();
    }
    return 0;
}

// The order matters. Quit returns at once when stopped_ is set, so stopped_ is set only after
// Quit. The collaborator pointers are cleared last, because Quit's flood and NotifyConnectServer
// still use them.
void CKplNbrMaintainerImpl::Stop() {
    if (stopped_) return;
    for (Acceptor* a : {natAcceptor_, tcpAcceptor_, httpsAcceptor_})
        if (a) a->stop();
    // A seed peer hands its position to its best neighbour before it goes.
    BeginNeighbors();
    // Only the first P2P server neighbour found triggers a hand-over, with handOver set to 1.
    while (CKplNeighbor* n = NextNeighbor()) {
        if (n->IsP2PServer()) {
            NotifyConnectServer(uint32_t(n->GetMemberId()), 1);
            break;
        }
    }
    Quit();
    stopped_ = true;
    cancel_handler_timer(checkTimer_);
    routing_ = nullptr;
    members_ = nullptr;
    flooder_ = nullptr;
    scheduler_ = nullptr;
    handler_ = nullptr;
}

// Floods a quit through the flooder, then closes each neighbour connection. Removal from the
// tables happens later, through on_disconn or RemoveNeighbor.
void CKplNbrMaintainerImpl::Quit() {
    if (stopped_) return;
    const auto payload = BuildByeQuit(OwnId());
    if (flooder_) {
        // adopt takes over the reference that new created, so the block is freed when block goes
        // out of scope.
        Ref<Data_Block> block = Ref<Data_Block>::adopt(new Data_Block);
        block->assign(payload.data(), int32_t(payload.size()));
        flooder_->Flood(MSG_QUIT, block.get(), 2);
    }
    BeginNeighbors();
    while (CKplNeighbor* n = NextNeighbor())
        if (Msg_Connection* c = n->GetConnection()) c->close(true, true);
}

// The new address gains a reference before the old one is released. Passing the pointer that is
// already held therefore cannot free it in between.
void CKplNbrMaintainerImpl::SetChannel(const KplUuid& channel, CKplTrackingSvrAddr* tsAddr) {
    if (stopped_) return;
    if (auto params = LockParams()) params->SetChannelUuid(channel);
    if (tsAddr) P2F_ADD_REF(tsAddr);
    P2F_RELEASE(tsAddr_);
    tsAddr_ = tsAddr;
}

// Reports zero after Stop even though nbrs_ may still hold entries.
int CKplNbrMaintainerImpl::GetNeighborCount() const { return stopped_ ? 0 : int(nbrs_.size()); }

std::vector<Connection*> CKplNbrMaintainerImpl::GetNeighborConnections() const {
    std::vector<Connection*> out;
    if (stopped_) return out;
    for (auto& [id, n] : nbrs_)
        if (n->GetConnection()) out.push_back(n->GetConnection());
    return out;
}

CKplNeighbor* CKplNbrMaintainerImpl::FindNeighbor(int memberId) const {
    if (stopped_) return nullptr;
    auto it = nbrs_.find(memberId);
    return it == nbrs_.end() ? nullptr : it->second;
}

// Connection ids index conns_ directly. Negative or out-of-range ids give null, as does a slot
// whose record was released.
CKplNeighborImpl* CKplNbrMaintainerImpl::Record(int32_t connId) const {
    if (connId < 0 || size_t(connId) >= conns_.size()) return nullptr;
    return conns_[size_t(connId)];
}

CKplNeighbor* CKplNbrMaintainerImpl::GetNeighborByConn(int32_t connId) const {
    return stopped_ ? nullptr : Record(connId);
}

// A member id of -1 means that no member has been set on the record yet. A record whose member id
// maps to a different record, such as a second connection, is not admitted.
bool CKplNbrMaintainerImpl::Admitted(const CKplNeighborImpl* rec) const {
    if (!rec || rec->GetMemberId() == -1) return false;
    auto it = nbrs_.find(rec->GetMemberId());
    return it != nbrs_.end() && it->second == rec;
}

// Takes a snapshot of the member ids, and NextNeighbor looks each one up again. Neighbours removed
// during a walk are therefore skipped instead of invalidating it. All walks share one cursor, so
// any call that reaches BeginNeighbors restarts a walk already in progress.
void CKplNbrMaintainerImpl::BeginNeighbors() {
    walk_.clear();
    walkAt_ = 0;
    if (stopped_) return;
    for (auto& [id, n] : nbrs_) walk_.push_back(id);
}

CKplNeighbor* CKplNbrMaintainerImpl::NextNeighbor() {
    if (stopped_) return nullptr;
    while (walkAt_ < walk_.size()) {
        auto it = nbrs_.find(walk_[walkAt_++]);
        if (it != nbrs_.end()) return it->second;
    }
    return nullptr;
}

bool CKplNbrMaintainerImpl::IsSeedPeer() const { return members_ && members_->IsSeedPeer(); }

// Returns the all-ones id when there are no params or no local member.
uint32_t CKplNbrMaintainerImpl::OwnId() const {
    auto params = LockParams();
    CKplMemberImpl* local = params ? params->LocalMember<CKplMemberImpl>() : nullptr;
    return local ? local->GetPeerId() : 0xFFFFFFFFu;
}

// Values outside the field ranges become 0 instead of wrapping: an average of 300 hops is sent as
// 0, and 12.7 is sent as 12.
NeighborStatus CKplNbrMaintainerImpl::OwnStatus() const {
    NeighborStatus s;
    const double hops = scheduler_ ? scheduler_->GetAvgHopCount() : 0;
    const double rate = scheduler_ ? scheduler_->GetOutgoingRate() : 0;
    s.avgHopCount = uint8_t(hops > 0 && hops < 256 ? int(hops) : 0);
    s.outgoingRate = uint16_t(rate > 0 && rate < 65536 ? int(rate) : 0);
    s.upCapacity = 0;
    s.percentage = 20;
    return s;
}

// Falls back to an empty record and a default channel uuid when params or the local member are
// missing, so a message is always built.
std::vector<uint8_t> CKplNbrMaintainerImpl::PeerInfo() const {
    auto params = LockParams();
    CKplMemberImpl* local = params ? params->LocalMember<CKplMemberImpl>() : nullptr;
    const MemberRecord record = local ? local->GetRecord() : MemberRecord{};
    const KplUuid channel = params && params->ChannelUuid() ? *params->ChannelUuid() : KplUuid{};
    return BuildPeerInfo(OwnId(), record, OwnStatus(), channel);
}

// Grows conns_ to hold the id, filling the gap with nulls: id 7 with a size of 3 gives a size of
// 8. The slot takes over the caller's reference to rec and releases the previous one.
void CKplNbrMaintainerImpl::StoreRecord(int32_t connId, CKplNeighborImpl* rec) {
    if (connId < 0) return;
    if (size_t(connId) >= conns_.size()) conns_.resize(size_t(connId) + 1, nullptr);
    // A stale record under a reused id must not stay in the neighbour table.
    if (Admitted(conns_[size_t(connId)])) nbrs_.erase(conns_[size_t(connId)]->GetMemberId());
    P2F_RELEASE(conns_[size_t(connId)]);
    conns_[size_t(connId)] = rec;
}

void CKplNbrMaintainerImpl::SendBye(Connection* conn) {
    if (conn) SendNbrMsg(conn, MSG_BYE, BuildByeQuit(OwnId()), false, false);
}

void CKplNbrMaintainerImpl::SendToAllNeighbors(uint8_t type, const std::vector<uint8_t>& payload) {
    if (stopped_) return;
    BeginNeighbors();
    while (CKplNeighbor* n = NextNeighbor())
        if (Msg_Connection* c = n->GetConnection()) SendNbrMsg(c, type, payload, false, false);
}

// Holds its own reference so that the record outlives the handler callbacks, RemoveMember and
// CheckSupervisors. It releases the slot only if that slot still holds the same record, because
// those calls may have stored a new one there.
void CKplNbrMaintainerImpl::RemoveNeighbor(int32_t connId, bool removeMember) {
    if (stopped_) return;
    CKplNeighborImpl* found = Record(connId);
    if (!found) return;
    Ref<CKplNeighborImpl> rec(found);
    const bool admitted = Admitted(found);
    if (admitted) nbrs_.erase(found->GetMemberId());
    if (CKplMember* member = found->GetMember()) {
        // A record that never was the member's neighbour (a second connection) goes quietly.
        if (admitted) {
            member->SetNeighborFlag(false);
            log_trace("remove neighbor %d", found->GetMemberId());
            if (nbrHandler_) nbrHandler_->OnNbrRemoved(found);
            // Losing the server neighbour while this peer is seed gives up the seed position and
            // announces that to all neighbours.
            if (member->IsServer() && IsSeedPeer()) LoseSeedPosition();
        }
        if (removeMember && members_) members_->RemoveMember(member->GetPeerId());
    }
    // A neighbour that had been asked to supervise this peer frees its place. CheckSupervisors
    // then asks another neighbour right away.
    if (found->supervisor) {
        found->supervisor = false;
        --supervisorsChosen_;
        CheckSupervisors();
    }
    if (Record(connId) == found) P2F_RELEASE(conns_[size_t(connId)]);
}

void CKplNbrMaintainerImpl::DropNeighbor(int memberId) {
    if (stopped_) return;
    auto it = nbrs_.find(memberId);
    // Ignores an entry whose record now reports another member id than the key it is stored under.
    if (it == nbrs_.end() || it->second->GetMemberId() != memberId) return;
    Msg_Connection* conn = it->second->GetConnection();
    if (!conn) return;
    // Keeps the connection alive across the close. Its id is read before closing because
    // RemoveNeighbor needs it.
    Ref<Connection> hold(conn);
    const int32_t connId = conn->get_id();
    log_trace("drop nbr id %d", memberId);
    SendBye(conn);
    conn->close(true, false);
    RemoveNeighbor(connId, false);
}

// Below the target count, the connection is accepted with no eviction. At or above it, a slot is
// made by dropping a neighbour, chosen either as the idlest settled one or at random.
bool CKplNbrMaintainerImpl::JudgeAccept(CKplMember*) {
    if (stopped_) return false;
    auto params = LockParams();
    if (!params) return false;
    if (GetNeighborCount() < params->targetNbrCount) return true;
    log_trace("judge accept as neighbor");
    Event_Engine* engine = get_event_engine();
    const Time_Value now = engine ? engine->get_time() : Time_Value::now();
    // A neighbour is settled after twice the monitor window plus one second. For example, a
    // 10-second window gives 21 seconds connected before the neighbour competes as the idlest.
    const Time_Value settle = params->monitorWindow * 2.0 + Time_Value::from_sec(1);
    std::vector<int> candidates;
    CKplNeighbor* idlest = nullptr;
    int idlestRate = 0;
    BeginNeighbors();
    while (CKplNeighbor* n = NextNeighbor()) {
        // The P2P server is never evicted: dropping it would lose the seed position unannounced.
        if (!n->GetMember() || n->IsP2PServer()) continue;
        candidates.push_back(n->GetMemberId());
        const Time_Value since = n->GetConnectedSince();
        CKplNbrStrmInfo* info = n->GetStrmInfo();
        if (since == Time_Value::zero || !(since + settle < now) || !info) continue;
        // Idleness is the neighbour's sending plus receiving rate. The lowest rate among settled
        // neighbours with stream info wins.
        const int rate = int(info->GetSendingRate() + info->GetReceivingRate());
        if (!idlest || rate < idlestRate) {
            idlest = n;
            idlestRate = rate;
        }
    }
    const double incoming = scheduler_ ? scheduler_->GetIncomingRate() : 0;
    if (idlest && incoming > 0) {
        const double ratio = double(idlestRate) / incoming;
        log_trace("idlest nbr %u, snd & rcv rate %u kbps, total incoming rate %u, ratio %.2f",
                  unsigned(idlest->GetMemberId()), unsigned(idlestRate), unsigned(incoming), ratio);
        // Draws happen only as the clauses are reached. If Draw gives independent uniform values
        // in [0,1), the chance of dropping is 97.2% below a 0.01 ratio, 72% below 0.1 and 30%
        // otherwise. For example, 5 kbps against 1000 incoming gives a ratio of 0.005.
        if ((ratio < 0.01 && Draw() < 0.9) || (ratio < 0.1 && Draw() < 0.6) || Draw() < 0.3) {
            DropNeighbor(idlest->GetMemberId());
            return true;
        }
        return false;
    }
    // Reached when no neighbour is settled or the incoming rate is zero. A random non-server
    // candidate is then dropped.
    if (!candidates.empty()) {
        DropNeighbor(candidates[size_t(rand_()) % candidates.size()]);
        return true;
    }
    return false;
}

// When two connections join the same pair of peers, both ends keep the one started by the lower
// peer id. For example, own 5, remote 9 and a new outgoing connection give initiator 5, so the old
// neighbour is dropped. A return of true tells the caller to close the new connection.
bool CKplNbrMaintainerImpl::DropDuplicate(CKplMember* member, bool newIsOutgoing, int32_t newConnId) {
    CKplNeighbor* old = FindNeighbor(int(member->GetPeerId()));
    if (!old || old == Record(newConnId)) return false;
    const uint32_t own = OwnId(), remote = member->GetPeerId();
    const uint32_t newInitiator = newIsOutgoing ? own : remote;
    const bool keepNew = newInitiator == (own < remote ? own : remote);
    log_trace("second connection with neighbor %u, %s one closed", unsigned(remote), keepNew ? "old" : "new");
    if (!keepNew) return true;
    DropNeighbor(old->GetMemberId());
    return false;
}

int CKplNbrMaintainerImpl::on_timer(Timer* timer, const Time_Value&, Event_Arg) {
    if (!stopped_ && timer->get_user_id() == kCheckTimer) CheckSupervisors();
    return 0;
}

// Creates a record with no member for each accepted connection. It becomes a neighbour only if a
// later peer-info message from that connection passes OnPeerInfo. A negative connection id is left
// untracked.
int CKplNbrMaintainerImpl::on_new_conn(Acceptor*, Connection* conn) {
    if (stopped_ || !conn) return -1;
    INet_Addr remote;
    conn->get_peer_addr(remote);
    log_trace("accepted nbr, %s", remote.to_std_string().c_str());
    conn->register_handler(this, -1, 0);
    const int32_t id = conn->get_id();
    if (id < 0) return 0;
    if (!Record(id)) {
        auto* rec = P2F_NEW(CKplNeighborImpl, LockParams(), scheduler_, members_);
        rec->UpdateActiveTime();
        StoreRecord(id, rec);
    }
    return 0;
}

// Result of an outgoing attempt. Success admits the member at once, without JudgeAccept.
int CKplNbrMaintainerImpl::on_conn_cfm(Connector* connector, bool ok, Connection* conn) {
    if (stopped_) return 0;
    log_trace("check connected peer, %u", unsigned(ok));
    auto* member = dynamic_cast<CKplMemberImpl*>(members_ ? members_->FindMemberByConnector(connector) : nullptr);
    if (!member) {
        // Its member went meanwhile: nobody would ever use or close the connection.
        if (ok && conn) conn->close(true, false);
        return 0;
    }
    // The member's last reference may go with RemoveMember or when the connector is cleared, so it
    // is held for the rest of the call.
    Ref<CKplMemberImpl> hold(member);
    if (!ok || !conn || conn->get_id() < 0) {
        member->SetConnector(nullptr);
        // A failed attempt forgets the member unless it is already a neighbour over another
        // connection.
        if (!member->GetNeighborFlag() && members_) members_->RemoveMember(member->GetPeerId());
        return 0;
    }
    if (DropDuplicate(member, true, conn->get_id())) {
        SendBye(conn);
        conn->close(true, false);
        member->SetConnector(nullptr);
        return 0;
    }
    member->SetNeighborFlag(true);
    auto* rec = P2F_NEW(CKplNeighborImpl, LockParams(), scheduler_, members_);
    rec->UpdateActiveTime();
    StoreRecord(conn->get_id(), rec);
    rec->SetMember(member);
    if (rec->GetMemberId() != -1) nbrs_[rec->GetMemberId()] = rec;
    rec->SetConnection(conn);
    log_trace("new neighbor added:");
    if (nbrHandler_) nbrHandler_->OnNbrAdded(rec);
    // Ordinary peers get a peer-info notify, whose reply completes the exchange in OnPeerInfo. A
    // server instead gets the seed come-in that BecomeSeedPeer sends.
    if (!member->IsServer()) SendNbrMsg(conn, MSG_PEER_INFO_NOTIFY, PeerInfo(), false, false);
    rec->StartTimers();
    conn->register_handler(this, -1, 0);
    if (member->IsServer())
        BecomeSeedPeer(conn);
    else if (IsSeedPeer())
        SendNbrMsg(conn, MSG_SEED_PEER_STATE, BuildSeedPeerState(0, 1), false, false);
    log_trace("Member id %d connected", rec->GetMemberId());
    member->SetConnector(nullptr);
    return 0;
}

// self keeps the maintainer alive while a handler may drop its last reference. A negative block
// length is read as empty, and unknown types are ignored. Only the stopped case returns -1.
int CKplNbrMaintainerImpl::on_recv_msg(Connection* conn, Data_Block* block, uint8_t type) {
    if (stopped_) return -1;
    if (!conn || !block) return 0;
    const uint8_t* p = block->data();
    const size_t n = size_t(block->length() > 0 ? block->length() : 0);
    Ref<Object> self(this);
    switch (type) {
    case MSG_PEER_INFO_NOTIFY:
    case MSG_PEER_INFO_NOTIFY_REPLY:
        OnPeerInfo(conn, p, n, type == MSG_PEER_INFO_NOTIFY_REPLY);
        break;
    case MSG_BYE:
    case MSG_QUIT:
        OnByeQuit(conn, p, n, type == MSG_QUIT);
        break;
    case MSG_PING:
        OnPing(conn, p, n);
        break;
    case MSG_APP_DATA:
        if (handler_) handler_->OnFloodedMsg(p, int(n));
        break;
    case MSG_SUPERVISE:
        OnSupervise(conn, p, n);
        break;
    case MSG_P2P_SVR_SEED_VACANT:
        OnSeedVacant(conn);
        break;
    case MSG_CONNECT_P2P_SVR:
        OnConnectP2pSvr(p, n);
        break;
    case MSG_SEED_PEER_STATE:
        OnSeedPeerState(conn, p, n);
        break;
    default:
        break;
    }
    return 0;
}

// Checks run in order: parse, checksum, connection id, identity, channel (notify only), member
// identity, member upsert, duplicate, then admission. Every rejection removes the record and sends
// a bye before closing.
void CKplNbrMaintainerImpl::OnPeerInfo(Connection* conn, const uint8_t* p, size_t n, bool isReply) {
    // Shorter than the layout: nothing to read.
    const auto msg = ParsePeerInfo(p, n);
    if (!msg) return;
    if (!CheckByteOk(p, n)) {
        log_trace("WARNNING::crc error!!!![MSG_PEER_INFO_NOTIFY/MSG_PEER_INFO_NOTIFY_REPLY]");
        return;
    }
    const int32_t connId = conn->get_id();
    // An id that was never stored in conns_ means the connection was not set up through this
    // maintainer, so it is closed without a bye.
    if (connId < 0 || size_t(connId) >= conns_.size()) {
        conn->close(false, false);
        return;
    }
    // Held while it is refused: an admitted record would otherwise close its connection
    // as it goes, before the bye is out.
    Ref<CKplNeighborImpl> rec(Record(connId));
    // Refused: this peer itself, and a record that names another peer than its sender (this
    // one, or a member on a connection of its own), since the record is what the peer
    // becomes a member and neighbour under.
    const bool itself = msg->peerId == OwnId();
    if (itself || msg->record.PeerId() != msg->peerId) {
        RemoveNeighbor(connId, false);
        if (itself) {
            log_trace("neighbor connect itself?");
        } else {
            log_trace("peer %u introduced itself with the record of %u", unsigned(msg->peerId),
                      unsigned(msg->record.PeerId()));
        }
        SendBye(conn);
        conn->close(true, false);
        return;
    }
    if (!rec) return;
    rec->SetStatus(msg->status);
    auto params = LockParams();
    const std::optional<KplUuid> channel = params ? params->ChannelUuid() : std::nullopt;
    const bool sameChannel = channel && *channel == msg->channel;
    // Only a notify gets a reply, so each exchange ends after one round trip. A reply skips this
    // check but is still refused below when the channel differs.
    if (!isReply) {
        if (!sameChannel) {
            RemoveNeighbor(connId, true);
            log_trace("current channel %s", channel ? UuidText(*channel).c_str() : "");
            log_trace("peer connect with wrong channel %s", UuidText(msg->channel).c_str());
            SendBye(conn);
            conn->close(true, false);
            return;
        }
        SendNbrMsg(conn, MSG_PEER_INFO_NOTIFY_REPLY, PeerInfo(), false, false);
    }
    if (rec->GetMember() && rec->GetMemberId() != int(msg->record.PeerId())) {
        // Another peer than the member this connection belongs to.
        log_trace("recved peer id %d not match with %u, delete this member", int(msg->record.PeerId()),
                  unsigned(rec->GetMemberId()));
        RemoveNeighbor(connId, true);
        SendBye(conn);
        conn->close(true, false);
        return;
    }
    if (!members_) return;
    CKplMember* member = members_->FindMember(msg->record.PeerId());
    if (!member) {
        member = members_->AddMember(msg->record, msg->peerId);
    } else if (auto* impl = dynamic_cast<CKplMemberImpl*>(member)) {
        impl->UpdateRecord(msg->record);
    }
    if (auto* impl = dynamic_cast<CKplMemberImpl*>(member)) impl->status = NeighborStatus::From(msg->status);
    const int memberId = int(msg->record.PeerId());
    // This is the normal end for a reply on an outgoing connection, whose record on_conn_cfm
    // already admitted.
    if (nbrs_.count(memberId) && nbrs_[memberId] == rec.get()) return;
    if (member && DropDuplicate(member, false, connId)) {
        RemoveNeighbor(connId, false);
        SendBye(conn);
        conn->close(true, false);
        return;
    }
    // Another record is still this member's neighbour, as can happen when no member was found for
    // the duplicate check. This connection is left unadmitted and open.
    if (nbrs_.count(memberId)) return;
    // A peer id this peer removed before has no member to become a neighbour of.
    const bool accept = member && sameChannel && JudgeAccept(member);
    if (!accept) {
        RemoveNeighbor(connId, false);
        log_trace("reject neighbor");
        SendBye(conn);
        conn->close(true, false);
        return;
    }
    rec->SetMember(member);
    rec->SetConnection(conn);
    member->SetNeighborFlag(true);
    if (rec->GetMemberId() != -1) nbrs_[rec->GetMemberId()] = rec.get();
    if (nbrHandler_) nbrHandler_->OnNbrAdded(rec.get());
    log_trace("Member id %d accepted", rec->GetMemberId());
    rec->StartTimers();
    // Only a notify, meaning the remote dialed this peer, gets the seed state here. Outgoing
    // neighbours got it in on_conn_cfm.
    if (!isReply && IsSeedPeer()) SendNbrMsg(conn, MSG_SEED_PEER_STATE, BuildSeedPeerState(OwnId(), 1), false, false);
    CheckSupervisors();
}

// Runs even when the payload fails to parse. When the neighbour count ends below half the target,
// such as under 4 for a target of 8, more members are dialed.
void CKplNbrMaintainerImpl::OnByeQuit(Connection* conn, const uint8_t* p, size_t n, bool quit) {
    if (const auto sender = ParseByeQuit(p, n)) {
        if (!CheckByteOk(p, n)) {
            log_trace("WARNNING::crc error!!!![MSG_QUIT/MSG_BYE]");
            return;
        }
        CKplNeighborImpl* rec = Record(conn->get_id());
        // A bye or quit from the connection's own member removes the record. The member goes too
        // on a quit, or when a flooded quit was heard earlier.
        if (rec && rec->GetMember() && rec->GetMemberId() == int(*sender)) {
            if (!rec->quitHeard) log_trace("neighbor %d %s", int(*sender), quit ? "quit" : "bye");
            RemoveNeighbor(conn->get_id(), quit || rec->quitHeard);
        } else if (quit) {
            // A flooded quit often overtakes the neighbour's own copy (that one waits for a
            // retransmission, and the copy that comes second is dropped as a repeat): a
            // neighbour that quit must still leave as one, not later as a failure that the
            // tracking server would be told of. Its link stays until it ends, so what it sent
            // before quitting (a seed's hand-over) still arrives.
            auto it = nbrs_.find(int(*sender));
            Msg_Connection* own = it != nbrs_.end() && it->second->GetMemberId() == int(*sender)
                                      ? it->second->GetConnection()
                                      : nullptr;
            if (own && own != conn) {
                if (!it->second->quitHeard) log_trace("neighbor %d quit", int(*sender));
                it->second->quitHeard = true;
            } else {
                log_trace("member %d quit", int(*sender));
                if (members_) members_->RemoveMember(*sender);
            }
        }
    }
    auto params = LockParams();
    if (params && members_ && GetNeighborCount() < params->targetNbrCount / 2) members_->ConnectMembers();
}

// The reply is built from the ping's own bytes. Pings shorter than kPingSize are ignored.
void CKplNbrMaintainerImpl::OnPing(Connection* conn, const uint8_t* p, size_t n) {
    if (n < kPingSize) return;
    SendNbrMsg(conn, MSG_PING_REPLY, BuildPingReply(OwnId(), p), false, true);
}

// A neighbour asking this peer to supervise it. The stored key is what ReportFailure sends if that
// neighbour later fails.
void CKplNbrMaintainerImpl::OnSupervise(Connection* conn, const uint8_t* p, size_t n) {
    const auto key = ParseSuperviseKey(p, n);
    CKplNeighborImpl* rec = Record(conn->get_id());
    if (!key || !rec) return;
    rec->supervisedPeerKey = *key;
    rec->supervised = true;
    log_trace("supervise neighbor %d", rec->GetMemberId());
}

void CKplNbrMaintainerImpl::OnSeedPeerState(Connection* conn, const uint8_t* p, size_t n) {
    const auto seed = ParseSeedPeerState(p, n);
    CKplNeighborImpl* rec = Record(conn->get_id());
    if (!seed || !rec) return;
    if (rec->GetMember()) log_trace("nbr %d is seed peer", rec->GetMemberId());
    rec->SetSeedPeer(*seed);
}

// Only a P2P server neighbour can announce a vacant seed. The position then passes to the best
// neighbour with handOver set to 0.
void CKplNbrMaintainerImpl::OnSeedVacant(Connection* conn) {
    log_trace("recv MSG_P2P_SVR_SEED_VACANT");
    CKplNeighborImpl* rec = Record(conn->get_id());
    if (rec && rec->IsP2PServer()) NotifyConnectServer(uint32_t(rec->GetMemberId()), 0);
}

void CKplNbrMaintainerImpl::OnConnectP2pSvr(const uint8_t* p, size_t n) {
    const auto msg = ParseConnectP2pSvr(p, n);
    if (!msg) return;
    if (IsSeedPeer()) {
        log_trace("already become seed peer");
        return;
    }
    // Once set, handOver_ stays 1 and goes out in every later seed come-in message.
    if (msg->handOver != 0) handOver_ = 1;
    auto* member = dynamic_cast<CKplMemberImpl*>(members_ ? members_->FindMember(msg->serverId) : nullptr);
    // The call is skipped unless the server is known, not yet a neighbour and has no attempt
    // pending. The attempt time is stamped even when ConnectMember fails.
    if (!member || member->GetNeighborFlag() || !member->IsServer() || member->GetConnector()) return;
    log_trace("connect to server peer %d", int(member->GetPeerId()));
    ConnectMember(member);
    member->lastConnectAttempt = Time_Value::now();
}

// Picks the highest-scoring neighbour that is neither a server nor a seed. Ties keep the first one
// in walk order, and a negative score is never picked.
void CKplNbrMaintainerImpl::NotifyConnectServer(uint32_t serverId, uint8_t handOver) {
    if (stopped_) return;
    CKplNeighborImpl* best = nullptr;
    int bestScore = -1;
    BeginNeighbors();
    while (CKplNeighbor* n = NextNeighbor()) {
        auto* nbr = dynamic_cast<CKplNeighborImpl*>(n);
        if (!nbr || nbr->IsP2PServer() || nbr->IsSeedPeer()) continue;
        const int score = nbr->GetScore();
        if (score > bestScore) {
            best = nbr;
            bestScore = score;
        }
    }
    if (!best) return;
    log_trace("notify peer %d to connect server", best->GetMemberId());
    if (Msg_Connection* c = best->GetConnection())
        SendNbrMsg(c, MSG_CONNECT_P2P_SVR, BuildConnectP2pSvr(OwnId(), serverId, handOver), false, false);
}

// Runs each second and after admissions and removals. It asks neighbours, in NeighborOrder, to
// supervise this peer until supervisorLimit are chosen. For example, a limit of 2 with 1 already
// chosen sends one more request.
void CKplNbrMaintainerImpl::CheckSupervisors() {
    if (stopped_) return;
    auto params = LockParams();
    if (!params) return;
    if (supervisorsChosen_ >= params->supervisorLimit || GetNeighborCount() < 1) return;
    std::vector<CKplNeighbor*> list;
    BeginNeighbors();
    while (CKplNeighbor* n = NextNeighbor()) list.push_back(n);
    NeighborOrder order;
    order.svrSec = params->GetSvrTime().sec();
    order.stableAge = params->orderingAge.sec();
    SortNeighborList(list, order);
    for (CKplNeighbor* n : list) {
        auto* nbr = dynamic_cast<CKplNeighborImpl*>(n);
        if (!nbr || nbr->IsP2PServer() || nbr->supervisor || !nbr->GetConnection()) continue;
        SendNbrMsg(nbr->GetConnection(), MSG_SUPERVISE, BuildSupervise(OwnId(), params->peerKey), false, true);
        log_trace("supervised by neighbor %d", nbr->GetMemberId());
        nbr->supervisor = true;
        if (++supervisorsChosen_ >= params->supervisorLimit) break;
    }
}

// The come-in message carries handOver_, which is 1 only when an earlier connect order asked for a
// hand-over.
void CKplNbrMaintainerImpl::BecomeSeedPeer(Connection* conn) {
    auto params = LockParams();
    if (!params) return;
    CKplMemberImpl* local = params->LocalMember<CKplMemberImpl>();
    NeighborStatus s = OwnStatus();
    const auto payload = BuildSeedComeIn(local ? local->GetRecord() : MemberRecord{},
                                         params->ChannelUuid().value_or(KplUuid{}), s, handOver_);
    SendNbrMsg(conn, MSG_SEED2PS_COME_IN, payload, false, false);
    log_trace("send MSG_SEED2PS_COME_IN to p2p server");
    if (members_) members_->SetSeedPeer(true);
    log_trace("connected with p2p svr, is seed peer: true");
    SendToAllNeighbors(MSG_SEED_PEER_STATE, BuildSeedPeerState(0, 1));
}

void CKplNbrMaintainerImpl::LoseSeedPosition() {
    log_trace("disconnect with p2p svr, is seed peer: false");
    if (members_) members_->SetSeedPeer(false);
    SendToAllNeighbors(MSG_SEED_PEER_STATE, BuildSeedPeerState(0, 0));
}

// Needs the tracking-server address from SetChannel, and does nothing without it. Sends this
// peer's id and key along with the failed neighbour's id and supervised key.
void CKplNbrMaintainerImpl::ReportFailure(CKplNeighborImpl* rec) {
    auto params = LockParams();
    if (!params || !tsAddr_) return;
    CKplMemberImpl* local = params->LocalMember<CKplMemberImpl>();
    auto payload = BuildTsNbrFailure(params->ChannelUuid().value_or(KplUuid{}), local ? local->GetPeerId() : 0,
                                     params->peerKey, uint32_t(rec->GetMemberId()), rec->supervisedPeerKey);
    auto* send = P2F_NEW(CKplSendToTs, params);
    send->Send(tsAddr_, TS_NBR_FAILURE, std::move(payload), -1, 3);
    P2F_RELEASE(send);
}

// The record loses its connection before any removal.
int CKplNbrMaintainerImpl::on_disconn(Connection* conn, int reason) {
    if (stopped_ || !conn) return 0;
    log_trace("on disconn");
    const int32_t connId = conn->get_id();
    CKplNeighborImpl* found = Record(connId);
    if (found) {
        Ref<CKplNeighborImpl> rec(found);
        rec->SetConnection(nullptr);
        // A neighbour whose quit was heard by flood leaves as a quit, member included, and is
        // never reported.
        if (rec->quitHeard) {
            RemoveNeighbor(connId, true);
            return 0;
        }
        // Anything but a close of this side's own: the neighbour is gone.
        if (reason != DISCONN_LOCAL && rec->GetMember() && Admitted(found) && !rec->IsP2PServer()) {
            if (rec->supervised) {
                log_trace("neighbor %d failure", rec->GetMemberId());
                // The all-ones key is not reported. Such a neighbour falls through to a plain
                // removal that keeps its member.
                if (rec->supervisedPeerKey != 0xFFFFFFFFu) {
                    ReportFailure(found);
                    RemoveNeighbor(connId, true);
                    return 0;
                }
            }
        }
    }
    RemoveNeighbor(connId, false);
    if (reason == DISCONN_LOCAL) log_trace("!!! in quitting,  neighbor cnt %u", unsigned(GetNeighborCount()));
    return 0;
}

// In the mixed branch the result is always 0. When no element was added, no connect is tried and
// the member is left without a connector.
int CKplNbrMaintainerImpl::StartConnector(CKplMemberImpl* member, const ConnectPlan& plan) {
    auto params = LockParams();
    if (plan.mixed) {
        Mixed_Connector* mixed = create_mixed_connector(PeerDomain(), nullptr, nullptr);
        if (!mixed) return 0;
        for (const ConnectWay& w : plan.ways) {
            const Time_Value* deadline = w.deadline ? &kThreeSeconds : nullptr;
            Elem_Connector* e = nullptr;
            if (w.kind == ELEM_TUNNEL)
                e = new Elem_Tunnel_Connector(w.transport, w.target, deadline, Net_Addr::any(), false,
                                              w.proxy ? &*w.proxy : nullptr, w.account ? w.account->c_str() : nullptr, 2);
            else
                e = new Elem_Basic_Connector(w.transport, w.target, deadline, Net_Addr::any(), false);
            mixed->add_element(e);
            // Drops this function's own reference to the element after adding it to the mixed
            // connector.
            e->remove_ref();
        }
        if (mixed->element_count() > 0) {
            member->SetConnector(mixed);
            if (mixed->connect(this) != 0) member->SetConnector(nullptr);
        }
        mixed->remove_ref();
        return 0;
    }
    // A non-mixed plan carries exactly one way. ConnectMember only calls this with a non-empty
    // plan.
    const ConnectWay& w = plan.ways.front();
    Connector* c = nullptr;
    if (w.kind == ELEM_NAT) {
        CKplMemberImpl* local = params ? params->LocalMember<CKplMemberImpl>() : nullptr;
        const INet_Addr* own = local ? local->GetExternalUdpAddr() : nullptr;
        // The NAT connector works over the NAT acceptor's socket and advertises this peer's
        // external UDP address.
        c = create_udp_nat_connector(w.transport, natAcceptor_, member->GetHostId(),
                                     routing_ ? routing_->GetRouter() : nullptr, own, PeerDomain(), nullptr, nullptr);
    } else {
        c = create_connector(w.transport, PeerDomain(), nullptr, nullptr);
    }
    if (!c) return -1;
    member->SetConnector(c);
    int rc = 0;
    // A connector that refuses to start reports nothing: the attempt ends here.
    if (c->connect(w.target, this, nullptr, Net_Addr::any(), false) != 0) {
        member->SetConnector(nullptr);
        rc = -1;
    }
    c->remove_ref();
    return rc;
}

// Returns -1 when stopped, on a bad member, without a local member or when planning fails. It
// returns 0 for a plan with no ways, where no attempt is made.
int CKplNbrMaintainerImpl::ConnectMember(CKplMember* member) {
    if (stopped_) return -1;
    auto* remote = dynamic_cast<CKplMemberImpl*>(member);
    if (!remote) return -1;
    log_trace("connect member id %d", int(remote->GetPeerId()));
    auto params = LockParams();
    CKplMemberImpl* local = params ? params->LocalMember<CKplMemberImpl>() : nullptr;
    if (!local) return -1;
    const bool mayTunnel = remote->IsServer();
    // The system proxy is read only when the remote is a server. Otherwise the zero address goes
    // in, which PlanConnect treats as no proxy.
    const INet_Addr systemProxy = mayTunnel && systemProxy_ ? systemProxy_() : INet_Addr(0, uint32_t(0));
    const ConnectPlan plan = PlanConnect(*local, *remote, params->proxyAddr, params->proxyAccount, systemProxy);
    if (plan.result != 0) return -1;
    if (plan.ways.empty()) return 0;
    return StartConnector(remote, plan);
}

}  // namespace KPL_P2P
