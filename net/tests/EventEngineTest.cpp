/*
 * Tests for Event_Engine_Reactor_Impl, mostly run on its own thread through Engine_Thread. They
 * cover ordering of posts from many threads, stopping under load and before run, and queue order
 * by position and priority. They also cover registration and removal during delivery, timer order,
 * periodic catch-up, cancellation, detach, close handlers, the freeze watchdog and the counted
 * process-wide engine. Handlers are Object subclasses that record what reached them, and counters
 * the test thread polls while the engine runs are atomic. Each test waits with wait_for, then
 * stops the engine before checking its plain fields.
 */
#include <mutex>

#include "Test_Support.h"

namespace {

// An event that says who posted it and in which order.
class Seq_Event : public Event {
public:
    Seq_Event(const Event_Type& t, int poster_id, int sequence) : Event(t), poster(poster_id), seq(sequence) {}
    int poster;
    int seq;
};

// Counts events that arrive out of sequence for each poster, where next[p] is the sequence number
// expected next from poster p.
class Seq_Checker : public Object {
public:
    static constexpr int kPosters = 8;
    // Runs on the engine thread, so next and out_of_order are plain fields. total is atomic
    // because the test thread polls it.
    int handle_event(Event* e, Event_Arg) override {
        auto* s = static_cast<Seq_Event*>(e);
        if (s->seq != next[s->poster]) ++out_of_order;
        next[s->poster] = s->seq + 1;
        total.fetch_add(1);
        return 0;
    }
    int next[kPosters] = {};
    int out_of_order = 0;
    std::atomic<int> total{0};
};

TEST(EventEngineTest, EventsFromEightThreadsAllArriveInOrderPerPoster) {
    constexpr int kPerPoster = 3000;
    Engine_Thread et;
    Event_Type type;
    auto* checker = new Seq_Checker;
    ASSERT_EQ(et.engine->register_handler(type, checker, 0), 0);
    et.start();

    std::vector<std::thread> posters;
    std::atomic<int> refused{0};
    for (int p = 0; p < Seq_Checker::kPosters; ++p)
        posters.emplace_back([&, p] {
            for (int i = 0; i < kPerPoster; ++i) {
                auto* e = new Seq_Event(type, p, i);
                // A nonzero return counts as refused. Either way the poster drops its own
                // reference right after posting.
                if (et.engine->post(e, 0) != 0) refused.fetch_add(1);
                e->remove_ref();
            }
        });
    for (auto& t : posters) t.join();
    // All 8 * 3000 = 24000 events must arrive. Order is checked per poster only, since the threads
    // interleave.
    EXPECT_TRUE(wait_for([&] { return checker->total.load() == Seq_Checker::kPosters * kPerPoster; }));
    ASSERT_TRUE(et.stop());
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(checker->out_of_order, 0);
    EXPECT_EQ(checker->total.load(), Seq_Checker::kPosters * kPerPoster);
    checker->remove_ref();
}

TEST(EventEngineTest, StopFromAnotherThreadAlwaysStopsEvenUnderLoad) {
    for (int round = 0; round < 20; ++round) {
        Engine_Thread et;
        Event_Type type;
        auto* sink = new Object;
        et.engine->register_handler(type, sink, 0);
        et.start();
        std::atomic<bool> halt{false};
        std::thread flood([&] {
            // halt ends the flood early so the thread can be joined once the stop is done.
            for (int i = 0; i < 100000 && !halt.load(); ++i) {
                auto* e = new Event(type);
                et.engine->post(e, 0);
                e->remove_ref();
            }
        });
        // Stopping after 0, 1 or 2 ms lands the stop at different points of the flood.
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 3));
        bool stopped = et.stop();
        halt.store(true);
        flood.join();
        ASSERT_TRUE(stopped) << "round " << round;
        EXPECT_EQ(et.run_result, 0);
        // After the stop, posts are refused instead of being lost silently.
        auto* late = new Event(type);
        EXPECT_EQ(et.engine->post(late, 0), -1);
        late->remove_ref();
        sink->remove_ref();
    }
}

TEST(EventEngineTest, StopBeforeRunStillStops) {
    Engine_Thread et;
    // A stop asked for before the loop starts is kept and ends run as soon as it begins.
    et.engine->stop();
    et.engine->stop();  // one stop event only
    et.start();
    EXPECT_TRUE(et.stop());
    EXPECT_EQ(et.run_result, 0);
}

