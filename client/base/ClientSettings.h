#pragma once
// Section [Client] of "TavMusic.ini" in the program folder, and the decimal texts read from it
// and from room links.
#include <string>

// Reads one key with the empty default, at most 259 characters.
std::string ReadClientSetting(const std::string& key, const std::string& settingsPath);
// Writes AutoDetect=1. Returns 0, or the system error code.
int WriteAutoDetect(const std::string& settingsPath);
// "<folder>/TavMusic.ini"
std::string ClientSettingsPath(const std::string& programFolder);
// A decimal text (a setting, a field of the room link) as a number; 0 when it does not start
// with one.
int ToInt(const std::string& text);
