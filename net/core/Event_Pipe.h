#pragma once
// The engine's wake-up channel: an eventfd and a locked queue of posted events.
// Each queued event carries the reference its poster handed over; the lock is
// held only while events are moved.
#include <atomic>
#include <deque>

#include "net/core/Event.h"
#include "net/core/Trace.h"

class Event_Pipe {
public:
    Event_Pipe();
    ~Event_Pipe();
    Event_Pipe(const Event_Pipe&) = delete;
    Event_Pipe& operator=(const Event_Pipe&) = delete;

    bool is_open() const { return fd_ != -1 && !closed_; }
    // The handle the reactor watches for input.
    int handle() const { return fd_; }
    // Queues the event (and its reference); -1 when the channel is closed.
    int push(Event* event);
    // Moves every queued event into out and resets the wake-up.
    void take_all(std::deque<Event*>& out);
    // Refuses further pushes; queued events stay for a last take_all.
    void close();
    Thread_Lock& lock() { return lock_; }

private:
    int fd_ = -1;
    std::atomic<bool> closed_{false};
    std::deque<Event*> queue_;
    Thread_Lock lock_;
};
