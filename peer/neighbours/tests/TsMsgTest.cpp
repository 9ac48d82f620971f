// The tracking-server messages byte for byte, and the receivers' acceptance rules.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/ByteOrder.h"
#include "peer/neighbours/KplTsMsg.h"

namespace KPL_P2P {
namespace {

using Bytes = std::vector<uint8_t>;

// Each byte is 0xA0 plus its index (0xA0, 0xA1, …), so a uuid copied from the wrong offset fails
// the comparison.
KplUuid TestUuid() {
    KplUuid u;
    for (size_t i = 0; i < u.bytes.size(); ++i) u.bytes[i] = uint8_t(0xA0 + i);
    return u;
}

// 10.20.30.40 as the host-order value.
constexpr uint32_t kIp = (10u << 24) | (20u << 16) | (30u << 8) | 40u;

void ExpectHead(const Bytes& p, uint32_t id, uint32_t key) {
    const KplUuid u = TestUuid();
    EXPECT_EQ(0, std::memcmp(&p[1], u.bytes.data(), 16));
    EXPECT_EQ(tav::GetLe32(&p[17]), id);
    EXPECT_EQ(tav::GetLe32(&p[21]), key);
}

// Every writer is checked for its exact length and the shared head. For a checked message, byte 0
// must equal byte 1 XOR the last byte. Time sync is the one case in this table whose byte 0 must
// be 0.
TEST(TsMsgTest, WritersLayOutEveryField) {
    const KplUuid u = TestUuid();
    struct Case {
        const char* what;
        Bytes payload;
        size_t size;
        bool checked;
    };
    const Case cases[] = {
        {"alive", BuildTsAlive(u, 7, 0x11223344), 25, true},
        {"get peers", BuildTsGetPeers(u, 7, 0x11223344), 25, true},
        {"logout", BuildTsLogout(u, 7, 0x11223344), 51, true},
        {"failure", BuildTsNbrFailure(u, 7, 0x11223344, 99, 0x55667788), 59, true},
        {"report", BuildTsReportLocalInfo(u, 7, 0x11223344, 4321, 0x0E, 800), 30, true},
        {"time sync", BuildTsTimeSync(u, 7, 0x11223344), 25, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // ASSERT ends the whole test on a wrong size, before ExpectHead indexes a short payload.
        ASSERT_EQ(c.payload.size(), c.size);
        ExpectHead(c.payload, 7, 0x11223344);
        EXPECT_EQ(c.payload[0], c.checked ? uint8_t(c.payload[1] ^ c.payload.back()) : 0);
    }
    // Logout is the head, a 0 at byte 25 and zero fill to 51 bytes. Failure puts a 1 at byte 25,
    // then 99 and 0x55667788 at bytes 26 and 30, then zero fill to 59 bytes. Report puts a u16, a
    // byte and a u16 at bytes 25, 27 and 28, 30 bytes in all.
    const Bytes& logout = cases[2].payload;
    EXPECT_EQ(logout[25], 0);
    for (size_t i = 26; i < 51; ++i) EXPECT_EQ(logout[i], 0) << i;
    const Bytes& failure = cases[3].payload;
    EXPECT_EQ(failure[25], 1);
    EXPECT_EQ(tav::GetLe32(&failure[26]), 99u);
    EXPECT_EQ(tav::GetLe32(&failure[30]), 0x55667788u);
    for (size_t i = 34; i < 59; ++i) EXPECT_EQ(failure[i], 0) << i;
    const Bytes& report = cases[4].payload;
    EXPECT_EQ(tav::GetLe16(&report[25]), 4321);
    EXPECT_EQ(report[27], 0x0E);
    EXPECT_EQ(tav::GetLe16(&report[28]), 800);
}

TEST(TsMsgTest, LoginWithAndWithoutCachedStatus) {
    const KplUuid u = TestUuid();
    const Bytes plain = BuildTsLogin(u, kIp, 5001, 5002, 5003, nullptr);
    ASSERT_EQ(plain.size(), 35u);
    EXPECT_EQ(0, std::memcmp(&plain[1], u.bytes.data(), 16));
    // At login the id and key slots (bytes 17..24) are zero.
    for (size_t i = 17; i < 25; ++i) EXPECT_EQ(plain[i], 0);
    // a.b.c.d travels as d, c, b, a.
    EXPECT_EQ(Bytes(plain.begin() + 25, plain.begin() + 29), (Bytes{40, 30, 20, 10}));
    // The three ports follow the address at bytes 29, 31 and 33, which gives 35 bytes. The
    // checksum uses byte 34, the high byte of the last port.
    EXPECT_EQ(tav::GetLe16(&plain[29]), 5001);
    EXPECT_EQ(tav::GetLe16(&plain[31]), 5002);
    EXPECT_EQ(tav::GetLe16(&plain[33]), 5003);
    EXPECT_EQ(plain[0], plain[1] ^ plain[34]);

    CachedPeerStatus cached{};
    cached.externalIp = kIp;
    cached.uploadKbps = 900;
    cached.accessType = 0x0A;
    cached.traceRouteCount = 3;
    cached.traceRouteAddrs[0] = 1;
    cached.traceRouteAddrs[1] = 2;
    cached.traceRouteAddrs[2] = 0x010203F7;
    // The cached status adds 20 bytes: IP at 35, upload at 39, access at 41, count at 42, and
    // addresses from 43. With three addresses the third lands at 51 and the message ends at 55.
    // Its top byte, 0x01, is the last byte, so the checksum is byte 1 XOR 0x01.
    const Bytes withCache = BuildTsLogin(u, kIp, 5001, 5002, 5003, &cached);
    ASSERT_EQ(withCache.size(), 55u);
    EXPECT_EQ(tav::GetLe32(&withCache[35]), kIp);
    EXPECT_EQ(tav::GetLe16(&withCache[39]), 900);
    EXPECT_EQ(withCache[41], 0x0A);
    EXPECT_EQ(withCache[42], 3);
    EXPECT_EQ(tav::GetLe32(&withCache[51]), 0x010203F7u);
    EXPECT_EQ(withCache.back(), 0x01);
    EXPECT_EQ(withCache[0], withCache[1] ^ 0x01);

    // A record claiming more addresses than it holds is not sent at all.
    cached.traceRouteCount = 31;
    // Instead of failing, the writer falls back to the plain 35-byte form.
    EXPECT_EQ(BuildTsLogin(u, kIp, 1, 2, 3, &cached).size(), 35u);
}

// Only the id and the raw access value vary between records; every other field is fixed, so tests
// can check field offsets against known values.
MemberRecord Member(uint32_t id, uint8_t access) {
    MemberRecord r;
    r.SetAccessType(access);
    r.SetPeerId(id);
    r.SetExternalIp(kIp);
    r.SetUpCapacity(512);
    r.SetNetPos(1.5f);
    r.SetJoinTime(1000);
    r.SetExternalUdpPort(7000);
    r.SetInternalIp(0xC0A80001);
    r.SetInternalUdpPort(7001);
    return r;
}

// A login reply as the server sends it: fields, n records, and an optional tail.
Bytes LoginReply(uint32_t id, const std::vector<MemberRecord>& members, const Bytes& tail = {}) {
    // The fixed part is 53 bytes, with the member count at byte 52. The records follow as raw
    // bytes, then the tail. The count is cut to a byte, so a test can state any count it likes by
    // writing byte 52.
    Bytes p(53, 0);
    tav::PutLe32(&p[0], id);
    tav::PutLe32(&p[4], 0xCAFEBABE);
    tav::PutLe32(&p[8], kIp);
    PutF32(&p[12], 2.25f);
    tav::PutLe16(&p[16], 25);
    tav::PutLe32(&p[18], 123456);
    tav::PutLe32(&p[22], 1700000000);
    tav::PutLe32(&p[26], 250000);
    tav::PutLe32(&p[30], 1699999990);
    tav::PutLe32(&p[34], 500000);
    tav::PutLe32(&p[38], 0x7F000001);
    tav::PutLe16(&p[42], 9000);
    tav::PutLe32(&p[44], 0x7F000002);
    tav::PutLe16(&p[48], 8001);
    tav::PutLe16(&p[50], 8002);
    p[52] = uint8_t(members.size());
    for (const MemberRecord& m : members) p.insert(p.end(), m.bytes.begin(), m.bytes.end());
    p.insert(p.end(), tail.begin(), tail.end());
    return p;
}

// Parses from a heap copy of exactly the given length, so that a read past it is caught.
template <class F>
auto OnExactCopy(const Bytes& bytes, size_t length, F parse) {
    // At least one byte is allocated, so a zero-length case still has a real pointer. The parser
    // receives length 0 and must not read through it.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[length ? length : 1]);
    if (length) std::memcpy(copy.get(), bytes.data(), length);
    return parse(copy.get(), length);
}

TEST(TsMsgTest, LoginReplyFieldsSelfAndTrailingTraceRoute) {
    // The tail is a count byte followed by little-endian addresses, so 1,0,0,10 reads as
    // 0x0A000001.
    const Bytes trace = {2, 1, 0, 0, 10, 2, 0, 0, 10};
    // The reply's own id, 77, is also a member record; the parser should drop it.
    const Bytes reply = LoginReply(77, {Member(5, 0x06), Member(77, 0x05), Member(6, 0x09)}, trace);
    auto r = ParseTsLoginReply(TS_LOGIN_REPLY, reply.data(), reply.size());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->peerId, 77u);
    EXPECT_EQ(r->peerKey, 0xCAFEBABEu);
    EXPECT_EQ(r->externalIp, kIp);
    EXPECT_FLOAT_EQ(r->netPos, 2.25f);
    EXPECT_EQ(r->packRate, 25);
    EXPECT_EQ(r->initTimestamp, 123456u);
    EXPECT_EQ(r->svrSec, 1700000000u);
    EXPECT_EQ(r->svrUsec, 250000u);
    EXPECT_EQ(r->initSvrSec, 1699999990u);
    EXPECT_EQ(r->initSvrUsec, 500000u);
    EXPECT_EQ(r->p2pServerIp, 0x7F000001u);
    EXPECT_EQ(r->p2pServerPort, 9000);
    EXPECT_EQ(r->secUdpIp, 0x7F000002u);
    EXPECT_EQ(r->primUdpPort, 8001);
    EXPECT_EQ(r->secUdpPort, 8002);
    // The peer itself is not among its members.
    ASSERT_EQ(r->members.size(), 2u);
    EXPECT_EQ(r->members[0].PeerId(), 5u);
    EXPECT_EQ(r->members[1].PeerId(), 6u);
    EXPECT_EQ(r->members[0].ExternalUdpPort(), 7000);
    EXPECT_EQ(r->members[0].InternalIp(), 0xC0A80001u);
    EXPECT_EQ(r->members[0].InternalUdpPort(), 7001);
    EXPECT_FLOAT_EQ(r->members[0].NetPos(), 1.5f);
    ASSERT_TRUE(r->traceRoute);
    EXPECT_EQ(r->traceRoute->count, 2);
    EXPECT_EQ(r->traceRoute->addrs[0], 0x0A000001u);
    EXPECT_EQ(r->traceRoute->addrs[1], 0x0A000002u);

    // Tails that do not match their count are ignored, the reply still counts.
    Bytes tooBig(1 + 4 * 31, 0);
    tooBig[0] = 31;  // a trace-route list holds 30 addresses
    // The four tails are: count 1 with two address bytes, count 2 with only one address, count 31
    // with all its bytes present, and count 0 with a byte to spare.
    const Bytes tails[] = {{1, 2, 3}, {2, 1, 0, 0, 10}, tooBig, {0, 0}};
    for (const Bytes& tail : tails) {
        const Bytes odd = LoginReply(77, {Member(5, 0x06)}, tail);
        auto o = ParseTsLoginReply(TS_LOGIN_REPLY, odd.data(), odd.size());
        ASSERT_TRUE(o);
        EXPECT_EQ(o->members.size(), 1u);
        EXPECT_FALSE(o->traceRoute);
    }
    // A tail of {0} gives a trace route that is present with count 0, unlike a reply with no tail,
    // which has none.
    const Bytes empty = LoginReply(77, {}, {0});
    auto e = ParseTsLoginReply(TS_LOGIN_REPLY, empty.data(), empty.size());
    ASSERT_TRUE(e && e->traceRoute);
    EXPECT_EQ(e->traceRoute->count, 0);
}

TEST(TsMsgTest, MalformedRepliesAreIgnored) {
    const Bytes login = LoginReply(77, {Member(5, 0x06), Member(6, 0x06)});
    Bytes claimsThree = login;
    claimsThree[52] = 3;
    // Refused: a 52-byte reply (one short of the fixed part), a count of 3 with only two records,
    // and the wrong message type.
    EXPECT_FALSE(ParseTsLoginReply(TS_LOGIN_REPLY, login.data(), 52));
    EXPECT_FALSE(ParseTsLoginReply(TS_LOGIN_REPLY, claimsThree.data(), claimsThree.size()));
    EXPECT_FALSE(ParseTsLoginReply(TS_GET_PEERS_REPLY, login.data(), login.size()));

    Bytes peers = {2};
    for (uint32_t id : {5u, 77u}) {
        const MemberRecord m = Member(id, 0x06);
        peers.insert(peers.end(), m.bytes.begin(), m.bytes.end());
    }
    // A get-peers reply is a count byte and the records. The peer named by the last argument (77)
    // is dropped, one byte too many is refused, and a count of 0 in a single byte is accepted.
    auto ok = ParseTsGetPeersReply(TS_GET_PEERS_REPLY, peers.data(), peers.size(), 77);
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->size(), 1u);
    EXPECT_EQ((*ok)[0].PeerId(), 5u);
    Bytes longer = peers;
    longer.push_back(0);
    EXPECT_FALSE(ParseTsGetPeersReply(TS_GET_PEERS_REPLY, longer.data(), longer.size(), 77));
    EXPECT_FALSE(ParseTsGetPeersReply(TS_LOGIN_REPLY, peers.data(), peers.size(), 77));
    const Bytes none = {0};
    EXPECT_TRUE(ParseTsGetPeersReply(TS_GET_PEERS_REPLY, none.data(), 1, 77));

