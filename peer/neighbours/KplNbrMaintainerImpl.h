#pragma once
// The neighbour maintainer: listens for neighbour connections and opens them when the
// member maintainer asks, turns each into a neighbour through the peer-info handshake,
// decides admission once the neighbour target is reached, removes neighbours that leave,
// fail or are evicted, chooses supervisors and reports supervised neighbours that fail,
// hands the P2P server's seed position over, and tells the stream scheduler of every
// neighbour added and removed. Runs on the peer thread.
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/tunnel/Mixed_Connector.h"
#include "peer/neighbours/KplNeighborImpl.h"
#include "peer/neighbours/KplPeerParts.h"

class Acceptor;

namespace KPL_P2P {

// One way to try when connecting to a member.
struct ConnectWay {
    Elem_Kind kind = ELEM_BASIC;
    int transport = TRANSPORT_RELIABLE_UDP_MSGS;
    INet_Addr target;
    bool deadline = false;  // 3 s; none otherwise
    std::optional<INet_Addr> proxy;
    std::optional<std::string> account;
};

// What ConnectMember tries for a member: -1 when it cannot be reached; otherwise the ways
// in order, through the mixed connector when mixed.
struct ConnectPlan {
    int result = -1;
    bool mixed = false;
    std::vector<ConnectWay> ways;
};

ConnectPlan PlanConnect(const CKplMember& local, const CKplMember& remote, const std::optional<INet_Addr>& proxy,
                        const std::optional<std::string>& account, const INet_Addr& systemProxy);

// a before b: a stable and b not; otherwise (both or neither stable) the smaller
// round-trip time first.
struct NeighborOrder {
    int64_t svrSec = 0;
    int64_t stableAge = 300;
    bool Stable(const CKplNeighbor* n) const;
    bool operator()(const CKplNeighbor* a, const CKplNeighbor* b) const;
};
void InsertNeighborInOrder(std::vector<CKplNeighbor*>& list, CKplNeighbor* n, const NeighborOrder& order);
void SortNeighborList(std::vector<CKplNeighbor*>& list, const NeighborOrder& order);

// The port of the HTTPS-side acceptor: HttpsPort in [Peer] of "TavMusic.ini" in the
// current folder, 443 when absent, 0 for none.
uint16_t ReadHttpsPort();

class CKplNbrMaintainerImpl : public CKplNbrMaintainer {
public:
    enum TimerId { kCheckTimer = 20 };

    explicit CKplNbrMaintainerImpl(const ParamsRef& params);
    ~CKplNbrMaintainerImpl() override;

    int Start(CKplPeerMsgRoutingMgr* routing, CKplMemberMaintainer* members, CKplPeerMsgFlooder* flooder,
              CKplPeerStrmScheduler* scheduler, CKplPeerEventHandler* handler) override;
    void Stop() override;
    void SetChannel(const KplUuid& channel, CKplTrackingSvrAddr* tsAddr) override;
    int GetNeighborCount() const override;
    INet_Addr GetLocalUdpAddr() const override { return localUdp_; }
    INet_Addr GetLocalTcpAddr() const override { return localTcp_; }
    INet_Addr GetLocalHttpAddr() const override { return localHttp_; }
    INet_Addr GetLocalHttpsAddr() const { return localHttps_; }
    void SetP2pServerAddr(const INet_Addr& addr) override { p2pServerAddr_ = addr; }
    INet_Addr GetP2PServerAddr() const override { return p2pServerAddr_; }
    std::vector<Connection*> GetNeighborConnections() const override;
    void SetNbrHandler(CKplNbrHandler* handler) override { nbrHandler_ = handler; }
    CKplNeighbor* FindNeighbor(int memberId) const override;
    CKplNeighbor* GetNeighborByConn(int32_t connId) const override;
    void BeginNeighbors() override;
    CKplNeighbor* NextNeighbor() override;
    bool IsSeedPeer() const override;
    int ConnectMember(CKplMember* member) override;

