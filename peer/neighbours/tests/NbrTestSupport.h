#pragma once
// Recording doubles for the neighbour-side tests: a message connection that keeps what
// was sent on it, a scheduler with set figures, a neighbour handler, stream info, and a
// fixture that starts the framework without running its engine (the tests call the
// handlers themselves, so no timer fires behind their back).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "peer/neighbours/KplMember.h"
#include "peer/neighbours/KplNbrMsg.h"
#include "peer/neighbours/KplPeerParts.h"
#include "net/tunnel/Framework.h"
#include "net/tests/Test_Support.h"

namespace KPL_P2P::test {

using Bytes = std::vector<uint8_t>;

struct SentMsg {
    uint8_t type;
    Bytes bytes;
    bool timed;
    bool charged;
};

class RecConn : public Fake_Connection {
public:
    explicit RecConn(bool datagram = true)
        : Fake_Connection(nullptr, nullptr, Net_Domain::default_domain()), dgram_(datagram) {
        state_ = CONN_OPEN;
    }
    int get_transport_kind() const override { return dgram_ ? TRANSPORT_RELIABLE_UDP_MSGS : TRANSPORT_STREAM_MSGS; }
    int is_datagram() const override { return dgram_ ? 1 : 0; }
    int get_peer_addr(INet_Addr& a) override {
        a = INet_Addr(4000, uint32_t(0x7F000001));
        return 0;
    }
    int close(bool, bool notify) override {
        if (closed) return -1;
        closed = true;
        closedWithNotify = notify;
        return 0;
    }
    // Counted, and kept by the dispatcher, so that what is dispatched for the connection
    // reaches its handlers.
    int register_handler(Object* handler, int mask, int priority) override {
        ++handlers;
        return Fake_Connection::register_handler(handler, mask, priority);
    }
    int remove_handler(Object* handler, int mask) override {
        --handlers;
        return Fake_Connection::remove_handler(handler, mask);
    }
    void set_check_tokens(bool on) override { charge_ = on; }
    bool get_check_tokens() const override { return charge_; }
    void set_charge_tokens(bool on) override { charge_ = on; }
    bool get_charge_tokens() const override { return charge_; }
    int send(uint8_t type, Data_Block** blocks, int count) override { return Keep(type, blocks, count, false); }
    int send_unreliable(uint8_t type, Data_Block** blocks, int count, const Time_Value*) override {
        return Keep(type, blocks, count, true);
    }

    // The messages of one type sent so far.
    std::vector<SentMsg> Of(uint8_t type) const {
        std::vector<SentMsg> out;
        for (const SentMsg& m : sent)
            if (m.type == type) out.push_back(m);
        return out;
    }

    std::vector<SentMsg> sent;
    bool closed = false;
    bool closedWithNotify = false;
    int handlers = 0;

private:
    int Keep(uint8_t type, Data_Block** blocks, int count, bool timed) {
        // As a real connection: nothing more goes out once it is closed.
        if (closed) return -1;
        Bytes all;
        for (int i = 0; i < count; ++i) all.insert(all.end(), blocks[i]->data(), blocks[i]->data() + blocks[i]->length());
        sent.push_back({type, all, timed, charge_});
        return 0;
    }
    bool dgram_;
    bool charge_ = false;
};

class FakeScheduler : public CKplPeerStrmScheduler {
public:
    using CKplPeerStrmScheduler::CKplPeerStrmScheduler;
    int Startup(CKplNbrMaintainer*, CKplPeerEventHandler*) override { return 0; }
    void Stop() override {}
    void ResetFirstPacket() override {}
    void WaitPusherThread() override {}
    double GetAvgHopCount() const override { return hops; }
    double GetOutgoingRate() const override { return outRate; }
    double GetIncomingRate() const override { return inRate; }
    double hops = 0, outRate = 0, inRate = 0;
};

class FakeStrmInfo : public CKplNbrStrmInfo {
public:
    FakeStrmInfo(double s, double r) : sending(s), receiving(r) {}
    double GetSendingRate() const override { return sending; }
    double GetReceivingRate() const override { return receiving; }
    double sending, receiving;
};

class RecNbrHandler : public CKplNbrHandler {
public:
    int OnNbrAdded(CKplNeighbor* n) override {
        added.push_back(n->GetMemberId());
        return 0;
    }
    int OnNbrRemoved(CKplNeighbor* n) override {
        removed.push_back(n->GetMemberId());
        return 0;
    }
    std::vector<int> added, removed;
};

// A record of a given kind and connectivity; external address 10.0.0.<id>, ports from the id.
inline MemberRecord MakeRecord(uint32_t id, uint8_t kind, uint8_t connectivity, uint32_t extIp = 0) {
    MemberRecord r;
    r.SetAccessType(MakeAccessType(kind, connectivity));
    r.SetPeerId(id);
    r.SetExternalIp(extIp ? extIp : (0x0A000000u | (id & 0xFF)));
    r.SetExternalUdpPort(uint16_t(5000 + id));
    if (kind == NON_PUBLIC_IP) {
        r.SetInternalIp(0xC0A80000u | (id & 0xFF));
        r.SetInternalUdpPort(uint16_t(6000 + id));
    } else {
        r.SetTcpPort(uint16_t(7000 + id));
        r.SetHttpPort(uint16_t(8000 + id));
    }
    return r;
}

inline Bytes Payload(std::vector<uint8_t> b) { return b; }

// Feeds a payload as one received message.
inline int Deliver(Object* handler, Connection* conn, uint8_t type, const Bytes& payload) {
    Ref<Data_Block> block = Ref<Data_Block>::adopt(new Data_Block);
    block->assign(payload.data(), int32_t(payload.size()));
    return handler->on_recv_msg(conn, block.get(), type);
}

class FrameworkFixture : public ::testing::Test {
protected:
    void SetUp() override {
        framework_startup();
        params = std::make_shared<CKplPeerGlobalParams>();
    }
    void TearDown() override {
        params.reset();
        framework_shutdown();
    }
    std::shared_ptr<CKplPeerGlobalParams> params;
};

}  // namespace KPL_P2P::test
