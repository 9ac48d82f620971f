/*
 * Layers full-batch sending and exact-length receiving over a lower stream Connection. Batches
 * wait in queue_, each holding references to its blocks, and the front batch is the one in flight.
 * When the lower writes only part of it, on_sent resends the rest; after the last byte it reports
 * the whole batch once and starts the next. recv passes through to the lower. recv_exact points
 * exact_block_ at the target's buffer and keeps asking the lower for the missing bytes until the
 * target is full, then delivers the target itself.
 */
#include "net/core/Stream_Connection_Ex_Impl.h"

Stream_Connection_Ex_Impl::Stream_Connection_Ex_Impl(int kind, Connection* lower, const Net_Domain& domain,
                                                     Event_Engine* engine, Net_Event_Dispatcher* dispatcher)
    : Layered_Connection(kind, lower, domain, engine, dispatcher), exact_block_(P2F_NEW(Data_Block)) {}

Stream_Connection_Ex_Impl::~Stream_Connection_Ex_Impl() {
    while (!queue_.empty()) drop_front();
    // Detached first so that releasing exact_block_ leaves the target's buffer alone.
    exact_block_->detach();
    P2F_RELEASE(exact_block_);
    P2F_RELEASE(exact_target_);
}

void Stream_Connection_Ex_Impl::drop_front() {
    for (Data_Block*& b : queue_.front()) P2F_RELEASE(b);
    queue_.pop_front();
}

int Stream_Connection_Ex_Impl::send_batch(Data_Block** blocks, int count, bool check) {
    // The cap of 20 includes the batch in flight.
    if (state_ != CONN_OPEN || count <= 0 || !blocks || queue_.size() >= kMaxBatches) return -1;
    int64_t total = 0;
    for (int i = 0; i < count; ++i) {
        if (!blocks[i]) return -1;
        total += blocks[i]->length();
    }
    if (check && lower_->lacks_tokens(total)) return -1;
    Batch batch(blocks, blocks + count);
    for (Data_Block* b : batch) P2F_ADD_REF(b);
    queue_.push_back(std::move(batch));
    // Only a batch landing in an empty queue starts here; later ones are started by on_sent.
    if (queue_.size() == 1) return start_front();
    return 0;
}

int Stream_Connection_Ex_Impl::start_front() {
    while (!queue_.empty()) {
        Batch& batch = queue_.front();
        batch_bytes_ = 0;
        // batch_bytes_ is the total that on_sent counts written bytes against.
        for (Data_Block* b : batch) batch_bytes_ += b->length();
        batch_written_ = 0;
        sending_ = true;
        if (lower_->send_admitted(batch.data(), int(batch.size())) >= 0) return 0;
        // Refused below: the batch is undone, nothing stays in flight.
        sending_ = false;
        drop_front();
        return -1;
    }
    return 0;
}

int Stream_Connection_Ex_Impl::on_sent(Connection* conn, Data_Block**, int, int bytes, uint8_t) {
    if (conn != lower_ || state_ == CONN_IDLE || !sending_ || queue_.empty()) return 0;
    // Partial writes add up; for example, blocks of 100 and 50 bytes with 120 written leave 30 to
    // send.
    batch_written_ += bytes;
    Batch& batch = queue_.front();
    if (batch_written_ < batch_bytes_) {
        // The rest of the batch, from the first unwritten byte.
        std::vector<Data_Block*> rest;
        int64_t skip = batch_written_;
        for (Data_Block* b : batch) {
            if (skip >= b->length()) {
                skip -= b->length();
                continue;
            }
            // In that example, skip 120 passes the 100-byte block with 20 left over, so the second
            // block is resent from offset 20; every later block goes from offset 0.
            rest.push_back(new Data_Block(b, int32_t(skip), -1));
            skip = 0;
        }
        lower_->send_admitted(rest.data(), int(rest.size()));
        // Drops the views' local references after handing them to the lower.
        for (Data_Block* v : rest) v->remove_ref();
        return 0;
    }
    sending_ = false;
    // Moved out and popped before dispatch so the handler sees the queue without the finished
    // batch.
    Batch done = std::move(batch);
    queue_.pop_front();
    int64_t total = batch_bytes_;
    Ref<Object> hold(this);
    get_dispatcher()->dispatch_sent(this, done.data(), int(done.size()), int(total), 0);
    for (Data_Block*& b : done) P2F_RELEASE(b);
    // Continues only if another reference outlived the dispatch and the handler did not start a
    // send itself.
    if (ref_count() > 1 && !queue_.empty() && !sending_) start_front();
    after_queue_moved();
    return 0;
}

int Stream_Connection_Ex_Impl::recv(Data_Block* block) {
    if (receive_pending_) return 0;
    receive_pending_ = true;
    // Plain mode: whatever the lower delivers goes to the dispatcher as it is.
    exact_mode_ = false;
    int rc = lower_->recv(block);
    if (rc < 0) receive_pending_ = false;
    return rc;
}

int Stream_Connection_Ex_Impl::recv_exact(Data_Block* block) {
    if (receive_pending_ || !block || block->length() <= 0) return -1;
    receive_pending_ = exact_mode_ = true;
    exact_wanted_ = block->length();
    exact_received_ = 0;
    P2F_ADD_REF(block);
    P2F_RELEASE(exact_target_);
    exact_target_ = block;
    exact_block_->detach();
    // Through exact_block_, the lower writes straight into the target's buffer, limited to the
    // wanted length.
    exact_block_->attach(block->data(), exact_wanted_);
    int rc = lower_->recv(exact_block_);
    if (rc < 0) {
        receive_pending_ = exact_mode_ = false;
        P2F_RELEASE(exact_target_);
    }
    return rc;
}

int Stream_Connection_Ex_Impl::on_recv_msg(Connection* conn, Data_Block* block, uint8_t) {
    if (conn != lower_ || state_ == CONN_IDLE) return 0;
    if (exact_mode_ && block == exact_block_) {
        exact_received_ += block->length();
        if (exact_received_ < exact_wanted_) {
            exact_block_->detach();
            // For example, with 300 wanted and 120 received, the next read goes to offset 120 for
            // 180 bytes.
            exact_block_->attach(exact_target_->data() + exact_received_, exact_wanted_ - exact_received_);
            if (lower_->recv(exact_block_) >= 0) return 0;
            // If the lower refuses the follow-up read, the target is released and nothing is
            // delivered.
            receive_pending_ = exact_mode_ = false;
            P2F_RELEASE(exact_target_);
            return 0;
        }
        // The state is cleared and exact_target_ emptied before dispatch, so the handler can call
        // recv_exact again without releasing the block being delivered.
        receive_pending_ = exact_mode_ = false;
        Data_Block* delivering = exact_target_;
        exact_target_ = nullptr;
        Ref<Object> hold(this);
        get_dispatcher()->dispatch_msg(this, delivering, 0);
        P2F_RELEASE(delivering);
        return 0;
    }
    // Cleared before dispatch so the handler can issue the next recv.
    receive_pending_ = false;
    Ref<Object> hold(this);
    get_dispatcher()->dispatch_msg(this, block, 0);
    return 0;
}

int Stream_Connection_Ex_Impl::start(int flag) { return state_ == CONN_OPEN ? lower_->start(flag) : 0; }

int Stream_Connection_Ex_Impl::unread(Data_Block** blocks, int count) {
    // unread is only offered when the lower is a Stream_Connection; otherwise the result is -1.
    auto* stream = dynamic_cast<Stream_Connection*>(lower_);
    return stream ? stream->unread(blocks, count) : -1;
}
