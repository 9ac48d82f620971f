/*
 * Reads keys from, and writes AutoDetect into, the [Client] section of the settings file in the
 * program folder.
 */
#include "client/app/ClientSettings.h"

#include <cerrno>

#include "common/Profile.h"

std::string ReadClientSetting(const std::string& key, const std::string& settingsPath) {
    return tav::ProfileGetString("Client", key, "", settingsPath, 260);
}

int WriteAutoDetect(const std::string& settingsPath) {
    if (tav::ProfileWriteString("Client", "AutoDetect", "1", settingsPath)) return 0;
    // errno can still be 0 after a failed write; EIO keeps a failure from returning 0.
    return errno ? errno : EIO;
}

std::string ClientSettingsPath(const std::string& programFolder) { return programFolder + "/TavMusic.ini"; }
