/*
 * Tests the Process helpers. The program path must equal its folder plus its file name, and
 * InstallFolder must take TAV_INSTALL_DIR without its trailing slash or fall back to the program
 * folder. Spawn must pass arguments and a working folder straight to the program, and WaitProcess
 * must report the exit code, time out, and give 128 plus the signal for a killed child. Spawning a
 * missing program must fail.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/HelperWait.h"
#include "platform/Process.h"

namespace fs = std::filesystem;

TEST(Process, ProgramPathAndFolder) {
    std::string path = tav::ProgramPath();
    EXPECT_EQ(path, tav::ProgramFolder() + "/" + tav::ProgramFileName());
    EXPECT_EQ(tav::ProgramFileName(), "platform_tests");
}

TEST(Process, InstallFolderFollowsEnvironment) {
    setenv("TAV_INSTALL_DIR", "/tmp/somewhere/", 1);
    EXPECT_EQ(tav::InstallFolder(), "/tmp/somewhere");
    unsetenv("TAV_INSTALL_DIR");
    EXPECT_EQ(tav::InstallFolder(), tav::ProgramFolder());
}

TEST(Process, SpawnPassesArgumentsWithoutShellAndReportsExitCode) {
    fs::path dir = fs::temp_directory_path() / ("tav-spawn-" + std::to_string(getpid()));
    fs::create_directories(dir);
    // A shell would expand these; as one argv entry they arrive unchanged.
    pid_t pid = tav::Spawn("/bin/sh", {"-c", "printf '%s' \"$1\" > out.txt; exit 7", "sh", "a b;$(echo x)*"},
                           dir.string());
    ASSERT_GT(pid, 0);
    int code = -1;
    ASSERT_TRUE(tav::WaitProcess(pid, 10000, &code));
    EXPECT_EQ(code, 7);
    std::ifstream in(dir / "out.txt");
    std::string got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(got, "a b;$(echo x)*");
    fs::remove_all(dir);
}

TEST(Process, WaitTimesOutAndSpawnFailsForMissingProgram) {
    pid_t pid = tav::Spawn("/bin/sleep", {"5"});
    ASSERT_GT(pid, 0);
    int code = 0;
    // A 50 ms wait on a 5 s sleep must give up; the child is then killed and reaped.
    EXPECT_FALSE(tav::WaitProcess(pid, 50, &code));
    kill(pid, SIGKILL);
    EXPECT_TRUE(tav::WaitProcess(pid, 5000, &code));
    EXPECT_EQ(code, 128 + SIGKILL);
    EXPECT_EQ(tav::Spawn("/nonexistent/program", {}), -1);
    EXPECT_FALSE(tav::SpawnDetached("/nonexistent/program", {}));
}

TEST(Process, DetachedChildRuns) {
    fs::path marker = fs::temp_directory_path() / ("tav-detached-" + std::to_string(getpid()));
    fs::remove(marker);
    ASSERT_TRUE(tav::SpawnDetached("/usr/bin/touch", {marker.string()}));
    EXPECT_TRUE(tavtest::WaitUntil([&] { return fs::exists(marker); }));
    fs::remove(marker);
}
