/*
 * Provides reliable, optionally ordered message delivery over a lower datagram connection. Each
 * reliable send becomes one or more numbered packs in unacked_. transmit sends them while the
 * bytes in flight fit window_, and acknowledgements, gap reports and the maintainer's tick drive
 * removal and resends. Probe and echo pairs measure the round trip. On receive, packs are numbered
 * against the peer's base and delivered in order; later packs wait in held_, fragments are
 * reassembled, and acknowledgements are cumulative. Sequence numbers are 15 bits and compared
 * modulo 0x8000 through seq_after.
 */
#include "net/udp/UDP_Reliable_Pack_Connection.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/ByteOrder.h"
#include "platform/Random.h"
#include "net/core/Token_Bucket_Mgr.h"

namespace {
// 15-bit modular addition: seq_add(0x7FFF, 1) is 0 and seq_add(0, -1) is 0x7FFF.
uint16_t seq_add(uint16_t s, int n) { return uint16_t((s + n) & 0x7FFF); }
// Datagram bytes below the header: the basic UDP type and the message type.
constexpr int kLowerBytes = 2;
}  // namespace

// Takes its own reference on each non-null block and keeps it until the event is destroyed, so the
// sent notice can hand the blocks back.
Event_UDP_Reliable_Pack_Sent::Event_UDP_Reliable_Pack_Sent(Data_Block** list, int count, int byte_count)
    : Event(type()), bytes(byte_count) {
    for (int i = 0; i < count; ++i)
        if (list[i]) {
            P2F_ADD_REF(list[i]);
            blocks.push_back(list[i]);
        }
}

Event_UDP_Reliable_Pack_Sent::~Event_UDP_Reliable_Pack_Sent() {
    for (Data_Block*& b : blocks) P2F_RELEASE(b);
}

const Event_Type& Event_UDP_Reliable_Pack_Sent::type() {
    static const Event_Type t;
    return t;
}

// True when a is ahead of b by less than 0x3FFF in 15-bit space. Example: seq_after(2, 0x7FFE) is
// true, since b - a = 0x7FFC ≥ 0x3FFF; seq_after(0x7FFE, 2) is false, since a - b = 0x7FFC is not
// below 0x3FFF.
bool UDP_Reliable_Pack_Connection::seq_after(uint16_t a, uint16_t b) {
    a &= 0x7FFF;
    b &= 0x7FFF;
    if (a == b) return false;
    if (a > b) return a - b < 0x3FFF;
    return b - a >= 0x3FFF;
}

void UDP_Reliable_Pack_Connection::Queued_Pack::release() {
    for (Data_Block*& b : blocks) P2F_RELEASE(b);
    blocks.clear();
    P2F_RELEASE(whole);
}

UDP_Reliable_Pack_Connection::UDP_Reliable_Pack_Connection(Msg_Connection* lower, const Net_Domain& domain,
                                                           Event_Engine* engine, Net_Event_Dispatcher* dispatcher)
    : Layered_Connection(TRANSPORT_RELIABLE_UDP, lower, domain, engine, dispatcher),
      base_(uint16_t(tav::Random15() & 0x7FFF)),
      next_seq_(base_) {
    // The maintainer is acquired here, but this connection joins it only in start, which is what
    // makes tick run.
    acquire_connection_maintainer(get_engine(), get_dispatcher());
}

// Leaves the maintainer, closes the lower connection, then drops every held block, queued pack,
// parked notice and the reassembly buffer.
UDP_Reliable_Pack_Connection::~UDP_Reliable_Pack_Connection() {
    if (maintained_)
        if (Connection_Maintainer* m = get_connection_maintainer()) m->remove_reliable_udp(this);
    release_connection_maintainer();
    lower_->close(true, false);
    for (auto& [seq, h] : held_)
        if (h.block) P2F_RELEASE(h.block);
    held_.clear();
    for (Queued_Pack& p : unacked_) p.release();
    unacked_.clear();
    if (blocked_notice_) P2F_RELEASE(blocked_notice_);
    P2F_RELEASE(reassembly_);
    get_engine()->detach_handler(this);
}

int UDP_Reliable_Pack_Connection::start(int flag) {
    if (state_ != CONN_OPEN) return 0;
    int rc = lower_->start(flag);
    // The maintainer registration happens only once, however many times start is called.
    if (!maintained_)
        if (Connection_Maintainer* m = get_connection_maintainer()) {
            m->add_reliable_udp(this);
            maintained_ = true;
        }
    return rc;
}

