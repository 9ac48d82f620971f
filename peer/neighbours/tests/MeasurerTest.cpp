// The upload-capacity measurer over a fake echo service whose replies come at chosen
// clock values, and through the neighbour manager's report.
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "TsTestSupport.h"
#include "peer/neighbours/KplPeerNbrMgrImpl.h"
#include "peer/neighbours/KplPeerUpCapacityMeasurer.h"

namespace KPL_P2P::test {
namespace {

using tavtest::SettledThreadCount;

// The clock value of the reply the calling ping thread got last.
thread_local int64_t t_replyAt = 0;

// Echo k (in call order) replies at times[k] ns when it has a value.
class FakeEcho : public tav::IcmpService {
public:
    explicit FakeEcho(std::vector<std::optional<int64_t>> times, bool openFails = false, bool hold = false)
        : times_(std::move(times)), openFails_(openFails), hold_(hold) {}
    std::unique_ptr<tav::IcmpEndpoint> Open() override {
        if (openFails_) return nullptr;
        return std::make_unique<Endpoint>(this);
    }
    int Calls() const { return calls_.load(); }
    int Targets(uint32_t ip) const { return ip == target_.load() ? 1 : 0; }

private:
    class Endpoint : public tav::IcmpEndpoint {
    public:
        explicit Endpoint(FakeEcho* s) : s_(s) {}
        bool Echo(uint32_t ip, size_t size, int timeoutMs, const std::atomic<bool>* stop, int64_t*) override {
            s_->target_ = ip;
            EXPECT_EQ(size, 1024u);
            EXPECT_EQ(timeoutMs, 1000);
            const int k = s_->calls_++;
            if (s_->hold_) {
                // Waits for the stop, as a socket read would.
                while (!(stop && stop->load())) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                return false;
            }
            const auto& t = s_->times_[size_t(k) % s_->times_.size()];
            t_replyAt = t.value_or(0);
            return t.has_value();
        }

    private:
        FakeEcho* s_;
    };
    std::vector<std::optional<int64_t>> times_;
    bool openFails_, hold_;
    std::atomic<int> calls_{0};
    std::atomic<uint32_t> target_{0};
};

CKplPeerUpCapacityMeasurer::Backend Fake(std::shared_ptr<FakeEcho> echo) {
    return {std::move(echo), [] { return t_replyAt; }};
}

struct Result {
    float mbps;
    int sent, received;
};

class RecordingMeasureHandler : public CKplMeasureHandler {
public:
    void OnMeasureResult(double mbps, int sent, int received) override {
        std::lock_guard g(mu);
        results.push_back({float(mbps), sent, received});
    }
    std::vector<Result> Results() {
        std::lock_guard g(mu);
        return results;
    }
    std::mutex mu;
    std::vector<Result> results;
};

TEST(MeasurerBandwidth, Formula) {
    // Counter 1000 and 2000 at 1 MHz: 1 ms for nine gaps of 8192 bits.
    EXPECT_NEAR(CKplPeerUpCapacityMeasurer::Bandwidth(1000, 2000, 10, 1e6), 73.728, 1e-4);
    EXPECT_NEAR(CKplPeerUpCapacityMeasurer::Bandwidth(1000, 2000, 2, 1e6), 73.728, 1e-4);
    EXPECT_EQ(CKplPeerUpCapacityMeasurer::Bandwidth(1000, 2000, 1, 1e6), 0.0f);
    EXPECT_EQ(CKplPeerUpCapacityMeasurer::Bandwidth(2000, 2000, 10, 1e6), 0.0f);
    EXPECT_EQ(CKplPeerUpCapacityMeasurer::Bandwidth(2000, 1000, 10, 1e6), 0.0f);
}

class MeasurerTest : public ::testing::Test {
protected:
    void SetUp() override { engine_ = std::make_unique<PeerEngine>(); }
    void TearDown() override { engine_.reset(); }

