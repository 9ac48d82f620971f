// The peer's parts without a peer thread: message envelope, check byte, parameters,
// frame reassembly and the status cache file.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "PacketFactory.h"
#include "peer/core/KplMediaPacketMsg.h"
#include "peer/core/KplPeerGlobalParams.h"
#include "peer/core/KplPeerHelpers.h"
#include "peer/lib/VelaKplPeerBaseClient.h"

extern char** environ;

using namespace KPL_P2P;
namespace fs = std::filesystem;

namespace {

// Runs a shell command and returns everything it wrote to standard output, or an empty string when
// popen fails.
std::string RunCommand(const std::string& cmd) {
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
    return out;
}

// Wraps a copy of the bytes in a new block that the caller releases. An empty vector gives a
// zero-length block.
Data_Block* BlockOf(const std::vector<uint8_t>& bytes) {
    auto* b = new Data_Block(int(bytes.size()));
    if (!bytes.empty()) std::memcpy(b->data(), bytes.data(), bytes.size());
    return b;
}

}  // namespace

// Each case stores a hop count and a pulled flag, then checks the second byte of the built body.
// From the cases, that byte holds the stored count plus one in its low 7 bits and pulled in the
// top bit: 5 with pulled gives 0x86, and 127 wraps to 0x00.
TEST(MediaPacketMsg, BuildAndParse) {
    CKplMediaPacketImpl* p = MakeFramePacket(42, 7, 3, 5, {1, 2, 3, 4, 5}, 600);
    struct Case {
        uint8_t storedHops;
        bool pulled;
        uint8_t byte1;
    };
    const Case cases[] = {{0, false, 0x01}, {5, true, 0x86}, {127, false, 0x00}, {126, true, 0xFF}};
    for (const Case& c : cases) {
        p->SetHopCount(c.storedHops);
        Data_Block* body = BuildMediaPacketMsg(*p, c.pulled);
        // The body is the packet plus two leading bytes: a check byte, then the hop-and-pulled
        // byte.
        ASSERT_EQ(body->length(), p->GetLength() + 2);
        EXPECT_EQ(body->data()[1], c.byte1);
        EXPECT_EQ(body->data()[0], uint8_t(body->data()[1] ^ body->data()[body->length() - 1]));

        CKplMediaPacketImpl* got = nullptr;
        ASSERT_EQ(ParseMediaPacketMsg(body, &got), MediaPacketMsgResult::Ok);
        // The parsed hop count is the wire byte's low seven bits, so a stored 0 reads back as 1.
        EXPECT_EQ(got->GetHopCount(), c.byte1 & 0x7F);
        EXPECT_EQ(got->IsPulled(), c.pulled);
        EXPECT_EQ(got->GetSeqNo(), 600);
        EXPECT_EQ(got->GetStreamKey(), 42u);
        EXPECT_EQ(got->GetFrameBytesLength(), 5);
        got->Release();
        body->release();
    }

    // One changed byte fails the check; a body without a whole header is never read.
    Data_Block* body = BuildMediaPacketMsg(*p, false);
    // Flipping bit 6 of the hop byte leaves the stored check byte stale. Parsing fails, prints the
    // warning matched below and hands back no packet.
    body->data()[1] ^= 0x40;
    CKplMediaPacketImpl* got = nullptr;
    testing::internal::CaptureStdout();
    EXPECT_EQ(ParseMediaPacketMsg(body, &got), MediaPacketMsgResult::CheckByteError);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("WARNNING::crc error!!!![MSG_MEDIA_PACKET]"),
              std::string::npos);
    EXPECT_EQ(got, nullptr);
    body->release();
    // Bodies of 0, 1, 2 and 19 bytes are all too short. From 2 bytes on, a correct check byte is
    // written first, so the result can only come from the length.
    for (int n : {0, 1, 2, 19}) {
        Data_Block* shortBody = BlockOf(std::vector<uint8_t>(size_t(n), 0));
        if (n >= 2) shortBody->data()[0] = CalcCheckByte(shortBody, 1);
        EXPECT_EQ(ParseMediaPacketMsg(shortBody, &got), MediaPacketMsgResult::TooShort) << n;
        EXPECT_EQ(got, nullptr);
        shortBody->release();
    }
    p->Release();
}

