// Message bodies as the server receives them: the first input byte is the message type,
// the rest the body, decoded as the application decodes each complete message (a type 17
// body's leading format byte is stepped over first).
// Promise: numbers (types 1, 3, 5, 6) and pings (4) hold exactly the body's leading bytes, a
// ping only at its four lengths; an accepted invoke or notify is read to its last byte; a
// decoded message written back (a flex invoke as an invoke) is one chunk whose header carries
// its type and body length and whose body decodes to the same message (from the first rewrite
// on when AMF3 values or the peer's own index keys change the tree, as in amf0_roundtrip).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/rtmp/IOCPBuffer.h"
#include "client/rtmp/RTMPProtocolSerializer.h"
#include "client/rtmp/RtmpHeaderRecord.h"
#include "fuzz/FuzzCheck.h"

using namespace vela_rtmp;

namespace {

uint32_t Be(const uint8_t* p, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}

const char* BodyKey(uint8_t type) {
    switch (type) {
        case RM_CHUNK_SIZE: return "chunkSize";
        case RM_BYTES_READ: return "bytesRead";
        case RM_WINDOW_ACK_SIZE: return "serverBw";
        case RM_PEER_BANDWIDTH: return "clientBw";
        case RM_NOTIFY: return "notify";
        case RM_FLEX_INVOKE:
        case RM_INVOKE: return "invoke";
        default: return nullptr;
    }
}

// The body's tree as text, with strict-array index keys named as the ECMA array names them.
std::string Tree(const Variant& message, const char* key) {
    const Variant* body = message.Find(key);
    std::string xml = body ? body->ToXML() : std::string();
    static const std::string kIndex = std::string("name=\"") + kIndexKeyPrefix;
    for (size_t at = xml.find(kIndex); at != std::string::npos; at = xml.find(kIndex, at))
        xml.erase(at + 6, kIndex.size() - 6);
    return xml;
}

// Writes the message as one chunk and reads it back as a receiver does; the body's bytes go
// to bodyBytes.
bool WriteAndRead(RTMPProtocolSerializer& serializer, Variant message, uint8_t type, Variant& back,
                  std::vector<uint8_t>& bodyBytes) {
    auto out = std::make_unique<CIOCPBuffer>();
    if (!serializer.Serialize(message, RtmpHeaderRecord{}, *out, kIOCPBufferSize)) return false;
    const uint8_t basic = out->Data()[0];
    FUZZ_CHECK(basic >> 6 == 0 && (basic & 0x3F) == 3, "the first message of a chunk stream has a full header");
    FUZZ_CHECK(out->Skip(1), "the basic header is there");
    RtmpHeaderRecord header;
    FUZZ_CHECK(ReadHeader(header, 0, 3, *out, out->Unread()) && header.Complete(), "the written header reads");
    FUZZ_CHECK(header.MessageType() == type && header.StreamId() == 1, "the header keeps type and stream");
    FUZZ_CHECK(header.MessageLength() == out->Unread(), "the header's length is the body written");
    bodyBytes.assign(out->Data() + out->ReadPos(), out->Data() + out->Used());
    FUZZ_CHECK(serializer.Deserialize(header, *out, back), "a written message decodes");
    if (type != RM_CHUNK_SIZE && type != RM_BYTES_READ && type != RM_WINDOW_ACK_SIZE && type != RM_PEER_BANDWIDTH)
        FUZZ_CHECK(out->Unread() == 0, "a written message is read to its end");
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size - 1 > kIOCPBufferSize) return 0;
    const uint8_t type = data[0];
    const uint8_t* body = data + 1;
    const uint32_t length = static_cast<uint32_t>(size - 1);
    auto in = std::make_unique<CIOCPBuffer>();
    in->AddData(body, length);
    if (type == RM_FLEX_INVOKE && !in->Skip(1)) return 0;
    RtmpHeaderRecord header;
    header.SetChannel(3);
    header.SetMessageType(type);
    header.SetMessageLength(length);
    header.SetStreamId(1);
    header.SetComplete(true);
    RTMPProtocolSerializer serializer;
    Variant message;
    const bool accepted = serializer.Deserialize(header, *in, message);
    (void)message.ToXML();

