// The duet-session library against the duet server double (tests/duet_server.py), whose
// client mode plays the other party.
#include "platform/DuetLink.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/MD5.h"
#include "seed/tests/PythonChild.h"
#include "tests/HelperWait.h"

namespace {

using tavtest::Event;
using tavtest::PythonChild;
using Clock = std::chrono::steady_clock;

// What the callbacks saw.
struct Seen {
    // m guards answers, closes, data and lastCallbackEnd, and cv is notified after each callback
    // records.
    std::mutex m;
    std::condition_variable cv;
    std::vector<int> answers, closes;
    std::vector<std::string> data;
    // Counted first in every callback and atomic, so it can be read without m.
    std::atomic<int> calls{0};
    // Milliseconds OnRecv sleeps before recording, which holds a callback running on purpose.
    std::atomic<int> sleepInRecvMs{0};
    // True from the start of OnRecv, through its sleep, until its data is recorded.
    std::atomic<bool> inRecv{false};
    // Makes OnClose end the session from inside the callback.
    std::atomic<bool> closeInCallback{false};
    Clock::time_point lastCallbackEnd;
};
// The callbacks are plain function pointers without context, so they reach the fixture's Seen
// through this pointer, which is set in SetUp and cleared in TearDown.
Seen* g_seen = nullptr;

void OnRequest(uint8_t code) {
    ++g_seen->calls;
    std::lock_guard l(g_seen->m);
    g_seen->answers.push_back(code);
    g_seen->lastCallbackEnd = Clock::now();
    g_seen->cv.notify_all();
}
void OnClose(uint8_t code) {
    ++g_seen->calls;
    // The session is closed before m is taken, so the code is recorded after the close returns.
    if (g_seen->closeInCallback) Q507_ChorusSessionClose();
    std::lock_guard l(g_seen->m);
    g_seen->closes.push_back(code);
    g_seen->lastCallbackEnd = Clock::now();
    g_seen->cv.notify_all();
}
void OnRecv(const char* data, int size) {
    ++g_seen->calls;
    g_seen->inRecv = true;
    // A value of 0 means no sleep.
    if (int ms = g_seen->sleepInRecvMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    std::lock_guard l(g_seen->m);
    g_seen->data.emplace_back(data, static_cast<size_t>(size));
    g_seen->lastCallbackEnd = Clock::now();
    g_seen->inRecv = false;
    g_seen->cv.notify_all();
}

// Byte i is (i * 31 + seed) mod 256, so seed 3 starts 3, 34, 65; different seeds tell the two
// directions apart.
std::string Pattern(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + static_cast<size_t>(seed)) & 255);
    return s;
}

// Hex MD5, for comparing with the digest the double reports for received data.
std::string Md5(const std::string& s) { return MD5(s).hex_digest(); }

// Binding port 0 on loopback lets the kernel pick an unused port; once the socket is closed
// nothing listens there, so a connect to it is refused.
int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