// When the lower layer checks tokens, the cost is the payload plus two bytes, counted in bits: 100
// bytes cost (100+2)*8 = 816. A lacking bucket refuses the send with -1 before anything goes out.
// Tokens are charged only after a successful send, and only when charging is on.
int UDP_Reliable_Pack_Connection::send_data(uint8_t type, Data_Block** blocks, int count) {
    Token_Bucket_Mgr* mgr = lower_->get_token_bucket_mgr();
    double cost = 0;
    if (mgr && lower_->get_check_tokens()) {
        int64_t bytes = 0;
        for (int i = 0; i < count; ++i) bytes += blocks[i]->length();
        cost = double(bytes + 2) * 8;
        if (mgr->is_lacking(cost)) return -1;
    }
    int rc = lower_->send(type, blocks, count);
    if (rc > 0 && mgr && cost > 0 && lower_->get_charge_tokens()) mgr->consume(cost);
    return rc;
}

int UDP_Reliable_Pack_Connection::send_control(uint8_t type, const uint8_t* body, int length) {
    // The datagram layer below copies what it sends: the block can view the caller's bytes.
    Data_Block block;
    block.attach(const_cast<uint8_t*>(body), length);
    Data_Block* arr[1] = {&block};
    int rc = lower_->send(type, arr, 1);
    block.detach();
    Token_Bucket_Mgr* mgr = lower_->get_token_bucket_mgr();
    // Control datagrams skip the token check but are still charged for.
    if (rc > 0 && mgr && lower_->get_charge_tokens()) mgr->consume(double(length + 2) * 8);
    return rc;
}

// Word 0 holds the ordered flag in bit 15 and the message total in 15 bits. Word 1 holds the
// sequence number shifted left, with the reliable flag in bit 0. A third word carries base_ until
// the peer is known to have it. Example: seq 5, ordered, total 300 gives 0x812C and 0x000B. Each
// reliable header uses up one sequence number, and unreliable headers are zeros.
int UDP_Reliable_Pack_Connection::write_header(uint8_t* h, bool reliable, bool ordered, uint16_t total) {
    int header_len = peer_has_base_ ? 4 : 6;
    if (reliable) {
        uint16_t seq = next_seq_;
        next_seq_ = seq_add(next_seq_, 1);
        tav::PutBe16(h, uint16_t((ordered ? 0x8000 : 0) | (total & 0x7FFF)));
        tav::PutBe16(h + 2, uint16_t((seq << 1) | 1));
    } else {
        tav::PutBe16(h, 0);
        tav::PutBe16(h + 2, 0);
    }
    if (header_len == 6) tav::PutBe16(h + 4, base_);
    return header_len;
}

// pack.seq is read before write_header advances next_seq_, so it matches the number in the header.
// The new pack sits at the tail of unacked_, counted as unsent.
UDP_Reliable_Pack_Connection::Queued_Pack& UDP_Reliable_Pack_Connection::queue_pack(bool ordered, uint16_t total) {
    Queued_Pack& pack = unacked_.emplace_back();
    pack.type = peer_has_base_ ? PACK_DATA : PACK_DATA_BASE;
    pack.seq = next_seq_;
    pack.header_len = uint8_t(write_header(pack.header, true, ordered, total));
    pack.bytes = pack.header_len;
    ++unsent_;
    return pack;
}

int UDP_Reliable_Pack_Connection::send_queued(const Queued_Pack& pack) {
    // The datagram layer below copies what it sends: header and fragment go as views.
    Data_Block header, fragment;
    header.attach(const_cast<uint8_t*>(pack.header), pack.header_len);
    // One slot for the header, one for a fragment view, and one for each caller block.
    Block_Room room(pack.blocks.size() + 2);
    Data_Block** arr = room.data();
    int n = 0;
    arr[n++] = &header;
    if (pack.whole) {
        fragment.attach(pack.whole->data() + pack.offset, pack.length);
        arr[n++] = &fragment;
    }
    for (Data_Block* b : pack.blocks) arr[n++] = b;
    int rc = send_data(pack.type, arr, n);
    header.detach();
    fragment.detach();
    return rc;
}

