#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <string>
#include <thread>
#include <vector>

#include "seed/tests/PythonChild.h"
#include "tapserver/FeedServer.h"
#include "tav/ProgressMessage.h"

namespace {

std::atomic<uint32_t> g_now{1000};
uint32_t FakeClock() { return g_now.load(); }

std::string Record(int position) {
    tav::ProgressMessage m;
    m.position = position;
    return tav::EncodeProgressMessage(m);
}

// Starts the server on the first free port from 21000.
int StartOnFreePort(tav::CFeedServer& server) {
    for (int port = 21000; port < 21200; ++port) {
        if (server.Start(port) == 0) return port;
        server.Stop();
    }
    return -1;
}

// Sends forced records until the server has taken the client and it has read one.
bool ConnectClient(tav::CFeedServer& server, tavtest::PythonChild& client) {
    if (!client.Wait("connected", tavtest::kHelperWaitMs)) return false;
    const std::string probe = Record(-999);
    for (int i = 0; i < tavtest::kHelperWaitMs / 20; ++i) {
        if (server.Send(probe.data(), static_cast<int32_t>(probe.size()), true) > 0) {
            return client.Wait("record", tavtest::kHelperWaitMs).has_value();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace

TEST(ProgressMessage, FormatsInTheCLocale) {
    struct Case {
        float note;
        int32_t position, level, accepted;
        const char* text;
    } cases[] = {
        {0.0f, -2, 0, 0, "0#0.00#-2#0#0"},
        {440.0f, 123456, 87, 97, "0#440.00#123456#87#97"},
        {261.625f, 0, 5, 100, "0#261.62#0#5#100"},  // exact tie rounds to even, as printf
        {82.41f, -1, -3, 100, "0#82.41#-1#-3#100"},
    };
    std::setlocale(LC_ALL, "de_DE.UTF-8");  // a decimal comma must not leak in, if present
    for (const auto& c : cases) {
        tav::ProgressMessage m{c.note, c.position, c.level, c.accepted};
        std::string text = c.text;
        EXPECT_EQ(tav::FormatProgressText(m), text);
        std::string record = tav::EncodeProgressMessage(m);
        ASSERT_EQ(record.size(), 4 + text.size());
        EXPECT_EQ(static_cast<uint8_t>(record[0]), text.size());
        EXPECT_EQ(record.substr(1, 3), std::string(3, '\0'));
        EXPECT_EQ(record.substr(4), text);
    }
    std::setlocale(LC_ALL, "C");
}

TEST(FeedServer, ThrottlePassesOneRecordPer100Ms) {
    g_now = 1000;
    tav::CFeedServer server(&FakeClock);
    int port = StartOnFreePort(server);
    ASSERT_GT(port, 0);
    tavtest::PythonChild client({FEED_CLIENT, "--port", std::to_string(port)});
    ASSERT_TRUE(ConnectClient(server, client));  // leaves the last send at 1000

    struct Step {
        uint32_t now;
        bool force;
        bool sent;
    } steps[] = {
        {1050, false, false},       // within 100 ms of the last send
        {1100, false, false},       // exactly 100 ms: still dropped
        {1101, false, true},        // drops did not move the last send
        {1151, false, false},
        {1161, true, true},         // force bypasses the throttle
        {1211, false, false},       // and a forced send starts a new period
        {1262, false, true},
        {0xFFFFFFF0u, false, true},
        {0x00000050u, false, false},  // 96 ms across the wrap of the tick count
        {0x00000080u, false, true},
    };
    std::vector<std::string> expected;
    int position = 0;
    for (const auto& s : steps) {
        g_now = s.now;
        std::string r = Record(++position);
        int32_t n = server.Send(r.data(), static_cast<int32_t>(r.size()), s.force);
        EXPECT_EQ(n, s.sent ? static_cast<int32_t>(r.size()) : 0) << "at " << s.now;
        if (s.sent) expected.push_back(tav::FormatProgressText({0.0f, position, 0, 0}));
    }
    std::vector<std::string> got;
    for (size_t i = 0; i < expected.size(); ++i) {
        auto e = client.Wait("record", tavtest::kHelperWaitMs);
        ASSERT_TRUE(e);
        got.push_back(e->Str("text"));
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_TRUE(client.Wait("eof", tavtest::kHelperWaitMs));
}

TEST(FeedServer, SendWithoutClientStartsANewPeriod) {
    g_now = 5000;
    tav::CFeedServer server(&FakeClock);
    int port = StartOnFreePort(server);
    ASSERT_GT(port, 0);
    std::string r = Record(1);
    const auto len = static_cast<int32_t>(r.size());
    g_now = 6000;
    EXPECT_EQ(server.Send(r.data(), len, false), 0);  // no client

    tavtest::PythonChild client({FEED_CLIENT, "--port", std::to_string(port)});
    ASSERT_TRUE(client.Wait("connected", tavtest::kHelperWaitMs));
    // The server holds the client once it turns a second one away (it serves one only):
    // its accepted socket alone does not say that the server has taken it yet.
    tavtest::PythonChild second({FEED_CLIENT, "--port", std::to_string(port)});
    ASSERT_TRUE(second.Wait("eof", tavtest::kHelperWaitMs));

    g_now = 6050;  // 1050 ms after load, but only 50 ms after the send without client
    EXPECT_EQ(server.Send(r.data(), len, false), 0);
    g_now = 6101;
    EXPECT_EQ(server.Send(r.data(), len, false), len);
    EXPECT_TRUE(client.Wait("record", tavtest::kHelperWaitMs));
}

TEST(FeedServer, StartStopAndPortInUse) {
    tav::CFeedServer a, b;
    int port = StartOnFreePort(a);
    ASSERT_GT(port, 0);
    EXPECT_EQ(a.Start(port + 1), -1);  // already listening
    EXPECT_EQ(b.Start(port), -1);      // port in use
    EXPECT_EQ(b.Stop(), 0);
    EXPECT_EQ(a.Stop(), 0);
    EXPECT_EQ(a.Stop(), 0);
    EXPECT_EQ(b.Start(port), 0);  // free again, and a stopped server starts again
    EXPECT_EQ(b.Stop(), 0);
    EXPECT_EQ(a.Send("x", 1, true), 0);  // stopped
}

// Only the local movie may take the one client place: every address of this host other
// than 127.0.0.1 is refused.
TEST(FeedServer, ListensOnTheLoopbackAddressOnly) {
    tav::CFeedServer server;
    int port = StartOnFreePort(server);
    ASSERT_GT(port, 0);
    std::vector<std::string> others = {"127.0.0.2"};
    ifaddrs* list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
        if (std::string(text) != "127.0.0.1") others.push_back(text);
    }
    freeifaddrs(list);
    auto connects = [&](const std::string& host) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, host.c_str(), &to.sin_addr);
        bool ok = connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        close(s);
        return ok;
    };
    for (const auto& host : others) EXPECT_FALSE(connects(host)) << host;
    EXPECT_TRUE(connects("127.0.0.1"));
}
