// How long a peer's media frame waits between the peer manager's DispatchPeerFrame (where
// the copies' frame callback hands it) and the local RTMP server's send to the movie's player.
// rtmpdump plays the sender's stream through a TCP relay inside this program, which stamps
// the first bytes the server sends after each frame. Frames come every 10, 40 and 70 ms, one
// at a time.
//
//   peer_frame_wait [frames per interval, default 100]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "client/base/VelaMusicLibsManager.h"
#include "client/room/VelaP2PPeerManager.h"
#include "client/rtmp/VelaIOCPS.h"
#include "platform/Process.h"
#include "platform/Tick.h"

namespace fs = std::filesystem;

namespace {

// The sender's id names the stream the player asks for (/live/42) and is the sender of every
// dispatched frame.
constexpr int32_t kSender = 42;

// Binds port 0 on the loopback so the system picks a free port, which is written to port; returns
// the listening socket, or -1 on failure.
int Listen(int* port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 1) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) != 0)
        return -1;
    *port = ntohs(a.sin_port);
    return s;
}

int Connect(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    int one = 1;
    // TCP_NODELAY keeps small player messages from waiting in the relay's socket before they reach
    // the server.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

// Loops over partial sends; MSG_NOSIGNAL turns a closed peer into an error return instead of
// SIGPIPE, and any error or zero-byte send gives false.
bool SendAll(int fd, const char* p, ssize_t n) {
    while (n > 0) {
        ssize_t w = send(fd, p, static_cast<size_t>(n), MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= w;
    }
    return true;
}

// Relays one player connection to the server and stamps the server's first send after a frame.
struct Relay {
    int listener = -1;
    int port = 0;
    int serverPort = 0;
    std::atomic<bool> stop{false};
    std::atomic<bool> playing{false};
    // Main stores the dispatch time here; the relay swaps it back to 0 on its next server read, so
    // only the first read after a frame stamps sentAt.
    std::atomic<int64_t> frameAt{0};  // set by the sender, taken by the relay
    std::atomic<int64_t> sentAt{0};
    std::thread thread;

    // Serves a single connection: accepts the player, connects to the server, and forwards both
    // ways until either side closes or stop is set; the 100 ms poll timeout bounds how long stop
    // goes unseen.
    void Run() {
        int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        int server = client >= 0 ? Connect(serverPort) : -1;
        std::string seen;  // server bytes until the play starts
        char buf[65536];
        while (server >= 0 && !stop.load()) {
            pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (poll(fds, 2, 100) <= 0) continue;
            if (fds[1].revents) {
                ssize_t n = recv(server, buf, sizeof buf, 0);
                if (n <= 0) break;
                const int64_t now = tav::MonotonicNs();
                // Stamped before the bytes are forwarded, so the measured wait leaves out the
                // relay's own send to the player.
                if (frameAt.exchange(0) != 0) sentAt.store(now);
                // Server bytes are kept only until NetStream.Play.Start appears; main sends no
                // frame before playing is set.
                if (!playing.load()) {
                    seen.append(buf, static_cast<size_t>(n));
                    if (seen.find("NetStream.Play.Start") != std::string::npos) playing.store(true);
                }
                if (!SendAll(client, buf, n)) break;
            }
            if (fds[0].revents) {
                ssize_t n = recv(client, buf, sizeof buf, 0);
                if (n <= 0 || !SendAll(server, buf, n)) break;
            }
        }
        if (client >= 0) close(client);
        if (server >= 0) close(server);
    }
};

// Takes index p × size, clamped to the last; of 100 waits, p 0.5 picks index 50 and p 0.99 picks
// index 99, the largest.
double Percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    // A count given on the command line is raised to at least 10 frames per interval.
    const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 100;
    char tmpl[] = "/tmp/tav-framewait-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    const fs::path install = tmpl;
    // The RTMP server below is created on this folder, which holds its own copy of the audio
    // library.
    fs::copy_file(VELA_AUDIO_SO, install / "VelaAudio.so");
    setenv("TAV_INSTALL_DIR", install.c_str(), 1);

    auto* host = new RtmpServerHost;
    CreateRtmpServer(host, install.string() + "/", nullptr);
    if (!host->server->StartOnAnyPort(0)) {
        std::fprintf(stderr, "the RTMP server does not start\n");
        return 1;
    }
    host->state = 2;

    Relay relay;
    relay.serverPort = host->server->Port();
    relay.listener = Listen(&relay.port);
    // The listener is already open, so rtmpdump's connection waits in its backlog until Run
    // accepts it.
    relay.thread = std::thread([&] { relay.Run(); });
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(relay.port) + "/live/" + std::to_string(kSender);
    const pid_t player = tav::Spawn("/usr/bin/rtmpdump", {"-q", "-v", "-r", url, "-o", "/dev/null"});

    CVelaMusicLibsManager loader;
    loader.LoadLib(kVelaLibAudio);  // the manager runs only beside an audio engine
    int code = 1;
    {
        CVelaP2PPeerManager manager;
        manager.Init("127.0.0.1", 1, host, &loader, nullptr);  // no channel is opened
        // The player gets at most 30 s to reach NetStream.Play.Start.
        const int64_t limit = tav::MonotonicNs() + 30'000'000'000LL;
        while (!relay.playing.load() && tav::MonotonicNs() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (manager.Stopped() || !relay.playing.load()) {
            std::fprintf(stderr, "no audio engine in %s or no player\n", install.c_str());
        } else {
            code = 0;
            std::printf("frame wait from DispatchPeerFrame to the RTMP server's send, %d frames each\n", frames);
            uint32_t timestamp = 0;
            for (int intervalMs : {10, 40, 70}) {
                std::vector<double> waits;
                for (int i = 0; i < frames; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
                    uint8_t frame[104] = {};
                    timestamp += static_cast<uint32_t>(intervalMs);
                    // The first 4 bytes carry a timestamp, in host byte order, that grows by the
                    // interval with each frame.
                    std::memcpy(frame, &timestamp, 4);
                    // sentAt is cleared before frameAt is set, and both happen before the
                    // dispatch, so a stamp left from the previous frame cannot count and a send
                    // made inside DispatchPeerFrame is still caught.
                    relay.sentAt.store(0);
                    const int64_t at = tav::MonotonicNs();
                    relay.frameAt.store(at);
                    manager.DispatchPeerFrame(kSender, 7, frame, sizeof frame);
                    const int64_t end = at + 1'000'000'000LL;
                    // A frame with no server send within 1 s is left out of waits and shows only
                    // in the arrived count; the check runs every 50 µs.
                    while (relay.sentAt.load() == 0 && tav::MonotonicNs() < end)
                        std::this_thread::sleep_for(std::chrono::microseconds(50));
                    if (relay.sentAt.load() != 0) waits.push_back((relay.sentAt.load() - at) / 1e6);
                }
                if (waits.empty()) {
                    std::printf("every %2d ms: nothing arrived\n", intervalMs);
                    // An interval where nothing arrived makes the exit code 1, and the next
                    // interval still runs.
                    code = 1;
                    continue;
                }
                std::printf("every %2d ms: median %.2f ms, p99 %.2f ms (%zu of %d arrived)\n", intervalMs,
                            Percentile(waits, 0.5), Percentile(waits, 0.99), waits.size(), frames);
            }
        }
    }
    // Setting stop and ending the player each end Run's loop once it is relaying.
    relay.stop.store(true);
    if (player > 0) {
        kill(player, SIGTERM);
        tav::WaitProcess(player, 5000, nullptr);
    }
    relay.thread.join();
    close(relay.listener);
    DestroyRtmpServer(host);
    delete host;
    fs::remove_all(install);
    return code;
}
