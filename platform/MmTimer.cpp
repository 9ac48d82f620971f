/*
 * Runs a callback every periodMs milliseconds on its own thread, or only when a test calls Advance
 * in manual mode. Every tick goes through RunTickLocked under tickMutex_, which clears the hold
 * and wake flags and records the calling thread so Stop can tell when it runs inside the callback.
 * The wakeMutex_ flags carry the hold protocol: Hold during a tick, HoldRequested after it,
 * WaitForWake until Wake or Stop. ThreadMain keeps an absolute deadline and jumps past the ticks
 * it was late for.
 */
#include "platform/MmTimer.h"

#include <cerrno>
#include <ctime>
#include <system_error>

#include "platform/Tick.h"

namespace tav {
namespace {

constexpr int64_t kNsPerMs = 1000000;

}  // namespace

bool MmTimer::Start(unsigned periodMs, std::function<void()> callback) {
    std::lock_guard control(controlMutex_);
    // A thread left unjoined by a Stop from inside the callback also blocks a restart until a Stop
    // from another thread joins it.
    if (periodMs == 0 || !callback || running_.load() || thread_.joinable()) return false;
    periodMs_ = periodMs;
    callback_ = std::move(callback);
    manualRemainder_ = 0;
    {
        std::lock_guard wake(wakeMutex_);
        holdRequested_ = woken_ = held_ = false;
    }
    stopRequested_.store(false);
    running_.store(true, std::memory_order_release);
    if (mode_ == Mode::Manual) return true;
    try {
        thread_ = std::thread([this] { ThreadMain(); });
    } catch (const std::system_error&) {
        running_.store(false);
        return false;
    }
    return true;
}

void MmTimer::Stop() {
    // The callback's own thread cannot join itself or take controlMutex_ that a waiting Stop may
    // hold, so it only sets the flags.
    if (callbackThread_.load() == std::this_thread::get_id()) {
        // From inside the callback: the timer ends after this tick.
        stopRequested_.store(true);
        running_.store(false, std::memory_order_release);
        return;
    }
    std::lock_guard control(controlMutex_);
    stopRequested_.store(true);
    running_.store(false, std::memory_order_release);
    {
        // Taking and releasing wakeMutex_ means a thread about to wait either sees stopRequested_
        // in its predicate or is already waiting when the notice comes.
        std::lock_guard wake(wakeMutex_);  // a held thread either sees the request or gets the notice
    }
    wakeCondition_.notify_all();
    if (thread_.joinable()) thread_.join();
    // A manual tick in progress on another thread ends before Stop returns.
    std::lock_guard tick(tickMutex_);
}

unsigned MmTimer::Advance(unsigned ms) {
    if (mode_ != Mode::Manual) return 0;
    unsigned ticks;
    {
        std::lock_guard tick(tickMutex_);
        unsigned total = manualRemainder_ + ms;
        // Example: period 10 ms, remainder 7 and ms 25 give total 32, so 3 ticks run and 2 ms
        // carry over.
        ticks = total / periodMs_;
        manualRemainder_ = total % periodMs_;
    }
    unsigned ran = 0;
    for (unsigned i = 0; i < ticks; ++i) {
        // The lock is taken per tick, so a Stop between ticks ends the loop at the running check.
        std::lock_guard tick(tickMutex_);
        if (!running_.load(std::memory_order_acquire)) break;
        {
            std::lock_guard wake(wakeMutex_);
            // A held timer without a Wake lets this tick pass without a callback and without
            // counting it.
            if (held_ && !woken_) continue;
        }
        RunTickLocked();
        std::lock_guard wake(wakeMutex_);
        held_ = holdRequested_ && !woken_;
        ++ran;
    }
    return ran;
}

void MmTimer::Hold() {
    std::lock_guard wake(wakeMutex_);
    holdRequested_ = true;
}

void MmTimer::Wake() {
    bool notify;
    {
        std::lock_guard wake(wakeMutex_);
        woken_ = true;
        notify = held_;
    }
    if (notify) wakeCondition_.notify_one();
}

bool MmTimer::HoldRequested() {
    std::lock_guard wake(wakeMutex_);
    held_ = holdRequested_ && !woken_;
    return held_;
}

void MmTimer::WaitForWake() {
    std::unique_lock wake(wakeMutex_);
    wakeCondition_.wait(wake, [this] { return woken_ || stopRequested_.load(std::memory_order_acquire); });
    held_ = false;
}

void MmTimer::ThreadMain() {
    const int64_t period = static_cast<int64_t>(periodMs_) * kNsPerMs;
    // Deadlines are absolute, so time spent in the callback does not push later ticks back.
    int64_t next = MonotonicNs() + period;
    while (!stopRequested_.load(std::memory_order_acquire)) {
        SleepUntilNs(next);
        if (stopRequested_.load(std::memory_order_acquire)) break;
        RunTick();
        if (HoldRequested()) {
            // The tick after a wake-up runs at once, without a sleep call, and the period
            // starts again from it.
            do {
                WaitForWake();
                if (stopRequested_.load(std::memory_order_acquire)) return;
                // The period restarts from the wake-up, so the next deadline is one period after
                // this tick.
                next = MonotonicNs();
                RunTick();
            } while (HoldRequested());
        }
        next += period;
        int64_t now = MonotonicNs();
        if (now >= next) {
            // Late: skip every tick that is already due and wait for the next boundary.
            int64_t missed = (now - next) / period + 1;
            ticksSkipped_.fetch_add(static_cast<uint64_t>(missed), std::memory_order_relaxed);
            next += missed * period;
        }
    }
}

void MmTimer::RunTick() {
    std::lock_guard tick(tickMutex_);
    RunTickLocked();
}

void MmTimer::RunTickLocked() {
    {
        std::lock_guard wake(wakeMutex_);
        // Clearing the flags at the start means only a Hold during this tick holds, and only a
        // Wake after it began cancels that Hold.
        holdRequested_ = woken_ = held_ = false;
    }
    // Stop compares this id to tell a call from inside the callback; it is reset once the callback
    // returns.
    callbackThread_.store(std::this_thread::get_id());
    callback_();
    callbackThread_.store(std::thread::id());
    ticksRun_.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace tav
