#pragma once
// The parts the neighbour manager conducts, as the manager sees them. The neighbour and
// member maintainers, the access-type detector, the NAT persister, the upload-capacity
// measurer, the stream scheduler, the message flooder and the routing manager are built
// in their own files; peer/lib/KplPeerParts.cpp names them, and tests give recording doubles through
// CKplPeerParts.
#include <cstdint>
#include <memory>
#include <vector>

#include "peer/core/KplPeerEventHandler.h"
#include "peer/core/KplPeerObject.h"
#include "peer/core/KplTrackingSvrAddr.h"
#include "peer/neighbours/KplMember.h"
#include "peer/neighbours/KplNeighbor.h"
#include "net/core/Connection.h"

namespace KPL_P2P {

// The domain of the peer's connections, listeners and routed messages.
inline const Net_Domain& PeerDomain() { return Net_Domain::default_domain(); }

// A repeating timer of the peer never runs faster than this, whatever the parameters say.
constexpr int64_t kMinPeriodMs = 100;
inline Time_Value AtLeastMinPeriod(const Time_Value& t) {
    return t.msec() < kMinPeriodMs ? Time_Value::from_msec(kMinPeriodMs) : t;
}

class CKplMemberMaintainer;
class CKplPeerMsgRoutingMgr;
class CKplPeerMsgFlooder;
class CKplPeerStrmScheduler;

class CKplNbrMaintainer : public CKplPeerObject {
public:
    using CKplPeerObject::CKplPeerObject;
    virtual int Start(CKplPeerMsgRoutingMgr* routing, CKplMemberMaintainer* members, CKplPeerMsgFlooder* flooder,
                      CKplPeerStrmScheduler* scheduler, CKplPeerEventHandler* handler) = 0;
    virtual void Stop() = 0;
    virtual void SetChannel(const KplUuid& channel, CKplTrackingSvrAddr* tsAddr) = 0;
    virtual int GetNeighborCount() const = 0;
    // The listening addresses; port 0 when there is none.
    virtual INet_Addr GetLocalUdpAddr() const = 0;
    virtual INet_Addr GetLocalTcpAddr() const = 0;
    virtual INet_Addr GetLocalHttpAddr() const = 0;
    virtual void SetP2pServerAddr(const INet_Addr& addr) = 0;
    // The connections of the current neighbours that have one (borrowed).
    virtual std::vector<Connection*> GetNeighborConnections() const = 0;

    // Told of every neighbour added and removed; not owned.
    virtual void SetNbrHandler(CKplNbrHandler* handler) { (void)handler; }
    // The neighbour admitted under that member id, or null (borrowed).
    virtual CKplNeighbor* FindNeighbor(int memberId) const {
        (void)memberId;
        return nullptr;
    }
    // The neighbour record of a connection id (admitted or not yet), or null (borrowed).
    virtual CKplNeighbor* GetNeighborByConn(int32_t connId) const {
        (void)connId;
        return nullptr;
    }
    // A walk over the admitted neighbours; NextNeighbor gives null at the end.
    virtual void BeginNeighbors() {}
    virtual CKplNeighbor* NextNeighbor() { return nullptr; }
    virtual INet_Addr GetP2PServerAddr() const { return INet_Addr(0, uint32_t(0)); }
    // True while this peer holds a connection to the P2P server.
    virtual bool IsSeedPeer() const { return false; }
    // 0 when an attempt was started (or nothing is to be tried), -1 when unreachable.
    virtual int ConnectMember(CKplMember* member) {
        (void)member;
        return -1;
    }
};

class CKplMemberMaintainer : public CKplPeerObject {
public:
    using CKplPeerObject::CKplPeerObject;
    virtual int Start(CKplNbrMaintainer* nbrs) = 0;
    virtual void Stop() = 0;
    // Reporter 0: the tracking server told it. The member, or null (borrowed).
    virtual CKplMember* AddMember(const MemberRecord& record, uint32_t reporter) = 0;
    virtual void TraceRouteRes(const TraceRouteResult& result) = 0;
    virtual const TraceRouteResult& GetTraceRouteRes() const = 0;
    virtual void ConnectMembers() = 0;