class DuetLink : public ::testing::Test {
protected:
    // With SIGPIPE ignored, a write to a socket closed by the peer returns an error instead of
    // ending the test process.
    static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }
    void SetUp() override {
        g_seen = &seen_;
        SetOnRequestFun(OnRequest);
        SetOnCloseFun(OnClose);
        SetOnRecvFun(OnRecv);
    }
    // The session is closed before g_seen is cleared so that no callback runs against a null
    // pointer; parties and then the server stop afterwards.
    void TearDown() override {
        Q507_ChorusSessionClose();
        parties_.clear();
        if (server_) server_->Stop();
        g_seen = nullptr;
    }
    // The double's path goes first in its argument list, and the port comes from its "listening"
    // event.
    void Serve(std::vector<std::string> args = {}) {
        args.insert(args.begin(), DUET_SERVER);
        server_ = std::make_unique<PythonChild>(args);
        auto e = server_->Wait("listening", tavtest::kHelperWaitMs);
        ASSERT_TRUE(e);
        port_ = static_cast<int>(e->Int("port"));
    }
    // Another party, through the double's client mode.
    PythonChild* Party() {
        parties_.push_back(std::make_unique<PythonChild>(
            std::vector<std::string>{DUET_SERVER, "--client", "--port", std::to_string(port_)}));
        PythonChild* p = parties_.back().get();
        EXPECT_TRUE(p->Wait("connected", tavtest::kHelperWaitMs));
        return p;
    }
    // The party's next answer code, -1 when none came.
    static int Answer(PythonChild* p) {
        // The next "answer" event within kHelperWaitMs, or -1 when none comes.
        auto e = p->Wait("answer", tavtest::kHelperWaitMs);
        return e ? static_cast<int>(e->Int("code")) : -1;
    }
    // Sends the join without waiting for the party's answer.
    PythonChild* JoinedParty(int master, int room, const std::string& key) {
        PythonChild* p = Party();
        p->Send("join " + std::to_string(master) + " " + std::to_string(room) + " " + key);
        return p;
    }
    template <class Pred>
    bool WaitSeen(Pred pred) {
        std::unique_lock l(seen_.m);
        return seen_.cv.wait_for(l, std::chrono::milliseconds(tavtest::kHelperWaitMs), [&] { return pred(seen_); });
    }
    // The latest answer the library received, or -1.
    int LibraryAnswer() {
        if (!WaitSeen([](Seen& s) { return !s.answers.empty(); })) return -1;
        std::lock_guard l(seen_.m);
        return seen_.answers.back();
    }
    // The library as master and a party as partner, paired in room 7 with the key.
    PythonChild* Pair(const std::string& key) {
        {
            std::lock_guard l(seen_.m);
            seen_.answers.clear();
        }
        EXPECT_EQ(Q507_ChorusSessionOpen("127.0.0.1", port_), 0);
        EXPECT_EQ(SendJoinRequest(1, 7, key.c_str()), 0);
        // The library joins first as master and waits (1). The party then joins as partner and is
        // paired (0), and the library gets a second answer, also 0.
        EXPECT_EQ(LibraryAnswer(), 1);
        PythonChild* p = JoinedParty(0, 7, key);
        EXPECT_EQ(Answer(p), 0);
        EXPECT_TRUE(WaitSeen([](Seen& s) { return s.answers.size() == 2; }));
        EXPECT_EQ(seen_.answers.back(), 0) << "the first joiner hears of the pair";
        return p;
    }

    Seen seen_;
    std::unique_ptr<PythonChild> server_;
    std::vector<std::unique_ptr<PythonChild>> parties_;
    int port_ = 0;
};

TEST(DuetFrameReader, CutsFramesAcrossReadsAndEndsOnABadLength) {
    using namespace tav::duet;
    // Three frames, with a 9000-byte data frame between two one-byte answers.
    const std::string a = EncodeFrame(kAnswer, std::string(1, '\1'));
    const std::string d = EncodeFrame(kData, std::string(9000, 'x'));
    const std::string all = a + d + a;
    FrameReader r;
    // One byte at a time: every frame comes out whole, once.
    std::vector<FrameReader::Frame> got;
    // Feeding one byte at a time makes Next see every split point.
    for (char c : all) {
        ASSERT_TRUE(r.Append(&c, 1));
        while (auto f = r.Next()) got.push_back(*f);
    }
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].type, kAnswer);
    EXPECT_EQ(got[1].body, std::string(9000, 'x'));
    EXPECT_EQ(got[2].body, std::string(1, '\1'));

    struct Row {
        uint32_t length;
        bool broken;
    };
    // A five-byte header: a little-endian length, then the type byte. Length 1 completes a frame
    // from these five bytes, so the length counts the type byte. Lengths 0 and above 65536 break
    // the reader, while 65536 is accepted and waits for more.
    for (Row row : {Row{0, true}, Row{1, false}, Row{65536, false}, Row{65537, true}, Row{0xFFFFFFFF, true}}) {
        SCOPED_TRACE(row.length);
        FrameReader b;
        unsigned char head[5] = {static_cast<unsigned char>(row.length), static_cast<unsigned char>(row.length >> 8),
                                 static_cast<unsigned char>(row.length >> 16),
                                 static_cast<unsigned char>(row.length >> 24), kAnswer};
        b.Append(head, sizeof head);
        auto f = b.Next();
        EXPECT_EQ(b.Broken(), row.broken);
        EXPECT_EQ(f.has_value(), row.length == 1);
    }
}

