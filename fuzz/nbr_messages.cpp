// What neighbours send a peer, handled by its running member and neighbour maintainers:
// connections come in or are confirmed going out, and every message reaches the
// maintainers (and the neighbours they made) through the framework's dispatcher, as a
// connection delivers it. After every step:
// - the own id (50) is never a member or a neighbour;
// - each admitted neighbour is a member (the member table's own record of it, flagged as
//   a neighbour) on an open connection of its own, found under that connection, and is the
//   peer at the other end (the member connected to, or a sender of an introduction on it);
// - the neighbour handler has heard each neighbour of the walk added once, and has heard
//   no other neighbour that was not removed; none is heard removed twice;
// - the member table stays bounded (its limit, plus one per connection at most);
// - what the peer introduces itself with names this peer.
// At the end every connection fails, and every neighbour heard added was heard removed.
// Input: records [u8 op][arguments...]; an input that ends early reads zeros.
//   0 a connection comes in               1 a pending connect attempt ends (u8 pick, u8 ok)
//   2 peer info (u8 conn, u8 flags, u8 sender, u8 record id, u8 access)
//   3 member table (u8 conn, u8 sender, u8 n, n x [u8 id, u8 access])
//   4 bye or quit (u8 conn, u8 quit, u8 id)
//   5 any message (u8 conn, u8 type, u8 fix check byte, u8 length, bytes); its reader
//     takes it only as its layout allows, and a refused status changes nothing
//   6 a connection fails (u8 conn, u8 reason)
//   7 a timer, or the next random draws (u8 what, u8 value)
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "FuzzCheck.h"
#include "common/ByteOrder.h"
#include "net/tunnel/Framework.h"
#include "net/tunnel/Net_Factories.h"
#include "peer/neighbours/KplMemberMaintainer.h"
#include "peer/neighbours/KplNbrMaintainerImpl.h"
#include "peer/neighbours/KplNbrMsg.h"
#include "peer/neighbours/tests/NbrTestSupport.h"

using namespace KPL_P2P;

