/*
 * Provides what the scheduler tests run on: a global environment that starts and stops the
 * framework, and parameters whose stream time and monotonic clock the test sets. RecordingConn
 * keeps each send as a flat byte copy with its charge flag and wait instead of transmitting, and
 * remembers disconnect handlers so a test can replay a disconnect. FakeNbrs looks neighbours up by
 * connection id or peer id in a map the test fills with FakeNbr objects, each owning a
 * RecordingConn. Builders produce media packets, media-packet bodies and notices, and Fire drives
 * a handler's timer directly instead of the engine.
 */
#pragma once
// What the scheduler tests share: the framework of this process (its engine is not run;
// tests fire timers by hand), parameters with a stream clock the test sets, recording
// neighbours and connections, and media packets and notices built from their byte tables.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "peer/core/KplMediaPacketMsg.h"
#include "peer/core/KplPeerGlobalParams.h"
#include "peer/scheduler/KplNbrStrmInfoImpl.h"
#include "peer/scheduler/KplPackNotice.h"
#include "peer/scheduler/KplStrmNbrs.h"
#include "net/tunnel/Framework.h"
#include "net/tests/Test_Support.h"

namespace KPL_P2P::test {

// Registered as a gtest global environment, so the framework starts once before all tests and
// shuts down after them.
class Framework : public ::testing::Environment {
public:
    void SetUp() override { framework_startup(); }
    void TearDown() override { framework_shutdown(); }
};

class TestParams : public CKplPeerGlobalParams {
public:
    // now starts at -1 and must be set by the test; stream time is read straight from it.
    int64_t GetStreamTime() const override { return now.load(); }
    std::atomic<int64_t> now{-1};
    // The engine's monotonic clock in ms; -1 keeps the real one.
    std::atomic<int64_t> monoMs{-1};
    // Meaningful only once monoMs has been set to 0 or more; from -1 it would switch off the real
    // clock to a value near zero.
    void Advance(int64_t ms) { monoMs += ms; }

protected:
    // monoMs counts milliseconds, so 1000000 becomes 1e12 ns.
    int64_t NowNs() const override { return monoMs < 0 ? CKplPeerGlobalParams::NowNs() : monoMs * 1000000; }
};

inline std::shared_ptr<TestParams> MakeParams(int rate = 40, int delayMs = 4000) {
    auto p = std::make_shared<TestParams>();
    p->SetPackRate(rate);
    p->guaranteedDelay = Time_Value::from_msec(delayMs);
    return p;
}

// A message connection that records what is attached to it.
class RecordingConn : public Fake_Connection {
public:
    // Built on the framework's event engine and dispatcher, so the Framework environment must be
    // set up first.
    RecordingConn() : Fake_Connection(get_event_engine(), get_net_event_dispatcher(), Net_Domain::default_domain()) {}
    struct Sent {
        uint8_t type;
        std::vector<uint8_t> bytes;  // the blocks one after the other
        // charged snapshots get_charge_tokens at send time; timed marks a send_unreliable call.
        bool charged;
        bool timed;
        int64_t waitMs;  // -1: no limit
    };
    int send(uint8_t type, Data_Block** blocks, int count) override { return Record(type, blocks, count, false, nullptr); }
    int send_unreliable(uint8_t type, Data_Block** blocks, int count, const Time_Value* wait) override {
        return Record(type, blocks, count, true, wait);
    }
    // With failSends set, nothing is recorded and -1 is returned. Otherwise the blocks are joined
    // into one byte vector; a 1-byte and a 10-byte block give 11 bytes.
    int Record(uint8_t type, Data_Block** blocks, int count, bool timed, const Time_Value* wait) {
        if (failSends) return -1;
        Sent s{type, {}, get_charge_tokens(), timed, wait ? wait->msec() : -1};
        for (int i = 0; i < count; ++i) s.bytes.insert(s.bytes.end(), blocks[i]->data(), blocks[i]->data() + blocks[i]->length());
        sent.push_back(std::move(s));
        return 0;
    }
    // Returns copies, in send order.
    std::vector<Sent> OfType(uint8_t type) const {
        std::vector<Sent> out;
        for (const auto& s : sent)
            if (s.type == type) out.push_back(s);
        return out;
    }
    std::vector<Sent> sent;
    bool failSends = false;
    // Stores the manager pointer only, without taking a reference.
    void set_token_bucket_mgr(Token_Bucket_Mgr* m) override { buckets = m; }
    Token_Bucket_Mgr* get_token_bucket_mgr() override { return buckets; }
    // Remembers handlers that ask for NET_MASK_DISCONN before passing the call on.
    int register_handler(Object* h, int mask, int priority) override {
        if (mask & NET_MASK_DISCONN) disconnHandlers.push_back(h);
        return Fake_Connection::register_handler(h, mask, priority);
    }
    // Forgets h whatever mask is given.
    int remove_handler(Object* h, int mask) override {
        std::erase(disconnHandlers, h);
        return Fake_Connection::remove_handler(h, mask);
    }
    // As the dispatcher tells the connection's handlers that it went down.
    void on_disconn_for_test() {
        // Iterates a copy because a handler may remove itself from disconnHandlers inside
        // on_disconn.
        const std::vector<Object*> handlers = disconnHandlers;
        for (Object* h : handlers) h->on_disconn(this, 1);
    }
    std::vector<Object*> disconnHandlers;
    void set_traffic_monitor_mgr(Traffic_Monitor_Mgr* m) override { traffic = m; }
    Token_Bucket_Mgr* buckets = nullptr;
    Traffic_Monitor_Mgr* traffic = nullptr;
};

class FakeNbr : public CKplStrmNbr {
public:
    // Each neighbour creates its own connection and holds that reference until destruction, where
    // the stream info is released first.
    explicit FakeNbr(uint32_t peerId, bool server = false) : id(peerId), p2pServer(server) { conn = new RecordingConn; }
    ~FakeNbr() override {
        SetStrmInfo(nullptr);
        conn->remove_ref();
    }
    uint32_t GetPeerId() const override { return id; }
    bool HasMember() const override { return member; }
    bool IsP2PServer() const override { return p2pServer; }
    // Counts every call. An rtt of 32767 is left unscaled; others are truncated, so 1000 scaled by
    // 0.5 gives 500.
    void ScaleRtt(float factor) override {
        ++scaled;
        if (rtt != 32767) rtt = uint16_t(rtt * factor);
    }
    uint16_t GetRtt() const override { return rtt; }
    uint8_t GetIpKind() const override { return ipKind; }
    uint32_t GetExternalIp() const override { return externalIp; }
    Connection* GetConnection() const override { return conn; }
    CKplNbrStrmInfoImpl* GetStrmInfo() const override { return info; }
    // Takes over the caller's reference to i and releases the one held before; null just releases.
    void SetStrmInfo(CKplNbrStrmInfoImpl* i) override {
        if (info) info->remove_ref();
        info = i;
    }

