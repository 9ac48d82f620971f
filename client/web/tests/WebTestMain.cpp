// main() of the browser-engine tests: the private schemes registered before the
// application, a display of our own, then GoogleTest.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "client/web/WebEngine.h"
#include "platform/Process.h"
#include "tests/XvfbDisplay.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests needs no display, no engine and no application.
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    pid_t xvfb = tavtest::StartXvfbDisplay("1280x1024x24");
    if (xvfb <= 0) {
        fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    // The browser profile goes into a folder of this run, not into the user's home.
    char data[] = "/tmp/tav-webdata-XXXXXX";
    if (!mkdtemp(data)) return 1;
    setenv("XDG_DATA_HOME", data, 1);
    RegisterWebSchemes();
    int result;
    {
        QApplication app(argc, argv);
        result = RUN_ALL_TESTS();
        ReleaseWebProfile();
    }
    std::error_code ec;
    std::filesystem::remove_all(data, ec);
    kill(xvfb, SIGTERM);
    int code;
    tav::WaitProcess(xvfb, 10000, &code);
    return result;
}
