// The server's entry points called from other threads (the room's user-interface, MV and
// feed threads) while ffmpeg publishes and players play. Meant for the ThreadSanitizer
// build as much as for the plain one.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/rtmp/VelaIOCPS.h"

// Passed to posix_spawnp so the tools inherit this process's environment, including PATH.
extern char** environ;

namespace {

// Atomic because CountingSend may be called on server threads while the test thread reads the
// count.
std::atomic<int> sinkCalls{0};

// Reports the whole length as sent and counts each call.
int32_t CountingSend(const void*, int32_t length, uint8_t, uint8_t) {
    ++sinkCalls;
    return length;
}

// posix_spawnp searches PATH for argv[0]. Standard input comes from /dev/null so the child never
// reads the test's input. The result is -1 when the spawn fails.
pid_t Spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Exit code, or -1 when the process had to be killed after the limit.
int Wait(pid_t pid, int seconds) {
    int status = 0;
    // The loop polls every 50 ms, so a limit of 120 seconds allows 2400 polls.
    for (int i = 0; i < seconds * 20; ++i) {
        // A child ended by a signal also gives -1.
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGKILL);
    // The blocking waitpid after kill reaps the child so it does not stay a zombie.
    waitpid(pid, &status, 0);
    return -1;
}

TEST(RtmpServerEntryPoints, CalledFromOtherThreadsDuringRelay) {
    namespace fs = std::filesystem;
    const fs::path folder = fs::temp_directory_path() / ("rtmp_entry_" + std::to_string(getpid()));
    fs::create_directories(folder);
    const std::string source = (folder / "source.flv").string();
    // This makes a 3-second FLV source with flv1 video and MP3 audio; the test cannot go on unless
    // ffmpeg exits with 0.
    ASSERT_EQ(Wait(Spawn({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-f",
                          "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", "3", "-c:v", "flv1", "-c:a",
                          "libmp3lame", "-ar", "44100", source}),
                   120),
              0);
    // The copy is named mv, the name that rtmpdump requests and that the pacing thread plays.
    fs::copy_file(source, folder / "mv.flv");

    auto* host = new RtmpServerHost;
    CreateRtmpServer(host, folder.string() + "/", nullptr);
    ASSERT_TRUE(host->server);
    // Port 0 asks for any free port; the chosen one is read back through Port() to build the URLs.
    ASSERT_TRUE(host->server->StartOnAnyPort(0));
    host->state = 2;
    const std::string base = "rtmp://127.0.0.1:" + std::to_string(host->server->Port()) + "/live/";
    static SeedFunctionTable sink{};
    sink.SeedSendData = CountingSend;

    // -re makes ffmpeg publish at the file's own rate, so the relay lasts about as long as the
    // 3-second source.
    const pid_t publisher = Spawn({"ffmpeg", "-v", "error", "-re", "-i", source, "-c", "copy", "-f", "flv", base + "1234"});
    const pid_t player = Spawn({"ffmpeg", "-v", "error", "-analyzeduration", "1000000", "-rw_timeout", "3000000",
                                "-rtmp_live", "live", "-i", base + "1234", "-f", "null", "-"});
    const pid_t mv = Spawn({"rtmpdump", "-q", "-r", base + "mv", "-o", "/dev/null", "-m", "3"});
    ASSERT_GT(publisher, 0);

    // The three threads keep calling entry points until the publisher has finished.
    std::atomic<bool> stop{false};
    // Sets the data sink for the published name again and again, and closes a name that has no
    // connection.
    std::thread ui([&] {
        while (!stop) {
            SetStreamDataSink(host, "1234", &sink);
            CloseFLVStreamConn(host, "nobody");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::thread pacing([&] {
        // Each step moves the play position by 100 every 10 ms.
        for (uint32_t position = 0; !stop; position += 100) {
            PlayFLVStreamTo(host, "mv", position);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    std::thread feed([&] {
        std::vector<uint8_t> frame(64);
        for (uint32_t i = 0; !stop; ++i) {
            // The frame number goes into the first 4 bytes so that consecutive frames differ.
            std::memcpy(frame.data(), &i, 4);
            FeedP2PStreamData(host, "peer", frame.data(), static_cast<uint32_t>(frame.size()), i % 2 ? 7 : 8);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // The threads are joined before the publish stream is closed and before the server is
    // destroyed, so no entry point runs against a server being torn down.
    const int published = Wait(publisher, 120);
    stop = true;
    ui.join();
    pacing.join();
    feed.join();
    CloseNetInStreamConn(host, "1234");
    Wait(player, 60);
    Wait(mv, 60);
    EXPECT_EQ(published, 0);
    // A nonzero count shows that the sink set from the user-interface thread received relayed
    // data.
    EXPECT_GT(sinkCalls.load(), 0);

    DestroyRtmpServer(host);
    // DestroyRtmpServer clears host->server, but the host itself still belongs to the test and is
    // deleted here.
    EXPECT_FALSE(host->server);
    delete host;
    fs::remove_all(folder);
}

}  // namespace
