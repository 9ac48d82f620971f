/*
 * Tests the shared data view and the engine: reads across a two-part view, node order and graph
 * changes made by commands between ticks, Stop waiting out a slow tick, release of waiting
 * posters, event order and the task manager's lifetime. Most engine tests use a manual timer, so
 * ticks run only through Timer().Advance on the test thread, while posts that wait come from
 * std::async threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "AudioRig.h"
#include "audio/VelaMediaShareData.h"
#include "audio/VelaSoundEngine.h"

namespace velamedia::test {
namespace {

using namespace std::chrono_literals;

// Counts its lifecycle calls and appends its id to a shared list each tick, so a test sees run
// order.
struct CountingNode : CVelaMediaNodeBase {
    CountingNode(std::vector<int>* order, int id) : order(order), id(id) {}
    int Open() override { ++opens; return 0; }
    int Start() override { ++starts; return 0; }
    int Stop() override { ++stops; return 0; }
    int OnTimer() override {
        if (order) order->push_back(id);
        return 0;
    }
    std::vector<int>* order;
    int id;
    int opens = 0, starts = 0, stops = 0;
};

TEST(ShareData, ReadsOwnedBuffersAndTwoPartViews) {
    uint8_t a[] = {1, 2, 3}, b[] = {4, 5};
    CVelaMediaShareData view;
    // Parts 1,2,3 and 4,5 read as one five-byte range.
    view.SetView(a, 3, b, 2);
    CVelaMediaShareData owned(8);
    std::memcpy(owned.Data(), "abcdef", 6);
    owned.SetLength(6);

    struct Case { CVelaMediaShareData* data; uint32_t n, offset; std::vector<uint8_t> expect; };
    // Each case reads up to n bytes from offset; the returned count is what was copied, so a read
    // past the end is shortened and one at the end gives 0.
    std::vector<Case> cases = {
        {&view, 10, 0, {1, 2, 3, 4, 5}},
        {&view, 2, 2, {3, 4}},        // across the seam
        {&view, 10, 4, {5}},
        {&view, 10, 5, {}},           // at the end
        {&view, 0, 0, {}},
        {&owned, 4, 3, {'d', 'e', 'f'}},
        {&owned, 4, 6, {}},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> out(16, 0xEE);
        uint32_t got = c.data->Read(c.n, c.offset, out.data());
        out.resize(got);
        EXPECT_EQ(out, c.expect) << "n=" << c.n << " offset=" << c.offset;
    }
    // A null destination reads nothing.
    EXPECT_EQ(view.Read(4, 0, nullptr), 0u);
    CVelaMediaShareData onlySecond;
    onlySecond.SetView(nullptr, 0, b, 2);  // no first part: nothing to read
    uint8_t out[4];
    EXPECT_EQ(onlySecond.Read(4, 0, out), 0u);
}

TEST(Engine, NodesRunInPathOrderAndCommandsChangeTheGraphBetweenTicks) {
    CVelaSoundEngine engine(tav::MmTimer::Mode::Manual);
    ASSERT_EQ(engine.Open(), 0);
    ASSERT_EQ(engine.Start(), 0);
    auto* path = new TestPath(&engine);
    std::vector<int> order;
    auto* first = new CountingNode(&order, 1);
    auto* second = new CountingNode(&order, 2);

    // PostAndWait blocks until a tick runs the command, so it posts from another thread while this
    // one advances the timer 1 ms at a time.
    auto attach = std::async(std::launch::async, [&] {
        return engine.PostAndWait(MediaCommand::kAttachPath, path);
    });
    while (attach.wait_for(1ms) != std::future_status::ready) engine.Timer().Advance(1);
    EXPECT_EQ(attach.get(), 0);
    EXPECT_EQ(path->State(), CVelaMediaPathBase::kStarted);

    // Nothing runs before the tick that executes the commands.
    EXPECT_EQ(engine.PostNoWait(MediaCommand::kAddNode, path, reinterpret_cast<intptr_t>(first)), 0);
    EXPECT_EQ(engine.PostNoWait(MediaCommand::kAddNode, path, reinterpret_cast<intptr_t>(second)), 0);
    EXPECT_TRUE(order.empty());
    // This tick runs the paths first, then the two add commands: the nodes are opened and started
    // but first run on the next ticks.
    engine.Timer().Advance(1);
    EXPECT_EQ(first->opens, 1);
    EXPECT_EQ(first->starts, 1);
    engine.Timer().Advance(2);
    // Two ticks, each running the nodes in the order they were added.
    EXPECT_EQ(order, (std::vector<int>{1, 2, 1, 2}));

    // Adding a node already there fails but opens it again.
    EXPECT_EQ(path->AddNode(first), -1);
    EXPECT_EQ(first->opens, 2);
    EXPECT_EQ(path->Nodes().size(), 2u);

    // Removing stops the node and leaves it to its owner.
    EXPECT_EQ(path->RemoveNode(first), 0);
    EXPECT_EQ(first->stops, 1);
    EXPECT_EQ(first->Path(), nullptr);
    order.clear();
    engine.Timer().Advance(1);
    EXPECT_EQ(order, (std::vector<int>{2}));
    delete first;

    EXPECT_EQ(engine.DetachPath(path), 0);  // stops and deletes the node still in it
    EXPECT_TRUE(path->Nodes().empty());
    delete path;
    engine.Stop();
}

TEST(Engine, StopReturnsOnlyAfterTheRunningTickEnded) {
    // Static so the local struct's OnTimer can reach them; reset at the start of each run.
    static std::atomic<bool> inside, slowDone;
    inside = false;
    slowDone = false;
    struct SlowNode : CVelaMediaNodeBase {
        int Open() override { return 0; }
        int Start() override { return 0; }
        int Stop() override { return 0; }
        int OnTimer() override {
            if (!slowDone) {
                inside = true;
                // Only the first tick is slowed, so Stop is called while that tick is inside
                // OnTimer.
                std::this_thread::sleep_for(50ms);
                slowDone = true;
            }
            return 0;
        }
    };
    CVelaSoundEngine engine;  // real 1 ms timer
    ASSERT_EQ(engine.Open(), 0);
    ASSERT_EQ(engine.Start(), 0);
    auto* path = new TestPath(&engine);
    path->AddNode(new SlowNode);
    ASSERT_EQ(engine.PostAndWait(MediaCommand::kAttachPath, path), 0);
    // Up to about 5 s for the real timer to reach the slow node.
    for (int i = 0; i < 5000 && !inside; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(inside);
    engine.Stop();  // also stops the path, which deletes the node
    // Stop waited for the slow tick to end before returning.
    EXPECT_TRUE(slowDone);
    delete path;
}

TEST(Engine, AWaitingPosterIsReleasedWhenTheEngineStops) {
    CVelaSoundEngine engine(tav::MmTimer::Mode::Manual);
    engine.Open();
    ASSERT_EQ(engine.Start(), 0);
    TestPath path(&engine);
    // No tick runs: the command stays queued until Stop releases its poster.
    auto waiting = std::async(std::launch::async, [&] { return engine.PostAndWait(MediaCommand::kAttachPath, &path); });
    // A command without wait is freed by the engine whether it runs or not.
    engine.PostNoWait(MediaCommand::kAttachPath, &path);
    // Nothing ticks, so the waiting poster is still blocked after 50 ms.
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    engine.Stop();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    // Stop failed the queued command: the poster got -1 and the path was never attached.
    EXPECT_EQ(waiting.get(), -1);
    EXPECT_EQ(path.State(), CVelaMediaPathBase::kNew);
    // After Stop nothing is queued or waited for.
    EXPECT_EQ(engine.PostAndWait(MediaCommand::kAttachPath, &path), -1);
    EXPECT_EQ(engine.PostNoWait(MediaCommand::kAttachPath, &path), -1);
}

TEST(Engine, EventsComeOutOldestFirstAndStopFreesTheRest) {
    CVelaSoundEngine engine(tav::MmTimer::Mode::Manual);
    engine.Open();
    engine.Start();
    engine.PostEvent(new MediaEvent{MediaEvent::kSongEnded});
    engine.PostEvent(new MediaEvent{MediaEvent::kDecodeError});
    engine.PostEvent(new MediaEvent{MediaEvent::kSongEnded});
    // The first event posted comes out first; the caller owns it.
    std::unique_ptr<MediaEvent> event(engine.PopEvent());
    ASSERT_TRUE(event);
    EXPECT_EQ(event->type, MediaEvent::kSongEnded);
    engine.Stop();
    // Stop deleted the two events still queued.
    EXPECT_EQ(engine.PopEvent(), nullptr);
}

TEST(Engine, TaskManagerRunsPostedTasksAndJoinsOnStop) {
    struct TaskNode : CVelaMediaNodeBase {
        int Open() override { return 0; }
        int Start() override { return 0; }
        int Stop() override { return 0; }
        int OnTimer() override { return 0; }
        int OnTask(void* task) override {
            // The value carried back by the promise shows the manager called OnTask with the
            // posted pointer.
            static_cast<std::promise<int>*>(task)->set_value(7);
            return 0;
        }
    } node;
    CVelaSoundEngine engine(tav::MmTimer::Mode::Manual);
    engine.Open();
    engine.Start();
    std::promise<int> done;
    // The task pointer is opaque to the manager and handed to the node's OnTask.
    ASSERT_TRUE(engine.TaskManager()->PostTask(&node, &done));
    auto result = done.get_future();
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(result.get(), 7);
    engine.Stop();
    // After Stop the task manager no longer runs and refuses new tasks.
    EXPECT_FALSE(engine.TaskManager()->IsRunning());
    EXPECT_FALSE(engine.TaskManager()->PostTask(&node, &done));
}

}  // namespace
}  // namespace velamedia::test
