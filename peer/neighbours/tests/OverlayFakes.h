/*
 * Test doubles for the flooder and routing tests. A datagram connection keeps each message sent on
 * it, and fake neighbours borrow those connections. A neighbour maintainer owns the neighbours and
 * walks them with a cursor. A member maintainer owns member records keyed by id, each with the ids
 * that reported it. Tests create connections first, hand them to FakeNbrs::Add and fill
 * FakeMembers. The code under test then finds neighbours and members through the maintainer
 * interfaces and sends on the recording connections, and the tests read back each connection's
 * sent list. BlockOf, Le32 and PutLe32 build and read the little-endian message bytes.
 */
#pragma once
// Doubles for the flooder and routing tests and fuzz targets: message connections that
// record what is sent on them, neighbours and a neighbour maintainer holding them, and a
// member maintainer holding plain member records. Where the framework's engine does not
// run, registrations apply at once and everything happens on the caller's thread.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "peer/neighbours/KplMember.h"
#include "peer/neighbours/KplPeerParts.h"
#include "net/tunnel/Framework.h"
#include "net/tests/Test_Support.h"

namespace KPL_P2P::test {

// The bytes of all non-empty blocks of one send, joined.
struct SentMsg {
    uint8_t type;
    std::vector<uint8_t> bytes;
};

class RecordingConnection : public Fake_Connection {
public:
    RecordingConnection() : Fake_Connection(nullptr, nullptr, Net_Domain::default_domain()) {}
    using Fake_Connection::send;
    int get_transport_kind() const override { return TRANSPORT_RELIABLE_UDP_MSGS; }
    int is_datagram() const override { return 1; }
    // Both flags start true. The routing tests expect the code under test to turn both off.
    void set_check_tokens(bool on) override { check = on; }
    bool get_check_tokens() const override { return check; }
    void set_charge_tokens(bool on) override { charge = on; }
    bool get_charge_tokens() const override { return charge; }
    // Each message is recorded and the send reports success; nothing reaches a network.
    int send(uint8_t type, Data_Block** blocks, int count) override {
        SentMsg m{type, {}};
        for (int i = 0; i < count; ++i)
            if (blocks[i] && blocks[i]->length() > 0)
                m.bytes.insert(m.bytes.end(), blocks[i]->data(), blocks[i]->data() + blocks[i]->length());
        sent.push_back(std::move(m));
        return 0;
    }

    std::vector<SentMsg> sent;
    bool check = true, charge = true;
};

class FakeNeighbor : public CKplNeighbor {
public:
    // conn is borrowed; the test keeps it alive for as long as the neighbour is used.
    FakeNeighbor(int id, Msg_Connection* c, bool server) : memberId(id), conn(c), server(server) {}
    CKplMember* GetMember() const override { return nullptr; }
    int GetMemberId() const override { return memberId; }
    Msg_Connection* GetConnection() const override { return conn; }
    // Always the unknown round-trip time, and ScaleRtt does nothing.
    uint16_t GetRtt() const override { return kRttUnknown; }
    void ScaleRtt(float) override {}
    CKplNbrStrmInfo* GetStrmInfo() const override { return nullptr; }
    void SetStrmInfo(CKplNbrStrmInfo*) override {}
    Time_Value GetConnectedSince() const override { return Time_Value::zero; }
    bool IsP2PServer() const override { return server; }
    bool IsSeedPeer() const override { return false; }
    NeighborStatus GetStatus() const override { return {}; }

