/*
 * Exercises the file-backed registry layer through its public calls: each test points
 * TAV_REGISTRY_DIR at a fresh temporary folder, creates or opens keys, writes and reads values,
 * then inspects the hive file on disk with Slurp. The tests cover case-insensitive key and value
 * names, the text layout of the export file, refusal when the root cannot be written or the hive
 * is read-only, refusal to rewrite a hive the reader rejects, two processes writing at once, and
 * texts the format cannot hold.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/Registry.h"

namespace fs = std::filesystem;
using namespace std::string_literals;
using tav::RegistryHive;
using tav::RegistryKey;

namespace {

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder name joins the process id and the test's name, so separate test processes and
        // separate tests never share a folder; remove_all clears leftovers of an earlier run.
        dir_ = fs::temp_directory_path() /
               ("tav-reg-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        // The tests that change this variable mid-test expect the layer to read it on each call.
        setenv("TAV_REGISTRY_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("TAV_REGISTRY_DIR");
        std::error_code ec;
        // Gives the owner back full rights on the folder before removing it; errors go to ec, so
        // teardown does not throw even when the test never made the folder.
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
};

}  // namespace

TEST_F(RegistryTest, ValuesRoundTripThroughTheExportFile) {
    RegistryKey key;
    // Create makes every missing key on the path; the file check below expects SOFTWARE and
    // SOFTWARE\TA.V as sections of their own.
    ASSERT_EQ(key.Create(RegistryHive::LocalMachine, "SOFTWARE\\TA.V\\Q507"), 0);
    const std::string tricky = "C:\\dir \"quoted\" 中文";
    ASSERT_EQ(key.SetString("AppPath", tricky), 0);
    ASSERT_EQ(key.SetString("Lines", "one\ntwo"), 0);
    // An empty value name is the key's default value, written as @ in the file.
    ASSERT_EQ(key.SetString("", "default"), 0);
    ASSERT_EQ(key.SetDword("Count", 0xA5), 0);
    ASSERT_EQ(key.SetString("apppath", tricky + "!"), 0);  // names ignore case: replaces

    RegistryKey again;
    // The path is given in other case, so key lookup ignores case too.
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
    // A missing name gives ENOENT; a name holding another type gives EINVAL.
    EXPECT_EQ(again.GetString("Missing", &s), ENOENT);
    EXPECT_EQ(again.GetString("Count", &s), EINVAL);

    const std::string file = Slurp(tav::RegistryHiveFile(RegistryHive::LocalMachine));
    // rfind from position 0 can only match at the start, so this checks that the file begins with
    // the header, the parent sections in order, and the default value first in its section.
    EXPECT_EQ(file.rfind("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\n"
                         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\TA.V]\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\TA.V\\Q507]\n"
                         "@=\"default\"\n",
                         0),
              0u)
        << file;
    // The name keeps the spelling of its first write while the text is the newer one; backslashes
    // and quotes are escaped, and the non-ASCII characters stay as they are.
    EXPECT_NE(file.find("\"AppPath\"=\"C:\\\\dir \\\"quoted\\\" 中文!\"\n"), std::string::npos) << file;
    // 0xA5 is written as dword: followed by eight lowercase hex digits.
    EXPECT_NE(file.find("\"Count\"=dword:000000a5\n"), std::string::npos) << file;
    // A text with a line break cannot stand in one quoted line, so it is stored in the hex(1)
    // form.
    EXPECT_NE(file.find("\"Lines\"=hex(1):6f,00,6e,00,65,00,0a,00,74,00,77,00,6f,00\n"), std::string::npos) << file;
    // The other hives are untouched.
    EXPECT_FALSE(fs::exists(tav::RegistryHiveFile(RegistryHive::ClassesRoot)));
}

TEST_F(RegistryTest, OpenFailsForMissingKeysAndDeleteTakesSubKeysOnly) {
    RegistryKey key;
    // Open never creates a key; a path with an empty component is refused with EINVAL.
    EXPECT_EQ(key.Open(RegistryHive::CurrentUser, "A\\B"), ENOENT);
    EXPECT_FALSE(key.IsOpen());
    EXPECT_EQ(key.Create(RegistryHive::CurrentUser, "A\\\\B"), EINVAL);
    ASSERT_EQ(key.Create(RegistryHive::CurrentUser, "A\\B\\C"), 0);
    ASSERT_EQ(key.SetString("x", "1"), 0);
    RegistryKey sibling;
    ASSERT_EQ(sibling.Create(RegistryHive::CurrentUser, "A\\BC"), 0);
    ASSERT_EQ(sibling.SetString("y", "2"), 0);

    // Deletion matches case-insensitively and takes A\B with its subkey C, but not the sibling
    // A\BC, whose name only shares a prefix.
    EXPECT_EQ(tav::RegistryDeleteKey(RegistryHive::CurrentUser, "a\\b"), 0);
    EXPECT_EQ(tav::RegistryDeleteKey(RegistryHive::CurrentUser, "A\\B"), ENOENT);
    RegistryKey probe;
    EXPECT_EQ(probe.Open(RegistryHive::CurrentUser, "A\\B\\C"), ENOENT);
    ASSERT_EQ(probe.Open(RegistryHive::CurrentUser, "A\\BC"), 0);
    std::string s;
    EXPECT_EQ(probe.GetString("y", &s), 0);
    // Value names in DeleteValue ignore case as well.
    EXPECT_EQ(probe.DeleteValue("Y"), 0);
    EXPECT_EQ(probe.GetString("y", &s), ENOENT);
}

TEST_F(RegistryTest, ARootThatCannotBeWrittenRefusesAndChangesNothing) {
    // A folder below a plain file cannot be made, even by root.
    fs::create_directories(dir_);
    // The root sits below a plain file, so its folders cannot be made whatever the permissions.
    std::ofstream(dir_ / "file") << "x";
    setenv("TAV_REGISTRY_DIR", (dir_ / "file" / "registry").c_str(), 1);
    RegistryKey key;
    // Any nonzero error is accepted here; the failed key stays closed.
    EXPECT_NE(key.Create(RegistryHive::LocalMachine, "SOFTWARE\\TA.V"), 0);
    EXPECT_FALSE(key.IsOpen());

    // A hive file without write permission is read-only.
    setenv("TAV_REGISTRY_DIR", dir_.c_str(), 1);
    ASSERT_EQ(key.Create(RegistryHive::ClassesRoot, "q507"), 0);
    ASSERT_EQ(key.SetString("", "before"), 0);
    const std::string file = tav::RegistryHiveFile(RegistryHive::ClassesRoot);
    const std::string content = Slurp(file);
    // With the hive read-only, both a write to an open key and the creation of a new key give
    // EACCES and leave the bytes unchanged, while reading still works.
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
    // A hive with CR LF line ends and a hex(2) value split over two lines by a trailing backslash.
    std::ofstream(file) << "Windows Registry Editor Version 5.00\r\n\r\n"
                           "[HKEY_CURRENT_USER\\Env]\r\n"
                           "\"Path\"=hex(2):25,00,50,00,\\\r\n  41,00,00,00\r\n"
                           "\"Name\"=\"v\"\r\n";
    RegistryKey key;
    ASSERT_EQ(key.Open(RegistryHive::CurrentUser, "Env"), 0);
    ASSERT_EQ(key.SetDword("N", 7), 0);
    const std::string rewritten = Slurp(file);
    // The write rewrites the file with LF ends and joins the continued value onto one line,
    // keeping its type and bytes.
    EXPECT_NE(rewritten.find("\"Path\"=hex(2):25,00,50,00,41,00,00,00\n"), std::string::npos) << rewritten;
    std::string s;
    EXPECT_EQ(key.GetString("Name", &s), 0);
    EXPECT_EQ(s, "v");

    // One line the reader cannot parse makes the next write fail with EBADMSG and leave the file
    // byte for byte.
    std::ofstream(file, std::ios::app) << "garbage line\n";
    const std::string damaged = Slurp(file);
    EXPECT_EQ(key.SetDword("N", 8), EBADMSG);
    EXPECT_EQ(Slurp(file), damaged);
}

TEST_F(RegistryTest, TwoProcessesWritingAtOnceLoseNothing) {
    // Two forked children each write 60 distinct dword names into one key at once; a lost update
    // shows up as a missing name when the parent reads back.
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
            // _exit skips the framework's exit handlers in the child; its status tells whether any
            // call failed.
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
    // No file named after the hive with .tmp is left once both writers are done.
    EXPECT_FALSE(fs::exists(tav::RegistryHiveFile(RegistryHive::LocalMachine) + ".tmp"));
}

// Parse, write one unrelated value through the layer, parse again: every other value is
// unchanged, and a hive the reader refuses is left byte for byte as it was.
TEST_F(RegistryTest, AWriteKeepsEveryOtherValueOfAwkwardHives) {
    const std::string head = "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\K]\n";
    struct Case {
        const char* what;
        std::string text;
        bool accepted;
    };
    // Each case pairs a hive text with whether the reader accepts it: a continuation that runs to
    // the end of input, into a key or value line, or onto a line of CRs is refused, while one
    // ended by a blank line is accepted.
    const Case cases[] = {
        {"continuation at the end, no final newline", head + "\"A\"=\"1\"\n\"Bin\"=hex:01,02,\\", false},
        {"continuation at the end", head + "\"Bin\"=hex:01,02,\\\n", false},
        {"continuation at the end, CR LF", head + "\"Bin\"=hex(2):41,00,\\\r\n", false},
        {"continuation into a value line", head + "\"Bin\"=hex:01,\\\n\"B\"=\"2\"\n", false},
        {"continuation into a key line", head + "\"Bin\"=hex:01,\\\n[HKEY_CURRENT_USER\\L]\n\"B\"=\"2\"\n", false},
        {"continuation ended by a blank line", head + "\"Bin\"=hex:01,\\\n\n\"B\"=\"2\"\n", true},
        {"continuation over two lines", head + "\"Bin\"=hex(7):41,00,\\\n  42,00,\\\n  00,00\n\"B\"=\"2\"\n", true},
        {"continuation onto a line of CRs", head + "\"Bin\"=hex:01,\\\n\r\r\n\"B\"=\"2\"\n", false},
        {"not hex after hex", head + "\"A\"=hexagon\n", false},
        {"bad type number", head + "\"A\"=hex(xy):01\n", false},
        {"empty names", head + "\"\"=\"d\"\n@=dword:00000001\n\"\"=hex:ff\n", true},
        {"hex types", head + "\"Q\"=hex(b):01,02,03,04,05,06,07,08\n\"N\"=hex(0):\n\"S\"=hex(01):61,00,00,00\n"
                             "\"Odd\"=hex(1):61,00,62\n\"Nul\"=hex(1):00,00,61,00\n", true},
        {"CR LF and no final newline", "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\K]\r\n"
                                       "\"A\"=\"x\"\r\n\"B\"=dword:0000ffff", true},
        {"byte-order mark, comments, REGEDIT4", "\xEF\xBB\xBFREGEDIT4\n; note\n[HKEY_CURRENT_USER\\K\\Sub]\n\"A\"=\"\\\\\\\"\"\n", true},
        {"texts the hex form cannot hold", head + "\"Ff\"=\"\xff\t\"\n\"Nul\"=\"a\t\0\"\n\"Cr\"=\"a\rb\"\n"s, true},
        {"names with quotes and backslashes", head + "\"a\\\"b\\\\\"=\"v\"\n\"@\"=\"at\"\n", true},
    };
    fs::create_directories(dir_);
    const std::string file = tav::RegistryHiveFile(RegistryHive::CurrentUser);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text;
        std::vector<tav::RegistryValueEntry> before, after;
        // The reader's verdict must match the layer's: for a refused text the write fails with
        // EBADMSG and the file is unchanged.
        EXPECT_EQ(tav::RegistryReadHiveText(c.text, RegistryHive::CurrentUser, &before), c.accepted);
        RegistryKey key;
        int rc = key.Create(RegistryHive::CurrentUser, "Other");
        if (rc == 0) rc = key.SetString("probe", "1");
        if (!c.accepted) {
            EXPECT_EQ(rc, EBADMSG);
            EXPECT_EQ(Slurp(file), c.text);
            continue;
        }
        ASSERT_EQ(rc, 0);
        ASSERT_TRUE(tav::RegistryReadHiveText(Slurp(file), RegistryHive::CurrentUser, &after)) << Slurp(file);
        // With the probe removed, the parse after the write must equal the one before, so every
        // other value kept its key, name, type and data.
        std::erase(after, tav::RegistryValueEntry{"Other", "probe", "string", "1"});
        EXPECT_EQ(after, before) << Slurp(file);
        std::string s;
        EXPECT_EQ(key.GetString("probe", &s), 0);
    }
}

// The writer either stores a text so that it reads back the same, or refuses it and
// leaves the file alone.
TEST_F(RegistryTest, TextsTheFormatCannotHoldAreRefused) {
    RegistryKey key;
    ASSERT_EQ(key.Create(RegistryHive::CurrentUser, "K"), 0);
    ASSERT_EQ(key.SetString("keep", "x"), 0);
    // The texts hold tabs, lone CRs, invalid UTF-8, NUL bytes, line breaks and trailing
    // backslashes; either outcome is allowed, but a stored text must read back unchanged.
    const std::string texts[] = {"tab\there", "cr\ronly", "\xff\xfe", "nul at end\t\0"s, "\0lead"s,
                                 "line\nbreak", "bad \xff\nutf8", "break then nul\n\0"s, "back\\slash\\"};
    const std::string file = tav::RegistryHiveFile(RegistryHive::CurrentUser);
    for (const std::string& t : texts) {
        SCOPED_TRACE(t);
        const std::string before = Slurp(file);
        int rc = key.SetString("v", t);
        std::string s;
        if (rc == 0) {
            EXPECT_EQ(key.GetString("v", &s), 0);
            EXPECT_EQ(s, t);
        } else {
            // A refusal must be EINVAL and leave the file as it was; the unrelated value must
            // survive either way.
            EXPECT_EQ(rc, EINVAL);
            EXPECT_EQ(Slurp(file), before);
        }
        EXPECT_EQ(key.GetString("keep", &s), 0);
        EXPECT_EQ(s, "x");
    }
}
