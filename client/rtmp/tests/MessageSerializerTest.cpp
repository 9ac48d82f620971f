/*
 * Exercises RTMPProtocolSerializer, which turns one reassembled message body into a Variant map
 * and such a map back into chunks. Deserialize takes a complete header record and a buffer holding
 * the body, and puts each message type under its own key such as "ping", "invoke" or
 * "sharedObject", next to a "header" map. Serialize takes the map, the last header sent on the
 * chunk stream and the outgoing chunk size. It fills in messageLength, picks a header form the
 * previous header allows, and splits the body with type-3 continuation headers. In every refused
 * case checked, nothing is added to the output buffer.
 */
#include <gtest/gtest.h>

#include <memory>

#include "client/rtmp/RTMPProtocolSerializer.h"
#include "client/rtmp/tests/TestBytes.h"

using namespace vela_rtmp;
using namespace vela_rtmp::test;

namespace {

// Deserialize is given a record marked complete. The channel defaults to 3 and the stream id to 0,
// since the tests vary only the type and the length.
RtmpHeaderRecord Header(uint8_t type, uint32_t length, uint32_t channel = 3, uint32_t streamId = 0) {
    RtmpHeaderRecord r;
    r.SetChannel(channel);
    r.SetMessageType(type);
    r.SetMessageLength(length);
    r.SetStreamId(streamId);
    r.SetComplete(true);
    return r;
}

class MessageSerializer : public ::testing::Test {
protected:
    bool Decode(uint8_t type, const Bytes& body, Variant& message) {
        Load(*buffer, body);
        // The header length is the body size, so a test controls both what is there and what is
        // claimed.
        return serializer.Deserialize(Header(type, static_cast<uint32_t>(body.size())), *buffer, message);
    }

    // A message map as the application builds it.
    static Variant Message(uint32_t channel, uint8_t type, uint32_t streamId = 0, uint32_t timestamp = 0) {
        Variant m;
        m["header"]["headerType"] = int32_t{0};
        m["header"]["channelId"] = channel;
        m["header"]["timestamp"] = timestamp;
        // Left at zero here; Serialize writes the real body length back into this map.
        m["header"]["messageLength"] = uint32_t{0};
        m["header"]["messageType"] = type;
        m["header"]["streamId"] = streamId;
        return m;
    }

    RTMPProtocolSerializer serializer;
    std::unique_ptr<CIOCPBuffer> buffer = std::make_unique<CIOCPBuffer>();
    std::unique_ptr<CIOCPBuffer> out = std::make_unique<CIOCPBuffer>();
};

// An AMF0 connect command: the string "connect", the number 1.0 as the id, and an object {app:
// "live", objectEncoding: 3.0} closed by the end marker 00 00 09.
const Bytes kConnectBody = Concat({{0x02, 0x00, 0x07}, Text("connect"), {0x00, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0},
                                   {0x03, 0x00, 0x03}, Text("app"), {0x02, 0x00, 0x04}, Text("live"),
                                   {0x00, 0x0E}, Text("objectEncoding"), {0x00, 0x40, 0x08, 0, 0, 0, 0, 0, 0},
                                   {0x00, 0x00, 0x09}});

}  // namespace

