#pragma once
// Frames of the seed server protocol. A frame is a 16-bit big-endian length (payload
// length + 1), a type byte and the payload; fields inside payloads are little-endian.
// Payload byte 0 is a check byte: payload[1] XOR the last payload byte.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace tav::seed {

enum MessageType : uint8_t {
    kData = 0,
    kRegister = 1,
    kRegisterReply = 2,
    kRegisterRefused = 4,
    kTime = 5,
    kHeartbeat = 6,
    kNotice7 = 7,
    kInfo = 8,
    kNotice9 = 9,
    kChannelRegister = 16,
    kChannelReply = 17,
    kChannelUnregister = 18,
    kChannelClosed = 19,
};

constexpr size_t kFrameHeadSize = 3;
constexpr size_t kMaxReceivePayload = 2045;  // longer frames are not accepted
constexpr size_t kDataHeaderSize = 25;
constexpr size_t kMaxFragment = 487;
constexpr size_t kMaxDataPayload = kDataHeaderSize + kMaxFragment;

constexpr size_t kRegisterSize = 29;
constexpr size_t kChannelSize = 24;
constexpr size_t kInfoSize = 820;
constexpr size_t kHeartbeatSize = 18;
constexpr size_t kTimeSize = 22;
constexpr size_t kRegisterReplyMin = 27;
constexpr size_t kRegisterRefusedMin = 23;
constexpr size_t kChannelReplyMin = 7;

using Digest = std::array<uint8_t, 16>;
using Payload = std::vector<uint8_t>;
using FrameHead = std::array<uint8_t, kFrameHeadSize>;

uint8_t CheckByte(const uint8_t* payload, size_t n);
void SetCheckByte(uint8_t* payload, size_t n);
bool CheckByteValid(const uint8_t* payload, size_t n);

FrameHead MakeFrameHead(uint8_t type, size_t payloadSize);
// Payload length from a received frame head; nothing when the frame is not acceptable
// (length field 0, or a payload above kMaxReceivePayload).
std::optional<size_t> ReceivedPayloadLength(const uint8_t head[kFrameHeadSize]);

// A byte stream read as the receiver reads its socket: up to n bytes into buf; 0 at its end,
// negative on an error.
using StreamRead = std::function<long(uint8_t* buf, size_t n)>;
// One frame from the stream, read whole whatever sizes the reads come in: its head, then
// the payload its length allows (at most kMaxReceivePayload bytes into payload). False when
// the stream ends or fails first, or the length is refused.
bool ReadFrame(const StreamRead& read, uint8_t head[kFrameHeadSize], uint8_t* payload, size_t* n);

Payload RegisterPayload(uint16_t sequence, const Digest& digest);
// type kChannelRegister or kChannelUnregister
Payload ChannelPayload(uint8_t type, uint16_t sequence, const Digest& digest, uint32_t channelId);
Payload InfoPayload(uint16_t sequence, const Digest& digest);
Payload HeartbeatPayload(const Digest& digest);
Payload TimePayload(const Digest& digest, uint32_t timeMs);

// The 25-byte header of a data packet.
struct SeedDataHeader {
    uint32_t sourceId = 0;
    uint16_t counter = 0;       // per stream
    uint32_t timeMs = 0;
    uint8_t flag = 0;
    uint32_t channelId = 0;
    uint32_t messageNumber = 0;
    uint16_t totalLength = 0;   // on the first fragment only
    uint8_t stream = 0;
};

// Writes header and n (1..kMaxFragment) data bytes into out and sets the check byte.
// Returns the payload size, kDataHeaderSize + n.
size_t EncodeDataPayload(uint8_t* out, const SeedDataHeader& header, const uint8_t* data, size_t n);

struct RegisterReply {
    uint32_t sourceId;
    uint8_t status;  // 0 or 1: accepted
};
std::optional<RegisterReply> ParseRegisterReply(const uint8_t* payload, size_t n);
// Status byte of a channel reply (0 or 1: registered).
std::optional<uint8_t> ParseChannelReply(const uint8_t* payload, size_t n);

inline bool Accepted(uint8_t status) { return status == 0 || status == 1; }

}  // namespace tav::seed