    // Field offsets 5, 7 and 11 give an exact length of 15: 14 and 16 are refused, and so is the
    // wrong type byte.
    Bytes access(16, 0);
    access[0] = TS_ACCESS_TYPE_REPLY;
    tav::PutLe16(&access[5], 40000);
    tav::PutLe32(&access[7], 1700000001);
    tav::PutLe32(&access[11], 42);
    auto a = ParseTsAccessTypeReply(access.data(), 15);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->mappedPort, 40000);
    EXPECT_EQ(a->svrSec, 1700000001u);
    EXPECT_EQ(a->svrUsec, 42u);
    EXPECT_FALSE(ParseTsAccessTypeReply(access.data(), 14));
    EXPECT_FALSE(ParseTsAccessTypeReply(access.data(), 16));
    access[0] = TS_TIME_SYNC_REPLY;
    EXPECT_FALSE(ParseTsAccessTypeReply(access.data(), 15));

    // The time-sync reply is the type byte and five little-endian u32 fields, exactly 21 bytes.
    Bytes sync(21, 0);
    sync[0] = TS_TIME_SYNC_REPLY;
    tav::PutLe32(&sync[1], 1700000002);
    tav::PutLe32(&sync[5], 7);
    tav::PutLe32(&sync[9], 5555);
    tav::PutLe32(&sync[13], 1700000000);
    tav::PutLe32(&sync[17], 9);
    auto s = ParseTsTimeSyncReply(sync.data(), 21);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->svrSec, 1700000002u);
    EXPECT_EQ(s->svrUsec, 7u);
    EXPECT_EQ(s->timestamp, 5555u);
    EXPECT_EQ(s->tsSvrSec, 1700000000u);
    EXPECT_EQ(s->tsSvrUsec, 9u);
    EXPECT_FALSE(ParseTsTimeSyncReply(sync.data(), 20));
    sync[0] = TS_ACCESS_TYPE_REPLY;
    EXPECT_FALSE(ParseTsTimeSyncReply(sync.data(), 21));
}

