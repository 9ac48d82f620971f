#pragma once
// Section [Client] of "TavMusic.ini" in the program folder.
#include <string>

// Reads one key with the empty default, at most 259 characters.
std::string ReadClientSetting(const std::string& key, const std::string& settingsPath);
// Writes AutoDetect=1. Returns 0, or the system error code.
int WriteAutoDetect(const std::string& settingsPath);
// "<folder>/TavMusic.ini"
std::string ClientSettingsPath(const std::string& programFolder);
