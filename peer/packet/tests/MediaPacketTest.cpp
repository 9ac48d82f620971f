/*
 * Checks the media packet and the serial arithmetic through worked cases. These cover comparison
 * and distances near the 16- and 32-bit wrap, a new packet's defaults and nibbles, the size limits
 * of payload and copies, views cut from a parent block, and clones that outlive their source. A
 * last case cross-checks the 18-byte header against Python's struct module. MakePacket writes the
 * stream header into the payload, so only public setters touch a packet's bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "peer/packet/KplMediaPacketImpl.h"

using namespace KPL_P2P;

namespace {

// A packet with a full header and frame bytes, built through the setters.
CKplMediaPacketImpl* MakePacket(uint16_t seq, uint32_t ts, uint32_t key, uint32_t frameId, uint16_t frameLength,
                                uint8_t subStream, const std::vector<uint8_t>& frame) {
    // Capacity is exactly the 18 header bytes plus the frame, so the payload of 11 plus frame
    // bytes just fits after the 7-byte prefix.
    auto* p = new CKplMediaPacketImpl(18 + int(frame.size()));
    std::vector<uint8_t> payload(11 + frame.size());
    // Writes little-endian at payload offset at, which is packet offset at + 7: key at 7, frame id
    // at 11, frame length at 15, substream at 17.
    auto put = [&](size_t at, uint32_t v, int width) {
        for (int i = 0; i < width; ++i) payload[at + size_t(i)] = uint8_t(v >> (8 * i));
    };
    put(0, key, 4);
    put(4, frameId, 4);
    put(8, frameLength, 2);
    put(10, subStream, 1);
    std::memcpy(payload.data() + 11, frame.data(), frame.size());
    EXPECT_EQ(p->SetPayload(payload.data(), int(payload.size())), 0);
    p->SetSeqNo(seq);
    p->SetPackTimestamp(ts);
    return p;
}

// Two lowercase hex digits per byte, the form bytes.fromhex reads.
std::string Hex(const uint8_t* p, int n) {
    std::string s;
    char b[3];
    for (int i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

}  // namespace

TEST(SerialArithmetic, CasesTable) {
    struct Case {
        uint16_t a, b;
        int compare, distance, signedDistance;
    };
    // Each row gives a, b, then the expected compare, distance and signed distance; rows 0/32766
    // and 0/32767 pin the edge where a gap starts to count as wrapped.
    const Case cases[] = {
        {65535, 0, -1, 1, -1},      {0, 65535, 1, 1, 1},         {0, 32766, -1, 32766, -32766},
        {0, 32767, 1, 32767, 32767}, {5, 5, 0, 0, 0},             {100, 90, 1, 10, 10},
        {90, 100, -1, 10, -10},      {32767, 0, -1, 32767, -32767}, {0, 32768, 1, 32768, 32768},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SeqNoCompare(c.a, c.b), c.compare) << c.a << " " << c.b;
        EXPECT_EQ(SeqNoDistance(c.a, c.b), c.distance) << c.a << " " << c.b;
        EXPECT_EQ(SeqNoSignedDistance(c.a, c.b), c.signedDistance) << c.a << " " << c.b;
    }

    struct TimeCase {
        uint32_t a, b;
        int compare;
        int64_t signedDistance;
    };
    // The 32-bit rows cross the wrap (10 lies 16 after 4294967290) and pin the limit at 2147483647
    // the same way.
    const TimeCase times[] = {
        {10, 4294967290u, 1, 16},
        {4294967290u, 10, -1, -16},
        {0, 2147483646u, -1, -2147483646},
        {0, 2147483647u, 1, 2147483647},
        {7, 7, 0, 0},
    };
    for (const TimeCase& c : times) {
        EXPECT_EQ(TimeCompare(c.a, c.b), c.compare) << c.a << " " << c.b;
        EXPECT_EQ(TimeSignedDistance(c.a, c.b), c.signedDistance) << c.a << " " << c.b;
    }

    // SeqNoLess sorts across the wrap, putting 65534 and 65535 before 0, 1 and 2; every pair here
    // lies well within half the space.
    std::vector<uint16_t> seqs = {2, 65534, 0, 65535, 1};
    std::sort(seqs.begin(), seqs.end(), SeqNoLess());
    EXPECT_EQ(seqs, (std::vector<uint16_t>{65534, 65535, 0, 1, 2}));
}

TEST(MediaPacket, CapacityPacketDefaultsAndNibbles) {
    auto* p = new CKplMediaPacketImpl(64);
    EXPECT_EQ(p->GetLength(), 7);
    EXPECT_EQ(p->GetSeqNo(), 0);
    EXPECT_EQ(p->GetPackTimestamp(), 0u);
    EXPECT_EQ(p->GetPayloadLength(), 0);
    EXPECT_EQ(p->GetFrameBytesLength(), 0);
    EXPECT_EQ(p->GetFrameId(), 0u);
    EXPECT_EQ(p->GetHopCount(), 0);
    EXPECT_TRUE(p->IsPulled());
    EXPECT_EQ(p->GetArrivalTick(), 0u);

    // SetLayer(0x1F) keeps only 0xF, so byte 6 becomes 0xF3; SetPriority(0xAC) then replaces only
    // the low nibble.
    p->SetPriority(0x3);
    p->SetLayer(0x1F);
    EXPECT_EQ(p->GetBytes()[6], 0xF3);
    EXPECT_EQ(p->GetLayer(), 0xF);
    EXPECT_EQ(p->GetPriority(), 0x3);
    p->SetPriority(0xAC);
    EXPECT_EQ(p->GetBytes()[6], 0xFC);
    EXPECT_EQ(p->GetPriorityEx(), 0xC);

    // A capacity below the prefix still holds the prefix.
    auto* tiny = new CKplMediaPacketImpl(2);
    // The stream key lies at bytes 7-10, past the length of 7, so it reads 0.
    EXPECT_EQ(tiny->GetLength(), 7);
    EXPECT_EQ(tiny->GetStreamKey(), 0u);
    // Release returning 0 means each packet held a single reference.
    EXPECT_EQ(tiny->Release(), 0);
    EXPECT_EQ(p->Release(), 0);
}

TEST(MediaPacket, PayloadAndCopiesRespectSizes) {
    // Capacity 20 leaves 13 payload bytes; 13 give length 20 and 20 - 18 = 2 frame bytes, the
    // payload's last values 12 and 13.
    auto* p = new CKplMediaPacketImpl(20);
    const uint8_t bytes[14] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    EXPECT_EQ(p->SetPayload(bytes, 14), -1);  // 7 + 14 > 20
    EXPECT_EQ(p->GetLength(), 7);
    EXPECT_EQ(p->SetPayload(bytes, 13), 0);
    EXPECT_EQ(p->GetLength(), 20);
    EXPECT_EQ(p->GetPayloadLength(), 13);
    EXPECT_EQ(p->GetFrameBytesLength(), 2);

    uint8_t out[16] = {};
    // A too-small buffer fails and leaves out untouched.
    EXPECT_EQ(p->CopyPayload(out, 12), -1);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(p->CopyPayload(out, 13), 13);
    EXPECT_EQ(std::memcmp(out, bytes, 13), 0);
    EXPECT_EQ(p->CopyFrameBytes(out, 1), -1);
    EXPECT_EQ(p->CopyFrameBytes(out, 2), 2);
    EXPECT_EQ(out[0], 12);
    EXPECT_EQ(out[1], 13);

    EXPECT_EQ(p->SetPayload(bytes, 3), 0);  // shorter than the header
    EXPECT_EQ(p->GetFrameBytesLength(), 0);
    // Length is now 10, so there are no frame bytes and a null buffer of size 0 is accepted.
    EXPECT_EQ(p->CopyFrameBytes(nullptr, 0), 0);
    EXPECT_EQ(p->GetSubStream(), 0);  // beyond the packet's end: read as 0
    p->Release();
}

TEST(MediaPacket, ViewsStayInsideTheirParent) {
    auto* parent = new Data_Block(40);
    // Each parent byte equals its index, so a view's first byte equals its offset.
    for (int i = 0; i < 40; ++i) parent->data()[i] = uint8_t(i);

    struct Case {
        int offset, length;
        bool made;
        int expectLength;
    };
    // Rows: offset, requested length, whether a view is made, its length. Offset 22 leaves exactly
    // 18 bytes and succeeds while 23 fails; -1 reaches the end, -2 is rejected, and 0 or 3 are
    // raised to 7.
    const Case cases[] = {
        {2, -1, true, 38},  {2, 3, true, 7},     {2, 0, true, 7},     {2, 20, true, 20},
        {2, 100, true, 38}, {22, -1, true, 18},  {23, -1, false, 0},  {23, 7, false, 0},
        {-1, -1, false, 0}, {2, -2, false, 0},   {40, -1, false, 0},  {60, 7, false, 0},
    };
    for (const Case& c : cases) {
        CKplMediaPacketImpl* v = CKplMediaPacketImpl::CreateView(parent, c.offset, c.length);
        ASSERT_EQ(v != nullptr, c.made) << c.offset << " " << c.length;
        if (!v) continue;
        EXPECT_EQ(v->GetLength(), c.expectLength) << c.offset << " " << c.length;
        EXPECT_EQ(v->GetBytes()[0], uint8_t(c.offset));
        EXPECT_EQ(v->GetHopCount(), 0);
        EXPECT_TRUE(v->IsPulled());
        // A full payload does not fit a view: it has no room beyond its own length.
        uint8_t big[64] = {};
        EXPECT_EQ(v->SetPayload(big, v->GetLength()), -1);
        v->Release();
    }
    EXPECT_EQ(CKplMediaPacketImpl::CreateView(nullptr, 0, -1), nullptr);
    // Every view was released and the null-parent call made nothing, so only the parent's own
    // reference is left.
    EXPECT_EQ(parent->ref_count(), 1u);
    parent->release();
}

TEST(MediaPacket, CloneOutlivesSourceAndParent) {
    CKplMediaPacketImpl* src = MakePacket(513, 0xA1B2C3D4, 77, 9, 3, 8, {0xAA, 0xBB, 0xCC});
    // The parent has 2 bytes before the packet, so the view at offset 2 starts at the sequence
    // number.
    auto* parent = new Data_Block(src->GetLength() + 2);
    std::memcpy(parent->data() + 2, src->GetBytes(), size_t(src->GetLength()));
    src->Release();

    CKplMediaPacketImpl* view = CKplMediaPacketImpl::CreateView(parent, 2, -1);
    ASSERT_NE(view, nullptr);
    view->SetArrivalTick(1234);
    // 0x85 is masked to 7 bits and stored as 5.
    view->SetHopCount(0x85);
    view->SetPulled(false);
    // The clone is taken before view and parent are released and must still read every field
    // afterwards.
    CKplMediaPacketImpl* clone = view->Clone();
    view->Release();
    parent->release();

    EXPECT_EQ(clone->GetSeqNo(), 513);
    EXPECT_EQ(clone->GetPackTimestamp(), 0xA1B2C3D4u);
    EXPECT_EQ(clone->GetStreamKey(), 77u);
    EXPECT_EQ(clone->GetFrameId(), 9u);
    EXPECT_EQ(clone->GetFrameLength(), 3);
    EXPECT_EQ(clone->GetSubStream(), 8);
    EXPECT_EQ(clone->GetArrivalTick(), 1234u);
    EXPECT_EQ(clone->GetHopCount(), 5);
    EXPECT_FALSE(clone->IsPulled());
    uint8_t frame[3];
    EXPECT_EQ(clone->CopyFrameBytes(frame, 3), 3);
    EXPECT_EQ(frame[2], 0xCC);
    EXPECT_EQ(clone->GetDelay(0xA1B2C3D4u + 250), 250);
    EXPECT_EQ(clone->GetDelay(0xA1B2C3D4u - 40), -40);
    clone->Release();
}

// Python's struct module reads the header we write the same way.
TEST(MediaPacket, HeaderMatchesPythonStruct) {
    // Priority 9 and layer 6 give byte 6 the value 0x69.
    CKplMediaPacketImpl* p = MakePacket(0xBEEF, 0x01020304, 0xDEADBEEF, 0x11223344, 0x5566, 15, {1, 2});
    p->SetPriority(9);
    p->SetLayer(6);
    const std::string hex = Hex(p->GetBytes(), p->GetLength());
    // PYTHON3 joins the command as an adjacent string literal. Format '<HIBIIHB' is little-endian
    // without padding: 2+4+1+4+4+2+1 = 18 bytes, the header cut out by [:18].
    const std::string cmd = PYTHON3
                            " -c \"import struct,sys;print(*struct.unpack('<HIBIIHB', bytes.fromhex(sys.argv[1])[:18]))\" " +
                            hex;
    // The command runs through the shell, and its first output line must match the fields printed
    // in the same space-separated form.
    FILE* f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[256] = {};
    ASSERT_NE(fgets(line, sizeof line, f), nullptr);
    pclose(f);
    char expected[256];
    std::snprintf(expected, sizeof expected, "%u %u %u %u %u %u %u\n", 0xBEEFu, 0x01020304u, 0x69u, 0xDEADBEEFu,
                  0x11223344u, 0x5566u, 15u);
    EXPECT_STREQ(line, expected);
    p->Release();
}
