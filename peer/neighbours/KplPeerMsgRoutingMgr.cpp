/*
 * Carries a payload to a peer that may not be a neighbour. Route wraps the payload in a header
 * with sender, destination and the path of peer ids so far. It sends the message to the neighbours
 * that reported the destination, or to the tracking server when none of them took it. A receiver
 * gets messages from a neighbour connection or from a datagram sent by the tracking server. If it
 * is the destination, it hands the payload to the routed-message handler; otherwise it appends its
 * own id to the path and passes the message on through Forward. Routing works only after Start;
 * after Stop, Route, Forward and receiving do nothing. CKplPeerMsgRouter passes its route and
 * handler calls on to the manager that owns it.
 */
#include "peer/neighbours/KplPeerMsgRoutingMgr.h"

#include <algorithm>
#include <set>

#include "common/ByteOrder.h"
#include "peer/core/KplPeerHelpers.h"
#include "peer/neighbours/KplMember.h"
#include "net/core/Local_ID.h"
#include "net/core/Net_Event_Dispatcher.h"
#include "net/core/Trace.h"
#include "net/udp/Safe_UDP_Listener.h"

namespace KPL_P2P {

namespace {

// The member's reporters in ascending order (0: the tracking server).
std::set<uint32_t> ReportersOf(CKplMember* member) {
    // Returns a copy of the reporter set, or an empty set for a member of another kind; because it
    // is a std::set, 0 comes first when present.
    auto* impl = dynamic_cast<CKplMemberImpl*>(member);
    return impl ? impl->reporters : std::set<uint32_t>{};
}

// The peer id a host id names; false for a host id of another kind.
bool PeerIdOf(App_Layer_Host_ID* host, uint32_t& id) {
    auto* h = dynamic_cast<CKplHostPeerId*>(host);
    if (!h) return false;
    id = h->PeerId();
    return true;
}

// A new header block with the check byte over header and payload.
Ref<Data_Block> BuildHeader(const RoutingHeader& h, Data_Block* payload) {
    // The check byte field is written first and then overwritten, because the check byte is
    // computed over the header from offset 1 and the whole payload.
    Ref<Data_Block> block = Ref<Data_Block>::adopt(new Data_Block(int32_t(h.Size())));
    h.Write(block->data());
    Data_Block* blocks[2] = {block.get(), payload};
    block->data()[0] = CalcCheckByteChain(blocks, payload ? 2 : 1, 1);
    return block;
}

}  // namespace

bool RoutingHeader::Read(const uint8_t* p, size_t n, RoutingHeader& out) {
    if (!p || n < kFixed) return false;
    // Byte 9 holds the path length. For example, a count of 3 needs kFixed + 12 bytes, and a
    // shorter block is rejected before any field is filled.
    const size_t count = p[9];
    if (n < kFixed + 4 * count) return false;
    out.checkByte = p[0];
    out.senderId = tav::GetLe32(p + 1);
    out.destId = tav::GetLe32(p + 5);
    out.path.clear();
    for (size_t i = 0; i < count; ++i) out.path.push_back(tav::GetLe32(p + kFixed + 4 * i));
    return true;
}

void RoutingHeader::Write(uint8_t* p) const {
    p[0] = checkByte;
    tav::PutLe32(p + 1, senderId);
    tav::PutLe32(p + 5, destId);
    p[9] = uint8_t(path.size());
    for (size_t i = 0; i < path.size(); ++i) tav::PutLe32(p + kFixed + 4 * i, path[i]);
}

int CKplPeerMsgRouter::route(App_Layer_Host_ID* host, Data_Block* block) {
    // Calls that arrive while owner_ is null return 0 and do nothing.
    return owner_ ? owner_->Route(host, block) : 0;
}

int CKplPeerMsgRouter::add_handler(App_Layer_Routing_Msg_Handler* handler) {
    return owner_ ? owner_->SetRoutedMsgHandler(handler) : 0;
}

int CKplPeerMsgRouter::remove_handler(App_Layer_Routing_Msg_Handler* handler) {
    return owner_ ? owner_->ClearRoutedMsgHandler(handler) : 0;
}

CKplPeerMsgRoutingMgrImpl::CKplPeerMsgRoutingMgrImpl(const ParamsRef& params) : CKplPeerMsgRoutingMgr(params) {
    // Opened later by Start, on the neighbour maintainer's address.
    listener_ = create_safe_udp_listener(PeerDomain(), nullptr, nullptr);
    router_ = P2F_NEW(CKplPeerMsgRouter, this);
}

CKplPeerMsgRoutingMgrImpl::~CKplPeerMsgRoutingMgrImpl() {
    CloseListener();
    if (registered_) {
        if (Net_Event_Dispatcher* d = get_net_event_dispatcher())
            d->remove_domain_msg_handler(MSG_ROUTING, this, PeerDomain());
        registered_ = false;
    }
    router_->Detach();
    P2F_RELEASE(router_);
    P2F_RELEASE(tsAddr_);
    log_trace("CKplPeerMsgRoutingMgr destroyed");
}

void CKplPeerMsgRoutingMgrImpl::CloseListener() {
    if (!listener_) return;
    listener_->remove_handler(this);
    // Closing gives up the open reference (or, never opened, the listener's own one);
    // the socket stays while the neighbour maintainer's listener shares it.
    listener_->close();
    listenerOpen_ = false;
    P2F_RELEASE(listener_);
}

int CKplPeerMsgRoutingMgrImpl::Start(CKplMemberMaintainer* members, CKplNbrMaintainer* nbrs) {
    // Start can be called again after Stop: the listener is recreated, and each step already done
    // is skipped.
    stopped_ = false;
    members_ = members;
    nbrs_ = nbrs;
    if (!listener_) listener_ = create_safe_udp_listener(PeerDomain(), nullptr, nullptr);
    if (!listenerOpen_) {
        // Binding the neighbour maintainer's UDP address shares its port; without a maintainer,
        // the zero address is used.
        INet_Addr local = nbrs_ ? nbrs_->GetLocalUdpAddr() : INet_Addr(0, uint32_t(0));
        if (listener_->open(local, true) != 0) {
            log_trace("Cannot bind udp port for msg routing mgr");
            CloseListener();
            return -1;
        }
        listenerOpen_ = true;
        listener_->register_handler(this, 0);
    }
    if (!registered_) {
        if (Net_Event_Dispatcher* d = get_net_event_dispatcher())
            registered_ = d->register_domain_msg_handler(MSG_ROUTING, this, PeerDomain(), 0) == 0;
    }
    return 0;
}

void CKplPeerMsgRoutingMgrImpl::Stop() {
    // Clearing the maintainers makes Route and Forward return early, and stopped_ makes received
    // messages ignored.
    stopped_ = true;
    members_ = nullptr;
    nbrs_ = nullptr;
    CloseListener();
    if (registered_) {
        if (Net_Event_Dispatcher* d = get_net_event_dispatcher())
            d->remove_domain_msg_handler(MSG_ROUTING, this, PeerDomain());
        registered_ = false;
    }
}

void CKplPeerMsgRoutingMgrImpl::SetTrackingSvrAddr(CKplTrackingSvrAddr* addr) {
    // The new address is counted before the old one is released, so setting the same address again
    // keeps it.
    if (addr) P2F_ADD_REF(addr);
    P2F_RELEASE(tsAddr_);
    tsAddr_ = addr;
}

int CKplPeerMsgRoutingMgrImpl::SetRoutedMsgHandler(App_Layer_Routing_Msg_Handler* handler) {
    handler_ = handler;
    return 0;
}

int CKplPeerMsgRoutingMgrImpl::ClearRoutedMsgHandler(App_Layer_Routing_Msg_Handler*) {
    handler_ = nullptr;
    return 0;
}

int64_t CKplPeerMsgRoutingMgrImpl::LocalId() const {
    auto params = LockParams();
    CKplMemberImpl* local = params ? params->LocalMember<CKplMemberImpl>() : nullptr;
    // Returns -1 when the params are gone or there is no local member; callers then send nothing.
    return local ? int64_t(local->GetPeerId()) : -1;
}

bool CKplPeerMsgRoutingMgrImpl::SendTo(CKplNeighbor* nbr, Data_Block* header, Data_Block* payload) {
    Msg_Connection* conn = nbr ? nbr->GetConnection() : nullptr;
    // True once the message has been handed to the neighbour's connection.
    if (!conn) return false;
    conn->set_charge_data(false);
    Data_Block* blocks[2] = {header, payload};
    conn->send(MSG_ROUTING, blocks, 2);
    return true;
}

void CKplPeerMsgRoutingMgrImpl::SendToTracker(Data_Block* header, Data_Block* payload) {
    // Without a tracking server address or an open listener, the message goes nowhere.
    if (!tsAddr_ || !listener_ || !listenerOpen_) return;
    Data_Block* blocks[2] = {header, payload};
    listener_->send_msg_blocks(tsAddr_->PrimUdpAddr(), MSG_ROUTING, blocks, 2);
}

void CKplPeerMsgRoutingMgrImpl::Forward(const RoutingHeader& received, Data_Block* header, Data_Block* payload) {
    if (!nbrs_ || !members_) return;
    const uint32_t dest = received.destId;
    // A destination that is itself a neighbour gets the message directly.
    if (SendTo(nbrs_->FindNeighbor(int(dest)), header, payload)) return;
    CKplMember* member = members_->FindMember(dest);
    if (!member) return;
    bool trackerKnows = false;
    // Otherwise, the first reporter that is a connected neighbour and not already on the path
    // takes the message. Example: with path {A, B} and reporters {0, B, C}, 0 marks the tracker, B
    // is skipped as already on the path, and C gets the message if connected. The tracker gets it
    // only when no neighbour took it.
    for (uint32_t id : ReportersOf(member)) {
        if (std::find(received.path.begin(), received.path.end(), id) != received.path.end()) continue;
        if (id == 0) {
            trackerKnows = true;
            continue;
        }
        if (SendTo(nbrs_->FindNeighbor(int(id)), header, payload)) return;
    }
    if (trackerKnows) SendToTracker(header, payload);
}

int CKplPeerMsgRoutingMgrImpl::Route(App_Layer_Host_ID* host, Data_Block* payload) {
    if (stopped_ || !members_ || !nbrs_ || !payload) return 0;
    uint32_t dest = 0;
    if (!PeerIdOf(host, dest)) return 0;
    CKplMember* member = members_->FindMember(dest);
    const int64_t self = LocalId();
    if (!member || self < 0) return 0;
    RoutingHeader h;
    h.senderId = uint32_t(self);
    h.destId = dest;
    h.path.push_back(uint32_t(self));
    Ref<Data_Block> header = BuildHeader(h, payload);
    Ref<Object> hold(this);
    bool sent = false, trackerKnows = false;
    // Unlike Forward, the originator sends to every reporter that is a neighbour, not just the
    // first. It falls back on the tracking server only when none of them could be sent to.
    for (uint32_t id : ReportersOf(member)) {
        if (id == 0) {
            trackerKnows = true;
            continue;
        }
        CKplMember* reporter = members_->FindMember(id);
        // Only reporters flagged as neighbours in the member table are tried, and FindNeighbor may
        // still find no connection for them.
        if (!reporter || !reporter->GetNeighborFlag()) continue;
        if (SendTo(nbrs_->FindNeighbor(int(id)), header.get(), payload)) sent = true;
    }
    if (!sent && trackerKnows) SendToTracker(header.get(), payload);
    return 0;
}

int CKplPeerMsgRoutingMgrImpl::on_recv_dgram(Net_Object*, Data_Block* block, INet_Addr* source, uint8_t) {
    if (stopped_ || !block || block->length() < 1 || block->data()[0] != MSG_ROUTING)
        return 0;
    // Routed datagrams come only through the tracking server; from anywhere else they
    // would feed the NAT acceptor connect requests nobody checked.
    if (!source || !tsAddr_ || source->get_ip() != tsAddr_->PrimUdpAddr().get_ip()) return 0;
    // The leading type byte is stripped, so the rest has the layout of a connection message and is
    // handled as one with no connection.
    Ref<Data_Block> rest = Ref<Data_Block>::adopt(new Data_Block(block, 1, -1));
    return on_recv_msg(nullptr, rest.get(), MSG_ROUTING);
}

int CKplPeerMsgRoutingMgrImpl::on_recv_msg(Connection*, Data_Block* block, uint8_t type) {
    if (stopped_ || type != MSG_ROUTING || !block || block->length() < int32_t(RoutingHeader::kFixed)) return 0;
    // A block whose check byte does not match is dropped before any parsing.
    if (block->data()[0] != CalcCheckByte(block, 1)) {
        log_trace("WARNNING::crc error!!!![MSG_ROUTING]");
        return 0;
    }
    RoutingHeader h;
    if (!RoutingHeader::Read(block->data(), size_t(block->length()), h)) return 0;
    const int64_t self = LocalId();
    if (self < 0) return 0;
    // Keeps the manager alive through the handler call and the sends.
    Ref<Object> hold(this);
    // The payload is a view of everything after the header; the header's size comes from its path
    // length.
    Ref<Data_Block> payload =
        Ref<Data_Block>::adopt(new Data_Block(block, int32_t(h.Size()), block->length() - int32_t(h.Size())));
    if (h.destId == uint32_t(self)) {
        if (handler_) handler_->on_routed_msg(payload.get());
        return 0;
    }
    // A message whose path already has kMaxPath ids is dropped, which limits how far it travels
    // when reporters point at each other in a loop.
    if (h.path.size() >= RoutingHeader::kMaxPath) return 0;
    RoutingHeader next;
    next.senderId = uint32_t(self);
    next.destId = h.destId;
    next.path = h.path;
    next.path.push_back(uint32_t(self));
    // Builds a new header with this peer appended to the path and a fresh check byte, since the
    // check byte covers the header and its path.
    Ref<Data_Block> header = BuildHeader(next, payload.get());
    Forward(h, header.get(), payload.get());
    return 0;
}

}  // namespace KPL_P2P