TEST(CheckByte, SingleAndChained) {
    Data_Block* one = BlockOf({0x41});
    Data_Block* three = BlockOf({0x00, 0x12, 0x34});
    Data_Block* empty = BlockOf({});
    // CalcCheckByte XORs the bytes from the given index to the end. From index 1, 0x12 ^ 0x34 =
    // 0x26, and a start at or past the end gives 0.
    EXPECT_EQ(CalcCheckByte(one, 1), 0);
    EXPECT_EQ(CalcCheckByte(three, 1), 0x26);
    EXPECT_EQ(CalcCheckByte(three, 3), 0);
    EXPECT_EQ(CalcCheckByte(empty, 1), 0);

    Data_Block* a = BlockOf({0x00});
    Data_Block* b = BlockOf({0x12, 0x34});
    const Data_Block* chain[] = {a, b};
    // The chain counts the index across blocks, so {0x00} then {0x12, 0x34} from index 1 gives the
    // same 0x26. A trailing empty block changes nothing.
    EXPECT_EQ(CalcCheckByteChain(chain, 2, 1), 0x26);
    EXPECT_EQ(CalcCheckByteChain(chain, 2, 3), 0);
    const Data_Block* withEmptyLast[] = {a, b, empty};
    EXPECT_EQ(CalcCheckByteChain(withEmptyLast, 3, 1), 0x26);
    for (Data_Block* x : {one, three, empty, a, b}) x->release();

    KplUuid id;
    // Byte i holds i*3, so byte 5 holds 15. The written form keeps that byte at index 5, and
    // reading it back gives the same id.
    for (int i = 0; i < 16; ++i) id.bytes[size_t(i)] = uint8_t(i * 3);
    uint8_t wire[16];
    WriteUuid(wire, id);
    EXPECT_EQ(wire[5], 15);
    EXPECT_EQ(ReadUuid(wire), id);
}

namespace {
// Replaces the monotonic clock with a settable nanosecond value, so the server and stream clocks
// can be stepped exactly.
class ClockParams : public CKplPeerGlobalParams {
public:
    int64_t nowNs = 0;

protected:
    int64_t NowNs() const override { return nowNs; }
};
}  // namespace

TEST(GlobalParams, GuaranteedDelaySetsTheBufferSize) {
    struct Case {
        int delayMs;
        unsigned bufferSec;
    };
    // The pairs include 10 s for both 2000 and 3333 ms, and 60 s for 30000 ms. Both new values
    // must also appear in the printed trace.
    for (const Case c : {Case{4000, 12}, Case{2000, 10}, Case{30000, 60}, Case{3333, 10}}) {
        CKplPeerGlobalParams params;
        testing::internal::CaptureStdout();
        params.ApplyGuaranteedDelay(c.delayMs);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("Guaranteed delay is reset to " + std::to_string(c.delayMs) + " msec"), std::string::npos);
        EXPECT_NE(out.find("Peer buffer size is reset to " + std::to_string(c.bufferSec) + " sec"), std::string::npos)
            << out;
        EXPECT_EQ(params.peerBufferSize.sec(), int64_t(c.bufferSec));
        EXPECT_EQ(params.guaranteedDelay->msec(), c.delayMs);
    }
}

TEST(GlobalParams, ServerClockLevelsAndStreamTime) {
    ClockParams p;
    // A fresh parameter set has no server time (zero), no stream time (-1) and peer key 0.
    EXPECT_EQ(p.GetSvrTime(), Time_Value::zero);
    EXPECT_EQ(p.GetStreamTime(), -1);
    EXPECT_EQ(p.peerKey, 0u);

    // Stream timestamp 5000 is taken at server time 99.5 s. With no server time yet, it cannot be
    // read.
    p.SetTimestamp(5000, Time_Value::from_msec(99500));
    EXPECT_EQ(p.GetStreamTime(), -1);  // no server time yet

    p.UpdateSvrTime(Time_Value::from_sec(100), 5);
    p.nowNs = 2'000'000'000;  // two seconds later on the monotonic clock
    // Server time 100 s, set at clock 0, reads 102000 ms two seconds later. The stream time is
    // 5000 plus the 2500 ms elapsed since 99.5 s.
    EXPECT_EQ(p.GetSvrTime().msec(), 102000);
    EXPECT_EQ(p.GetStreamTime(), 5000 + 2500);

    p.UpdateSvrTime(Time_Value::from_sec(500), 3);  // lower level: ignored
    EXPECT_EQ(p.GetSvrTime().msec(), 102000);
    p.UpdateSvrTime(Time_Value::from_sec(200), 5);  // equal level: taken, from now on
    p.nowNs += 1'000'000'000;
    // The new 200 s counts from the clock value at the update, so one second later it reads
    // 201000.
    EXPECT_EQ(p.GetSvrTime().msec(), 201000);

    // The stream time wraps as a 32-bit value.
    p.SetTimestamp(0xFFFFFFF0u, Time_Value::from_sec(201));
    // Set at server time 201 s. 32 ms later, 0xFFFFFFF0 + 32 = 0x100000010, which wraps to 0x10.
    EXPECT_EQ(p.GetStreamTime(), 0xFFFFFFF0u);
    p.nowNs += 32'000'000;
    EXPECT_EQ(p.GetStreamTime(), 0x10);

    ClockParams q;
    q.UpdateSvrTime(Time_Value::from_sec(10), 1);
    EXPECT_EQ(q.GetStreamTime(), -1);  // no stream timestamp yet
}

