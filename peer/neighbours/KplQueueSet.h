#pragma once
// A bounded memory of message uids, each with the largest hop budget it arrived with: a map
// for the look-up and a queue in insertion order, so that the oldest uid is forgotten first
// once the capacity is reached.
#include <cstdint>
#include <deque>
#include <map>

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

    // The largest budget the uid was inserted with; null when it is not remembered.
    const uint8_t* Budget(const Uid& uid) const {
        auto it = map_.find(uid);
        return it == map_.end() ? nullptr : &it->second;
    }
    // Remembers the uid, or raises its budget when it is remembered with a smaller one.
    void Insert(const Uid& uid, uint8_t budget) {
        if (auto it = map_.find(uid); it != map_.end()) {
            if (budget > it->second) it->second = budget;
            return;
        }
        if (int(queue_.size()) >= capacity_) PopOldest();
        map_.emplace(uid, budget);
        queue_.push_back(uid);
    }
    void PopOldest() {
        if (queue_.empty()) return;
        map_.erase(queue_.front());
        queue_.pop_front();
    }
    int Size() const { return int(queue_.size()); }

private:
    int capacity_;
    std::map<Uid, uint8_t, Cmp> map_;
    std::deque<Uid> queue_;
};

}  // namespace KPL_P2P
