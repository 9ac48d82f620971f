#pragma once
// Typed messages over a block connection: each message is one block below whose
// first byte is the type. Over a stream one message is in flight and up to 20
// wait; over UDP every message goes down at once.
#include <deque>
#include <vector>

#include "net/core/Layered_Connection.h"

class Msg_Block_Connection : public Layered_Connection<Msg_Connection, Block_Connection> {
public:
    static constexpr size_t kMaxQueued = 20;

    Msg_Block_Connection(int kind, Block_Connection* lower, const Net_Domain& domain, Event_Engine* engine,
                         Net_Event_Dispatcher* dispatcher);
    ~Msg_Block_Connection() override;

    using Msg_Connection::send;
    using Msg_Connection::send_unordered;
    using Msg_Connection::send_unreliable;
    int get_conn_type() const override { return CONN_CLASS_MSG; }
    int send(Data_Block** blocks, int count) override { return send(uint8_t(0), blocks, count); }
    int send_unordered(Data_Block** blocks, int count) override { return send_unordered(uint8_t(0), blocks, count); }
    int send_unreliable(Data_Block** blocks, int count, const Time_Value* max_wait) override {
        return send_unreliable(uint8_t(0), blocks, count, max_wait);
    }
    int send(uint8_t type, Data_Block** blocks, int count) override { return send_or_queue(type, blocks, count, false); }
    int send_unordered(uint8_t type, Data_Block** blocks, int count) override {
        return send_or_queue(type, blocks, count, true);
    }
    int send_unreliable(uint8_t type, Data_Block** blocks, int count, const Time_Value* max_wait) override;
    int recv(Data_Block* block) override;
    int start(int flag) override { return state_ == CONN_OPEN ? lower_->start(flag) : 0; }
    int get_max_block_length() const override { return lower_->get_max_block_length() - 1; }
    void set_max_block_length(int length) override { lower_->set_max_block_length(length > 65534 ? 65534 : length + 1); }

    int on_recv_msg(Connection* conn, Data_Block* block, uint8_t type) override;
    int on_sent(Connection* conn, Data_Block** blocks, int count, int bytes, uint8_t type) override;

protected:
    int framing_bytes() const override { return 1; }
    bool has_unsent() const override { return !queue_.empty(); }

private:
    int send_or_queue(uint8_t type, Data_Block** blocks, int count, bool unordered);
    // Type block + payload blocks into out (room for count + 1), the type block with a
    // reference for the caller; -1 for a null block in the list.
    int build(uint8_t type, Data_Block** blocks, int count, Data_Block** out, int64_t& payload);
    // A type block for the next message: the last one again once nothing below holds it.
    Data_Block* type_block(uint8_t type);
    bool over_stream() const { return lower_->is_datagram() != 1; }

    std::deque<std::vector<Data_Block*>> queue_;  // each with its type block first
    Data_Block* last_type_block_ = nullptr;
    bool sending_ = false;
    bool receive_pending_ = false;
};