    // Borrowed, or null.
    virtual CKplMember* FindMember(uint32_t peerId) const {
        (void)peerId;
        return nullptr;
    }
    virtual void RemoveMember(uint32_t peerId) { (void)peerId; }
    // The pending connectors of members, so that a finished connect finds its member.
    virtual int RegisterConnector(CKplMember* member, Connector* connector) {
        (void)member;
        (void)connector;
        return -1;
    }
    virtual void UnregisterConnector(CKplMember* member, Connector* connector) {
        (void)member;
        (void)connector;
    }
    virtual CKplMember* FindMemberByConnector(Connector* connector) const {
        (void)connector;
        return nullptr;
    }
    // True while this peer holds a connection to the P2P server.
    virtual bool IsSeedPeer() const { return false; }
    virtual void SetSeedPeer(bool on) { (void)on; }
};

class CKplPeerMsgRoutingMgr : public CKplPeerObject {
public:
    using CKplPeerObject::CKplPeerObject;
    virtual int Start(CKplMemberMaintainer* members, CKplNbrMaintainer* nbrs) = 0;
    virtual void Stop() = 0;
    virtual void SetTrackingSvrAddr(CKplTrackingSvrAddr* addr) = 0;
    // The framework's router the NAT connector and acceptor use; null while there is none
    // (then no NAT traversal is attempted).
    virtual App_Layer_Msg_Routing_Mgr* GetRouter() { return nullptr; }
};

class CKplPeerMsgFlooder : public CKplPeerObject {
public:
    using CKplPeerObject::CKplPeerObject;
    virtual int Startup(uint32_t localPeerId, CKplNbrMaintainer* nbrs) = 0;
    virtual void Stop() = 0;
    // Spreads a message over the overlay; the block is borrowed. 0 or -1.
    virtual int Flood(uint8_t innerType, Data_Block* block, uint8_t hops) {
        (void)innerType;
        (void)block;
        (void)hops;
        return 0;
    }
};

class CKplPeerStrmScheduler : public CKplPeerObject {
public:
    using CKplPeerObject::CKplPeerObject;
    virtual int Startup(CKplNbrMaintainer* nbrs, CKplPeerEventHandler* handler) = 0;
    virtual void Stop() = 0;
    virtual void ResetFirstPacket() = 0;
    virtual void WaitPusherThread() = 0;
    // The stream monitor's figures; 0 while stopped.
    virtual double GetAvgHopCount() const { return 0; }
    virtual double GetOutgoingRate() const { return 0; }
    virtual double GetIncomingRate() const { return 0; }
    // The stream scheduler (one reference).
    static CKplPeerStrmScheduler* Create(const std::shared_ptr<CKplPeerGlobalParams>& params);
};

class CKplAccessTypeHandler {
public:
    virtual ~CKplAccessTypeHandler() = default;
    virtual void OnAccessType(uint8_t accessType, uint16_t externalUdpPort) = 0;
};

class CKplMeasureHandler {
public:
    virtual ~CKplMeasureHandler() = default;
    virtual void OnMeasureResult(double mbps, int sent, int received) = 0;
};

// Each keeps itself alive until it has reported; the creator drops its reference.
class CKplAccessTypeDetector : public CKplPeerObject {
public:
    using CKplPeerObject::CKplPeerObject;
    virtual int Start(CKplTrackingSvrAddr* tsAddr) = 0;
};

class CKplUpCapacityMeasurer : public CKplPeerObject {
public:
    using CKplPeerObject::CKplPeerObject;
    virtual int Start(const char* targetHost) = 0;
};

// The NAT keep-alive has one form (KplNatPersister.h).
class CKplNatPersister;

using ParamsRef = std::shared_ptr<CKplPeerGlobalParams>;

// How the manager creates its parts; each creator returns one reference.
struct CKplPeerParts {
    CKplNbrMaintainer* (*nbrMaintainer)(const ParamsRef&);
    CKplMemberMaintainer* (*memberMaintainer)(const ParamsRef&);
    CKplPeerMsgRoutingMgr* (*routingMgr)(const ParamsRef&);
    CKplPeerMsgFlooder* (*flooder)(const ParamsRef&);
    CKplPeerStrmScheduler* (*scheduler)(const ParamsRef&);
    CKplAccessTypeDetector* (*detector)(const ParamsRef&, CKplMemberMaintainer*, CKplNbrMaintainer*,
                                        CKplAccessTypeHandler*);
    CKplUpCapacityMeasurer* (*measurer)(const ParamsRef&, CKplMeasureHandler*);
    CKplNatPersister* (*natPersister)(const ParamsRef&);
};

// The parts this build has.
const CKplPeerParts& DefaultPeerParts();

}  // namespace KPL_P2P