namespace {

constexpr uint32_t kOwn = 50;
constexpr int kMaxMembers = 12;
constexpr size_t kMaxConns = 8;

// Ids 1..31, and now and then the own one.
uint32_t IdOf(uint8_t b) { return (b & 31) == 31 ? kOwn : uint32_t(b & 31) + 1; }

KplUuid Channel(uint8_t first) {
    KplUuid u;
    for (size_t i = 0; i < u.bytes.size(); ++i) u.bytes[i] = uint8_t(first + i);
    return u;
}

MemberRecord Record(uint32_t id, uint8_t access) {
    MemberRecord r;
    r.SetAccessType(access);
    r.SetPeerId(id);
    r.SetExternalIp(0x0A000000u | (id & 0xFF));
    r.SetExternalUdpPort(uint16_t(5000 + (id & 0xFF)));
    r.SetTcpPort(uint16_t(7000 + (id & 0xFF)));
    return r;
}

// What the peer says about itself names this peer.
void CheckSent(uint8_t type, const std::vector<uint8_t>& b) {
    if (type == MSG_PEER_INFO_NOTIFY || type == MSG_PEER_INFO_NOTIFY_REPLY) {
        const auto info = ParsePeerInfo(b.data(), b.size());
        FUZZ_CHECK(info && info->peerId == kOwn && info->record.PeerId() == kOwn, "an introduction names this peer");
    }
    if (type == MSG_BYE) FUZZ_CHECK(b.size() == 5 && tav::GetLe32(&b[1]) == kOwn, "a bye names this peer");
}

// The readers behind the handlers take a payload only as its layout allows.
void CheckReaders(uint8_t type, const std::vector<uint8_t>& b) {
    const uint8_t* p = b.empty() ? nullptr : b.data();
    const size_t n = b.size();
    switch (type) {
    case MSG_PEER_INFO_NOTIFY:
    case MSG_PEER_INFO_NOTIFY_REPLY:
        if (ParsePeerInfo(p, n)) FUZZ_CHECK(n >= kPeerInfoSize, "54 bytes at least");
        break;
    case MSG_BYE:
    case MSG_QUIT:
        if (ParseByeQuit(p, n)) FUZZ_CHECK(n == kByeQuitSize, "exactly 5 bytes");
        break;
    case MSG_SUPERVISE:
        if (ParseSuperviseKey(p, n)) FUZZ_CHECK(n >= kSuperviseSize, "9 bytes at least");
        break;
    case MSG_PING:
    case MSG_PING_REPLY:
        if (ParsePingTime(p, n)) FUZZ_CHECK(n >= kPingSize, "13 bytes at least");
        break;
    case MSG_PEER_CUR_STATUS:
        if (ParseCurStatus(p, n)) FUZZ_CHECK(n >= kCurStatusSize, "11 bytes at least");
        break;
    case MSG_CONNECT_P2P_SVR:
        if (ParseConnectP2pSvr(p, n)) FUZZ_CHECK(n == kConnectP2pSvrSize, "exactly 10 bytes");
        break;
    case MSG_SEED_PEER_STATE:
        if (ParseSeedPeerState(p, n)) FUZZ_CHECK(n == kSeedPeerStateSize, "exactly 6 bytes");
        break;
    case MSG_MEMBER_TABLE:
        if (auto t = ParseMemberTable(p, n)) {
            FUZZ_CHECK(n == kMemberTableHead + kMemberRecordSize * t->records.size(), "exactly n records");
            FUZZ_CHECK(uint64_t(tav::GetLe32(p + 5)) == t->records.size(), "n as sent");
        }
        break;
    default:
        break;
    }
}

// A recording message connection that the framework dispatches for; a close with
// notification is reported after the step, as the engine would.
class Conn : public test::RecConn {
public:
    explicit Conn(std::vector<Conn*>* reports) : reports_(reports) {}
    using RecConn::send;
    using RecConn::send_unreliable;
    int close(bool graceful, bool notify) override {
        const int rc = RecConn::close(graceful, notify);
        if (rc == 0 && notify) reports_->push_back(this);
        return rc;
    }
    int send(uint8_t type, Data_Block** blocks, int count) override {
        FUZZ_CHECK(!closed, "nothing is sent on a closed connection");
        return RecConn::send(type, blocks, count);
    }
    int send_unreliable(uint8_t type, Data_Block** blocks, int count, const Time_Value* wait) override {
        FUZZ_CHECK(!closed, "nothing is sent on a closed connection");
        return RecConn::send_unreliable(type, blocks, count, wait);
    }
    // The ids the far end has spoken as: the member connected to, the senders of its
    // introductions.
    std::set<uint32_t> speaks;

private:
    std::vector<Conn*>* reports_;
};

// The maintainer with its connect attempts kept here instead of going to the network;
// the input ends them.
class Nbrs : public CKplNbrMaintainerImpl {
public:
    using CKplNbrMaintainerImpl::CKplNbrMaintainerImpl;
    int ConnectMember(CKplMember* member) override {
        auto* m = dynamic_cast<CKplMemberImpl*>(member);
        if (IsStopped() || !m || m->GetConnector()) return -1;
        Ref<Connector> c = Ref<Connector>::adopt(
            create_connector(TRANSPORT_RELIABLE_UDP_MSGS, PeerDomain(), nullptr, nullptr));
        m->SetConnector(c.get());
        pending.push_back(c);
        return 0;
    }
    std::vector<Ref<Connector>> pending;
};

// The neighbours heard added and not yet removed. Like the scheduler, it holds no
// reference: a neighbour may go as soon as it is heard removed.
class Heard : public CKplNbrHandler {
public:
    int OnNbrAdded(CKplNeighbor* n) override {
        FUZZ_CHECK(present.insert(n).second, "a neighbour is heard added once");
        return 0;
    }
    int OnNbrRemoved(CKplNeighbor* n) override {
        FUZZ_CHECK(present.erase(n) == 1, "a neighbour is heard removed once, after it was added");
        return 0;
    }
    std::set<CKplNeighbor*> present;
};

struct Input {
    const uint8_t* at;
    const uint8_t* end;
    uint8_t Byte() { return at < end ? *at++ : 0; }
    bool Empty() const { return at >= end; }
};

struct Peer {
    Peer() {
        params = std::make_shared<CKplPeerGlobalParams>();
        params->maxMemberCount = kMaxMembers;
        members = new CKplMemberMaintainerImpl(params);
        params->LocalMember<CKplMemberImpl>()->UpdateRecord(Record(kOwn, MakeAccessType(PUBLIC_IP, OPEN_OR_FULL_CONE)));
        nbrs = new Nbrs(params);
        nbrs->SetHttpsPortReader([] { return uint16_t(0); });
        nbrs->SetSystemProxyReader([] { return INet_Addr(0, uint32_t(0)); });
        nbrs->SetRandom([this] { return draw; });
        members->SetRandom([this] { return draw; });
        members->Start(nbrs);
        nbrs->Start(nullptr, members, nullptr, nullptr, nullptr);
        nbrs->SetChannel(Channel(0xC0), nullptr);
        nbrs->SetNbrHandler(&heard);
    }
    ~Peer() {
        nbrs->Stop();
        members->Stop();
        nbrs->pending.clear();
        nbrs->remove_ref();
        members->remove_ref();
        for (Conn* c : conns) c->remove_ref();
    }