void UDP_Reliable_Pack_Connection::transmit() {
    Time_Value now = get_engine()->get_time();
    while (unsent_ > 0) {
        // The unsent packs are the last unsent_ entries of unacked_. Example: with 5 packs and 2
        // unsent, sending starts at index 3.
        Queued_Pack& pack = unacked_[unacked_.size() - unsent_];
        // Bytes in flight stay within the window; one pack always may go.
        if (in_flight_ > 0 && in_flight_ + pack.bytes > window_) break;
        // Refused by the rate check or the socket: it waits for the next ack or tick.
        if (send_queued(pack) < 0) break;
        pack.transmitted = true;
        pack.first_sent = pack.sent = now;
        in_flight_ += pack.bytes;
        --unsent_;
    }
    // most_in_flight_ records the highest number of bytes ever in flight.
    most_in_flight_ = std::max(most_in_flight_, in_flight_);
}

// Handled in handle_event, where the sent notice is dispatched; the caller's reference passes to
// the engine queue.
void UDP_Reliable_Pack_Connection::post(Event_UDP_Reliable_Pack_Sent* ev) {
    get_engine()->queue_event_second(ev, this, 0);
    ev->remove_ref();
}

int UDP_Reliable_Pack_Connection::send_reliable(Data_Block** blocks, int count, bool ordered) {
    if (state_ != CONN_OPEN || count < 0 || (count > 0 && !blocks)) return -1;
    int64_t total = 0;
    for (int i = 0; i < count; ++i) {
        if (!blocks[i]) return -1;
        total += blocks[i]->length();
    }
    // An empty message is accepted, but nothing is sent and no sent notice follows.
    if (total <= 0) return 0;
    // The length field has 15 bits.
    if (total > kMaxMessage) return -1;
    // A full queue takes one more send, whose notice waits for room.
    if (queued_ >= window_) {
        // A second send while blocked is refused until an acknowledgement frees room.
        if (window_blocked_) return -1;
        window_blocked_ = true;
    }
    int header_len = peer_has_base_ ? 4 : 6;
    // Example with the peer's base known: 2 + 4 + total must not exceed kMaxDatagram.
    if (kLowerBytes + header_len + total <= kMaxDatagram) {
        Queued_Pack& pack = queue_pack(ordered, uint16_t(total));
        // The caller's blocks are referenced, not copied. pack.bytes counts header plus payload,
        // which is what the window counts.
        pack.blocks.assign(blocks, blocks + count);
        for (Data_Block* b : pack.blocks) {
            P2F_ADD_REF(b);
            pack.bytes += b->length();
        }
        queued_ += pack.bytes;
    } else {
        // A message that does not fit one datagram goes as 1024-byte fragments;
        // the receiver tells them by a total that differs from the pack's payload.
        auto* whole = new Data_Block(int32_t(total));
        int32_t at = 0;
        for (int i = 0; i < count; ++i) {
            std::memcpy(whole->data() + at, blocks[i]->data(), size_t(blocks[i]->length()));
            at += blocks[i]->length();
        }
        // Each fragment is its own numbered pack with the full total in its header, and each one
        // references the shared copy. Example: a total of 2500 gives fragments at offsets 0, 1024
        // and 2048, of 1024, 1024 and 452 bytes.
        for (int32_t off = 0; off < total; off += kFragment) {
            Queued_Pack& pack = queue_pack(ordered, uint16_t(total));
            P2F_ADD_REF(whole);
            pack.whole = whole;
            pack.offset = off;
            pack.length = int32_t(std::min<int64_t>(kFragment, total - off));
            pack.bytes += pack.length;
            queued_ += pack.bytes;
        }
        // Drops the creation reference; the packs keep the buffer alive.
        whole->remove_ref();
    }
    transmit();
    // When the send filled the window, its notice is parked in blocked_notice_. on_ack posts it
    // once queued_ falls below window_.
    if (window_blocked_)
        blocked_notice_ = new Event_UDP_Reliable_Pack_Sent(blocks, count, int(total));
    else
        post(new Event_UDP_Reliable_Pack_Sent(blocks, count, int(total)));
    return 0;
}

int UDP_Reliable_Pack_Connection::send_unreliable(Data_Block** blocks, int count, const Time_Value*) {
    if (state_ != CONN_OPEN || count < 0 || (count > 0 && !blocks)) return -1;
    int64_t total = 0;
    for (int i = 0; i < count; ++i) {
        if (!blocks[i]) return -1;
        total += blocks[i]->length();
    }
    // Unreliable data is never queued or resent: it must fit one datagram, and it goes at once
    // with zero sequence words.
    if (kLowerBytes + (peer_has_base_ ? 4 : 6) + total > kMaxDatagram) return -1;
    uint8_t h[6];
    Data_Block header;
    header.attach(h, write_header(h, false, false, 0));
    Block_Room room(size_t(count) + 1);
    Data_Block** arr = room.data();
    arr[0] = &header;
    std::copy(blocks, blocks + count, arr + 1);
    int rc = send_data(peer_has_base_ ? PACK_DATA : PACK_DATA_BASE, arr, count + 1);
    header.detach();
    return rc;
}

