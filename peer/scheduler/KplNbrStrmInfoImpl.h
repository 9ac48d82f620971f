#pragma once
// What the scheduler keeps per neighbour: the sending and receiving rates, the sub-streams
// the neighbour subscribed from this peer, the packet request being built for it this pump
// pass, its duplicate request monitor, the packets already pushed to it and, for the P2P
// server, the next sequence number its notices should announce. The neighbour holds the
// only reference.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "peer/neighbours/KplNeighbor.h"
#include "net/core/Timed_Averager.h"

class Data_Block;

namespace KPL_P2P {

class CKplStrmNbr;
class CKplDuplicateReqMonitor;
class CKplMediaPacketImpl;

class CKplNbrStrmInfoImpl : public CKplNbrStrmInfo {
public:
    static constexpr int kMaxSubStreams = 8;

    CKplNbrStrmInfoImpl(const std::shared_ptr<CKplPeerGlobalParams>& params, CKplStrmNbr* nbr);
    ~CKplNbrStrmInfoImpl() override;

    // Kbit/s of the last window; 0 when there is none.
    double GetSendingRate() const override;
    double GetReceivingRate() const override;
    // Bits.
    void AddSent(int64_t bits) { sending_->add(int32_t(bits)); }
    void AddReceived(int64_t bits) { receiving_->add(int32_t(bits)); }
    Timed_Averager* SendingAverager() const { return sending_; }
    Timed_Averager* ReceivingAverager() const { return receiving_; }

    bool HasExpectedSeq() const { return expectedValid_; }
    uint16_t GetExpectedSeq() const { return expectedSeq_; }
    void SetExpectedSeq(uint16_t seq) {
        expectedValid_ = true;
        expectedSeq_ = seq;
    }

    // The request block of this pass (created on first use); null when it holds 512 numbers.
    Data_Block* AddRequest(uint16_t seq);
    Data_Block* GetRequestBlock() const { return request_; }
    int GetRequestCount() const;
    void DropRequestBlock();
    CKplDuplicateReqMonitor* GetDupReqMonitor() const { return dupMonitor_; }

    bool HasSent(const CKplMediaPacketImpl* packet) const;
    void MarkSent(const CKplMediaPacketImpl* packet);

    bool GetSubscription(int k) const { return k >= 0 && k < kMaxSubStreams && subscribed_[size_t(k)]; }
    void SetSubscription(int k, bool on) {
        if (k >= 0 && k < kMaxSubStreams) subscribed_[size_t(k)] = on;
    }

private:
    struct SentSlot {
        uint16_t seq = 0;
        bool used = false;
        uint32_t timestamp = 0;
    };

    Timed_Averager* sending_ = nullptr;
    Timed_Averager* receiving_ = nullptr;
    bool expectedValid_ = false;
    uint16_t expectedSeq_ = 0;
    std::array<bool, kMaxSubStreams> subscribed_{};
    Data_Block* request_ = nullptr;
    CKplDuplicateReqMonitor* dupMonitor_ = nullptr;
    std::vector<SentSlot> sent_;
};

}  // namespace KPL_P2P
