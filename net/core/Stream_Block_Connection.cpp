/*
 * Frames each send as a 16-bit big-endian length followed by the batch's bytes over a
 * Stream_Connection_Ex, and cuts the incoming stream back into whole blocks. send_or_queue sends
 * at once when nothing is in flight, or else queues up to 20 batches. send_now prepends a fresh
 * 2-byte header, and on_sent reports the batch without its header and drains the queue. Receiving
 * alternates two exact reads below: arm_header reads 2 bytes into header_, then on_recv_msg
 * decodes the length, reads the body into the caller's block or a new one, dispatches it and
 * rearms the header read.
 */
#include "net/core/Stream_Block_Connection.h"

#include "net/core/Reactor.h"

Stream_Block_Connection::Stream_Block_Connection(int kind, Stream_Connection_Ex* lower, const Net_Domain& domain,
                                                 Event_Engine* engine, Net_Event_Dispatcher* dispatcher)
    : Layered_Connection(kind, lower, domain, engine, dispatcher), header_(P2F_NEW(Data_Block, 2)) {}

Stream_Block_Connection::~Stream_Block_Connection() {
    for (Data_Block*& b : receive_) P2F_RELEASE(b);
    P2F_RELEASE(header_);
    for (Queued_Batch& q : queue_)
        for (Data_Block*& b : q.blocks) P2F_RELEASE(b);
}

int Stream_Block_Connection::send_or_queue(Data_Block** blocks, int count, const Time_Value* max_wait, bool check) {
    if (state_ != CONN_OPEN || count <= 0 || !blocks) return -1;
    int64_t total = 0;
    for (int i = 0; i < count; ++i) {
        if (!blocks[i]) return -1;
        total += blocks[i]->length();
    }
    // The length field has 16 bits: a longer batch would corrupt the stream.
    if (total == 0 || total > kMaxLength) return -1;
    // The check counts the 2 framing bytes too; the admitted variants pass check as false and skip
    // it.
    if (check && lower_->lacks_tokens(total + 2)) return -1;
    // Keeps send order: when a batch is in flight or waiting, the new batch goes behind it.
    if (queue_.empty() && !sending_) return send_now(blocks, count);
    if (queue_.size() >= kMaxQueued) return -1;
    Queued_Batch q;
    q.blocks.assign(blocks, blocks + count);
    // The queue holds its own references, so the caller may release its blocks at once.
    for (Data_Block* b : q.blocks) P2F_ADD_REF(b);
    if (max_wait) {
        q.timed = true;
        q.queued_ms = Reactor_Poll_Impl::monotonic_ms();
        q.max_wait_ms = max_wait->msec();
    }
    queue_.push_back(std::move(q));
    return 0;
}

int Stream_Block_Connection::send_now(Data_Block** blocks, int count) {
    sending_ = true;
    int64_t total = 0;
    for (int i = 0; i < count; ++i) total += blocks[i]->length();
    auto* header = new Data_Block(2);
    // High byte first; for example a total of 300 gives 0x01 then 0x2C.
    header->data()[0] = uint8_t((total >> 8) & 0xFF);
    header->data()[1] = uint8_t(total & 0xFF);
    send_array_.assign(1, header);
    send_array_.insert(send_array_.end(), blocks, blocks + count);
    int rc = lower_->send_admitted(send_array_.data(), int(send_array_.size()));
    // Drops this method's reference; a lower that keeps the header, as
    // Stream_Connection_Ex_Impl::send_batch does, holds its own.
    header->remove_ref();
    send_array_.clear();
    // On success sending_ stays true until on_sent; on failure it is cleared so the next batch can
    // go.
    if (rc < 0) sending_ = false;
    return rc;
}

void Stream_Block_Connection::send_queued() {
    while (!queue_.empty() && !sending_) {
        Queued_Batch q = std::move(queue_.front());
        queue_.pop_front();
        // A timed batch older than its maximum wait is dropped unsent and unreported; for example,
        // one queued at 1000 ms with 200 ms allowed and reached at 1250 ms is dropped.
        bool fresh = !q.timed || Reactor_Poll_Impl::monotonic_ms() - q.queued_ms <= q.max_wait_ms;
        if (fresh) send_now(q.blocks.data(), int(q.blocks.size()));
        for (Data_Block*& b : q.blocks) P2F_RELEASE(b);
    }
}

