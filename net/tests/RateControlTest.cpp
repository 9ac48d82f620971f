/*
 * Tests the token bucket, the bucket manager and the timed averagers. Clocked_Bucket replaces the
 * bucket's clock with a field the test advances, so each step of the table is an exact number
 * rather than a timing race. The averager tests call on_timer by hand with the window timer id and
 * capture standard output to read the traced result; only the last test lets a running engine fire
 * the window.
 */
#include "Test_Support.h"

namespace {

// A bucket on a clock the test moves.
class Clocked_Bucket : public Token_Bucket {
public:
    using Token_Bucket::Token_Bucket;
    // Read by the base class through clock_ms; each step moves it before consuming.
    int64_t now = 1000000;

protected:
    // Every refill in Token_Bucket reads time here, so nothing in these tests depends on the real
    // clock.
    int64_t clock_ms() const override { return now; }
};

TEST(RateControlTest, BucketRules) {
    struct Step {
        const char* what;
        int64_t advance_ms;  // clock moves first
        double consume;      // then this is consumed
        double lacking;      // then is_lacking(lacking) is asked
        bool expect_lacking;
        double expect_tokens;
    };
    // Rate 8000 per second, capacity -1: capacity 1600.
    const Step steps[] = {
        {"full bucket refuses its whole capacity", 0, 0, 1600, true, 1600},
        {"full bucket grants one less", 0, 0, 1599, false, 1600},
        {"consumption has no lower bound", 0, 4000, 1, true, -2400},
        {"200 ms refill 1600", 200, 0, 1, true, -800},
        {"400 ms more is capped", 400, 0, 1, false, 1600},
        {"a clock that goes back changes nothing", -300, 1000, 1, false, 600},
        {"and counts from the latest time", 300, 0, 1, false, 600},
        {"then refills again", 100, 0, 1, false, 1400},
    };
    auto* b = new Clocked_Bucket(8000, -1);
    EXPECT_EQ(b->get_capacity(), 1600);
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        b->now += s.advance_ms;
        b->consume(s.consume);
        // A request equal to the tokens held counts as lacking, as the first two steps show.
        EXPECT_EQ(b->is_lacking(s.lacking), s.expect_lacking);
        EXPECT_DOUBLE_EQ(b->get_tokens(), s.expect_tokens);
    }

    // After a reset the first refill adds nothing, whatever time passed.
    b->consume(1000);
    // Rate 1000 per second, 500 tokens. Spending 400 leaves 100, which the first refill returns
    // unchanged despite 100 s passing. The next 100 ms adds 100, giving 200.
    b->reset(1000, 500);
    EXPECT_EQ(b->get_tokens(), 500);
    b->consume(400);
    b->now += 100000;
    EXPECT_DOUBLE_EQ(b->refill(), 100);
    b->now += 100;
    EXPECT_DOUBLE_EQ(b->refill(), 200);
    b->remove_ref();

    // The manager is lacking as soon as one bucket is, and charges them all.
    auto* mgr = new Token_Bucket_Mgr;
    auto* big = new Clocked_Bucket(1e6, 1e6);
    auto* small = new Clocked_Bucket(10, 100);
    mgr->add(big);
    mgr->add(small);
    // The small bucket holds 100, so 99 passes. After 50 is charged to both buckets, 50 is lacking
    // in the small one, which makes the manager lacking.
    EXPECT_FALSE(mgr->is_lacking(99));
    mgr->consume(50);
    EXPECT_TRUE(mgr->is_lacking(50));
    EXPECT_DOUBLE_EQ(big->get_tokens(), 1e6 - 50);
    // Iteration follows the order of add and ends with nullptr.
    mgr->rewind();
    EXPECT_EQ(mgr->next_bucket(), big);
    EXPECT_EQ(mgr->next_bucket(), small);
    EXPECT_EQ(mgr->next_bucket(), nullptr);
    big->remove_ref();
    small->remove_ref();
    mgr->remove_ref();
}

TEST(RateControlTest, AveragerWindowsTraceTheirResult) {
    auto* engine = new Event_Engine_Reactor_Impl;
    Timer window_end(Time_Value::from_sec(5), Timed_Averager::kWindowTimerId);
    Timer other(Time_Value::from_sec(5), 7);

    auto* monitors = new Traffic_Monitor_Mgr(engine);
    Traffic_Monitor* m = monitors->add_monitor(Time_Value::from_sec(5), "~~Incoming rate: %.2f kbps",
                                               "~~Outgoing rate: %.2f kbps", 1.0, 1.0);
    // Both scales are 1.0. 62,500 bytes are 500,000 bits over 5 s, traced as 100 kbps; 125 bytes
    // are 1000 bits, traced as 0.20.
    monitors->on_received(62500);  // 500,000 bits
    monitors->on_sent(125);
    testing::internal::CaptureStdout();
    m->received()->on_timer(&other, Time_Value::zero, 0);  // other ids are ignored
    // No window has ended yet, so the average still reads -1.
    EXPECT_EQ(m->received()->average(), -1);
    m->received()->on_timer(&window_end, Time_Value::zero, 0);
    m->sent()->on_timer(&window_end, Time_Value::zero, 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("~~Incoming rate: 100.00 kbps"), std::string::npos) << out;
    EXPECT_NE(out.find("~~Outgoing rate: 0.20 kbps"), std::string::npos) << out;
    // The totals start again with each window.
    m->received()->on_timer(&window_end, Time_Value::zero, 0);
    // This window saw no data, so it closes with 0 rather than repeating 100.
    EXPECT_EQ(m->received()->average(), 0);

    // A ratio without a denominator is undefined: -1, traced times the scale.
    auto* ratio = new Timed_Averager(Time_Value::from_sec(1), "loss %.1f", false, 100.0, engine);
    ratio->add(3);
    testing::internal::CaptureStdout();
    ratio->on_timer(&window_end, Time_Value::zero, 0);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("loss -100.0"), std::string::npos) << out;
    ratio->add(1);
    ratio->add_denominator(4);
    testing::internal::CaptureStdout();
    ratio->on_timer(&window_end, Time_Value::zero, 0);
    testing::internal::GetCapturedStdout();
    // The 3 added earlier ended with its window, so this window gives 1 / 4.
    EXPECT_DOUBLE_EQ(ratio->average(), 0.25);
    ratio->remove_ref();
    monitors->remove_ref();
    engine->remove_ref();
}

// Publishes each window's result to the test thread.
class Watched_Averager : public Timed_Averager {
public:
    using Timed_Averager::Timed_Averager;
    int on_timer(Timer* timer, const Time_Value& now, Event_Arg arg) override {
        Timed_Averager::on_timer(timer, now, arg);
        // Only a positive result is stored, so the -1 start and any later empty window, which
        // reads 0, never overwrite it.
        if (average() > 0) first.store(average());
        return 0;
    }
    std::atomic<double> first{-1};
};

TEST(RateControlTest, AveragerWindowRunsOnTheEngine) {
    Engine_Thread et;
    auto* avg = new Watched_Averager(Time_Value::from_msec(50), nullptr, true, 1.0, et.engine);
    avg->add(500);
    et.start();
    // 500 in a 50 ms window gives 10 in the same units that turn 500,000 bits in 5 s into 100.
    EXPECT_TRUE(wait_for([&] { return avg->first.load() == 10.0; }, 60000));
    ASSERT_TRUE(et.stop());
    avg->remove_ref();
}

}  // namespace
