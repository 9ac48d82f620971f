/*
 * Implements a media packet as a byte block: a 7-byte prefix (sequence number, timestamp,
 * priority/layer byte), then an 11-byte stream header, then the frame bytes, all little-endian.
 * Every getter and setter goes through ReadField or WriteField, which check the field against the
 * current length, so a packet shorter than a field reads it as 0 and ignores writes to it.
 * SetPayload fills everything after the prefix, the stream header included. The file also holds
 * the wrap-around comparisons and distances for 16-bit sequence numbers and 32-bit timestamps.
 */
#include "peer/packet/KplMediaPacketImpl.h"

#include <algorithm>
#include <cstring>

namespace KPL_P2P {

namespace {
// Bytes 0-6 form the prefix and 7-17 the stream header, which lies inside the payload, so frame
// bytes start at 18.
constexpr int kSeqOffset = 0;
constexpr int kTimestampOffset = 2;
constexpr int kPriorityLayerOffset = 6;
constexpr int kStreamKeyOffset = 7;
constexpr int kFrameIdOffset = 11;
constexpr int kFrameLengthOffset = 15;
constexpr int kSubStreamOffset = 17;
}  // namespace

// The buffer always holds the prefix, so a capacity of 2 still gives 7 bytes; the zeroed prefix
// becomes the length, leaving an empty payload.
CKplMediaPacketImpl::CKplMediaPacketImpl(int capacity)
    : Data_Block(std::max(capacity, kMediaPacketPrefixLength)) {
    std::memset(data(), 0, kMediaPacketPrefixLength);
    set_length(kMediaPacketPrefixLength);
}

// With a 40-byte parent: offset 2 and length 3 give 7 bytes; offset 2 and length 100 are cut to
// the 38 available; offset 23 leaves 17 bytes, under the 18-byte header, so null. An offset past
// the parent's end makes available negative and also fails.
CKplMediaPacketImpl* CKplMediaPacketImpl::CreateView(Data_Block* parent, int offset, int length) {
    if (!parent || !parent->data() || offset < 0 || length < -1) return nullptr;
    const int available = parent->length() - offset;
    if (available < kMediaPacketHeaderLength) return nullptr;
    int n = length == -1 ? available : std::max(length, kMediaPacketPrefixLength);
    n = std::min(n, available);
    return trace_created(new CKplMediaPacketImpl(parent, offset, n), __FILE__, __LINE__);
}

// The result is the count read before the drop, minus one, so the object is not read after its
// reference goes.
int CKplMediaPacketImpl::Release() {
    const int before = int(ref_count());
    trace_remove_ref(this, __FILE__, __LINE__);
    return before - 1;
}

uint32_t CKplMediaPacketImpl::ReadField(int offset, int width) const {
    // The bound is the current length, not the capacity; WriteField drops out-of-range writes the
    // same way.
    if (offset + width > length()) return 0;
    const uint8_t* p = data() + offset;
    uint32_t v = 0;
    // Bytes are assembled from the highest address down, so bytes 04 03 02 01 read as 0x01020304.
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

void CKplMediaPacketImpl::WriteField(int offset, int width, uint32_t value) {
    if (offset + width > length()) return;
    uint8_t* p = data() + offset;
    for (int i = 0; i < width; ++i) p[i] = uint8_t(value >> (8 * i));
}

uint16_t CKplMediaPacketImpl::GetSeqNo() const { return uint16_t(ReadField(kSeqOffset, 2)); }
void CKplMediaPacketImpl::SetSeqNo(uint16_t seq) { WriteField(kSeqOffset, 2, seq); }
uint32_t CKplMediaPacketImpl::GetPackTimestamp() const { return ReadField(kTimestampOffset, 4); }
void CKplMediaPacketImpl::SetPackTimestamp(uint32_t timestamp) { WriteField(kTimestampOffset, 4, timestamp); }
uint8_t CKplMediaPacketImpl::GetPriority() const { return ReadField(kPriorityLayerOffset, 1) & 0x0F; }
uint8_t CKplMediaPacketImpl::GetLayer() const { return uint8_t(ReadField(kPriorityLayerOffset, 1) >> 4); }

// Low nibble is the priority and high nibble the layer; each setter keeps the other nibble and
// cuts its input to 4 bits, so byte 0xF3 with SetPriority(0xAC) becomes 0xFC.
void CKplMediaPacketImpl::SetPriority(uint8_t priority) {
    const uint32_t b = ReadField(kPriorityLayerOffset, 1);
    WriteField(kPriorityLayerOffset, 1, (b & 0xF0) | (priority & 0x0F));
}

void CKplMediaPacketImpl::SetLayer(uint8_t layer) {
    const uint32_t b = ReadField(kPriorityLayerOffset, 1);
    WriteField(kPriorityLayerOffset, 1, (b & 0x0F) | uint32_t((layer & 0x0F) << 4));
}

int CKplMediaPacketImpl::SetPayload(const void* bytes, int n) {
    // Returns -1 and leaves the packet unchanged on a negative size, a null source with a nonzero
    // size, or more than capacity minus the prefix; with capacity 20, 13 bytes fit and 14 do not.
    if (n < 0 || (n > 0 && !bytes) || n > capacity() - kMediaPacketPrefixLength) return -1;
    if (n > 0) std::memcpy(data() + kMediaPacketPrefixLength, bytes, size_t(n));
    set_length(n + kMediaPacketPrefixLength);
    return 0;
}

// Both lengths clamp at 0: a 10-byte packet has 3 payload bytes and no frame bytes.
int CKplMediaPacketImpl::GetPayloadLength() const { return std::max(length() - kMediaPacketPrefixLength, 0); }

int CKplMediaPacketImpl::GetFrameBytesLength() const { return std::max(length() - kMediaPacketHeaderLength, 0); }

// A buffer smaller than the payload gets -1 and nothing copied; an empty payload needs no buffer
// and returns 0.
int CKplMediaPacketImpl::CopyPayload(void* buffer, int size) const {
    const int n = GetPayloadLength();
    if (size < n || (n > 0 && !buffer)) return -1;
    if (n > 0) std::memcpy(buffer, data() + kMediaPacketPrefixLength, size_t(n));
    return n;
}

int CKplMediaPacketImpl::CopyFrameBytes(void* buffer, int size) const {
    const int n = GetFrameBytesLength();
    if (size < n || (n > 0 && !buffer)) return -1;
    if (n > 0) std::memcpy(buffer, data() + kMediaPacketHeaderLength, size_t(n));
    return n;
}

// The copy owns a buffer exactly as long as the source's bytes, so it stays readable after a
// view's parent goes; the three local fields live outside the bytes and are copied one by one.
CKplMediaPacketImpl* CKplMediaPacketImpl::Clone() const {
    auto* copy = trace_created(new CKplMediaPacketImpl(length()), __FILE__, __LINE__);
    std::memcpy(copy->data(), data(), size_t(length()));
    copy->set_length(length());
    copy->arrival_tick_ = arrival_tick_;
    copy->hop_count_ = hop_count_;
    copy->pulled_ = pulled_;
    return copy;
}

uint32_t CKplMediaPacketImpl::GetFrameId() const { return ReadField(kFrameIdOffset, 4); }
uint16_t CKplMediaPacketImpl::GetFrameLength() const { return uint16_t(ReadField(kFrameLengthOffset, 2)); }
uint8_t CKplMediaPacketImpl::GetSubStream() const { return uint8_t(ReadField(kSubStreamOffset, 1)); }
uint32_t CKplMediaPacketImpl::GetStreamKey() const { return ReadField(kStreamKeyOffset, 4); }

// A smaller raw value is earlier only while the gap is under 32767: 65535 vs 0 gives -1, and 0 vs
// 32767 gives 1, since a gap of exactly 32767 already counts as wrapped.
int SeqNoCompare(uint16_t a, uint16_t b) {
    if (a == b) return 0;
    if (a < b) return (b - a) < 32767 ? -1 : 1;
    return (a - b) < 32767 ? 1 : -1;
}

// The shorter way round the 16-bit circle: 65535 and 0 are 1 apart, and 0 and 32768 are 32768
// apart.
int SeqNoDistance(uint16_t a, uint16_t b) {
    const int forward = uint16_t(a - b);
    const int backward = uint16_t(b - a);
    return std::min(forward, backward);
}

int SeqNoSignedDistance(uint16_t a, uint16_t b) {
    const int d = SeqNoDistance(a, b);
    return SeqNoCompare(a, b) > 0 ? d : -d;
}

// Same rule over 32 bits with 2147483647 as the limit: 10 vs 4294967290 gives 1, and the distance
// is 16, because 10 - 4294967290 wraps to 16.
int TimeCompare(uint32_t a, uint32_t b) {
    if (a == b) return 0;
    if (a < b) return (b - a) < 2147483647u ? -1 : 1;
    return (a - b) < 2147483647u ? 1 : -1;
}

int64_t TimeDistance(uint32_t a, uint32_t b) {
    const uint32_t forward = a - b;
    const uint32_t backward = b - a;
    return int64_t(std::min(forward, backward));
}

int64_t TimeSignedDistance(uint32_t a, uint32_t b) {
    const int64_t d = TimeDistance(a, b);
    return TimeCompare(a, b) > 0 ? d : -d;
}

}  // namespace KPL_P2P
