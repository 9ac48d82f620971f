// TapServer.so loaded the way the client loads it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/Module.h"
#include "seed/tests/PythonChild.h"
#include "tav/ProgressMessage.h"
#include "tav/TapServerFunctionTable.h"
#include "tav/VelaMusicLibs.h"

namespace {

class TapServerLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(module_.Open(TAPSERVER_SO)) << module_.Error();
        auto fn = module_.Function<tav::VelaMusicLibsFunc>(tav::kVelaMusicLibsFuncName);
        ASSERT_NE(fn, nullptr);
        table_ = static_cast<TapServerFunctionTable*>(fn());
        ASSERT_EQ(fn(), table_);
        ASSERT_TRUE(table_->FeedStart && table_->FeedStop && table_->FeedSend);
        // The client's way: the first free port, FeedStop after each failure.
        for (int p = 20100; p < 20300 && port_ == 0; ++p) {
            if (table_->FeedStart(p) == 0) {
                port_ = p;
            } else {
                table_->FeedStop();
            }
        }
        ASSERT_NE(port_, 0);
    }
    void TearDown() override {
        if (table_) table_->FeedStop();
        module_.Close();
    }

    int32_t Send(const std::string& r, bool force) {
        return table_->FeedSend(r.data(), static_cast<int32_t>(r.size()), force);
    }
    std::unique_ptr<tavtest::PythonChild> Client(bool read = true) {
        std::vector<std::string> args{FEED_CLIENT, "--port", std::to_string(port_)};
        if (!read) args.push_back("--no-read");
        return std::make_unique<tavtest::PythonChild>(args);
    }
    // Forced records until the server has taken this client and it read one.
    bool Served(tavtest::PythonChild& client, int position) {
        std::string r = tav::EncodeProgressMessage({0.0f, position, 0, 0});
        for (int i = 0; i < tavtest::kHelperWaitMs / 20; ++i) {
            if (Send(r, true) > 0) {
                auto e = client.Wait("record", tavtest::kHelperWaitMs);
                return e && e->Str("text") == tav::FormatProgressText({0.0f, position, 0, 0});
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    tav::Module module_;
    TapServerFunctionTable* table_ = nullptr;
    int port_ = 0;
};

}  // namespace

TEST_F(TapServerLibrary, ServesOneClientAtATime) {
    EXPECT_EQ(table_->FeedStart(port_), -1);  // already listening

    auto first = Client();
    ASSERT_TRUE(first->Wait("connected", tavtest::kHelperWaitMs));
    ASSERT_TRUE(Served(*first, 1));

    // An unforced send right after a send is throttled. "Right after" is within the 100 ms
    // period, which a loaded machine can overrun between two calls: the pair is tried again
    // until it ran within 80 ms. The client reads each forced record.
    std::string r = tav::EncodeProgressMessage({});
    bool checked = false;
    for (int i = 0; i < 20 && !checked; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const int32_t forced = Send(r, true);
        const int32_t unforced = Send(r, false);
        if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(80)) {
            EXPECT_GT(forced, 0);
            EXPECT_EQ(unforced, 0);
            checked = true;
        }
        for (int n = (forced > 0) + (unforced > 0); n > 0; --n)
            ASSERT_TRUE(first->Wait("record", tavtest::kHelperWaitMs));
    }
    EXPECT_TRUE(checked);

    auto second = Client();
    ASSERT_TRUE(second->Wait("connected", tavtest::kHelperWaitMs));
    EXPECT_TRUE(second->Wait("eof", tavtest::kHelperWaitMs)) << "a second client must be closed at once";
    EXPECT_TRUE(Served(*first, 2));

    // Once the first client is gone and a send has failed, a new one is served.
    first->Stop();
    bool failed = false;
    for (int i = 0; i < 250 && !failed; ++i) {
        failed = Send(r, true) == 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(failed);
    auto third = Client();
    ASSERT_TRUE(third->Wait("connected", tavtest::kHelperWaitMs));
    EXPECT_TRUE(Served(*third, 3));

    EXPECT_EQ(table_->FeedStop(), 0);
    EXPECT_TRUE(third->Wait("eof", tavtest::kHelperWaitMs));
    EXPECT_EQ(Send(r, true), 0);  // stopped
}

TEST_F(TapServerLibrary, ClientThatNeverReadsBlocksNeitherSendNorStop) {
    auto idle = Client(false);
    ASSERT_TRUE(idle->Wait("connected", tavtest::kHelperWaitMs));
    std::string r = tav::EncodeProgressMessage({440.0f, 1, 2, 3});
    r += std::string(200, 'x');  // bigger records fill the buffers sooner

    // Wait until the server has taken the client, then fill its buffers: the sends
    // must keep returning, and records that do not fit are dropped (0).
    bool taken = false;
    for (int i = 0; i < 250 && !taken; ++i) {
        taken = Send(r, true) > 0;
        if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(taken);
    bool dropped = false;
    for (int i = 0; i < 200000 && !dropped; ++i) dropped = Send(r, true) == 0;
    EXPECT_TRUE(dropped);
    EXPECT_EQ(table_->FeedStop(), 0);
}

TEST(TapServerUnload, UnloadWhileListeningStopsTheServer) {
    tav::Module module;
    ASSERT_TRUE(module.Open(TAPSERVER_SO)) << module.Error();
    auto* table = static_cast<TapServerFunctionTable*>(
        module.Function<tav::VelaMusicLibsFunc>(tav::kVelaMusicLibsFuncName)());
    int port = 0;
    for (int p = 20300; p < 20500 && port == 0; ++p) {
        if (table->FeedStart(p) == 0) port = p;
        else table->FeedStop();
    }
    ASSERT_NE(port, 0);
    module.Close();  // the library's exit joins the accept thread
    // The port is free again.
    ASSERT_TRUE(module.Open(TAPSERVER_SO));
    table = static_cast<TapServerFunctionTable*>(
        module.Function<tav::VelaMusicLibsFunc>(tav::kVelaMusicLibsFuncName)());
    EXPECT_EQ(table->FeedStart(port), 0);
    EXPECT_EQ(table->FeedStop(), 0);
}
