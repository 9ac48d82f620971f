#pragma once
// Limits that keep a decoded message small and shallow whatever its bytes say.
#include <cstdint>

namespace vela_rtmp {

// Deepest nesting of maps inside one AMF value, for reading and for writing.
inline constexpr int kMaxAmfDepth = 64;
// AMF3 references copy whole subtrees; what one message may copy in all.
inline constexpr uint32_t kMaxAmfCopyNodes = 1u << 17;
inline constexpr uint64_t kMaxAmfCopyBytes = 4u << 20;

// One per decoded message, shared by all its values.
struct AmfReadLimits {
    uint32_t nodesLeft = kMaxAmfCopyNodes;
    uint64_t bytesLeft = kMaxAmfCopyBytes;
};

}  // namespace vela_rtmp
