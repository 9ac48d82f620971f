/*
 * Checks RtmpHeaderRecord, the 17-byte record of one chunk header, against the RTMP wire form.
 * ReadHeader fills a record from a buffer, starting from the record the previous header left on
 * the same chunk stream, so shorter header types keep the fields they omit. WriteHeader turns a
 * record back into the basic header plus the message header. The tests also pin the record's byte
 * layout and its text form, and its conversion to and from a Variant map, which must reject bad
 * input without touching the record.
 */
#include <gtest/gtest.h>

#include <memory>

#include "client/rtmp/IOCPBuffer.h"
#include "client/rtmp/RtmpHeaderRecord.h"
#include "client/rtmp/Variant.h"
#include "client/rtmp/tests/TestBytes.h"

using namespace vela_rtmp;
using namespace vela_rtmp::test;

namespace {

// One header type with its wire bytes, plus the fields the record must hold after those bytes are
// read on top of Previous().
struct HeaderCase {
    const char* name;
    uint8_t type;
    Bytes bytes;  // message header as on the wire (after the basic header)
    uint32_t timestamp, length;
    uint8_t messageType;
    uint32_t streamId;
};

// The record a previous type-0 header left on chunk stream 5.
RtmpHeaderRecord Previous() {
    // Byte 0 is the basic header, so 5 means header type 0 on chunk stream 5.
    RtmpHeaderRecord r;
    r.bytes[0] = 5;
    r.SetTimestamp(1000);
    r.SetMessageLength(300);
    r.SetMessageType(20);
    r.SetStreamId(1);
    return r;
}

}  // namespace

