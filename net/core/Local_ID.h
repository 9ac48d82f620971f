#pragma once
// Allocator of small integer ids: the lowest never-used id, or a released one.
#include <cstdint>
#include <unordered_set>

template <class Id>
class Local_ID_Allocator {
public:
    Id allocate() {
        if (!free_.empty()) {
            auto it = free_.begin();
            Id id = *it;
            free_.erase(it);
            return id;
        }
        return next_++;
    }
    // -1 for ids never handed out or already free.
    int release(Id id) {
        if (id < Id(0) || !(id < next_) || free_.count(id)) return -1;
        free_.insert(id);
        return 0;
    }
    bool is_free(Id id) const { return !(id < next_) || free_.count(id) != 0; }

private:
    Id next_ = 0;
    std::unordered_set<Id> free_;
};

// A domain groups network objects for handler registration; -1 is no domain.
class Net_Domain {
public:
    Net_Domain() = default;
    explicit Net_Domain(int32_t id) : id_(id) {}
    int32_t get_id() const { return id_; }
    void set_id(int32_t id) { id_ = id; }
    void invalidate() { id_ = -1; }
    bool is_valid() const { return id_ != -1; }
    bool operator==(const Net_Domain& o) const { return id_ == o.id_; }

    // Id 0: the framework's own inner objects. Id 1: the peer's components.
    static const Net_Domain& default_domain();
    static const Net_Domain& peer_domain();

private:
    int32_t id_ = 0;
};
