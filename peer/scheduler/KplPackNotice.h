#pragma once
// MSG_PACK_NOTIFICATION ('p', 112): a neighbour's list of the sequence numbers it has just
// stored, little-endian:
//   0 u8 check byte   1 u32 sender's peer id   5 u16 base sequence number
//   7 u32 base timestamp   11 u8 reserved   12 u8 layer (bits 0-3), coded groups (bit 4)
//   13 ... groups to the end of the body
// A coded group is [u8 group (bits 0-6), kind k (bit 7)][u16 parameter b (bits 0-3),
// length L (bits 4-15)][L coded bytes]; a plain group is [u8 group][u16 count n][n x u16].
//
// Sequence-list codings (bit fields least significant bit first, L rounded up to bytes):
//   b = 0            plain: L / 2 numbers of 16 bits
//   k = 1, b = 2..8  delta: first number (16 bits), then each step in b bits; a step
//                    beyond 2^b - 1 is a b-bit 0 and the number in 16 bits; a b-bit 0 ends
//   k = 0, b = 2..12 runs: (first number in 16 bits, run length in b bits) pairs
#include <cstdint>
#include <functional>

namespace KPL_P2P {

constexpr uint8_t MSG_PACK_NOTIFICATION = 112;
constexpr int kPackNoticeHeaderLength = 13;
constexpr uint8_t kPackNoticeCodedFlag = 0x10;
// What the encoder may write for one group, and how many numbers a decoded group holds.
constexpr int kSeqListOutputCapacity = 2048;
constexpr int kSeqListDecodeMax = 1024;

struct SeqListCoding {
    uint8_t kind = 1;   // k
    uint8_t param = 0;  // b
    int length = 0;     // L, bytes
};

// Encodes count numbers (any order; sorted ones code shortest) into out, choosing the
// shortest of the plain list, the delta codings (b = 2..8) and the run codings (b = 2..12);
// a later try wins only when strictly shorter. -1 when no coding fits in capacity bytes.
int EncodeSeqList(const uint16_t* seqs, int count, uint8_t* out, int capacity, SeqListCoding* coding);

// Decodes L bytes of kind k and parameter b (any values: b is taken modulo 16) into at most
// max numbers; never reads past L. The number of numbers written.
int DecodeSeqList(const uint8_t* bytes, int length, uint8_t kind, uint8_t param, uint16_t* out, int max);

struct PackNoticeHeader {
    uint32_t senderId = 0;
    uint16_t baseSeq = 0;
    uint32_t baseTimestamp = 0;
    uint8_t layer = 0;
    bool coded = false;
};

// False when the body is shorter than the 13-byte header.
bool ReadPackNoticeHeader(const uint8_t* body, int length, PackNoticeHeader* header);

// Hands each group of the notice to visit (group number, its numbers, their count), in order.
// The walk stops at the first group whose header or body does not fit in the body; a coded
// group gives at most kSeqListDecodeMax numbers (the rest of that group is dropped). The
// number of groups visited; -1 when the body holds no header.
int WalkPackNotice(const uint8_t* body, int length,
                   const std::function<void(uint8_t group, const uint16_t* seqs, int count)>& visit);

// Appends one coded group of the numbers to a notice being built at body[0..*length); false
// (nothing written) when it does not fit in capacity bytes.
bool AppendCodedGroup(uint8_t* body, int* length, int capacity, uint8_t group, const uint16_t* seqs, int count);

}  // namespace KPL_P2P
