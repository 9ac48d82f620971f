// The client program.
#include <unistd.h>

#include <QApplication>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/app/TavMusicApp.h"
#include "client/web/WebEngine.h"

namespace {

// Once the program's own end is done (rooms stopped, the log written, settings saved, the web
// pages and their profile released), the browser engine tears itself down in the application's
// destructor: it finishes the stores it is still creating or writing (databases, journals,
// preferences), each synced to the disk. Right after the start, or on a machine whose disk is
// busy, that takes seconds of waiting for the disk while nothing is left on the screen. The
// engine gets this long; then the process ends without the rest, as the engine's stores survive
// an end at any moment (they survive a crash too).
constexpr auto kEngineTeardownLimit = std::chrono::seconds(1);

// Ends the process with the code when it has not been destroyed within the limit.
class EndWithin {
public:
    EndWithin(std::chrono::milliseconds limit, int code)
        : thread_([this, limit, code] {
              std::unique_lock lock(mutex_);
              if (!done_.wait_for(lock, limit, [this] { return finished_; })) _exit(code);
          }) {}
    ~EndWithin() {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        done_.notify_one();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    // The command line as given: QApplication takes its own options out of argv.
    std::vector<std::string> args(argv, argv + argc);
    std::vector<char*> original;
    for (auto& a : args) original.push_back(a.data());
    original.push_back(nullptr);

    // The browser engine learns the private schemes before the application exists.
    std::string sandbox = TurnSandboxOffForRoot();
    if (!sandbox.empty()) std::fprintf(stderr, "%s\n", sandbox.c_str());
    RegisterWebSchemes();
    // Declared before the application, so that it bounds the application's destruction.
    std::optional<EndWithin> engineTeardown;
    QApplication qt(argc, argv);
    int code;
    {
        CTavMusicApp app;
        if (!sandbox.empty()) app.m_strStartNote = sandbox;
        code = app.Run(static_cast<int>(args.size()), original.data());
    }
    std::fflush(nullptr);
    engineTeardown.emplace(kEngineTeardownLimit, code);
    return code;
}