// A resend switches the type to its resent variant, which the receiver leaves out of gap
// detection. first_sent is kept, and the resend count bars the pack from giving round-trip
// samples.
void UDP_Reliable_Pack_Connection::resend(Queued_Pack& pack, const Time_Value& now) {
    if (pack.type == PACK_DATA) pack.type = PACK_DATA_RESENT;
    if (pack.type == PACK_DATA_BASE) pack.type = PACK_DATA_BASE_RESENT;
    send_queued(pack);
    pack.sent = now;
    ++pack.resends;
}

bool UDP_Reliable_Pack_Connection::may_resend(const Queued_Pack& pack, const Time_Value& now) const {
    // A pack never resent may go at once; after that, it may go at most once per round trip plus
    // kResendSlackMs.
    return pack.transmitted && (pack.resends == 0 || now - pack.sent > rtt_ + Time_Value::from_msec(kResendSlackMs));
}

void UDP_Reliable_Pack_Connection::measured(const Time_Value& rtt) {
    // Smoothed as the receiver's acknowledgements vary by up to a tick.
    rtt_ = rtt_measured_ ? Time_Value::from_msec((rtt_.msec() * 7 + rtt.msec()) / 8) : rtt;
    rtt_measured_ = true;
}

// Cumulative acknowledgement: it names the last delivered number, and that number becomes the last
// acknowledged one.
void UDP_Reliable_Pack_Connection::send_ack() {
    uint8_t body[2];
    tav::PutBe16(body, last_delivered_);
    send_control(PACK_ACK, body, 2);
    last_acked_ = last_delivered_;
    ack_pending_ = false;
    last_ack_sent_ = get_engine()->get_time();
}

// Returns false when only the local hold is left, meaning the connection was released during
// dispatch; callers must then stop touching its state.
bool UDP_Reliable_Pack_Connection::deliver(Data_Block* block) {
    Ref<Object> hold(this);
    get_dispatcher()->dispatch_msg(this, block, 0);
    return ref_count() > 1;
}

// A pack whose payload is shorter than total starts a new buffer, and later packs append to it
// until fill_ reaches total; then the whole message is delivered. A total that does not match the
// buffer, or a fragment that would overflow it, closes the connection. Example: a total of 2500
// takes 1024 + 1024 + 452 bytes. Returns false only after a close or a release.
bool UDP_Reliable_Pack_Connection::reassemble(uint16_t total, Data_Block* block, bool deliver_flag) {
    Ref<Data_Block> whole;
    if (!reassembly_) {
        if (total > block->length()) {
            reassembly_ = new Data_Block(int32_t(total));
            std::memcpy(reassembly_->data(), block->data(), size_t(block->length()));
            fill_ = block->length();
            return true;
        }
        whole = Ref<Data_Block>(block);
    } else {
        if (total != reassembly_->length() || fill_ + block->length() > total) {
            log_trace("handle %u, udp reliable conn, bad fragment, closed", unsigned(get_id()));
            Ref<Object> hold(this);
            close(true, true);
            return false;
        }
        std::memcpy(reassembly_->data() + fill_, block->data(), size_t(block->length()));
        fill_ += block->length();
        if (fill_ < total) return true;
        // adopt takes over the buffer's creation reference.
        whole = Ref<Data_Block>::adopt(reassembly_);
        reassembly_ = nullptr;
        fill_ = 0;
    }
    if (!deliver_flag) return true;
    return deliver(whole.get());
}

