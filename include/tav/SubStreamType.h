#pragma once
// The stream byte of every seed-client data message and the sub-stream of every peer frame.
#include <cstdint>

namespace tav {

enum SubStreamType : int32_t {
    kSubStreamFlvAggregate = 7,  // u32 timestamp (ms, little-endian), then FLV tags
    kSubStreamRtmpRelay = 8,     // RtmpRelayPacket
    kSubStreamAudio = 9,         // AudioPacket
};

// Sub-streams are numbered 0..15 on the wire.
inline constexpr int32_t kSubStreamCount = 16;

// The flag value that goes with every data call of this system.
inline constexpr int32_t kSubStreamDataFlag = 10;

}  // namespace tav
