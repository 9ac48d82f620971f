/*
 * Tests the crash reporter by crashing forked children. Each child installs the reporter with a
 * name, version, folder and file list, replaces the list and then crashes. The parent checks the
 * signal that killed it and reads every file under the folder's "crash" subfolder as one text. One
 * child writes to a page mapped with no access; the other overflows the stack of a worker thread
 * that called CrashReportInstallThread first.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/CrashReport.h"

namespace fs = std::filesystem;

namespace {

// Recurses until the stack runs out; the check on pad keeps the compiler from proving it endless.
[[gnu::noinline]] int Recurse(int depth) {
    // Each call holds a kilobyte on the stack, so the stack runs out after a bounded depth.
    volatile char pad[1024];
    pad[0] = static_cast<char>(depth);
    if (pad[0] == 0 && depth < 0) return 0;
    // Adding pad[0] after the call keeps each frame live, so the recursion cannot become a loop.
    return Recurse(depth + 1) + pad[0];
}

// Runs crash() in a child that installed the reporter; returns the report text.
template <class F>
std::string ReportOfChild(const fs::path& dir, int expectedSignal, F crash) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The crash happens in a child so that only the child dies; the parent sees how it ended.
    pid_t child = fork();
    if (child == 0) {
        tav::CrashReportInfo info;
        info.appName = "Ravo客户端";
        info.appVersion = "1.50.0 build 1";
        info.folder = dir.string();
        info.files = {"/tmp/dummy.log"};
        // Exit code 3 on a failed install and 0 when crash() returns are normal exits, so the
        // parent's WIFSIGNALED check fails for either.
        if (!tav::CrashReportInstall(info)) _exit(3);
        tav::CrashReportSetFiles({"/tmp/dummy.log", dir.string() + "/log/TAV1.log"});
        crash();
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << "status " << status;
    if (WIFSIGNALED(status)) {
        EXPECT_EQ(WTERMSIG(status), expectedSignal);
    }
    std::string text;
    // No "crash" folder means no report, and the text stays empty.
    if (fs::exists(dir / "crash")) {
        for (const auto& e : fs::directory_iterator(dir / "crash")) {
            std::ifstream in(e.path());
            std::stringstream ss;
            ss << in.rdbuf();
            text += ss.str();
        }
    }
    return text;
}

}  // namespace

TEST(CrashReport, SegfaultWritesReportWithBacktraceAndFiles) {
    fs::path dir = fs::temp_directory_path() / ("tav-crash-" + std::to_string(getpid()));
    std::string text = ReportOfChild(dir, SIGSEGV, [] {
        // A write to a page without access: a real fault, also under the sanitizers.
        void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *static_cast<volatile int*>(page) = 1;
    });
    EXPECT_NE(text.find("application: Ravo客户端"), std::string::npos) << text;
    // Signal 11 is SIGSEGV on Linux.
    EXPECT_NE(text.find("signal: 11"), std::string::npos) << text;
    EXPECT_NE(text.find("backtrace:\n"), std::string::npos);
    EXPECT_NE(text.find("file: /tmp/dummy.log\n"), std::string::npos);
    EXPECT_NE(text.find("/log/TAV1.log"), std::string::npos) << "the replaced list is used";
    fs::remove_all(dir);
}

TEST(CrashReport, StackOverflowOnWorkerThreadIsReported) {
    fs::path dir = fs::temp_directory_path() / ("tav-overflow-" + std::to_string(getpid()));
    std::string text = ReportOfChild(dir, SIGSEGV, [] {
        std::thread worker([] {
            tav::CrashReportInstallThread();
            Recurse(0);
        });
        worker.join();
    });
    EXPECT_NE(text.find("signal: 11"), std::string::npos) << text;
    fs::remove_all(dir);
}