    switch (type) {
        case RM_CHUNK_SIZE:
        case RM_BYTES_READ:
        case RM_WINDOW_ACK_SIZE:
            FUZZ_CHECK(accepted == (length >= 4), "a number message needs four bytes");
            if (accepted) FUZZ_CHECK(message.Find(BodyKey(type))->AsUInt32() == Be(body, 4), "the number is the body's");
            break;
        case RM_PEER_BANDWIDTH:
            FUZZ_CHECK(accepted == (length >= 5), "a bandwidth message needs five bytes");
            if (accepted) {
                const Variant& bw = *message.Find("clientBw");
                FUZZ_CHECK(bw.Find("value")->AsUInt32() == Be(body, 4) && bw.Find("unknown")->AsUInt8() == body[4],
                           "the bandwidth and limit type are the body's");
            }
            break;
        case RM_USER_CONTROL: {
            const bool whole = length == 2 || length == 6 || length == 10 || length == 14;
            FUZZ_CHECK(accepted == whole, "a ping is read at its four lengths only");
            if (accepted) {
                const Variant& ping = *message.Find("ping");
                FUZZ_CHECK(ping.Find("pingSize")->AsUInt32() == (length + 2) / 4, "the value count follows the length");
                FUZZ_CHECK(ping.Find("value1")->AsUInt32() == Be(body, 2), "the event is the body's");
                static const char* const keys[] = {"value2", "value3", "value4"};
                for (uint32_t i = 0; 2 + 4 * (i + 1) <= length; ++i)
                    FUZZ_CHECK(ping.Find(keys[i])->AsUInt32() == Be(body + 2 + 4 * i, 4), "each value is the body's");
            }
            break;
        }
        case RM_FLEX_INVOKE:
        case RM_INVOKE:
        case RM_NOTIFY:
            if (accepted) FUZZ_CHECK(in->Unread() == 0, "an accepted message is read to its end");
            break;
        default: break;
    }

    const char* key = BodyKey(type);
    if (!accepted || !key) return 0;  // shared objects and pings are answered, never echoed
    const uint8_t writtenType = type == RM_FLEX_INVOKE ? RM_INVOKE : type;
    message["header"]["messageType"] = static_cast<uint32_t>(writtenType);
    Variant back;
    std::vector<uint8_t> first;
    if (!WriteAndRead(serializer, message, writtenType, back, first)) return 0;  // too large to write
    if (writtenType == RM_CHUNK_SIZE || writtenType == RM_BYTES_READ || writtenType == RM_WINDOW_ACK_SIZE ||
        writtenType == RM_PEER_BANDWIDTH)
        FUZZ_CHECK(first.size() <= length && std::memcmp(first.data(), body, first.size()) == 0,
                   "a number message is written as the bytes it came as");
    const std::string_view text(reinterpret_cast<const char*>(body), length);
    const bool changesOnce = text.find('\x11') != std::string_view::npos || text.find(kIndexKeyPrefix) != std::string_view::npos;
    if (!changesOnce) FUZZ_CHECK(Tree(back, key) == Tree(message, key), "the message read back is the same");
    Variant third;
    std::vector<uint8_t> second, again;
    FUZZ_CHECK(WriteAndRead(serializer, back, writtenType, third, second), "a message read back writes");
    if (!changesOnce) FUZZ_CHECK(second == first, "the message read back writes the same bytes");
    FUZZ_CHECK(Tree(third, key) == Tree(back, key), "the message is stable after one rewrite");
    Variant fourth;
    FUZZ_CHECK(WriteAndRead(serializer, third, writtenType, fourth, again) && again == second,
               "the bytes are stable after one rewrite");
    return 0;
}
