#pragma once
// Carries small messages to a channel member that is not a neighbour: over at most four
// relaying peers, and as a last resort through the tracking server's primary UDP address.
// The framework's NAT connector routes its connect requests through it, and the NAT
// acceptor receives the requests addressed to this peer from it. Runs on the peer thread.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "peer/neighbours/KplPeerParts.h"

class UDP_Listener;

namespace KPL_P2P {

constexpr uint8_t MSG_ROUTING = 'h';

// The header in front of a routed payload: 10 + 4 x n bytes (little-endian).
struct RoutingHeader {
    static constexpr size_t kFixed = 10;
    static constexpr uint8_t kMaxPath = 4;
    uint8_t checkByte = 0;
    uint32_t senderId = 0;
    uint32_t destId = 0;
    std::vector<uint32_t> path;  // originator first

    size_t Size() const { return kFixed + 4 * path.size(); }
    // False when the bytes cannot hold the fixed part or the path it announces.
    static bool Read(const uint8_t* p, size_t n, RoutingHeader& out);
    void Write(uint8_t* p) const;
};

class CKplPeerMsgRoutingMgrImpl;

// The framework's view of the routing manager. The NAT acceptor and connectors keep it
// counted; it forgets the manager when the manager goes.
class CKplPeerMsgRouter : public App_Layer_Msg_Routing_Mgr {
public:
    explicit CKplPeerMsgRouter(CKplPeerMsgRoutingMgrImpl* owner) : owner_(owner) {}
    int route(App_Layer_Host_ID* host, Data_Block* block) override;
    int add_handler(App_Layer_Routing_Msg_Handler* handler) override;
    int remove_handler(App_Layer_Routing_Msg_Handler* handler) override;
    void Detach() { owner_ = nullptr; }

private:
    CKplPeerMsgRoutingMgrImpl* owner_;
};

class CKplPeerMsgRoutingMgrImpl : public CKplPeerMsgRoutingMgr {
public:
    explicit CKplPeerMsgRoutingMgrImpl(const ParamsRef& params);
    ~CKplPeerMsgRoutingMgrImpl() override;

    int Start(CKplMemberMaintainer* members, CKplNbrMaintainer* nbrs) override;
    void Stop() override;
    void SetTrackingSvrAddr(CKplTrackingSvrAddr* addr) override;
    App_Layer_Msg_Routing_Mgr* GetRouter() override { return router_; }

    int Route(App_Layer_Host_ID* host, Data_Block* payload);
    int SetRoutedMsgHandler(App_Layer_Routing_Msg_Handler* handler);
    int ClearRoutedMsgHandler(App_Layer_Routing_Msg_Handler* handler);

    int on_recv_dgram(Net_Object* receiver, Data_Block* block, INet_Addr* source, uint8_t arg) override;
    int on_recv_msg(Connection* conn, Data_Block* block, uint8_t type) override;

private:
    // -1 when the local member is not known.
    int64_t LocalId() const;
    // Sends header and payload on the neighbour's connection; false when it has none.
    bool SendTo(CKplNeighbor* nbr, Data_Block* header, Data_Block* payload);
    void SendToTracker(Data_Block* header, Data_Block* payload);
    void Forward(const RoutingHeader& received, Data_Block* header, Data_Block* payload);
    void CloseListener();

    CKplTrackingSvrAddr* tsAddr_ = nullptr;
    CKplMemberMaintainer* members_ = nullptr;
    CKplNbrMaintainer* nbrs_ = nullptr;
    UDP_Listener* listener_ = nullptr;
    bool listenerOpen_ = false;
    bool registered_ = false;
    App_Layer_Routing_Msg_Handler* handler_ = nullptr;
    bool stopped_ = false;
    CKplPeerMsgRouter* router_ = nullptr;
};

}  // namespace KPL_P2P
