// TavSeed.so: the seed client behind its function table.
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "seed/VelaKplSeedBaseClient.h"
#include "tav/SeedFunctionTable.h"
#include "tav/VelaMusicLibs.h"

namespace {

using tav::CVelaKplSeedBaseClient;

// Start, stop and the channel calls run one at a time (the user-interface thread).
std::mutex g_control;
// The data and statistics paths (microphone send thread, RTMP worker, progress thread)
// read the client under a shared lock, so SeedStop cannot delete it under them.
std::shared_mutex g_clientLock;
uint32_t g_channelId = 0;
std::atomic<uint32_t> g_messageCounter{0};
// Destroyed at unload: a client still there is disconnected and its threads joined.
std::unique_ptr<CVelaKplSeedBaseClient> g_client;
SeedFunctionTable g_table;

CVelaKplSeedBaseClient* Client() { return g_client.get(); }

bool RegisterChannelLocked() {
    CVelaKplSeedBaseClient* c = Client();
    return c && c->RegisterChannel(g_channelId);
}

bool SeedStart(const char* serverIp, int32_t port, const char* seedId, uint32_t channelId) {
    std::lock_guard control(g_control);
    CVelaKplSeedBaseClient* c = Client();
    if (!c) {
        auto created = std::make_unique<CVelaKplSeedBaseClient>();
        c = created.get();
        std::unique_lock lock(g_clientLock);
        g_client = std::move(created);
        g_channelId = channelId;
    } else if (c->Registered() && c->Connected() && !c->ChannelRegistered()) {
        // Registered earlier, only the channel failed: retry just that.
        return RegisterChannelLocked();
    }
    return c->ConnectAndRegister(serverIp, port, seedId) && RegisterChannelLocked();
}

bool SeedRegisterChannel() {
    std::lock_guard control(g_control);
    return RegisterChannelLocked();
}

bool SeedUnregisterChannel() {
    std::lock_guard control(g_control);
    CVelaKplSeedBaseClient* c = Client();
    if (!c) return false;
    c->UnregisterChannel();
    return true;
}

bool SeedStop() {
    std::lock_guard control(g_control);
    CVelaKplSeedBaseClient* c = Client();
    if (!c) return false;
    c->UnregisterChannel(true);
    c->Disconnect();
    std::unique_ptr<CVelaKplSeedBaseClient> gone;
    {
        std::unique_lock lock(g_clientLock);
        gone = std::move(g_client);
    }
    return false;
}

void SeedSendInfo() {
    std::lock_guard control(g_control);
    if (CVelaKplSeedBaseClient* c = Client()) c->SendInfo();
}

int32_t SeedSendData(const void* data, int32_t length, uint8_t stream, uint8_t flag) {
    std::shared_lock lock(g_clientLock);
    CVelaKplSeedBaseClient* c = Client();
    if (!c) return -1;
    // The total-length field has 16 bits and the counters cover streams 0..15.
    if (length < 0 || length > 0xFFFF || (length > 0 && !data) || stream > 15) return -1;
    const uint32_t number = g_messageCounter.fetch_add(1);
    return c->QueueData(number, static_cast<const uint8_t*>(data), static_cast<uint16_t>(length), stream, flag);
}

const char* SeedLastError() {
    std::lock_guard control(g_control);
    CVelaKplSeedBaseClient* c = Client();
    return c ? c->LastError() : nullptr;
}

void SeedGetStats(int32_t* acceptedPercent, uint32_t* bytesPerSecond) {
    std::shared_lock lock(g_clientLock);
    if (CVelaKplSeedBaseClient* c = Client()) c->GetStats(acceptedPercent, bytesPerSecond);
}

}  // namespace

TAV_ENGINE_EXPORT void* VelaMusicLibsFunc() {
    g_table = SeedFunctionTable{};
    g_table.SeedStart = &SeedStart;
    g_table.SeedRegisterChannel = &SeedRegisterChannel;
    g_table.SeedUnregisterChannel = &SeedUnregisterChannel;
    g_table.SeedStop = &SeedStop;
    g_table.SeedSendInfo = &SeedSendInfo;
    g_table.SeedSendData = &SeedSendData;
    g_table.SeedLastError = &SeedLastError;
    g_table.SeedGetStats = &SeedGetStats;
    return &g_table;
}
