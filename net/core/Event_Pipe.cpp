/*
 * Implements the wake-up channel with a non-blocking eventfd: push queues an event under the lock
 * and then adds one to the counter, and take_all reads the counter back to zero before draining
 * the queue into the caller's deque.
 */
#include "net/core/Event_Pipe.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

Event_Pipe::Event_Pipe() {
    fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd_ == -1) log_trace("!!! fatal error: can not open pipe for event engine");
}

Event_Pipe::~Event_Pipe() {
    std::deque<Event*> left;
    {
        std::lock_guard guard(lock_);
        closed_ = true;
        left.swap(queue_);
    }
    // Each leftover event still holds the reference its poster handed over, so it is released
    // here, outside the lock.
    for (Event* e : left) e->remove_ref();
    if (fd_ != -1) ::close(fd_);
}

int Event_Pipe::push(Event* event) {
    {
        std::lock_guard guard(lock_);
        if (fd_ == -1 || closed_) return -1;
        queue_.push_back(event);
    }
    uint64_t one = 1;
    // The counter only saturates after 2^64-2 unread wake-ups; a wake-up is
    // pending then anyway.
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    return 0;
}

void Event_Pipe::take_all(std::deque<Event*>& out) {
    uint64_t count = 0;
    // Reading before taking the lock means a push that lands after the read writes again, so its
    // event always finds a pending wake-up.
    while (::read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
    std::lock_guard guard(lock_);
    while (!queue_.empty()) {
        out.push_back(queue_.front());
        queue_.pop_front();
    }
}

void Event_Pipe::close() {
    std::lock_guard guard(lock_);
    closed_ = true;
}