TEST_F(MessageSerializer, DecodesControlMessages) {
    Variant m;
    // A ping body is a 16-bit event type, here 6, followed by 32-bit values. pingSize counts the
    // values read, so these six bytes give value1 = 6, value2 = 0x102 = 258 and no value3.
    ASSERT_TRUE(Decode(4, {0x00, 0x06, 0x00, 0x00, 0x01, 0x02}, m));
    EXPECT_EQ(m["ping"]["pingSize"].AsUInt32(), 2u);
    EXPECT_EQ(m["ping"]["value1"].AsUInt32(), 6u);
    EXPECT_EQ(m["ping"]["value2"].AsUInt32(), 258u);
    EXPECT_FALSE(m["ping"].HasKey("value3"));
    // Four bytes hold only the event type and half a value, so decoding fails.
    EXPECT_FALSE(Decode(4, {0x00, 0x06, 0x00, 0x00}, m));
    Load(*buffer, {0x00, 0x06, 0x00, 0x00});  // length claims more than the body holds
    // A header length of 6 against a 4-byte body also fails; the length is checked against the
    // buffer.
    EXPECT_FALSE(serializer.Deserialize(Header(4, 6), *buffer, m));

    ASSERT_TRUE(Decode(1, {0x00, 0x00, 0x10, 0x00}, m));
    EXPECT_EQ(m["chunkSize"].AsUInt32(), 4096u);
    EXPECT_EQ(m["header"]["messageType"].AsUInt32(), 1u);
    ASSERT_TRUE(Decode(3, {0x00, 0x02, 0x00, 0x00}, m));
    // 0x00020000 is 131072.
    EXPECT_EQ(m["bytesRead"].AsUInt32(), 131072u);
    ASSERT_TRUE(Decode(5, {0x00, 0x26, 0x25, 0xA0}, m));
    EXPECT_EQ(m["serverBw"].AsUInt32(), 2500000u);
    // The client bandwidth body is a 32-bit value plus one more byte; without that byte the
    // message is refused.
    ASSERT_TRUE(Decode(6, {0x00, 0x26, 0x25, 0xA0, 0x02}, m));
    EXPECT_EQ(m["clientBw"]["value"].AsUInt32(), 2500000u);
    EXPECT_EQ(m["clientBw"]["unknown"].AsUInt32(), 2u);
    EXPECT_FALSE(Decode(6, {0x00, 0x26, 0x25, 0xA0}, m));
    EXPECT_FALSE(Decode(1, {0x00, 0x00}, m));
    EXPECT_FALSE(Decode(8, {0x00}, m));

    // Well formed or not, the AMF3 shared object is never taken.
    const Bytes fso = Concat({{0x00, 0x00, 0x02}, Text("so"), {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0}});
    // Type 16 is decoded far enough to fill the name, yet Deserialize still reports failure.
    EXPECT_FALSE(Decode(16, fso, m));
    EXPECT_EQ(m["flexSharedObject"]["fsoName"].AsText(), "so");
}

TEST_F(MessageSerializer, DecodesCommandsAndData) {
    Variant m;
    // The id lands under "id" and everything after it under "parameters", here just the object, so
    // that map has one entry.
    ASSERT_TRUE(Decode(20, kConnectBody, m));
    EXPECT_EQ(m["invoke"]["functionName"].AsText(), "connect");
    EXPECT_EQ(m["invoke"]["id"].AsDouble(), 1.0);
    EXPECT_EQ(m["invoke"]["parameters"][0u]["app"].AsText(), "live");
    EXPECT_EQ(m["invoke"]["parameters"][0u]["objectEncoding"].AsDouble(), 3.0);
    EXPECT_EQ(m["invoke"]["parameters"].MapSize(), 1u);

    // The name must be a string and the id a number, markers included.
    Bytes noMarker = kConnectBody;
    // 0x0C is not the string marker, so the whole command fails even though the rest is intact.
    noMarker[0] = 0x0C;
    EXPECT_FALSE(Decode(20, noMarker, m));

    // An empty notify body is accepted and gives a map with no params key.
    ASSERT_TRUE(Decode(18, {}, m));
    EXPECT_TRUE(m["notify"].IsMap());
    EXPECT_FALSE(m["notify"].HasKey("params"));
    ASSERT_TRUE(Decode(18, Concat({{0x02, 0x00, 0x02}, Text("hi"), {0x05}}), m));
    EXPECT_EQ(m["notify"]["params"].MapSize(), 2u);
    EXPECT_EQ(m["notify"]["params"][0u].AsText(), "hi");

    // AMF3 values inside a command, after the switch marker.
    ASSERT_TRUE(Decode(17, Concat({{0x02, 0x00, 0x01, 'f', 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x05},
                                   {0x11, 0x0A, 0x0B, 0x01, 0x03, 'a', 0x04, 0x05, 0x01}}),
                       m));
    // This body starts like AMF0: name "f", id 0 and a null parameter. Then 0x11 switches the next
    // value to AMF3, an object with member a = integer 5, so the null is parameter 0 and the
    // object is parameter 1.
    EXPECT_EQ(m["invoke"]["parameters"][1u]["a"].AsUInt32(), 5u);
}

TEST_F(MessageSerializer, EveryTruncatedCommandFails) {
    // The 3 + 7 bytes are the string marker, its length and "connect"; the 9 bytes are the number
    // marker and its eight bytes.
    const size_t afterId = 3 + 7 + 9;  // a command without arguments is complete there
    for (size_t n = 0; n < kConnectBody.size(); ++n) {
        Variant m;
        // Every prefix fails, the empty body included, except the one ending right after the id. A
        // cut inside the object's keys, values or end marker is never taken for a shorter command.
        EXPECT_EQ(Decode(20, Bytes(kConnectBody.begin(), kConnectBody.begin() + n), m), n == afterId) << n;
    }
}

