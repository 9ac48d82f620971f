#pragma once
// The peer's status record kept between runs, and the store that keeps it.
#include <cstdint>

namespace KPL_P2P {

constexpr int kMaxTraceRouteAddrs = 30;

// "Tav.cache": a raw little-endian image of 128 bytes.
struct CachedPeerStatus {
    uint32_t externalIp;                    // as the tracking server reported it
    uint16_t uploadKbps;                    // upload capacity
    uint8_t accessType;                     // NetAccessType
    uint8_t traceRouteCount;                // n addresses follow
    uint32_t traceRouteAddrs[kMaxTraceRouteAddrs];
};
static_assert(sizeof(CachedPeerStatus) == 128, "the cached status is 128 bytes on disk");

// Whether a loaded record may be used for a login: all 128 bytes read, an address, and
// no more trace-route addresses than the record has room for (a larger count would make
// the login send bytes from beyond the record).
inline bool IsCachedPeerStatusUsable(const CachedPeerStatus& status, int bytesRead) {
    return bytesRead == int(sizeof(CachedPeerStatus)) && status.externalIp != 0 &&
           status.traceRouteCount <= kMaxTraceRouteAddrs;
}

class CKplPeerStatusCache {
public:
    virtual int SaveStatus(const void* bytes, int length) = 0;
    virtual int LoadStatus(void* buffer, int size, int* count) = 0;
    virtual ~CKplPeerStatusCache() = default;
};

}  // namespace KPL_P2P
