#pragma once
// The 17-byte record of one RTMP message header, kept per chunk stream, per play stream and
// per file stream, and copied byte for byte into every relay packet. Multi-byte fields are
// little-endian:
//   0      basic: bits 6-7 chunk header type (fmt), bits 0-5 chunk stream id modulo 64
//   1..3   reserved, zero
//   4      high byte of the timestamp (only non-zero for timestamps of 2^24 ms and more)
//   5..7   low 24 bits of the timestamp: absolute for type 0, the delta for types 1 and 2
//   8..10  message length (24 bits)
//   11     message type
//   12..15 message stream id
//   16     complete: 1 when the last read filled the record
// Timestamps of 0xFFFFFF and more travel in the extended timestamp field of the chunk format.
#include <cstdint>
#include <string>

#include "common/ByteOrder.h"

namespace vela_rtmp {

class CIOCPBuffer;
class Variant;

inline constexpr uint32_t kExtendedTimestampMark = 0xFFFFFF;
// The chunk message header's size for each header type (fmt 0..3).
inline constexpr uint32_t kMessageHeaderSize[4] = {11, 7, 3, 0};

struct RtmpHeaderRecord {
    uint8_t bytes[17] = {};

    uint8_t HeaderType() const { return bytes[0] >> 6; }
    uint8_t ChannelBits() const { return bytes[0] & 0x3F; }
    void SetHeaderType(uint8_t type) { bytes[0] = static_cast<uint8_t>((bytes[0] & 0x3F) | ((type & 3) << 6)); }
    void SetChannel(uint32_t id) { bytes[0] = static_cast<uint8_t>((bytes[0] & 0xC0) | (id & 0x3F)); }

    uint32_t Timestamp() const {
        return static_cast<uint32_t>(bytes[4]) << 24 | tav::GetLe24(bytes + 5);
    }
    void SetTimestamp(uint32_t value) {
        bytes[4] = static_cast<uint8_t>(value >> 24);
        tav::PutLe24(bytes + 5, value);
    }
    bool HasExtendedTimestamp() const { return Timestamp() >= kExtendedTimestampMark; }

    uint32_t MessageLength() const { return tav::GetLe24(bytes + 8); }
    void SetMessageLength(uint32_t value) { tav::PutLe24(bytes + 8, value); }
    uint8_t MessageType() const { return bytes[11]; }
    void SetMessageType(uint8_t type) { bytes[11] = type; }
    uint32_t StreamId() const { return tav::GetLe32(bytes + 12); }
    void SetStreamId(uint32_t value) { tav::PutLe32(bytes + 12, value); }
    uint8_t Complete() const { return bytes[16]; }
    void SetComplete(bool complete) { bytes[16] = complete ? 1 : 0; }
};
static_assert(sizeof(RtmpHeaderRecord) == 17, "the record is a wire format");

// Reads the message header that follows a basic header of the given type and chunk stream id
// from the buffer's read position. Too few bytes: complete 0, nothing consumed, true.
// False only when the read position cannot advance.
bool ReadHeader(RtmpHeaderRecord& record, uint8_t headerType, uint32_t channelId, CIOCPBuffer& source,
                uint32_t unread);
// Appends a one-byte basic header and the message header of the given type (with an extended
// timestamp when the timestamp needs one). Each group of bytes goes in only when it fits.
bool WriteHeader(RtmpHeaderRecord& record, uint8_t headerType, CIOCPBuffer& out);
Variant HeaderToVariant(const RtmpHeaderRecord& record);
// False (record unchanged) when the map lacks a field.
bool HeaderFromVariant(RtmpHeaderRecord& record, const Variant& header);
std::string HeaderToText(const RtmpHeaderRecord& record);

}  // namespace vela_rtmp
