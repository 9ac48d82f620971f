/*
 * Builds a media packet whose payload begins with an 11-byte little-endian header: key (4 bytes),
 * frame id (4), frame length (2) and sub-stream (1). The piece's bytes follow, and the sequence
 * number is set last. The caller owns the returned packet and releases it.
 */
#pragma once
// Media packets for the peer's tests, built through the packet's own setters.
#include <cstring>
#include <vector>

#include "peer/packet/KplMediaPacketImpl.h"

inline KPL_P2P::CKplMediaPacketImpl* MakeFramePacket(uint32_t key, uint8_t subStream, uint32_t frameId,
                                                     uint16_t frameLength, const std::vector<uint8_t>& bytes,
                                                     uint16_t seq = 0) {
    auto* p = new KPL_P2P::CKplMediaPacketImpl(18 + int(bytes.size()));
    std::vector<uint8_t> payload(11 + bytes.size());
    auto put = [&](size_t at, uint32_t v, int width) {
        // Writes v low byte first, so key 42 at offset 0 becomes 2A 00 00 00.
        for (int i = 0; i < width; ++i) payload[at + size_t(i)] = uint8_t(v >> (8 * i));
    };
    put(0, key, 4);
    put(4, frameId, 4);
    put(8, frameLength, 2);
    put(10, subStream, 1);
    if (!bytes.empty()) std::memcpy(payload.data() + 11, bytes.data(), bytes.size());
    p->SetPayload(payload.data(), int(payload.size()));
    p->SetSeqNo(seq);
    return p;
}