    void SendBye(Connection* conn);
    void SendToAllNeighbors(uint8_t type, const std::vector<uint8_t>& payload);
    void RemoveNeighbor(int32_t connId, bool removeMember);
    void DropNeighbor(int memberId);
    bool JudgeAccept(CKplMember* member);
    void Quit();
    void CheckSupervisors();
    void NotifyConnectServer(uint32_t serverId, uint8_t handOver);
    bool IsStopped() const { return stopped_; }
    int SupervisorsChosen() const { return supervisorsChosen_; }

    int on_timer(Timer* timer, const Time_Value& now, Event_Arg arg) override;
    int on_new_conn(Acceptor* acceptor, Connection* conn) override;
    int on_conn_cfm(Connector* connector, bool ok, Connection* conn) override;
    int on_recv_msg(Connection* conn, Data_Block* block, uint8_t type) override;
    int on_disconn(Connection* conn, int reason) override;
    int handle_event(Event*, Event_Arg) override { return 0; }

    // For tests: the random source (0..32767) and where the system proxy comes from.
    void SetRandom(std::function<int()> rand) { rand_ = std::move(rand); }
    void SetSystemProxyReader(std::function<INet_Addr()> reader) { systemProxy_ = std::move(reader); }
    void SetHttpsPortReader(std::function<uint16_t()> reader) { httpsPort_ = std::move(reader); }

private:
    double Draw() { return double(rand_()) / 32767.0; }
    CKplNeighborImpl* Record(int32_t connId) const;
    // The record is the one admitted under its member id.
    bool Admitted(const CKplNeighborImpl* rec) const;
    uint32_t OwnId() const;
    NeighborStatus OwnStatus() const;
    std::vector<uint8_t> PeerInfo() const;
    void StoreRecord(int32_t connId, CKplNeighborImpl* rec);
    // A second connection to a neighbour's member: true when the new one is to be closed
    // (the old one is closed here otherwise). The connection the peer with the smaller
    // id opened is the one both sides keep.
    bool DropDuplicate(CKplMember* member, bool newIsOutgoing, int32_t newConnId);
    void OnPeerInfo(Connection* conn, const uint8_t* p, size_t n, bool isReply);
    void OnByeQuit(Connection* conn, const uint8_t* p, size_t n, bool quit);
    void OnPing(Connection* conn, const uint8_t* p, size_t n);
    void OnSupervise(Connection* conn, const uint8_t* p, size_t n);
    void OnSeedPeerState(Connection* conn, const uint8_t* p, size_t n);
    void OnSeedVacant(Connection* conn);
    void OnConnectP2pSvr(const uint8_t* p, size_t n);
    void BecomeSeedPeer(Connection* conn);
    void LoseSeedPosition();
    void ReportFailure(CKplNeighborImpl* rec);
    int StartConnector(CKplMemberImpl* member, const ConnectPlan& plan);
    void OpenAcceptor(Acceptor*& acceptor, const INet_Addr& at, INet_Addr& kept, const char* boundTrace,
                      const char* failTrace);

    CKplTrackingSvrAddr* tsAddr_ = nullptr;
    Acceptor* natAcceptor_ = nullptr;
    Acceptor* tcpAcceptor_ = nullptr;
    Acceptor* httpsAcceptor_ = nullptr;
    INet_Addr localUdp_{0, uint32_t(0)}, localTcp_{0, uint32_t(0)}, localHttps_{0, uint32_t(0)},
        localHttp_{0, uint32_t(0)};
    std::unordered_map<int, CKplNeighborImpl*> nbrs_;
    std::vector<int> walk_;
    size_t walkAt_ = 0;
    std::vector<CKplNeighborImpl*> conns_;
    CKplPeerMsgRoutingMgr* routing_ = nullptr;
    CKplMemberMaintainer* members_ = nullptr;
    CKplPeerMsgFlooder* flooder_ = nullptr;
    CKplPeerStrmScheduler* scheduler_ = nullptr;
    CKplPeerEventHandler* handler_ = nullptr;
    int supervisorsChosen_ = 0;
    int32_t checkTimer_ = -1;
    CKplNbrHandler* nbrHandler_ = nullptr;
    INet_Addr p2pServerAddr_;
    uint8_t handOver_ = 0;
    bool stopped_ = true;
    std::function<int()> rand_;
    std::function<INet_Addr()> systemProxy_;
    std::function<uint16_t()> httpsPort_;
};

}  // namespace KPL_P2P
