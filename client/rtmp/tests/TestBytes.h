/*
 * Turns byte vectors into CIOCPBuffer contents and back, so tests can build inputs by joining text
 * and hex pieces and then compare results as plain vectors.
 */
#pragma once
// Helpers shared by the RTMP value tests: byte vectors into and out of I/O buffers.
#include <cstdint>
#include <string>
#include <vector>

#include "client/rtmp/IOCPBuffer.h"

namespace vela_rtmp::test {

using Bytes = std::vector<uint8_t>;

// Clearing first means the buffer holds only these bytes, whatever an earlier case left in it.
inline void Load(CIOCPBuffer& buffer, const Bytes& bytes) {
    buffer.Clear();
    buffer.AddData(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

inline Bytes Contents(const CIOCPBuffer& buffer) { return Bytes(buffer.Data(), buffer.Data() + buffer.Used()); }

inline Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

inline Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Reads two hex digits per byte and drops a trailing odd digit, so "0a1" gives the single byte
// 0x0A.
inline Bytes FromHex(const std::string& hex) {
    Bytes bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

}  // namespace vela_rtmp::test
