/*
 * Checks the seed protocol encoders byte for byte against hex strings, and the decoders of
 * received frames against hand-built bytes. Hex renders bytes as lowercase hex, and DigestOf turns
 * the MD5 of a string into a Digest, so each expected payload is written as hex with the digest of
 * "abc" spliced in. In every case here a frame head is a two-byte big-endian length, equal to the
 * payload size plus one, followed by the type byte. Each payload starts with a check byte equal to
 * its second byte, which is the type, XOR its last byte.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/MD5.h"
#include "seed/SeedProtocol.h"

using namespace tav::seed;

namespace {

// Two lowercase digits per byte, high nibble first, so the bytes 0x0a 0xf0 give "0af0".
std::string Hex(const uint8_t* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}
std::string Hex(const Payload& p) { return Hex(p.data(), p.size()); }
std::string Hex(const FrameHead& h) { return Hex(h.data(), h.size()); }

// Copies the raw MD5 bytes of text into a zero-initialised Digest.
Digest DigestOf(const std::string& text) {
    std::string raw = MD5(text).raw_digest();
    Digest d{};
    std::copy(raw.begin(), raw.end(), d.begin());
    return d;
}

}  // namespace

TEST(SeedProtocol, ClientFramesByteForByte) {
    const Digest abc = DigestOf("abc");  // 900150983cd24fb0d6963f7d28e17f72
    const std::string dh = "900150983cd24fb0d6963f7d28e17f72";
    // Register is check, type 01, 0x1234 as little-endian 3412, the digest, fixed bytes and a
    // trailing 01: 29 bytes, so its head length is 0x1e = 30. The channel payloads put the 16-bit
    // id and the 32-bit value little-endian around the digest. For "time", check a4 = type 05 XOR
    // the last byte a1.
    struct Case {
        const char* what;
        Payload payload;
        uint8_t type;
        const char* head;
        std::string bytes;
    } cases[] = {
        {"register", RegisterPayload(0x1234, abc), kRegister, "001e01",
         "00013412" + dh + "90010000" "00000000" "01"},
        {"channel register", ChannelPayload(kChannelRegister, 0xBEEF, abc, 0x01020304), kChannelRegister, "001910",
         "1110efbe" + dh + "04030201"},
        {"channel unregister", ChannelPayload(kChannelUnregister, 1, abc, 0x01020304), kChannelUnregister, "001912",
         "13120100" + dh + "04030201"},
        {"heartbeat", HeartbeatPayload(abc), kHeartbeat, "001306", std::string("74") + "06" + dh},
        {"time", TimePayload(abc, 0xA1B2C3D4), kTime, "001705", std::string("a4") + "05" + dh + "d4c3b2a1"},
        {"time zero", TimePayload(abc, 0), kTime, "001705", std::string("05") + "05" + dh + "00000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // For example, heartbeat is 18 bytes, so its head is length 0x0013 = 19 and then type 06.
        EXPECT_EQ(Hex(MakeFrameHead(c.type, c.payload.size())), c.head);
        EXPECT_EQ(Hex(c.payload), c.bytes);
    }

    // 820 bytes give head length 0x0335 = 821. The first 20 bytes are check 08, type 08, 7 as 0700
    // and the digest. The last byte is zero, so the check is 08 XOR 0.
    Payload info = InfoPayload(7, abc);
    ASSERT_EQ(info.size(), 820u);
    EXPECT_EQ(Hex(MakeFrameHead(kInfo, info.size())), "033508");
    EXPECT_EQ(Hex(info.data(), 20), "08080700" + dh);
    EXPECT_EQ(info[819], 0);
}

// The first argument only varies the 16-bit field. p[0] is 0 because type 01 XOR the trailing 01
// is 0.
TEST(SeedProtocol, RegisterFrameIsFixedWhateverTheId) {
    for (const char* id : {"", "1000108", "99999916", "房间12"}) {
        Payload p = RegisterPayload(static_cast<uint16_t>(std::string(id).size() * 977), DigestOf(id));
        ASSERT_EQ(p.size(), 29u);
        EXPECT_EQ(p[0], 0);
        EXPECT_EQ(p[1], 1);
        EXPECT_EQ(Hex(&p[20], 4), "90010000");
        EXPECT_EQ(p[28], 1);
        EXPECT_TRUE(CheckByteValid(p.data(), p.size()));
    }
}

TEST(SeedProtocol, DataPacket) {
    std::vector<uint8_t> data(487);
    // Byte i is i * 7 truncated to 8 bits, so the data does not repeat within a short stretch.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    SeedDataHeader h;
    h.sourceId = 0x11223344;
    h.counter = 0x5566;
    h.timeMs = 0x778899AA;
    h.flag = 10;
    h.channelId = 0x01020304;
    h.messageNumber = 0xCAFEBABE;
    h.totalLength = 487;
    h.stream = 9;
    uint8_t out[kMaxDataPayload];
    size_t n = EncodeDataPayload(out, h, data.data(), data.size());
    ASSERT_EQ(n, 512u);
    // The header is 25 bytes: check, type 00, sourceId (4), counter (2), timeMs (4), flag, a zero
    // byte, channelId (4), messageNumber (4), totalLength (2) and stream. Its multi-byte fields
    // are little-endian, and 25 + 487 data bytes give 512.
    EXPECT_EQ(Hex(MakeFrameHead(kData, n)), "020100");  // length field 513
    // check = payload[1] (0) XOR the last byte
    EXPECT_EQ(Hex(out, 25), Hex(&data[486], 1) + "00" "44332211" "6655" "aa998877" "0a" "00" "04030201" "bebafeca" "e701" "09");
    EXPECT_EQ(Hex(out + 25, 487), Hex(data.data(), data.size()));

    uint8_t one = 0x3C;
    // With totalLength 0 and one data byte, bytes 22 and 23 stay 0, so that field comes from the
    // header and not from the data size. out[0] is 0x3C because 0 XOR 0x3C.
    h.totalLength = 0;
    n = EncodeDataPayload(out, h, &one, 1);
    EXPECT_EQ(n, 26u);
    EXPECT_EQ(out[0], 0x3C);
    EXPECT_EQ(out[22], 0);
    EXPECT_EQ(out[23], 0);
}

TEST(SeedProtocol, ReceivedFrames) {
    // Across the cases a length field f gives a payload of f - 1: 1 gives 0, 0x1C = 28 gives 27
    // and 0x7FE = 2046 gives 2045. The fields 0, 0x7FF and 0xFFFF give no length.
    struct HeadCase {
        uint8_t head[3];
        std::optional<size_t> payload;
    } heads[] = {
        {{0x00, 0x00, 2}, std::nullopt},  // a zero length field is invalid
        {{0x00, 0x01, 7}, 0},
        {{0x00, 0x1C, 2}, 27},
        {{0x07, 0xFE, 2}, 2045},
        {{0x07, 0xFF, 2}, std::nullopt},
        {{0xFF, 0xFF, 2}, std::nullopt},
    };
    for (const auto& c : heads) EXPECT_EQ(ReceivedPayloadLength(c.head), c.payload) << int(c.head[0]) << "," << int(c.head[1]);

    // In {0x13, 0x11, 0x02}, 0x11 XOR 0x02 = 0x13, so it is valid. An empty payload and a lone
    // zero also pass, and a lone 1 does not.
    struct CheckCase {
        std::vector<uint8_t> payload;
        bool valid;
    } checks[] = {
        {{}, true}, {{0}, true}, {{1}, false}, {{0x13, 0x11, 0x02}, true}, {{0x12, 0x11, 0x02}, false},
    };
    for (const auto& c : checks) EXPECT_EQ(CheckByteValid(c.payload.data(), c.payload.size()), c.valid);

    // In the 27-byte register reply, sourceId is little-endian in bytes 22 to 25 and the status is
    // in byte 26. Status 1 is accepted and 2 is not, and a 26-byte reply is refused.
    std::vector<uint8_t> reply(27, 0);
    reply[22] = 0x0D;
    reply[23] = 0x0C;
    reply[24] = 0x0B;
    reply[25] = 0x0A;
    reply[26] = 1;
    auto r = ParseRegisterReply(reply.data(), reply.size());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->sourceId, 0x0A0B0C0Du);
    EXPECT_TRUE(Accepted(r->status));
    EXPECT_FALSE(ParseRegisterReply(reply.data(), 26));
    EXPECT_FALSE(Accepted(2));
    // The channel reply is 7 bytes, and its result is read from byte 6. Six bytes are refused.
    std::vector<uint8_t> channel{0, 17, 0, 0, 0, 0, 2};
    EXPECT_EQ(ParseChannelReply(channel.data(), 7), 2);
    EXPECT_FALSE(ParseChannelReply(channel.data(), 6));
}
