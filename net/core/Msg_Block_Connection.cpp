#include "net/core/Msg_Block_Connection.h"

Msg_Block_Connection::Msg_Block_Connection(int kind, Block_Connection* lower, const Net_Domain& domain,
                                           Event_Engine* engine, Net_Event_Dispatcher* dispatcher)
    : Layered_Connection(kind, lower, domain, engine, dispatcher) {}

Msg_Block_Connection::~Msg_Block_Connection() {
    for (auto& q : queue_)
        for (Data_Block*& b : q) P2F_RELEASE(b);
}

int Msg_Block_Connection::build(uint8_t type, Data_Block** blocks, int count, std::vector<Data_Block*>& out,
                                int64_t& payload) {
    payload = 0;
    if (count < 0 || (count > 0 && !blocks)) return -1;
    for (int i = 0; i < count; ++i) {
        if (!blocks[i]) return -1;
        payload += blocks[i]->length();
    }
    auto* type_block = new Data_Block(1);
    type_block->data()[0] = type;
    out.assign(1, type_block);
    out.insert(out.end(), blocks, blocks + count);
    return 0;
}

int Msg_Block_Connection::send_or_queue(uint8_t type, Data_Block** blocks, int count, bool unordered) {
    if (state_ != CONN_OPEN) return -1;
    std::vector<Data_Block*> arr;
    int64_t payload = 0;
    if (build(type, blocks, count, arr, payload) != 0) return -1;
    Ref<Data_Block> type_block = Ref<Data_Block>::adopt(arr[0]);
    if (!over_stream()) {
        // Over UDP each layer below keeps its own checks and nothing waits here.
        return unordered ? lower_->send_unordered(arr.data(), int(arr.size()))
                         : lower_->send(arr.data(), int(arr.size()));
    }
    if (payload + 1 > 65535 || lower_->lacks_tokens(payload + 1)) return -1;
    if (queue_.empty() && !sending_) {
        sending_ = true;
        int rc = lower_->send_admitted(arr.data(), int(arr.size()));
        if (rc < 0) sending_ = false;
        return rc;
    }
    if (queue_.size() >= kMaxQueued) return -1;
    for (Data_Block* b : arr) P2F_ADD_REF(b);
    queue_.push_back(std::move(arr));
    return 0;
}

int Msg_Block_Connection::send_unreliable(uint8_t type, Data_Block** blocks, int count, const Time_Value* max_wait) {
    if (state_ != CONN_OPEN) return -1;
    std::vector<Data_Block*> arr;
    int64_t payload = 0;
    if (build(type, blocks, count, arr, payload) != 0) return -1;
    Ref<Data_Block> type_block = Ref<Data_Block>::adopt(arr[0]);
    if (!over_stream()) return lower_->send_unreliable(arr.data(), int(arr.size()), max_wait);
    if (payload + 1 > 65535 || lower_->lacks_tokens(payload + 1)) return -1;
    return lower_->send_unreliable_admitted(arr.data(), int(arr.size()), max_wait);
}

int Msg_Block_Connection::on_sent(Connection* conn, Data_Block** blocks, int count, int bytes, uint8_t) {
    if (conn != lower_ || state_ == CONN_IDLE) return 0;
    if (count < 1) return -1;
    sending_ = false;
    uint8_t type = blocks[0] && blocks[0]->length() > 0 ? blocks[0]->data()[0] : 0;
    Ref<Object> hold(this);
    get_dispatcher()->dispatch_sent(this, blocks + 1, count - 1, bytes - 1, type);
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
    auto* payload = new Data_Block(block, 1, -1);
    Ref<Object> hold(this);
    get_dispatcher()->dispatch_msg(this, payload, type);
    payload->remove_ref();
    return 0;
}
