// A whole file is replaced or left as it was; nothing else in its folder changes.
#include "common/AtomicFile.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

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

// Files larger than limit cannot be written while it lives (SIGXFSZ ignored: the write
// fails with EFBIG instead), which fails a write for root as well.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit) {
        oldHandler_ = signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old_);
        rlimit small = old_;
        small.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &small);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        signal(SIGXFSZ, oldHandler_);
    }

private:
    rlimit old_{};
    sighandler_t oldHandler_;
};

class AtomicFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("tav-atomic-" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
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
