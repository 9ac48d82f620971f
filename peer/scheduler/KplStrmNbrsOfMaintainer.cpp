/*
 * Adapts the maintainer to CKplStrmNbrs by registering itself as the maintainer's neighbour
 * handler. It keeps one NbrView per admitted neighbour, keyed by the neighbour pointer. The
 * maintainer's additions and removals create and erase those views and are passed on to the
 * scheduler's handler, with the view in place of the neighbour. Every pointer handed out for an
 * admitted neighbour therefore stays valid until that neighbour's removal.
 */
#include "peer/scheduler/KplStrmNbrsOfMaintainer.h"

#include <unordered_map>

#include "peer/neighbours/KplMember.h"
#include "peer/neighbours/KplPeerParts.h"
#include "peer/scheduler/KplNbrStrmInfoImpl.h"

namespace KPL_P2P {

namespace {

// One neighbour of the maintainer as the scheduler's parts see it.
class NbrView : public CKplStrmNbr {
public:
    // Every method dereferences n_, so a view must be bound before use.
    explicit NbrView(CKplNeighbor* n = nullptr) : n_(n) {}
    void Bind(CKplNeighbor* n) { n_ = n; }
    // A member id of -1 comes out as 0xFFFFFFFF.
    uint32_t GetPeerId() const override { return uint32_t(n_->GetMemberId()); }
    bool HasMember() const override { return n_->GetMember() != nullptr; }
    bool IsP2PServer() const override { return n_->IsP2PServer(); }
    void ScaleRtt(float factor) override { n_->ScaleRtt(factor); }
    uint16_t GetRtt() const override { return n_->GetRtt(); }
    uint8_t GetIpKind() const override { return n_->GetMember() ? n_->GetMember()->GetIpKind() : 0; }
    uint32_t GetExternalIp() const override { return n_->GetMember() ? n_->GetMember()->GetExternalIp() : 0; }
    Connection* GetConnection() const override { return n_->GetConnection(); }
    CKplNbrStrmInfoImpl* GetStrmInfo() const override { return static_cast<CKplNbrStrmInfoImpl*>(n_->GetStrmInfo()); }
    void SetStrmInfo(CKplNbrStrmInfoImpl* info) override { n_->SetStrmInfo(info); }

private:
    CKplNeighbor* n_;
};

// Admitted neighbours keep their view from their addition to their removal; a record found
// by its connection before it is admitted gets a view that lasts until the next lookup.
class StrmNbrsOfMaintainer : public CKplStrmNbrs, public CKplNbrHandler {
public:
    explicit StrmNbrsOfMaintainer(CKplNbrMaintainer* m) : maintainer_(m) {}

    CKplStrmNbr* FindByConnId(int32_t connId) override {
        CKplNeighbor* n = maintainer_ ? maintainer_->GetNeighborByConn(connId) : nullptr;
        if (!n) return nullptr;
        auto it = views_.find(n);
        // An admitted neighbour gets its lasting view; any other neighbour reuses scratch_, which
        // the next such lookup rebinds.
        if (it != views_.end()) return &it->second;
        scratch_.Bind(n);
        return &scratch_;
    }
    bool GetP2PServerAddr(INet_Addr& addr) const override {
        if (!maintainer_) return false;
        addr = maintainer_->GetP2PServerAddr();
        // Port 0 means that no address is known.
        return addr.get_port() != 0;
    }
    void SetNbrHandler(CKplStrmNbrHandler* handler) override {
        handler_ = handler;
        // Clearing the handler also unregisters the adapter from the maintainer.
        if (maintainer_) maintainer_->SetNbrHandler(handler ? this : nullptr);
    }
    std::vector<CKplStrmNbr*> GetNeighbors() override {
        std::vector<CKplStrmNbr*> out;
        out.reserve(views_.size());
        // unordered_map keeps its elements in place on rehash, so these pointers stay valid until
        // their view is erased.
        for (auto& [n, view] : views_) out.push_back(&view);
        return out;
    }
    CKplStrmNbr* FindByPeerId(uint32_t peerId) override {
        // Only admitted neighbours are found; a maintainer neighbour without a view gives null.
        CKplNeighbor* n = maintainer_ ? maintainer_->FindNeighbor(int(peerId)) : nullptr;
        auto it = n ? views_.find(n) : views_.end();
        return it == views_.end() ? nullptr : &it->second;
    }
    bool IsSeedPeer() const override { return maintainer_ && maintainer_->IsSeedPeer(); }

    int OnNbrAdded(CKplNeighbor* n) override {
        if (!n) return 0;
        // A second addition of the same neighbour keeps its view but still notifies the handler.
        NbrView& view = views_.try_emplace(n, n).first->second;
        return handler_ ? handler_->OnNbrAdded(&view) : 0;
    }
    int OnNbrRemoved(CKplNeighbor* n) override {
        auto it = views_.find(n);
        if (it == views_.end()) return 0;
        // The handler is told before the erase so that the view it gets is still valid.
        const int rc = handler_ ? handler_->OnNbrRemoved(&it->second) : 0;
        views_.erase(it);
        return rc;
    }

private:
    CKplNbrMaintainer* maintainer_;
    CKplStrmNbrHandler* handler_ = nullptr;
    std::unordered_map<CKplNeighbor*, NbrView> views_;
    NbrView scratch_;
};

}  // namespace

std::unique_ptr<CKplStrmNbrs> MakeStrmNbrsOfMaintainer(CKplNbrMaintainer* maintainer) {
    return std::make_unique<StrmNbrsOfMaintainer>(maintainer);
}

}  // namespace KPL_P2P
