/*
 * Builds a member from its record, keeps the member's derived addresses in step with that record,
 * and swaps its pending connector while telling the owning maintainer. The constructor and
 * UpdateRecord both rebuild without force. A member behind a NAT whose connectivity is still
 * unknown therefore gets no addresses until a later rebuild is forced or runs after its
 * connectivity is known. SetConnector takes a reference on the new connector and cancels and
 * releases the old one.
 */
#include "peer/neighbours/KplMember.h"

#include "peer/neighbours/KplPeerParts.h"
#include "net/core/Trace.h"

namespace KPL_P2P {

CKplHostPeerId::CKplHostPeerId(uint32_t peerId) : peerId_(peerId) { log_trace("peer createCKplHostPeerId"); }

CKplMemberImpl::CKplMemberImpl(const std::shared_ptr<CKplPeerGlobalParams>& params, const MemberRecord& record)
    : CKplMember(params), record_(record) {
    // The host id is built once from the first record's peer id and is not updated by SetPeerId or
    // UpdateRecord.
    hostId_ = P2F_NEW(CKplHostPeerId, record.PeerId());
    RebuildAddresses(false);
}

CKplMemberImpl::~CKplMemberImpl() {
    // Clearing the connector first unregisters and cancels any pending attempt before the host id
    // is released.
    SetConnector(nullptr);
    P2F_RELEASE(hostId_);
}

void CKplMemberImpl::SetConnector(Connector* connector) {
    // Setting the same connector again does nothing, so no second reference is taken.
    if (connector == connector_) return;
    if (connector_) {
        Connector* old = connector_;
        // The field is cleared before the owner and the cancel run, so code reached from either no
        // longer finds the old connector here.
        connector_ = nullptr;
        if (owner_) owner_->UnregisterConnector(this, old);
        // An attempt still running is abandoned (a finished one refuses the cancel).
        old->cancel(false);
        P2F_RELEASE(old);
    }
    if (connector) {
        P2F_ADD_REF(connector);
        connector_ = connector;
        if (owner_) owner_->RegisterConnector(this, connector);
    }
}

void CKplMemberImpl::SetIpKind(uint8_t kind) {
    // Only the IP-kind half of the access type changes; the connectivity half is read back and
    // kept. The addresses are not rebuilt here.
    record_.SetAccessType(MakeAccessType(kind, GetConnectivity()));
}

void CKplMemberImpl::SetConnectivity(uint8_t connectivity) {
    record_.SetAccessType(MakeAccessType(GetIpKind(), connectivity));
}

void CKplMemberImpl::UpdateRecord(const MemberRecord& record) {
    record_ = record;
    RebuildAddresses(false);
}

void CKplMemberImpl::RebuildAddresses(bool force) {
    const uint32_t ip = record_.ExternalIp();
    switch (GetIpKind()) {
    case PUBLIC_IP:
    case SERVER_IP:
        extUdp_ = Make(ip, record_.ExternalUdpPort());
        extTcp_ = Make(ip, record_.TcpPort());
        extHttp_ = Make(ip, record_.HttpPort());
        // A server member gets fixed status values: hop count 0, outgoing rate 0xFFFF and
        // percentage 0.
        if (IsServer()) {
            status.avgHopCount = 0;
            status.outgoingRate = 0xFFFF;
            status.percentage = 0;
        }
        break;
    case NON_PUBLIC_IP:
        // A port of 0 still yields no address, even when forced.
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
