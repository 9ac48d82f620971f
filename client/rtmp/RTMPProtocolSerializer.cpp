/*
 * Converts RTMP message bodies between their wire bytes and Variant maps, and splits outgoing
 * messages into chunks. Deserialize turns one complete message into a map holding a "header" entry
 * plus one entry named after the message kind, and all AMF values of that message share a single
 * AmfReadLimits budget. Serialize goes the other way. WriteBody encodes the body, and its length
 * is written back into the header map before the header record is built. ChunkMessage then emits
 * the chunk headers and payload, and it updates the per-chunk-stream OutgoingChunkState that later
 * messages compare against to choose compressed header forms. That state is replaced only when the
 * whole staged message fits the output buffer.
 */
#include "client/rtmp/RTMPProtocolSerializer.h"

#include <algorithm>
#include <memory>

#include "client/rtmp/BufferIO.h"
#include "common/ByteOrder.h"

namespace vela_rtmp {

namespace {

const Variant* Child(const Variant& map, std::string_view key) { return map.Find(key); }

// An empty map (not an array), as a body key without content.
void MakeEmptyMap(Variant& value) {
    // The key is created only so that the value takes map form; removing it leaves a map with zero
    // entries.
    value["_dummy_"];
    value.RemoveKey("_dummy_");
}

// Patches a big-endian 4-byte length written earlier at offset.
void PatchU32(CIOCPBuffer& buffer, uint32_t offset, uint32_t value) { tav::PutBe32(buffer.Data() + offset, value); }

}  // namespace

// Returns false on a short read, an unsupported type or malformed content; keys already filled in
// before the failure stay in message.
bool RTMPProtocolSerializer::Deserialize(const RtmpHeaderRecord& header, CIOCPBuffer& buffer, Variant& message) {
    // Clears whatever a previous message left in the reused Variant.
    message.Reset();
    message["header"] = HeaderToVariant(header);
    AmfReadLimits limits;  // one budget for every value of the message
    switch (header.MessageType()) {
        case RM_CHUNK_SIZE:
        case RM_BYTES_READ:
        case RM_WINDOW_ACK_SIZE: {
            uint32_t value;
            if (!io::ReadU32(buffer, value)) return false;
            const char* key = header.MessageType() == RM_CHUNK_SIZE ? "chunkSize"
                              : header.MessageType() == RM_BYTES_READ ? "bytesRead"
                                                                      : "serverBw";
            message[key] = value;
            return true;
        }
        case RM_USER_CONTROL: {
            uint8_t count;
            // The body is a 2-byte event type followed by 4-byte values, so the length fixes the
            // count. For example, 10 bytes is 2 + 2×4, which gives count 3. Any other length is
            // rejected.
            switch (header.MessageLength()) {
                case 2: count = 1; break;
                case 6: count = 2; break;
                case 10: count = 3; break;
                case 14: count = 4; break;
                default: return false;
            }
            Variant& ping = message["ping"];
            ping["pingSize"] = count;
            uint16_t event;
            if (!io::ReadU16(buffer, event)) return false;
            ping["value1"] = event;
            static const char* const keys[] = {"value2", "value3", "value4"};
            // Reads count − 1 values; with count 3 it fills value2 and value3.
            for (int i = 0; i + 1 < count; ++i) {
                uint32_t value;
                if (!io::ReadU32(buffer, value)) return false;
                ping[keys[i]] = value;
            }
            return true;
        }
        case RM_PEER_BANDWIDTH: {
            uint32_t value;
            uint8_t limitType;
            if (!io::ReadU32(buffer, value)) return false;
            Variant& clientBw = message["clientBw"];
            clientBw["value"] = value;
            // The one-byte limit type is stored under "unknown", the same key WriteBody reads it
            // back from.
            if (!io::ReadU8(buffer, limitType)) return false;
            clientBw["unknown"] = limitType;
            return true;
        }
        case RM_FLEX_SHARED_OBJECT: {
            // Read for the log, never accepted.
            Variant& so = message["flexSharedObject"];
            uint8_t format;
            std::string name;
            uint32_t version, persistence;
            // Only format 0 is read further.
            if (!io::ReadU8(buffer, format) || format != 0) return false;
            if (!io::ReadShortText(buffer, name)) return false;
            so["fsoName"] = name;
            if (!io::ReadU32(buffer, version)) return false;
            so["fsoVersion"] = version;
            if (!io::ReadU32(buffer, persistence)) return false;
            so["fsoPersistence"] = persistence;
            buffer.Skip(4);
            return false;
        }
        case RM_FLEX_INVOKE:
        // Both invoke kinds are parsed identically, straight from the current read position.
        case RM_INVOKE: return ReadInvoke(buffer, message["invoke"], limits);
        case RM_NOTIFY: {
            Variant& notify = message["notify"];
            MakeEmptyMap(notify);
            // Every remaining AMF0 value becomes params[i]. With an empty body, notify stays an
            // empty map with no "params" key.
            for (uint32_t i = 0; buffer.Unread() > 0; ++i) {
                Variant& params = notify["params"];
                params.MarkArray();
                if (!amf0_.Read(buffer, params[i], limits)) return false;
            }
            return true;
        }
        case RM_SHARED_OBJECT: return ReadSharedObject(buffer, message["sharedObject"], limits);
        default: return false;
    }
}

bool RTMPProtocolSerializer::ReadInvoke(CIOCPBuffer& buffer, Variant& invoke, AmfReadLimits& limits) {
    // Function name and transaction id come first, then AMF values until the body is exhausted.
    // With no parameters, the "parameters" key is never created.
    if (!amf0_.ReadShortString(buffer, invoke["functionName"], true)) return false;
    if (!amf0_.ReadNumber(buffer, invoke["id"], true)) return false;
    for (uint32_t i = 0; buffer.Unread() > 0; ++i) {
        Variant& parameters = invoke["parameters"];
        parameters.MarkArray();
        if (!amf0_.Read(buffer, parameters[i], limits)) return false;
    }
    return true;
}

bool RTMPProtocolSerializer::ReadSharedObject(CIOCPBuffer& buffer, Variant& so, AmfReadLimits& limits) {
    std::string name;
    uint32_t version, flags;
    if (!io::ReadShortText(buffer, name)) return false;
    so["name"] = name;
    if (!io::ReadU32(buffer, version)) return false;
    so["version"] = version;
    if (!io::ReadU32(buffer, flags)) return false;
    // Only the flag value 2 counts as persistent. The following four bytes are skipped unread.
    so["persistence"] = flags == 2;
    if (!buffer.Skip(4)) return false;
    for (uint32_t count = 0; buffer.Unread() > 0; ++count) {
        Variant& primitives = so["primitives"];
        primitives.MarkArray();
        Variant& event = primitives[count];
        uint8_t type;
        uint32_t rawLength;
        if (!io::ReadU8(buffer, type)) return false;
        event["type"] = type;
        if (!io::ReadU32(buffer, rawLength)) return false;
        event["rawLength"] = rawLength;
        // Each event takes exactly its declared length: content that ends elsewhere makes
        // the message malformed rather than being read as (or into) another event.
        if (rawLength > buffer.Unread()) return false;
        // The event's start offset, so each case can measure how much of rawLength it has used.
        const uint32_t start = buffer.ReadPos();
        auto consumed = [&] { return buffer.ReadPos() - start; };
        switch (type) {
            case SO_USE:
                if (!buffer.Skip(rawLength)) return false;
                break;
            case SO_REQUEST_CHANGE:
                // Key/value pairs repeat until rawLength is used. A pair that runs past it leaves
                // consumed() above rawLength, which the check after the switch rejects.
                while (consumed() < rawLength) {
                    std::string key;
                    if (!io::ReadShortText(buffer, key)) return false;
                    if (!amf0_.Read(buffer, event["payload"][key], limits)) return false;
                }
                break;
            case SO_REQUEST_REMOVE:
                while (consumed() < rawLength) {
                    std::string key;
                    if (!io::ReadShortText(buffer, key)) return false;
                    event["payload"].AppendItem(Variant(key));
                }
                break;
            default: return false;
        }
        // For example, rawLength 10 with pairs that consumed 12 bytes fails here instead of
        // letting the next event start mid-value.
        if (consumed() != rawLength) return false;
    }
    return true;
}

// Inverse of Deserialize for the types it can send. A missing required key, a wrong variant type
// or an unlisted type (including flex invoke) returns false, possibly after some bytes were
// already written to body.
bool RTMPProtocolSerializer::WriteBody(const Variant& message, uint32_t type, CIOCPBuffer& body) {
    switch (type) {
        case RM_CHUNK_SIZE:
        case RM_BYTES_READ:
        case RM_WINDOW_ACK_SIZE: {
            const char* key = type == RM_CHUNK_SIZE ? "chunkSize" : type == RM_BYTES_READ ? "bytesRead" : "serverBw";
            const Variant* value = Child(message, key);
            return value && io::PutU32(body, value->AsUInt32());
        }
        case RM_USER_CONTROL: {
            const Variant* ping = Child(message, "ping");
            if (!ping) return false;
            const Variant* size = ping->Find("pingSize");
            const Variant* value1 = ping->Find("value1");
            // The variant types are checked exactly: pingSize as UINT32, value1 as INT16, the
            // extra values as INT32. With pingSize 3 the body is the event plus value2 and value3,
            // which is 10 bytes. At most three extra values are written whatever the count.
            if (!size || size->TypeDiffers(V_UINT32) || !value1 || value1->TypeDiffers(V_INT16)) return false;
            const uint32_t count = size->AsUInt32();
            static const char* const keys[] = {"value2", "value3", "value4"};
            const Variant* values[3] = {};
            for (uint32_t i = 0; i < 3 && i + 1 < count; ++i) {
                values[i] = ping->Find(keys[i]);
                if (!values[i] || values[i]->TypeDiffers(V_INT32)) return false;
            }
            if (!io::PutU16(body, static_cast<uint16_t>(value1->AsInt16()))) return false;
            for (uint32_t i = 0; i < 3 && i + 1 < count; ++i)
                if (!io::PutU32(body, static_cast<uint32_t>(values[i]->AsInt32()))) return false;
            return true;
        }
        case RM_PEER_BANDWIDTH: {
            const Variant* clientBw = Child(message, "clientBw");
            if (!clientBw) return false;
            const Variant* value = clientBw->Find("value");
            const Variant* limitType = clientBw->Find("unknown");
            return value && limitType && io::PutU32(body, value->AsUInt32()) && io::PutU8(body, limitType->AsUInt8());
        }
        case RM_NOTIFY: {
            const Variant* notify = Child(message, "notify");
            const Variant* params = notify ? notify->Find("params") : nullptr;
            // Parameters are written by index key 0..MapSize−1. A missing index is written as a
            // default-constructed Variant.
            const uint32_t count = params ? params->MapSize() : 0;
            for (uint32_t i = 0; i < count; ++i) {
                const Variant* value = params->Find(Variant::IndexKey(i));
                if (!amf0_.Write(body, value ? *value : Variant())) return false;
            }
            return true;
        }
        case RM_SHARED_OBJECT: {
            const Variant* so = Child(message, "sharedObject");
            return so && WriteSharedObject(*so, body);
        }
        case RM_INVOKE: {
            const Variant* invoke = Child(message, "invoke");
            if (!invoke) return false;
            const Variant* name = invoke->Find("functionName");
            const Variant* id = invoke->Find("id");
            // A missing name or id is written as an empty string and 0 rather than failing.
            if (!amf0_.WriteShortString(body, name ? name->AsText() : std::string(), true)) return false;
            if (!amf0_.WriteNumber(body, id ? id->AsDouble() : 0.0, true)) return false;
            const Variant* parameters = invoke->Find("parameters");
            const uint32_t count = parameters ? parameters->MapSize() : 0;
            for (uint32_t i = 0; i < count; ++i) {
                const Variant* value = parameters->Find(Variant::IndexKey(i));
                if (!amf0_.Write(body, value ? *value : Variant())) return false;
            }
            return true;
        }
        default: return false;
    }
}

bool RTMPProtocolSerializer::WriteSharedObject(const Variant& so, CIOCPBuffer& body) {
    const Variant* name = so.Find("name");
    const Variant* version = so.Find("version");
    const Variant* persistence = so.Find("persistence");
    if (!io::PutShortText(body, name ? name->AsText() : std::string())) return false;
    if (!io::PutU32(body, version ? version->AsUInt32() : 0)) return false;
    // True persistence goes out as 2, matching what ReadSharedObject accepts. The four zero bytes
    // after it fill the field the reader skips.
    if (!io::PutU32(body, persistence && persistence->AsBool() ? 2 : 0)) return false;
    if (!io::PutU32(body, 0)) return false;
    const Variant* primitives = so.Find("primitives");
    const uint32_t count = primitives ? primitives->MapSize() : 0;
    for (uint32_t i = 0; i < count; ++i) {
        const Variant* event = primitives->Find(Variant::IndexKey(i));
        if (!event) return false;
        const Variant* typeValue = event->Find("type");
        const uint8_t type = typeValue ? typeValue->AsUInt8() : 0;
        const Variant* payload = event->Find("payload");
        if (!io::PutU8(body, type)) return false;
        // Placeholder for the event length, patched once the payload is written.
        const uint32_t lengthAt = body.Used();
        if (!io::PutU32(body, 0)) return false;
        switch (type) {
            case SO_CHANGE:
            case SO_USE_SUCCESS:
                if (payload) {
                    // Change and use-success events carry key/value pairs from the payload map.
                    for (const auto& [key, value] : *payload)
                        if (!io::PutShortText(body, key) || !amf0_.Write(body, value)) return false;
                }
                break;
            case SO_SUCCESS:
            case SO_REMOVE: {
                const uint32_t names = payload ? payload->MapSize() : 0;
                // Success and remove events carry only names, taken from index keys 0..MapSize−1.
                for (uint32_t j = 0; j < names; ++j) {
                    const Variant* item = payload->Find(Variant::IndexKey(j));
                    if (!io::PutShortText(body, item ? item->AsText() : std::string())) return false;
                }
                break;
            }
            case SO_CLEAR: break;
            default: return false;
        }
        // The length covers only bytes after the 4-byte field. For example, with lengthAt 20 and
        // Used 34 it writes 34 − 20 − 4 = 10.
        PatchU32(body, lengthAt, body.Used() - lengthAt - 4);
    }
    return true;
}

// Appends one message to out as a first chunk with the most compact header the previous message on
// this chunk stream allows, plus one-byte continuation headers.
void ChunkMessage(OutgoingChunkState& state, const RtmpHeaderRecord& header, const uint8_t* body, uint32_t length,
                  uint32_t chunkSize, std::vector<uint8_t>& out) {
    // A zero size would never advance the chunk loop, so the default 128 is used.
    if (chunkSize == 0) chunkSize = 128;
    const uint32_t time = header.Timestamp();
    const uint32_t lastTime = state.last.Timestamp();
    uint8_t form;
    uint32_t field;
    // Form 0 (absolute time) is used on first use, a different stream id, or time going backwards,
    // since deltas cannot be negative.
    if (!state.used || header.StreamId() != state.last.StreamId() || time < lastTime) {
        form = 0;
        field = time;
    } else if ((length & 0xFFFFFF) != state.last.MessageLength() || header.MessageType() != state.last.MessageType()) {
        form = 1;
        field = time - lastTime;
    } else if (time - lastTime == state.field) {
        form = 3;
        field = state.field;
    } else {
        form = 2;
        field = time - lastTime;
    }
    // When the value reaches the mark, the 24-bit field carries the mark and the real value
    // follows as 4 bytes. That also happens after every continuation header.
    const bool extended = field >= kExtendedTimestampMark;
    const uint8_t channel = header.ChannelBits();
    auto put24 = [&out](uint32_t v) {
        uint8_t b[3];
        tav::PutBe24(b, v);
        out.insert(out.end(), b, b + 3);
    };
    uint8_t extendedField[4];
    tav::PutBe32(extendedField, field);
    auto putExtended = [&out, &extendedField] { out.insert(out.end(), extendedField, extendedField + 4); };
    // Reserves the body size, at most 16 header bytes, and up to 5 bytes per chunk (basic header
    // plus extended time).
    out.reserve(out.size() + length + 16 + (length / chunkSize + 1) * 5);
    // The form goes in the top two bits and the channel bits in the low six.
    out.push_back(static_cast<uint8_t>(form << 6 | channel));
    if (form <= 2) put24(extended ? kExtendedTimestampMark : field);
    if (form <= 1) {
        put24(length);
        out.push_back(header.MessageType());
    }
    if (form == 0) {
        uint8_t streamId[4];
        // The message stream id is the one little-endian field.
        tav::PutLe32(streamId, header.StreamId());
        out.insert(out.end(), streamId, streamId + 4);
    }
    if (extended) putExtended();
    // For example, length 300 at chunk size 128 gives pieces of 128, 128 and 44, with two
    // continuation headers.
    for (uint32_t offset = 0; offset < length; offset += chunkSize) {
        if (offset > 0) {
            out.push_back(static_cast<uint8_t>(0xC0 | channel));
            if (extended) putExtended();
        }
        const uint32_t piece = std::min(chunkSize, length - offset);
        out.insert(out.end(), body + offset, body + offset + piece);
    }
    // Stores the header with its chosen form and length so the next message on this chunk stream
    // compares against what was actually sent.
    state.last = header;
    state.last.SetHeaderType(form);
    state.last.SetMessageLength(length);
    state.field = field;
    state.used = true;
}

bool RTMPProtocolSerializer::Serialize(Variant& message, const RtmpHeaderRecord& lastHeader, CIOCPBuffer& out,
                                       uint32_t chunkSize) {
    // Builds a one-off state from a header. It counts as used when any of the first four header
    // bytes is nonzero; otherwise the message gets form 0.
    OutgoingChunkState state;
    state.last = lastHeader;
    state.field = lastHeader.Timestamp();
    state.used = lastHeader.bytes[0] || lastHeader.bytes[1] || lastHeader.bytes[2] || lastHeader.bytes[3];
    return Serialize(message, state, out, chunkSize);
}

bool RTMPProtocolSerializer::Serialize(Variant& message, OutgoingChunkState& state, CIOCPBuffer& out,
                                       uint32_t chunkSize) {
    // A zero chunk size or a non-map message is rejected before anything is written.
    if (chunkSize == 0 || !message.IsMap()) return false;
    const Variant* headerMap = message.Find("header");
    if (!headerMap) return false;
    const Variant* typeValue = headerMap->Find("messageType");
    const uint32_t type = typeValue ? typeValue->AsUInt32() : 0;

    auto body = std::make_unique<CIOCPBuffer>();
    if (!WriteBody(message, type, *body)) return false;
    // The caller's message is modified so the header record built next carries the real body
    // length.
    message["header"]["messageLength"] = body->Used();

    RtmpHeaderRecord record;
    if (!HeaderFromVariant(record, message["header"])) return false;

    // The whole message is staged so that a message too large for the buffer leaves no part behind.
    OutgoingChunkState next = state;
    std::vector<uint8_t> staged;
    ChunkMessage(next, record, body->Data(), body->Used(), chunkSize, staged);
    if (staged.size() > out.Free()) return false;
    out.AddData(staged.data(), static_cast<uint32_t>(staged.size()));
    // Committed only after the bytes are added. On overflow the state keeps describing the last
    // message that really went out.
    state = next;
    return true;
}

}  // namespace vela_rtmp
