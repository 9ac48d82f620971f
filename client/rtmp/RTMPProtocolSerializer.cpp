#include "client/rtmp/RTMPProtocolSerializer.h"

#include <memory>

#include "client/rtmp/BufferIO.h"

namespace vela_rtmp {

namespace {

// Shared-object event types.
enum : uint8_t {
    SO_USE = 1,
    SO_REQUEST_CHANGE = 3,
    SO_CHANGE = 4,
    SO_SUCCESS = 5,
    SO_CLEAR = 8,
    SO_REMOVE = 9,
    SO_REQUEST_REMOVE = 10,
    SO_USE_SUCCESS = 11,
};

const Variant* Child(const Variant& map, std::string_view key) { return map.Find(key); }

// An empty map (not an array), as a body key without content.
void MakeEmptyMap(Variant& value) {
    value["_dummy_"];
    value.RemoveKey("_dummy_");
}

// Patches a big-endian 4-byte length written earlier at offset.
void PatchU32(CIOCPBuffer& buffer, uint32_t offset, uint32_t value) {
    uint8_t* p = buffer.Data() + offset;
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}

}  // namespace

bool RTMPProtocolSerializer::Deserialize(const RtmpHeaderRecord& header, CIOCPBuffer& buffer, Variant& message) {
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
        case RM_INVOKE: return ReadInvoke(buffer, message["invoke"], limits);
        case RM_NOTIFY: {
            Variant& notify = message["notify"];
            MakeEmptyMap(notify);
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
        const uint32_t start = buffer.ReadPos();
        auto consumed = [&] { return buffer.ReadPos() - start; };
        switch (type) {
            case SO_USE: break;
            case SO_REQUEST_CHANGE:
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
    }
    return true;
}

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
        const uint32_t lengthAt = body.Used();
        if (!io::PutU32(body, 0)) return false;
        switch (type) {
            case SO_CHANGE:
            case SO_USE_SUCCESS:
                if (payload) {
                    for (const auto& [key, value] : *payload)
                        if (!io::PutShortText(body, key) || !amf0_.Write(body, value)) return false;
                }
                break;
            case SO_SUCCESS:
            case SO_REMOVE: {
                const uint32_t names = payload ? payload->MapSize() : 0;
                for (uint32_t j = 0; j < names; ++j) {
                    const Variant* item = payload->Find(Variant::IndexKey(j));
                    if (!io::PutShortText(body, item ? item->AsText() : std::string())) return false;
                }
                break;
            }
            case SO_CLEAR: break;
            default: return false;
        }
        PatchU32(body, lengthAt, body.Used() - lengthAt - 4);
    }
    return true;
}

bool RTMPProtocolSerializer::Serialize(Variant& message, const RtmpHeaderRecord& lastHeader, CIOCPBuffer& out,
                                       uint32_t chunkSize) {
    if (chunkSize == 0 || !message.IsMap()) return false;
    const Variant* headerMap = message.Find("header");
    if (!headerMap) return false;
    const Variant* typeValue = headerMap->Find("messageType");
    const uint32_t type = typeValue ? typeValue->AsUInt32() : 0;

    auto body = std::make_unique<CIOCPBuffer>();
    if (!WriteBody(message, type, *body)) return false;
    message["header"]["messageLength"] = body->Used();

    RtmpHeaderRecord record;
    if (!HeaderFromVariant(record, message["header"])) return false;

    uint8_t headerType;
    const bool nothingSent = !lastHeader.bytes[0] && !lastHeader.bytes[1] && !lastHeader.bytes[2] && !lastHeader.bytes[3];
    if (nothingSent || record.StreamId() != lastHeader.StreamId())
        headerType = 0;
    else if (record.MessageLength() != lastHeader.MessageLength() || record.MessageType() != lastHeader.MessageType())
        headerType = 1;
    else if (record.Timestamp() != lastHeader.Timestamp())
        headerType = 2;
    else
        headerType = 3;

    // The whole message is staged so that a message too large for the buffer leaves no part behind.
    auto staged = std::make_unique<CIOCPBuffer>();
    const uint32_t before = staged->Used();
    WriteHeader(record, headerType, *staged);
    const uint32_t headerSize = 1 + (headerType == 0 ? 11 : headerType == 1 ? 7 : headerType == 2 ? 3 : 0) +
                                (record.HasExtendedTimestamp() ? 4 : 0);
    if (staged->Used() - before != headerSize) return false;

    // Continuation chunks carry a type-3 basic header and, with an extended timestamp, its 4 bytes.
    uint8_t continuation[5] = {static_cast<uint8_t>(0xC0 | record.ChannelBits())};
    uint32_t continuationSize = 1;
    if (record.HasExtendedTimestamp()) {
        const uint32_t t = record.Timestamp();
        continuation[1] = static_cast<uint8_t>(t >> 24);
        continuation[2] = static_cast<uint8_t>(t >> 16);
        continuation[3] = static_cast<uint8_t>(t >> 8);
        continuation[4] = static_cast<uint8_t>(t);
        continuationSize = 5;
    }
    for (uint32_t offset = 0; offset < body->Used(); offset += chunkSize) {
        if (offset > 0 && !staged->AddData(continuation, continuationSize)) return false;
        const uint32_t piece = std::min(chunkSize, body->Used() - offset);
        if (!staged->AddData(body->Data() + offset, piece)) return false;
    }
    return out.AddData(staged->Data(), staged->Used());
}

}  // namespace vela_rtmp