    uint32_t id;
    bool p2pServer;
    bool member = true;
    uint16_t rtt = 1000;
    int scaled = 0;
    uint8_t ipKind = 1;
    uint32_t externalIp = 0;
    RecordingConn* conn;
    CKplNbrStrmInfoImpl* info = nullptr;
};

class FakeNbrs : public CKplStrmNbrs {
public:
    // Keyed by connection id, so a second neighbour on the same connection id replaces the first.
    void Add(FakeNbr* n) { byConn[n->conn->get_id()] = n; }
    CKplStrmNbr* FindByConnId(int32_t id) override {
        auto it = byConn.find(id);
        return it == byConn.end() ? nullptr : it->second;
    }
    // Always succeeds, with a fixed loopback address on port 7000.
    bool GetP2PServerAddr(INet_Addr& addr) const override {
        addr = INet_Addr(7000, "127.0.0.1");
        return true;
    }
    void SetNbrHandler(CKplStrmNbrHandler* h) override { handler = h; }
    // In ascending connection id order, since the map is sorted.
    std::vector<CKplStrmNbr*> GetNeighbors() override {
        std::vector<CKplStrmNbr*> out;
        for (auto& [id, n] : byConn) out.push_back(n);
        return out;
    }
    // Linear search; the first neighbour with a matching peer id wins.
    CKplStrmNbr* FindByPeerId(uint32_t peerId) override {
        for (auto& [id, n] : byConn)
            if (n->id == peerId) return n;
        return nullptr;
    }
    bool IsSeedPeer() const override { return seed; }
    bool seed = false;
    std::map<int32_t, FakeNbr*> byConn;
    CKplStrmNbrHandler* handler = nullptr;
};

// A packet of the stream: seq, timestamp, priority/layer and a few frame bytes.
inline CKplMediaPacketImpl* MakePacket(uint16_t seq, uint32_t timestamp, int frameBytes = 10, uint32_t frameId = 1) {
    // The packet is sized as header plus frameBytes. The payload holds the frame id at 4,
    // frameBytes as one byte at 8, and from 11 the bytes seq + i. The caller holds one reference
    // and releases it.
    auto* p = new CKplMediaPacketImpl(kMediaPacketHeaderLength + frameBytes);
    std::vector<uint8_t> payload(size_t(11 + frameBytes), 0);
    std::memcpy(&payload[4], &frameId, 4);
    payload[8] = uint8_t(frameBytes);
    for (int i = 0; i < frameBytes; ++i) payload[size_t(11 + i)] = uint8_t(seq + i);
    p->SetPayload(payload.data(), int(payload.size()));
    p->SetSeqNo(seq);
    p->SetPackTimestamp(timestamp);
    return p;
}

// The MSG_MEDIA_PACKET body of it: [check][pulled | hops][packet].
inline Data_Block* MediaBody(uint16_t seq, uint32_t timestamp, bool pulled, int frameBytes = 10) {
    CKplMediaPacketImpl* p = MakePacket(seq, timestamp, frameBytes);
    p->SetHopCount(0x7F);  // sent as hop 0
    Data_Block* body = BuildMediaPacketMsg(*p, pulled);
    p->Release();
    return body;
}

// A notice of coded (or plain) groups with its check byte.
inline Data_Block* NoticeBody(uint32_t sender, uint16_t baseSeq, uint32_t baseTs,
                              const std::vector<std::pair<uint8_t, std::vector<uint16_t>>>& groups, bool coded = true) {
    // Built in a 1400-byte scratch: sender at 1, base seq at 5, base timestamp at 7, coded flag at
    // 12, groups from kPackNoticeHeaderLength on.
    std::vector<uint8_t> b(1400, 0);
    std::memcpy(&b[1], &sender, 4);
    std::memcpy(&b[5], &baseSeq, 2);
    std::memcpy(&b[7], &baseTs, 4);
    b[12] = coded ? kPackNoticeCodedFlag : 0;
    int length = kPackNoticeHeaderLength;
    for (const auto& [g, seqs] : groups) {
        if (coded) {
            AppendCodedGroup(b.data(), &length, 1400, g, seqs.data(), int(seqs.size()));
            continue;
        }
        // A plain group is one group byte, a two-byte count, then the seqs; {1, {5, 6}} adds 3 + 4
        // = 7 bytes.
        b[size_t(length)] = g;
        const uint16_t n = uint16_t(seqs.size());
        std::memcpy(&b[size_t(length) + 1], &n, 2);
        for (size_t i = 0; i < seqs.size(); ++i) std::memcpy(&b[size_t(length) + 3 + 2 * i], &seqs[i], 2);
        length += 3 + 2 * int(n);
    }
    // The block is cut to the used length before its check byte is computed, so the check covers
    // only the notice.
    auto* block = new Data_Block(length);
    std::memcpy(block->data(), b.data(), size_t(length));
    block->set_length(length);
    block->data()[0] = CalcCheckByte(block, 1);
    return block;
}

// Fires a timer of this user id on the handler, as the engine would.
inline void Fire(Basic_Event_Handler* h, int32_t userId) {
    // A zero-time timer carrying userId is passed to on_timer directly, outside the engine.
    Timer t(Time_Value::zero, userId);
    h->on_timer(&t, Time_Value::zero, 0);
}

}  // namespace KPL_P2P::test
