#pragma once
// The ring of the channel's recent media packets, indexed by sequence number modulo its
// size. Receives every MSG_MEDIA_PACKET, drops stale and duplicate packets and tells the
// other scheduler parts about each stored one. Engine thread only.
#include <cstdint>
#include <memory>
#include <vector>

#include "peer/packet/KplMediaPacketImpl.h"
#include "peer/core/KplPeerObject.h"

namespace KPL_P2P {

class CKplStrmNbr;
class CKplStrmNbrs;
class CKplStrmMonitor;
class CKplPlayerPackPusher;
class CKplPackAvailNotifier;
class CKplAbsentPackList;
class CKplPacketPumper;
class CKplPacketRelayer;

// Rings sized from the packet rate stay below half the sequence space, where the serial
// order of the numbers they hold is consistent.
constexpr int kMaxRingSlots = 32767;
// Nothing larger travels the overlay.
constexpr int kMaxMediaPacketMsgLength = 1400;

class CKplPacketBuf : public CKplPeerObject {
public:
    explicit CKplPacketBuf(const std::shared_ptr<CKplPeerGlobalParams>& params);
    ~CKplPacketBuf() override;

    // Parts passed as null are skipped.
    int Start(int packRate, int bufferSeconds, CKplStrmNbrs* nbrs, CKplPackAvailNotifier* notifier,
              CKplAbsentPackList* absent, CKplPlayerPackPusher* pusher, CKplPacketPumper* pumper,
              CKplPacketRelayer* relayer, CKplStrmMonitor* monitor);
    int Stop();

    int on_recv_msg(Connection* conn, Data_Block* block, uint8_t type) override;

    // 0 stored (the ring takes its own reference), -1 not stored.
    int StorePacket(CKplMediaPacketImpl* packet, CKplStrmNbr* sender);
    // Borrowed; null when the slot holds another number or nothing.
    CKplMediaPacketImpl* GetPacket(uint16_t seq) const;
    // The timestamp of the nearest valid packet at seq, seq - 1 .. seq - 127, then
    // seq + 1 .. seq + 128; 0 when none.
    uint32_t FindFreshPacketNear(uint16_t seq) const;
    bool IsValidPacket(const CKplMediaPacketImpl* packet) const;
    uint16_t GetNewestSeqNo() const { return newest_; }
    void ResetFirstPacket() { firstPacket_ = true; }
    size_t RingSize() const { return ring_.size(); }

private:
    void ReleaseRing();

    std::vector<CKplMediaPacketImpl*> ring_;
    CKplStrmNbrs* nbrs_ = nullptr;
    CKplPackAvailNotifier* notifier_ = nullptr;
    CKplAbsentPackList* absent_ = nullptr;
    CKplPlayerPackPusher* pusher_ = nullptr;
    CKplPacketPumper* pumper_ = nullptr;
    CKplPacketRelayer* relayer_ = nullptr;
    CKplStrmMonitor* monitor_ = nullptr;
    uint16_t newest_ = 0;
    bool firstPacket_ = true;
    bool stopped_ = false;
    bool clockTraced_ = false;
};

}  // namespace KPL_P2P
