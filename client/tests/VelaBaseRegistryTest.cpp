/*
 * Tests CVelaBaseRegistry and CReg against registry files, XDG folders and an install folder that
 * SetUp redirects into a fresh test directory through environment variables. RegisterAtStartup
 * writes the application values under LocalMachine, then the q507 protocol under ClassesRoot and a
 * desktop file that xdg-mime must report as the scheme's handler, then starts regsvr32 on
 * InstallProbe.so. regsvr32 runs detached, so its effects are polled with Eventually, and their
 * absence is checked only after a pause. A failed protocol write must stop the steps after it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/HelperWait.h"
#include "TestDirs.h"
#include "client/base/VelaBaseRegistry.h"
#include "platform/Process.h"

namespace fs = std::filesystem;
using tav::RegistryHive;

namespace {

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
std::string Slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs a command line built from single-quoted arguments; returns its output and exit code.
std::string RunCommand(const std::vector<std::string>& args, int* exitCode) {
    // Wraps each argument in single quotes and turns an embedded quote into '\'' so the shell
    // passes it literally; for example ab'c becomes 'ab'\''c'.
    std::string cmd;
    for (const auto& a : args) {
        std::string q = "'";
        for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        cmd += q + "' ";
    }
    // Merges standard error into the captured output, so failure messages from the tools reach the
    // test's messages.
    cmd += "2>&1";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    // When popen fails, *exitCode is left unwritten and keeps the caller's preset value.
    if (!p) return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = pclose(p);
    *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

// Returns "<missing>" when either the key or the value cannot be read, so a test can tell an
// absent value from an empty one.
std::string Value(RegistryHive hive, const std::string& key, const std::string& name) {
    tav::RegistryKey k;
    std::string v;
    if (k.Open(hive, key) != 0 || k.GetString(name, &v) != 0) return "<missing>";
    return v;
}

// Waits for a condition that a detached process brings about, with the generous helper limit.
template <class F>
bool Eventually(F condition) {
    return tavtest::WaitUntil(condition);
}

class RegistrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = MakeTestDir("regist");
        // Blanks, a percent sign and a quote in the installation folder's name.
        install_ = root_ / "Tav \"Music\" 100%";
        fs::create_directories(install_);
        // Every path the registry code uses points inside root_, so the test writes nothing
        // outside it and TearDown removes it all.
        env_.Set("TAV_INSTALL_DIR", install_.string());
        env_.Set("TAV_REGISTRY_DIR", (root_ / "registry").string());
        env_.Set("XDG_DATA_HOME", (root_ / "data").string());
        env_.Set("XDG_CONFIG_HOME", (root_ / "config").string());
        // XDG_DATA_DIRS also points only at the test folder, so xdg-mime sees no handler installed
        // on the machine.
        env_.Set("XDG_DATA_DIRS", (root_ / "data").string());
        // Without these variables, the xdg tools take their generic path instead of a path tied to
        // one desktop.
        for (const char* v : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"})
            env_.Unset(v);
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        fs::remove_all(root_, ec);
    }

    // A regsvr32 stand-in that records its arguments.
    fs::path InstallRecordingRegsvr32() {
        fs::path script = install_ / "regsvr32";
        // The script writes each argument on its own line to a .tmp file and then renames it. The
        // args file therefore appears complete at once, and a poll on fs::exists never sees it
        // half written.
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << (root_ / "regsvr32.args").string()
                              << ".tmp\" && mv \"" << (root_ / "regsvr32.args").string() << ".tmp\" \""
                              << (root_ / "regsvr32.args").string() << "\"\n";
        // owner_all includes execute permission, so the script can be run by its path.
        fs::permissions(script, fs::perms::owner_all);
        // This path exists only after the script has run.
        return root_ / "regsvr32.args";
    }

    ScopedEnv env_;
    fs::path root_;
    fs::path install_;
};

}  // namespace

TEST_F(RegistrationTest, StartupWritesTheKeyTheProtocolAndRegistersTheProbe) {
    // REGSVR32 and INSTALL_PROBE name built programs, so this test runs the real registration path
    // end to end.
    fs::copy_file(REGSVR32, install_ / "regsvr32");
    fs::copy_file(INSTALL_PROBE, install_ / "InstallProbe.so");

    CVelaBaseRegistry reg;
    ASSERT_TRUE(reg.RegisterAtStartup()) << reg.LastError();
    const std::string program = tav::ProgramFileName();
    const std::string path = install_.string() + "/" + program;
    EXPECT_EQ(reg.KeyPath(), "SOFTWARE\\TA.V\\Q507");
    EXPECT_EQ(Value(RegistryHive::LocalMachine, "SOFTWARE\\TA.V\\Q507", "AppPath"), install_.string());
    EXPECT_EQ(Value(RegistryHive::LocalMachine, "SOFTWARE\\TA.V\\Q507", "AppName"), program);
    // The test program carries the project's version record, as the client does.
    const std::string version = TAV_VERSION_TEXT;
    EXPECT_EQ(Value(RegistryHive::LocalMachine, "SOFTWARE\\TA.V\\Q507", "File Version"), version);
    EXPECT_EQ(Value(RegistryHive::LocalMachine, "SOFTWARE\\TA.V\\Q507", "Product Version"), version);
    EXPECT_EQ(Value(RegistryHive::ClassesRoot, "q507", ""), "q507Protocol");
    EXPECT_EQ(Value(RegistryHive::ClassesRoot, "q507", "URL Protocol"), path);
    EXPECT_EQ(Value(RegistryHive::ClassesRoot, "q507\\DefaultIcon", ""), path + ",0");
    EXPECT_EQ(Value(RegistryHive::ClassesRoot, "q507\\shell\\open\\command", ""), "\"" + path + "\" \"%1\"");

    // The desktop knows the handler.
    const fs::path desktop = CVelaBaseRegistry::DesktopFilePath();
    EXPECT_EQ(desktop, root_ / "data" / "applications" / CVelaBaseRegistry::kDesktopFileId);
    const std::string content = Slurp(desktop);
    EXPECT_NE(content.find("MimeType=x-scheme-handler/q507;\n"), std::string::npos) << content;
    // The Exec value uses desktop-entry escaping: the quote inside the quoted path becomes \" and
    // that backslash is doubled, giving \\"; the literal % is doubled to %% so that it is not read
    // as a field code.
    EXPECT_NE(content.find("Exec=\"" + install_.parent_path().string() + "/Tav \\\\\"Music\\\\\" 100%%/" + program +
                           "\" %u\n"),
              std::string::npos)
        << content;
    int rc = -1;
    // The desktop file must pass desktop-file-validate with no line that mentions an error.
    std::string out = RunCommand({"desktop-file-validate", desktop.string()}, &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out.find("error"), std::string::npos) << out;
    out = RunCommand({"xdg-mime", "query", "default", "x-scheme-handler/q507"}, &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, std::string(CVelaBaseRegistry::kDesktopFileId) + "\n");

    // regsvr32 ran the install probe's DllRegisterServer; its last entry is the type library's.
    const std::string server = "CLSID\\{ABF1FE58-4E4A-4EE2-B7A1-D86FC62C7B50}\\InprocServer32";
    const std::string lib = "TypeLib\\{E5D6227E-0FA0-4E7E-B1B6-EC9C73110E88}\\1.0\\FLAGS";
    // Polls first, because regsvr32 runs detached. The server and CurVer reads below rely on the
    // poll having finished.
    EXPECT_TRUE(Eventually([&] { return Value(RegistryHive::ClassesRoot, lib, "") != "<missing>"; }));
    EXPECT_EQ(Value(RegistryHive::ClassesRoot, server, ""), (install_ / "InstallProbe.so").string());
    EXPECT_EQ(Value(RegistryHive::ClassesRoot, "InstallProbe.TAVInstallProbe\\CurVer", ""),
              "InstallProbe.TAVInstallProbe.1");
}

TEST_F(RegistrationTest, ProbeIsRegisteredSilentlyByPathAndOnlyWhenPresent) {
    const fs::path args = InstallRecordingRegsvr32();
    CVelaBaseRegistry reg;
    reg.ReadModuleInfo();
    // ReadModuleInfo runs first, so that RegisterProbe works from the module's paths.
    EXPECT_FALSE(reg.RegisterProbe());  // no probe library
    std::ofstream(install_ / "InstallProbe.so") << "x";
    EXPECT_TRUE(reg.RegisterProbe());
    ASSERT_TRUE(Eventually([&] { return fs::exists(args); }));
    // The recorded file lists the probe's full path, then /s, as printf writes one argument per
    // line.
    EXPECT_EQ(Slurp(args), (install_ / "InstallProbe.so").string() + "\n/s\n");
}

TEST_F(RegistrationTest, AProtocolKeyThatCannotBeWrittenSkipsTheProbe) {
    const fs::path args = InstallRecordingRegsvr32();
    std::ofstream(install_ / "InstallProbe.so") << "x";
    // HKEY_CLASSES_ROOT exists but may not be written.
    fs::create_directories(root_ / "registry");
    const fs::path hkcr = root_ / "registry" / "HKEY_CLASSES_ROOT.reg";
    std::ofstream(hkcr) << "Windows Registry Editor Version 5.00\n\n";
    // Making the ClassesRoot file read-only makes the protocol write fail with EACCES.
    ASSERT_EQ(chmod(hkcr.c_str(), 0444), 0);

    CVelaBaseRegistry reg;
    EXPECT_FALSE(reg.RegisterAtStartup());
    EXPECT_EQ(reg.LastError(), EACCES);
    // The LocalMachine values are written before the protocol step, so they stay after it fails.
    EXPECT_EQ(Value(RegistryHive::LocalMachine, "SOFTWARE\\TA.V\\Q507", "AppPath"), install_.string());
    EXPECT_FALSE(fs::exists(CVelaBaseRegistry::DesktopFilePath()));
    // An absence cannot be polled. The pause gives a wrongly started regsvr32 time to write its
    // args file.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(args));
}

TEST_F(RegistrationTest, KeyPathDefaultsAndAProgramWithoutVersionRecord) {
    CVelaBaseRegistry reg;
    // /bin/true has no version record, so the key falls back to the default vendor and product.
    reg.ReadModuleInfo("/bin/true");
    EXPECT_EQ(reg.KeyPath(), "SOFTWARE\\Ta.v test\\test");
    reg.SetVendor("V");
    EXPECT_EQ(reg.KeyPath(), "SOFTWARE\\V\\test");
    // An empty vendor brings back the default vendor, not an empty path part.
    reg.SetVendor("");
    reg.SetProduct("P");
    EXPECT_EQ(reg.KeyPath(), "SOFTWARE\\Ta.v test\\P");
    EXPECT_TRUE(reg.WriteAppValues());
    // The version values exist but are empty, which Value tells apart from "<missing>".
    EXPECT_EQ(Value(RegistryHive::LocalMachine, "SOFTWARE\\Ta.v test\\P", "File Version"), "");
    EXPECT_EQ(Value(RegistryHive::LocalMachine, "SOFTWARE\\Ta.v test\\P", "Product Version"), "");
    EXPECT_EQ(Value(RegistryHive::LocalMachine, "SOFTWARE\\Ta.v test\\P", "AppPath"), install_.string());
}

TEST_F(RegistrationTest, CurrentVersionIsReadWhenItFitsTheCallersBuffer) {
    tav::RegistryKey key;
    ASSERT_EQ(key.Create(RegistryHive::LocalMachine, "SOFTWARE\\Player"), 0);
    ASSERT_EQ(key.SetString("CurrentVersion", "10,3,183,7"), 0);
    CReg reg;
    ASSERT_EQ(reg.Open(RegistryHive::LocalMachine, "SOFTWARE\\Player"), 0);
    std::string text = "unchanged";
    EXPECT_TRUE(reg.ReadCurrentVersion(&text));
    EXPECT_EQ(text, "10,3,183,7");
    ASSERT_EQ(key.SetString("CurrentVersion", std::string(99, '9')), 0);
    // A value of 99 characters is still read; one of 100 is refused and leaves the output
    // unchanged.
    EXPECT_TRUE(reg.ReadCurrentVersion(&text));
    text = "unchanged";
    ASSERT_EQ(key.SetString("CurrentVersion", std::string(100, '9')), 0);
    EXPECT_FALSE(reg.ReadCurrentVersion(&text));
    EXPECT_EQ(text, "unchanged");
    CReg missing;
    EXPECT_NE(missing.Open(RegistryHive::LocalMachine, "SOFTWARE\\Nothing"), 0);
    // ReadCurrentVersion on a CReg whose Open failed returns false.
    EXPECT_FALSE(missing.ReadCurrentVersion(&text));
}
