/*
 * Frames typed messages on a block connection: on send a one-byte type block goes ahead of the
 * payload blocks, and on receipt that byte is stripped again. Over a stream, send_or_queue lets
 * one message down at a time and queues later ones, and on_sent hands the next one down after it
 * dispatches the sent event. Over datagrams each message goes straight down. The last type block
 * is reused while no lower layer still holds it.
 */
#include "net/core/Msg_Block_Connection.h"

#include <algorithm>

Msg_Block_Connection::Msg_Block_Connection(int kind, Block_Connection* lower, const Net_Domain& domain,
                                           Event_Engine* engine, Net_Event_Dispatcher* dispatcher)
    : Layered_Connection(kind, lower, domain, engine, dispatcher) {}

Msg_Block_Connection::~Msg_Block_Connection() {
    for (auto& q : queue_)
        for (Data_Block*& b : q) P2F_RELEASE(b);
    P2F_RELEASE(last_type_block_);
}

Data_Block* Msg_Block_Connection::type_block(uint8_t type) {
    if (last_type_block_ && last_type_block_->ref_count() == 1) {
        // Layers below that kept it (queued, unacknowledged) have let go: nobody reads it any more.
        last_type_block_->retreat(last_type_block_->read_offset());
        last_type_block_->set_length(1);
    } else {
        P2F_RELEASE(last_type_block_);
        last_type_block_ = new Data_Block(1);
    }
    last_type_block_->data()[0] = type;
    // This reference is the caller's. The send paths adopt it into a Ref, so it drops on return
    // while last_type_block_ keeps its own.
    last_type_block_->add_ref();
    return last_type_block_;
}

// payload counts only the caller's blocks, so callers add 1 for the type byte. Failures return
// before out[0] is set, which leaves nothing to release.
int Msg_Block_Connection::build(uint8_t type, Data_Block** blocks, int count, Data_Block** out, int64_t& payload) {
    payload = 0;
    if (count < 0 || (count > 0 && !blocks)) return -1;
    for (int i = 0; i < count; ++i) {
        if (!blocks[i]) return -1;
        payload += blocks[i]->length();
    }
    out[0] = type_block(type);
    std::copy(blocks, blocks + count, out + 1);
    return 0;
}

int Msg_Block_Connection::send_or_queue(uint8_t type, Data_Block** blocks, int count, bool unordered) {
    if (state_ != CONN_OPEN || count < 0) return -1;
    Block_Room room(size_t(count) + 1);
    Data_Block** arr = room.data();
    int n = count + 1;
    int64_t payload = 0;
    if (build(type, blocks, count, arr, payload) != 0) return -1;
    Ref<Data_Block> type_block = Ref<Data_Block>::adopt(arr[0]);
    if (!over_stream()) {
        // Over UDP each layer below keeps its own checks and nothing waits here.
        return unordered ? lower_->send_unordered(arr, n) : lower_->send(arr, n);
    }
    // The 65535 limit includes the type byte: 65534 payload bytes pass and 65535 fail. The same
    // total is checked against the lower layer's tokens before anything is sent or queued.
    if (payload + 1 > 65535 || lower_->lacks_tokens(payload + 1)) return -1;
    if (queue_.empty() && !sending_) {
        sending_ = true;
        int rc = lower_->send_admitted(arr, n);
        // A failed hand-down clears sending_, so the next send goes down directly instead of
        // joining the queue.
        if (rc < 0) sending_ = false;
        return rc;
    }
    if (queue_.size() >= kMaxQueued) return -1;
    // Each queued block gets its own reference, because the Ref adopting the type block drops its
    // reference when this call returns.
    for (int i = 0; i < n; ++i) P2F_ADD_REF(arr[i]);
    queue_.emplace_back(arr, arr + n);
    return 0;
}

int Msg_Block_Connection::send_unreliable(uint8_t type, Data_Block** blocks, int count, const Time_Value* max_wait) {
    if (state_ != CONN_OPEN || count < 0) return -1;
    Block_Room room(size_t(count) + 1);
    Data_Block** arr = room.data();
    int n = count + 1;
    int64_t payload = 0;
    if (build(type, blocks, count, arr, payload) != 0) return -1;
    Ref<Data_Block> type_block = Ref<Data_Block>::adopt(arr[0]);
    if (!over_stream()) return lower_->send_unreliable(arr, n, max_wait);
    if (payload + 1 > 65535 || lower_->lacks_tokens(payload + 1)) return -1;
    return lower_->send_unreliable_admitted(arr, n, max_wait);
}

int Msg_Block_Connection::on_sent(Connection* conn, Data_Block** blocks, int count, int bytes, uint8_t) {
    if (conn != lower_ || state_ == CONN_IDLE) return 0;
    if (count < 1) return -1;
    sending_ = false;
    // The type is read back from the first block. The event then reports the payload blocks and
    // bytes without the type block and its byte.
    uint8_t type = blocks[0] && blocks[0]->length() > 0 ? blocks[0]->data()[0] : 0;
    Ref<Object> hold(this);
    get_dispatcher()->dispatch_sent(this, blocks + 1, count - 1, bytes - 1, type);
    // hold accounts for one reference, so ref_count() > 1 means the connection is still owned
    // after the handlers ran. A send made from a handler may already have set sending_, in which
    // case the queue waits.
    if (ref_count() > 1 && !queue_.empty() && !sending_) {
        std::vector<Data_Block*> next = std::move(queue_.front());
        queue_.pop_front();
        // Already admitted; sending stays clear, the layer below keeps the order.
        lower_->send_admitted(next.data(), int(next.size()));
        for (Data_Block*& b : next) P2F_RELEASE(b);
    }
    after_queue_moved();
    return 0;
}

int Msg_Block_Connection::recv(Data_Block* block) {
    if (receive_pending_) return -1;
    receive_pending_ = true;
    int rc = lower_->recv(block);
    if (rc < 0) receive_pending_ = false;
    return rc;
}

int Msg_Block_Connection::on_recv_msg(Connection* conn, Data_Block* block, uint8_t) {
    if (conn != lower_ || state_ == CONN_IDLE) return 0;
    receive_pending_ = false;
    if (!block || block->length() < 1) return 0;
    uint8_t type = block->data()[0];
    // Handlers get a block starting at offset 1 of block, i.e. the message without its type byte.
    auto* payload = new Data_Block(block, 1, -1);
    Ref<Object> hold(this);
    get_dispatcher()->dispatch_msg(this, payload, type);
    payload->remove_ref();
    return 0;
}