int UDP_Reliable_Pack_Connection::on_recv_msg(Connection* conn, Data_Block* block, uint8_t type) {
    // Datagrams are still handled while closing, so acknowledgements can complete a graceful
    // close.
    if (conn != lower_ || !block || (state_ != CONN_OPEN && state_ != CONN_CLOSING)) return 0;
    const uint8_t* p = block->data();
    int len = block->length();
    switch (type) {
    case PACK_DATA:
    case PACK_DATA_RESENT:
    case PACK_DATA_BASE:
    case PACK_DATA_BASE_RESENT:
        if (type == PACK_DATA_RESENT || type == PACK_DATA_BASE_RESENT)
            log_trace("recved retransmitted, len %u", unsigned(len));
        // The base-carrying types need the six-byte header; the others need four bytes.
        if (len >= (type >= PACK_DATA_BASE ? 6 : 4)) on_data(block, type);
        break;
    case PACK_ACK:
        if (len >= 2) on_ack(tav::GetBe16(p) & 0x7FFF);
        break;
    case PACK_GAP:
        if (len >= 4) on_gap(tav::GetBe16(p) & 0x7FFF, tav::GetBe16(p + 2) & 0x7FFF);
        break;
    case PACK_PROBE:
        // Probes are echoed back unchanged, so the prober can compare its own stamp against its
        // clock.
        if (len >= 8) send_control(PACK_ECHO, p, 8);
        break;
    case PACK_ECHO:
        if (len >= 8) {
            // Stamps are on the engine's monotonic clock; a forged one cannot
            // push the time-out out of bounds.
            int64_t stamp = int64_t(tav::GetBe32(p)) * 1000 + tav::GetBe32(p + 4) / 1000;
            // The stamp is seconds and microseconds, as tick writes it, rebuilt here into
            // milliseconds.
            int64_t rtt = get_engine()->get_time().msec() - stamp;
            if (rtt >= 0) measured(Time_Value::from_msec(std::clamp<int64_t>(rtt, 1, 10000)));
        }
        break;
    default:
        break;
    }
    return 0;
}

void UDP_Reliable_Pack_Connection::on_data(Data_Block* block, uint8_t type) {
    const uint8_t* p = block->data();
    uint16_t w0 = tav::GetBe16(p), w1 = tav::GetBe16(p + 2);
    bool ordered = (w0 & 0x8000) != 0;
    uint16_t total = w0 & 0x7FFF;
    bool reliable = (w1 & 1) != 0;
    uint16_t seq = uint16_t(w1 >> 1);
    // A total beyond max_length_ closes the connection abruptly, with a notice.
    if (total > max_length_) {
        log_trace("handle %u, udp reliable conn, over-length (%u) block received, closed", unsigned(get_id()),
                  unsigned(total));
        Ref<Object> hold(this);
        close(false, true);
        return;
    }
    int header_len = 4;
    if (type == PACK_DATA_BASE || type == PACK_DATA_BASE_RESENT) {
        header_len = 6;
        uint16_t base = tav::GetBe16(p + 4) & 0x7FFF;
        // The first base seen fixes the numbering. last_delivered_ is set to one before it, so the
        // base pack is next in line (base 0 gives 0x7FFF). Later base fields are ignored.
        if (!base_received_) {
            base_received_ = true;
            peer_base_ = base;
            last_delivered_ = last_acked_ = seq_add(base, -1);
            last_received_ = base;
        }
    } else if (!base_received_) {
        return;  // nothing to number it against yet
    }
    Ref<Data_Block> body = Ref<Data_Block>::adopt(new Data_Block(block, header_len, block->length() - header_len));
    if (!reliable) {
        // Unreliable payload goes up at once, with no numbering and no acknowledgement.
        deliver(body.get());
        return;
    }
    bool deliver_flag = true;
    if (!ordered && total == body->length()) {
        // An unordered whole message goes up on arrival, once: a copy that is
        // already processed or held is not delivered again.
        deliver_flag = false;
        if (seq_after(seq, last_delivered_) && !held_.count(seq))
            if (!deliver(body.get())) return;
    }
    ack_pending_ = true;
    bool reported = false;
    // Only first transmissions feed gap detection. A pack two or more beyond the highest seen
    // reports the numbers in between. Example: highest 10 and pack 13 arrives, so a gap from 11 to
    // 13 is sent.
    if (type == PACK_DATA || type == PACK_DATA_BASE) {
        if (last_received_ >= 0 && seq_after(seq, seq_add(uint16_t(last_received_), 1))) {
            send_gap(seq_add(uint16_t(last_received_), 1), seq);
            reported = true;
        }
        if (last_received_ < 0 || seq_after(seq, uint16_t(last_received_))) last_received_ = seq;
    }
    // A pack already delivered or already held is a duplicate; it is only acknowledged.
    if (!seq_after(seq, last_delivered_) || held_.count(seq)) return;
    // The next expected pack starts a run that also drains each consecutive held pack.
    if (seq == seq_add(last_delivered_, 1)) {
        Ref<Object> hold(this);
        Ref<Data_Block> cur = body;
        uint16_t cur_total = total;
        bool cur_flag = deliver_flag;
        for (;;) {
            last_delivered_ = seq_add(last_delivered_, 1);
            // An unordered message went up on arrival and is a whole one: nothing to reassemble.
            if (cur_flag && !reassemble(cur_total, cur.get(), cur_flag)) return;
            // Stops if delivery released or closed the connection.
            if (ref_count() <= 1 || (state_ != CONN_OPEN && state_ != CONN_CLOSING)) return;
            auto it = held_.find(seq_add(last_delivered_, 1));
            if (it == held_.end()) break;
            // The held entry's reference passes to cur. Entries for packs already delivered hold
            // null and only advance the number.
            cur = Ref<Data_Block>::adopt(it->second.block);
            cur_total = it->second.total;
            cur_flag = it->second.deliver;
            if (cur) held_bytes_ -= cur->length();
            held_.erase(it);
        }
    } else if (!deliver_flag) {
        // Delivered already: only its number is kept, whatever the hold's fill,
        // so that a resent copy is known for one.
        held_[seq] = Held_Pack{total, nullptr, false};
    } else if (body->length() + held_bytes_ < hold_limit_) {
        held_bytes_ += body->length();
        P2F_ADD_REF(body.get());
        held_[seq] = Held_Pack{total, body.get(), deliver_flag};
    }
    // Acknowledged now, though the datagram goes at the end of the listener's turn with
    // whatever else the turn sends: the last such acknowledgement of a turn covers the
    // earlier ones, so only that one goes.
    if (uint16_t((last_delivered_ - last_acked_) & 0x7FFF) >= 3) {
        last_acked_ = last_delivered_;
        ack_pending_ = false;
        if (!ack_queued_) {
            ack_queued_ = true;
            auto* ev = new Event(ack_due_type());
            get_engine()->queue_event_first(ev, this, 0);
            ev->remove_ref();
        }
    }
    // While a hole is left, each pack held behind it reports the hole again, so
    // that a lost resend or report is made good at once; the sender resends a
    // pack at most once per round trip.
    if (!reported) report_hole();
    if (!held_.empty()) arm_repeat();
}

