// A whole file is replaced or left as it was; nothing else in its folder changes.
#include "common/AtomicFile.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "tests/TestFiles.h"

namespace fs = std::filesystem;

namespace {

using tavtest::FileSizeLimit;

std::string ReadText(const fs::path& path) { return tavtest::ReadFile(path.string()); }

std::set<std::string> Names(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

mode_t Mode(const fs::path& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

class AtomicFile : public ::testing::Test {
protected:
    void SetUp() override { dir = tavtest::MakeTempDir("atomic"); }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_F(AtomicFile, ReplacesTheWholeFileAndKeepsOrSetsItsMode) {
    fs::path file = dir / "list.xml";
    std::string bytes("first\0with a zero byte\r\n", 25);
    ASSERT_EQ(tav::WriteFileAtomically(file.string(), bytes), 0);
    EXPECT_EQ(ReadText(file), bytes);
    EXPECT_EQ(Mode(file), 0644u & ~static_cast<mode_t>(umask(umask(0))));

    chmod(file.c_str(), 0640);
    ASSERT_EQ(tav::WriteFileAtomically(file.string(), "second, shorter"), 0);
    EXPECT_EQ(ReadText(file), "second, shorter");
    EXPECT_EQ(Mode(file), 0640u);

    ASSERT_EQ(tav::WriteFileAtomically(file.string(), "", 0600, true), 0);
    EXPECT_EQ(ReadText(file), "");
    EXPECT_EQ(Mode(file), 0600u);
    EXPECT_EQ(Names(dir), std::set<std::string>{"list.xml"});
}

TEST_F(AtomicFile, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
    fs::path file = dir / "hive.reg";
    std::ofstream(file, std::ios::binary) << "old contents\n";
    {
        FileSizeLimit limit(4096);
        EXPECT_EQ(tav::WriteFileAtomically(file.string(), std::string(10000, 'x')), EFBIG);
    }
    EXPECT_EQ(ReadText(file), "old contents\n");
    EXPECT_EQ(Names(dir), std::set<std::string>{"hive.reg"});
    // A folder that is not there: nothing is made.
    EXPECT_EQ(tav::WriteFileAtomically((dir / "none" / "f").string(), "x"), ENOENT);
    EXPECT_EQ(Names(dir), std::set<std::string>{"hive.reg"});
}

// Any legal name and any legal path can be written and replaced: the temporary beside the
// target stays within the limits itself.
TEST_F(AtomicFile, LongestLegalNamesAndPathsWork) {
    // Three-byte characters after 0 to 2 letters: one of them has a character where the
    // name must be shortened.
    auto utf8Name = [](size_t letters) {
        std::string name(letters, 'x');
        while (name.size() + 3 <= NAME_MAX) name += "歌";
        return name;
    };
    fs::path deep = dir / "deep";
    while (deep.string().size() + 1 + 200 < PATH_MAX - 1 - 40) deep /= std::string(200, 'd');
    fs::create_directories(deep);
    fs::path names = dir / "names";
    fs::create_directory(names);
    const fs::path targets[] = {
        names / std::string(250, 'n'),
        names / std::string(NAME_MAX, 'n'),
        names / utf8Name(0),
        names / utf8Name(1),
        names / utf8Name(2),
        deep / std::string(PATH_MAX - 1 - deep.string().size() - 1, 'p'),  // the longest path
    };
    for (const fs::path& target : targets) {
        SCOPED_TRACE(target.string().size());
        ASSERT_LE(target.filename().string().size(), size_t(NAME_MAX));
        ASSERT_EQ(tav::WriteFileAtomically(target.string(), "first"), 0);
        ASSERT_EQ(tav::WriteFileAtomically(target.string(), "second"), 0);
        EXPECT_EQ(ReadText(target), "second");
        EXPECT_EQ(Names(target.parent_path()), std::set<std::string>{target.filename().string()});
        fs::remove(target);
    }
}

// In a folder that may be written but not read, the new file is in place once renamed,
// so the call reports success; the folder sync it cannot make is written to standard
// error. Run as another user than root, who may read any folder.
TEST_F(AtomicFile, FolderThatCannotBeSyncedAfterTheRenameIsNotAFailure) {
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::path folder = dir / "wx", file = folder / "TavMusic.ini", err = dir / "stderr.txt";
    fs::create_directory(folder);
    std::ofstream(file, std::ios::binary) << "old\n";
    chmod(file.c_str(), 0666);
    chmod(folder.c_str(), 0333);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (fd < 0 || dup2(fd, 2) < 0) _exit(200);
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(201);
        _exit(tav::WriteFileAtomically(file.string(), "new\n"));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    chmod(folder.c_str(), 0755);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << std::strerror(WEXITSTATUS(status));
    EXPECT_EQ(ReadText(file), "new\n");
    EXPECT_EQ(Names(folder), std::set<std::string>{"TavMusic.ini"});
    EXPECT_NE(ReadText(err).find(file.string()), std::string::npos) << ReadText(err);
}

// Writers racing on one file each leave one of their whole texts, never a mix.
TEST_F(AtomicFile, ConcurrentWritersNeverMix) {
    fs::path file = dir / "musiclist.xml";
    std::vector<std::string> texts;
    for (char c = 'a'; c < 'a' + 6; ++c) texts.push_back(std::string(100000, c));
    std::vector<std::thread> writers;
    for (const std::string& text : texts) {
        writers.emplace_back([&file, &text] {
            for (int i = 0; i < 20; ++i) EXPECT_EQ(tav::WriteFileAtomically(file.string(), text), 0);
        });
    }
    for (int i = 0; i < 200; ++i) {
        std::string now = ReadText(file);
        if (now.empty()) continue;  // not written yet
        EXPECT_NE(std::find(texts.begin(), texts.end(), now), texts.end()) << now.size();
    }
    for (auto& t : writers) t.join();
    EXPECT_EQ(Names(dir), std::set<std::string>{"musiclist.xml"});
}

}  // namespace
