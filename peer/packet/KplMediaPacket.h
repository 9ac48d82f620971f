#pragma once
// The media packet as the peer's scheduler parts see it, and the serial arithmetic of
// sequence numbers and stream timestamps.
//
// Byte layout (little-endian, no padding):
//   0 u16 sequence number   2 u32 timestamp   6 u8 priority (bits 0-3) / layer (bits 4-7)
//   7 u32 stream key       11 u32 frame id   15 u16 frame length   17 u8 sub-stream
//  18 ... frame bytes
// Bytes 0..6 are the overlay's prefix; from byte 7 on is the payload the seed supplied.
#include <cstdint>

namespace KPL_P2P {

constexpr int kMediaPacketPrefixLength = 7;
constexpr int kMediaPacketHeaderLength = 18;

class CKplMediaPacket {
public:
    // Drops one reference; the count before the drop minus 1.
    virtual int Release() = 0;
    virtual uint16_t GetSeqNo() const = 0;
    virtual void SetSeqNo(uint16_t seq) = 0;
    virtual uint32_t GetPackTimestamp() const = 0;
    virtual void SetPackTimestamp(uint32_t timestamp) = 0;
    virtual uint8_t GetPriority() const = 0;
    virtual void SetPriority(uint8_t priority) = 0;
    virtual uint8_t GetLayer() const = 0;
    virtual void SetLayer(uint8_t layer) = 0;
    // Copies n bytes to byte 7 on; the length becomes n + 7. -1 (nothing changed) when
    // they do not fit the packet's buffer.
    virtual int SetPayload(const void* bytes, int n) = 0;
    // The bytes from byte 7 on; -1 (nothing copied) when the buffer is too small.
    virtual int CopyPayload(void* buffer, int size) const = 0;
    // The bytes from byte 18 on; -1 (nothing copied) when the buffer is too small.
    virtual int CopyFrameBytes(void* buffer, int size) const = 0;
    virtual int GetPayloadLength() const = 0;
    // Never negative: 0 for a packet without a whole header.
    virtual int GetFrameBytesLength() const = 0;
    virtual int GetLength() const = 0;
    // A new packet with its own copy of the bytes (one reference).
    virtual CKplMediaPacket* Clone() const = 0;
    // The frame fields read as 0 when the packet is too short to hold them.
    virtual uint32_t GetFrameId() const = 0;
    virtual uint16_t GetFrameLength() const = 0;
    virtual uint8_t GetSubStream() const = 0;
    virtual uint32_t GetStreamKey() const = 0;
    virtual ~CKplMediaPacket() = default;
    virtual const uint8_t* GetBytes() const = 0;
};

// 16-bit sequence numbers: a precedes b when SeqNoCompare(a, b) < 0. The half window is
// 32767, so a forward distance of 32767 already counts backwards.
int SeqNoCompare(uint16_t a, uint16_t b);
int SeqNoDistance(uint16_t a, uint16_t b);
// Positive when a follows b.
int SeqNoSignedDistance(uint16_t a, uint16_t b);

// 32-bit stream and server-clock milliseconds, half window 2147483647.
int TimeCompare(uint32_t a, uint32_t b);
int64_t TimeDistance(uint32_t a, uint32_t b);
// Positive when a lies after b.
int64_t TimeSignedDistance(uint32_t a, uint32_t b);

// Orders sequence numbers for sorting. This is a strict order only while every number
// of the sorted set lies within half a window (32767) of every other: a list spread over
// more than that has no consistent order.
struct SeqNoLess {
    bool operator()(uint16_t a, uint16_t b) const { return SeqNoCompare(a, b) < 0; }
};

// The same order for records keyed by a sequence number (a member or function `seq`).
struct SeqNoLessThanKey {
    template <class Record>
    bool operator()(const Record& r, uint16_t key) const {
        return SeqNoCompare(r.seq, key) < 0;
    }
    template <class Record>
    bool operator()(uint16_t key, const Record& r) const {
        return SeqNoCompare(key, r.seq) < 0;
    }
};

}  // namespace KPL_P2P
