// The updater's file work in process, with a clock that records its waits instead of
// waiting: the wait for the client, the failure path, escapes, and the journal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "updater/Updater.h"
#include "tav/UpdaterFiles.h"
#include "updater/tests/UpdaterTestSupport.h"

using namespace uptest;
using tav::updater::CUpdater;
using Outcome = tav::updater::CUpdater::Outcome;

namespace {

// Records each requested wait, in order, and returns at once. Tests compare the exact sequence of
// waits without any time passing.
class RecordingClock final : public tav::updater::Clock {
public:
    void SleepMs(int ms) override { sleeps.push_back(ms); }
    std::vector<int> sleeps;
};

// Each test gets a fresh temporary root with its own install folder, and TAV_INSTALL_DIR points
// there until TearDown clears it.
class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Folders made by Python and by the updater get the same modes.
        umask(022);
        root = MakeTempDir("updater");
        install = root + "/install";
        fs::create_directories(install);
        setenv("TAV_INSTALL_DIR", install.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("TAV_INSTALL_DIR");
        fs::remove_all(root);
    }
    // Runs the file work alone, without RunUpdater's client-window wait and program start, so
    // clock.sleeps holds only the waits of the file work. Each box is recorded as "caption: text".
    Outcome RunFiles() {
        CUpdater updater(install, clock, [this](const std::string& text, const std::string& caption) {
            boxes.push_back(caption + ": " + text);
        });
        return updater.Run();
    }
    // Every journal starts with the header line "tavupdate journal 1". Journal("") leaves a
    // journal that has only the header.
    void Journal(const std::string& lines) { WriteFile(install + "/update.journal", "tavupdate journal 1\n" + lines); }

    std::string root, install;
    RecordingClock clock;
    std::vector<std::string> boxes;
};

// One 100 ms wait follows each check that still sees the window, and a 1000 ms wait follows the
// first check that does not. With 3: checks 1 to 3 see the window (100, 100, 100), check 4 does
// not (1000). With -1 the window never goes: after 100 waits the updater gives up with a box and
// starts nothing.
TEST_F(UpdaterTest, WaitsForTheClientWindow) {
    struct Case {
        int windowChecks;  // how many checks still see the window; -1: it never goes
        std::vector<int> sleeps;
        bool started;
    } cases[] = {
        {0, {1000}, true},
        {3, {100, 100, 100, 1000}, true},
        {100, std::vector<int>(100, 100), true},
        {-1, std::vector<int>(100, 100), false},
    };
    // The hundred 100 ms waits are followed by the 1000 ms wait; they are joined here because the
    // initializer cannot combine them.
    cases[2].sleeps.push_back(1000);
    for (const Case& c : cases) {
        // Written fresh for each case because a case that starts the program leaves no manifest.
        // The manifest has no entries, so only the wait differs between cases.
        WriteFile(install + "/q507.tmp", "<updatefiles/>");
        clock.sleeps.clear();
        boxes.clear();
        int checks = 0;
        std::vector<std::string> started;
        tav::updater::UpdaterHooks hooks;
        hooks.clock = &clock;
        hooks.messageBox = [&](const std::string& text, const std::string& caption) {
            boxes.push_back(caption + ": " + text);
        };
        hooks.windowExists = [&](const std::string& title) {
            EXPECT_EQ(title, "TavMusic");
            // Counts every call. A negative limit makes each check see the window.
            return c.windowChecks < 0 || checks++ < c.windowChecks;
        };
        hooks.startProgram = [&](const std::string& program) {
            started.push_back(program);
            return true;
        };
        char arg0[] = "TavUpdate", arg1[] = "TavMusic";
        char* argv[] = {arg0, arg1, nullptr};
        // The exit code is 0 even when the updater gives up waiting.
        EXPECT_EQ(tav::updater::RunUpdater(2, argv, hooks), 0);
        EXPECT_EQ(clock.sleeps, c.sleeps) << c.windowChecks;
        if (c.started) {
            EXPECT_EQ(started, std::vector<std::string>{install + "/TavMusic"});
            EXPECT_TRUE(boxes.empty());
            EXPECT_FALSE(fs::exists(install + "/q507.tmp"));
        } else {
            EXPECT_TRUE(started.empty());
            EXPECT_EQ(boxes, std::vector<std::string>{"test: TavMusic"});
            EXPECT_TRUE(fs::exists(install + "/q507.tmp")) << "the update stays for a later run";
        }
    }
}