// Each case is read over Previous(). Type 1 replaces every field but the stream id, type 2 only
// the timestamp, and type 3 nothing. Timestamp() holds the field as read, so type 1 leaves 40, not
// 1000 + 40. A 24-bit field of 0xFFFFFF means four more big-endian bytes carry the value, e.g.
// 0x01020304 in the type 0 extended case. The stream id is little-endian, so 07 00 00 00 is 7.
TEST(HeaderRecord, EveryHeaderTypeReadsAndWritesBack) {
    const HeaderCase cases[] = {
        {"type 0", 0, {0x00, 0x01, 0x02, 0x00, 0x00, 0x10, 0x09, 0x07, 0x00, 0x00, 0x00}, 0x102, 16, 9, 7},
        {"type 1", 1, {0x00, 0x00, 0x28, 0x00, 0x01, 0x00, 0x08}, 40, 256, 8, 1},
        {"type 2", 2, {0x00, 0x00, 0x21}, 33, 300, 20, 1},
        {"type 3", 3, {}, 1000, 300, 20, 1},
        {"type 0, extended", 0, {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x04, 0x12, 0x01, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04},
         0x01020304, 4, 18, 1},
        {"type 1, extended", 1, {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x04, 0x09, 0x00, 0xFF, 0xFF, 0xFF}, 0xFFFFFF, 4, 9, 1},
        {"type 2, extended", 2, {0xFF, 0xFF, 0xFF, 0x80, 0x00, 0x00, 0x00}, 0x80000000u, 300, 20, 1},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        RtmpHeaderRecord record = Previous();
        auto in = std::make_unique<CIOCPBuffer>();
        Bytes wire = c.bytes;
        // This byte must stay unread, so a ReadPos equal to the header size proves the reader
        // stops exactly at the body.
        wire.push_back(0xEE);  // the chunk body follows
        Load(*in, wire);
        ASSERT_TRUE(ReadHeader(record, c.type, 5, *in, in->Unread()));
        EXPECT_EQ(record.Complete(), 1);
        EXPECT_EQ(in->ReadPos(), c.bytes.size());
        EXPECT_EQ(record.HeaderType(), c.type);
        EXPECT_EQ(record.ChannelBits(), 5);
        EXPECT_EQ(record.Timestamp(), c.timestamp);
        EXPECT_EQ(record.MessageLength(), c.length);
        EXPECT_EQ(record.MessageType(), c.messageType);
        EXPECT_EQ(record.StreamId(), c.streamId);

        auto out = std::make_unique<CIOCPBuffer>();
        ASSERT_TRUE(WriteHeader(record, c.type, *out));
        // The basic header puts the type in the top two bits and the chunk stream in the low six,
        // so type 2 on stream 5 is 0x85.
        Bytes expected{static_cast<uint8_t>(c.type << 6 | 5)};
        expected.insert(expected.end(), c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(Contents(*out), expected);
    }
}

// A header one byte short, or a type 0 header whose extended timestamp is cut, still returns true.
// It leaves Complete() at 0, the read position at 0 and the record's fields as they were, so the
// same call can be repeated once more bytes arrive.
TEST(HeaderRecord, CutHeadersConsumeNothingAndLeaveTheRecord) {
    const Bytes full{0x00, 0x00, 0x05, 0x00, 0x00, 0x10, 0x14, 0x01, 0x00, 0x00, 0x00};
    RtmpHeaderRecord record = Previous();
    auto in = std::make_unique<CIOCPBuffer>();
    Load(*in, Bytes(full.begin(), full.end() - 1));
    ASSERT_TRUE(ReadHeader(record, 0, 5, *in, in->Unread()));
    EXPECT_EQ(record.Complete(), 0);
    EXPECT_EQ(in->ReadPos(), 0u);
    EXPECT_EQ(record.Timestamp(), 1000u);
    Load(*in, full);
    ASSERT_TRUE(ReadHeader(record, 0, 5, *in, in->Unread()));
    EXPECT_EQ(record.Complete(), 1);
    EXPECT_EQ(in->ReadPos(), 11u);

    // The extended timestamp missing: nothing is taken, not even the 11 bytes present.
    const Bytes extended{0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x10, 0x14, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00};
    record = Previous();
    Load(*in, extended);
    ASSERT_TRUE(ReadHeader(record, 0, 5, *in, in->Unread()));
    EXPECT_EQ(record.Complete(), 0);
    EXPECT_EQ(in->ReadPos(), 0u);
    EXPECT_EQ(record.Timestamp(), 1000u);

    // More unread bytes claimed than the buffer holds: refused.
    Load(*in, Bytes{0x00, 0x00});
    // The last argument is the unread count the caller claims. Claiming 3 when 2 are loaded fails
    // outright instead of reporting an incomplete header.
    EXPECT_FALSE(ReadHeader(record, 2, 5, *in, 3));
    EXPECT_EQ(in->ReadPos(), 0u);
}

// 0x1000000 is above the 24-bit limit, so even a type 3 header, which has no message header,
// carries the four-byte extended timestamp. Two bytes are not enough and leave the record
// incomplete.
TEST(HeaderRecord, TypeThreeRepeatsTheExtendedTimestamp) {
    RtmpHeaderRecord record = Previous();
    record.SetTimestamp(0x1000000);
    auto in = std::make_unique<CIOCPBuffer>();
    Load(*in, Bytes{0x01, 0x00, 0x00, 0x00, 0xEE});
    ASSERT_TRUE(ReadHeader(record, 3, 5, *in, in->Unread()));
    EXPECT_EQ(in->ReadPos(), 4u);
    EXPECT_EQ(record.Timestamp(), 0x1000000u);

    Load(*in, Bytes{0x01, 0x00});
    ASSERT_TRUE(ReadHeader(record, 3, 5, *in, in->Unread()));
    EXPECT_EQ(record.Complete(), 0);

    // Written as type 0: the 24-bit field holds the mark and the value follows it.
    auto out = std::make_unique<CIOCPBuffer>();
    WriteHeader(record, 0, *out);
    // 0x01 0x2C is length 300 and 0x14 is type 20. Then come stream 1 little-endian and the
    // extended value 0x01000000 big-endian.
    EXPECT_EQ(Contents(*out), (Bytes{0x05, 0xFF, 0xFF, 0xFF, 0x00, 0x01, 0x2C, 0x14, 0x01, 0x00, 0x00, 0x00, 0x01,
                                     0x00, 0x00, 0x00}));
    out->Clear();
    WriteHeader(record, 3, *out);
    // 0xC5 is type 3 on stream 5, followed only by the repeated extended timestamp.
    EXPECT_EQ(Contents(*out), (Bytes{0xC5, 0x01, 0x00, 0x00, 0x00}));
}

// Layout: byte 0 is the basic header, bytes 1 to 3 are zero, 4 to 7 hold the timestamp
// little-endian, 8 to 10 the length little-endian, 11 the message type, 12 to 15 the stream id
// little-endian, and 16 the complete flag.
TEST(HeaderRecord, RecordLayoutIsTheRelayWireFormat) {
    RtmpHeaderRecord record;
    record.bytes[0] = 0x43;
    record.SetTimestamp(0x01020304);
    record.SetMessageLength(0x050607);
    record.SetMessageType(9);
    record.SetStreamId(0x0A0B0C0D);
    record.SetComplete(true);
    const Bytes expected{0x43, 0, 0, 0, 0x01, 0x04, 0x03, 0x02, 0x07, 0x06, 0x05, 0x09, 0x0D, 0x0C, 0x0B, 0x0A, 0x01};
    EXPECT_EQ(Bytes(record.bytes, record.bytes + 17), expected);
    // The text form shows the complete flag, the header type and chunk stream taken from 0x43
    // (type 1, stream 3), then the fields in decimal; 16909060 is 0x01020304.
    EXPECT_EQ(HeaderToText(record), "(RC:1; HT:1; CI:3; T:16909060; L:329223; MT:9; SI:168496141)");
}

// HeaderToVariant stores the header and message types as 8-bit values. HeaderFromVariant accepts
// any number for channelId and keeps its low six bits, so 70 (64 + 6) becomes 6.
TEST(HeaderRecord, VariantForm) {
    RtmpHeaderRecord record = Previous();
    Variant header = HeaderToVariant(record);
    EXPECT_EQ(header["headerType"].Type(), V_UINT8);
    EXPECT_EQ(header["channelId"].AsUInt32(), 5u);
    EXPECT_EQ(header["timestamp"].AsUInt32(), 1000u);
    EXPECT_EQ(header["messageLength"].AsUInt32(), 300u);
    EXPECT_EQ(header["messageType"].Type(), V_UINT8);
    EXPECT_EQ(header["streamId"].AsUInt32(), 1u);

    header["channelId"] = 70.0;  // any number, cut to six bits
    header["headerType"] = int32_t{0};
    RtmpHeaderRecord other;
    // This flag is set beforehand, so the later check of Complete() holds whether
    // HeaderFromVariant keeps the flag or sets it.
    other.bytes[16] = 1;
    ASSERT_TRUE(HeaderFromVariant(other, header));
    EXPECT_EQ(other.ChannelBits(), 6);
    EXPECT_EQ(other.MessageLength(), 300u);
    EXPECT_EQ(other.Complete(), 1);

    const RtmpHeaderRecord before = other;
    Variant bad = header;
    bad["channelId"] = "3";
    // A string where a number is needed, or a missing key, makes the call fail and leaves every
    // byte of the record as it was.
    EXPECT_FALSE(HeaderFromVariant(other, bad));
    bad = header;
    bad.RemoveKey("streamId");
    EXPECT_FALSE(HeaderFromVariant(other, bad));
    EXPECT_EQ(Bytes(other.bytes, other.bytes + 17), Bytes(before.bytes, before.bytes + 17));
}
