#pragma once
// Test-only controls that each fake engine library places right after its table, so a
// test reaches them through the one export: static_cast<FakeXxxTable*>(VelaMusicLibsFunc()).
#include <atomic>
#include <cstdint>

#include "tav/AudioFunctionTable.h"
#include "tav/PeerFunctionTable.h"

extern "C" {

struct FakeControl {
    // Calls of a table slot since the library was loaded.
    int32_t (*CallCount)(int32_t slot);
    // A number kept in this copy's statics, to tell copies apart.
    void (*SetMark)(int32_t mark);
    int32_t (*GetMark)();
};

struct FakeAudioTable {
    AudioFunctionTable table;
    FakeControl control;
    // Writes the note, level and position outputs as the engine's timer would.
    void (*WriteMeters)(float note, int32_t level, int32_t positionMs);
    // Queues a packet for RecordReadPacket.
    void (*QueuePacket)(const void* data, int32_t length);
    // Queues an event for AudioPopEvent.
    void (*PushEvent)(int32_t type);
    // Bytes fed to a remote slot so far.
    int32_t (*RemoteFedBytes)(int32_t index);
    // 1 when the slot's last RemoteMute muted it, 0 otherwise, -1 for a bad index.
    int32_t (*RemoteMuted)(int32_t index);
};

struct FakePeerTable {
    PeerFunctionTable table;
    FakeControl control;
    // Queues a frame for the copy's delivery thread, which hands it to the callback when
    // the client is started and the key subscribed; also counts one received packet.
    // 1 when queued (a client exists).
    int32_t (*DeliverFrame)(int32_t streamKey, int32_t subStream, uint32_t frameId, const uint8_t* frame,
                            int32_t length);
    // Frames queued or being handed over.
    int32_t (*PendingFrames)();
    // Counts received packets without a frame (keeps a channel alive).
    void (*AddPackets)(int32_t count);
    // The calls in order, one line each: "start <channel> <host> <port>", "add <key>",
    // "remove <key>", "rate <kbps>", "uninit". Copied into out; returns the full length.
    int32_t (*Journal)(char* out, int32_t size);
    // The last PeerStart channel name (copied like Journal) and the rate limit.
    int32_t (*ChannelName)(char* out, int32_t size);
    int32_t (*OutRateLimit)();
};

}  // extern "C"

// One call counter per slot, in the fake's own statics (atomic: the room calls from several threads).
#define FAKE_CONTROL_DEFINITIONS(slots)                                                       \
    namespace {                                                                               \
    std::atomic<int32_t> g_calls[slots];                                                      \
    std::atomic<int32_t> g_mark;                                                              \
    int32_t CallCount(int32_t slot) { return slot >= 0 && slot < (slots) ? g_calls[slot].load() : -1; } \
    void SetMark(int32_t m) { g_mark = m; }                                                   \
    int32_t GetMark() { return g_mark; }                                                      \
    inline void Count(int32_t slot) { ++g_calls[slot]; }                                      \
    }
