#pragma once
// Bounds-checked big-endian reads at a buffer's read position and appends at its end.
// A read that lacks bytes returns false and consumes nothing; an append that does not fit
// returns false and appends nothing.
#include <cstdint>
#include <string>

#include "client/rtmp/IOCPBuffer.h"
#include "common/ByteOrder.h"

namespace vela_rtmp::io {

inline bool ReadU8(CIOCPBuffer& b, uint8_t& v) {
    if (b.Unread() < 1) return false;
    v = b.ReadPtr()[0];
    return b.Skip(1);
}

inline bool ReadU16(CIOCPBuffer& b, uint16_t& v) {
    if (b.Unread() < 2) return false;
    v = tav::GetBe16(b.ReadPtr());
    return b.Skip(2);
}

inline bool ReadU32(CIOCPBuffer& b, uint32_t& v) {
    if (b.Unread() < 4) return false;
    v = tav::GetBe32(b.ReadPtr());
    return b.Skip(4);
}

inline bool ReadDouble(CIOCPBuffer& b, double& v) {
    if (b.Unread() < 8) return false;
    v = tav::GetBeDouble(b.ReadPtr());
    return b.Skip(8);
}

inline bool ReadBytes(CIOCPBuffer& b, uint32_t n, std::string& out) {
    if (b.Unread() < n) return false;
    out.assign(reinterpret_cast<const char*>(b.ReadPtr()), n);
    return b.Skip(n);
}

inline bool PeekU8(const CIOCPBuffer& b, uint8_t& v) {
    if (b.Unread() < 1) return false;
    v = b.ReadPtr()[0];
    return true;
}

inline bool PutU8(CIOCPBuffer& b, uint8_t v) { return b.AddData(&v, 1); }

inline bool PutU16(CIOCPBuffer& b, uint16_t v) {
    uint8_t bytes[2];
    tav::PutBe16(bytes, v);
    return b.AddData(bytes, 2);
}

inline bool PutU32(CIOCPBuffer& b, uint32_t v) {
    uint8_t bytes[4];
    tav::PutBe32(bytes, v);
    return b.AddData(bytes, 4);
}

inline bool PutDouble(CIOCPBuffer& b, double v) {
    uint8_t bytes[8];
    tav::PutBeDouble(bytes, v);
    return b.AddData(bytes, 8);
}

inline bool PutBytes(CIOCPBuffer& b, const std::string& s) {
    if (s.size() > b.Free()) return false;
    return b.AddData(s.data(), static_cast<uint32_t>(s.size()));
}

// A 2-byte length and the bytes, as AMF0 keys and RTMP shared-object names are written.
inline bool PutShortText(CIOCPBuffer& b, const std::string& s) {
    if (s.size() > 0xFFFF || 2 + s.size() > b.Free()) return false;
    return PutU16(b, static_cast<uint16_t>(s.size())) && PutBytes(b, s);
}

inline bool ReadShortText(CIOCPBuffer& b, std::string& out) {
    const uint32_t start = b.ReadPos();
    uint16_t n;
    if (!ReadU16(b, n)) return false;
    if (!ReadBytes(b, n, out)) {
        b.SetReadPos(start);
        return false;
    }
    return true;
}

}  // namespace vela_rtmp::io