    // Starts a measurer on the engine thread; the measurer keeps itself alive.
    void Measure(std::shared_ptr<FakeEcho> echo, RecordingMeasureHandler* handler, const char* host = "127.0.0.1") {
        ASSERT_EQ(engine_->Call([&] {
            auto* m = P2F_NEW(CKplPeerUpCapacityMeasurer, params_, handler, Fake(echo));
            const int rc = m->Start(host);
            P2F_RELEASE(m);
            return rc;
        }),
                  0);
    }

    std::unique_ptr<PeerEngine> engine_;
    std::shared_ptr<CKplPeerGlobalParams> params_ = std::make_shared<CKplPeerGlobalParams>();
};

// Reply patterns, all measured at once; each measurement sees only its own replies.
TEST_F(MeasurerTest, ReplyPatterns) {
    auto spread = [](int64_t from, int64_t to, int n) {
        std::vector<std::optional<int64_t>> t;
        for (int i = 0; i < n; ++i) t.push_back(from + (to - from) * i / std::max(n - 1, 1));
        return t;
    };
    const std::optional<int64_t> lost;
    struct Row {
        const char* what;
        std::shared_ptr<FakeEcho> echo;
        float mbps;
        int received;
    };
    std::vector<Row> rows = {
        {"ten replies over 1 ms", std::make_shared<FakeEcho>(spread(5'000'000, 6'000'000, 10)), 73.728f, 10},
        {"a measurement beside it, over 2 ms", std::make_shared<FakeEcho>(spread(5'500'000, 7'500'000, 10)), 36.864f,
         10},
        {"two replies 1 ms apart, eight lost",
         std::make_shared<FakeEcho>(std::vector<std::optional<int64_t>>{2'000'000, lost, lost, 1'000'000, lost, lost,
                                                                        lost, lost, lost, lost}),
         73.728f, 2},
        {"one reply",
         std::make_shared<FakeEcho>(
             std::vector<std::optional<int64_t>>{lost, lost, lost, lost, 7, lost, lost, lost, lost, lost}),
         0.0f, 1},
        {"ten equal times", std::make_shared<FakeEcho>(spread(9'000, 9'000, 10)), 0.0f, 10},
        {"no socket", std::make_shared<FakeEcho>(spread(1, 2, 10), true), 0.0f, 0},
    };
    std::vector<std::unique_ptr<RecordingMeasureHandler>> handlers;
    TraceCapture trace;
    for (Row& r : rows) {
        handlers.push_back(std::make_unique<RecordingMeasureHandler>());
        Measure(r.echo, handlers.back().get());
    }
    for (size_t i = 0; i < rows.size(); ++i) {
        ASSERT_TRUE(WaitUntil([&] { return !handlers[i]->Results().empty(); })) << rows[i].what;
        const auto res = handlers[i]->Results();
        ASSERT_EQ(res.size(), 1u) << rows[i].what;
        EXPECT_NEAR(res[0].mbps, rows[i].mbps, 1e-3) << rows[i].what;
        EXPECT_EQ(res[0].sent, 10) << rows[i].what;
        EXPECT_EQ(res[0].received, rows[i].received) << rows[i].what;
    }
    EXPECT_EQ(rows[0].echo->Targets(0x7F000001), 1);
    const std::string out = trace.Take();
    EXPECT_EQ(TraceCapture::Occurrences(out, "Unable to open ping service."), 10u);
    EXPECT_EQ(TraceCapture::Occurrences(out, "Couldn't calculate BandWidth for too few reply packets"), 3u);
    EXPECT_EQ(TraceCapture::Occurrences(out, "CKplPeerUpCapacityMeasurer destroyed"), rows.size());
}

// Closed before its end (the engine stops): no result, and none of its eleven threads is
// left once the stop is over.
TEST(MeasurerStop, StopDuringMeasurementLeavesNoThread) {
    // A sanitizer's runtime starts a helper thread of its own with the process's first
    // thread: started here, before the count, it is not taken for one left behind.
    std::thread([] {}).join();
    const int before = SettledThreadCount();
    auto echo = std::make_shared<FakeEcho>(std::vector<std::optional<int64_t>>{1}, false, true);
    RecordingMeasureHandler handler;
    auto params = std::make_shared<CKplPeerGlobalParams>();
    {
        PeerEngine engine;
        ASSERT_EQ(engine.Call([&] {
            auto* m = P2F_NEW(CKplPeerUpCapacityMeasurer, params, &handler, Fake(echo));
            const int rc = m->Start("127.0.0.1");
            P2F_RELEASE(m);
            return rc;
        }),
                  0);
        ASSERT_TRUE(WaitUntil([&] { return echo->Calls() == 10; }));
        EXPECT_GE(tavtest::ThreadCount(), before + 11);
        engine.Stop();
        EXPECT_TRUE(handler.Results().empty());
    }
    EXPECT_EQ(SettledThreadCount(), before);
}

// A measurement of 70 Mbit/s goes to the tracking server as 65535 kbit/s; the target is
// "MeasureHost" of [Peer] in the current directory's "TavMusic.ini".
TEST_F(MeasurerTest, ManagerReportsCappedCapacity) {
    for (const char* v : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"}) unsetenv(v);
    const auto home = std::filesystem::current_path();
    char dir[] = "/tmp/measureXXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::filesystem::current_path(dir);
    setenv("TAV_REGISTRY_DIR", dir, 1);
    std::ofstream("TavMusic.ini") << "[Peer]\r\nMeasureHost=127.0.0.3\r\n";
    EXPECT_EQ(MeasureTargetHost(), "127.0.0.3");

    static std::shared_ptr<FakeEcho> echo;
    // 9 x 8192 bits in 73728000 / 70 ns.
    std::vector<std::optional<int64_t>> times;
    for (int i = 0; i < 10; ++i) times.push_back(int64_t(1'000'000 + 1053257 * i / 9));
    echo = std::make_shared<FakeEcho>(times);
    CKplPeerParts parts = RecordingParts();
    parts.measurer = [](const ParamsRef& p, CKplMeasureHandler* h) -> CKplUpCapacityMeasurer* {
        return P2F_NEW(CKplPeerUpCapacityMeasurer, p, h, Fake(echo));
    };
    params_->tsAliveSpan = Time_Value::from_sec(600);
    TsDouble ts({"--external-ip", "203.0.113.5"});
    CKplPeerNbrMgrImpl* mgr = nullptr;
    ASSERT_EQ(engine_->Call([&] {
        mgr = P2F_NEW(CKplPeerNbrMgrImpl, params_, parts);
        auto* addr = P2F_NEW(CKplTrackingSvrAddr, INet_Addr(ts.tcp, "127.0.0.1"), INet_Addr(443, "127.0.0.1"),
                             INet_Addr(80, "127.0.0.1"));
        const int rc = mgr->Start(KplUuid{}, addr, nullptr, nullptr);
        P2F_RELEASE(addr);
        return rc;
    }),
              0);
    ASSERT_TRUE(WaitHelperReady(ts.pid(), [&] { return echo->Calls() == 10; }));
    EXPECT_EQ(echo->Targets(0x7F000003), 1);
    // The access type comes from elsewhere; then the report goes out.
    ASSERT_TRUE(WaitUntil([&] {
        return engine_->Call([&] { return params_->LocalMember<CKplMemberImpl>()->GetUpCapacity(); }) == 65535;
    }));
    engine_->Call([&] {
        mgr->OnAccessType(MakeAccessType(NON_PUBLIC_IP, IP_RESTRICTED), 40000);
        return 0;
    });
    ASSERT_TRUE(ts.WaitCount("msg", {"name=report"}, 1));
    EXPECT_EQ(TsDouble::Field(ts.Lines("msg", {"name=report"}).at(0), "cap"), 65535);
    engine_->Stop();
    P2F_RELEASE(mgr);
    echo.reset();
    std::filesystem::current_path(home);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace KPL_P2P::test
