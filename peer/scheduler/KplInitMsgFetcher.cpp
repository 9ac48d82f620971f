/*
 * Fetches a versioned set of initialization pieces from neighbours and serves its own copy back. A
 * 500 ms timer asks one random neighbour for the version or the missing pieces, and answers arrive
 * as append messages. Once every piece of a version is held, they go to the event handler in index
 * order, and each neighbour is asked once so newer versions can be learnt. Neighbours' requests
 * get the stored piece, or kInitMsgNone fields when there is none; stopped_ cuts short callbacks
 * after Stop.
 */
#include "peer/scheduler/KplInitMsgFetcher.h"

#include <algorithm>
#include <cstring>

#include "common/ByteOrder.h"
#include "platform/Random.h"
#include "peer/core/KplPeerEventHandler.h"
#include "peer/core/KplPeerHelpers.h"
#include "peer/scheduler/KplStrmNbrs.h"
#include "net/core/Connection.h"
#include "net/core/Data_Block.h"
#include "net/core/Event_Engine.h"
#include "net/core/Net_Event_Dispatcher.h"
#include "net/core/Timer.h"
#include "net/core/Trace.h"

namespace KPL_P2P {

namespace {
const Time_Value kRequestPeriod = Time_Value::from_msec(500);
}  // namespace

// Byte 0 holds the check byte over the block from byte 1, then a little-endian version at 5 and
// piece number at 7; append messages add the total at 9 and the piece after the header. A null or
// short body is TooShort before any byte is read.
InitMsgResult ReadReqInitMsg(const Data_Block* body, ReqInitMsg* out) {
    const int length = body ? body->length() : 0;
    if (length < kReqInitMsgLength) return InitMsgResult::TooShort;
    const uint8_t* b = body->data();
    if (b[0] != CalcCheckByte(body, 1)) return InitMsgResult::CheckByteError;
    out->version = tav::GetLe16(b + 5);
    out->seq = tav::GetLe16(b + 7);
    return InitMsgResult::Ok;
}

InitMsgResult ReadAppendInitMsg(const Data_Block* body, AppendInitMsg* out) {
    const int length = body ? body->length() : 0;
    if (length < kAppendInitMsgHeaderLength) return InitMsgResult::TooShort;
    const uint8_t* b = body->data();
    if (b[0] != CalcCheckByte(body, 1)) return InitMsgResult::CheckByteError;
    out->version = tav::GetLe16(b + 5);
    out->seq = tav::GetLe16(b + 7);
    out->total = tav::GetLe16(b + 9);
    // piece points into the body's bytes and is valid only while the body is.
    out->piece = b + kAppendInitMsgHeaderLength;
    out->pieceLength = length - kAppendInitMsgHeaderLength;
    return InitMsgResult::Ok;
}

Data_Block* BuildReqInitMsg(uint16_t version, uint16_t seq) {
    auto* block = new Data_Block(kReqInitMsgLength);
    uint8_t* b = block->data();
    std::memset(b, 0, kReqInitMsgLength);
    tav::PutLe16(b + 5, version);
    tav::PutLe16(b + 7, seq);
    block->set_length(kReqInitMsgLength);
    // The check byte is written last, once every field and the length are in place.
    b[0] = CalcCheckByte(block, 1);
    return block;
}

Data_Block* BuildAppendInitMsg(uint16_t version, uint16_t seq, uint16_t total, const uint8_t* piece, int length) {
    length = std::max(length, 0);
    // The usual answer buffer, or one sized to a piece that does not fit it.
    const int size = std::max(kInitMsgAnswerBuffer, kAppendInitMsgHeaderLength + length);
    auto* block = new Data_Block(size);
    uint8_t* b = block->data();
    std::memset(b, 0, kAppendInitMsgHeaderLength);
    tav::PutLe16(b + 5, version);
    tav::PutLe16(b + 7, seq);
    tav::PutLe16(b + 9, total);
    // A zero length copies nothing, so a null piece is accepted then.
    if (length) std::memcpy(b + kAppendInitMsgHeaderLength, piece, size_t(length));
    block->set_length(kAppendInitMsgHeaderLength + length);
    b[0] = CalcCheckByte(block, 1);
    return block;
}

CKplInitMsgFetcher::CKplInitMsgFetcher(const std::shared_ptr<CKplPeerGlobalParams>& params)
    : CKplPeerObject(params), random_(tav::Random15) {}

CKplInitMsgFetcher::~CKplInitMsgFetcher() {
    cancel_handler_timer(timer_);
    DropPieces();
    Unregister();
}

int CKplInitMsgFetcher::Start(CKplPeerEventHandler* handler, CKplStrmNbrs* nbrs) {
    stopped_ = false;
    handler_ = handler;
    nbrs_ = nbrs;
    Schedule();
    if (Net_Event_Dispatcher* d = get_net_event_dispatcher()) {
        d->register_domain_msg_handler(MSG_REQ_INIT_MSG, this, Net_Domain::default_domain(), 0);
        d->register_domain_msg_handler(MSG_APPEND_INIT_MSG, this, Net_Domain::default_domain(), 0);
    }
    return 0;
}

void CKplInitMsgFetcher::Stop() {
    stopped_ = true;
    cancel_handler_timer(timer_);
    DropPieces();
    Unregister();
    handler_ = nullptr;
    nbrs_ = nullptr;
}

void CKplInitMsgFetcher::Unregister() {
    if (Net_Event_Dispatcher* d = get_net_event_dispatcher()) {
        d->remove_domain_msg_handler(MSG_REQ_INIT_MSG, this, Net_Domain::default_domain());
        d->remove_domain_msg_handler(MSG_APPEND_INIT_MSG, this, Net_Domain::default_domain());
    }
}

void CKplInitMsgFetcher::Schedule() {
    // A timer is created only while timer_ is -1, so repeated calls do not stack timers.
    if (timer_ == -1) timer_ = schedule_handler_timer(this, kRequestTimerId, kRequestPeriod, kRequestPeriod, -1);
}

void CKplInitMsgFetcher::DropPieces() {
    for (Data_Block* piece : pieces_)
        if (piece) piece->remove_ref();
    pieces_.clear();
}

// No version yet: ask version 0 piece 0; a newer version heard: piece 0 of that; total unknown:
// piece 0 again; otherwise one request per missing piece, so with 4 pieces and 1 and 3 missing,
// two requests.
int CKplInitMsgFetcher::on_timer(Timer* timer, const Time_Value&, Event_Arg) {
    if (stopped_ || !timer || timer->get_user_id() != kRequestTimerId) return 0;
    if (!version_) {
        SendRequest(0, 0);
    } else if (heardVersion_ && *heardVersion_ > *version_) {
        SendRequest(*heardVersion_, 0);
    } else if (total_ == kInitMsgNone) {
        SendRequest(*version_, 0);
    } else {
        for (size_t seq = 0; seq < pieces_.size() && !stopped_; ++seq)
            if (!pieces_[seq]) SendRequest(*version_, uint16_t(seq));
    }
    return 0;
}

void CKplInitMsgFetcher::SendRequest(uint16_t version, uint16_t seq) {
    const std::vector<CKplStrmNbr*> nbrs = nbrs_ ? nbrs_->GetNeighbors() : std::vector<CKplStrmNbr*>{};
    if (nbrs.empty()) {
        log_trace("no nbrs, no init msg req sent");
        return;
    }
    // Starts at a random index and tries neighbours up to the list's end; the first with a message
    // connection gets the request.
    const size_t r = size_t(random_()) % nbrs.size();
    for (size_t i = r; i < nbrs.size(); ++i)
        if (Ask(nbrs[i], version, seq)) return;
}

bool CKplInitMsgFetcher::Ask(CKplStrmNbr* nbr, uint16_t version, uint16_t seq) {
    auto* conn = dynamic_cast<Msg_Connection*>(nbr->GetConnection());
    if (!conn) return false;
    Data_Block* block = BuildReqInitMsg(version, seq);
    // Sent uncharged; the builder's reference is dropped after the send.
    conn->set_charge_data(false);
    conn->send(MSG_REQ_INIT_MSG, &block, 1);
    block->remove_ref();
    log_trace("send init msg req for version %u, seq num %u to nbr %u", unsigned(version), unsigned(seq),
              unsigned(nbr->GetPeerId()));
    return true;
}

int CKplInitMsgFetcher::on_recv_msg(Connection* conn, Data_Block* block, uint8_t type) {
    if (stopped_ || !conn || !block || !nbrs_) return 0;
    if (type != MSG_REQ_INIT_MSG && type != MSG_APPEND_INIT_MSG) return 0;
    // Only connections that map to a known neighbour are handled.
    CKplStrmNbr* nbr = nbrs_->FindByConnId(conn->get_id());
    if (!nbr) return 0;
    if (type == MSG_REQ_INIT_MSG)
        OnRequest(conn, block, nbr->GetPeerId());
    else
        OnAppend(block, nbr->GetPeerId());
    return 0;
}

void CKplInitMsgFetcher::OnRequest(Connection* conn, Data_Block* block, uint32_t nbrId) {
    ReqInitMsg req;
    const InitMsgResult rc = ReadReqInitMsg(block, &req);
    if (rc == InitMsgResult::TooShort) return;
    if (rc == InitMsgResult::CheckByteError) {
        log_trace("WARNNING::crc error!!!![MSG_REQ_INIT_MSG]");
        return;
    }
    log_trace("received init msg req for version %u, init seq num %u, from nbr %u", unsigned(req.version),
              unsigned(req.seq), unsigned(nbrId));
    // The asker has seen a newer version than ours: once our set is complete nothing else
    // would make us ask again, so ask for that one.
    if (version_ && req.version > *version_ && (!heardVersion_ || req.version > *heardVersion_)) {
        log_trace("init msg version %u known to nbr %u, cur version %u, req resumed", unsigned(req.version),
                  unsigned(nbrId), unsigned(*version_));
        heardVersion_ = req.version;
        Schedule();
    }
    // Our piece goes out when our version is at least the asked one, so a request for version 0
    // gets the current version; a number past our array leaves piece null and the fields
    // kInitMsgNone.
    Data_Block* answer = nullptr;
    const Data_Block* piece = req.seq < pieces_.size() ? pieces_[req.seq] : nullptr;
    if (version_ && *version_ >= req.version && piece)
        answer = BuildAppendInitMsg(*version_, req.seq, total_, piece->data(), piece->length());
    else
        answer = BuildAppendInitMsg(kInitMsgNone, kInitMsgNone, kInitMsgNone, nullptr, 0);
    if (auto* mc = dynamic_cast<Msg_Connection*>(conn)) {
        mc->set_charge_data(false);
        mc->send(MSG_APPEND_INIT_MSG, &answer, 1);
    }
    log_trace("send init msg req of version %u, init seq num %u, to nbr %u", unsigned(tav::GetLe16(answer->data() + 5)),
              unsigned(tav::GetLe16(answer->data() + 7)), unsigned(nbrId));
    answer->remove_ref();
}

void CKplInitMsgFetcher::OnAppend(Data_Block* block, uint32_t nbrId) {
    AppendInitMsg msg;
    const InitMsgResult rc = ReadAppendInitMsg(block, &msg);
    if (rc == InitMsgResult::TooShort) return;
    if (rc == InitMsgResult::CheckByteError) {
        log_trace("WARNNING::crc error!!!![MSG_APPEND_INIT_MSG]");
        return;
    }
    if (msg.version == kInitMsgNone || msg.total == kInitMsgNone) {
        log_trace("received init msg with version 0xffFF from nbr %u, nbr does not know init msg info",
                  unsigned(nbrId));
        return;
    }
    // A total of 0 means there is no init message: the timer stops and nothing is stored.
    if (msg.total == 0) {
        log_trace("m_msg_total_num with value 0 received, no init msg");
        cancel_handler_timer(timer_);
        return;
    }
    // Malformed pieces go before they can reset anything.
    if (msg.total > kInitMsgMaxPieces) {
        log_trace("init msg total %u from nbr %u over %d pieces, dropped", unsigned(msg.total), unsigned(nbrId),
                  kInitMsgMaxPieces);
        return;
    }
    if (msg.seq >= msg.total) {
        log_trace("init msg seq num %u from nbr %u not below total %u, dropped", unsigned(msg.seq), unsigned(nbrId),
                  unsigned(msg.total));
        return;
    }
    if (version_ && msg.version < *version_) {
        log_trace("old version %u of init msg received from nbr %u, cur version %u, disgarded", unsigned(msg.version),
                  unsigned(nbrId), unsigned(*version_));
        return;
    }
    if (!version_ || msg.version > *version_) {
        log_trace("new version %u of init msg received, cur version %u, reschedule timer to req",
                  unsigned(msg.version), unsigned(version_.value_or(kInitMsgNone)));
        // The handler hears of the reset before the old pieces go and may stop this object
        // meanwhile, hence the stopped_ check.
        if (handler_) handler_->OnInitMsgReset();
        if (stopped_) return;
        DropPieces();
        received_ = 0;
        total_ = kInitMsgNone;
        version_ = msg.version;
        Schedule();
    }
    // Within one version every piece must carry the same total; the first accepted piece fixes it.
    if (total_ != kInitMsgNone && msg.total != total_) {
        log_trace("init msg total %u from nbr %u differs from total %u of version %u, dropped", unsigned(msg.total),
                  unsigned(nbrId), unsigned(total_), unsigned(*version_));
        return;
    }
    // The array grows to the total; a piece already held is ignored, so duplicates do not count
    // twice.
    if (pieces_.size() < msg.total) pieces_.resize(msg.total, nullptr);
    if (pieces_[msg.seq]) return;
    total_ = msg.total;
    // One byte is allocated even for an empty piece, whose length stays 0.
    auto* piece = new Data_Block(std::max(msg.pieceLength, 1));
    if (msg.pieceLength) std::memcpy(piece->data(), msg.piece, size_t(msg.pieceLength));
    piece->set_length(msg.pieceLength);
    pieces_[msg.seq] = piece;
    ++received_;
    log_trace("new init msg received from nbr %u, init seq num %u, msg len %u, recved total msg num %u",
              unsigned(nbrId), unsigned(msg.seq), unsigned(msg.pieceLength), unsigned(received_));
    if (received_ < total_) return;
    log_trace("all init msg received");
    // Kept: the handler may stop the peer while it is called.
    const std::vector<Data_Block*> done = pieces_;
    // The extra references keep each block alive if the handler's call leads to Stop, which clears
    // pieces_ and releases them.
    for (Data_Block* p : done) p->add_ref();
    for (Data_Block* p : done) {
        if (handler_ && !stopped_) handler_->OnInitMsgAppended(p->data(), p->length());
        p->remove_ref();
    }
    // The timer keeps running while a newer version has been heard, so on_timer goes on asking for
    // it.
    if (!heardVersion_ || *heardVersion_ <= *version_) cancel_handler_timer(timer_);
    if (!stopped_) Announce();
}

void CKplInitMsgFetcher::Announce() {
    // A complete peer asks no more, so a newer version reaches it only when someone asks it
    // for that version: ask every neighbour once for piece 0 of the set just completed.
    const std::vector<CKplStrmNbr*> nbrs = nbrs_ ? nbrs_->GetNeighbors() : std::vector<CKplStrmNbr*>{};
    // Ask skips neighbours without a message connection.
    for (CKplStrmNbr* nbr : nbrs) Ask(nbr, *version_, 0);
}

}  // namespace KPL_P2P