TEST(GlobalParams, TestOverridesFromTheEnvironment) {
    ::setenv("TAV_PEER_TEST_PARAMS", "pumpInterval=40,reloginInterval=300,bogus=5,tsAliveSpan=x,guaranteedDelay=900",
             1);
    // Overrides are read when the parameters are built, so unsetting the variable afterwards
    // leaves p as it is. The unknown name and the unreadable value tsAliveSpan=x change nothing,
    // so tsAliveSpan keeps 30000 ms.
    CKplPeerGlobalParams p;
    ::unsetenv("TAV_PEER_TEST_PARAMS");
    EXPECT_EQ(p.pumpInterval.msec(), 40);
    EXPECT_EQ(p.reloginInterval.msec(), 300);
    EXPECT_EQ(p.tsAliveSpan.msec(), 30000);
    EXPECT_EQ(p.guaranteedDelay->msec(), 900);
    EXPECT_EQ(p.noticePeriod.msec(), 200);

    // A set built without the variable keeps the defaults: a 250 ms pump interval and an out rate
    // limit of 80.
    CKplPeerGlobalParams defaults;
    EXPECT_EQ(defaults.pumpInterval.msec(), 250);
    EXPECT_EQ(defaults.outRateLimit, 80);
}

// ---- frame reassembly ----

namespace {

struct Delivered {
    int32_t key, sub;
    uint32_t id;
    std::vector<uint8_t> bytes;
    int32_t received, length;
};
// Holds every callback so the tests can check key, sub-stream, id, bytes and both lengths. It is
// cleared before each test.
std::vector<Delivered> g_delivered;

// Copies 'received' bytes from the frame pointer, so each callback's buffer must hold at least
// that many.
void Record(int32_t key, int32_t sub, uint32_t id, const uint8_t* frame, int32_t received, int32_t length) {
    g_delivered.push_back({key, sub, id, std::vector<uint8_t>(frame, frame + received), received, length});
}

class Reassembly : public testing::Test {
protected:
    void SetUp() override { g_delivered.clear(); }
    void Feed(uint32_t key, uint8_t sub, uint32_t id, uint16_t len, const std::vector<uint8_t>& bytes) {
        CKplMediaPacketImpl* p = MakeFramePacket(key, sub, id, len, bytes);
        client.Handler().OnMediaPacket(p);
        p->Release();
    }
    // The client owns the handler under test, and Feed reaches it through the client so frames
    // arrive at Record.
    CVelaKplPeerBaseClient client{&Record};
    CVelaKplPeerEventHandler& handler = client.Handler();
};

}  // namespace