// Every proper prefix of a valid reply is refused, read from a buffer of exactly its
// length (the sanitizer build catches a read past it).
TEST(TsMsgTest, PrefixesAreRefusedWithoutReadingPastThem) {
    const Bytes login = LoginReply(77, {Member(5, 0x06), Member(6, 0x06)});
    Bytes peers = {2};
    for (uint32_t id : {5u, 6u}) {
        const MemberRecord m = Member(id, 0x06);
        peers.insert(peers.end(), m.bytes.begin(), m.bytes.end());
    }
    Bytes access(15, 0);
    access[0] = TS_ACCESS_TYPE_REPLY;
    Bytes sync(21, 0);
    sync[0] = TS_TIME_SYNC_REPLY;
    // Each prefix length from 0 to size−1 is parsed from its own exact heap copy.
    for (size_t n = 0; n < login.size(); ++n)
        EXPECT_FALSE(OnExactCopy(login, n, [](const uint8_t* p, size_t l) {
            return ParseTsLoginReply(TS_LOGIN_REPLY, p, l).has_value();
        })) << n;
    for (size_t n = 0; n < peers.size(); ++n)
        EXPECT_FALSE(OnExactCopy(peers, n, [](const uint8_t* p, size_t l) {
            return ParseTsGetPeersReply(TS_GET_PEERS_REPLY, p, l, 77).has_value();
        })) << n;
    for (size_t n = 0; n < access.size(); ++n)
        EXPECT_FALSE(OnExactCopy(access, n, [](const uint8_t* p, size_t l) {
            return ParseTsAccessTypeReply(p, l).has_value();
        })) << n;
    for (size_t n = 0; n < sync.size(); ++n)
        EXPECT_FALSE(OnExactCopy(sync, n, [](const uint8_t* p, size_t l) {
            return ParseTsTimeSyncReply(p, l).has_value();
        })) << n;
    // The full-length copy parses, so the refusals above come from the length and not from the
    // copy.
    EXPECT_TRUE(OnExactCopy(login, login.size(), [](const uint8_t* p, size_t l) {
        return ParseTsLoginReply(TS_LOGIN_REPLY, p, l).has_value();
    }));
}

TEST(TsMsgTest, AccessTypeText) {
    char buf[64];
    // OPEN_OR_FULL_CONE prints as FULL_CONE behind a non-public IP and as OPEN with a public IP.
    EXPECT_STREQ(AccessTypeText(MakeAccessType(NON_PUBLIC_IP, SYMMETRIC_NAT), buf, sizeof buf),
                 "NON_PUBLIC_IP:SYMMETRIC_NAT");
    EXPECT_STREQ(AccessTypeText(MakeAccessType(NON_PUBLIC_IP, OPEN_OR_FULL_CONE), buf, sizeof buf),
                 "NON_PUBLIC_IP:FULL_CONE");
    EXPECT_STREQ(AccessTypeText(MakeAccessType(PUBLIC_IP, OPEN_OR_FULL_CONE), buf, sizeof buf), "PUBLIC_IP:OPEN");
}

}  // namespace
}  // namespace KPL_P2P
