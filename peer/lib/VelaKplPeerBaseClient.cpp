/*
 * Owns the one peer client's pieces: the event handler, the status cache, the frame callback and,
 * while started, the peer. StartPeer stores the names, derives the channel id and starts the peer.
 * It publishes the peer under the unique lock only once Startup has succeeded. StopPeer takes the
 * peer away under that lock, clears the callback, detaches the handler and quits the peer.
 */
#include "peer/lib/VelaKplPeerBaseClient.h"

#include <cstring>
#include <string>
#include <utility>

#include "common/MD5.h"

CVelaKplPeerBaseClient::CVelaKplPeerBaseClient(PeerFrameCallback callback)
    : handler_(std::make_unique<CVelaKplPeerEventHandler>(this)),
      cache_(std::make_unique<CVelaKplPeerStatusCache>()),
      callback_(callback) {}

CVelaKplPeerBaseClient::~CVelaKplPeerBaseClient() { StopPeer(); }

// The digest covers the name's bytes without the terminating zero. Its first 16 bytes become the
// id.
KPL_P2P::KplUuid CVelaKplPeerBaseClient::ChannelIdOf(const char* channelName) {
    MD5 md5;
    md5.update(channelName, std::strlen(channelName));
    md5.finalize();
    const std::string digest = md5.raw_digest();
    KPL_P2P::KplUuid id;
    std::memcpy(id.bytes.data(), digest.data(), id.bytes.size());
    return id;
}

bool CVelaKplPeerBaseClient::StartPeer(const char* channelName, const char* trackerHost, int32_t trackerPort) {
    if (peer_ || stopped_ || !channelName || !trackerHost) return false;
    // Lengths below kTextSize leave room for the zero, so the strcpy calls below fit.
    if (std::strlen(channelName) >= kTextSize || std::strlen(trackerHost) >= kTextSize) return false;
    std::strcpy(channelName_, channelName);
    std::strcpy(trackerHost_, trackerHost);
    trackerPort_ = trackerPort;
    channelId_ = ChannelIdOf(channelName_);

    KPL_P2P::CKplPeer* peer = KPL_P2P::CKplPeer::Create();
    // Through ApplyGuaranteedDelay, 4000 ms gives a buffer of 3 x 4 s = 12 s, which lies inside
    // 10..60 s.
    peer->SetGuaranteedDelay(4000);
    peer->SetOutRateLimit(160);
    if (peer->Startup(channelId_, handler_.get(), cache_.get(), trackerHost_, uint16_t(trackerPort_)) != 0) {
        peer->Quit();
        return false;
    }
    // Shared-lock readers see the peer only after Startup has succeeded.
    std::unique_lock guard(peerLock_);
    peer_ = peer;
    return true;
}

void CVelaKplPeerBaseClient::StopPeer() {
    KPL_P2P::CKplPeer* peer = nullptr;
    {
        std::unique_lock guard(peerLock_);
        // Once the unique lock is held, no shared-lock call is still using the peer, and later
        // calls find null.
        peer = std::exchange(peer_, nullptr);
    }
    if (!peer) return;
    // This makes any later StartPeer refuse. The destructor's repeated StopPeer finds null and
    // returns.
    stopped_ = true;
    callback_.store(nullptr);
    // Waits for a callback in progress; none is made afterwards.
    handler_->Detach();
    // The peer thread ends inside Quit, and with it everything that could deliver.
    peer->Quit();
}

bool CVelaKplPeerBaseClient::Started() const {
    std::shared_lock guard(peerLock_);
    return peer_ != nullptr;
}

void CVelaKplPeerBaseClient::ResetPlaySide() {
    std::shared_lock guard(peerLock_);
    if (peer_) peer_->ResetPlaySide();
}

void CVelaKplPeerBaseClient::SetOutRateLimit(int32_t kbps) {
    std::shared_lock guard(peerLock_);
    if (peer_) peer_->SetOutRateLimit(kbps);
}
