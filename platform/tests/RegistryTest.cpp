#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/Registry.h"

namespace fs = std::filesystem;
using tav::RegistryHive;
using tav::RegistryKey;

namespace {

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("tav-reg-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        setenv("TAV_REGISTRY_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("TAV_REGISTRY_DIR");
        std::error_code ec;
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
};

}  // namespace

TEST_F(RegistryTest, ValuesRoundTripThroughTheExportFile) {
    RegistryKey key;
    ASSERT_EQ(key.Create(RegistryHive::LocalMachine, "SOFTWARE\\TA.V\\Q507"), 0);
    const std::string tricky = "C:\\dir \"quoted\" 中文";
    ASSERT_EQ(key.SetString("AppPath", tricky), 0);
    ASSERT_EQ(key.SetString("Lines", "one\ntwo"), 0);
    ASSERT_EQ(key.SetString("", "default"), 0);
    ASSERT_EQ(key.SetDword("Count", 0xA5), 0);
    ASSERT_EQ(key.SetString("apppath", tricky + "!"), 0);  // names ignore case: replaces

    RegistryKey again;
    ASSERT_EQ(again.Open(RegistryHive::LocalMachine, "software\\ta.v\\q507"), 0);
    std::string s;
    uint32_t d = 0;
    EXPECT_EQ(again.GetString("AppPath", &s), 0);
    EXPECT_EQ(s, tricky + "!");
    EXPECT_EQ(again.GetString("Lines", &s), 0);
    EXPECT_EQ(s, "one\ntwo");
    EXPECT_EQ(again.GetString("", &s), 0);
    EXPECT_EQ(s, "default");
    EXPECT_EQ(again.GetDword("Count", &d), 0);
    EXPECT_EQ(d, 0xA5u);
    EXPECT_EQ(again.GetString("Missing", &s), ENOENT);
    EXPECT_EQ(again.GetString("Count", &s), EINVAL);

    const std::string file = Slurp(tav::RegistryHiveFile(RegistryHive::LocalMachine));
    EXPECT_EQ(file.rfind("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\n"
                         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\TA.V]\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\TA.V\\Q507]\n"
                         "@=\"default\"\n",
                         0),
              0u)
        << file;
    EXPECT_NE(file.find("\"AppPath\"=\"C:\\\\dir \\\"quoted\\\" 中文!\"\n"), std::string::npos) << file;
    EXPECT_NE(file.find("\"Count\"=dword:000000a5\n"), std::string::npos) << file;
    EXPECT_NE(file.find("\"Lines\"=hex(1):6f,00,6e,00,65,00,0a,00,74,00,77,00,6f,00\n"), std::string::npos) << file;
    // The other hives are untouched.
    EXPECT_FALSE(fs::exists(tav::RegistryHiveFile(RegistryHive::ClassesRoot)));
}

TEST_F(RegistryTest, OpenFailsForMissingKeysAndDeleteTakesSubKeysOnly) {
    RegistryKey key;
    EXPECT_EQ(key.Open(RegistryHive::CurrentUser, "A\\B"), ENOENT);
    EXPECT_FALSE(key.IsOpen());
    EXPECT_EQ(key.Create(RegistryHive::CurrentUser, "A\\\\B"), EINVAL);
    ASSERT_EQ(key.Create(RegistryHive::CurrentUser, "A\\B\\C"), 0);
    ASSERT_EQ(key.SetString("x", "1"), 0);
    RegistryKey sibling;
    ASSERT_EQ(sibling.Create(RegistryHive::CurrentUser, "A\\BC"), 0);
    ASSERT_EQ(sibling.SetString("y", "2"), 0);

    EXPECT_EQ(tav::RegistryDeleteKey(RegistryHive::CurrentUser, "a\\b"), 0);
    EXPECT_EQ(tav::RegistryDeleteKey(RegistryHive::CurrentUser, "A\\B"), ENOENT);
    RegistryKey probe;
    EXPECT_EQ(probe.Open(RegistryHive::CurrentUser, "A\\B\\C"), ENOENT);
    ASSERT_EQ(probe.Open(RegistryHive::CurrentUser, "A\\BC"), 0);
    std::string s;
    EXPECT_EQ(probe.GetString("y", &s), 0);
    EXPECT_EQ(probe.DeleteValue("Y"), 0);
    EXPECT_EQ(probe.GetString("y", &s), ENOENT);
}

