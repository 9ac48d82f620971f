/*
 * Tests the password store file against coreutils and edge cases. The stored text is the
 * auto-login flag, the last user, then user and password pairs, each field ended by "\r", encoded
 * as UTF-16LE and then base64, in a file with mode 0600. Each test works in its own directory
 * under the temp path. FileText and WriteFile read and plant the exact bytes of q507.pi there, so
 * the tests can compare files with what iconv and base64 produce, or hand broken ones to Load.
 * Other cases cover a large store and a save cut short by a file-size limit.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/base/PasswordStroage.h"
#include "tests/TestFiles.h"

namespace fs = std::filesystem;

namespace {

// Returns the command's standard output; an unopened pipe gives an empty string.
std::string Shell(const std::string& cmd) {
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (p) pclose(p);
    return out;
}

class PasswordStore : public testing::Test {
protected:
    void SetUp() override {
        // The name carries the process id so that test processes running at once do not share a
        // directory. Any directory left by an earlier run is removed first.
        dir_ = fs::temp_directory_path() / ("tav-pi-" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string FileText() {
        std::ifstream in(dir_ / "q507.pi", std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    void WriteFile(const std::string& text) { std::ofstream(dir_ / "q507.pi", std::ios::binary) << text; }
    fs::path dir_;
};

}  // namespace

// The file is byte for byte what coreutils makes of the same text.
TEST_F(PasswordStore, FileMatchesIconvAndBase64) {
    CPasswordStroage store(dir_.string());
    store.autoLogin = true;
    store.lastUser = "张三";
    store.SetAt("张三", "密码123");
    ASSERT_TRUE(store.Save());
    std::string expected =
        Shell("printf '1\\r张三\\r张三\\r密码123\\r' | iconv -f UTF-8 -t UTF-16LE | base64 -w0");
    // An empty result means the pipeline produced nothing, so the test stops rather than compare
    // against it.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(FileText(), expected);

    struct stat st {};
    ASSERT_EQ(stat((dir_ / "q507.pi").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    CPasswordStroage back(dir_.string());
    back.Load();
    EXPECT_TRUE(back.autoLogin);
    EXPECT_EQ(back.lastUser, "张三");
    std::string pw;
    ASSERT_TRUE(back.Lookup("张三", &pw));
    EXPECT_EQ(pw, "密码123");
}

TEST_F(PasswordStore, ReadsWhatCoreutilsWrote) {
    // The file begins with "+ " ahead of the base64 text and must still load. The decoded text
    // repeats alice and gives bob an empty password. It ends with a "trail" field that has no
    // pair, which is why only 2 users are expected.
    WriteFile("+ " + Shell("printf '0\\rbob\\ralice\\rpw1\\rbob\\r\\ralice\\rpw2\\rtrail' | iconv -f UTF-8 -t "
                           "UTF-16LE | base64 -w0"));
    CPasswordStroage store(dir_.string());
    store.Load();
    EXPECT_FALSE(store.autoLogin);
    EXPECT_EQ(store.lastUser, "bob");
    EXPECT_EQ(store.Users().size(), 2u);
    std::string pw = "x";
    ASSERT_TRUE(store.Lookup("bob", &pw));
    EXPECT_EQ(pw, "") << "a user kept without a password";
    ASSERT_TRUE(store.Lookup("alice", &pw));
    EXPECT_EQ(pw, "pw2") << "a repeated user replaces the earlier entry";
}

TEST_F(PasswordStore, BrokenFilesGiveAnEmptyStore) {
    // Three inputs are tried: base64 broken by a newline, text that is not base64, and an empty
    // file. Each must load as an empty store with no last user.
    for (std::string text : {std::string("MQ0A\nYgBvAGIADQA="), std::string("not base64 at all!"), std::string()}) {
        WriteFile(text);
        CPasswordStroage store(dir_.string());
        store.Load();
        EXPECT_TRUE(store.Users().empty()) << text;
        EXPECT_EQ(store.lastUser, "");
    }
    // The store's directory does not exist at all here.
    CPasswordStroage none((dir_ / "missing").string());
    none.Load();
    EXPECT_TRUE(none.Users().empty());
}

// Many remembered users must all come back (the text is far beyond 256 UTF-16 units).
TEST_F(PasswordStore, LargeStoreReadsBackWhole) {
    CPasswordStroage store(dir_.string());
    store.lastUser = "user-039";
    // Names are padded to three digits: i = 7 gives "user-007" and i = 12 gives "user-012". The 40
    // users run from user-000 to user-039.
    for (int i = 0; i < 40; ++i) store.SetAt("user-" + std::string(i < 10 ? "00" : "0") + std::to_string(i), "密码" + std::to_string(i));
    ASSERT_TRUE(store.Save());
    // More than 1024 bytes of base64 holds more than 256 UTF-16 units, since each unit is 2 bytes
    // before encoding.
    ASSERT_GT(FileText().size(), 1024u);
    CPasswordStroage back(dir_.string());
    back.Load();
    EXPECT_EQ(back.Users(), store.Users());
    EXPECT_EQ(back.lastUser, "user-039");
}

// A save the disk does not take (here a file-size limit, which holds for root too) leaves
// the remembered users as they were, never an empty or half-written store.
TEST_F(PasswordStore, AFailedSaveKeepsTheOldStore) {
    CPasswordStroage store(dir_.string());
    store.lastUser = "alice";
    store.SetAt("alice", "secret");
    ASSERT_TRUE(store.Save());
    const std::string saved = FileText();
    for (int i = 0; i < 200; ++i) store.SetAt("user" + std::to_string(i), "password" + std::to_string(i));
    bool savedBig, rawWritten;
    {
        // The limit is the one-user file's size plus 100 bytes. The 200-user store and the raw
        // text of 4000 UTF-16 units (8000 bytes before base64) both go past it.
        tavtest::FileSizeLimit limit(saved.size() + 100);
        savedBig = store.Save();
        rawWritten = store.WriteRawText(std::u16string(4000, u'x'));
    }
    EXPECT_FALSE(savedBig);
    EXPECT_FALSE(rawWritten);
    EXPECT_EQ(FileText(), saved);
    // Exactly one entry remains in the directory: the old store, with no temporary file beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}