    Conn* Pick(uint8_t b) {
        if (conns.empty()) return nullptr;
        Conn* c = conns[b % conns.size()];
        return c->closed ? nullptr : c;
    }
    Conn* NewConn() {
        if (conns.size() >= kMaxConns) return nullptr;
        conns.push_back(new Conn(&reports));
        return conns.back();
    }
    void Send(Conn* c, uint8_t type, const std::vector<uint8_t>& payload) {
        if (!c) return;
        if ((type == MSG_PEER_INFO_NOTIFY || type == MSG_PEER_INFO_NOTIFY_REPLY) && payload.size() >= 5)
            c->speaks.insert(tav::GetLe32(&payload[1]));
        Ref<Data_Block> block = Ref<Data_Block>::adopt(new Data_Block(int32_t(payload.size())));
        if (!payload.empty()) block->write(0, payload.data(), int32_t(payload.size()));
        get_net_event_dispatcher()->dispatch_msg(c, block.get(), type);
    }
    void Fail(Conn* c, int reason) {
        if (!c || c->closed) return;
        c->closed = true;
        get_net_event_dispatcher()->dispatch_disconn(c, reason);
    }
    // Disconnections of closes with notification reach the handlers after the step.
    void Settle() {
        while (!reports.empty()) {
            Conn* c = reports.front();
            reports.erase(reports.begin());
            get_net_event_dispatcher()->dispatch_disconn(c, DISCONN_LOCAL);
        }
        for (Conn* c : conns) {
            for (const test::SentMsg& m : c->sent) CheckSent(m.type, m.bytes);
            c->sent.clear();
        }
    }

    void Step(Input& in) {
        switch (in.Byte() % 8) {
        case 0:
            if (Conn* c = NewConn()) nbrs->on_new_conn(nullptr, c);
            break;
        case 1: {
            const uint8_t pick = in.Byte(), ok = in.Byte() & 1;
            // A cancelled attempt reports nothing.
            std::erase_if(nbrs->pending, [&](const Ref<Connector>& c) { return !members->FindMemberByConnector(c.get()); });
            if (nbrs->pending.empty()) break;
            Ref<Connector> c = nbrs->pending[pick % nbrs->pending.size()];
            std::erase_if(nbrs->pending, [&](const Ref<Connector>& p) { return p.get() == c.get(); });
            Conn* conn = ok ? NewConn() : nullptr;
            if (conn) conn->speaks.insert(members->FindMemberByConnector(c.get())->GetPeerId());
            nbrs->on_conn_cfm(c.get(), conn != nullptr, conn);
            break;
        }
        case 2: {
            Conn* c = Pick(in.Byte());
            const uint8_t flags = in.Byte(), sender = in.Byte(), record = in.Byte(), access = in.Byte();
            const uint32_t id = IdOf(sender);
            auto info = BuildPeerInfo(id, Record(flags & 2 ? IdOf(record) : id, access), NeighborStatus{},
                                      Channel(flags & 4 ? 0x10 : 0xC0));
            if (flags & 8) info[0] ^= 1;
            Send(c, flags & 1 ? MSG_PEER_INFO_NOTIFY_REPLY : MSG_PEER_INFO_NOTIFY, info);
            break;
        }
        case 3: {
            Conn* c = Pick(in.Byte());
            const uint32_t sender = IdOf(in.Byte());
            const size_t n = 1 + in.Byte() % 20;
            std::vector<MemberRecord> records;
            for (size_t i = 0; i < n; ++i) {
                const uint32_t id = IdOf(in.Byte());
                records.push_back(Record(id, in.Byte()));
            }
            Send(c, MSG_MEMBER_TABLE, BuildMemberTable(sender, records));
            break;
        }
        case 4: {
            Conn* c = Pick(in.Byte());
            const bool quit = in.Byte() & 1;
            Send(c, quit ? MSG_QUIT : MSG_BYE, BuildByeQuit(IdOf(in.Byte())));
            break;
        }
        case 5: {
            Conn* c = Pick(in.Byte());
            const uint8_t type = in.Byte(), fix = in.Byte() & 1;
            std::vector<uint8_t> bytes(in.Byte());
            for (uint8_t& b : bytes) b = in.Byte();
            if (fix && bytes.size() >= 2) SetNbrCheckByte(bytes);
            CheckReaders(type, bytes);
            // A status refused by its reader or check byte leaves the neighbour's as it was.
            CKplNeighbor* n = c ? nbrs->GetNeighborByConn(c->get_id()) : nullptr;
            const NeighborStatus before = n ? n->GetStatus() : NeighborStatus{};
            const bool taken = ParseCurStatus(bytes.data(), bytes.size()) && CheckByteOk(bytes.data(), bytes.size());
            Send(c, type, bytes);
            if (n && type == MSG_PEER_CUR_STATUS && !taken && nbrs->GetNeighborByConn(c->get_id()) == n) {
                const NeighborStatus after = n->GetStatus();
                FUZZ_CHECK(std::memcmp(&before, &after, sizeof before) == 0, "a refused status changes nothing");
            }
            break;
        }
        case 6: {
            Conn* c = Pick(in.Byte());
            Fail(c, in.Byte() & 1 ? DISCONN_ERROR : DISCONN_BY_PEER);
            break;
        }
        default: {
            const uint8_t what = in.Byte(), value = in.Byte();
            switch (what % 4) {
            case 0:
                members->ConnectMembers();
                break;
            case 1:
                members->PaceMemberTables();
                break;
            case 2:
                nbrs->CheckSupervisors();
                break;
            default:
                draw = int(value) * 128;
                break;
            }
            break;
        }
        }
        Settle();
    }

