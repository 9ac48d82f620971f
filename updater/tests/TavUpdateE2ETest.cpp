// The real TavUpdate on installation folders made by Python; and the updater's main
// sequence killed with SIGKILL at every file change, then run again.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "platform/Instance.h"
#include "platform/Process.h"
#include "updater/tests/UpdaterTestSupport.h"

using namespace uptest;

namespace {

class TavUpdateE2E : public ::testing::Test {
protected:
    void SetUp() override {
        // Folders made by Python and by the updater get the same modes.
        umask(022);
        root = MakeTempDir("tavupdate");
        install = root + "/install";
        fs::create_directories(root + "/run");
        chmod((root + "/run").c_str(), 0700);
        env.Set("TAV_INSTALL_DIR", install);
        env.Set("XDG_RUNTIME_DIR", root + "/run");
        // Message boxes go to standard error.
        env.Unset("DISPLAY");
        env.Unset("WAYLAND_DISPLAY");
    }
    void TearDown() override { fs::remove_all(root); }

    // Starts TavUpdate in the background with its output in root/out.txt and root/err.txt.
    pid_t StartUpdater() {
        std::string out = root + "/out.txt", err = root + "/err.txt";
        return tav::Spawn("/bin/sh", {"-c", "exec \"$0\" TavMusic >\"$1\" 2>\"$2\"", TAVUPDATE, out, err});
    }

    struct Env {
        void Set(const std::string& k, const std::string& v) {
            Save(k);
            setenv(k.c_str(), v.c_str(), 1);
        }
        void Unset(const std::string& k) {
            Save(k);
            unsetenv(k.c_str());
        }
        void Save(const std::string& k) {
            const char* v = getenv(k.c_str());
            saved.emplace_back(k, v ? std::optional<std::string>(v) : std::nullopt);
        }
        ~Env() {
            for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
                if (it->second)
                    setenv(it->first.c_str(), it->second->c_str(), 1);
                else
                    unsetenv(it->first.c_str());
            }
        }
        std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    } env;
    std::string root, install;
};