// In this scenario the replace step fails. The run restores the old files, shows one box and waits
// twice for 500 ms. The manifest is kept only as update.upx.
TEST_F(UpdaterTest, ReplaceFailureLeavesExactlyTheOldInstallation) {
    MakeTree(root, "failure");
    std::string manifest = ReadFile(install + "/q507.tmp");
    EXPECT_EQ(RunFiles(), Outcome::Restored);
    EXPECT_EQ(TakeSnapshot(install, {"update", "backup", "update.upx"}), TakeSnapshot(root + "/expect"))
        << Describe(TakeSnapshot(install));
    EXPECT_EQ(boxes, std::vector<std::string>{"Ravo系统提示: 系统升级失败, 文件正在被占用无法覆盖更新"});
    EXPECT_EQ(clock.sleeps, (std::vector<int>{500, 500}));
    EXPECT_TRUE(EmptyFolder(install + "/update"));
    EXPECT_TRUE(EmptyFolder(install + "/backup"));
    EXPECT_FALSE(fs::exists(install + "/update.journal"));
    EXPECT_FALSE(fs::exists(install + "/q507.tmp"));
    EXPECT_EQ(ReadFile(install + "/update.upx"), manifest);
}

// The outside tree holds four entries before the run, and the test checks they are unchanged after
// it. The backup folder must still be a real folder, not a link.
TEST_F(UpdaterTest, NothingOutsideTheInstallationChanges) {
    MakeTree(root, "escape");
    Snapshot outside = TakeSnapshot(root + "/outside");
    ASSERT_EQ(outside.size(), 4u);
    EXPECT_EQ(RunFiles(), Outcome::Restored);  // the linked folder cannot take its file
    EXPECT_EQ(TakeSnapshot(root + "/outside"), outside);
    EXPECT_EQ(TakeSnapshot(install, {"update", "backup", "update.upx"}), TakeSnapshot(root + "/expect"))
        << Describe(TakeSnapshot(install));
    EXPECT_FALSE(fs::is_symlink(install + "/backup"));
    EXPECT_TRUE(EmptyFolder(install + "/update"));
}

// A journal with only its header stands for an interrupted run. Saving sub/f.txt to backup/sub
// would write through the link into outside, so the old file stays, outside still holds only
// keep.txt, and one box appears.
TEST_F(UpdaterTest, TargetThatCannotBeSavedIsNotOverwritten) {
    // A killed run left its journal; the backup folder of "sub" is now a link.
    std::string outside = root + "/outside";
    WriteFile(outside + "/keep.txt", "outside\n");
    WriteFile(install + "/sub/f.txt", "old f\n");
    WriteFile(install + "/update/sub/f.txt", "new f\n");
    // cf39cc4e: CRC-32 of "new f\n".
    WriteFile(install + "/q507.tmp",
              "<updatefiles><file><updatedir>sub\\f.txt</updatedir><crc>cf39cc4e</crc></file></updatefiles>");
    fs::create_directories(install + "/backup");
    fs::create_directory_symlink(outside, install + "/backup/sub");
    Journal("");
    EXPECT_EQ(RunFiles(), Outcome::Restored);
    EXPECT_EQ(ReadFile(install + "/sub/f.txt"), "old f\n");
    EXPECT_EQ(TakeSnapshot(outside).size(), 1u);
    EXPECT_EQ(boxes.size(), 1u);
    EXPECT_FALSE(fs::exists(install + "/update.journal"));
}

TEST_F(UpdaterTest, JournalWithoutManifestOnlyCleansUp) {
    WriteFile(install + "/app.txt", "installed\n");
    WriteFile(install + "/update/sub/x.txt", "x");
    WriteFile(install + "/backup/app.txt", "saved");
    Journal("new sub/x.txt\n");
    EXPECT_EQ(RunFiles(), Outcome::Nothing);
    EXPECT_TRUE(EmptyFolder(install + "/update"));
    EXPECT_TRUE(EmptyFolder(install + "/backup"));
    EXPECT_FALSE(fs::exists(install + "/update.journal"));
    EXPECT_EQ(ReadFile(install + "/app.txt"), "installed\n");
}

