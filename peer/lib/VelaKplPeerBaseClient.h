#pragma once
// The one peer client of a loaded library copy: the event handler, the status cache and,
// while started, the peer.
#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>

#include "peer/lib/KplPeer.h"
#include "peer/lib/VelaKplPeerEventHandler.h"
#include "peer/lib/VelaKplPeerStatusCache.h"
#include "tav/PeerFunctionTable.h"

class CVelaKplPeerBaseClient {
public:
    static constexpr size_t kTextSize = 256;

    explicit CVelaKplPeerBaseClient(PeerFrameCallback callback);
    virtual ~CVelaKplPeerBaseClient();
    CVelaKplPeerBaseClient(const CVelaKplPeerBaseClient&) = delete;
    CVelaKplPeerBaseClient& operator=(const CVelaKplPeerBaseClient&) = delete;

    // True when started. Refused while started, after a stop, for a null text or one of
    // kTextSize bytes or more, and when the peer thread cannot be made.
    bool StartPeer(const char* channelName, const char* trackerHost, int32_t trackerPort);
    // Blocks until the peer thread has ended; afterwards no callback is made.
    void StopPeer();
    // The peer's play-side reset (posted to the peer thread), when started.
    void ResetPlaySide();
    void SetOutRateLimit(int32_t kbps);

    CVelaKplPeerEventHandler& Handler() { return *handler_; }
    PeerFrameCallback Callback() const { return callback_.load(); }
    void ClearCallback() { callback_.store(nullptr); }
    bool Started() const;
    const KPL_P2P::KplUuid& ChannelId() const { return channelId_; }

    // The MD5 digest of the name's bytes.
    static KPL_P2P::KplUuid ChannelIdOf(const char* channelName);

private:
    std::unique_ptr<CVelaKplPeerEventHandler> handler_;
    std::unique_ptr<CVelaKplPeerStatusCache> cache_;
    // Written by the control calls (one thread at a time) under the unique lock; the
    // other table calls use the peer under the shared lock.
    mutable std::shared_mutex peerLock_;
    KPL_P2P::CKplPeer* peer_ = nullptr;
    KPL_P2P::KplUuid channelId_;
    char channelName_[kTextSize] = {};
    char trackerHost_[kTextSize] = {};
    int32_t trackerPort_ = 0;
    bool stopped_ = false;
    std::atomic<PeerFrameCallback> callback_;
};
