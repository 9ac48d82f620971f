#pragma once
// The packets neighbours announced that the packet buffer does not hold, most urgent group
// first and oldest first within a group, with each number's request state in a ring slot.
// Engine thread only.
//
// Every member lies within 16383 of the newest announced number, so any two lie within
// half the sequence space, where the serial order the two sets use is a strict weak order.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "peer/packet/KplMediaPacket.h"
#include "peer/core/KplPeerObject.h"

class Data_Block;

namespace KPL_P2P {

class CKplPacketBuf;
class CKplMediaPacketImpl;
class CKplStrmNbr;

class CKplAbsentPackList : public CKplPeerObject {
public:
    // Members lie at most this far from the newest announced number.
    static constexpr int kHalfSpan = 16383;
    static constexpr uint32_t kNoPeer = 0xFFFFFFFFu;

    struct Record {
        uint8_t layer = 0;
        uint8_t group = 0;
        uint16_t seq = 0;
        // Not part of the order.
        mutable uint32_t timestamp = 0;
        mutable bool known = false;
        Time_Value firstNoticed;
        mutable uint32_t tried[2] = {kNoPeer, kNoPeer};
        mutable int triedCount = 0;
    };
    struct PriorityLess {
        bool operator()(const Record& a, const Record& b) const {
            if (a.group != b.group) return a.group > b.group;
            return SeqNoCompare(a.seq, b.seq) < 0;
        }
    };
    using PrioritySet = std::set<Record, PriorityLess>;

    struct RequestState {
        Time_Value next;  // zero: never requested
        Time_Value asked;  // when the last request was placed
        int position = -1;
        Data_Block* message = nullptr;  // borrowed from the neighbour's stream info
        int count = 0;
        bool askedServer = false;
    };

    explicit CKplAbsentPackList(const std::shared_ptr<CKplPeerGlobalParams>& params);
    ~CKplAbsentPackList() override;

    // 200 slots per second of the owner table's span.
    static size_t RingSizeFor(const CKplPeerGlobalParams& params);

    int Start(CKplPacketBuf* buf);
    void Stop() { buf_ = nullptr; }
    // 0, or -1 when the number is already known as announced.
    int OnPackNotification(uint8_t layer, uint8_t group, uint16_t seq, bool announced);
    void OnPacketStored(const CKplMediaPacketImpl* packet, CKplStrmNbr* nbr);
    void OnNoticeBase(uint16_t baseSeq, uint32_t baseTimestamp);
    void OnNewestNotified(uint16_t seq);
    // The owner table's newest announced number: records too far behind it are given up.
    void SetNewestRef(uint16_t newest);
    bool RemoveAbsent(uint16_t seq);
    RequestState* GetRequestState(uint16_t seq);

    const PrioritySet& Records() const { return priority_; }
    size_t Count() const { return priority_.size(); }
    size_t RingSize() const { return slots_.size(); }
    std::optional<uint16_t> FirstNewest() const { return firstNewest_; }

private:
    struct Slot {
        uint16_t seq = 0;
        bool announced = false;
        bool inSets = false;
        PrioritySet::iterator prio;
        std::map<uint16_t, PrioritySet::iterator, SeqNoLess>::iterator bySeq;
        RequestState state;
    };
    void Erase(Slot& slot);
    bool NearRef(uint16_t seq) const;

    CKplPacketBuf* buf_ = nullptr;
    PrioritySet priority_;
    std::map<uint16_t, PrioritySet::iterator, SeqNoLess> bySeq_;
    std::vector<Slot> slots_;
    std::optional<uint16_t> firstNewest_;
    std::optional<uint16_t> ref_;
};

}  // namespace KPL_P2P
