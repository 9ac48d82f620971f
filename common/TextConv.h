#pragma once
// UTF-8 <-> UTF-16 conversion for the edges that are fixed as UTF-16 (log file, password store).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tav {

// Invalid UTF-8 sequences become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view utf16);

// UTF-16 code units as little-endian bytes, no byte-order mark, and back (an odd final
// byte is ignored).
std::string Utf16ToLeBytes(std::u16string_view utf16);
std::u16string LeBytesToUtf16(std::string_view bytes);

// UTF-16 little-endian bytes, no byte-order mark.
std::string Utf8ToUtf16LeBytes(std::string_view utf8);
// An odd final byte is ignored.
std::string Utf16LeBytesToUtf8(std::string_view bytes);

// Number of code points (characters) of valid UTF-8; invalid bytes count one each.
size_t Utf8Length(std::string_view utf8);
// The longest prefix of at most maxChars code points, never cutting a character.
std::string_view Utf8Prefix(std::string_view utf8, size_t maxChars);

}  // namespace tav