    int memberId;
    Msg_Connection* conn;  // borrowed
    bool server;
};

class FakeNbrs : public CKplNbrMaintainer {
public:
    FakeNbrs() : CKplNbrMaintainer(ParamsRef()) {}
    // Each neighbour made by Add is owned here and released with the maintainer.
    ~FakeNbrs() override {
        for (auto* n : list) n->remove_ref();
    }
    int Start(CKplPeerMsgRoutingMgr*, CKplMemberMaintainer*, CKplPeerMsgFlooder*, CKplPeerStrmScheduler*,
              CKplPeerEventHandler*) override {
        return 0;
    }
    void Stop() override {}
    void SetChannel(const KplUuid&, CKplTrackingSvrAddr*) override {}
    int GetNeighborCount() const override { return int(list.size()); }
    INet_Addr GetLocalUdpAddr() const override { return udp; }
    INet_Addr GetLocalTcpAddr() const override { return INet_Addr(0, uint32_t(0)); }
    INet_Addr GetLocalHttpAddr() const override { return INet_Addr(0, uint32_t(0)); }
    void SetP2pServerAddr(const INet_Addr&) override {}
    std::vector<Connection*> GetNeighborConnections() const override { return {}; }
    // A linear search by member id, returning null when no neighbour has it.
    CKplNeighbor* FindNeighbor(int id) const override {
        for (auto* n : list)
            if (n->memberId == id) return n;
        return nullptr;
    }
    // BeginNeighbors resets the cursor. NextNeighbor then returns the neighbours in the order they
    // were added, and null after the last.
    void BeginNeighbors() override { at = 0; }
    CKplNeighbor* NextNeighbor() override { return at < list.size() ? list[at++] : nullptr; }

    void Add(int id, Msg_Connection* conn, bool server = false) { list.push_back(new FakeNeighbor(id, conn, server)); }

    std::vector<FakeNeighbor*> list;
    size_t at = 0;
    // The local UDP address this maintainer reports. Tests may set it; otherwise it is the zero
    // address.
    INet_Addr udp{0, uint32_t(0)};
};

// Records the messages dispatched on the connections it is registered with.
class MsgRecorder : public Object {
public:
    int on_recv_msg(Connection* conn, Data_Block* block, uint8_t type) override {
        // For example, type 'h' with bytes 1 and 2 is recorded as "h:1,2,".
        std::string what(1, char(type));
        what += ":";
        for (int i = 0; i < block->length(); ++i) what += std::to_string(block->data()[i]) + ",";
        got.push_back({conn, what});
        return 0;
    }
    std::vector<std::pair<Connection*, std::string>> got;
};

class FakeMembers : public CKplMemberMaintainer {
public:
    explicit FakeMembers(const ParamsRef& p) : CKplMemberMaintainer(p), params(p) {}
    ~FakeMembers() override {
        for (auto& [id, m] : table) m->remove_ref();
    }
    int Start(CKplNbrMaintainer*) override { return 0; }
    void Stop() override {}
    // Stores nothing and returns null; members enter only through Add.
    CKplMember* AddMember(const MemberRecord&, uint32_t) override { return nullptr; }
    void TraceRouteRes(const TraceRouteResult&) override {}
    const TraceRouteResult& GetTraceRouteRes() const override { return trace; }
    void ConnectMembers() override {}
    CKplMember* FindMember(uint32_t id) const override {
        auto it = table.find(id);
        return it == table.end() ? nullptr : it->second;
    }

    // The record holds only the peer id, the given reporter ids and the neighbour flag. For an id
    // already present, the old record is released and replaced.
    CKplMemberImpl* Add(uint32_t id, std::set<uint32_t> reporters, bool neighbor = false) {
        MemberRecord r;
        r.SetPeerId(id);
        auto* m = new CKplMemberImpl(params, r);
        m->reporters = std::move(reporters);
        m->SetNeighborFlag(neighbor);
        if (auto it = table.find(id); it != table.end()) it->second->remove_ref();
        table[id] = m;
        return m;
    }

    ParamsRef params;
    std::map<uint32_t, CKplMemberImpl*> table;
    TraceRouteResult trace;
};

inline Ref<Data_Block> BlockOf(const std::vector<uint8_t>& bytes) {
    // The block is exactly as long as the bytes. An empty vector gives an empty block and no
    // write.
    Ref<Data_Block> b = Ref<Data_Block>::adopt(new Data_Block(int32_t(bytes.size())));
    if (!bytes.empty()) b->write(0, bytes.data(), int32_t(bytes.size()));
    return b;
}

// Little-endian: the bytes 04 03 02 01 read as 0x01020304, and PutLe32 appends a value in that
// same order.
inline uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void PutLe32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}

}  // namespace KPL_P2P::test
