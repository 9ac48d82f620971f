/*
 * Builds and checks seed-protocol payloads and frame heads, and reads whole frames from a byte
 * stream. Outgoing control payloads start as zeroed vectors from Start, get little-endian fields
 * at fixed offsets, and go through Finish. Finish sets the check byte last because it depends on
 * the final byte. Data payloads are written in place into a caller's buffer instead. Received
 * frames pass through ReadFrame, whose length check bounds what lands in the caller's buffer, and
 * small parsers read status fields only from replies of at least a minimum length.
 */
#include "seed/SeedProtocol.h"

#include <cstring>

#include "common/ByteOrder.h"

namespace tav::seed {

namespace {

// A zeroed payload of the given size with its type byte; Finish sets the check byte.
Payload Start(size_t size, uint8_t type) {
    // Every size passed in here is 18 or more, so index 1 exists.
    Payload p(size, 0);
    p[1] = type;
    return p;
}

Payload Finish(Payload p) {
    SetCheckByte(p.data(), p.size());
    return p;
}

}  // namespace

// With one byte or none there is nothing to check and the result is 0. For an 18-byte heartbeat it
// is type 6 XOR the last digest byte. Byte 0 itself never enters the XOR, so writing it does not
// change the result.
uint8_t CheckByte(const uint8_t* payload, size_t n) { return n <= 1 ? 0 : payload[1] ^ payload[n - 1]; }

void SetCheckByte(uint8_t* payload, size_t n) {
    if (n > 0) payload[0] = CheckByte(payload, n);
}

bool CheckByteValid(const uint8_t* payload, size_t n) { return n == 0 || payload[0] == CheckByte(payload, n); }

FrameHead MakeFrameHead(uint8_t type, size_t payloadSize) {
    FrameHead head{0, 0, type};
    // The field counts the type byte too: a 29-byte register payload gives 30, written 0x00 0x1E.
    PutBe16(head.data(), static_cast<uint16_t>(payloadSize + 1));
    return head;
}

std::optional<size_t> ReceivedPayloadLength(const uint8_t head[kFrameHeadSize]) {
    const size_t field = GetBe16(head);
    // A field of 2046 gives the largest accepted payload, 2045; 2047 is refused.
    if (field == 0 || field - 1 > kMaxReceivePayload) return std::nullopt;
    return field - 1;
}

namespace {

// A request for 0 bytes succeeds without reading.
bool ReadFull(const StreamRead& read, uint8_t* buf, size_t n) {
    for (size_t got = 0; got < n;) {
        const long r = read(buf + got, n - got);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

}  // namespace

bool ReadFrame(const StreamRead& read, uint8_t head[kFrameHeadSize], uint8_t* payload, size_t* n) {
    if (!ReadFull(read, head, kFrameHeadSize)) return false;
    const std::optional<size_t> length = ReceivedPayloadLength(head);
    if (!length || !ReadFull(read, payload, *length)) return false;
    *n = *length;
    return true;
}

Payload RegisterPayload(uint16_t sequence, const Digest& digest) {
    Payload p = Start(kRegisterSize, kRegister);
    PutLe16(&p[2], sequence);
    std::memcpy(&p[4], digest.data(), digest.size());
    // Bytes 24..27 stay zero from Start.
    PutLe32(&p[20], 400);
    p[28] = 1;
    return Finish(std::move(p));
}

Payload ChannelPayload(uint8_t type, uint16_t sequence, const Digest& digest, uint32_t channelId) {
    Payload p = Start(kChannelSize, type);
    PutLe16(&p[2], sequence);
    std::memcpy(&p[4], digest.data(), digest.size());
    PutLe32(&p[20], channelId);
    return Finish(std::move(p));
}

Payload InfoPayload(uint16_t sequence, const Digest& digest) {
    Payload p = Start(kInfoSize, kInfo);
    PutLe16(&p[2], sequence);
    std::memcpy(&p[4], digest.data(), digest.size());
    return Finish(std::move(p));
}

Payload HeartbeatPayload(const Digest& digest) {
    Payload p = Start(kHeartbeatSize, kHeartbeat);
    std::memcpy(&p[2], digest.data(), digest.size());
    return Finish(std::move(p));
}

Payload TimePayload(const Digest& digest, uint32_t timeMs) {
    Payload p = Start(kTimeSize, kTime);
    std::memcpy(&p[2], digest.data(), digest.size());
    PutLe32(&p[18], timeMs);
    return Finish(std::move(p));
}

size_t EncodeDataPayload(uint8_t* out, const SeedDataHeader& h, const uint8_t* data, size_t n) {
    out[0] = 0;
    out[1] = kData;
    PutLe32(&out[2], h.sourceId);
    PutLe16(&out[6], h.counter);
    PutLe32(&out[8], h.timeMs);
    out[12] = h.flag;
    out[13] = 0;
    PutLe32(&out[14], h.channelId);
    PutLe32(&out[18], h.messageNumber);
    PutLe16(&out[22], h.totalLength);
    out[24] = h.stream;
    std::memcpy(&out[kDataHeaderSize], data, n);
    // The check XORs kData, which is 0, with the last data byte, so the check byte equals that
    // byte.
    SetCheckByte(out, kDataHeaderSize + n);
    return kDataHeaderSize + n;
}

std::optional<RegisterReply> ParseRegisterReply(const uint8_t* payload, size_t n) {
    if (n < kRegisterReplyMin) return std::nullopt;
    // sourceId is little-endian at 22..25 and status sits at 26, the last byte of a 27-byte
    // minimum reply.
    return RegisterReply{GetLe32(&payload[22]), payload[26]};
}

std::optional<uint8_t> ParseChannelReply(const uint8_t* payload, size_t n) {
    if (n < kChannelReplyMin) return std::nullopt;
    return payload[6];
}

}  // namespace tav::seed
