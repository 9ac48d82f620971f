// Stand-in for the seed client: accepts data once started, sends nothing.
#include <mutex>

#include "FakeControl.h"
#include "tav/SeedFunctionTable.h"
#include "tav/VelaMusicLibs.h"

// Eight counters, one per seed table slot, indexed as the Count calls below: 0 SeedStart through 7
// SeedGetStats.
FAKE_CONTROL_DEFINITIONS(8)

namespace {

// Slot order of the seed client's table.
struct FakeTavSeedTable {
    SeedFunctionTable table;
    FakeControl control;
    int32_t (*BytesOfStream)(int32_t stream);
};

std::mutex g_lock;
bool g_client = false;
bool g_registered = false;
// Byte totals for streams 0 to 15, zero at load because they are namespace-scope.
int32_t g_bytes[16];

// A null ip or id still counts as started but not registered, so SeedSendData then returns 0
// rather than -1.
bool SeedStart(const char* ip, int32_t, const char* id, uint32_t) {
    Count(0);
    std::lock_guard l(g_lock);
    g_client = true;
    g_registered = ip && id;
    return g_registered;
}
bool SeedRegisterChannel() { Count(1); std::lock_guard l(g_lock); return g_client && g_registered; }
bool SeedUnregisterChannel() { Count(2); std::lock_guard l(g_lock); return g_client; }
// Always reports false, even though it clears both flags.
bool SeedStop() { Count(3); std::lock_guard l(g_lock); g_client = g_registered = false; return false; }
void SeedSendInfo() { Count(4); }
// Returns -1 before start and 0 when not registered; otherwise it returns length modulo 65536, so
// 70000 bytes report 4464, while the full length is added to the stream's total.
int32_t SeedSendData(const void*, int32_t length, uint8_t stream, uint8_t) {
    Count(5);
    std::lock_guard l(g_lock);
    if (!g_client) return -1;
    if (!g_registered) return 0;
    if (stream < 16) g_bytes[stream] += length;
    return length % 65536;
}
// Empty text while started, null otherwise.
const char* SeedLastError() { Count(6); std::lock_guard l(g_lock); return g_client ? "" : nullptr; }
// Before start it leaves both outputs untouched.
void SeedGetStats(int32_t* percent, uint32_t* rate) {
    Count(7);
    std::lock_guard l(g_lock);
    if (!g_client) return;
    if (percent) *percent = 100;
    if (rate) *rate = 0;
}
int32_t BytesOfStream(int32_t stream) { std::lock_guard l(g_lock); return stream >= 0 && stream < 16 ? g_bytes[stream] : -1; }

FakeTavSeedTable g_table;

}  // namespace

TAV_ENGINE_EXPORT void* VelaMusicLibsFunc() {
    // Filled once: a second call while threads use the table must not rewrite it.
    static const bool filled = (g_table = FakeTavSeedTable{{SeedStart, SeedRegisterChannel, SeedUnregisterChannel, SeedStop, SeedSendInfo,
                                SeedSendData, SeedLastError, SeedGetStats},
                               {CallCount, SetMark, GetMark},
                               BytesOfStream}, true);
    (void)filled;
    return &g_table;
}
