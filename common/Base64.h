#pragma once
// Base64 with the RFC 4648 alphabet and "=" padding, no line breaks.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tav {

std::string Base64Encode(const void* bytes, size_t count);
inline std::string Base64Encode(std::string_view bytes) { return Base64Encode(bytes.data(), bytes.size()); }

// A leading "+ " is skipped; the text is read in groups of four characters and a shorter
// remainder is ignored. Any character outside the alphabet (a line break included), or
// output beyond maxBytes, gives nullopt.
std::optional<std::string> Base64Decode(std::string_view text, size_t maxBytes = 512);

}  // namespace tav
