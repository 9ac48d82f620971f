#pragma once
// The tracking server's addresses: its TCP address, the same host on 443 and on 80,
// and the two UDP addresses the login reply gives.
#include <cstdint>

#include "net/core/INet_Addr.h"
#include "net/core/Object.h"

namespace KPL_P2P {

class CKplTrackingSvrAddr : public Object {
public:
    CKplTrackingSvrAddr(const INet_Addr& tcp, const INet_Addr& port443, const INet_Addr& port80)
        : tcp_(tcp), port443_(port443), port80_(port80) {}
    ~CKplTrackingSvrAddr() override;

    const INet_Addr& TcpAddr() const { return tcp_; }
    const INet_Addr& Port443Addr() const { return port443_; }
    const INet_Addr& Port80Addr() const { return port80_; }
    INet_Addr& PrimUdpAddr() { return primUdp_; }
    INet_Addr& SecUdpAddr() { return secUdp_; }
    bool HasUdpAddrs() const { return primUdp_.get_port() != 0 && secUdp_.get_port() != 0; }

private:
    INet_Addr tcp_, port443_, port80_;
    INet_Addr primUdp_, secUdp_;
};

}  // namespace KPL_P2P
