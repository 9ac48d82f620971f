// Fetches 256 MiB from nginx on the loopback with our resumable downloader and with curl,
// three times each in turn, and prints the best rates, their ratio and the CPU time each
// spent (on a busy machine the CPU time is the steadier figure).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "client/room/DownloadFileBase.h"
#include "platform/Process.h"
#include "tests/NginxServer.h"

namespace fs = std::filesystem;

int main() {
    constexpr size_t kSize = 256u << 20;
    char templ[] = "/tmp/tav-dlbench-XXXXXX";
    if (!mkdtemp(templ)) return 1;
    std::string dir = templ;
    fs::create_directories(dir + "/served");
    {
        std::ofstream out(dir + "/served/big.bin", std::ios::binary);
        std::string block(1 << 20, '\0');
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + i / 7);
        for (size_t n = 0; n < kSize; n += block.size()) out << block;
    }
    tavtest::NginxServer nginx;
    if (!nginx.Start(NGINX_PROGRAM, dir + "/served")) {
        std::fprintf(stderr, "nginx did not start\n");
        return 1;
    }
    std::string url = nginx.Url("/big.bin");
    using Clock = std::chrono::steady_clock;
    auto cpuSeconds = [](int who) {
        rusage u {};
        getrusage(who, &u);
        return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };

    // Three alternating rounds; the best time and the least CPU of each side count, so a
    // busy moment of the machine does not decide the ratio.
    double ours = 1e9, oursCpu = 1e9, theirs = 1e9, theirsCpu = 1e9;
    bool same = true;
    int code = -1;
    for (int round = 0; round < 3; ++round) {
        fs::remove(dir + "/ours.bin");
        fs::remove(dir + "/curl.bin");
        auto start = Clock::now();
        double cpu = cpuSeconds(RUSAGE_SELF);
        {
            CDownloadFileBase d;
            d.Start("bench", dir + "/ours.bin", url, "");
            while (d.GetState() == CDownloadFileBase::kRunning) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (d.GetState() != CDownloadFileBase::kComplete) {
                std::fprintf(stderr, "our download failed\n");
                return 1;
            }
        }
        ours = std::min(ours, std::chrono::duration<double>(Clock::now() - start).count());
        oursCpu = std::min(oursCpu, cpuSeconds(RUSAGE_SELF) - cpu);

        start = Clock::now();
        cpu = cpuSeconds(RUSAGE_CHILDREN);
        pid_t curl = tav::Spawn("/usr/bin/curl", {"-s", "--noproxy", "*", "-o", dir + "/curl.bin", url});
        tav::WaitProcess(curl, -1, &code);
        theirs = std::min(theirs, std::chrono::duration<double>(Clock::now() - start).count());
        theirsCpu = std::min(theirsCpu, cpuSeconds(RUSAGE_CHILDREN) - cpu);
        same = same && code == 0 && fs::file_size(dir + "/ours.bin") == kSize &&
               fs::file_size(dir + "/curl.bin") == kSize;
    }

    double mb = static_cast<double>(kSize) / (1 << 20);
    std::printf("downloader: %.1f MB/s (%.2f s, CPU %.2f s)\ncurl:       %.1f MB/s (%.2f s, CPU %.2f s)\n"
                "ratio:      %.2f (CPU curl/ours %.2f)%s\n",
                mb / ours, ours, oursCpu, mb / theirs, theirs, theirsCpu, theirs / ours, theirsCpu / oursCpu,
                same ? "" : "  (sizes differ!)");
    nginx.Stop();
    fs::remove_all(dir);
    return same ? 0 : 1;
}
