// TavSeed.so, loaded the way the client loads it, against the seed server double.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/MD5.h"
#include "platform/Module.h"
#include "seed/tests/PythonChild.h"
#include "tav/SeedFunctionTable.h"
#include "tav/VelaMusicLibs.h"

namespace {

using tavtest::Event;
using tavtest::PythonChild;

constexpr uint32_t kChannel = 0x01020304;
constexpr long long kSourceId = 0x0A0B0C0D;  // the double's default
const char* const kNoRegisterReply = "未能收到注册确认信息";

// The settled thread count before a test starts the library. A sanitizer's runtime may
// start a thread of its own with the first thread; let it.
int ThreadsBefore() {
    // Starting and joining one thread first lets a sanitizer runtime start its own thread now, so
    // that thread is part of the baseline and not blamed on the library.
    std::thread([] {}).join();
    return tavtest::SettledThreadCount();
}

std::string HexOf(const std::vector<uint8_t>& v) {
    // Two lowercase digits per byte, high nibble first, so {0xAB, 0x05} gives "ab05", the form the
    // double uses for reassembled data.
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t b : v) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

std::vector<uint8_t> Pattern(size_t n, int seed) {
    std::vector<uint8_t> v(n);
    // Byte i is (i * 31 + seed) mod 256, e.g. seed 1 gives 1, 32, 63, so the payloads differ and
    // misordered fragments show up in the hex comparison.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + seed);
    return v;
}

class SeedClient : public ::testing::Test {
protected:
    // table_ points into the loaded module, so the client is stopped before Close; the double goes
    // last so it still reads the good-bye.
    void TearDown() override {
        if (table_) table_->SeedStop();
        module_.Close();
        if (server_) server_->Stop();
    }

    void Load() {
        ASSERT_TRUE(module_.Open(TAVSEED_SO)) << module_.Error();
        auto fn = module_.Function<tav::VelaMusicLibsFunc>(tav::kVelaMusicLibsFuncName);
        ASSERT_NE(fn, nullptr);
        table_ = static_cast<SeedFunctionTable*>(fn());
        // A second call must hand back the same table, not a new one.
        ASSERT_EQ(fn(), table_);
    }
    void Serve(std::vector<std::string> args = {}) {
        // The script path becomes the first argument; the double announces its port with a
        // "listening" event, which Serve waits for.
        args.insert(args.begin(), SEED_SERVER);
        server_ = std::make_unique<PythonChild>(args);
        auto e = server_->Wait("listening", tavtest::kHelperWaitMs);
        ASSERT_TRUE(e);
        port_ = static_cast<int32_t>(e->Int("port"));
    }
    bool Start(const char* id = "100010808") { return table_->SeedStart("127.0.0.1", port_, id, kChannel); }
    // Frames, connections, messages and protocol faults the double reports, until it has
    // reported `frames` frames (or it ended, or the helper limit passed), and then for a
    // further `settleMs`.
    std::vector<Event> Seen(size_t frames, int settleMs = 300) {
        std::vector<Event> out;
        size_t count = 0;
        auto keep = [&](const Event& e) {
            if (e.name == "frame" || e.name == "bad" || e.name == "connected" || e.name == "message") out.push_back(e);
            // Only "frame" events count towards `frames`; the others are kept for the checks but
            // do not end the wait.
            count += e.name == "frame";
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(tavtest::kHelperWaitMs);
        while (count < frames && !server_->Ended() && std::chrono::steady_clock::now() < deadline) {
            if (auto e = server_->Next(100)) keep(*e);
        }
        // After the expected count, the settle time catches anything sent afterwards, such as a
        // retry that should not have happened.
        for (auto& e : server_->Drain(settleMs)) keep(e);
        return out;
    }
    static std::vector<long long> Types(const std::vector<Event>& events) {
        std::vector<long long> t;
        for (auto& e : events) {
            if (e.name == "frame") t.push_back(e.Int("type"));
        }
        return t;
    }
    static int Count(const std::vector<Event>& events, const std::string& name) {
        int n = 0;
        for (auto& e : events) n += e.name == name;
        return n;
    }

    tav::Module module_;
    SeedFunctionTable* table_ = nullptr;
    std::unique_ptr<PythonChild> server_;
    int32_t port_ = 0;
};

}  // namespace

TEST_F(SeedClient, WithoutAClient) {
    Load();
    const char payload[4] = {1, 2, 3, 4};
    // With no client at all, every call reports failure (-1, false or null) and the stats outputs
    // stay as they were.
    EXPECT_EQ(table_->SeedSendData(payload, 4, 9, 10), -1);
    EXPECT_FALSE(table_->SeedStop());
    EXPECT_FALSE(table_->SeedRegisterChannel());
    EXPECT_FALSE(table_->SeedUnregisterChannel());
    EXPECT_EQ(table_->SeedLastError(), nullptr);
    int32_t percent = 55;
    uint32_t rate = 77;
    table_->SeedGetStats(&percent, &rate);
    EXPECT_EQ(percent, 55);
    EXPECT_EQ(rate, 77u);
    table_->SeedSendInfo();
}

int OpenFileCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) {
            // Skips "." and ".."; the descriptor opendir itself holds is counted in both counts,
            // so it cancels out.
            if (e->d_name[0] != '.') ++n;
        }
        closedir(d);
    }
    return n;
}

