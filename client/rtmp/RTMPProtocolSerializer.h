#pragma once
// RTMP message bodies to Variant maps and back. A decoded message is a map with "header"
// (the header record as a map) and one body key chosen by the message type: "chunkSize" (1),
// "bytesRead" (3), "ping" (4), "serverBw" (5), "clientBw" (6), "flexSharedObject" (16),
// "invoke" (17, 20), "notify" (18), "sharedObject" (19).
#include <cstdint>
#include <vector>

#include "client/rtmp/AMF0Serializer.h"
#include "client/rtmp/IOCPBuffer.h"
#include "client/rtmp/RtmpHeaderRecord.h"
#include "client/rtmp/Variant.h"

namespace vela_rtmp {

enum RtmpMessageType : uint8_t {
    RM_CHUNK_SIZE = 1,
    RM_ABORT = 2,
    RM_BYTES_READ = 3,
    RM_USER_CONTROL = 4,
    RM_WINDOW_ACK_SIZE = 5,
    RM_PEER_BANDWIDTH = 6,
    RM_AUDIO = 8,
    RM_VIDEO = 9,
    RM_FLEX_SHARED_OBJECT = 16,
    RM_FLEX_INVOKE = 17,
    RM_NOTIFY = 18,
    RM_SHARED_OBJECT = 19,
    RM_INVOKE = 20,
    RM_AGGREGATE = 22,
};

// Shared-object event types inside a shared-object message.
enum SharedObjectEvent : uint8_t {
    SO_USE = 1,
    SO_REQUEST_CHANGE = 3,
    SO_CHANGE = 4,
    SO_SUCCESS = 5,
    SO_CLEAR = 8,
    SO_REMOVE = 9,
    SO_REQUEST_REMOVE = 10,
    SO_USE_SUCCESS = 11,
};

// The last message sent on one outgoing chunk stream: its header carrying the absolute time,
// and the timestamp field as written (absolute for type 0, the delta for types 1 and 2).
struct OutgoingChunkState {
    RtmpHeaderRecord last;
    uint32_t field = 0;
    bool used = false;
};

// Appends a whole message as chunks of chunkSize. The header gives chunk stream (below 64),
// absolute time, type and stream id; its length is taken from length. The form follows the
// chunk stream's last message: type 0 for the first, another stream id or an earlier time;
// type 1 when length or type differ; type 3 when the receiver's "last time + last field"
// gives the time; type 2 otherwise. The state then describes this message.
void ChunkMessage(OutgoingChunkState& state, const RtmpHeaderRecord& header, const uint8_t* body, uint32_t length,
                  uint32_t chunkSize, std::vector<uint8_t>& out);

class RTMPProtocolSerializer {
public:
    RTMPProtocolSerializer() = default;
    virtual ~RTMPProtocolSerializer() = default;

    // Decodes the body held in the buffer from its read position. The target is reset first;
    // on failure it holds what was decoded so far.
    bool Deserialize(const RtmpHeaderRecord& header, CIOCPBuffer& buffer, Variant& message);
    // Appends the chunk header and the body cut into chunks of chunkSize; fills in
    // header.messageLength. On failure nothing of the message is appended.
    bool Serialize(Variant& message, OutgoingChunkState& state, CIOCPBuffer& out, uint32_t chunkSize);
    // The same against a last header alone (its timestamp taken as the field written).
    bool Serialize(Variant& message, const RtmpHeaderRecord& lastHeader, CIOCPBuffer& out, uint32_t chunkSize);

private:
    bool ReadInvoke(CIOCPBuffer& buffer, Variant& invoke, AmfReadLimits& limits);
    bool ReadSharedObject(CIOCPBuffer& buffer, Variant& sharedObject, AmfReadLimits& limits);
    bool WriteBody(const Variant& message, uint32_t type, CIOCPBuffer& body);
    bool WriteSharedObject(const Variant& sharedObject, CIOCPBuffer& body);

    AMF0Serializer amf0_;
};

}  // namespace vela_rtmp
