#pragma once
// One encoded voice chunk, as the audio engine hands it out, the seed client sends it as
// sub-stream 9, and listeners feed it back into a remote slot of their audio engine:
//   bytes 0..3  sung note, 32-bit float, little-endian, Hz (0 = no note)
//   bytes 4..7  music position, 32-bit signed, little-endian, ms
//   bytes 8..   MP3 frames of one PCM chunk (may be empty)
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tav {

static_assert(std::endian::native == std::endian::little, "packet fields are copied as little-endian");

inline constexpr size_t kAudioPacketHeaderSize = 8;
inline constexpr size_t kAudioPacketMaxSize = 22000;
// One PCM chunk: 11000 16-bit samples, 5500 stereo frames at 44100 Hz.
inline constexpr size_t kAudioPacketChunkSamples = 11000;

struct AudioPacketHeader {
    float noteHz = 0.0f;
    int32_t positionMs = 0;
};

// False when the packet is shorter than its header.
inline bool ReadAudioPacketHeader(const void* packet, size_t length, AudioPacketHeader* header) {
    if (!packet || length < kAudioPacketHeaderSize) return false;
    const auto* p = static_cast<const unsigned char*>(packet);
    std::memcpy(&header->noteHz, p, 4);
    std::memcpy(&header->positionMs, p + 4, 4);
    return true;
}

// Writes the 8 header bytes; the buffer must hold at least kAudioPacketHeaderSize bytes.
inline void WriteAudioPacketHeader(void* packet, const AudioPacketHeader& header) {
    auto* p = static_cast<unsigned char*>(packet);
    std::memcpy(p, &header.noteHz, 4);
    std::memcpy(p + 4, &header.positionMs, 4);
}

}  // namespace tav