// The frame length travels only in a frame's first piece (9 here). Pieces with length 0 continue
// it, and the frame is delivered once 9 bytes have arrived. The repeat after delivery adds
// nothing.
TEST_F(Reassembly, ThreePiecesMakeOneFrameAndRepeatsAreDropped) {
    handler.AddSubscription(7);
    testing::internal::CaptureStdout();
    Feed(7, 8, 40, 0, {9, 9});  // before any frame start: dropped
    const std::string before = testing::internal::GetCapturedStdout();
    EXPECT_EQ(before.find("first packet to play"), std::string::npos);

    testing::internal::CaptureStdout();
    Feed(7, 8, 41, 9, {1, 2, 3});
    EXPECT_NE(testing::internal::GetCapturedStdout().find("******* first packet to play"), std::string::npos);
    Feed(7, 8, 41, 0, {4, 5, 6});
    EXPECT_TRUE(g_delivered.empty());
    Feed(7, 8, 41, 0, {7, 8, 9});
    Feed(7, 8, 41, 0, {7, 8, 9});  // repeated third piece
    ASSERT_EQ(g_delivered.size(), 1u);
    EXPECT_EQ(g_delivered[0].key, 7);
    EXPECT_EQ(g_delivered[0].sub, 8);
    EXPECT_EQ(g_delivered[0].id, 41u);
    EXPECT_EQ(g_delivered[0].received, 9);
    EXPECT_EQ(g_delivered[0].length, 9);
    EXPECT_EQ(g_delivered[0].bytes, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    // Every packet handed in counts, dropped ones included, which gives 5 here. Taking the count
    // resets it to 0.
    EXPECT_EQ(handler.TakePacketCount(), 5);
    EXPECT_EQ(handler.TakePacketCount(), 0);
}

TEST_F(Reassembly, SkipsAndResumes) {
    handler.AddSubscription(7);
    struct Step {
        uint8_t sub;
        uint32_t id;
        uint16_t len;
        std::vector<uint8_t> bytes;
        int delivered;  // callbacks so far
    };
    const Step steps[] = {
        {8, 0, 2, {0xA, 0xB}, 1},       // a first frame with id 0 is delivered
        {8, 1, 9, {1, 2, 3}, 1},        // starts frame 1 (buffer grows to 9)
        {8, 77, 0, {4, 5, 6}, 1},       // a piece of an unseen frame: skipping
        {8, 1, 0, {7, 8, 9}, 1},        // ... so the rest of frame 1 is dropped
        {8, 2, 4, {1, 2, 3, 4, 5, 6}, 2},  // 6 bytes fit the 9-byte buffer: delivered with 6 received
        {7, 3, 4, {1, 2, 3}, 2},        // other sub-stream, own buffer of 4
        {7, 3, 0, {4, 5, 6}, 2},        // oversize piece: the rest of frame 3 is skipped
        {7, 3, 0, {7}, 2},
        {7, 4, 2, {5, 6}, 3},           // next frame start resumes
    };
    // Every step goes to key 7, so sub-streams 7 and 8 share the key's one skipping flag: skipping
    // set on either holds until a frame start.
    for (const Step& s : steps) {
        Feed(7, s.sub, s.id, s.len, s.bytes);
        EXPECT_EQ(int(g_delivered.size()), s.delivered) << "frame " << s.id;
    }
    ASSERT_EQ(g_delivered.size(), 3u);
    EXPECT_EQ(g_delivered[0].id, 0u);
    EXPECT_EQ(g_delivered[0].bytes, (std::vector<uint8_t>{0xA, 0xB}));
    // Received can exceed the declared length: 6 bytes against a length of 4.
    EXPECT_EQ(g_delivered[1].received, 6);
    EXPECT_EQ(g_delivered[1].length, 4);
    EXPECT_EQ(g_delivered[2].sub, 7);
    EXPECT_EQ(g_delivered[2].bytes, (std::vector<uint8_t>{5, 6}));
}

TEST_F(Reassembly, BadSubStreamAndUnsubscribedKeys) {
    handler.AddSubscription(7);
    // Sub-stream 16 is past the 16 slots, so the handler prints the error text and delivers
    // nothing.
    CKplMediaPacketImpl* bad = MakeFramePacket(7, 16, 1, 3, {1, 2, 3});
    testing::internal::CaptureStdout();
    handler.OnMediaPacket(bad);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("istreamType ERROR!"), std::string::npos);
    bad->Release();

    // Key 8 is not subscribed. Its two packets are counted along with the bad one, giving 3.
    Feed(8, 1, 1, 1, {1});  // not subscribed: counted only
    Feed(8, 1, 2, 1, {1});
    EXPECT_TRUE(g_delivered.empty());
    EXPECT_EQ(handler.TakePacketCount(), 3);
    EXPECT_EQ(handler.TakePacketCount(), 0);

    // A second record for a key is unused until the first goes; removal takes the first.
    handler.AddSubscription(8);
    handler.AddSubscription(8);
    Feed(8, 1, 5, 1, {1});
    EXPECT_EQ(g_delivered.size(), 1u);
    handler.RemoveSubscription(8);
    Feed(8, 1, 5, 1, {1});  // the second record starts afresh
    EXPECT_EQ(g_delivered.size(), 2u);
    // Two removals leave no record for key 8, so frame 6 is only counted.
    handler.RemoveSubscription(8);
    handler.RemoveSubscription(8);
    Feed(8, 1, 6, 1, {1});
    EXPECT_EQ(g_delivered.size(), 2u);

    // After Detach the handler has no client, so even the subscribed key 7 delivers nothing.
    handler.Detach();
    Feed(7, 1, 9, 1, {1});
    EXPECT_EQ(g_delivered.size(), 2u);
}

