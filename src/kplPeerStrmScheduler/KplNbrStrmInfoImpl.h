#pragma once
// What the scheduler keeps per neighbour: the sending and receiving rates and, for the P2P
// server, the next sequence number its notices should announce. The neighbour holds the
// only reference.
#include <cstdint>
#include <memory>

#include "src/kplPeerNbrMgr/KplNeighbor.h"
#include "src/p2framework/Timed_Averager.h"

namespace KPL_P2P {

class CKplStrmNbr;

class CKplNbrStrmInfoImpl : public CKplNbrStrmInfo {
public:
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
        expectedSeq_ = seq;
        expectedValid_ = true;
    }

private:
    Timed_Averager* sending_ = nullptr;
    Timed_Averager* receiving_ = nullptr;
    bool expectedValid_ = false;
    uint16_t expectedSeq_ = 0;
};

}  // namespace KPL_P2P