// Arms a backoff timer that repeats hole reports while packs are held, or sends a standalone
// acknowledgement when none are. After the delivery point moves, the first wait is 2*(rtt +
// kResendSlackMs). While the point stays put, each rearm doubles the wait up to a limit, and at
// the limit no timer is armed.
void UDP_Reliable_Pack_Connection::arm_repeat() {
    if (state_ != CONN_OPEN && state_ != CONN_CLOSING) return;
    const bool fresh = last_delivered_ != repeat_after_ || repeat_wait_ms_ == 0;
    if (repeat_timer_ != -1 && !fresh) return;  // armed for this point already
    // With packs held, the limit is the maintainer's tick period; otherwise it is the round trip
    // plus kExtraMs.
    const int64_t limit = held_.empty() ? rtt_.msec() + kExtraMs : Connection_Maintainer::kTickPeriodMs;
    repeat_wait_ms_ = fresh ? 2 * (rtt_.msec() + kResendSlackMs) : std::min<int64_t>(2 * repeat_wait_ms_, limit);
    repeat_after_ = last_delivered_;
    if (repeat_wait_ms_ >= limit) return;  // the tick or the sender's time-out comes as soon
    const Time_Value due = get_engine()->get_time() + Time_Value::from_msec(repeat_wait_ms_);
    if (repeat_timer_ != -1) {
        if (!(due < repeat_due_)) return;  // the armed one comes first and looks again
        get_engine()->cancel_timer(repeat_timer_);
        repeat_timer_ = -1;
    }
    schedule_repeat(repeat_wait_ms_);
}

void UDP_Reliable_Pack_Connection::schedule_repeat(int64_t ms) {
    auto* timer = new Timer(Time_Value::from_msec(ms), 0);
    repeat_timer_ = get_engine()->schedule_timer(timer, this, 0);
    // repeat_due_ lets arm_repeat tell whether the armed timer fires before a new one would.
    repeat_due_ = get_engine()->get_time() + Time_Value::from_msec(ms);
    timer->remove_ref();
}