TEST(EventEngineTest, QueuesFirstThenSecondThenPriorityHighestFirst) {
    Engine_Thread et;
    std::vector<std::string> log;
    auto* r = new Recorder("r", &log);
    Event_Type type;
    et.start();
    std::atomic<bool> done{false};
    et.call([&] {
        // While the loop runs, deliveries from engine code only queue.
        auto q = [&](int arg, int prio, int which) {
            auto* e = new Event(type, prio);
            if (which == 0) et.engine->queue_event(e, r, Event_Arg(arg));
            if (which == 1) et.engine->queue_event_first(e, r, Event_Arg(arg));
            if (which == 2) et.engine->queue_event_second(e, r, Event_Arg(arg));
            e->remove_ref();
        };
        q(1, 0, 0);
        q(2, 5, 0);
        q(3, 0, 0);
        q(4, 5, 0);
        q(5, -3, 0);
        q(8, 16, 0);  // a stop-priority event overtakes everything queued
        q(6, 0, 2);
        q(7, 0, 1);
        // Nothing is delivered while this callback is still running on the engine thread.
        EXPECT_TRUE(log.empty());
        done.store(true);
    });
    ASSERT_TRUE(wait_for([&] { return done.load(); }));
    ASSERT_TRUE(et.stop());
    // Expected order: the first-queued 7, then the second-queued 6, then by priority 16, 5, 5, 0,
    // 0, -3, with equal priorities in queue order.
    EXPECT_EQ(log, (std::vector<std::string>{"r event:7", "r event:6", "r event:8", "r event:2", "r event:4", "r event:1",
                                             "r event:3", "r event:5"}));
    r->remove_ref();
}

TEST(EventEngineTest, RegistrationFromAHandlerIsInPlaceForTheNextEvent) {
    auto* engine = new Event_Engine_Reactor_Impl;  // not running: deliveries are synchronous
    Event_Type type;
    std::vector<std::string> log;
    auto* first = new Recorder("first", &log);
    auto* late = new Recorder("late", &log);
    EXPECT_EQ(engine->register_handler(type, first, 0), 0);
    // On its first call, first registers late at priority 1, above its own 0, so late runs ahead
    // of first for the second event.
    first->on_call = [&](Recorder*) {
        if (first->calls == 1) engine->register_handler(type, late, 1);
    };
    auto post_two = [&] {
        auto* a = new Event(type);
        auto* b = new Event(type);
        engine->queue_event(a, nullptr, 1);
        engine->queue_event(b, nullptr, 2);
        a->remove_ref();
        b->remove_ref();
    };
    post_two();
    EXPECT_EQ(log, (std::vector<std::string>{"first event:1", "late event:2", "first event:2"}));

    // Removal marks at once: a removed handler is not called again.
    log.clear();
    engine->remove_handler(type, late);
    post_two();
    EXPECT_EQ(log, (std::vector<std::string>{"first event:1", "first event:2"}));
    first->remove_ref();
    late->remove_ref();
    engine->remove_ref();
}

class Timer_Probe : public Object {
public:
    std::function<void(Timer*)> fn;
    std::vector<int32_t> fired;
    std::vector<int64_t> at_ms;
    std::atomic<int> count{0};  // read by the test thread while the engine runs
    // Records the user id and monotonic time of each firing, then runs fn, which tests use to
    // cancel or stall from inside a firing.
    int on_timer(Timer* t, const Time_Value&, Event_Arg) override {
        count.fetch_add(1);
        fired.push_back(t->get_user_id());
        at_ms.push_back(Reactor_Poll_Impl::monotonic_ms());
        if (fn) fn(t);
        return 0;
    }
};

TEST(EventEngineTest, TimersFireInDueOrderAndRetire) {
    Engine_Thread et;
    auto* probe = new Timer_Probe;
    auto schedule = [&](Timer* t) {
        et.engine->schedule_timer(t, probe, 0);
        t->remove_ref();
    };
    // Scheduled out of order, the one-shots still fire by due time, 20, 40 and 60 ms, giving user
    // ids 1, 2 and 3.
    schedule(new Timer(Time_Value::from_msec(60), 3));
    schedule(new Timer(Time_Value::from_msec(20), 1));
    schedule(new Timer(Time_Value::from_msec(40), 2));
    // A periodic timer first due at 80 ms and repeating every 10 ms, with user id 4. The test
    // expects three firings in all.
    auto* counted = new Timer(Time_Value::from_msec(80), Time_Value::from_msec(10), 3, 4);
    // The extra reference lets the test read the timer after the engine has released it.
    counted->add_ref();
    schedule(counted);
    et.start();
    ASSERT_TRUE(wait_for([&] { return probe->count.load() >= 6; }));
    // Waiting past the last firing shows that no fourth firing comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    ASSERT_TRUE(et.stop());
    EXPECT_EQ(probe->fired, (std::vector<int32_t>{1, 2, 3, 4, 4, 4}));
    EXPECT_EQ(counted->get_count(), 3);
    EXPECT_EQ(counted->ref_count(), 1u);  // the engine let it go
    counted->remove_ref();
    probe->remove_ref();
}

