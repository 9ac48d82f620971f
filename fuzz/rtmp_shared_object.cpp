// Shared-object messages: decoded from arbitrary bodies and applied for two connections.
// Promises: a body that decodes is exactly its head and its events, each event taking the
// length it declares (walking the declared lengths finds the decoded events, in order, and
// nothing else); a remove event's names re-encode to the bytes they came as; and once both
// connections have gone, only persistent objects remain, each named by a use.
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client/rtmp/RTMPProtocol.h"
#include "client/rtmp/RTMPProtocolSerializer.h"
#include "client/rtmp/SharedObjects.h"
#include "fuzz/FuzzCheck.h"

namespace {

using namespace vela_rtmp;

uint32_t U32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

struct RawEvent {
    uint8_t type;
    size_t body;  // offset of the event's content
    uint32_t length;
};

// The events of a body by their declared lengths; false when they do not tile it.
bool WalkEvents(const uint8_t* data, size_t size, std::vector<RawEvent>& events) {
    if (size < 2) return false;
    size_t pos = 2 + (size_t(data[0]) << 8 | data[1]) + 12;
    while (pos < size) {
        if (size - pos < 5) return false;
        const RawEvent e{data[pos], pos + 5, U32(data + pos + 1)};
        if (e.length > size - pos - 5) return false;
        events.push_back(e);
        pos += 5 + e.length;
    }
    return pos == size;
}

// The body of a remove event holding names, written as the server writes names (type 9).
std::vector<uint8_t> WrittenNames(RTMPProtocolSerializer& serializer, const Variant& names) {
    Variant message;
    message["header"]["headerType"] = int32_t(0);
    message["header"]["channelId"] = uint32_t(3);
    message["header"]["timestamp"] = uint32_t(0);
    message["header"]["messageLength"] = uint32_t(0);
    message["header"]["messageType"] = uint8_t(RM_SHARED_OBJECT);
    message["header"]["streamId"] = uint32_t(0);
    Variant& so = message["sharedObject"];
    so["name"] = "";
    Variant& primitives = so["primitives"];
    primitives.MarkArray();
    Variant event;
    event["type"] = uint8_t(9);
    event["payload"] = names;
    primitives.AppendItem(event);
    auto out = std::make_unique<CIOCPBuffer>();
    if (!serializer.Serialize(message, RtmpHeaderRecord{}, *out, CVelaRTMPProtocol::kMaxChunkSize)) return {};
    // One chunk: a 1-byte basic header, an 11-byte message header, then the body, whose
    // head is an empty name (2), version, flags and 4 reserved bytes, then the event.
    const size_t skip = 12 + 14 + 5;
    if (out->Used() < skip) return {};
    return std::vector<uint8_t>(out->Data() + skip, out->Data() + out->Used());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kIOCPBufferSize) return 0;
    static RTMPProtocolSerializer serializer;
    SOManager manager;
    std::set<std::string> used;
    const size_t half = size / 2;
    const uint8_t* parts[2] = {data, data + half};
    const size_t sizes[2] = {half, size - half};
    for (int round = 0; round < 2; ++round)
        for (uint32_t connection = 1; connection <= 2; ++connection) {
            const uint8_t* body = parts[connection - 1];
            const size_t length = sizes[connection - 1];
            auto buffer = std::make_unique<CIOCPBuffer>();
            buffer->AddData(body, static_cast<uint32_t>(length));
            RtmpHeaderRecord header;
            header.SetMessageType(RM_SHARED_OBJECT);
            header.SetMessageLength(buffer->Used());
            Variant message;
            if (serializer.Deserialize(header, *buffer, message)) {
                std::vector<RawEvent> events;
                FUZZ_CHECK(WalkEvents(body, length, events), "the events tile the body");
                const Variant* primitives = message["sharedObject"].Find("primitives");
                const uint32_t count = primitives ? primitives->MapSize() : 0;
                FUZZ_CHECK(count == events.size(), "one decoded event per declared event");
                for (uint32_t i = 0; i < count; ++i) {
                    const Variant& e = *primitives->Find(Variant::IndexKey(i));
                    FUZZ_CHECK(e.Find("type")->AsUInt8() == events[i].type, "event types in order");
                    FUZZ_CHECK(e.Find("rawLength")->AsUInt32() == events[i].length, "declared lengths kept");
                    if (events[i].type == 1) used.insert(message["sharedObject"]["name"].AsText());
                    const Variant* payload = e.Find("payload");
                    if (events[i].type == 10 && payload && events[i].length + 19 <= CVelaRTMPProtocol::kMaxChunkSize) {
                        const std::vector<uint8_t> again = WrittenNames(serializer, *payload);
                        FUZZ_CHECK(again.size() == events[i].length &&
                                       std::memcmp(again.data(), body + events[i].body, again.size()) == 0,
                                   "names re-encode to their bytes");
                    }
                }
                manager.Process(message, connection);
            }
            if (round == 1) manager.UnregisterProtocol(connection);
        }
    size_t kept = 0;
    for (const std::string& name : used) {
        const SO* so = manager.FindSO(name);
        FUZZ_CHECK(!so || so->Persistent(), "objects without users go unless persistent");
        kept += so != nullptr;
    }
    FUZZ_CHECK(manager.ObjectCount() == kept, "only a use makes an object");
    return 0;
}
