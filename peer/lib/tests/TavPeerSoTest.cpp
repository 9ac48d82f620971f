// TavPeer.so as the client loads it: numbered copies through the engine-library loader,
// each with its own table, client and peer thread.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "client/base/VelaMusicLibsManager.h"
#include "tav/PeerFunctionTable.h"
#include "tests/HelperWait.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

class TavPeerSo : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tavpeersoXXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        install_ = tmpl;
        fs::copy_file(TAVPEER_SO, install_ / "TavPeer.so");
        ::setenv("TAV_INSTALL_DIR", install_.c_str(), 1);
        loader_ = std::make_unique<CVelaMusicLibsManager>();
    }
    void TearDown() override {
        loader_.reset();
        ::unsetenv("TAV_INSTALL_DIR");
        fs::remove_all(install_);
    }
    const PeerFunctionTable* Load() {
        auto entry = loader_->LoadLib(kVelaLibPeer);
        return entry ? entry->TableAs<PeerFunctionTable>() : nullptr;
    }

    fs::path install_;
    std::unique_ptr<CVelaMusicLibsManager> loader_;
};

void Ignore(int32_t, int32_t, uint32_t, const uint8_t*, int32_t, int32_t) {}

}  // namespace

TEST_F(TavPeerSo, CopiesHaveSeparateTablesAndClients) {
    const PeerFunctionTable* a = Load();
    const PeerFunctionTable* b = Load();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    EXPECT_NE(a->PeerInit, b->PeerInit);
    EXPECT_EQ(a->PeerInit(&Ignore), 0);
    EXPECT_EQ(a->PeerInit(&Ignore), -1);
    EXPECT_EQ(b->PeerInit(&Ignore), 0);
    EXPECT_EQ(a->PeerAddStream(1), 1);
    EXPECT_EQ(b->PeerUninit(), 0);
    EXPECT_EQ(b->PeerAddStream(1), 0);
    EXPECT_EQ(a->PeerAddStream(1), 1);
    EXPECT_EQ(a->PeerUninit(), 0);
}

// Each copy stops after its own five-second stop delay, and takes its threads (the peer
// thread and its engine's clock thread) with it.
TEST_F(TavPeerSo, TwoCopiesStartAndStopIndependently) {
    const PeerFunctionTable* a = Load();
    const PeerFunctionTable* b = Load();
    ASSERT_TRUE(a && b);
    // A sanitizer may start a helper thread with the first thread of the process.
    std::thread([] {}).join();
    const int base = tavtest::SettledThreadCount();
    ASSERT_EQ(a->PeerInit(&Ignore), 0);
    ASSERT_EQ(b->PeerInit(&Ignore), 0);
    ASSERT_EQ(a->PeerStart("room-a", "127.0.0.1", 8000), 0);
    ASSERT_EQ(b->PeerStart("room-b", "127.0.0.1", 8000), 0);
    EXPECT_EQ(a->PeerAddStream(11), 1);
    EXPECT_EQ(b->PeerAddStream(12), 1);
    EXPECT_TRUE(tavtest::WaitThreadCount(base + 4));

    const auto t0 = Clock::now();
    EXPECT_EQ(a->PeerUninit(), 0);
    const auto took = Clock::now() - t0;
    EXPECT_GE(took, std::chrono::milliseconds(4900));  // the stop delay cannot end early
    // A joined thread can stay listed for a moment while the kernel finishes it.
    EXPECT_TRUE(tavtest::WaitThreadCount(base + 2));
    EXPECT_EQ(b->PeerAddStream(13), 1);
    EXPECT_EQ(a->PeerAddStream(13), 0);

    EXPECT_EQ(b->PeerUninit(), 0);
    EXPECT_TRUE(tavtest::WaitThreadCount(base));
}
