// The neighbour messages byte for byte, and the readers on short, long and lying payloads.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/ByteOrder.h"
#include "peer/neighbours/KplNbrMsg.h"

namespace KPL_P2P {
namespace {

using Bytes = std::vector<uint8_t>;

// Each byte becomes two upper-case hex digits; "two" holds three chars to make room for the
// terminator snprintf writes.
std::string Hex(const Bytes& b) {
    std::string s;
    char two[3];
    for (uint8_t c : b) {
        std::snprintf(two, sizeof two, "%02X", c);
        s += two;
    }
    return s;
}

// Record bytes 1..27 and channel bytes C0..CF, so that every field shows where it lands.
MemberRecord TestRecord() {
    MemberRecord r;
    for (size_t i = 0; i < r.bytes.size(); ++i) r.bytes[i] = uint8_t(i + 1);
    return r;
}
KplUuid TestChannel() {
    KplUuid u;
    for (size_t i = 0; i < u.bytes.size(); ++i) u.bytes[i] = uint8_t(0xC0 + i);
    return u;
}
// The hex for TestRecord (27 bytes) and TestChannel (16 bytes), joined into the expected payloads.
const std::string kRec = "0102030405060708090A0B0C0D0E0F101112131415161718191A1B";
const std::string kChan = "C0C1C2C3C4C5C6C7C8C9CACBCCCDCECF";

TEST(NbrMsgTest, EveryMessageByteForByte) {
    NeighborStatus info;  // as the maintainer sends it: capacity not filled, percentage 20
    info.avgHopCount = 7;
    info.outgoingRate = 0x0102;
    info.upCapacity = 0;
    info.percentage = 20;
    NeighborStatus current = info;
    current.upCapacity = 0x0304;
    current.percentage = 10;
    const Bytes ping = BuildPing(Time_Value(0x5F000001, 123000));
    struct Case {
        const char* what;
        Bytes payload;
        std::string hex;
    };
    // Ids are written little-endian, so 0x11223344 shows up as 44332211.
    const Case cases[] = {
        {"d/e peer info", BuildPeerInfo(0x11223344, TestRecord(), info, TestChannel()),
         "8B" "44332211" + kRec + "070201000014" + kChan},
        {"f member table", BuildMemberTable(0x11223344, {TestRecord()}), "5F" "44332211" "01000000" + kRec},
        {"i/j bye and quit", BuildByeQuit(0x11223344), "5544332211"},
        {"k supervise", BuildSupervise(0x11223344, 0x55667788), "114433221188776655"},
        {"l ping", ping, "FFFFFFFFFF0100005F78E00100"},
        {"m ping reply", BuildPingReply(0x11223344, ping.data()), "44443322110100005F78E00100"},
        {"r current status", BuildCurStatus(0x11223344, current), "4E4433221107020104030A"},
        {"t connect p2p server", BuildConnectP2pSvr(0x11223344, 0x0A0B0C0D, 1), "45443322110D0C0B0A01"},
        {"u seed state, no id", BuildSeedPeerState(0, 1), "010000000001"},
        {"u seed state", BuildSeedPeerState(0x11223344, 0), "444433221100"},
        {"200 seed come in", BuildSeedComeIn(TestRecord(), TestChannel(), info, 1),
         "00" + kRec + kChan + "070201000014" "01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Hex(c.payload), c.hex);
        EXPECT_TRUE(CheckByteOk(c.payload.data(), c.payload.size()));
    }
    // Peer info is 1 + 4 + 27 + 6 + 16 = 54 bytes: the leading byte, id, record, status and
    // channel.
    EXPECT_EQ(cases[0].payload.size(), 54u);
    // Seed come-in is 1 + 27 + 16 + 6 + 1 = 51 bytes, with no id.
    EXPECT_EQ(cases[10].payload.size(), 51u);
}

TEST(NbrMsgTest, MemberTablesOfTwentyAndTheirReader) {
    std::vector<MemberRecord> records(25, TestRecord());
    const Bytes full = BuildMemberTable(7, records);
    // The header is 9 bytes (one byte, a 4-byte id and a 4-byte count at offset 5), so 20 records
    // of 27 bytes give 9 + 540 = 549; the other five of the 25 are dropped.
    ASSERT_EQ(full.size(), kMemberTableMaxSize);
    EXPECT_EQ(full.size(), 549u);
    EXPECT_EQ(tav::GetLe32(&full[5]), 20u);
    const auto parsed = ParseMemberTable(full.data(), full.size());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->peerId, 7u);
    ASSERT_EQ(parsed->records.size(), 20u);
    EXPECT_EQ(parsed->records[19].bytes, TestRecord().bytes);
}

TEST(NbrMsgTest, LyingAndShortPayloadsYieldNothing) {
    // n = 3 in 9 + 54 bytes.
    Bytes three = BuildMemberTable(7, {TestRecord(), TestRecord()});
    // The count is raised to 3 while only 63 bytes are there, against the 90 that three records
    // need.
    tav::PutLe32(&three[5], 3);
    // The check byte is set again so that only the count, not a bad check byte, makes the parse
    // fail.
    SetNbrCheckByte(three);
    EXPECT_FALSE(ParseMemberTable(three.data(), three.size()));
    // Counts whose 27 n wraps in 32 bits to the bytes that came: 27 x 159072863 = 2^32 + 5.
    for (uint32_t n : {159072863u, 0xFFFFFFFFu, 0x80000000u}) {
        // Fourteen bytes is the 9-byte header plus 5 record bytes.
        Bytes huge(14, 0);
        tav::PutLe32(&huge[5], n);
        SCOPED_TRACE(n);
        EXPECT_FALSE(ParseMemberTable(huge.data(), huge.size()));
    }
    const Bytes info = BuildPeerInfo(1, TestRecord(), NeighborStatus{}, TestChannel());
    const Bytes status = BuildCurStatus(1, NeighborStatus{});
    const Bytes reply = BuildPingReply(1, BuildPing(Time_Value::now()).data());
    // Every prefix shorter than the whole message must be rejected.
    for (size_t n = 0; n < info.size(); ++n) EXPECT_FALSE(ParsePeerInfo(info.data(), n)) << n;
    for (size_t n = 0; n < status.size(); ++n) EXPECT_FALSE(ParseCurStatus(status.data(), n)) << n;
    for (size_t n = 0; n < reply.size(); ++n) EXPECT_FALSE(ParsePingTime(reply.data(), n)) << n;
    // Exact lengths where the receivers ask for them; at least where they read a prefix.
    const Bytes bye = BuildByeQuit(1);
    Bytes byeLong = bye;
    byeLong.push_back(0);
    EXPECT_TRUE(ParseByeQuit(bye.data(), 5));
    // A byte too many fails where an exact length is asked for.
    EXPECT_FALSE(ParseByeQuit(byeLong.data(), 6));
    EXPECT_FALSE(ParseSeedPeerState(bye.data(), 5));
    EXPECT_FALSE(ParseConnectP2pSvr(byeLong.data(), 6));
    Bytes ping20 = BuildPing(Time_Value::now());
    ping20.resize(20, 0xEE);
    // A ping is 13 bytes and the time reader reads only that prefix, so 20 bytes with padding pass
    // and 12 do not.
    EXPECT_TRUE(ParsePingTime(ping20.data(), 20));
    EXPECT_FALSE(ParsePingTime(ping20.data(), 12));
    // A single byte is not accepted as a checked message.
    EXPECT_FALSE(CheckByteOk(bye.data(), 1));
}

}  // namespace
}  // namespace KPL_P2P
