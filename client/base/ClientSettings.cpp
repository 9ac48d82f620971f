/*
 * Reads and writes the [Client] settings file and turns decimal texts into numbers.
 */
#include "client/base/ClientSettings.h"

#include <cerrno>
#include <charconv>

#include "common/Profile.h"

std::string ReadClientSetting(const std::string& key, const std::string& settingsPath) {
    return tav::ProfileGetString("Client", key, "", settingsPath, 260);
}

int WriteAutoDetect(const std::string& settingsPath) {
    if (tav::ProfileWriteString("Client", "AutoDetect", "1", settingsPath)) return 0;
    return errno ? errno : EIO;
}

std::string ClientSettingsPath(const std::string& programFolder) { return programFolder + "/TavMusic.ini"; }

// from_chars stops at the first non-digit, so "12ab" gives 12. "ab", a leading '+' or blank, or an
// out-of-range value gives 0.
int ToInt(const std::string& text) {
    int value = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() ? value : 0;
}