TEST_F(RegistryTest, ARootThatCannotBeWrittenRefusesAndChangesNothing) {
    // A folder below a plain file cannot be made, even by root.
    fs::create_directories(dir_);
    std::ofstream(dir_ / "file") << "x";
    setenv("TAV_REGISTRY_DIR", (dir_ / "file" / "registry").c_str(), 1);
    RegistryKey key;
    EXPECT_NE(key.Create(RegistryHive::LocalMachine, "SOFTWARE\\TA.V"), 0);
    EXPECT_FALSE(key.IsOpen());

    // A hive file without write permission is read-only.
    setenv("TAV_REGISTRY_DIR", dir_.c_str(), 1);
    ASSERT_EQ(key.Create(RegistryHive::ClassesRoot, "q507"), 0);
    ASSERT_EQ(key.SetString("", "before"), 0);
    const std::string file = tav::RegistryHiveFile(RegistryHive::ClassesRoot);
    const std::string content = Slurp(file);
    ASSERT_EQ(chmod(file.c_str(), 0444), 0);
    EXPECT_EQ(key.SetString("", "after"), EACCES);
    RegistryKey other;
    EXPECT_EQ(other.Create(RegistryHive::ClassesRoot, "q507\\shell"), EACCES);
    EXPECT_EQ(Slurp(file), content);
    std::string s;
    EXPECT_EQ(key.GetString("", &s), 0);
    EXPECT_EQ(s, "before");
}

TEST_F(RegistryTest, AFileItCannotReadFullyIsNeverOverwrittenAndOtherTypesAreKept) {
    fs::create_directories(dir_);
    const std::string file = tav::RegistryHiveFile(RegistryHive::CurrentUser);
    std::ofstream(file) << "Windows Registry Editor Version 5.00\r\n\r\n"
                           "[HKEY_CURRENT_USER\\Env]\r\n"
                           "\"Path\"=hex(2):25,00,50,00,\\\r\n  41,00,00,00\r\n"
                           "\"Name\"=\"v\"\r\n";
    RegistryKey key;
    ASSERT_EQ(key.Open(RegistryHive::CurrentUser, "Env"), 0);
    ASSERT_EQ(key.SetDword("N", 7), 0);
    const std::string rewritten = Slurp(file);
    EXPECT_NE(rewritten.find("\"Path\"=hex(2):25,00,50,00,41,00,00,00\n"), std::string::npos) << rewritten;
    std::string s;
    EXPECT_EQ(key.GetString("Name", &s), 0);
    EXPECT_EQ(s, "v");

    std::ofstream(file, std::ios::app) << "garbage line\n";
    const std::string damaged = Slurp(file);
    EXPECT_EQ(key.SetDword("N", 8), EBADMSG);
    EXPECT_EQ(Slurp(file), damaged);
}

TEST_F(RegistryTest, TwoProcessesWritingAtOnceLoseNothing) {
    constexpr int kWrites = 60;
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
        children[c] = fork();
        ASSERT_GE(children[c], 0);
        if (children[c] == 0) {
            RegistryKey key;
            int failures = key.Create(RegistryHive::LocalMachine, "SOFTWARE\\Shared") != 0;
            for (int i = 0; i < kWrites; ++i)
                failures += key.SetDword("p" + std::to_string(c) + "_" + std::to_string(i), static_cast<uint32_t>(i)) != 0;
            _exit(failures == 0 ? 0 : 1);
        }
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    RegistryKey key;
    ASSERT_EQ(key.Open(RegistryHive::LocalMachine, "SOFTWARE\\Shared"), 0);
    for (int c = 0; c < 2; ++c) {
        for (int i = 0; i < kWrites; ++i) {
            uint32_t v = 999;
            EXPECT_EQ(key.GetDword("p" + std::to_string(c) + "_" + std::to_string(i), &v), 0) << c << " " << i;
            EXPECT_EQ(v, static_cast<uint32_t>(i));
        }
    }
    EXPECT_FALSE(fs::exists(tav::RegistryHiveFile(RegistryHive::LocalMachine) + ".tmp"));
}
