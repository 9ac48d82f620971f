#pragma once
// Spreads a message over the overlay: the originator sends it to all its neighbours, each
// receiver handles it and passes it on until its hop budget is used up, and a bounded
// memory of uids keeps a peer from handling the same message twice, or passing it on again
// unless a copy comes with more budget left. Runs on the peer thread.
#include <cstddef>
#include <cstdint>

#include "peer/neighbours/KplPeerParts.h"
#include "peer/neighbours/KplQueueSet.h"

namespace KPL_P2P {

constexpr uint8_t MSG_FLOOD = 'g';

// The 15 bytes in front of a flooded message's inner payload (little-endian).
struct FloodHeader {
    static constexpr size_t kSize = 15;
    uint8_t checkByte = 0;
    uint32_t senderId = 0;
    kpl_peerMsgUid_t uid;
    uint8_t innerType = 0;
    uint8_t hops = 0;

    // False when fewer than kSize bytes are given.
    static bool Read(const uint8_t* p, size_t n, FloodHeader& out);
    void Write(uint8_t* p) const;
};

// Inner types a flood may carry: bye, quit and application data. Anything else would
// reach every peer as if its neighbour had sent it.
bool IsFloodableType(uint8_t type);

class CKplPeerMsgFlooderImpl : public CKplPeerMsgFlooder {
public:
    static constexpr int kUidMemory = 50;

    explicit CKplPeerMsgFlooderImpl(const ParamsRef& params);
    ~CKplPeerMsgFlooderImpl() override;

    int Startup(uint32_t localPeerId, CKplNbrMaintainer* nbrs) override;
    void Stop() override;
    int Flood(uint8_t innerType, Data_Block* block, uint8_t hops) override;

    int on_recv_msg(Connection* conn, Data_Block* block, uint8_t type) override;

private:
    // Sends one message of type 103 to every connected neighbour but the P2P server.
    void SendToNeighbors(Data_Block** blocks, int count);

    int64_t ownId_ = -1;
    // Counted, and kept after Stop: the manager stops the flooder before the neighbour
    // maintainer, whose stop floods this peer's departure.
    CKplNbrMaintainer* nbrs_ = nullptr;
    bool running_ = false;
    CKplQueueSet<kpl_peerMsgUid_t, CmpPeerMsgUid> uids_{kUidMemory};
    bool registered_ = false;
};

}  // namespace KPL_P2P
