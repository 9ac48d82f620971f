#pragma once
// A periodic timer that runs its callback on one thread of its own, standing in for the
// 1 ms multimedia timer. Callbacks never overlap. A tick that comes due while the previous
// one still runs is skipped: the timer resynchronises to the next period boundary instead of
// calling back in a burst. Stop returns only after a running callback has ended.
//
// The callback may hold the timer when it knows that the next ticks would find nothing to do:
// the timer then sleeps until Wake, which runs the next tick at once and resumes the period.
//
// In manual mode no thread runs; a test calls Advance to run the ticks of the time it passes.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace tav {

class MmTimer {
public:
    enum class Mode { RealTime, Manual };

    explicit MmTimer(Mode mode = Mode::RealTime) : mode_(mode) {}
    ~MmTimer() { Stop(); }
    MmTimer(const MmTimer&) = delete;
    MmTimer& operator=(const MmTimer&) = delete;

    // False when already running, when periodMs is 0 or when the thread cannot be made.
    bool Start(unsigned periodMs, std::function<void()> callback);
    // Idempotent. Called from inside the callback it only ends the timer; the join then
    // happens at the next Stop from another thread or in the destructor.
    void Stop();
    bool IsRunning() const { return running_.load(std::memory_order_acquire); }
    Mode GetMode() const { return mode_; }

    // From inside the callback: after this tick, wait for Wake instead of the next period. A Wake
    // that came while the tick ran cancels it, so an event the tick may have missed is not lost.
    void Hold();
    // Any thread: a held timer runs its next tick at once (in manual mode: at the next tick
    // Advance passes); a timer that is not held goes on as it was.
    void Wake();

    // Manual mode: runs the ticks that fall in the next ms milliseconds on the calling thread;
    // ticks of a held timer pass without a callback until Wake.
    // Returns the number of callbacks run (0 when not running or not in manual mode).
    unsigned Advance(unsigned ms);

    uint64_t TicksRun() const { return ticksRun_.load(std::memory_order_relaxed); }
    uint64_t TicksSkipped() const { return ticksSkipped_.load(std::memory_order_relaxed); }

private:
    void ThreadMain();
    void RunTick();
    void RunTickLocked();  // with tickMutex_ held
    // After a tick: true when the tick asked for a hold and no Wake has come since it began.
    bool HoldRequested();
    // Real time: sleeps until Wake or Stop.
    void WaitForWake();

    const Mode mode_;
    unsigned periodMs_ = 1;
    std::function<void()> callback_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopRequested_{false};
    std::atomic<std::thread::id> callbackThread_{};  // the thread inside the callback, if any
    std::thread thread_;
    std::mutex controlMutex_;   // Start/Stop
    std::mutex tickMutex_;      // one callback at a time (manual mode may be driven from several threads)
    unsigned manualRemainder_ = 0;
    std::mutex wakeMutex_;
    std::condition_variable wakeCondition_;
    bool holdRequested_ = false;   // guarded by wakeMutex_, like the two below
    bool woken_ = false;           // a Wake since the current tick began
    bool held_ = false;            // the timer waits for Wake
    std::atomic<uint64_t> ticksRun_{0};
    std::atomic<uint64_t> ticksSkipped_{0};
};

}  // namespace tav
