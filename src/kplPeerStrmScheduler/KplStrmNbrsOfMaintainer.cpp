#include "src/kplPeerStrmScheduler/KplStrmNbrsOfMaintainer.h"

#include "src/kplPeerNbrMgr/KplPeerParts.h"

namespace KPL_P2P {

namespace {

// The maintainer does not report single neighbours yet: no connection maps to a
// neighbour, so packets and notices find no sender and no neighbour is added.
class StrmNbrsOfMaintainer : public CKplStrmNbrs {
public:
    explicit StrmNbrsOfMaintainer(CKplNbrMaintainer* m) : maintainer_(m) {}
    CKplStrmNbr* FindByConnId(int32_t) override { return nullptr; }
    bool GetP2PServerAddr(INet_Addr&) const override { return false; }
    void SetNbrHandler(CKplStrmNbrHandler*) override {}

private:
    CKplNbrMaintainer* maintainer_;
};

}  // namespace

std::unique_ptr<CKplStrmNbrs> MakeStrmNbrsOfMaintainer(CKplNbrMaintainer* maintainer) {
    return std::make_unique<StrmNbrsOfMaintainer>(maintainer);
}

}  // namespace KPL_P2P
