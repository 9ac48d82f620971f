#pragma once
// INI ("profile") files with the Windows rules: section and key names compared without
// regard to case; blanks around names and values trimmed; one pair of surrounding quotes
// stripped from a value; a missing file, section or key gives the default. Writing creates
// the file or section when missing, replaces a key in place and keeps every other line.
// Text is UTF-8.
#include <string>
#include <string_view>

namespace tav {

// size > 0 limits the result to size - 1 characters, like a caller's buffer of that size.
std::string ProfileGetString(std::string_view section, std::string_view key, std::string_view defaultValue,
                             const std::string& path, size_t size = 0);
// The leading decimal number of the value ("12abc" is 12, "abc" is 0); the default when the key is absent.
int ProfileGetInt(std::string_view section, std::string_view key, int defaultValue, const std::string& path);
// False with errno set when the file cannot be written.
bool ProfileWriteString(std::string_view section, std::string_view key, std::string_view value,
                        const std::string& path);

}  // namespace tav
