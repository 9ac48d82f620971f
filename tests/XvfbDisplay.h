#pragma once
// A display of a test's own. Xvfb picks a free number itself (-displayfd); the display counts
// as started once a client is served on it, and a server that never serves one is replaced.
// Xvfb stays as it is when its last client leaves (-noreset): a test's probes connect and
// leave before the program under test connects, and a reset would rebuild the whole server
// each time.
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/Process.h"
#include "tests/HelperWait.h"

namespace tavtest {

// Starts Xvfb with one screen of the given geometry ("1280x1024x24") and sets DISPLAY to it.
// The server's pid, or -1 when none came up in three tries.
inline pid_t StartXvfbDisplay(const std::string& screen) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fds[2];
        if (pipe(fds) != 0) return -1;
        pid_t pid = tav::Spawn("/usr/bin/Xvfb", {"-displayfd", std::to_string(fds[1]), "-screen", "0", screen,
                                                 "-nolisten", "tcp", "-noreset"});
        close(fds[1]);
        std::string number;
        char c;
        while (pid > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (pid <= 0) return -1;
        const std::string display = ":" + number;
        auto serves = [&] { return std::system(("xdpyinfo -display " + display + " >/dev/null 2>&1").c_str()) == 0; };
        if (!number.empty() && WaitHelperReady(pid, serves, 30000)) {
            setenv("DISPLAY", display.c_str(), 1);
            return pid;
        }
        std::fprintf(stderr, "Xvfb on display %s served no client%s; starting another\n", display.c_str(),
                     HelperRunning(pid) ? "" : " and ended");
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return -1;
}

}  // namespace tavtest
