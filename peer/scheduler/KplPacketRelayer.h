#pragma once
// The serving side of the scheduler: pushes every packet pushed to this peer on to the
// neighbours that subscribed its sub-stream, and answers neighbours' packet requests (through
// the send traffic smoother) and sub-stream subscriptions. Engine thread.
#include <cstdint>
#include <memory>

#include "peer/core/KplPeerObject.h"

namespace KPL_P2P {

class CKplMediaPacketImpl;
class CKplPacketBuf;
class CKplPackOwnerTab;
class CKplSndTrafficSmoother;
class CKplStrmMonitor;
class CKplStrmNbrs;

class CKplPacketRelayer : public CKplPeerObject {
public:
    explicit CKplPacketRelayer(const std::shared_ptr<CKplPeerGlobalParams>& params);
    ~CKplPacketRelayer() override;

    int Start(CKplPacketBuf* buf, CKplStrmMonitor* monitor, CKplStrmNbrs* nbrs, CKplPackOwnerTab* owners);
    int Stop();
    void PushPacket(CKplMediaPacketImpl* packet);
    int on_recv_msg(Connection* conn, Data_Block* block, uint8_t type) override;
    CKplSndTrafficSmoother* Smoother() const { return smoother_; }

private:
    CKplSndTrafficSmoother* smoother_ = nullptr;
    CKplPacketBuf* buf_ = nullptr;
    CKplStrmMonitor* monitor_ = nullptr;
    CKplStrmNbrs* nbrs_ = nullptr;
    CKplPackOwnerTab* owners_ = nullptr;
    bool stopped_ = true;
};

}  // namespace KPL_P2P
