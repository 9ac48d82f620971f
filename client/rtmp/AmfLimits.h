#pragma once
// Limits that keep a decoded message small and shallow whatever its bytes say.
#include <cstdint>

namespace vela_rtmp {

// Deepest nesting of maps inside one AMF value, for reading and for writing.
inline constexpr int kMaxAmfDepth = 64;
// AMF3 references copy whole subtrees; what one message may copy in all.
inline constexpr uint32_t kMaxAmfCopyNodes = 1u << 17;
inline constexpr uint64_t kMaxAmfCopyBytes = 4u << 20;
// Bytes that ECMA arrays may read ahead in all to find out whether pairs beyond their count
// are closed by an object end.
inline constexpr uint32_t kMaxAmfLookaheadBytes = 64u << 10;

// One per decoded message, shared by all its values.
struct AmfReadLimits {
    uint32_t nodesLeft = kMaxAmfCopyNodes;
    uint64_t bytesLeft = kMaxAmfCopyBytes;
    uint32_t lookaheadLeft = kMaxAmfLookaheadBytes;
    bool inLookahead = false;  // no lookahead inside a lookahead
};

}  // namespace vela_rtmp
