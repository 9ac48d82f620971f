#pragma once
// Records, per sequence number (modulo the table size), which peers announced that they hold
// the packet. Receives every MSG_PACK_NOTIFICATION. Engine thread only.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "peer/core/KplPeerObject.h"

namespace KPL_P2P {

class CKplStrmNbrs;
class CKplStrmMonitor;
class CKplAbsentPackList;

class CKplPackOwnerTab : public CKplPeerObject {
public:
    // Repeats in a notice append the sender again; a number keeps at most this many owners.
    static constexpr size_t kMaxOwners = 16;
    static constexpr uint32_t kNoServer = 0xFFFFFFFFu;

    explicit CKplPackOwnerTab(const std::shared_ptr<CKplPeerGlobalParams>& params);
    ~CKplPackOwnerTab() override;

    int Start(CKplStrmNbrs* nbrs, CKplAbsentPackList* absent, CKplStrmMonitor* monitor, int packRate,
              int spanSeconds);
    int Stop();

    void RecordOwner(uint16_t seq, uint32_t owner, bool checkDuplicates);
    // Null when the entry of seq holds another number.
    const std::vector<uint32_t>* GetOwners(uint16_t seq) const;
    bool HasOwner(uint16_t seq, uint32_t peerId) const;
    void SetP2pServerId(uint32_t id) { p2pServerId_ = id; }
    uint32_t GetP2pServerId() const { return p2pServerId_; }
    std::optional<uint16_t> GetNewestNotified() const { return newest_; }
    size_t Size() const { return entries_.size(); }

    int on_recv_msg(Connection* conn, Data_Block* block, uint8_t type) override;

private:
    struct Entry {
        uint16_t seq = 0;
        std::vector<uint32_t> owners;
    };
    void OnNotice(Connection* conn, Data_Block* block);

    std::vector<Entry> entries_;
    CKplStrmNbrs* nbrs_ = nullptr;
    CKplAbsentPackList* absent_ = nullptr;
    CKplStrmMonitor* monitor_ = nullptr;
    int packRate_ = 0;
    int span_ = 0;
    uint32_t p2pServerId_ = kNoServer;
    std::optional<uint16_t> newest_;
    bool stopped_ = false;
};

}  // namespace KPL_P2P
