#pragma once
// One piece of a video message that the room movie publishes (sub-stream 8):
//   bytes 0..3    message counter, u32 little-endian; a change marks a new message
//   bytes 4..20   the 17-byte RTMP message header record of the message
//   bytes 21..    the next bytes of the message
// A message too large for one packet travels in consecutive packets with the same counter
// and header record. The packet length travels as a 16-bit value.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tav {

static_assert(std::endian::native == std::endian::little, "packet fields are copied as little-endian");

inline constexpr size_t kRtmpRelayCounterOffset = 0;
inline constexpr size_t kRtmpRelayRecordOffset = 4;
inline constexpr size_t kRtmpRelayRecordSize = 17;
inline constexpr size_t kRtmpRelayPayloadOffset = 21;
inline constexpr size_t kRtmpRelayMaxPacketSize = 65535;

// The message counter; false when the packet is shorter than its 21-byte head.
inline bool ReadRtmpRelayCounter(const void* packet, size_t length, uint32_t* counter) {
    if (!packet || length < kRtmpRelayPayloadOffset) return false;
    std::memcpy(counter, static_cast<const unsigned char*>(packet) + kRtmpRelayCounterOffset, 4);
    return true;
}

inline void WriteRtmpRelayCounter(void* packet, uint32_t counter) {
    std::memcpy(static_cast<unsigned char*>(packet) + kRtmpRelayCounterOffset, &counter, 4);
}

}  // namespace tav