TEST_F(SeedClient, StartFailsOnBadArgumentsAndUnreachableServer) {
    // A port nobody listens on: bound, then released.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    const int32_t closedPort = ntohs(a.sin_port);
    close(s);

    Load();
    const int files = OpenFileCount();
    struct Case {
        const char* ip;
        int32_t port;
        const char* id;
        const char* error;
    } cases[] = {
        {"", closedPort, "100010808", "IP信息不能为空"},
        {nullptr, closedPort, "100010808", "IP信息不能为空"},
        {"127.0.0.1", closedPort, "", "用户ID为空"},
        {"127.0.0.1", closedPort, "100010808", "网络连接失败"},
        {"not an address", closedPort, "100010808", "网络连接失败"},
    };
    // Each case must fail and set its own error text, also after a failure of the case before it.
    for (const auto& c : cases) {
        EXPECT_FALSE(table_->SeedStart(c.ip, c.port, c.id, kChannel));
        EXPECT_STREQ(table_->SeedLastError(), c.error);
    }
    EXPECT_EQ(OpenFileCount(), files);  // failed connects leave no socket open
    EXPECT_FALSE(table_->SeedStop());
}

TEST_F(SeedClient, HeartbeatAboutEvery11Seconds) {
    Serve();
    Load();
    ASSERT_TRUE(Start()) << table_->SeedLastError();
    auto first = server_->Wait("frame", tavtest::kHelperWaitMs, [](const Event& e) { return e.Int("type") == 6; });
    ASSERT_TRUE(first);
    const auto t0 = std::chrono::steady_clock::now();
    // Timing starts at the first heartbeat, so the gap measured is one full period.
    auto second = server_->Wait("frame", tavtest::kHelperWaitMs, [](const Event& e) { return e.Int("type") == 6; });
    ASSERT_TRUE(second);
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count();
    // The bound is loose on purpose, to allow a slow machine and still catch heartbeats that come
    // too often.
    EXPECT_GE(s, 5);  // not sooner: the period is about 11 s
}

