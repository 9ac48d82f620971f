#pragma once
// Keeps the NAT mapping of the peer's UDP port open: every keep-alive period a datagram
// with a small time-to-live goes from that port to the tracking server's primary UDP
// address. It dies out a few hops away, past the NAT, and is never meant to arrive; the
// port's ordinary traffic goes on with the usual time-to-live.
#include <cstdint>

#include "peer/neighbours/KplPeerParts.h"
#include "net/udp/UDP_Listener.h"

namespace KPL_P2P {

class CKplNatPersister : public CKplPeerObject {
public:
    static constexpr int kPersistTtl = 4;
    static constexpr int kNormalTtl = 60;

    explicit CKplNatPersister(const ParamsRef& params);
    ~CKplNatPersister() override;

    int Start(CKplTrackingSvrAddr* tsAddr, CKplNbrMaintainer* nbrs);
    void Stop();
    int on_timer(Timer* timer, const Time_Value& now, Event_Arg arg) override;

private:
    bool SetTtl(int ttl);

    CKplTrackingSvrAddr* addr_ = nullptr;
    CKplNbrMaintainer* nbrs_ = nullptr;
    UDP_Listener* udp_ = nullptr;
    int32_t timer_ = -1;
};

}  // namespace KPL_P2P
