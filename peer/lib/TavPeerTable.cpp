#include "peer/lib/TavPeerTable.h"

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "peer/lib/VelaKplPeerBaseClient.h"

namespace {

// Init, Uninit, Start and Stop run one at a time.
std::mutex g_control;
// The other calls use the client under the shared lock, so Uninit cannot delete it under
// them; Uninit takes the unique lock only to take the client away, after its peer (and
// with it every thread that could call back) has ended.
std::shared_mutex g_clientLock;
std::unique_ptr<CVelaKplPeerBaseClient> g_client;

int32_t PeerInit(PeerFrameCallback callback) {
    std::lock_guard control(g_control);
    std::unique_lock guard(g_clientLock);
    if (g_client) return -1;
    g_client = std::make_unique<CVelaKplPeerBaseClient>(callback);
    return 0;
}

int32_t PeerUninit() {
    std::lock_guard control(g_control);
    CVelaKplPeerBaseClient* client = g_client.get();
    if (!client) return 0;
    client->StopPeer();
    client->ClearCallback();
    std::unique_ptr<CVelaKplPeerBaseClient> gone;
    {
        std::unique_lock guard(g_clientLock);
        gone = std::move(g_client);
    }
    return 0;
}

int32_t PeerStart(const char* channelName, const char* trackerHost, int32_t trackerPort) {
    std::lock_guard control(g_control);
    CVelaKplPeerBaseClient* client = g_client.get();
    if (!client) return -1;
    return client->StartPeer(channelName, trackerHost, trackerPort) ? 0 : -1;
}

int32_t PeerStop() {
    std::lock_guard control(g_control);
    CVelaKplPeerBaseClient* client = g_client.get();
    if (!client) return -1;
    client->StopPeer();
    return 0;
}

int32_t PeerAddStream(int32_t streamKey) {
    std::shared_lock guard(g_clientLock);
    if (!g_client) return 0;
    g_client->ResetPlaySide();
    g_client->Handler().AddSubscription(streamKey);
    return 1;
}

int32_t PeerRemoveStream(int32_t streamKey) {
    std::shared_lock guard(g_clientLock);
    if (!g_client) return 0;
    g_client->Handler().RemoveSubscription(streamKey);
    return 1;
}

int32_t PeerTakePacketCount() {
    std::shared_lock guard(g_clientLock);
    if (!g_client) return 0;
    return g_client->Handler().TakePacketCount();
}

void PeerSetOutRateLimit(int32_t kbps) {
    std::shared_lock guard(g_clientLock);
    if (g_client) g_client->SetOutRateLimit(kbps);
}

// Constant-initialised: a caller never sees it half filled.
constexpr PeerFunctionTable kTable = {PeerInit,      PeerUninit,       PeerStart,           PeerStop,
                                      PeerAddStream, PeerRemoveStream, PeerTakePacketCount, PeerSetOutRateLimit};

}  // namespace

const PeerFunctionTable* TavPeerFunctionTable() { return &kTable; }