int UDP_Reliable_Pack_Connection::on_timer(Timer* timer, const Time_Value& now, Event_Arg arg) {
    // Any timer other than the repeat timer goes to the base class.
    if (!timer || timer->get_timer_id() != repeat_timer_) return Layered_Connection::on_timer(timer, now, arg);
    repeat_timer_ = -1;
    if (state_ != CONN_OPEN && state_ != CONN_CLOSING) return 0;
    Ref<Object> hold(this);
    if (!held_.empty()) {
        report_hole();
        arm_repeat();
        return 0;
    }
    // Counted from the last acknowledgement: while they keep going, none is repeated.
    int64_t quiet = (now - last_ack_sent_).msec();
    if (quiet < repeat_wait_ms_) {
        schedule_repeat(repeat_wait_ms_ - quiet);
    } else if (!ack_queued_) {
        send_ack();
    }
    return 0;
}

// The hole starts right after the last delivered number and ends at the first held number at or
// after it. If every held number is numerically lower, the numbers have wrapped past 0x7FFF and
// the smallest one is taken. Example: last delivered 20 with 23 and 24 held reports 21 to 23.
void UDP_Reliable_Pack_Connection::report_hole() {
    if (held_.empty()) return;
    uint16_t missing = seq_add(last_delivered_, 1);
    auto next = held_.lower_bound(missing);
    if (next == held_.end()) next = held_.begin();
    if (next->first != missing) send_gap(missing, next->first);
}

void UDP_Reliable_Pack_Connection::send_gap(uint16_t from, uint16_t to) {
    uint8_t gap[4];
    tav::PutBe16(gap, from);
    tav::PutBe16(gap + 2, to);
    send_control(PACK_GAP, gap, 4);
}

void UDP_Reliable_Pack_Connection::on_ack(uint16_t acked) {
    // An acknowledgement at or after base_ shows the peer has our base, so later headers shrink to
    // four bytes.
    if (!peer_has_base_ && !seq_after(base_, acked)) peer_has_base_ = true;
    // Any acknowledgement resets the time-out margin that tick keeps growing.
    extra_ = Time_Value::from_msec(kExtraMs);
    Time_Value now = get_engine()->get_time();
    bool progress = false, clean = false;
    Time_Value clean_sent;  // of the newest acknowledged pack that went only once
    // Removes transmitted packs from the front, up to and including acked.
    while (!unacked_.empty() && unacked_.front().transmitted && !seq_after(unacked_.front().seq, acked)) {
        Queued_Pack& oldest = unacked_.front();
        // Only packs sent once give a round-trip sample; the newest such pack is the one measured.
        if (oldest.resends == 0) clean_sent = oldest.first_sent, clean = true;
        in_flight_ -= oldest.bytes;
        queued_ -= oldest.bytes;
        oldest.release();
        unacked_.pop_front();
        progress = true;
    }
    if (clean) measured(now - clean_sent);
    // The same acknowledgement again while the oldest pack had time to arrive:
    // the peer is still missing it.
    if (!progress && int32_t(acked) == last_ack_in_ && !unacked_.empty() && unacked_.front().transmitted &&
        now - unacked_.front().sent > rtt_ + Time_Value::from_msec(kResendSlackMs))
        resend(unacked_.front(), now);
    last_ack_in_ = acked;
    // Room in the window again releases the parked send notice.
    if (window_blocked_ && queued_ < window_) {
        window_blocked_ = false;
        if (blocked_notice_) post(std::exchange(blocked_notice_, nullptr));
    }
    transmit();
    // This is where a graceful close ends, once the last acknowledgement arrives.
    if (state_ == CONN_CLOSING && unacked_.empty()) finish_close(notify_on_close_);
}

// Closes the lower connection, reports a local disconnect if asked, and drops the connection's own
// reference.
void UDP_Reliable_Pack_Connection::finish_close(bool notify) {
    Ref<Object> hold(this);
    lower_->close(true, false);
    state_ = CONN_CLOSED;
    if (notify) get_dispatcher()->dispatch_disconn(this, DISCONN_LOCAL);
    P2F_RELEASE_NET_OBJECT(this);
}

// Walks unacked_ in order and resends each transmitted pack from from up to, but not including,
// to, as often as may_resend allows. from moves past each pack considered. The walk stops at the
// first untransmitted pack or at to.
void UDP_Reliable_Pack_Connection::on_gap(uint16_t from, uint16_t to) {
    Time_Value now = get_engine()->get_time();
    for (Queued_Pack& pack : unacked_) {
        if (from == to || !pack.transmitted || !seq_after(to, pack.seq)) break;
        if (seq_after(from, pack.seq)) continue;
        if (may_resend(pack, now)) resend(pack, now);
        from = seq_add(pack.seq, 1);
    }
}

