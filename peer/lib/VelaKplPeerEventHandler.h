#pragma once
// The library's event handler: counts the media packets the peer delivers and
// reassembles the frames of the subscribed stream keys for the client's callback.
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "peer/core/KplPeerEventHandler.h"

class CVelaKplPeerBaseClient;

// One frame being assembled, per sub-stream.
struct FrameSlot {
    std::unique_ptr<uint8_t[]> buffer;
    int32_t capacity = 0;
    int32_t received = 0;
    uint32_t frameId = 0;
    uint16_t frameLength = 0;
    // Set once a frame was started here, so that a first frame with id 0 is told apart
    // from an empty slot.
    bool holdsFrame = false;
};

struct StreamAssembly {
    explicit StreamAssembly(int32_t key) : streamKey(key) {}
    int32_t streamKey;
    bool waitingForFirstFrame = true;
    // One flag for the whole key: its packets arrive in sequence order, so the frames of
    // its sub-streams follow one another.
    bool skipping = false;
    FrameSlot slots[16];
};

class CVelaKplPeerEventHandler : public KPL_P2P::CKplPeerEventHandler {
public:
    explicit CVelaKplPeerEventHandler(CVelaKplPeerBaseClient* client) : client_(client) {}
    ~CVelaKplPeerEventHandler() override;

    // Delivery thread.
    int OnMediaPacket(KPL_P2P::CKplMediaPacket* packet) override;
    // Peer thread.
    int OnFloodedMsg(const uint8_t* bytes, int length) override;
    int OnInitMsgReset() override;
    int OnInitMsgAppended(const uint8_t* bytes, int length) override;

    // 0 when the packet was taken or dropped, -1 for a sub-stream above 15.
    int ReassembleFrame(KPL_P2P::CKplMediaPacket* packet, StreamAssembly& assembly);
    // Forgets the client: waits for a callback in progress; none is made afterwards.
    void Detach();
    bool IsAlive() const { return true; }
    bool AddSubscription(int32_t key);
    bool RemoveSubscription(int32_t key);
    void EnsureFrameBuffer(StreamAssembly& assembly, int subStream, int length);

    // The packets counted since the last call; the count restarts at 0.
    int32_t TakePacketCount() { return packetCount_.exchange(0); }

private:
    std::recursive_mutex lock_;
    CVelaKplPeerBaseClient* client_;
    std::list<std::unique_ptr<StreamAssembly>> assemblies_;
    std::atomic<int32_t> packetCount_{0};
};
