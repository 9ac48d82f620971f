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
};

struct FakePeerTable {
    PeerFunctionTable table;
    FakeControl control;
    // Delivers a frame to the callback when the client is started and the key subscribed;
    // also counts it as one received packet. 1 when delivered.
    int32_t (*DeliverFrame)(int32_t streamKey, int32_t subStream, uint32_t frameId, const uint8_t* frame,
                            int32_t length);
    // The last PeerStart arguments and rate limit.
    const char* (*ChannelName)();
    int32_t (*OutRateLimit)();
};

}  // extern "C"

// One call counter per slot, in the fake's own statics.
#define FAKE_CONTROL_DEFINITIONS(slots)                                                       \
    namespace {                                                                               \
    std::atomic<int32_t> g_calls[slots];                                                      \
    std::atomic<int32_t> g_mark;                                                              \
    int32_t CallCount(int32_t slot) { return slot >= 0 && slot < (slots) ? g_calls[slot].load() : -1; } \
    void SetMark(int32_t m) { g_mark = m; }                                                   \
    int32_t GetMark() { return g_mark; }                                                      \
    inline void Count(int32_t slot) { ++g_calls[slot]; }                                      \
    }
