#pragma once
// Waiting for a helper process of a test (a test double, an outside tool, the program under
// test) to signal that it is ready: a printed port, a port file, a window. The limit is
// generous, so that a slow start on a loaded machine never fails a test, and the wait ends
// at once when the helper has ended.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace tavtest {

// How long a test waits for a helper to become ready or to answer.
inline constexpr int kHelperWaitMs = 120000;

// True while the child pid has not ended. The child is not reaped, so its owner can still
// collect its exit status.
inline bool HelperRunning(pid_t pid) {
    if (pid <= 0) return false;
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno != EINTR) return false;
    }
    return info.si_pid == 0;
}

// Polls ready() until it holds (true), or the helper ends or the limit passes (false).
inline bool WaitHelperReady(pid_t pid, const std::function<bool()>& ready, int limitMs = kHelperWaitMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    for (;;) {
        if (ready()) return true;
        // Once more after it ended: it may have signalled just before.
        if (!HelperRunning(pid)) return ready();
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Polls ready() until it holds (true) or the limit passes (false), for what another thread
// or a detached process brings about.
inline bool WaitUntil(const std::function<bool()>& ready, int limitMs = kHelperWaitMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    for (;;) {
        if (ready()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The positive port number in a file a helper wrote, or 0.
inline int ReadPortFile(const std::string& path) {
    std::ifstream in(path);
    int port = 0;
    return (in >> port) && port > 0 && port < 65536 ? port : 0;
}

// The threads of this process.
inline int ThreadCount() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// The thread count once it holds still: a joined thread can stay listed for a moment while
// the kernel finishes it.
inline int SettledThreadCount() {
    int last = ThreadCount();
    for (int i = 0, same = 0; i < 200 && same < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const int now = ThreadCount();
        same = now == last ? same + 1 : 0;
        last = now;
    }
    return last;
}

// Whether the thread count comes to `expected` within the limit.
inline bool WaitThreadCount(int expected, int limitMs = kHelperWaitMs) {
    return WaitUntil([&] { return ThreadCount() == expected; }, limitMs);
}

}  // namespace tavtest
