/*
 * Computes an MD5 digest incrementally. update appends bytes to a 64-byte buffer, runs transform
 * on each full block and keeps a 64-bit bit count in count_. finalize pads the data, appends that
 * count and copies state_ into digest_ in little-endian order. After finalize, update and finalize
 * only print an error, and the digest getters work only once finalize has run.
 */
#include "common/MD5.h"

#include <cstdio>
#include <cstring>

#include "common/ByteOrder.h"

namespace {

inline uint32_t RotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// Left-rotation amount used at step i of transform.
constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// Constant added at step i of transform.
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

}  // namespace

MD5::MD5() : state_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476}, count_{0, 0}, buffer_{}, digest_{}, finalized_(false) {}

MD5::MD5(std::string_view text) : MD5() {
    update(text);
    finalize();
}

void MD5::update(const void* bytes, size_t length) {
    if (finalized_) {
        std::fputs("MD5::update:  Can't update a finalized digest!\n", stderr);
        return;
    }
    const auto* input = static_cast<const uint8_t*>(bytes);
    // Bytes already buffered, taken from the bit count before this update adds length to it.
    size_t index = (count_[0] >> 3) & 0x3F;
    // The count is carried as one 64-bit value so that an overflow of the low word reaches the
    // high word.
    uint64_t bits = (uint64_t{count_[1]} << 32 | count_[0]) + (uint64_t{length} << 3);
    count_[0] = static_cast<uint32_t>(bits);
    count_[1] = static_cast<uint32_t>(bits >> 32);

    size_t space = 64 - index;
    size_t i = 0;
    // When the input fills the buffer, the buffer is completed and hashed first, and further whole
    // blocks are hashed straight from input; e.g. with 60 bytes buffered and length 10, 4 bytes
    // finish the block and 6 are left at index 0.
    if (length >= space) {
        std::memcpy(buffer_ + index, input, space);
        transform(buffer_);
        for (i = space; i + 63 < length; i += 64) transform(input + i);
        index = 0;
    }
    if (length > i) std::memcpy(buffer_ + index, input + i, length - i);
}

void MD5::finalize() {
    if (finalized_) {
        std::fputs("MD5::finalize:  Already finalized this digest!\n", stderr);
        return;
    }
    // The length is captured before padding, because the padding updates below raise count_.
    uint8_t bits[8];
    for (int k = 0; k < 4; ++k) {
        bits[k] = static_cast<uint8_t>(count_[0] >> (8 * k));
        bits[k + 4] = static_cast<uint8_t>(count_[1] >> (8 * k));
    }
    static const uint8_t kPadding[64] = {0x80};
    size_t index = (count_[0] >> 3) & 0x3F;
    // Padding brings the length to 56 mod 64 so that the 8 count bytes finish a block; index 56
    // needs a whole 64 bytes (120 - 56), and index 0 needs 56.
    size_t padLen = index < 56 ? 56 - index : 120 - index;
    // These updates run before finalized_ is set; otherwise update would reject them.
    update(kPadding, padLen);
    update(bits, 8);
    for (int k = 0; k < 4; ++k)
        for (int b = 0; b < 4; ++b) digest_[4 * k + b] = static_cast<uint8_t>(state_[k] >> (8 * b));
    std::memset(buffer_, 0, sizeof buffer_);
    finalized_ = true;
}

std::string MD5::raw_digest() const {
    if (!finalized_) {
        std::fputs("MD5::raw_digest:  Can't get digest if you haven't finalized the digest!\n", stderr);
        return {};
    }
    return std::string(reinterpret_cast<const char*>(digest_), 16);
}

std::string MD5::hex_digest() const {
    if (!finalized_) {
        std::fputs("MD5::hex_digest:  Can't get digest if you haven't finalized the digest!\n", stderr);
        return {};
    }
    char hex[33];
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest_[i]);
    return std::string(hex, 32);
}

void MD5::transform(const uint8_t block[64]) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = tav::GetLe32(block + 4 * i);
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    // Four rounds of 16 steps, each round with its own mixing function and its own order g of
    // message words; the registers rotate so that b receives the new value.
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = F(b, c, d);
            g = i;
        } else if (i < 32) {
            f = G(b, c, d);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = H(b, c, d);
            g = (3 * i + 5) % 16;
        } else {
            f = I(b, c, d);
            g = (7 * i) % 16;
        }
        uint32_t tmp = d;
        d = c;
        c = b;
        b = b + RotateLeft(a + f + kSine[i] + x[g], kShift[i]);
        a = tmp;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
}