// A "restore" line means a restore was under way. The journal's "new" paths, n and n/new.txt, are
// removed, half-written .tavnew copies go, and a.txt gets its backup back. Apart from backup and
// update, only a.txt remains.
TEST_F(UpdaterTest, InterruptedRestoreIsFinished) {
    WriteFile(install + "/a.txt", "new a\n");
    WriteFile(install + "/backup/a.txt", "old a\n");
    WriteFile(install + "/backup/a.txt.tavnew", "half a copy");
    WriteFile(install + "/n/new.txt", "created by the update\n");
    WriteFile(install + "/a.txt.tavnew", "half a copy");
    Journal("new n\nnew n/new.txt\nrestore\n");
    EXPECT_EQ(RunFiles(), Outcome::Restored);
    EXPECT_EQ(TakeSnapshot(install, {"backup", "update"}).size(), 1u) << Describe(TakeSnapshot(install));
    EXPECT_EQ(ReadFile(install + "/a.txt"), "old a\n");
    EXPECT_TRUE(EmptyFolder(install + "/backup"));
    EXPECT_FALSE(fs::exists(install + "/update.journal"));
}

// Restoring backup/sub/x.txt would go through the linked folder sub, so the restore fails. Exit
// code 1, nothing started, backup and journal kept for a later run, outside untouched.
TEST_F(UpdaterTest, FailedRestoreKeepsBackupAndJournalAndStartsNothing) {
    std::string outside = root + "/outside";
    WriteFile(outside + "/x.txt", "outside\n");
    fs::create_directory_symlink(outside, install + "/sub");
    WriteFile(install + "/backup/sub/x.txt", "old x\n");
    WriteFile(install + "/update/sub/x.txt", "new x\n");
    Journal("restore\n");
    tav::updater::UpdaterHooks hooks;
    hooks.clock = &clock;
    hooks.windowExists = [](const std::string&) { return false; };
    bool started = false;
    hooks.startProgram = [&](const std::string&) { return started = true; };
    char arg0[] = "TavUpdate", arg1[] = "TavMusic";
    char* argv[] = {arg0, arg1, nullptr};
    EXPECT_EQ(tav::updater::RunUpdater(2, argv, hooks), 1);
    EXPECT_FALSE(started);
    // Ten tries, 500 ms apart, after the usual second.
    std::vector<int> sleeps(9, 500);
    sleeps.insert(sleeps.begin(), 1000);
    EXPECT_EQ(clock.sleeps, sleeps);
    EXPECT_EQ(ReadFile(install + "/backup/sub/x.txt"), "old x\n");
    EXPECT_TRUE(fs::exists(install + "/update.journal"));
    EXPECT_TRUE(EmptyFolder(install + "/update"));
    EXPECT_EQ(ReadFile(outside + "/x.txt"), "outside\n");
    EXPECT_EQ(TakeSnapshot(outside).size(), 1u);
}

}  // namespace

namespace {

// A journal line is a path only as a whole: one that holds a zero byte (a torn write) or
// another control character is skipped, and never stands for the path before it.
TEST_F(UpdaterTest, JournalPathWithControlCharactersRemovesNothing) {
    // Explicit lengths keep the zero bytes: "new lib\0/a.so\n" is 14 bytes, which a C string would
    // cut to 7. Each line differs from a valid "new lib/a.so" only by one control byte.
    const std::string lines[] = {
        std::string("new lib\0/a.so\n", 14),
        std::string("new lib/a.so\0.bak\n", 18),
        std::string("new lib/a.so\0\n", 14),
        "new lib/a.so\t\n",
        "new lib/a.so\x7F\n",
        "new lib\x1B/a.so\n",
        "new lib/a.so\r\n",
    };
    // For each line the installed lib/a.so keeps its content, and the journal is still removed.
    for (const std::string& line : lines) {
        SCOPED_TRACE(::testing::PrintToString(line));
        WriteFile(install + "/lib/a.so", "installed\n");
        Journal("restore\n" + line);
        EXPECT_EQ(RunFiles(), Outcome::Restored);
        EXPECT_EQ(ReadFile(install + "/lib/a.so"), "installed\n");
        EXPECT_FALSE(fs::exists(install + "/update.journal"));
    }
    // The same path without the stray byte is this update's and goes.
    Journal("restore\nnew lib/a.so\n");
    // With the same journal line and no stray byte, the file counts as created by this update and
    // is removed.
    EXPECT_EQ(RunFiles(), Outcome::Restored);
    EXPECT_FALSE(fs::exists(install + "/lib/a.so"));
}

}  // namespace
