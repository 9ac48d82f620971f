/*
 * Tests the INI profile reader and writer on a per-process temporary file: how values are found
 * and trimmed, how a buffer size cuts them, and how writes keep the rest of the file.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/Profile.h"

namespace fs = std::filesystem;

namespace {

class ProfileTest : public testing::Test {
protected:
    void SetUp() override {
        path_ = (fs::temp_directory_path() / ("tav-profile-" + std::to_string(getpid()) + ".ini")).string();
        fs::remove(path_);
    }
    void TearDown() override { fs::remove(path_); }
    void Write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
    std::string Read() {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string path_;
};

}  // namespace

TEST_F(ProfileTest, ReadRules) {
    Write("\xEF\xBB\xBF[Client]\r\n"
          "  VodURL  =  http://v/a?b=c  \r\n"
          "quoted=\"  spaced  \"\r\n"
          "single='x'\r\n"
          "half=\"open\r\n"
          "; comment=no\r\n"
          "Empty=\r\n"
          "dup=first\r\n"
          "dup=second\r\n"
          "num=12abc\r\n"
          "neg=-5\r\n"
          "[other]\r\n"
          "VodURL=wrong\r\n"
          "[client]\r\n"
          "late=1\r\n");
    struct Case {
        const char* section;
        const char* key;
        const char* expected;
    } cases[] = {
        {"Client", "VodURL", "http://v/a?b=c"},
        {"CLIENT", "vodurl", "http://v/a?b=c"},
        {"Client", "quoted", "  spaced  "},
        {"Client", "single", "x"},
        {"Client", "half", "\"open"},
        {"Client", "; comment", "def"},
        {"Client", "Empty", ""},
        {"Client", "dup", "first"},
        {"Client", "missing", "def"},
        {"Missing", "VodURL", "def"},
        {"Client", "late", "def"},  // only the first section of a name is read
    };
    // "def" shows where a key is not found; the cases show that sections and keys match regardless
    // of case, spaces are trimmed, only a matched pair of quotes is stripped, comment lines are
    // skipped and the first duplicate wins.
    for (const auto& c : cases)
        EXPECT_EQ(tav::ProfileGetString(c.section, c.key, "def", path_), c.expected) << c.section << "/" << c.key;

    // Integers take the leading number of the value; a value with no leading number gives 0, not
    // the default.
    EXPECT_EQ(tav::ProfileGetInt("Client", "num", 9, path_), 12);
    EXPECT_EQ(tav::ProfileGetInt("Client", "neg", 9, path_), -5);
    EXPECT_EQ(tav::ProfileGetInt("Client", "VodURL", 9, path_), 0);
    EXPECT_EQ(tav::ProfileGetInt("Client", "missing", 9, path_), 9);
    EXPECT_EQ(tav::ProfileGetString("Client", "x", "def", path_ + ".none"), "def");
}

TEST_F(ProfileTest, BufferSizeCutsWholeCharacters) {
    Write("[Client]\nlong=" + std::string(300, 'a') + "\nwide=房间房间\n");
    // The size counts a terminator, so 260 leaves 259 characters, and it counts characters, not
    // bytes: 3 keeps two of the four wide ones.
    EXPECT_EQ(tav::ProfileGetString("Client", "long", "", path_, 260), std::string(259, 'a'));
    EXPECT_EQ(tav::ProfileGetString("Client", "wide", "", path_, 3), "房间");
}

TEST_F(ProfileTest, WritingCreatesReplacesAndKeepsOtherLines) {
    ASSERT_TRUE(tav::ProfileWriteString("Client", "AutoDetect", "1", path_));
    // A new file is written with CRLF line ends.
    EXPECT_EQ(Read(), "[Client]\r\nAutoDetect=1\r\n");

    Write("; settings\n[Client]\nServerURL = http://s\nautodetect=0\n\n[Other]\nx=1\n");
    ASSERT_TRUE(tav::ProfileWriteString("client", "AutoDetect", "1", path_));
    ASSERT_TRUE(tav::ProfileWriteString("Client", "New", "房间", path_));
    ASSERT_TRUE(tav::ProfileWriteString("Third", "k", "v", path_));
    // An existing file keeps its line ends and comments; a replaced key takes the caller's
    // spelling, a new key goes after the section's last key line, before the blank line, and a new
    // section goes at the end.
    EXPECT_EQ(Read(),
              "; settings\n[Client]\nServerURL = http://s\nAutoDetect=1\nNew=房间\n\n[Other]\nx=1\n[Third]\nk=v\n");
    EXPECT_EQ(tav::ProfileGetString("Client", "new", "", path_), "房间");
}

TEST_F(ProfileTest, UnwritableFolderFails) {
    EXPECT_FALSE(tav::ProfileWriteString("Client", "k", "v", "/nonexistent/dir/TavMusic.ini"));
    // A failed write returns false and leaves errno set for the caller.
    EXPECT_NE(errno, 0);
}