TEST_F(MessageSerializer, DecodesSharedObjects) {
    // Shared object head: "room" with a 16-bit length, then a 32-bit version of 1, flags of 2 read
    // as persistence true, and a 32-bit zero.
    const Bytes head = Concat({{0x00, 0x04}, Text("room"), {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0}});
    Variant m;
    ASSERT_TRUE(Decode(19, head, m));
    EXPECT_EQ(m["sharedObject"]["name"].AsText(), "room");
    EXPECT_EQ(m["sharedObject"]["version"].AsUInt32(), 1u);
    EXPECT_TRUE(m["sharedObject"]["persistence"].AsBool());
    EXPECT_FALSE(m["sharedObject"].HasKey("primitives"));

    // Each event is a type byte and a 32-bit length. Use (1) has no payload; change (3) has 11
    // bytes holding k = "v" and n = null; remove (10) has 6 bytes naming x and y.
    const Bytes events = Concat({head, {0x01, 0, 0, 0, 0},
                                 {0x03, 0, 0, 0, 11, 0x00, 0x01, 'k', 0x02, 0x00, 0x01, 'v', 0x00, 0x01, 'n', 0x05},
                                 {0x0A, 0, 0, 0, 6, 0x00, 0x01, 'x', 0x00, 0x01, 'y'}});
    ASSERT_TRUE(Decode(19, events, m));
    Variant& primitives = m["sharedObject"]["primitives"];
    ASSERT_EQ(primitives.MapSize(), 3u);
    EXPECT_EQ(primitives[0u]["type"].AsUInt32(), 1u);
    EXPECT_EQ(primitives[1u]["payload"]["k"].AsText(), "v");
    EXPECT_EQ(primitives[1u]["payload"]["n"].Type(), V_NULL);
    EXPECT_EQ(primitives[2u]["payload"][1u].AsText(), "y");

    // Event type 2 makes the whole message fail, and so does a head one byte short.
    EXPECT_FALSE(Decode(19, Concat({head, {0x02, 0, 0, 0, 0}}), m));  // release
    EXPECT_FALSE(Decode(19, Bytes(head.begin(), head.end() - 1), m));
}

TEST_F(MessageSerializer, SerializesBodiesAndHeaders) {
    Variant chunkSize = Message(2, 1);
    chunkSize["chunkSize"] = uint32_t{4096};
    // An empty record as the previous header forces a full type-0 header: 0x02 for chunk stream 2,
    // timestamp 0, length 4, type 1 and stream 0 little-endian, then the body.
    ASSERT_TRUE(serializer.Serialize(chunkSize, RtmpHeaderRecord{}, *out, 128));
    EXPECT_EQ(chunkSize["header"]["messageLength"].AsUInt32(), 4u);
    EXPECT_EQ(Contents(*out), (Bytes{0x02, 0, 0, 0, 0, 0, 4, 0x01, 0, 0, 0, 0, 0x00, 0x00, 0x10, 0x00}));

    Variant ping = Message(2, 4);
    ping["ping"]["pingSize"] = uint32_t{2};
    // The encoded width follows the Variant's type: int16 gives two bytes and int32 four, so the
    // body is 2 + 4 = 6 bytes. The int32 value1 set below is refused and nothing is written.
    ping["ping"]["value1"] = int16_t{0};
    ping["ping"]["value2"] = int32_t{1};
    out->Clear();
    ASSERT_TRUE(serializer.Serialize(ping, RtmpHeaderRecord{}, *out, 128));
    EXPECT_EQ(Bytes(out->Data() + 12, out->Data() + out->Used()), (Bytes{0, 0, 0, 0, 0, 1}));
    ping["ping"]["value1"] = int32_t{0};
    out->Clear();
    EXPECT_FALSE(serializer.Serialize(ping, RtmpHeaderRecord{}, *out, 128));
    EXPECT_EQ(out->Used(), 0u);

    Variant bandwidth = Message(2, 6);
    bandwidth["clientBw"]["value"] = uint32_t{2500000};
    bandwidth["clientBw"]["unknown"] = uint8_t{2};
    out->Clear();
    ASSERT_TRUE(serializer.Serialize(bandwidth, RtmpHeaderRecord{}, *out, 128));
    EXPECT_EQ(Bytes(out->Data() + 12, out->Data() + out->Used()), (Bytes{0x00, 0x26, 0x25, 0xA0, 0x02}));

    // Types 16, 17, 8 and 9 are not serialized, whatever else the map holds.
    for (uint8_t refused : {16, 17, 8, 9}) {
        Variant m = Message(3, refused);
        out->Clear();
        EXPECT_FALSE(serializer.Serialize(m, RtmpHeaderRecord{}, *out, 128)) << int(refused);
    }
}

