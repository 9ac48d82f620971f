/*
 * Reads the user's proxy setting, first from the registry's Internet settings key and then from
 * the common proxy environment variables. The result is copied into the caller's buffer as
 * terminated "host:port" text.
 */
#include "net/tunnel/System_Proxy.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/Registry.h"

namespace {

const char kSettingsKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Fails when the text and its terminator do not fit; for example, size 10 holds at most 9
// characters.
int put_text(const std::string& text, char* server, int size) {
    if (!server || size <= 0 || text.size() + 1 > size_t(size)) return -1;
    std::memcpy(server, text.c_str(), text.size() + 1);
    return 0;
}

// host:port of a proxy URL: scheme, user info and path dropped, port 1080
// when absent. Empty when it names no usable IPv4 or host name.
std::string host_port_of(std::string url) {
    size_t scheme = url.find("://");
    if (scheme != std::string::npos) url.erase(0, scheme + 3);
    size_t path = url.find_first_of("/?#");
    if (path != std::string::npos) url.erase(path);
    size_t at = url.rfind('@');
    if (at != std::string::npos) url.erase(0, at + 1);
    if (url.empty() || url[0] == '[') return {};  // IPv6 literal
    size_t colon = url.find(':');
    if (colon == std::string::npos) return url + ":1080";
    if (url.find(':', colon + 1) != std::string::npos) return {};
    std::string port = url.substr(colon + 1);
    if (colon == 0) return {};
    if (port.empty()) return url.substr(0, colon) + ":1080";
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return {};
    long p = std::strtol(port.c_str(), nullptr, 10);
    if (p <= 0 || p > 65535) return {};
    return url;
}

}  // namespace

int read_system_proxy(char* server, int size, int32_t* enabled) {
    tav::RegistryKey key;
    std::string stored;
    int rc = key.Open(tav::RegistryHive::CurrentUser, kSettingsKey);
    if (rc == 0) rc = key.GetString("ProxyServer", &stored);
    // Any other failure to open or read the key falls through to the environment.
    if (rc == EINVAL) return -1;  // present, but not a text
    if (rc == 0) {
        uint32_t flag = 0;
        // The registry text is copied as stored, without passing through host_port_of.
        if (key.GetDword("ProxyEnable", &flag) != 0) return -1;
        if (put_text(stored, server, size) != 0) return -1;
        if (enabled) *enabled = int32_t(flag);
        return 0;
    }
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"}) {
        const char* value = std::getenv(name);
        if (!value || !*value) continue;
        std::string hp = host_port_of(value);
        // The first set variable decides; an unusable value fails instead of trying the next name.
        if (hp.empty() || put_text(hp, server, size) != 0) return -1;
        if (enabled) *enabled = 1;
        return 0;
    }
    return -1;
}