// Called by the maintainer. It flushes a pending acknowledgement, repeats the hole report, probes
// the round trip, resends the oldest pack on time-out, and sends whatever the window now allows.
void UDP_Reliable_Pack_Connection::tick(const Time_Value& now) {
    if (state_ != CONN_OPEN && state_ != CONN_CLOSING) return;
    Ref<Object> hold(this);
    if (ack_pending_) {
        send_ack();
        arm_repeat();
    }
    // Also when nothing more arrives behind the hole (the sender's window is full).
    report_hole();
    // A probe goes out on the first tick, every 500 ms until a round trip is measured, and every
    // 10 s after that.
    if (last_probe_.msec() == 0 || (!rtt_measured_ && (now - last_probe_).msec() >= 500) ||
        (now - last_probe_).msec() >= 10000) {
        uint8_t stamp[8];
        tav::PutBe32(stamp, uint32_t(now.msec() / 1000));
        tav::PutBe32(stamp + 4, uint32_t((now.msec() % 1000) * 1000));
        send_control(PACK_PROBE, stamp, 8);
        last_probe_ = now;
    }
    // Each time-out resend of the oldest pack grows the margin by a fifth (100 ms, then 120, then
    // 144), up to kMaxExtraMs; on_ack resets it.
    if (!unacked_.empty() && unacked_.front().transmitted && now - unacked_.front().sent > rtt_ + extra_) {
        extra_ = std::min(extra_ * 1.2, Time_Value::from_msec(kMaxExtraMs));
        resend(unacked_.front(), now);
    }
    transmit();
}

// An idle connection just drops its reference. A graceful close with unacknowledged packs only
// marks the state, and on_ack completes it. Without notify, the state is closed here rather than
// waiting for the lower connection's notice.
int UDP_Reliable_Pack_Connection::close(bool graceful, bool notify) {
    if (state_ == CONN_CLOSING || state_ == CONN_CLOSED) return -1;
    if (state_ == CONN_IDLE) {
        state_ = CONN_CLOSED;
        P2F_RELEASE_NET_OBJECT(this);
        return 0;
    }
    state_ = CONN_CLOSING;
    notify_on_close_ = notify;
    if (graceful && !unacked_.empty()) return 0;
    Ref<Object> hold(this);
    int rc = lower_->close(true, notify);
    if (!notify && state_ != CONN_CLOSED) {
        state_ = CONN_CLOSED;
        P2F_RELEASE_NET_OBJECT(this);
    }
    return rc;
}

int UDP_Reliable_Pack_Connection::on_disconn(Connection* conn, int reason) {
    // A lower disconnect ends this connection with the same reason.
    if (conn != lower_ || state_ == CONN_CLOSED) return 0;
    state_ = CONN_CLOSED;
    Ref<Object> hold(this);
    get_dispatcher()->dispatch_disconn(this, reason);
    P2F_RELEASE_NET_OBJECT(this);
    return 0;
}

const Event_Type& UDP_Reliable_Pack_Connection::ack_due_type() {
    static const Event_Type t;
    return t;
}

int UDP_Reliable_Pack_Connection::handle_event(Event* event, Event_Arg) {
    // Sends the current last_acked_, which covers every acknowledgement promised since the event
    // was queued.
    if (event && event->get_type() == ack_due_type()) {
        ack_queued_ = false;
        if (state_ == CONN_OPEN || state_ == CONN_CLOSING) {
            uint8_t body[2];
            tav::PutBe16(body, last_acked_);
            Ref<Object> hold(this);
            send_control(PACK_ACK, body, 2);
            last_ack_sent_ = get_engine()->get_time();
            arm_repeat();
        }
        return 0;
    }
    // Hands the blocks held by the notice to the sent handlers.
    if (event && event->get_type() == Event_UDP_Reliable_Pack_Sent::type()) {
        auto* ev = static_cast<Event_UDP_Reliable_Pack_Sent*>(event);
        Ref<Object> hold(this);
        get_dispatcher()->dispatch_sent(this, ev->blocks.data(), int(ev->blocks.size()), ev->bytes, 0);
    }
    return 0;
}