TEST_F(MessageSerializer, CommandsRoundTripInChunks) {
    Variant result = Message(3, 20, 1);
    result["invoke"]["functionName"] = "_result";
    result["invoke"]["id"] = 1.0;
    result["invoke"]["parameters"].AppendItem(Variant());
    Variant info;
    info["level"] = "status";
    info["code"] = "NetConnection.Connect.Success";
    // 206 characters bring the whole AMF0 body to the 300 bytes asserted below.
    info["description"] = std::string(206, 'd');
    result["invoke"]["parameters"].AppendItem(info);
    ASSERT_TRUE(serializer.Serialize(result, RtmpHeaderRecord{}, *out, 128));
    const uint32_t length = result["header"]["messageLength"].AsUInt32();
    ASSERT_EQ(length, 300u);
    // 300 bytes at chunk size 128 make chunks of 128, 128 and 44 bytes. They are separated by two
    // one-byte headers 0xC3, type 3 on chunk stream 3.
    ASSERT_EQ(out->Used(), 12u + 300 + 2);
    EXPECT_EQ(out->Data()[12 + 128], 0xC3);
    EXPECT_EQ(out->Data()[12 + 128 + 1 + 128], 0xC3);

    // Read back: chunk header, then the body without the continuation bytes.
    Bytes wire = Contents(*out);
    // Offsets 140 and 269 hold the continuation headers: 12 + 128, and 12 + 128 + 1 + 128.
    Bytes body(wire.begin() + 12, wire.begin() + 140);
    body.insert(body.end(), wire.begin() + 141, wire.begin() + 269);
    body.insert(body.end(), wire.begin() + 270, wire.end());
    // Bytes 1 to 11 are the message header without the basic header byte, read as type 0 on chunk
    // stream 3.
    Load(*buffer, Bytes(wire.begin() + 1, wire.begin() + 12));
    RtmpHeaderRecord record;
    ASSERT_TRUE(ReadHeader(record, 0, 3, *buffer, buffer->Unread()));
    Load(*buffer, body);
    Variant back;
    ASSERT_TRUE(serializer.Deserialize(record, *buffer, back));
    // Comparing the XML forms checks the whole parameter tree, the null included.
    EXPECT_EQ(back["invoke"].ToXML(), result["invoke"].ToXML());
    EXPECT_EQ(back["header"]["streamId"].AsUInt32(), 1u);
}