    void Check() {
        FUZZ_CHECK(!members->FindMember(kOwn), "the own id is never a member");
        FUZZ_CHECK(!nbrs->FindNeighbor(int(kOwn)), "the own id is never a neighbour");
        std::set<Connection*> used;
        size_t walked = 0;
        nbrs->BeginNeighbors();
        while (CKplNeighbor* n = nbrs->NextNeighbor()) {
            ++walked;
            CKplMember* m = n->GetMember();
            FUZZ_CHECK(m && n->GetMemberId() == int(m->GetPeerId()), "a neighbour has its member");
            FUZZ_CHECK(members->FindMember(m->GetPeerId()) == m, "a neighbour is a member");
            FUZZ_CHECK(m->GetNeighborFlag(), "a neighbour's member is flagged");
            auto* conn = dynamic_cast<Conn*>(n->GetConnection());
            FUZZ_CHECK(conn && !conn->closed, "a neighbour is on an open connection");
            FUZZ_CHECK(used.insert(conn).second, "a neighbour is on a connection of its own");
            FUZZ_CHECK(conn->speaks.count(m->GetPeerId()), "a neighbour is the peer at the other end");
            FUZZ_CHECK(nbrs->GetNeighborByConn(conn->get_id()) == n, "found under its connection");
            FUZZ_CHECK(heard.present.count(n), "a neighbour was heard added");
        }
        FUZZ_CHECK(walked == size_t(nbrs->GetNeighborCount()), "the walk holds every neighbour");
        FUZZ_CHECK(heard.present.size() == walked, "every neighbour heard added and not removed is there");
        FUZZ_CHECK(members->MemberCount() <= size_t(kMaxMembers) + kMaxConns, "the member table stays bounded");
    }

    std::shared_ptr<CKplPeerGlobalParams> params;
    CKplMemberMaintainerImpl* members;
    Nbrs* nbrs;
    Heard heard;
    std::vector<Conn*> conns;
    std::vector<Conn*> reports;
    int draw = 16383;
};

const bool g_quiet = std::freopen("/dev/null", "w", stdout) != nullptr;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)g_quiet;
    if (size > 4096) return 0;
    framework_startup();
    {
        Peer peer;
        Input in{data, data + size};
        while (!in.Empty()) {
            peer.Step(in);
            peer.Check();
        }
        for (Conn* c : peer.conns) peer.Fail(c, DISCONN_BY_PEER);
        peer.Settle();
        peer.Check();
        FUZZ_CHECK(peer.nbrs->GetNeighborCount() == 0, "no neighbour outlives its connection");
        FUZZ_CHECK(peer.heard.present.empty(), "every neighbour added is heard removed");
    }
    framework_shutdown();
    return 0;
}