TEST(EventEngineTest, HandlerCancelsItsOwnTimer) {
    Engine_Thread et;
    auto* probe = new Timer_Probe;
    // Periodic 5 ms timer with user id 9.
    auto* t = new Timer(Time_Value::from_msec(5), Time_Value::from_msec(5), 9);
    int32_t id = et.engine->schedule_timer(t, probe, 0);
    probe->fn = [&](Timer* fired) {
        if (fired->get_count() == 2) {
            Event_Arg arg = 77;
            // Cancelling from inside the firing returns 0 and overwrites the 77 with the timer's
            // argument, 0 as scheduled.
            EXPECT_EQ(et.engine->cancel_timer(id, &arg), 0);
            EXPECT_EQ(arg, 0u);
        }
    };
    et.start();
    ASSERT_TRUE(wait_for([&] { return probe->count.load() >= 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(et.stop());
    // The timer stopped after its second firing, and the engine let go of it, so a later cancel
    // finds nothing.
    EXPECT_EQ(t->get_count(), 2);
    EXPECT_EQ(t->ref_count(), 1u);
    EXPECT_EQ(et.engine->cancel_timer(id), -1);
    t->remove_ref();
    probe->remove_ref();
}

// An object whose events run a function (on the engine thread).
class Event_Fn : public Object {
public:
    std::function<void()> fn;
    int handle_event(Event*, Event_Arg) override {
        if (fn) fn();
        return 0;
    }
};

// A timer's handler posts an event; that event, dispatched before the firing has ended,
// cancels the timer (which lets it go) and then a walk of the timer queue runs (as an
// object's detach does): the walk must not meet the released timer.
TEST(EventEngineTest, TimerCancelledByAnEventOfItsOwnFiringLeavesTheQueueClean) {
    Engine_Thread et;
    auto* probe = new Timer_Probe;
    auto* other = new Timer_Probe;
    auto* canceller = new Event_Fn;
    Event_Type type;
    auto* t = new Timer(Time_Value::from_msec(5), Time_Value::from_msec(5), 7);
    int32_t id = et.engine->schedule_timer(t, probe, 0);
    t->remove_ref();  // the engine's reference is the only one
    // A long-period timer on another object keeps a second entry in the queue for the detach walk.
    auto* spare = new Timer(Time_Value::from_sec(60), Time_Value::from_sec(60), 8);
    et.engine->schedule_timer(spare, other, 0);
    spare->remove_ref();
    std::atomic<bool> done{false};
    canceller->fn = [&] {
        EXPECT_EQ(et.engine->cancel_timer(id), 0);
        et.engine->detach_handler(other);
        done.store(true);
    };
    probe->fn = [&](Timer* fired) {
        if (fired->get_count() == 1) {
            auto* e = new Event(type);
            et.engine->queue_event(e, canceller, 0);
            e->remove_ref();
        }
    };
    et.start();
    ASSERT_TRUE(wait_for([&] { return done.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(et.stop());
    // Only one firing: the cancel took effect before the next period.
    EXPECT_EQ(probe->count.load(), 1);
    EXPECT_EQ(et.engine->cancel_timer(id), -1);
    canceller->remove_ref();
    other->remove_ref();
    probe->remove_ref();
}

// Number of firings that came right after the one before (no wait between).
int back_to_back(const std::vector<int64_t>& at, size_t from, int64_t gap_ms) {
    int n = 0;
    // Example: times 0, 50 and 55 with a 15 ms gap give 1.
    for (size_t i = from + 1; i < at.size(); ++i)
        if (at[i] - at[i - 1] < gap_ms) ++n;
    return n;
}

TEST(EventEngineTest, PeriodicCatchUpIsBounded) {
    struct Case {
        int stall_ms;
        int min_quick, max_quick;
    } cases[] = {
        // Upper bounds leave room for a loaded machine, where late natural firings also
        // land back to back; an unbounded catch-up after 30 missed periods fires every
        // remaining one of the 12 at once.
        {175, 2, 7},   // 3.5 periods late: catches up the missed firings
        {1500, 0, 7},  // 30 periods late: skips to the latest slot
    };
    for (const Case& c : cases) {
        Engine_Thread et;
        auto* probe = new Timer_Probe;
        auto* t = new Timer(Time_Value::from_msec(50), Time_Value::from_msec(50), 5);
        et.engine->schedule_timer(t, probe, 0);
        // The first firing blocks the engine thread for stall_ms, so later periods are missed.
        probe->fn = [&](Timer* fired) {
            if (fired->get_count() == 1) std::this_thread::sleep_for(std::chrono::milliseconds(c.stall_ms));
        };
        et.start();
        ASSERT_TRUE(wait_for([&] { return probe->count.load() >= 12; }, 10000));
        ASSERT_TRUE(et.stop());
        // Gaps under 15 ms, well below the 50 ms period, are counted as catch-up firings.
        int quick = back_to_back(probe->at_ms, 0, 15);
        EXPECT_GE(quick, c.min_quick) << c.stall_ms;
        EXPECT_LE(quick, c.max_quick) << c.stall_ms;
        // t is released only after the stop, since the test kept its own reference while the
        // engine ran.
        t->remove_ref();
        probe->remove_ref();
    }
}

TEST(EventEngineTest, DetachLeavesNoEventNoTimerForTheObject) {
    Engine_Thread et;
    std::vector<std::string> log;
    auto* gone = new Recorder("gone", &log);
    auto* probe = new Timer_Probe;
    Event_Type type;
    et.engine->register_handler(type, gone, 0);
    for (int i = 0; i < 2; ++i) {
        auto* t = new Timer(Time_Value::from_msec(30), Time_Value::from_msec(30), 1);
        et.engine->schedule_timer(t, gone, 0);
        t->remove_ref();
    }
    et.start();
    std::atomic<bool> done{false};
    et.call([&] {
        for (int i = 0; i < 2; ++i) {
            auto* e = new Event(type);
            et.engine->queue_event(e, gone, 1);
            e->remove_ref();
        }
        // detach_handler must drop the queued events, both timers, the type registration and the
        // close registration.
        et.engine->add_close_handler(gone);
        et.engine->detach_handler(gone);
        auto* e = new Event(type);
        et.engine->queue_event(e, nullptr, 2);  // type delivery: nobody left
        e->remove_ref();
        done.store(true);
    });
    ASSERT_TRUE(wait_for([&] { return done.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(et.stop());
    EXPECT_TRUE(log.empty());
    // Only the test's own reference remains, so the engine holds nothing for the detached object.
    EXPECT_EQ(gone->ref_count(), 1u);
    gone->remove_ref();
    probe->remove_ref();
}

TEST(EventEngineTest, StopTellsCloseHandlersAndDeliversWhatWasPosted) {
    Engine_Thread et;
    std::vector<std::string> log;
    std::mutex log_lock;
    auto* closer = new Recorder("closer", &log);
    et.engine->add_close_handler(closer);
    // Adding the same close handler twice is refused with -1.
    EXPECT_EQ(et.engine->add_close_handler(closer), -1);
    Event_Type type;
    auto* r = new Recorder("r", &log);
    et.engine->register_handler(type, r, 0);
    struct Closing : Object {
        std::vector<std::string>* log;
        void handle_close() override { log->push_back("closed"); }
    };
    auto* closing = new Closing;
    closing->log = &log;
    et.engine->add_close_handler(closing);
    et.start();
    auto* e = new Event(type);
    et.engine->post(e, 5);
    e->remove_ref();
    ASSERT_TRUE(et.stop());
    // The posted event is delivered before the stop completes, and the close handlers run after
    // it. closer adds nothing to the log.
    EXPECT_EQ(log, (std::vector<std::string>{"r event:5", "closed"}));
    closing->remove_ref();
    closer->remove_ref();
    r->remove_ref();
}

TEST(EventEngineTest, WatchdogReportsAFreeze) {
    Engine_Thread et;
    et.start();
    testing::internal::CaptureStdout();
    std::atomic<bool> done{false};
    // Lets the engine loop settle before it is blocked.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    et.call([&] {
        // Blocking the engine thread for 450 ms makes the watchdog print its freeze report, which
        // is captured from stdout.
        std::this_thread::sleep_for(std::chrono::milliseconds(450));
        done.store(true);
    });
    ASSERT_TRUE(wait_for([&] { return done.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    ASSERT_TRUE(et.stop());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("*  FREEZING LAST FOR "), std::string::npos) << out;
}

TEST(EventEngineTest, ProcessWideEngineIsCountedAndForgotten) {
    // Acquires are counted: the second acquire returns the same engine, and only the second
    // release makes get_event_engine return null.
    Event_Engine* e = acquire_event_engine();
    EXPECT_EQ(get_event_engine(), e);
    EXPECT_EQ(acquire_event_engine(), e);
    release_event_engine();
    EXPECT_EQ(get_event_engine(), e);
    release_event_engine();
    EXPECT_EQ(get_event_engine(), nullptr);
}

}  // namespace