TEST_F(SeedClient, ConversationAndReassembly) {
    Serve();
    Load();
    const std::string id = "100010808";
    ASSERT_TRUE(Start(id.c_str())) << table_->SeedLastError();

    auto events = Seen(5);
    EXPECT_EQ(Count(events, "bad"), 0);
    // The same order as RegisterChannel describes: seed id registration, channel registration,
    // then time, info and heartbeat.
    ASSERT_EQ(Types(events), (std::vector<long long>{1, 16, 5, 8, 6}));
    std::vector<Event> f;
    for (auto& e : events) {
        if (e.name == "frame") f.push_back(e);
    }
    const std::string digest = MD5(id).hex_digest();
    for (auto& e : f) EXPECT_EQ(e.Str("digest"), digest);
    EXPECT_EQ(f[0].Int("field"), 30);
    EXPECT_EQ(f[0].Int("word20"), 400);
    EXPECT_EQ(f[0].Int("byte28"), 1);
    EXPECT_EQ(f[1].Int("channel"), kChannel);
    // The sequence is 16 bits and wraps, hence the mask; registration, channel and info frames
    // take consecutive numbers, and the time frame between them does not add one.
    EXPECT_EQ(f[1].Int("seq"), (f[0].Int("seq") + 1) & 0xFFFF);
    EXPECT_EQ(f[3].Int("seq"), (f[0].Int("seq") + 2) & 0xFFFF);
    const long long nowMs = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    // Both times are taken as 32-bit milliseconds; the difference is wrapped to int32 so a clock
    // that rolled over between the two still gives a small number, within 10 s.
    EXPECT_LT(std::llabs(static_cast<int32_t>(static_cast<uint32_t>(nowMs - f[2].Int("time")))), 10000);
    EXPECT_EQ(f[4].Int("field"), 19);

    // A 1000-byte audio message, a 487-byte relay packet and another audio message:
    // numbered in call order, counted per stream, reassembled exactly.
    auto a = Pattern(1000, 1), b = Pattern(487, 2), c = Pattern(5, 3);
    EXPECT_EQ(table_->SeedSendData(a.data(), 1000, 9, 10), 1000);
    EXPECT_EQ(table_->SeedSendData(b.data(), 487, 8, 10), 487);
    EXPECT_EQ(table_->SeedSendData(c.data(), 5, 9, 10), 5);
    std::vector<Event> messages, dataFrames;
    for (int i = 0; i < 200 && messages.size() < 3; ++i) {
        auto e = server_->Next(tavtest::kHelperWaitMs);
        ASSERT_TRUE(e);
        EXPECT_NE(e->name, "bad") << e->Str("what");
        if (e->name == "message") messages.push_back(*e);
        if (e->name == "frame" && e->Int("type") == 0) dataFrames.push_back(*e);
    }
    ASSERT_EQ(messages.size(), 3u);
    // 1000 bytes are cut into 487-byte fragments: 487 + 487 + 26.
    EXPECT_EQ(messages[0].Str("fragments"), "487,487,26");
    EXPECT_EQ(messages[0].Str("data"), HexOf(a));
    EXPECT_EQ(messages[0].Int("stream"), 9);
    EXPECT_EQ(messages[0].Int("flag"), 10);
    EXPECT_EQ(messages[0].Int("channel"), kChannel);
    EXPECT_EQ(messages[0].Int("number"), 0);
    EXPECT_EQ(messages[1].Str("fragments"), "487");
    EXPECT_EQ(messages[1].Str("data"), HexOf(b));
    EXPECT_EQ(messages[1].Int("stream"), 8);
    EXPECT_EQ(messages[1].Int("number"), 1);
    EXPECT_EQ(messages[2].Int("number"), 2);
    ASSERT_EQ(dataFrames.size(), 5u);
    // Only the first fragment of a message carries the total length; the later ones carry 0.
    const long long totals[] = {1000, 0, 0, 487, 5};
    // The field is the fragment length plus 26: 487 + 26 = 513, 26 + 26 = 52, 5 + 26 = 31.
    const long long fields[] = {513, 513, 52, 513, 31};
    // Counters are kept per stream: stream 9 counts 0, 1, 2 over its first message's fragments and
    // 3 for the next one, while stream 8 starts at 0.
    const long long counters[] = {0, 1, 2, 0, 3};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(dataFrames[i].Int("total"), totals[i]);
        EXPECT_EQ(dataFrames[i].Int("field"), fields[i]);
        EXPECT_EQ(dataFrames[i].Int("counter"), counters[i]);
        // The source id is the one the double sent in its reply, not a value the client picks.
        EXPECT_EQ(dataFrames[i].Int("source"), kSourceId);
    }

    // Messages the 16-bit length field cannot carry, and unknown streams, are refused.
    std::vector<uint8_t> big(65536);
    // 65536 does not fit the 16-bit length, a negative length is refused, and stream 16 is outside
    // the 16 stream counters.
    EXPECT_EQ(table_->SeedSendData(big.data(), 65536, 9, 10), -1);
    EXPECT_EQ(table_->SeedSendData(big.data(), -1, 9, 10), -1);
    EXPECT_EQ(table_->SeedSendData(big.data(), 10, 16, 10), -1);
    EXPECT_EQ(table_->SeedSendData(big.data(), 65535, 9, 10), 65535);
    auto largest = server_->Wait("message", tavtest::kHelperWaitMs);
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->Int("length"), 65535);
    // Number 3 shows that the three refused calls took no message number.
    EXPECT_EQ(largest->Int("number"), 3);

    int32_t percent = -1;
    table_->SeedGetStats(&percent, nullptr);
    // No message was dropped so far, so all were accepted.
    EXPECT_EQ(percent, 100);

    // A second start while registered is refused.
    EXPECT_FALSE(Start(id.c_str()));
    EXPECT_STREQ(table_->SeedLastError(), "存在已注册信息");

    EXPECT_FALSE(table_->SeedStop());
    // The stop reports false here yet leaves no last error, and afterwards no client exists, so
    // sending gives -1 again.
    EXPECT_EQ(table_->SeedLastError(), nullptr);
    EXPECT_EQ(table_->SeedSendData(c.data(), 5, 9, 10), -1);
    // Time with 0 and the channel unregister, then the connection is closed.
    std::vector<Event> closing;
    for (int i = 0; i < 50; ++i) {
        auto e = server_->Next(tavtest::kHelperWaitMs);
        ASSERT_TRUE(e);
        if (e->name == "closed") break;
        if (e->name == "bad") ADD_FAILURE() << "bad " << e->Str("what");
        if (e->name == "frame") closing.push_back(*e);
    }
    // The good-bye is a time frame with 0 followed by the channel unregister, and nothing else
    // before the connection closes.
    EXPECT_EQ(Types(closing), (std::vector<long long>{5, 18}));
    ASSERT_FALSE(closing.empty());
    EXPECT_EQ(closing[0].Int("time"), 0);
}

