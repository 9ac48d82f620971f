/*
 * Helpers shared by the peer classes: they copy the 16-byte channel id into and out of message
 * bytes, print it as hex, and compute the check byte of a payload held in one block or in a chain
 * of blocks.
 */
#include "peer/core/KplPeerHelpers.h"

#include <cstring>

#include "net/core/Data_Block.h"

namespace KPL_P2P {

void WriteUuid(uint8_t* out, const KplUuid& uuid) { std::memcpy(out, uuid.bytes.data(), uuid.bytes.size()); }

std::string UuidText(const KplUuid& uuid) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : uuid.bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

KplUuid ReadUuid(const uint8_t* in) {
    KplUuid uuid;
    std::memcpy(uuid.bytes.data(), in, uuid.bytes.size());
    return uuid;
}

// A null, empty or dataless block and an out-of-range position all give 0. Example: payload 00 12
// 34 56 at position 1 gives 0x12 ^ 0x56 = 0x44.
uint8_t CalcCheckByte(const Data_Block* block, int position) {
    if (!block || position < 0 || position >= block->length() || !block->data()) return 0;
    return block->data()[position] ^ block->data()[block->length() - 1];
}

uint8_t CalcCheckByteChain(const Data_Block* const* blocks, int count, int position) {
    if (!blocks || position < 0) return 0;
    int64_t total = 0;
    for (int i = 0; i < count; ++i)
        if (blocks[i]) total += blocks[i]->length();
    if (position >= total) return 0;

    // The first pass only rejects positions past the total. This pass skips empty blocks, so last
    // ends as the final byte of the last non-empty block.
    uint8_t at = 0;
    uint8_t last = 0;
    int64_t start = 0;
    for (int i = 0; i < count; ++i) {
        const Data_Block* b = blocks[i];
        if (!b || b->length() <= 0) continue;
        if (position >= start && position < start + b->length()) at = b->data()[position - start];
        last = b->data()[b->length() - 1];
        start += b->length();
    }
    return at ^ last;
}

}  // namespace KPL_P2P
