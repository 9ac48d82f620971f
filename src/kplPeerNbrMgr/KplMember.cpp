/*
 * Holds a member's record and derives the member's UDP, TCP and HTTP addresses from it, according
 * to the IP kind and connectivity packed into the record's access type.
 */
#include "src/kplPeerNbrMgr/KplMember.h"

namespace KPL_P2P {

CKplMemberImpl::CKplMemberImpl(const std::shared_ptr<CKplPeerGlobalParams>& params, const MemberRecord& record)
    : CKplMember(params), record_(record) {
    RebuildAddresses(false);
}

// Both setters repack the access type and keep the half they do not change. Neither one rebuilds
// the addresses.
void CKplMemberImpl::SetIpKind(uint8_t kind) {
    record_.SetAccessType(MakeAccessType(kind, GetConnectivity()));
}

void CKplMemberImpl::SetConnectivity(uint8_t connectivity) {
    record_.SetAccessType(MakeAccessType(GetIpKind(), connectivity));
}

void CKplMemberImpl::UpdateRecord(const MemberRecord& record) {
    record_ = record;
    RebuildAddresses(false);
}

// force lets a non-public member get its UDP addresses while its connectivity is still unknown. No
// branch clears an address, so any address a case skips keeps its earlier value.
void CKplMemberImpl::RebuildAddresses(bool force) {
    const uint32_t ip = record_.ExternalIp();
    switch (GetIpKind()) {
    case PUBLIC_IP:
    case SERVER_IP:
        extUdp_ = Make(ip, record_.ExternalUdpPort());
        extTcp_ = Make(ip, record_.TcpPort());
        extHttp_ = Make(ip, record_.HttpPort());
        // A server gets fixed status values: zero hops, out rate 0xFFFF and zero percent.
        if (IsServer()) {
            statusHops = 0;
            statusOutRate = 0xFFFF;
            statusPercent = 0;
        }
        break;
    case NON_PUBLIC_IP:
        if (GetConnectivity() != UNKNOWN_CONN_ABILITY || force) {
            extUdp_ = Make(ip, record_.ExternalUdpPort());
            intUdp_ = Make(record_.InternalIp(), record_.InternalUdpPort());
        }
        break;
    default:
        break;
    }
}

}  // namespace KPL_P2P
