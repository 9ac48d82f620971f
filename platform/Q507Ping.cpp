/*
 * Runs TCP connect probes behind the function table returned by KO_PingLibsFunc. Ping queues a
 * target for a single lazily started PingWorker thread. The thread takes targets in order, times a
 * non-blocking connect to the first resolved address and passes one record to the callback in
 * g_callback. An eventfd lets Stop end a connect wait at once. Stop also drops queued targets and
 * joins the thread, and a later Queue starts a new thread.
 */
#include "platform/Q507Ping.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "platform/CrashReport.h"
#include "platform/Tick.h"

namespace {

// Atomics, because SetCallback and PingSetTimeoutMs run on callers' threads while the worker reads
// these values.
std::atomic<PingResultCallback> g_callback{nullptr};
std::atomic<int> g_timeoutMs{3000};

class PingWorker {
public:
    ~PingWorker() { Stop(); }

    void Queue(std::string target) {
        std::lock_guard lock(mutex_);
        if (!thread_.joinable()) {
            stop_ = false;
            // A fresh eventfd comes with each new thread; Stop closes it after the join.
            wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            thread_ = std::thread([this] { Run(); });
        }
        queue_.push_back(std::move(target));
        ready_.notify_one();
    }

    void Stop() {
        std::thread thread;
        {
            std::lock_guard lock(mutex_);
            if (!thread_.joinable()) return;
            stop_ = true;
            queue_.clear();
            uint64_t one = 1;
            // Wakes a poll in WaitConnected, which would otherwise wait out the connect time
            // limit.
            if (wake_ >= 0) (void)!write(wake_, &one, sizeof one);
            ready_.notify_one();
            // The thread is moved out and joined after the lock is released, since Run takes
            // mutex_ and joining under it would deadlock.
            thread = std::move(thread_);
        }
        thread.join();
        std::lock_guard lock(mutex_);
        if (wake_ >= 0) close(wake_);
        wake_ = -1;
    }

private:
    void Run() {
        tav::CrashReportThreadScope crashScope;
        for (;;) {
            std::string target;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return stop_ || !queue_.empty(); });
                if (stop_) return;
                target = std::move(queue_.front());
                queue_.pop_front();
            }
            PingResultRecord record{};
            // The record is zeroed first, so copying at most 19 bytes keeps the host
            // zero-terminated; a longer target is cut to its first 19 characters.
            std::memcpy(record.host, target.data(), std::min(target.size(), sizeof record.host - 1));
            record.value = Probe(target);
            {
                std::lock_guard lock(mutex_);
                // A result that finishes after Stop is dropped, not delivered.
                if (stop_) return;
            }
            if (PingResultCallback callback = g_callback.load()) callback(&record, 1);
        }
    }

    int Probe(const std::string& target) {
        std::string host, port;
        if (!tav::PingSplitTarget(target, &host, &port)) return -1;
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        // PingSplitTarget has already checked that the port is all digits, so numeric service
        // lookup suffices.
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo* list = nullptr;
        // Timing starts before name resolution, so the value includes the lookup.
        int64_t start = tav::MonotonicNs();
        if (getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0 || !list) return -1;
        int result = -1;
        // Only the first resolved address is tried.
        int fd = socket(list->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd >= 0) {
            int rc = connect(fd, list->ai_addr, list->ai_addrlen);
            if (rc == 0) {
                result = Elapsed(start);
            } else if (errno == EINPROGRESS) {
                result = WaitConnected(fd, start);
            }
            close(fd);
        }
        freeaddrinfo(list);
        return result;
    }

    int WaitConnected(int fd, int64_t start) {
        // Example: with the 3000 ms limit, the deadline lies 3,000,000,000 ns after start; left
        // counts the remaining whole milliseconds.
        int64_t deadline = start + int64_t{g_timeoutMs.load()} * 1000000;
        for (;;) {
            int64_t left = (deadline - tav::MonotonicNs()) / 1000000;
            if (left <= 0) return -1;
            pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_, POLLIN, 0}};
            int n = poll(fds, 2, static_cast<int>(left));
            if (n < 0 && errno == EINTR) continue;
            // A timeout (n == 0) and a write to the eventfd both count as failure.
            if (n <= 0 || fds[1].revents) return -1;
            int error = 0;
            socklen_t length = sizeof error;
            // Writability only means the connect finished; SO_ERROR tells whether it succeeded or
            // was refused.
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return -1;
            return Elapsed(start);
        }
    }

    static int Elapsed(int64_t start) {
        // Whole milliseconds, clamped at 0.
        return static_cast<int>(std::max<int64_t>(0, (tav::MonotonicNs() - start) / 1000000));
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> queue_;
    std::thread thread_;
    bool stop_ = false;
    int wake_ = -1;
};

PingWorker& Worker() {
    // A function-local static is built on first use and destroyed at exit, when its destructor
    // stops the thread.
    static PingWorker worker;
    return worker;
}

void SetCallback(PingResultCallback callback) { g_callback = callback; }

void Ping(const char* target) { Worker().Queue(target ? target : ""); }

// Slot order follows PingFunctionTable: SetCallback first, then Ping.
PingFunctionTable g_table = {&SetCallback, &Ping};

}  // namespace

extern "C" PingFunctionTable* KO_PingLibsFunc() { return &g_table; }

namespace tav {

void PingShutdown() { Worker().Stop(); }

// Zero or a negative value restores the 3000 ms default.
void PingSetTimeoutMs(int ms) { g_timeoutMs = ms > 0 ? ms : 3000; }

}  // namespace tav

namespace tav {

bool PingSplitTarget(const std::string& target, std::string* host, std::string* port) {
    *port = "80";
    std::string rest = target;
    if (!rest.empty() && rest.front() == '[') {
        size_t close = rest.find(']');
        if (close == std::string::npos) return false;
        *host = rest.substr(1, close - 1);
        rest = rest.substr(close + 1);
        // A bracketed host without a port keeps the default: "[::1]" gives host "::1" and port
        // "80".
        if (rest.empty()) return !host->empty();
        if (rest.front() != ':') return false;
        *port = rest.substr(1);
    } else {
        size_t colon = rest.find(':');
        // Only a single colon splits host and port; unbracketed IPv6 text such as "::1" is taken
        // whole as the host, with port 80.
        if (colon != std::string::npos && rest.find(':', colon + 1) == std::string::npos) {
            *host = rest.substr(0, colon);
            *port = rest.substr(colon + 1);
        } else {
            *host = rest;
        }
    }
    if (host->empty() || port->empty() || port->size() > 5) return false;
    if (!std::all_of(port->begin(), port->end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    // At most five digits, so stoi cannot overflow; "99999" and "0" still fail the range check.
    int value = std::stoi(*port);
    return value > 0 && value <= 65535;
}

}  // namespace tav