TEST_F(TavUpdateE2E, AppliesExactlyTheGoodFilesAndStartsTheProgram) {
    MakeTree(root, "full");
    std::string manifest = ReadFile(install + "/q507.tmp");
    ASSERT_EQ(RunProgram({TAVUPDATE, "TavMusic"}, root + "/out.txt", root + "/err.txt"), 0) << ReadFile(root + "/err.txt");
    EXPECT_EQ(TakeSnapshot(install, {"update", "backup", "update.upx", "ran.txt"}), TakeSnapshot(root + "/expect"))
        << Describe(TakeSnapshot(install));
    EXPECT_TRUE(EmptyFolder(install + "/update"));
    EXPECT_TRUE(EmptyFolder(install + "/backup"));
    EXPECT_EQ(ReadFile(install + "/update.upx"), manifest);
    EXPECT_FALSE(fs::exists(install + "/q507.tmp"));
    EXPECT_FALSE(fs::exists(install + "/update.journal"));
    std::string out = ReadFile(root + "/out.txt");
    EXPECT_NE(out.find("pushback=[" + install + "/readme.txt]\n"), std::string::npos) << out;
    EXPECT_NE(out.find("pushback=[" + install + "/sub/data.bin]\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("new.txt"), std::string::npos) << "a new file has nothing saved: " << out;
    EXPECT_NE(out.find("run ={" + install + "/TavMusic}\r\n"), std::string::npos) << out;
    // The program was updated by a file without execute bits and still runs.
    EXPECT_TRUE(WaitFor([&] { return ReadFile(install + "/ran.txt") == "new\n"; }, 60000));
}

TEST_F(TavUpdateE2E, ClientWindowThatStaysStopsTheUpdate) {
    MakeTree(root, "full");
    Snapshot before = TakeSnapshot(install);
    tav::WindowBeacon window;
    ASSERT_TRUE(window.Open("TavMusic", [] {}));
    pid_t pid = StartUpdater();
    ASSERT_GT(pid, 0);
    int code = -1;
    // About ten seconds of polling; the window is held until the updater gave up.
    ASSERT_TRUE(tav::WaitProcess(pid, 60000, &code));
    window.Close();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(ReadFile(root + "/err.txt"), "test: TavMusic\n");
    EXPECT_EQ(ReadFile(root + "/out.txt"), "");
    EXPECT_EQ(TakeSnapshot(install), before);
}

TEST_F(TavUpdateE2E, ClientWindowThatClosesLetsTheUpdateGoOn) {
    MakeTree(root, "full");
    tav::WindowBeacon window;
    ASSERT_TRUE(window.Open("TavMusic", [] {}));
    pid_t pid = StartUpdater();
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    window.Close();
    int code = -1;
    ASSERT_TRUE(tav::WaitProcess(pid, 60000, &code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(ReadFile(root + "/err.txt"), "");
    EXPECT_FALSE(fs::exists(install + "/q507.tmp"));
    EXPECT_EQ(ReadFile(install + "/readme.txt"), ReadFile(root + "/expect/readme.txt"));
}

// Kills the updater at the n-th file change (0: never) and returns how it ended; with
// countFile the number of changes of a whole run is written there.
int RunDriver(const std::string& install, long killAt, const std::string& countFile = "") {
    std::vector<std::string> argv = {"/usr/bin/env", "LD_PRELOAD=" + std::string(KILL_PRELOAD),
                                     "TAV_INSTALL_DIR=" + install, "TAV_KILL_AT=" + std::to_string(killAt),
                                     // A preloaded library ahead of the sanitizer runtime is intended here.
                                     "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
    if (!countFile.empty()) argv.push_back("TAV_KILL_COUNT_FILE=" + countFile);
    argv.push_back(UPDATER_DRIVER);
    argv.push_back("NoSuchProgram");
    return RunProgram(argv);
}

int RunDriverPlain(const std::string& install) {
    return RunProgram({"/usr/bin/env", "TAV_INSTALL_DIR=" + install, UPDATER_DRIVER, "NoSuchProgram"});
}

bool HasTempFile(const std::string& dir) {
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.path().filename().string().find(".tavnew") != std::string::npos) return true;
    }
    return false;
}

void FreshCopy(const std::string& from, const std::string& to) {
    fs::remove_all(to);
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

// For every n up to a whole run's number of file changes: kill at n, run again, and
// the installation is exactly what an uninterrupted run leaves. In "torn" each run starts
// from a journal whose last line lacks its end and could pass for a file of the
// installation that no update made: it is still there at the end.
TEST_F(TavUpdateE2E, KilledAtAnyFileChangeAndRunAgainEndsLikeAWholeRun) {
    for (const char* scenario : {"full", "failure", "torn"}) {
        SCOPED_TRACE(scenario);
        std::string tree = root + "/" + scenario;
        MakeTree(tree, scenario);
        std::string templ = tree + "/install", work = tree + "/work";
        std::string manifest = ReadFile(templ + "/q507.tmp");

        FreshCopy(templ, work);
        ASSERT_EQ(RunDriver(work, 0, tree + "/count.txt"), 0);
        Snapshot whole = TakeSnapshot(work);
        long count = 0;
        std::ifstream(tree + "/count.txt") >> count;
        ASSERT_GT(count, 10);
        EXPECT_EQ(TakeSnapshot(work, {"update", "backup", "update.upx"}), TakeSnapshot(tree + "/expect"))
            << Describe(TakeSnapshot(work));

        for (long n = 1; n <= count; ++n) {
            FreshCopy(templ, work);
            ASSERT_EQ(RunDriver(work, n), 128 + SIGKILL) << "change " << n;
            ASSERT_EQ(RunDriverPlain(work), 0) << "change " << n;
            Snapshot after = TakeSnapshot(work);
            EXPECT_EQ(after, whole) << "killed at change " << n << " of " << count << "\n" << Describe(after);
            EXPECT_FALSE(HasTempFile(work)) << n;
            EXPECT_TRUE(EmptyFolder(work + "/update")) << n;
            EXPECT_TRUE(EmptyFolder(work + "/backup")) << n;
            EXPECT_FALSE(fs::exists(work + "/update.journal")) << n;
            EXPECT_EQ(ReadFile(work + "/update.upx"), manifest) << n;
            if (HasFailure()) break;
        }
    }
}

}  // namespace
