// A whole file is replaced or left as it was; nothing else in its folder changes.
#include "common/AtomicFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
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