int Stream_Block_Connection::on_sent(Connection* conn, Data_Block** blocks, int count, int bytes, uint8_t) {
    if (conn != lower_ || state_ == CONN_IDLE) return 0;
    if (count < 1) return -1;
    sending_ = false;
    Ref<Object> hold(this);
    // Skips the header block and its 2 bytes so the dispatcher sees only the caller's blocks.
    get_dispatcher()->dispatch_sent(this, blocks + 1, count - 1, bytes - 2, 0);
    // hold keeps this object alive through the dispatch, and the queue is drained only if some
    // other reference survived it.
    if (ref_count() > 1) send_queued();
    after_queue_moved();
    return 0;
}

int Stream_Block_Connection::arm_header() {
    reading_header_ = true;
    // Restores length 2 because recv_exact reads as many bytes as the block's length.
    header_->set_length(2);
    int rc = lower_->recv_exact(header_);
    if (rc < 0) reading_header_ = false;
    return rc;
}

int Stream_Block_Connection::start(int flag) {
    if (state_ != CONN_OPEN) return 0;
    if (!reading_header_) arm_header();
    return lower_->start(flag);
}

int Stream_Block_Connection::recv(Data_Block** blocks, int count) {
    // Only one receive may be set up until the block it is for has been delivered.
    if (receive_set_up_ || !blocks || count <= 0) return -1;
    receive_set_up_ = true;
    for (int i = 0; i < count; ++i) {
        if (!blocks[i]) continue;
        P2F_ADD_REF(blocks[i]);
        receive_.push_back(blocks[i]);
    }
    if (reading_header_) return 0;  // the header read already pending goes on
    return arm_header();
}

void Stream_Block_Connection::bad_length(unsigned length, const char* why) {
    log_trace("ERROR: stream blk conn recved block len %u %s", length, why);
    close(false, true);
}

int Stream_Block_Connection::on_recv_msg(Connection* conn, Data_Block* block, uint8_t) {
    if (conn != lower_ || state_ == CONN_IDLE) return 0;
    if (reading_header_ && block == header_) {
        reading_header_ = false;
        // Big-endian; for example bytes 0x01 and 0x2C give 300. max_length_ may have been set
        // lower than 65535.
        unsigned length = (unsigned(header_->data()[0]) << 8) | header_->data()[1];
        if (length == 0 || length > max_length_) {
            bad_length(length, "out of range");
            return -1;
        }
        Data_Block* body = nullptr;
        if (receive_set_up_ && !receive_.empty()) {
            body = receive_.front();
            receive_.front() = nullptr;
            // The caller's first block must have room for the whole body from its read offset.
            // Otherwise every supplied block is released and the connection is closed.
            if (body->capacity() - body->read_offset() < int32_t(length)) {
                P2F_RELEASE(body);
                for (Data_Block*& b : receive_) P2F_RELEASE(b);
                receive_.clear();
                bad_length(length, "larger than the receive block");
                return -1;
            }
            body->set_length(int32_t(length));
        } else {
            // Without a caller's block, a new block of exactly the length is made, and
            // receive_set_up_ refuses further recv calls until that block is delivered.
            receive_set_up_ = true;
            body = new Data_Block(int32_t(length));
        }
        // Only the first supplied block is used; the rest are released.
        for (Data_Block*& b : receive_) P2F_RELEASE(b);
        receive_.clear();
        lower_->recv_exact(body);
        // The lower's exact receive holds its own reference to the body.
        body->remove_ref();
        return 0;
    }
    // Cleared before dispatch so the handler can supply the next receive block.
    receive_set_up_ = false;
    Ref<Object> hold(this);
    get_dispatcher()->dispatch_msg(this, block, 0);
    // The header read is rearmed only if this object outlived the dispatch and is still open, and
    // the handler did not already arm it through recv.
    if (ref_count() > 1 && !receive_set_up_ && !reading_header_ && state_ == CONN_OPEN) arm_header();
    return 0;
}