TEST_F(SeedClient, RefusedOnEveryTryLeavesNoThreadBehind) {
    Serve({"--register", "refuse"});
    const int before = ThreadsBefore();
    Load();
    for (int i = 0; i < 3; ++i) {
        // Each start makes three register tries, all refused, so three starts give three
        // connections and nine register frames.
        EXPECT_FALSE(Start());
        EXPECT_STREQ(table_->SeedLastError(), kNoRegisterReply);
    }
    const char x = 0;
    // Here a client object remains after the failed starts, so QueueData answers 0 rather than -1.
    EXPECT_EQ(table_->SeedSendData(&x, 1, 9, 10), 0);  // a client, not registered
    auto events = Seen(9);
    EXPECT_EQ(Count(events, "connected"), 3);
    EXPECT_EQ(Types(events), (std::vector<long long>{1, 1, 1, 1, 1, 1, 1, 1, 1}));
    EXPECT_FALSE(table_->SeedStop());
    table_ = nullptr;
    module_.Close();
    // After the module is closed, the process must return to its thread count from before, so no
    // receiver or sender thread outlives a failed start.
    EXPECT_TRUE(tavtest::WaitThreadCount(before)) << tavtest::ThreadCount() << " threads, " << before << " before";
}

// Replies that must not count as a registration: each start fails after three tries.
class SeedRegisterFails : public SeedClient, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(SeedRegisterFails, AfterThreeTries) {
    Serve(GetParam());
    const int before = ThreadsBefore();
    Load();
    EXPECT_FALSE(Start());
    EXPECT_STREQ(table_->SeedLastError(), kNoRegisterReply);
    // No frames are awaited; this only gathers what arrives during the settle time to check that
    // the double saw no protocol faults.
    auto events = Seen(0);
    EXPECT_EQ(Count(events, "bad"), 0);
    EXPECT_FALSE(table_->SeedStop());
    table_ = nullptr;
    module_.Close();
    EXPECT_TRUE(tavtest::WaitThreadCount(before)) << tavtest::ThreadCount() << " threads, " << before << " before";
}

