#pragma once
// A channel member: its 27-byte record and the addresses derived from it. The local peer
// is a member too (the global parameters publish it); the login reply fills it.
#include <optional>
#include <set>

#include "peer/core/KplPeerObject.h"
#include "peer/neighbours/KplNeighbor.h"
#include "peer/neighbours/KplTsMsg.h"
#include "net/core/Connection.h"
#include "net/core/INet_Addr.h"

namespace KPL_P2P {

class CKplMemberMaintainer;

// A peer id as the framework's routing names a host.
class CKplHostPeerId : public App_Layer_Host_ID {
public:
    explicit CKplHostPeerId(uint32_t peerId);
    uint32_t PeerId() const { return peerId_; }

private:
    uint32_t peerId_;
};

class CKplMember : public CKplPeerObject {
public:
    using CKplPeerObject::CKplPeerObject;

    virtual uint32_t GetPeerId() const = 0;
    virtual uint32_t GetExternalIp() const = 0;
    // None while the port is 0.
    virtual const INet_Addr* GetExternalUdpAddr() const = 0;
    virtual const INet_Addr* GetExternalTcpAddr() const = 0;
    virtual const INet_Addr* GetExternalHttpAddr() const = 0;
    virtual const INet_Addr* GetInternalUdpAddr() const = 0;
    virtual uint8_t GetAccessType() const = 0;
    virtual float GetNetPos() const = 0;
    virtual uint32_t GetJoinTime() const = 0;
    virtual uint16_t GetUpCapacity() const = 0;
    virtual void SetNeighborFlag(bool on) = 0;
    virtual bool GetNeighborFlag() const = 0;
    virtual bool IsServer() const = 0;
    virtual MemberRecord GetRecord() const = 0;
    virtual void SetPeerId(uint32_t id) = 0;
    virtual void SetExternalIp(uint32_t ip) = 0;
    virtual void SetIpKind(uint8_t kind) = 0;
    virtual uint8_t GetIpKind() const = 0;
    virtual void SetConnectivity(uint8_t connectivity) = 0;
    virtual uint8_t GetConnectivity() const = 0;
    virtual void SetNetPos(float pos) = 0;
    virtual void SetJoinTime(uint32_t seconds) = 0;
    virtual void SetInternalIp(uint32_t ip) = 0;
};

class CKplMemberImpl : public CKplMember {
public:
    CKplMemberImpl(const std::shared_ptr<CKplPeerGlobalParams>& params, const MemberRecord& record);
    ~CKplMemberImpl() override;

    uint32_t GetPeerId() const override { return record_.PeerId(); }
    uint32_t GetExternalIp() const override { return record_.ExternalIp(); }
    const INet_Addr* GetExternalUdpAddr() const override { return Addr(extUdp_); }
    const INet_Addr* GetExternalTcpAddr() const override { return Addr(extTcp_); }
    const INet_Addr* GetExternalHttpAddr() const override { return Addr(extHttp_); }
    const INet_Addr* GetInternalUdpAddr() const override { return Addr(intUdp_); }
    uint8_t GetAccessType() const override { return record_.AccessType(); }
    float GetNetPos() const override { return record_.NetPos(); }
    uint32_t GetJoinTime() const override { return record_.JoinTime(); }
    uint16_t GetUpCapacity() const override { return record_.UpCapacity(); }
    void SetNeighborFlag(bool on) override { neighbor_ = on; }
    bool GetNeighborFlag() const override { return neighbor_; }
    bool IsServer() const override { return GetIpKind() == SERVER_IP; }
    MemberRecord GetRecord() const override { return record_; }
    void SetPeerId(uint32_t id) override { record_.SetPeerId(id); }
    void SetExternalIp(uint32_t ip) override { record_.SetExternalIp(ip); }
    void SetIpKind(uint8_t kind) override;
    uint8_t GetIpKind() const override { return IpKindOf(record_.AccessType()); }
    void SetConnectivity(uint8_t connectivity) override;
    uint8_t GetConnectivity() const override { return ConnectivityOf(record_.AccessType()); }
    void SetNetPos(float pos) override { record_.SetNetPos(pos); }
    void SetJoinTime(uint32_t seconds) override { record_.SetJoinTime(seconds); }
    void SetInternalIp(uint32_t ip) override { record_.SetInternalIp(ip); }

    void SetAccessType(uint8_t access) { record_.SetAccessType(access); }
    void SetUpCapacity(uint16_t kbps) { record_.SetUpCapacity(kbps); }
    void SetExternalUdpPort(uint16_t port) { record_.SetExternalUdpPort(port); }
    void SetTcpPort(uint16_t port) { record_.SetTcpPort(port); }
    void SetHttpPort(uint16_t port) { record_.SetHttpPort(port); }
    void SetInternalUdpPort(uint16_t port) { record_.SetInternalUdpPort(port); }

    // Replaces the record and rebuilds the addresses (flag 0).
    void UpdateRecord(const MemberRecord& record);
    // Public and server members: the external address with the ports at 19, 21 and 23.
    // Members behind a NAT, once their connectivity is known or when forced: the external
    // UDP address and the internal UDP address. Otherwise the addresses stay.
    void RebuildAddresses(bool force);

    // The maintainer whose connector map holds the pending connector (not owned).
    void SetOwner(CKplMemberMaintainer* owner) { owner_ = owner; }
    // Replaces the pending connector: the old one is released and leaves the owner's map,
    // the new one (a new reference) is entered.
    void SetConnector(Connector* connector);
    Connector* GetConnector() const { return connector_; }
    CKplHostPeerId* GetHostId() const { return hostId_; }

    // The status this member last reported (the capacity field is not kept here).
    NeighborStatus status;
    // Last connect attempt (zero: never) and the wait before the next one.
    Time_Value lastConnectAttempt;
    Time_Value retryInterval = Time_Value::from_sec(300);
    // Neighbours whose member tables listed this member, and neighbours it was sent to.
    std::set<uint32_t> reporters;
    std::set<uint32_t> sentTo;

private:
    static const INet_Addr* Addr(const std::optional<INet_Addr>& a) { return a ? &*a : nullptr; }
    static std::optional<INet_Addr> Make(uint32_t ip, uint16_t port) {
        if (port == 0) return std::nullopt;
        return INet_Addr(port, ip);
    }

    MemberRecord record_;
    std::optional<INet_Addr> extUdp_, extTcp_, extHttp_, intUdp_;
    bool neighbor_ = false;
    CKplMemberMaintainer* owner_ = nullptr;
    Connector* connector_ = nullptr;
    CKplHostPeerId* hostId_ = nullptr;
};

}  // namespace KPL_P2P