TEST_F(DuetLink, PairingAnswers) {
    Serve();
    struct Before {
        int master, room;
        const char* key;
    };
    struct Row {
        const char* what;
        std::vector<Before> before;
        int master, room;
        const char* key;
        int expect;
        int firstHears;  // the second answer of the first party, -1 for none
    };
    // Answer codes per row: 1 waits, 0 paired, 2 refused, 3 empty key; firstHears is the next
    // answer of the first earlier party.
    const std::vector<Row> rows = {
        {"first joiner waits", {}, 1, 7, "k1", 1, -1},
        {"the other role pairs", {{0, 7, "k2"}}, 1, 7, "k2", 0, 0},
        {"a repeated role is refused", {{1, 7, "k3"}}, 1, 7, "k3", 2, -1},
        {"a third joiner is refused", {{1, 7, "k4"}, {0, 7, "k4"}}, 0, 7, "k4", 2, -1},
        {"the room id separates pairs", {{0, 8, "k5"}}, 1, 7, "k5", 1, -1},
        {"an empty key is not accepted", {}, 1, 7, "-", 3, -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        {
            std::lock_guard l(seen_.m);
            seen_.answers.clear();
        }
        std::vector<PythonChild*> before;
        for (const Before& b : row.before) {
            before.push_back(JoinedParty(b.master, b.room, b.key));
            ASSERT_GE(Answer(before.back()), 0);
        }
        ASSERT_EQ(Q507_ChorusSessionOpen("127.0.0.1", port_), 0);
        // "-" in a row stands for the empty key.
        const std::string key = std::string(row.key) == "-" ? "" : row.key;
        ASSERT_EQ(SendJoinRequest(row.master, row.room, key.c_str()), 0);
        EXPECT_EQ(LibraryAnswer(), row.expect);
        if (row.firstHears >= 0) {
            EXPECT_EQ(Answer(before.front()), row.firstHears);
        }
        // Each row closes the session and drops its parties, so the next row starts with a fresh
        // connection.
        Q507_ChorusSessionClose();
        parties_.clear();
    }
    // The key travels as it was given, UTF-8 included.
    ASSERT_EQ(Q507_ChorusSessionOpen("127.0.0.1", port_), 0);
    // Room -3 lets the frame filter pick this join out. The double reports the key as hex, six
    // bytes for these two characters.
    ASSERT_EQ(SendJoinRequest(0, -3, "合唱"), 0);
    auto e = server_->Wait("frame", tavtest::kHelperWaitMs, [](const Event& f) { return f.Int("room") == -3; });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Str("key"), "e59088e594b1");
    EXPECT_EQ(e->Int("master"), 0);
    // Over 255 bytes the key does not fit the frame.
    EXPECT_LT(SendJoinRequest(0, 7, std::string(256, 'k').c_str()), 0);
}

