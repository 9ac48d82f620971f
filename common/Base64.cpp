/*
 * Encodes bytes three at a time into four characters of kAlphabet, with '=' padding for a one- or
 * two-byte tail. Decodes four-character groups back into bytes, mapping each character through
 * Index and rejecting any character that maps to -1.
 */
#include "common/Base64.h"

namespace tav {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Index(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace

std::string Base64Encode(const void* bytes, size_t count) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    std::string out;
    // Every started group of three input bytes yields four characters, so 4 bytes reserve 8.
    out.reserve((count + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= count; i += 3) {
        uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // A one-byte tail holds 8 bits, enough for two characters; e.g. 0x4D gives v = 0x4D0000 and
    // indices 19 and 16, so "TQ==".
    if (count - i == 1) {
        uint32_t v = uint32_t{p[i]} << 16;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (count - i == 2) {
        uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<std::string> Base64Decode(std::string_view text, size_t maxBytes) {
    if (text.substr(0, 2) == "+ ") text.remove_prefix(2);
    std::string out;
    // The condition i + 4 <= size stops before a remainder of one to three characters, which is
    // dropped without error.
    for (size_t i = 0; i + 4 <= text.size(); i += 4) {
        int a = Index(text[i]), b = Index(text[i + 1]);
        if (a < 0 || b < 0) return std::nullopt;
        uint32_t v = (static_cast<uint32_t>(a) << 18) | (static_cast<uint32_t>(b) << 12);
        size_t n;
        if (text[i + 2] == '=') {
            n = 1;  // the fourth character is not examined
        } else {
            int c = Index(text[i + 2]);
            if (c < 0) return std::nullopt;
            v |= static_cast<uint32_t>(c) << 6;
            if (text[i + 3] == '=') {
                n = 2;
            } else {
                int d = Index(text[i + 3]);
                if (d < 0) return std::nullopt;
                v |= static_cast<uint32_t>(d);
                n = 3;
            }
        }
        // This is checked before anything is appended, so the output never grows past maxBytes;
        // with the default 512, a text that decodes to 513 bytes gives nullopt rather than a cut
        // result.
        if (out.size() + n > maxBytes) return std::nullopt;
        out += static_cast<char>(v >> 16);
        if (n > 1) out += static_cast<char>((v >> 8) & 0xFF);
        if (n > 2) out += static_cast<char>(v & 0xFF);
    }
    return out;
}

}  // namespace tav
