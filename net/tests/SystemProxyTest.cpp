/*
 * Checks read_system_proxy against a table of registry and environment setups. Before each test
 * SetUp points TAV_REGISTRY_DIR at a fresh temporary directory, and TearDown removes that
 * directory and unsets the proxy variables. For each case the key is deleted, the wanted values
 * are written, the four variables are set or unset, and the output buffer is prefilled with 'x' so
 * that any write past the given size shows up.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "platform/Registry.h"
#include "net/tunnel/System_Proxy.h"

namespace {

// Registry path that every case writes its proxy values under.
const char kKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
// Proxy variables in the order the env arrays of the table use; the first-non-empty case shows
// that lower-case https is tried first.
const char* const kVars[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"};

// One scenario: the registry values to store, the variables to set, the buffer size to pass, and
// the return code, text and flag expected; text and flag are compared only when rc is 0.
struct Case {
    const char* name;
    const char* server;  // registry "ProxyServer", null: absent
    int enable;          // registry "ProxyEnable", -1: absent
    const char* env[4];  // in the order of kVars, null: unset
    int size;
    int rc;
    const char* text;
    int flag;
};

class SystemProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/sysproxyXXXXXX";
        // mkdtemp replaces the Xs in tmpl in place, and the result is copied into dir_ before tmpl
        // goes out of scope.
        dir_ = mkdtemp(tmpl);
        setenv("TAV_REGISTRY_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("TAV_REGISTRY_DIR");
        // Every proxy variable is unset so that one test's environment cannot reach the next.
        for (const char* v : kVars) unsetenv(v);
        std::filesystem::remove_all(dir_);
    }
    std::string dir_;
};

TEST_F(SystemProxyTest, FollowsRegistryThenEnvironment) {
    // The 13-character text needs 14 bytes with its terminator, so size 13 fails and size 14 fits.
    // A host without a port gets 1080, while a port above 65535 or a bracketed IPv6 host fails. An
    // enable flag with no ProxyServer falls through to the environment.
    const Case cases[] = {
        {"registry text, disabled", "10.0.0.1:3128", 0, {}, 64, 0, "10.0.0.1:3128", 0},
        {"registry wins over env", "proxy.lan:8080", 1, {"http://other:1", nullptr, nullptr, nullptr}, 64, 0,
         "proxy.lan:8080", 1},
        {"registry text as stored", "http=a:1;https=b:2", 1, {}, 64, 0, "http=a:1;https=b:2", 1},
        {"registry text too long", "10.0.0.1:3128", 1, {}, 13, -1, nullptr, 0},
        {"registry text just fits", "10.0.0.1:3128", 1, {}, 14, 0, "10.0.0.1:3128", 1},
        {"registry without enable", "10.0.0.1:3128", -1, {}, 64, -1, nullptr, 0},
        {"nothing configured", nullptr, -1, {}, 64, -1, nullptr, 0},
        {"enable alone falls to env", nullptr, 1, {nullptr, nullptr, "http://p:81/", nullptr}, 64, 0, "p:81", 1},
        {"env url reduced", nullptr, -1, {"http://user:pw@proxy.example:3128/x", nullptr, nullptr, nullptr}, 64, 0,
         "proxy.example:3128", 1},
        {"env default port", nullptr, -1, {nullptr, "proxy.example", nullptr, nullptr}, 64, 0, "proxy.example:1080",
         1},
        {"env first non-empty", nullptr, -1, {"", "", "127.0.0.1:9", "10.1.1.1:8"}, 64, 0, "127.0.0.1:9", 1},
        {"env upper case last", nullptr, -1, {nullptr, nullptr, nullptr, "h:7"}, 64, 0, "h:7", 1},
        {"env ipv6", nullptr, -1, {"http://[::1]:3128", nullptr, nullptr, nullptr}, 64, -1, nullptr, 0},
        {"env bad port", nullptr, -1, {"http://h:99999", nullptr, nullptr, nullptr}, 64, -1, nullptr, 0},
        {"env too long", nullptr, -1, {"proxy.example:3128", nullptr, nullptr, nullptr}, 10, -1, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no key, so values left by the previous case are gone.
        tav::RegistryDeleteKey(tav::RegistryHive::CurrentUser, kKey);
        // The key is created only when there is a value to store, so the nothing-configured case
        // sees no key at all.
        if (c.server || c.enable >= 0) {
            tav::RegistryKey key;
            ASSERT_EQ(key.Create(tav::RegistryHive::CurrentUser, kKey), 0);
            if (c.server) {
                ASSERT_EQ(key.SetString("ProxyServer", c.server), 0);
            }
            if (c.enable >= 0) {
                ASSERT_EQ(key.SetDword("ProxyEnable", uint32_t(c.enable)), 0);
            }
        }
        for (int i = 0; i < 4; ++i) {
            if (c.env[i])
                setenv(kVars[i], c.env[i], 1);
            else
                unsetenv(kVars[i]);
        }
        char buf[64];
        std::memset(buf, 'x', sizeof buf);
        // -7 is only a marker; the flag is compared only when the call succeeds.
        int32_t flag = -7;
        ASSERT_EQ(read_system_proxy(buf, c.size, &flag), c.rc);
        if (c.rc == 0) {
            EXPECT_STREQ(buf, c.text);
            EXPECT_EQ(flag, c.flag);
        }
        // Never written past the given size.
        for (int i = c.size; i < 64; ++i) ASSERT_EQ(buf[i], 'x');
    }
}

}  // namespace
