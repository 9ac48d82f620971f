#pragma once
// A bounded memory of message uids: a set for the look-up and a queue in insertion order,
// so that the oldest uid is forgotten first once the capacity is reached.
#include <cstdint>
#include <deque>
#include <set>

namespace KPL_P2P {

// The uid of a flooded message: its originator and the originator's flood counter.
struct kpl_peerMsgUid_t {
    uint32_t originId = 0;
    uint32_t counter = 0;
};

struct CmpPeerMsgUid {
    bool operator()(const kpl_peerMsgUid_t& a, const kpl_peerMsgUid_t& b) const {
        return a.originId < b.originId || (a.originId == b.originId && a.counter < b.counter);
    }
};

template <class Uid, class Cmp>
class CKplQueueSet {
public:
    explicit CKplQueueSet(int capacity) : capacity_(capacity) {}
    virtual ~CKplQueueSet() = default;

    bool Contains(const Uid& uid) const { return set_.count(uid) != 0; }
    void Insert(const Uid& uid) {
        if (Contains(uid)) return;
        if (int(queue_.size()) >= capacity_) PopOldest();
        set_.insert(uid);
        queue_.push_back(uid);
    }
    void PopOldest() {
        if (queue_.empty()) return;
        set_.erase(queue_.front());
        queue_.pop_front();
    }
    int Size() const { return int(queue_.size()); }

private:
    int capacity_;
    std::set<Uid, Cmp> set_;
    std::deque<Uid> queue_;
};

}  // namespace KPL_P2P