TEST_F(DuetLink, DataCrossesByteExactBothWays) {
    Serve();
    PythonChild* partner = Pair("data");
    // The outgoing pattern uses seed size % 7; the partner's reply uses seed 3.
    for (size_t size : {size_t{1}, size_t{1000}, size_t{22000}}) {
        SCOPED_TRACE(size);
        const std::string out = Pattern(size, static_cast<int>(size % 7));
        ASSERT_EQ(SendData(7, out.data(), static_cast<int>(out.size())), 0);
        auto e = partner->Wait("data", tavtest::kHelperWaitMs);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->Int("room"), 7);
        EXPECT_EQ(e->Int("size"), static_cast<long long>(size));
        EXPECT_EQ(e->Str("md5"), Md5(out));

        // Asks the partner to send size bytes back; the check below expects Pattern(size, 3).
        partner->Send("data 7 " + std::to_string(size) + " 3");
        ASSERT_TRUE(WaitSeen([](Seen& s) { return !s.data.empty(); }));
        std::lock_guard l(seen_.m);
        EXPECT_EQ(seen_.data.front(), Pattern(size, 3));
        seen_.data.clear();
    }
    // Nothing empty or beyond what one frame carries.
    EXPECT_LT(SendData(7, "x", 0), 0);
    EXPECT_LT(SendData(7, nullptr, 5), 0);
    const std::string big(tav::duet::kMaxPayload + 1, 'b');
    EXPECT_LT(SendData(7, big.data(), static_cast<int>(big.size())), 0);
}

TEST_F(DuetLink, CloseTellsThePartnerEndedAndADropDisconnected) {
    Serve();
    PythonChild* partner = Pair("close");
    ASSERT_EQ(SendClose(7), 0);
    // The close is written before the session ends.
    Q507_ChorusSessionClose();
    auto c = partner->Wait("closed", tavtest::kHelperWaitMs);
    ASSERT_TRUE(c);
    // Code 1 tells the partner the duet was ended on purpose.
    EXPECT_EQ(c->Int("code"), 1);

    // The other way round: the party ends the duet, then a killed party.
    parties_.clear();
    partner = Pair("close2");
    partner->Send("close 7");
    ASSERT_TRUE(WaitSeen([](Seen& s) { return s.closes.size() == 1; }));
    // A party ending gives the library close code 1; a killed party, or a server that stops, gives
    // 2.
    EXPECT_EQ(seen_.closes.back(), 1);

    Q507_ChorusSessionClose();
    parties_.clear();
    partner = Pair("drop");
    partner->Stop();
    ASSERT_TRUE(WaitSeen([](Seen& s) { return s.closes.size() == 2; }));
    EXPECT_EQ(seen_.closes.back(), 2);

    // A server that goes away ends the duet as a disconnect.
    Q507_ChorusSessionClose();
    parties_.clear();
    Pair("server");
    server_->Stop();
    ASSERT_TRUE(WaitSeen([](Seen& s) { return s.closes.size() == 3; }));
    EXPECT_EQ(seen_.closes.back(), 2);
    EXPECT_LT(SendData(7, "x", 1), 0) << "a dead connection takes nothing";
}

TEST_F(DuetLink, SendDataNeverBlocksOnAServerThatStopsReading) {
    // --no-read keeps the server from reading, so its socket buffers fill up.
    Serve({"--no-read"});
    ASSERT_EQ(Q507_ChorusSessionOpen("127.0.0.1", port_), 0);
    ASSERT_TRUE(server_->Wait("connected", tavtest::kHelperWaitMs));
    const std::string packet = Pattern(22000, 1);
    int accepted = 0;
    const auto start = Clock::now();
    // 1000 sends of 22000 bytes, 22 MB in all; accepted counts the sends that returned 0.
    for (int i = 0; i < 1000; ++i) accepted += SendData(7, packet.data(), static_cast<int>(packet.size())) == 0;
    const auto took = Clock::now() - start;
    // The socket buffers take some, the queue 64 more; the rest is dropped.
    EXPECT_LT(accepted, 1000);
    EXPECT_GE(accepted, 64);
    // Generous: blocking would hang here for ever.
    EXPECT_LT(took, std::chrono::seconds(30));
    const auto closing = Clock::now();
    Q507_ChorusSessionClose();
    EXPECT_LT(Clock::now() - closing, std::chrono::seconds(30));
}