TEST_F(MessageSerializer, HeaderFormFollowsTheLastHeaderOfTheChunkStream) {
    Variant first = Message(3, 20, 1, 5);
    first["invoke"]["functionName"] = "onStatus";
    first["invoke"]["id"] = 0.0;
    // The empty previous record makes this a type-0 header with timestamp 5. Its map, now holding
    // the real length, becomes the last header of chunk stream 3.
    ASSERT_TRUE(serializer.Serialize(first, RtmpHeaderRecord{}, *out, 128));
    RtmpHeaderRecord last;
    ASSERT_TRUE(HeaderFromVariant(last, first["header"]));

    // Each case differs from the first message in one field. A different function name changes the
    // body length, which needs at least type 1, and a different stream id needs type 0.
    struct Case {
        const char* name;
        uint32_t streamId, timestamp;
        const char* function;
        uint8_t form;
    };
    // The receiver takes a type-3 start as "last time + last field" (here 5 + 5) and type 1/2
    // fields as deltas, so equal times need a zero delta and an earlier time a full header.
    const Case cases[] = {{"same", 1, 5, "onStatus", 2},
                          {"twice the field", 1, 10, "onStatus", 3},
                          {"timestamp", 1, 6, "onStatus", 2},
                          {"backwards", 1, 4, "onStatus", 0},
                          {"length", 1, 5, "_result", 1},
                          {"stream", 2, 5, "onStatus", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Variant next = Message(3, 20, c.streamId, c.timestamp);
        next["invoke"]["functionName"] = c.function;
        next["invoke"]["id"] = 0.0;
        out->Clear();
        ASSERT_TRUE(serializer.Serialize(next, last, *out, 128));
        // The top two bits of the first byte are the header type.
        EXPECT_EQ(out->Data()[0] >> 6, c.form);
    }
}

TEST_F(MessageSerializer, ExtendedTimestampsRepeatOnContinuationChunks) {
    // 0x1000000 does not fit in 24 bits, so the timestamp goes in the extended field.
    Variant notify = Message(4, 18, 1, 0x1000000);
    // 200 characters make a 203-byte body: the marker, a 16-bit length and the text.
    notify["notify"]["params"].AppendItem(Variant(std::string(200, 'p')));
    ASSERT_TRUE(serializer.Serialize(notify, RtmpHeaderRecord{}, *out, 128));
    const Bytes wire = Contents(*out);
    // The parts are the basic header byte, 11 message header bytes, 4 extended bytes and the first
    // 128 body bytes. Then come 0xC4 with the extended timestamp repeated, and the last 75 bytes.
    ASSERT_EQ(wire.size(), 1u + 11 + 4 + 128 + 5 + 75);
    EXPECT_EQ(Bytes(wire.begin() + 1, wire.begin() + 4), (Bytes{0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(Bytes(wire.begin() + 12, wire.begin() + 16), (Bytes{0x01, 0x00, 0x00, 0x00}));
    // Offset 144 is 16 + 128, the first byte after the first chunk; 0xC4 is type 3 on chunk stream
    // 4.
    EXPECT_EQ(Bytes(wire.begin() + 144, wire.begin() + 149), (Bytes{0xC4, 0x01, 0x00, 0x00, 0x00}));
}

TEST_F(MessageSerializer, TooLargeMessagesLeaveNothingBehind) {
    Variant notify = Message(4, 18);
    notify["notify"]["params"].AppendItem(Variant(std::string(8150, 'p')));
    // Bytes already queued must survive a refused message.
    const uint8_t before[] = {1, 2, 3};
    out->AddData(before, 3);
    EXPECT_FALSE(serializer.Serialize(notify, RtmpHeaderRecord{}, *out, 128));  // 8153 + headers
    EXPECT_EQ(out->Used(), 3u);
    // The same message is accepted with an outgoing chunk size of 8192.
    EXPECT_TRUE(serializer.Serialize(notify, RtmpHeaderRecord{}, *out, 8192));
}

TEST_F(MessageSerializer, SerializesSharedObjectEvents) {
    Variant so = Message(5, 19);
    so["sharedObject"]["name"] = "room";
    so["sharedObject"]["version"] = uint32_t{2};
    so["sharedObject"]["persistence"] = true;
    Variant& primitives = so["sharedObject"]["primitives"];
    Variant change;
    // Change (4) carries a key and an AMF0 value, success (5) a list of names, and clear (8)
    // nothing, giving the lengths 7, 3 and 0 in the expected body.
    change["type"] = uint8_t{4};
    change["payload"]["k"] = "v";
    primitives.AppendItem(change);
    Variant success;
    success["type"] = uint8_t{5};
    success["payload"].AppendItem(Variant("k"));
    primitives.AppendItem(success);
    Variant clear;
    clear["type"] = uint8_t{8};
    primitives.AppendItem(clear);
    ASSERT_TRUE(serializer.Serialize(so, RtmpHeaderRecord{}, *out, 4096));
    const Bytes body(out->Data() + 12, out->Data() + out->Used());
    // The name is followed by version 2 and by flags 2 for persistence.
    EXPECT_EQ(body, Concat({{0x00, 0x04}, Text("room"), {0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 0},
                            {0x04, 0, 0, 0, 7, 0x00, 0x01, 'k', 0x02, 0x00, 0x01, 'v'},
                            {0x05, 0, 0, 0, 3, 0x00, 0x01, 'k'},
                            {0x08, 0, 0, 0, 0}}));

    Variant bad;
    // Type 2 is refused here as in decoding, and nothing reaches the buffer even though valid
    // events come first.
    bad["type"] = uint8_t{2};
    primitives.AppendItem(bad);
    out->Clear();
    EXPECT_FALSE(serializer.Serialize(so, RtmpHeaderRecord{}, *out, 4096));
    EXPECT_EQ(out->Used(), 0u);
}