TEST_F(Reassembly, MessageTextsAreCutForTheTrace) {
    std::vector<uint8_t> text(3000, 'x');
    testing::internal::CaptureStdout();
    handler.OnFloodedMsg(text.data(), int(text.size()));
    handler.OnInitMsgAppended(text.data(), int(text.size()));
    handler.OnInitMsgReset();
    const std::string out = testing::internal::GetCapturedStdout();
    // A 3000-byte message is traced with its full length, but only its first 1507 bytes appear in
    // quotes.
    const std::string cut = "msg len 3000, msg \"" + std::string(1507, 'x') + "\"";
    EXPECT_NE(out.find("[EventHandler]flooded msg received in peer event handler, " + cut), std::string::npos);
    EXPECT_NE(out.find("[EventHandler]init msg appended in peer event handler, " + cut), std::string::npos);
    EXPECT_NE(out.find("[EventHandler]init msg reset in peer event handler"), std::string::npos);
}

TEST(ChannelId, IsTheMd5OfTheName) {
    // The channel id must equal the MD5 of the name's bytes alone. printf '%s' adds no newline,
    // and the first 32 hex digits of md5sum's output are compared.
    const KplUuid id = CVelaKplPeerBaseClient::ChannelIdOf("123408");
    std::string hex;
    char b[3];
    for (uint8_t x : id.bytes) {
        std::snprintf(b, sizeof b, "%02x", x);
        hex += b;
    }
    const std::string md5sum = RunCommand("printf '%s' 123408 | md5sum");
    EXPECT_EQ(md5sum.substr(0, 32), hex);
}

// ---- the status cache file ----

