// Stand-in for the peer library: one client per loaded copy, frames delivered on demand.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <string>
#include <vector>

#include "FakeControl.h"
#include "tav/VelaMusicLibs.h"

FAKE_CONTROL_DEFINITIONS(8)

namespace {

std::recursive_mutex g_lock;
bool g_client = false;
bool g_started = false;
PeerFrameCallback g_callback = nullptr;
std::string g_channel;
std::vector<int32_t> g_keys;
int32_t g_packets = 0;
int32_t g_rateLimit = 160;

int32_t PeerInit(PeerFrameCallback cb) {
    Count(0);
    std::lock_guard l(g_lock);
    if (g_client) return -1;
    g_client = true;
    g_callback = cb;
    return 0;
}
int32_t PeerUninit() {
    Count(1);
    std::lock_guard l(g_lock);
    g_client = g_started = false;
    g_callback = nullptr;
    g_keys.clear();
    return 0;
}
int32_t PeerStart(const char* channel, const char* host, int32_t) {
    Count(2);
    std::lock_guard l(g_lock);
    if (!g_client || !channel || !host || g_started) return -1;
    g_channel = channel;
    g_started = true;
    g_rateLimit = 160;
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
int32_t PeerAddStream(int32_t key) { Count(4); std::lock_guard l(g_lock); if (!g_client) return 0; g_keys.push_back(key); return 1; }
int32_t PeerRemoveStream(int32_t key) {
    Count(5);
    std::lock_guard l(g_lock);
    if (!g_client) return 0;
    auto it = std::find(g_keys.begin(), g_keys.end(), key);
    if (it != g_keys.end()) g_keys.erase(it);
    return 1;
}
int32_t PeerTakePacketCount() { Count(6); std::lock_guard l(g_lock); if (!g_client) return 0; return std::exchange(g_packets, 0); }
void PeerSetOutRateLimit(int32_t kbps) { Count(7); std::lock_guard l(g_lock); if (g_client && g_started) g_rateLimit = kbps; }

int32_t DeliverFrame(int32_t key, int32_t sub, uint32_t id, const uint8_t* frame, int32_t length) {
    std::lock_guard l(g_lock);
    if (!g_client) return 0;
    ++g_packets;
    if (!g_started || !g_callback || std::find(g_keys.begin(), g_keys.end(), key) == g_keys.end()) return 0;
    g_callback(key, sub, id, frame, length, length);
    return 1;
}
const char* ChannelName() { return g_channel.c_str(); }
int32_t OutRateLimit() { return g_rateLimit; }

FakePeerTable g_table;

}  // namespace

TAV_ENGINE_EXPORT void* VelaMusicLibsFunc() {
    // Filled once: a second call while threads use the table must not rewrite it.
    static const bool filled = (g_table = FakePeerTable{{PeerInit, PeerUninit, PeerStart, PeerStop, PeerAddStream, PeerRemoveStream,
                             PeerTakePacketCount, PeerSetOutRateLimit},
                            {CallCount, SetMark, GetMark},
                            DeliverFrame,
                            ChannelName,
                            OutRateLimit}, true);
    (void)filled;
    return &g_table;
}
