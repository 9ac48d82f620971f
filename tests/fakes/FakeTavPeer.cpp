// Stand-in for the peer library: one client per loaded copy. Frames queued through the
// controls are delivered on the copy's own thread, as the real peer delivers them; the
// thread is joined by PeerUninit, so no callback runs after it returns.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FakeControl.h"
#include "tav/VelaMusicLibs.h"

FAKE_CONTROL_DEFINITIONS(8)

namespace {

struct Frame {
    int32_t key, sub;
    uint32_t id;
    std::vector<uint8_t> bytes;
};

// g_lock guards the client's state; g_handler is held while a callback runs and by the
// subscription calls, as in the real peer.
std::mutex g_lock;
std::mutex g_handler;
std::condition_variable g_wake;
bool g_client = false;
bool g_started = false;
bool g_quit = false;
int g_busy = 0;  // frames taken from the queue and not yet handed over
PeerFrameCallback g_callback = nullptr;
std::string g_channel;
std::string g_journal;
std::vector<int32_t> g_keys;
std::deque<Frame> g_frames;
int32_t g_packets = 0;
int32_t g_rateLimit = 160;
// Unloading a copy whose client was never uninitialised still ends its thread (declared
// after what the thread uses, so it is destroyed first).
struct DeliveryThread {
    std::thread thread;
    ~DeliveryThread() {
        if (!thread.joinable()) return;
        {
            std::lock_guard l(g_lock);
            g_quit = true;
            g_wake.notify_all();
        }
        thread.join();
    }
} g_delivery;

void Note(const std::string& line) { g_journal += line + "\n"; }

void DeliveryLoop() {
    std::unique_lock l(g_lock);
    for (;;) {
        g_wake.wait(l, [] { return g_quit || !g_frames.empty(); });
        if (g_quit) return;
        Frame f = std::move(g_frames.front());
        g_frames.pop_front();
        ++g_busy;
        l.unlock();
        {
            std::lock_guard h(g_handler);
            PeerFrameCallback cb = nullptr;
            {
                std::lock_guard s(g_lock);
                const bool subscribed = std::find(g_keys.begin(), g_keys.end(), f.key) != g_keys.end();
                if (g_started && subscribed) cb = g_callback;
            }
            const auto n = static_cast<int32_t>(f.bytes.size());
            if (cb) cb(f.key, f.sub, f.id, f.bytes.data(), n, n);
        }
        l.lock();
        --g_busy;
        g_wake.notify_all();
    }
}

int32_t PeerInit(PeerFrameCallback cb) {
    Count(0);
    std::lock_guard l(g_lock);
    if (g_client) return -1;
    g_client = true;
    g_quit = false;
    g_callback = cb;
    g_delivery.thread = std::thread(DeliveryLoop);
    return 0;
}
int32_t PeerUninit() {
    Count(1);
    std::thread delivery;
    {
        std::lock_guard l(g_lock);
        Note("uninit");
        if (!g_client) return 0;
        g_quit = true;
        g_wake.notify_all();
        delivery = std::move(g_delivery.thread);
    }
    // A callback in progress finishes first.
    if (delivery.joinable()) delivery.join();
    std::lock_guard l(g_lock);
    g_client = g_started = false;
    g_callback = nullptr;
    g_keys.clear();
    g_frames.clear();
    return 0;
}
int32_t PeerStart(const char* channel, const char* host, int32_t port) {
    Count(2);
    std::lock_guard l(g_lock);
    if (!g_client || !channel || !host || g_started) return -1;
    g_channel = channel;
    g_started = true;
    g_rateLimit = 160;
    Note(std::string("start ") + channel + " " + host + " " + std::to_string(port));
    return 0;
}
int32_t PeerStop() {
    Count(3);
    std::lock_guard l(g_lock);
    if (!g_client) return -1;
    g_started = false;
    g_callback = nullptr;
    return 0;
}
int32_t PeerAddStream(int32_t key) {
    Count(4);
    std::lock_guard h(g_handler);
    std::lock_guard l(g_lock);
    if (!g_client) return 0;
    g_keys.push_back(key);
    Note("add " + std::to_string(key));
    return 1;
}
int32_t PeerRemoveStream(int32_t key) {
    Count(5);
    std::lock_guard h(g_handler);
    std::lock_guard l(g_lock);
    if (!g_client) return 0;
    auto it = std::find(g_keys.begin(), g_keys.end(), key);
    if (it != g_keys.end()) g_keys.erase(it);
    Note("remove " + std::to_string(key));
    return 1;
}
int32_t PeerTakePacketCount() {
    Count(6);
    std::lock_guard l(g_lock);
    if (!g_client) return 0;
    return std::exchange(g_packets, 0);
}
void PeerSetOutRateLimit(int32_t kbps) {
    Count(7);
    std::lock_guard l(g_lock);
    if (!g_client || !g_started) return;
    g_rateLimit = kbps;
    Note("rate " + std::to_string(kbps));
}

int32_t DeliverFrame(int32_t key, int32_t sub, uint32_t id, const uint8_t* frame, int32_t length) {
    std::lock_guard l(g_lock);
    if (!g_client || length < 0) return 0;
    ++g_packets;
    g_frames.push_back(Frame{key, sub, id, std::vector<uint8_t>(frame, frame + length)});
    g_wake.notify_all();
    return 1;
}
int32_t PendingFrames() {
    std::lock_guard l(g_lock);
    return static_cast<int32_t>(g_frames.size()) + g_busy;
}
void AddPackets(int32_t n) {
    std::lock_guard l(g_lock);
    if (g_client) g_packets += n;
}
int32_t Journal(char* out, int32_t size) {
    std::lock_guard l(g_lock);
    if (out && size > 0) std::snprintf(out, static_cast<size_t>(size), "%s", g_journal.c_str());
    return static_cast<int32_t>(g_journal.size());
}
int32_t ChannelName(char* out, int32_t size) {
    std::lock_guard l(g_lock);
    if (out && size > 0) std::snprintf(out, static_cast<size_t>(size), "%s", g_channel.c_str());
    return static_cast<int32_t>(g_channel.size());
}
int32_t OutRateLimit() {
    std::lock_guard l(g_lock);
    return g_rateLimit;
}

// Constant-initialised, never rewritten: other threads call through it while a test asks
// for it again.
constexpr FakePeerTable kTable{{PeerInit, PeerUninit, PeerStart, PeerStop, PeerAddStream, PeerRemoveStream,
                             PeerTakePacketCount, PeerSetOutRateLimit},
                            {CallCount, SetMark, GetMark},
                            DeliverFrame,
                            PendingFrames,
                            AddPackets,
                            Journal,
                            ChannelName,
                            OutRateLimit};

}  // namespace

TAV_ENGINE_EXPORT void* VelaMusicLibsFunc() { return const_cast<FakePeerTable*>(&kTable); }
