/*
 * Converts between UTF-8, UTF-16 and UTF-16 little-endian bytes through the code-point helpers
 * DecodeUtf8 and AppendUtf8. Each invalid UTF-8 sequence or lone surrogate is replaced with
 * U+FFFD. UTF-8 text is also counted or cut by code points, using the same decoder.
 */
#include "common/TextConv.h"

#include "common/ByteOrder.h"

namespace tav {

namespace {

// Decodes one code point at s[i]; advances i. Returns U+FFFD on an invalid sequence
// (consuming one byte).
char32_t DecodeUtf8(std::string_view s, size_t& i) {
    // s[i] is read without a bounds check, so callers must keep i < s.size().
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len;
    char32_t cp;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        ++i;
        return 0xFFFD;
    }
    // A truncated sequence consumes only its lead byte, so decoding resumes at the next byte.
    if (i + static_cast<size_t>(len) > s.size()) {
        ++i;
        return 0xFFFD;
    }
    for (int k = 1; k < len; ++k) {
        auto b = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // kMin[len] rejects overlong forms; e.g. C0 80 decodes to 0, which is below 0x80. Surrogate
    // halves and values past U+10FFFF are rejected too.
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += static_cast<size_t>(len);
    return cp;
}

// Assumes cp <= 0x10FFFF; every caller here passes at most that value.
void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view utf8) {
    std::u16string out;
    // One unit per input byte is an upper bound, since even a four-byte sequence yields only two
    // units.
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        char32_t cp = DecodeUtf8(utf8, i);
        // Code points above U+FFFF become a surrogate pair; U+1F600 gives 0xF600, so the high unit
        // is 0xD83D and the low unit is 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    for (size_t i = 0; i < utf16.size(); ++i) {
        char32_t u = utf16[i];
        // A high surrogate joins only with a low surrogate that follows it immediately; any other
        // surrogate becomes U+FFFD.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
            u = 0x10000 + ((u - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            u = 0xFFFD;
        }
        AppendUtf8(out, u);
    }
    return out;
}

std::string Utf16ToLeBytes(std::u16string_view utf16) {
    std::string out(utf16.size() * 2, '\0');
    auto* p = reinterpret_cast<uint8_t*>(out.data());
    for (size_t i = 0; i < utf16.size(); ++i) PutLe16(p + 2 * i, utf16[i]);
    return out;
}

std::u16string LeBytesToUtf16(std::string_view bytes) {
    // An odd trailing byte is dropped by the integer division.
    std::u16string out(bytes.size() / 2, u'\0');
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char16_t>(GetLe16(p + 2 * i));
    return out;
}

std::string Utf8ToUtf16LeBytes(std::string_view utf8) { return Utf16ToLeBytes(Utf8ToUtf16(utf8)); }

std::string Utf16LeBytesToUtf8(std::string_view bytes) { return Utf16ToUtf8(LeBytesToUtf16(bytes)); }

size_t Utf8Length(std::string_view utf8) {
    size_t n = 0;
    // Each invalid byte counts as one character, matching how DecodeUtf8 advances.
    for (size_t i = 0; i < utf8.size(); ++n) DecodeUtf8(utf8, i);
    return n;
}

std::string_view Utf8Prefix(std::string_view utf8, size_t maxChars) {
    size_t i = 0;
    for (size_t n = 0; n < maxChars && i < utf8.size(); ++n) DecodeUtf8(utf8, i);
    // The view points into the input and never ends inside a valid multi-byte sequence.
    return utf8.substr(0, i);
}

}  // namespace tav
