#pragma once
// Fixed-width integers read from and written to a byte pointer in little- or big-endian
// order: the one place every codec of a wire or file format takes them from.
#include <cstdint>
#include <cstring>

namespace tav {

inline uint16_t GetLe16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t GetLe24(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16; }
inline uint32_t GetLe32(const uint8_t* p) { return GetLe24(p) | uint32_t(p[3]) << 24; }
inline uint64_t GetLe64(const uint8_t* p) { return GetLe32(p) | uint64_t(GetLe32(p + 4)) << 32; }

inline uint16_t GetBe16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t GetBe24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | uint32_t(p[2]); }
inline uint32_t GetBe32(const uint8_t* p) { return uint32_t(p[0]) << 24 | GetBe24(p + 1); }
inline uint64_t GetBe64(const uint8_t* p) { return uint64_t(GetBe32(p)) << 32 | GetBe32(p + 4); }

inline void PutLe16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void PutLe24(uint8_t* p, uint32_t v) { PutLe16(p, uint16_t(v)); p[2] = uint8_t(v >> 16); }
inline void PutLe32(uint8_t* p, uint32_t v) { PutLe24(p, v); p[3] = uint8_t(v >> 24); }
inline void PutLe64(uint8_t* p, uint64_t v) { PutLe32(p, uint32_t(v)); PutLe32(p + 4, uint32_t(v >> 32)); }

inline void PutBe16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
inline void PutBe24(uint8_t* p, uint32_t v) { p[0] = uint8_t(v >> 16); PutBe16(p + 1, uint16_t(v)); }
inline void PutBe32(uint8_t* p, uint32_t v) { p[0] = uint8_t(v >> 24); PutBe24(p + 1, v); }
inline void PutBe64(uint8_t* p, uint64_t v) { PutBe32(p, uint32_t(v >> 32)); PutBe32(p + 4, uint32_t(v)); }

// An IEEE double as its 8 bytes in network order (AMF and Hessian carry doubles so).
inline double GetBeDouble(const uint8_t* p) { const uint64_t u = GetBe64(p); double d; std::memcpy(&d, &u, 8); return d; }
inline void PutBeDouble(uint8_t* p, double d) { uint64_t u; std::memcpy(&u, &d, 8); PutBe64(p, u); }

}  // namespace tav