// Each case is a kind of server reply (none, a refusal status, a bad check, a wrong length, a
// closed connection, with or without a notice) that must not be taken as a registration.
INSTANTIATE_TEST_SUITE_P(Replies, SeedRegisterFails,
                         ::testing::Values(std::vector<std::string>{"--register", "none"},
                                           std::vector<std::string>{"--register", "none", "--notice"},
                                           std::vector<std::string>{"--register", "status2"},
                                           std::vector<std::string>{"--register", "status2", "--notice"},
                                           std::vector<std::string>{"--register", "badcheck"},
                                           std::vector<std::string>{"--register", "oversize"},
                                           std::vector<std::string>{"--register", "zerolength"},
                                           std::vector<std::string>{"--register", "close"}));

TEST_F(SeedClient, NoticeBeforeALateReplyDoesNotEndTheWait) {
    Serve({"--notice", "--reply-delay", "300"});
    Load();
    ASSERT_TRUE(Start()) << table_->SeedLastError();
    auto events = Seen(5);
    // A notice arriving before the reply, which itself is 300 ms late, must not end the wait early
    // or start a second try.
    EXPECT_EQ(Types(events), (std::vector<long long>{1, 16, 5, 8, 6}));  // one try each
    const char x = 42;
    EXPECT_EQ(table_->SeedSendData(&x, 1, 9, 10), 1);
    auto frame = server_->Wait("frame", tavtest::kHelperWaitMs, [](const Event& e) { return e.Int("type") == 0; });
    ASSERT_TRUE(frame);
    // The data frame carries the source id from the delayed reply, so that reply was read after
    // the notice.
    EXPECT_EQ(frame->Int("source"), kSourceId);
}

TEST_F(SeedClient, FailedChannelIsRetriedAlone) {
    // The double ignores the first three channel requests, so the first start fails after its
    // three channel tries.
    Serve({"--channel-ignore", "3"});
    Load();
    EXPECT_FALSE(Start());
    EXPECT_STREQ(table_->SeedLastError(), "can't recv register channel success info");
    ASSERT_TRUE(Start()) << table_->SeedLastError();
    auto events = Seen(8);
    EXPECT_EQ(Count(events, "connected"), 1);
    // The second start reuses the registered connection: no new connect and no new seed id
    // registration, only a fourth channel request and then the rest.
    EXPECT_EQ(Types(events), (std::vector<long long>{1, 16, 16, 16, 16, 5, 8, 6}));
}

TEST_F(SeedClient, FullQueueDropsAndReportsThePercentage) {
    // The double stops reading after the channel registration, so all later data backs up in the
    // socket buffers and then in the queue.
    Serve({"--stop-reading", "channel"});
    Load();
    ASSERT_TRUE(Start()) << table_->SeedLastError();
    // The double no longer reads: once the socket buffers are full the sender blocks,
    // the 36 queue items fill up and further messages are dropped, counted, and still
    // answered with their length.
    std::vector<uint8_t> m = Pattern(60000, 7);
    int32_t percent = 100;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    // 60000-byte messages fill the buffers quickly; the loop ends as soon as a drop shows, at the
    // latest after 5000 calls or 4 s.
    for (int i = 0; i < 5000 && percent == 100 && std::chrono::steady_clock::now() < deadline; ++i) {
        ASSERT_EQ(table_->SeedSendData(m.data(), 60000, 9, 10), 60000);
        table_->SeedGetStats(&percent, nullptr);
    }
    EXPECT_GT(percent, 0);
    // Some messages went out and some were dropped, so the accepted share lies strictly between 0
    // and 100.
    EXPECT_LT(percent, 100);
    // Stopping does not hang on the stalled connection.
    EXPECT_FALSE(table_->SeedStop());
}
