// Stand-in for the feed server: records what it was asked, opens no socket.
#include <mutex>
#include <string>

#include "FakeControl.h"
#include "tav/TapServerFunctionTable.h"
#include "tav/VelaMusicLibs.h"

FAKE_CONTROL_DEFINITIONS(3)

namespace {

struct FakeTapServerTable {
    TapServerFunctionTable table;
    FakeControl control;
    int32_t (*Port)();
    int32_t (*BytesSent)();
};

std::mutex g_lock;
int32_t g_port = 0;
int32_t g_sent = 0;
bool g_listening = false;

int32_t FeedStart(int32_t port) { Count(0); std::lock_guard l(g_lock); if (g_listening) return -1; g_listening = true; g_port = port; return 0; }
int32_t FeedStop() { Count(1); std::lock_guard l(g_lock); g_listening = false; return 0; }
int32_t FeedSend(const void*, int32_t length, bool) {
    Count(2);
    std::lock_guard l(g_lock);
    if (!g_listening || length <= 0) return 0;
    g_sent += length;
    return length;
}
int32_t Port() { std::lock_guard l(g_lock); return g_port; }
int32_t BytesSent() { std::lock_guard l(g_lock); return g_sent; }

FakeTapServerTable g_table;

}  // namespace

TAV_ENGINE_EXPORT void* VelaMusicLibsFunc() {
    // Filled once: a second call while threads use the table must not rewrite it.
    static const bool filled = (g_table = FakeTapServerTable{{FeedStart, FeedStop, FeedSend}, {CallCount, SetMark, GetMark}, Port, BytesSent}, true);
    (void)filled;
    return &g_table;
}
