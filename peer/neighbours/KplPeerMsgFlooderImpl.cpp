#include "peer/neighbours/KplPeerMsgFlooderImpl.h"

#include "common/ByteOrder.h"
#include "peer/core/KplPeerHelpers.h"
#include "net/core/Connection.h"
#include "net/core/Local_ID.h"
#include "net/core/Net_Event_Dispatcher.h"
#include "net/core/Trace.h"

namespace KPL_P2P {

namespace {

constexpr uint8_t kBye = 'i', kQuit = 'j', kAppData = 'v';

// Numbers the floods this library copy originates.
uint32_t g_floodCounter = 0;

}  // namespace

bool FloodHeader::Read(const uint8_t* p, size_t n, FloodHeader& out) {
    if (!p || n < kSize) return false;
    out.checkByte = p[0];
    out.senderId = tav::GetLe32(p + 1);
    out.uid.originId = tav::GetLe32(p + 5);
    out.uid.counter = tav::GetLe32(p + 9);
    out.innerType = p[13];
    out.hops = p[14];
    return true;
}

void FloodHeader::Write(uint8_t* p) const {
    p[0] = checkByte;
    tav::PutLe32(p + 1, senderId);
    tav::PutLe32(p + 5, uid.originId);
    tav::PutLe32(p + 9, uid.counter);
    p[13] = innerType;
    p[14] = hops;
}

bool IsFloodableType(uint8_t type) { return type == kBye || type == kQuit || type == kAppData; }

CKplPeerMsgFlooderImpl::CKplPeerMsgFlooderImpl(const ParamsRef& params) : CKplPeerMsgFlooder(params) {
    if (Net_Event_Dispatcher* d = get_net_event_dispatcher())
        registered_ = d->register_domain_msg_handler(MSG_FLOOD, this, PeerDomain(), 0) == 0;
}

CKplPeerMsgFlooderImpl::~CKplPeerMsgFlooderImpl() {
    if (registered_) {
        if (Net_Event_Dispatcher* d = get_net_event_dispatcher())
            d->remove_domain_msg_handler(MSG_FLOOD, this, PeerDomain());
        registered_ = false;
    }
    P2F_RELEASE(nbrs_);
    log_trace("CKplPeerMsgFlooderImpl destroyed");
}

int CKplPeerMsgFlooderImpl::Startup(uint32_t localPeerId, CKplNbrMaintainer* nbrs) {
    ownId_ = localPeerId;
    if (nbrs) P2F_ADD_REF(nbrs);
    P2F_RELEASE(nbrs_);
    nbrs_ = nbrs;
    running_ = true;
    return 0;
}

// Received floods are ignored from now on; this peer's own floods still go out, so that the
// neighbour maintainer, stopped after the flooder, can announce the departure.
void CKplPeerMsgFlooderImpl::Stop() { running_ = false; }

void CKplPeerMsgFlooderImpl::SendToNeighbors(Data_Block** blocks, int count) {
    if (!nbrs_) return;
    nbrs_->BeginNeighbors();
    while (CKplNeighbor* n = nbrs_->NextNeighbor()) {
        if (n->IsP2PServer()) continue;
        Msg_Connection* conn = n->GetConnection();
        if (!conn) continue;
        conn->set_charge_data(false);
        conn->send(MSG_FLOOD, blocks, count);
    }
}

int CKplPeerMsgFlooderImpl::Flood(uint8_t innerType, Data_Block* block, uint8_t hops) {
    if (ownId_ == -1 || !nbrs_) return -1;
    FloodHeader h;
    h.senderId = uint32_t(ownId_);
    h.uid.originId = uint32_t(ownId_);
    h.uid.counter = g_floodCounter++;
    h.innerType = innerType;
    h.hops = hops;
    Ref<Data_Block> header = Ref<Data_Block>::adopt(new Data_Block(int32_t(FloodHeader::kSize)));
    header->set_length(int32_t(FloodHeader::kSize));
    h.Write(header->data());
    Data_Block* blocks[2] = {header.get(), block};
    const int count = block ? 2 : 1;
    header->data()[0] = CalcCheckByteChain(blocks, count, 1);
    uids_.Insert(h.uid, hops);
    Ref<Object> self(this);
    SendToNeighbors(blocks, count);
    return 0;
}

int CKplPeerMsgFlooderImpl::on_recv_msg(Connection* conn, Data_Block* block, uint8_t type) {
    if (type != MSG_FLOOD || !running_ || !nbrs_ || !block || block->length() < int32_t(FloodHeader::kSize)) return 0;
    FloodHeader h;
    FloodHeader::Read(block->data(), size_t(block->length()), h);
    log_trace("flood  msg received, uid %u:%u", h.uid.originId, h.uid.counter);
    if (h.checkByte != CalcCheckByte(block, 1)) {
        log_trace("WARNNING::crc error!!!![MSG_FLOOD]");
        return 0;
    }
    // A copy is handled once; a later one is passed on only when it has more budget left than
    // any before it. Copies race: the one straight from the originator can come after one
    // passed on by another neighbour (it waited for a retransmission), and dropping it would
    // leave this peer's other neighbours without the message.
    const uint8_t* seen = uids_.Budget(h.uid);
    if (seen && h.hops <= *seen) return 0;
    const bool first = !seen;
    uids_.Insert(h.uid, h.hops);
    if (!IsFloodableType(h.innerType)) {
        log_trace("flood msg of inner type %u from %u dropped", unsigned(h.innerType), h.uid.originId);
        return 0;
    }
    Ref<Object> self(this);
    // A budget that arrives used up is not wrapped round: the message stops here.
    if (h.hops > 1) {
        Ref<Data_Block> copy = Ref<Data_Block>::adopt(block->clone());
        copy->data()[14] = uint8_t(h.hops - 1);
        // The budget may be the last byte, which the check byte covers.
        copy->data()[0] = CalcCheckByte(copy.get(), 1);
        Data_Block* blocks[1] = {copy.get()};
        SendToNeighbors(blocks, 1);
    }
    if (!first || !conn) return 0;
    Ref<Data_Block> inner = Ref<Data_Block>::adopt(new Data_Block(block, int32_t(FloodHeader::kSize), -1));
    if (Net_Event_Dispatcher* d = get_net_event_dispatcher()) d->dispatch_msg(conn, inner.get(), h.innerType);
    return 0;
}

}  // namespace KPL_P2P
