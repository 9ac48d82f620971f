#pragma once
// The base of every peer-logic class: a framework object with a weak reference to the
// peer's global parameters. The parameters go with the peer even while other objects
// still hold this weak reference.
#include <memory>

#include "peer/core/KplPeerGlobalParams.h"
#include "net/core/Object.h"

namespace KPL_P2P {

class CKplPeerObject : public Object {
public:
    CKplPeerObject() = default;
    explicit CKplPeerObject(const std::shared_ptr<CKplPeerGlobalParams>& params) : params_(params) {}

    void SetParams(const std::shared_ptr<CKplPeerGlobalParams>& params) { params_ = params; }
    // A shared reference for one use; null once the peer is gone.
    std::shared_ptr<CKplPeerGlobalParams> LockParams() const { return params_.lock(); }

private:
    std::weak_ptr<CKplPeerGlobalParams> params_;
};

}  // namespace KPL_P2P
