#pragma once
// An auto-reset event: a set with no waiter stays set until one wait takes it;
// one set releases one waiter.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tav {

class AutoResetEvent {
public:
    explicit AutoResetEvent(bool initiallySet = false) : set_(initiallySet) {}
    AutoResetEvent(const AutoResetEvent&) = delete;
    AutoResetEvent& operator=(const AutoResetEvent&) = delete;

    // Notifies under the lock: a waiter that owns the event may free it as soon as Wait returns.
    void Set() {
        std::lock_guard lock(mutex_);
        set_ = true;
        cv_.notify_one();
    }
    void Reset() {
        std::lock_guard lock(mutex_);
        set_ = false;
    }
    // Waits until set or the time-out passes; timeoutMs < 0 waits for ever.
    // True when the event was taken (and is reset again).
    bool Wait(int timeoutMs = -1) {
        std::unique_lock lock(mutex_);
        if (timeoutMs < 0) {
            cv_.wait(lock, [this] { return set_; });
        } else if (!cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return set_; })) {
            return false;
        }
        set_ = false;
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool set_;
};

}  // namespace tav
