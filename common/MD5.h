#pragma once
// MD5 message digest (RFC 1321).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class MD5 {
public:
    MD5();
    // Digest of a whole text, finalized.
    explicit MD5(std::string_view text);

    void update(const void* bytes, size_t length);
    void update(std::string_view text) { update(text.data(), text.size()); }
    void finalize();
    // 16 raw bytes; empty (with a message on standard error) before finalize.
    std::string raw_digest() const;
    // 32 lower-case hexadecimal digits; empty (with a message) before finalize.
    std::string hex_digest() const;

private:
    void transform(const uint8_t block[64]);

    uint32_t state_[4];
    uint32_t count_[2];  // bit count, low word first
    uint8_t buffer_[64];
    uint8_t digest_[16];
    bool finalized_;
};
