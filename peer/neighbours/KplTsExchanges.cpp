/*
 * Runs the short exchanges with the tracking server on the engine thread. CKplTrackingSvrConnector
 * builds a round of connection elements, retries failed rounds up to its try limit and hands
 * exactly one on_conn_cfm to its owner. CKplLoginToTs, CKplGetPeersFromTs and CKplSendToTs each
 * create such a connector, send one message on the connection it yields, and then close,
 * unregister and drop the self reference that Hold took. TsLastSuccessAddr is the only state
 * shared between rounds: a success writes it, and the next round reads it to choose its order.
 * Because Finish may destroy the object, callers take a Ref<Object> first.
 */
#include "peer/neighbours/KplTsExchanges.h"

#include <algorithm>

#include "peer/neighbours/KplMember.h"
#include "net/core/Event_Engine.h"
#include "net/tunnel/Mixed_Connector.h"
#include "net/core/Net_Event_Dispatcher.h"
#include "net/tunnel/Net_Factories.h"
#include "net/tunnel/System_Proxy.h"
#include "net/tunnel/Tunnel_Factories.h"
#include "net/core/Trace.h"

namespace KPL_P2P {

namespace {

// Each element of a round, plain or tunnelled, gets this long to connect before the mixed
// connector moves on.
constexpr int64_t kConnectTimeoutMs = 3000;
// The pack rate from the reply is raised to this floor in Apply. For example, 25 becomes 40, while
// 500 is kept as it is.
constexpr int kMinPackRate = 40;
// The pack rate sizes the scheduler's packet ring; a larger claim is cut.
constexpr int kMaxPackRate = 1000;

// Used for log output only. The port is 0 because only the dotted address is printed.
std::string IpText(uint32_t ip) { return INet_Addr(0, ip).get_host_addr(); }

// The caller receives the only reference to the new block. SendMsg adopts it.
Data_Block* MakeBlock(const std::vector<uint8_t>& bytes) {
    auto* b = new Data_Block;
    b->assign(bytes.data(), int32_t(bytes.size()));
    return b;
}

// Returns -1 when the connection does not carry messages, and send's result otherwise. The adopted
// reference is dropped when the function returns, whether or not the send succeeds.
int SendMsg(Connection* conn, uint8_t type, const std::vector<uint8_t>& payload) {
    auto* msgs = dynamic_cast<Msg_Connection*>(conn);
    if (!msgs) return -1;
    Ref<Data_Block> block = Ref<Data_Block>::adopt(MakeBlock(payload));
    return msgs->send(type, block.get());
}

// The round's connection: a mixed connector over the elements in their order, direct ones
// as message connections, tunnels as HTTPS tunnels carrying messages, 3 s each. Null when
// it cannot start.
Mixed_Connector* StartTsRound(const std::vector<TsConnectElement>& elements, Object* handler) {
    Mixed_Connector* m = create_mixed_connector(Net_Domain::default_domain(), nullptr, nullptr);
    if (!m) return nullptr;
    const Time_Value timeout = Time_Value::from_msec(kConnectTimeoutMs);
    for (const TsConnectElement& e : elements) {
        Elem_Connector* element =
            e.tunnel ? static_cast<Elem_Connector*>(P2F_NEW(Elem_Tunnel_Connector, TRANSPORT_STREAM_MSGS, e.target,
                                                            &timeout, Net_Addr::any(), false, &e.proxy,
                                                            e.proxyAuth.empty() ? nullptr : e.proxyAuth.c_str(), 2))
                     : P2F_NEW(Elem_Basic_Connector, TRANSPORT_STREAM_MSGS, e.target, &timeout, Net_Addr::any(), false);
        // The element's reference from P2F_NEW is dropped once m has the element.
        m->add_element(element);
        element->remove_ref();
    }
    // A connect that does not start releases the connector. The null result counts as a failed
    // round for the caller.
    if (m->connect(handler) != 0) {
        m->remove_ref();
        return nullptr;
    }
    return m;
}

}  // namespace

// Gives no address when the system proxy cannot be read, when its text does not parse, or when it
// parses to IP 0.
std::optional<INet_Addr> ReadSystemProxyAddr() {
    char server[64] = {};
    int32_t enabled = 0;
    if (read_system_proxy(server, sizeof server, &enabled) != 0) return std::nullopt;
    INet_Addr addr;
    if (addr.string_to_addr(server) != 0 || addr.get_ip() == 0) return std::nullopt;
    return addr;
}

std::vector<TsConnectElement> TsConnectElements(const CKplTrackingSvrAddr& addr, const CKplPeerGlobalParams& params,
                                                const INet_Addr& lastSuccess,
                                                const std::optional<INet_Addr>& systemProxy) {
    // The plain element is in every round. The tunnels depend on which proxies are known.
    TsConnectElement basic;
    basic.target = addr.TcpAddr();
    std::vector<TsConnectElement> tunnels;
    if (params.proxyAddr) {
        TsConnectElement t;
        t.tunnel = true;
        t.target = addr.Port443Addr();
        t.proxy = *params.proxyAddr;
        // With no account, the auth string stays empty, and StartTsRound passes null instead.
        t.proxyAuth = params.proxyAccount.value_or("");
        tunnels.push_back(t);
    }
    // The system proxy is skipped when its IP equals the configured proxy's IP. Ports are not
    // compared, so one proxy host is never tried twice in a round. No credentials are used for it.
    if (systemProxy && systemProxy->get_ip() != 0 &&
        !(params.proxyAddr && params.proxyAddr->get_ip() == systemProxy->get_ip())) {
        TsConnectElement t;
        t.tunnel = true;
        t.target = addr.Port443Addr();
        t.proxy = *systemProxy;
        tunnels.push_back(t);
    }
    std::vector<TsConnectElement> out;
    // For example, if the last success was Port443Addr and both proxies are set, the order is
    // configured tunnel, system tunnel, plain. Otherwise the order is plain, configured, system.
    // With no proxies the round is only the plain element.
    const bool tunnelFirst = lastSuccess == addr.Port443Addr();
    if (!tunnelFirst) out.push_back(basic);
    out.insert(out.end(), tunnels.begin(), tunnels.end());
    if (tunnelFirst) out.push_back(basic);
    return out;
}

// A function-local static, so every connector and every round reads and writes the same address.
// It starts as a default INet_Addr, which makes the plain element first until a tunnel succeeds.
INet_Addr& TsLastSuccessAddr() {
    static INet_Addr last;
    return last;
}

// ---------------------------------------------------------------------------------------

CKplTsObject::~CKplTsObject() {
    // Covers objects destroyed without Finish having run, so the dispatcher keeps no handler for a
    // freed object.
    if (Net_Event_Dispatcher* d = get_net_event_dispatcher()) d->remove_handler_everywhere(this);
}

// A second call does nothing, so only one self reference is ever taken. The close handler lets an
// engine stop release it too.
void CKplTsObject::Hold() {
    if (held_) return;
    held_ = true;
    add_ref();
    if (Event_Engine* engine = get_event_engine()) engine->add_close_handler(this);
}

// The dispatcher registration is dropped even when the object is not held. release comes last,
// because it may destroy the object.
void CKplTsObject::Finish() {
    if (Net_Event_Dispatcher* d = get_net_event_dispatcher()) d->remove_handler_everywhere(this);
    if (!held_) return;
    held_ = false;
    if (Event_Engine* engine = get_event_engine()) engine->remove_close_handler(this);
    release();
}

// The engine is stopping: only the self reference is dropped. The dispatcher registration is
// removed later in the destructor.
void CKplTsObject::handle_close() {
    if (!held_) return;
    held_ = false;
    release();
}

// ---------------------------------------------------------------------------------------

CKplTrackingSvrConnector::~CKplTrackingSvrConnector() {
    // A round still in progress is cancelled before the connector is released.
    if (connector_) connector_->cancel(false);
    P2F_RELEASE(connector_);
    P2F_RELEASE(addr_);
    log_trace("CKplTrackingSvrConnector destroyed");
}

int CKplTrackingSvrConnector::Connect(CKplTrackingSvrAddr* addr, Object* handler, int maxTries) {
    handler_ = handler;
    maxTries_ = maxTries;
    // The new address gets its reference before the old one is released. That way, passing the
    // same pointer again cannot free it in between.
    if (addr) P2F_ADD_REF(addr);
    P2F_RELEASE(addr_);
    addr_ = addr;
    // Hold comes before StartRound, because a round that fails to start calls on_conn_cfm at once,
    // and that may reach Finish.
    Hold();
    StartRound();
    return 0;
}

void CKplTrackingSvrConnector::StartRound() {
    auto params = LockParams();
    // Missing params or address are treated like a failed round, so they use up one try.
    if (!params || !addr_) {
        on_conn_cfm(nullptr, false, nullptr);
        return;
    }
    // The elements are rebuilt for every round, so a new last success or a changed system proxy
    // applies to the retry.
    elements_ = TsConnectElements(*addr_, *params, TsLastSuccessAddr(), ReadSystemProxyAddr());
    // The previous round's connector is released before it is replaced.
    P2F_RELEASE(connector_);
    connector_ = StartTsRound(elements_, this);
    if (!connector_) on_conn_cfm(nullptr, false, nullptr);
}

int CKplTrackingSvrConnector::on_conn_cfm(Connector*, bool ok, Connection* conn) {
    // Keeps this alive through the handler callback and Finish.
    Ref<Object> hold(this);
    if (ok && conn) {
        // Records which target connected. If it was the port-443 address, later rounds from any
        // connector put the tunnels first.
        if (auto* m = dynamic_cast<Mixed_Connector*>(connector_); m && m->get_connected_element())
            TsLastSuccessAddr() = m->get_connected_element()->get_target();
        log_trace("ts on_conn_cfm, obj id %u, addr %08x, handle %u", unsigned(conn->get_object_id()),
                  unsigned(uintptr_t(conn)), unsigned(conn->get_id()));
        // The owner receives a null connector and the connection. Each exchange below takes its
        // own reference to the connection.
        if (handler_) handler_->on_conn_cfm(nullptr, true, conn);
        Finish();
        return 0;
    }
    log_trace("connecting tracking server failed");
    // With maxTries 3, tries_ becomes 1 and then 2 after the first two failures, and each time a
    // new round starts. The third failure makes it 3, which is not below 3, so false is reported
    // after three rounds.
    ++tries_;
    if (tries_ < maxTries_ && addr_) {
        log_trace("retry to connect tracking server ...");
        StartRound();
        return 0;
    }
    if (handler_) handler_->on_conn_cfm(nullptr, false, nullptr);
    Finish();
    return 0;
}

// ---------------------------------------------------------------------------------------

CKplLoginToTs::CKplLoginToTs(const ParamsRef& params, CKplMemberMaintainer* members, CKplNbrMaintainer* nbrs,
                             CKplLoginToTsHandler* handler, const CachedPeerStatus* cached)
    : CKplTsObject(params), members_(members), nbrs_(nbrs), handler_(handler) {
    // The cached status goes into the login message. Apply later compares it with the external IP
    // from the reply.
    if (cached) cached_ = *cached;
    if (members_) P2F_ADD_REF(members_);
    if (nbrs_) P2F_ADD_REF(nbrs_);
}

CKplLoginToTs::~CKplLoginToTs() {
    P2F_RELEASE(connector_);
    P2F_RELEASE(addr_);
    P2F_RELEASE(members_);
    P2F_RELEASE(nbrs_);
    if (conn_) conn_->remove_ref();
    log_trace("CKplLoginToTs destroyed");
}

int CKplLoginToTs::Start(CKplTrackingSvrAddr* addr, const KplUuid& channel) {
    channel_ = channel;
    if (addr) P2F_ADD_REF(addr);
    addr_ = addr;
    Hold();
    // The exchange keeps the connector's P2F_NEW reference and releases it in the destructor. The
    // connector holds itself while it works.
    connector_ = P2F_NEW(CKplTrackingSvrConnector, LockParams());
    connector_->Connect(addr, this, 3);
    return 0;
}

int CKplLoginToTs::on_conn_cfm(Connector*, bool ok, Connection* conn) {
    if (!ok || !conn) {
        End(false);
        return 0;
    }
    // The exchange's own reference to the connection. End closes the connection and drops this
    // reference.
    conn->add_ref();
    conn_ = conn;
    conn->get_local_addr(local_);
    const INet_Addr udp = nbrs_ ? nbrs_->GetLocalUdpAddr() : INet_Addr();
    const INet_Addr tcp = nbrs_ ? nbrs_->GetLocalTcpAddr() : INet_Addr();
    const INet_Addr http = nbrs_ ? nbrs_->GetLocalHttpAddr() : INet_Addr();
    log_trace("Logging in, connected to Tracking Server, channel %s, local addr %s, udp pt %u, tcp pt %u, http pt %u",
              UuidText(channel_).c_str(), local_.to_std_string().c_str(), unsigned(udp.get_port()),
              unsigned(tcp.get_port()), unsigned(http.get_port()));
    const std::vector<uint8_t> login = BuildTsLogin(channel_, local_.get_ip(), udp.get_port(), tcp.get_port(),
                                                    http.get_port(), cached_ ? &*cached_ : nullptr);
    // Registering before sending lets the reply and a disconnect reach on_recv_msg and on_disconn.
    conn->register_handler(this, NET_MASK_RECV | NET_MASK_DISCONN, 0);
    SendMsg(conn, TS_LOGIN, login);
    return 0;
}

int CKplLoginToTs::on_recv_msg(Connection* conn, Data_Block* block, uint8_t type) {
    // Only the first usable reply is applied, and only one from this exchange's own connection.
    if (conn != conn_ || replied_) return 0;
    std::optional<TsLoginReply> reply =
        block ? ParseTsLoginReply(type, block->data(), size_t(std::max<int32_t>(block->length(), 0))) : std::nullopt;
    if (!reply) {
        // A reply that cannot be used is a failed login: the manager tries again.
        log_trace("bad login reply from tracking svr, type %u, length %d", unsigned(type),
                  block ? int(block->length()) : 0);
        End(false);
        return 0;
    }
    replied_ = true;
    Apply(*reply);
    End(true);
    return 0;
}

int CKplLoginToTs::on_disconn(Connection* conn, int) {
    if (conn != conn_) return 0;
    log_trace("tracking svr disconnected, login aborted");
    // The result follows replied_: a disconnect before any usable reply counts as a failed login.
    End(replied_);
    return 0;
}

void CKplLoginToTs::End(bool result) {
    // Finish may drop the last reference, so the object is held until End returns.
    Ref<Object> hold(this);
    if (Net_Event_Dispatcher* d = get_net_event_dispatcher()) d->remove_handler_everywhere(this);
    if (conn_) {
        conn_->close(true, false);
        conn_->remove_ref();
        conn_ = nullptr;
    }
    if (handler_) {
        // handler_ is cleared before the call, so a second End cannot report the result twice.
        CKplLoginToTsHandler* handler = handler_;
        handler_ = nullptr;
        handler->OnLoginResult(result);
    }
    Finish();
}

void CKplLoginToTs::Apply(const TsLoginReply& r) {
    auto params = LockParams();
    if (!params) return;
    log_trace("login reply received, peer id %d, peer key 0x%08x, join sec 0x%08x, net pos %.3f, pack rate %u, "
              "external ip %s, local addr %s",
              int(r.peerId), r.peerKey, r.svrSec, double(r.netPos), unsigned(r.packRate), IpText(r.externalIp).c_str(),
              local_.to_std_string().c_str());
    auto* local = params->LocalMember<CKplMemberImpl>();
    if (local) {
        local->SetPeerId(r.peerId);
        local->SetJoinTime(r.svrSec);
        local->SetNetPos(r.netPos);
        local->SetExternalIp(r.externalIp);
    }
    params->SetTimestamp(r.initTimestamp, Time_Value(r.initSvrSec, r.initSvrUsec));
    log_trace("\t init timestamp %u,init svr time %usec:%uusec", r.initTimestamp, r.initSvrSec, r.initSvrUsec);
    // Combined with the cut below, this keeps the rate in 40..1000. For example, 0 becomes 40 and
    // 5000 becomes 1000.
    int packRate = std::max<int>(r.packRate, kMinPackRate);
    if (packRate > kMaxPackRate) {
        log_trace("pack rate %d cut to %d", packRate, kMaxPackRate);
        packRate = kMaxPackRate;
    }
    params->SetPackRate(packRate);
    if (nbrs_) nbrs_->SetP2pServerAddr(INet_Addr(r.p2pServerPort, r.p2pServerIp));
    if (local) {
        // An external IP equal to the local socket address means the peer is public. Otherwise the
        // local address is recorded as the internal IP.
        if (r.externalIp == local_.get_ip()) {
            local->SetIpKind(PUBLIC_IP);
        } else {
            local->SetIpKind(NON_PUBLIC_IP);
            local->SetInternalIp(local_.get_ip());
        }
    }
    // The key is stored for later use; CKplGetPeersFromTs sends it with its request.
    params->peerKey = r.peerKey;
    if (members_)
        for (const MemberRecord& m : r.members) {
            log_trace("\tlogin reply, member told by ts, peer id %d", int(m.PeerId()));
            members_->AddMember(m, 0);
        }
    params->UpdateSvrTime(Time_Value(r.svrSec, r.svrUsec), 1);
    if (r.traceRoute && members_) members_->TraceRouteRes(*r.traceRoute);
    if (addr_) {
        // The primary UDP address takes the server's TCP IP with the port from the reply. The
        // secondary address takes both its IP and its port from the reply.
        addr_->PrimUdpAddr() = INet_Addr(r.primUdpPort, addr_->TcpAddr().get_ip());
        addr_->SecUdpAddr() = INet_Addr(r.secUdpPort, r.secUdpIp);
    }
    // The cached access type and upload capacity are reused only when the external IP has not
    // changed since they were cached.
    if (cached_ && local && cached_->externalIp == r.externalIp) {
        log_trace("cached status valid");
        local->SetAccessType(cached_->accessType);
        local->SetUpCapacity(cached_->uploadKbps);
    }
}

// ---------------------------------------------------------------------------------------

CKplGetPeersFromTs::CKplGetPeersFromTs(const ParamsRef& params, CKplMemberMaintainer* members)
    : CKplTsObject(params), members_(members) {
    if (members_) P2F_ADD_REF(members_);
}

CKplGetPeersFromTs::~CKplGetPeersFromTs() {
    P2F_RELEASE(connector_);
    P2F_RELEASE(members_);
    if (conn_) conn_->remove_ref();
    log_trace("CKplGetPeersFromTs destroyed");
}

int CKplGetPeersFromTs::Start(CKplTrackingSvrAddr* addr, const KplUuid& channel) {
    channel_ = channel;
    Hold();
    connector_ = P2F_NEW(CKplTrackingSvrConnector, LockParams());
    connector_->Connect(addr, this, 3);
    return 0;
}

int CKplGetPeersFromTs::on_conn_cfm(Connector*, bool ok, Connection* conn) {
    auto params = LockParams();
    if (!ok || !conn || !params) {
        log_trace("unable to connect with tracking svr to get peers");
        Finish();
        return 0;
    }
    conn->add_ref();
    conn_ = conn;
    INet_Addr local;
    conn->get_local_addr(local);
    log_trace("Get peers, connected to Tracking Server, channel %s, local addr %s", UuidText(channel_).c_str(),
              local.to_std_string().c_str());
    auto* member = params->LocalMember<CKplMemberImpl>();
    // With no local member, this all-ones id is sent in its place.
    const uint32_t id = member ? member->GetPeerId() : 0xFFFFFFFFu;
    conn->register_handler(this, NET_MASK_RECV | NET_MASK_DISCONN, 0);
    SendMsg(conn, TS_GET_PEERS, BuildTsGetPeers(channel_, id, params->peerKey));
    return 0;
}

int CKplGetPeersFromTs::on_recv_msg(Connection* conn, Data_Block* block, uint8_t type) {
    if (conn != conn_) return 0;
    auto params = LockParams();
    auto* member = params ? params->LocalMember<CKplMemberImpl>() : nullptr;
    const uint32_t own = member ? member->GetPeerId() : 0xFFFFFFFFu;
    // The peer's own id is given to the parser as well.
    auto records = block ? ParseTsGetPeersReply(type, block->data(), size_t(std::max<int32_t>(block->length(), 0)), own)
                         : std::nullopt;
    if (records) {
        log_trace("get peers reply received from ts");
        for (const MemberRecord& m : *records) {
            log_trace("\t get peers reply, member told by ts, peer id %d", int(m.PeerId()));
            if (members_) members_->AddMember(m, 0);
        }
    }
    // Any reply ends the exchange, whether it parsed or not.
    End();
    return 0;
}

int CKplGetPeersFromTs::on_disconn(Connection* conn, int) {
    if (conn != conn_) return 0;
    log_trace("disconnect with tracking server in CKplGetPeersFromTs");
    End();
    return 0;
}

void CKplGetPeersFromTs::End() {
    Ref<Object> hold(this);
    if (Net_Event_Dispatcher* d = get_net_event_dispatcher()) d->remove_handler_everywhere(this);
    if (conn_) {
        conn_->close(true, false);
        conn_->remove_ref();
        conn_ = nullptr;
    }
    Finish();
}

// ---------------------------------------------------------------------------------------

const Event_Type& EventSendToTsFinished::type() {
    // A function-local static, so every event of this kind carries the same type object.
    static const Event_Type t;
    return t;
}

CKplSendToTs::CKplSendToTs(const ParamsRef& params) : CKplTsObject(params) {}

CKplSendToTs::~CKplSendToTs() {
    P2F_RELEASE(connector_);
    if (conn_) conn_->remove_ref();
    log_trace("CKplSendToTs destroyed");
}

int CKplSendToTs::Send(CKplTrackingSvrAddr* addr, uint8_t type, std::vector<uint8_t> payload, int sendId,
                       int maxTries) {
    type_ = type;
    payload_ = std::move(payload);
    sendId_ = sendId;
    Hold();
    connector_ = P2F_NEW(CKplTrackingSvrConnector, LockParams());
    connector_->Connect(addr, this, maxTries);
    return 0;
}

int CKplSendToTs::on_conn_cfm(Connector*, bool ok, Connection* conn) {
    Ref<Object> hold(this);
    if (ok && conn) {
        log_trace("msg sending to tracking server");
        // The payload is cleared once it is handed to SendMsg. The handler is registered before
        // close, so the disconnect that close causes reaches on_disconn.
        SendMsg(conn, type_, payload_);
        payload_.clear();
        conn->add_ref();
        conn_ = conn;
        conn->register_handler(this, NET_MASK_RECV | NET_MASK_DISCONN, 0);
        conn->close(true, true);
    }
    log_trace("send msg to tracking svr, snd id %u", unsigned(sendId_));
    // Without a send id, or on failure, the exchange finishes at once. Otherwise it waits for
    // on_disconn.
    if (sendId_ == -1 || !ok || !conn) Finish();
    return 0;
}

int CKplSendToTs::on_disconn(Connection* conn, int reason) {
    if (conn != conn_) return 0;
    Ref<Object> hold(this);
    // Only a local disconnect, the one started by close, counts as completion and posts the event.
    // Any other disconnect just finishes.
    if (reason == DISCONN_LOCAL && sendId_ != -1) {
        log_trace("send msg to tracking svr finished");
        if (Event_Engine* engine = get_event_engine()) {
            // The event is handed to post, and the local reference is dropped right after.
            auto* ev = new EventSendToTsFinished(sendId_);
            engine->post(ev, 0);
            ev->remove_ref();
        }
    }
    Finish();
    return 0;
}

}  // namespace KPL_P2P
