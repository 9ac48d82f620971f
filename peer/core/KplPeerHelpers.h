#pragma once
// Small pieces every peer-logic class shares: the channel uuid and the check byte of the
// peer-to-peer and tracking-server messages.
#include <array>
#include <cstdint>
#include <string>

class Data_Block;

namespace KPL_P2P {

// The 16-byte channel id (the MD5 digest of the channel name), carried in messages as
// its 16 bytes in order.
struct KplUuid {
    std::array<uint8_t, 16> bytes{};
    bool operator==(const KplUuid&) const = default;
};

void WriteUuid(uint8_t* out, const KplUuid& uuid);
KplUuid ReadUuid(const uint8_t* in);
// The 32 lower-case hex digits of the id, as traced.
std::string UuidText(const KplUuid& uuid);

// Byte 0 of a message payload: the payload's byte at position (1 for senders and
// receivers) XOR its last byte; 0 when the position is not inside the block.
uint8_t CalcCheckByte(const Data_Block* block, int position);
// The same over blocks sent as one message: the byte at the overall position of their
// concatenation XOR the concatenation's last byte.
uint8_t CalcCheckByteChain(const Data_Block* const* blocks, int count, int position);

}  // namespace KPL_P2P