TEST_F(DuetLink, CloseWaitsForARunningCallbackAndNoneFollows) {
    Serve();
    PythonChild* partner = Pair("slow");
    seen_.sleepInRecvMs = 300;
    // Keeps data coming, so an OnRecv is running when Close is called.
    partner->Send("rate 7 1000 100");
    // Waits until OnRecv is inside its 300 ms sleep.
    ASSERT_TRUE(tavtest::WaitUntil([&] { return seen_.inRecv.load(); }));
    Q507_ChorusSessionClose();
    const auto returned = Clock::now();
    // Close returned only after the running callback finished, and that callback's end is not
    // later than the return.
    EXPECT_FALSE(seen_.inRecv.load());
    const int calls = seen_.calls.load();
    {
        std::lock_guard l(seen_.m);
        EXPECT_LE(seen_.lastCallbackEnd, returned);
    }
    // Half a second with no further callback after Close.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(seen_.calls.load(), calls);
}

TEST_F(DuetLink, CloseFromACallbackEndsTheSession) {
    Serve();
    PythonChild* partner = Pair("inside");
    // OnClose closes the session itself; afterwards SendData fails, and the server sees client 1
    // close.
    seen_.closeInCallback = true;
    partner->Send("close 7");
    ASSERT_TRUE(WaitSeen([](Seen& s) { return s.closes.size() == 1; }));
    EXPECT_LT(SendData(7, "x", 1), 0);
    EXPECT_TRUE(server_->Wait("closed", tavtest::kHelperWaitMs, [](const Event& e) { return e.Int("client") == 1; }));
}

TEST_F(DuetLink, OpenAndCloseInAnyOrder) {
    std::thread([] {}).join();
    // Thread count before any session; it must be reached again at the end.
    const int threads = tavtest::SettledThreadCount();
    Q507_ChorusSessionClose();  // without a session
    Serve();
    ASSERT_EQ(Q507_ChorusSessionOpen("127.0.0.1", port_), 0);
    // The server's "closed" event for client 1 shows that the second open closed the first
    // connection.
    ASSERT_EQ(Q507_ChorusSessionOpen("127.0.0.1", port_), 0);  // closes the first
    EXPECT_TRUE(server_->Wait("closed", tavtest::kHelperWaitMs, [](const Event& e) { return e.Int("client") == 1; }));
    EXPECT_EQ(SendJoinRequest(1, 7, "again"), 0);
    EXPECT_EQ(LibraryAnswer(), 1);
    Q507_ChorusSessionClose();
    // Two closes in a row; after them, joins and closes return negative.
    Q507_ChorusSessionClose();
    EXPECT_LT(SendJoinRequest(1, 7, "again"), 0);
    EXPECT_LT(SendClose(7), 0);
    // The callbacks may be set again at any time; the I/O threads are gone.
    SetOnRecvFun(nullptr);
    SetOnRecvFun(OnRecv);
    server_->Stop();
    EXPECT_TRUE(tavtest::WaitThreadCount(threads)) << tavtest::ThreadCount() << " threads, " << threads << " before";
}

TEST_F(DuetLink, UnreachableServerFailsTheJoinAtOnce) {
    // A free port with nothing listening, so the connect is refused.
    const int port = FreePort();
    EXPECT_LT(Q507_ChorusSessionOpen("127.0.0.1", port), 0);
    EXPECT_LT(SendJoinRequest(1, 7, "k"), 0);
    // An empty address with the free port, and loopback with port 0, both fail to open, and joins
    // then fail too.
    for (const char* address : {"", "127.0.0.1"}) {
        SCOPED_TRACE(address);
        EXPECT_LT(Q507_ChorusSessionOpen(address, std::string(address).empty() ? port : 0), 0);
        EXPECT_LT(SendJoinRequest(1, 7, "k"), 0);
    }
    // No callback ran for any of these failures.
    EXPECT_EQ(seen_.calls.load(), 0);
}

}  // namespace