namespace {

class StatusCache : public testing::Test {
protected:
    // Each test runs in a fresh temporary directory, because the cache file name is relative to
    // the current directory.
    void SetUp() override {
        char tmpl[] = "/tmp/tavcacheXXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        old_ = fs::current_path();
        fs::current_path(dir_);
    }
    void TearDown() override {
        StopHolder();
        fs::current_path(old_);
        fs::remove_all(dir_);
    }
    // Another process holds "Tav.cache" with flock in the given mode until released.
    bool HoldLock(const char* mode) {
        // A Python child opens the file for append, which creates it, and takes flock in the given
        // mode. It signals with the file 'held' and keeps the lock until 'release' appears or 120
        // s pass.
        const std::string script =
            "import fcntl,os,time\n"
            "f=open('Tav.cache','a')\n"
            "fcntl.flock(f, fcntl.LOCK_" + std::string(mode) + ")\n"
            "open('held','w').close()\n"
            "end=time.time()+120\n"
            "while not os.path.exists('release') and time.time()<end: time.sleep(0.02)\n";
        const char* argv[] = {PYTHON3, "-c", script.c_str(), nullptr};
        if (posix_spawn(&holder_, PYTHON3, nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (fs::exists("held")) return true;
            int status;
            // A child that exits before signalling never took the lock, so the hold fails.
            if (::waitpid(holder_, &status, WNOHANG) == holder_) {
                holder_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Creating 'release' ends the child. Waiting for it makes sure its lock is gone before the
    // next step or the directory removal.
    void StopHolder() {
        if (holder_ <= 0) return;
        std::FILE* f = std::fopen("release", "w");
        if (f) std::fclose(f);
        int status;
        ::waitpid(holder_, &status, 0);
        holder_ = -1;
        fs::remove("held");
        fs::remove("release");
    }
    CVelaKplPeerStatusCache cache;
    fs::path dir_, old_;
    pid_t holder_ = -1;
};

// Fills the record with 0xEE, then sets six fields. In the dump below these take the first 16
// bytes, and the other 112 bytes stay 0xEE.
CachedPeerStatus SampleStatus() {
    CachedPeerStatus s;
    std::memset(&s, 0xEE, sizeof s);
    s.externalIp = 0x0100007F;
    s.uploadKbps = 0x0203;
    s.accessType = 4;
    s.traceRouteCount = 2;
    s.traceRouteAddrs[0] = 0x0A0B0C0D;
    s.traceRouteAddrs[1] = 0x11223344;
    return s;
}

}  // namespace

TEST_F(StatusCache, ByteExactRoundTrip) {
    // A null count is refused before the file is touched.
    EXPECT_EQ(cache.LoadStatus(nullptr, 0, nullptr), -1);
    int count = -1;
    CachedPeerStatus back;
    EXPECT_EQ(cache.LoadStatus(&back, sizeof back, &count), -1);  // no file yet

    // A longer old file is cut to the new record.
    std::vector<uint8_t> junk(300, 0x55);
    ASSERT_EQ(cache.SaveStatus(junk.data(), int(junk.size())), 0);
    const CachedPeerStatus s = SampleStatus();
    ASSERT_EQ(cache.SaveStatus(&s, sizeof s), 0);
    // 0x0100007F is stored as 7f000001 and 0x0203 as 0302. Access type 4 and count 2 follow, then
    // the two addresses byte-reversed and 112 bytes of 0xEE.
    const std::string expected = "7f000001" "0302" "04" "02" "0d0c0b0a" "44332211" + std::string(224, 'e');
    std::string hex = RunCommand("xxd -p Tav.cache | tr -d '\\n'");
    EXPECT_EQ(hex, expected);

    ASSERT_EQ(cache.LoadStatus(&back, sizeof back, &count), 0);
    EXPECT_EQ(count, 128);
    EXPECT_EQ(std::memcmp(&back, &s, sizeof s), 0);
    EXPECT_TRUE(IsCachedPeerStatusUsable(back, count));

    uint8_t small[10];
    // A buffer smaller than the file reads just its 10 bytes and still succeeds.
    ASSERT_EQ(cache.LoadStatus(small, sizeof small, &count), 0);
    EXPECT_EQ(count, 10);
}

TEST_F(StatusCache, UnusableRecords) {
    struct Case {
        const char* what;
        int bytesRead;
        uint32_t ip;
        uint8_t n;
        bool usable;
    };
    // Usable needs all 128 bytes read, a nonzero address and at most 30 trace-route addresses; 30
    // passes and 31 does not.
    const Case cases[] = {
        {"whole", 128, 1, 30, true}, {"short", 127, 1, 0, false}, {"zero address", 128, 0, 0, false},
        {"31 addresses", 128, 1, 31, false}, {"empty", 0, 1, 0, false},
    };
    for (const Case& c : cases) {
        CachedPeerStatus s = SampleStatus();
        s.externalIp = c.ip;
        s.traceRouteCount = c.n;
        EXPECT_EQ(IsCachedPeerStatusUsable(s, c.bytesRead), c.usable) << c.what;
    }
    // A short file loads (count 100) and is then not usable.
    const CachedPeerStatus s = SampleStatus();
    ASSERT_EQ(cache.SaveStatus(&s, 100), 0);
    CachedPeerStatus back;
    int count = 0;
    ASSERT_EQ(cache.LoadStatus(&back, sizeof back, &count), 0);
    EXPECT_EQ(count, 100);
    EXPECT_FALSE(IsCachedPeerStatusUsable(back, count));
}

TEST_F(StatusCache, AnotherProcessHoldingTheFile) {
    const CachedPeerStatus s = SampleStatus();
    ASSERT_EQ(cache.SaveStatus(&s, sizeof s), 0);
    CachedPeerStatus back;
    int count = 0;

    // A reader elsewhere: reading goes on, writing is refused.
    ASSERT_TRUE(HoldLock("SH"));
    EXPECT_EQ(cache.LoadStatus(&back, sizeof back, &count), 0);
    EXPECT_EQ(count, 128);
    // A shared lock elsewhere still lets a load take its own shared lock, but it refuses the
    // exclusive lock that a save needs.
    EXPECT_EQ(cache.SaveStatus(&s, sizeof s), -1);
    StopHolder();

    // A writer elsewhere: both refused, and the file is left as it was.
    ASSERT_TRUE(HoldLock("EX"));
    // An exclusive lock elsewhere refuses both calls. The save fails before truncating, so the
    // file keeps its 128 bytes.
    EXPECT_EQ(cache.LoadStatus(&back, sizeof back, &count), -1);
    EXPECT_EQ(cache.SaveStatus(&s, 10), -1);
    StopHolder();
    EXPECT_EQ(fs::file_size("Tav.cache"), 128u);
}
