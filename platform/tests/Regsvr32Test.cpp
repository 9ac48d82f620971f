/*
 * Runs the regsvr32 helper against fake shared libraries, checks its exit code for bad arguments,
 * missing libraries and missing entry points, and then the keys the fake's DllRegisterServer
 * leaves in the ClassesRoot hive.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "tests/HelperWait.h"
#include "platform/Process.h"
#include "platform/Registry.h"

namespace fs = std::filesystem;

namespace {

// Returns -1 when the helper cannot be spawned or does not end within the wait, else its exit
// code.
int RunRegsvr32(const std::vector<std::string>& args) {
    pid_t pid = tav::Spawn(REGSVR32, args);
    int code = -1;
    if (pid < 0 || !tav::WaitProcess(pid, tavtest::kHelperWaitMs, &code)) return -1;
    return code;
}

}  // namespace

TEST(Regsvr32, CallsDllRegisterServerAndReportsFailuresByExitCode) {
    fs::path dir = fs::temp_directory_path() / ("tav-regsvr32-" + std::to_string(getpid()));
    fs::remove_all(dir);
    // The spawned helper inherits this variable, so its writes land in the folder read back below.
    setenv("TAV_REGISTRY_DIR", dir.c_str(), 1);
    const std::string fakes = TAV_FAKES_DIR;

    // No arguments or an unknown switch give 1, a missing library 3, an absent entry point 4, and
    // success 0.
    struct Case {
        std::vector<std::string> args;
        int code;
    } cases[] = {
        {{}, 1},
        {{"/x", fakes + "/InstallProbe.so"}, 1},
        {{fakes + "/Missing.so", "/s"}, 3},
        {{"/s", fakes + "/NoExport.so"}, 4},
        {{"/u", "/s", fakes + "/InstallProbe.so"}, 4},  // the fake has no DllUnregisterServer
        {{fakes + "/InstallProbe.so", "/s"}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(RunRegsvr32(c.args), c.code) << (c.args.empty() ? "" : c.args.back());

    tav::RegistryKey key;
    ASSERT_EQ(key.Open(tav::RegistryHive::ClassesRoot, "CLSID\\{3F2A7C51-9B0E-4D6A-8E21-5C7D0B9A4F10}\\InprocServer32"), 0);
    std::string server, model;
    EXPECT_EQ(key.GetString("", &server), 0);
    // Compared as paths, not as strings.
    EXPECT_EQ(fs::path(server), fs::path(fakes) / "InstallProbe.so");
    EXPECT_EQ(key.GetString("ThreadingModel", &model), 0);
    EXPECT_EQ(model, "Apartment");
    ASSERT_EQ(key.Open(tav::RegistryHive::ClassesRoot, "TavFake.InstallProbe.1\\CLSID"), 0);
    EXPECT_EQ(key.Open(tav::RegistryHive::ClassesRoot, "TypeLib\\{3F2A7C51-9B0E-4D6A-8E21-5C7D0B9A4F12}\\1.0"), 0);
    EXPECT_EQ(key.Open(tav::RegistryHive::ClassesRoot, "AppID\\{3F2A7C51-9B0E-4D6A-8E21-5C7D0B9A4F11}"), 0);

    unsetenv("TAV_REGISTRY_DIR");
    fs::remove_all(dir);
}
