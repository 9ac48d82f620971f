#pragma once
// A stream over a lower stream connection that queues up to 20 send batches,
// writes each completely even when the socket takes it in parts, reports one
// on_sent per batch, and offers an exact receive that fills a caller's block.
#include <deque>
#include <vector>

#include "net/core/Layered_Connection.h"

class Stream_Connection_Ex_Impl : public Layered_Connection<Stream_Connection_Ex, Connection> {
public:
    static constexpr size_t kMaxBatches = 20;

    Stream_Connection_Ex_Impl(int kind, Connection* lower, const Net_Domain& domain, Event_Engine* engine,
                              Net_Event_Dispatcher* dispatcher);
    ~Stream_Connection_Ex_Impl() override;

    using Connection::send;
    using Stream_Connection::unread;
    int get_conn_type() const override { return CONN_CLASS_STREAM_EX; }
    int send(Data_Block** blocks, int count) override { return send_batch(blocks, count, true); }
    int send_admitted(Data_Block** blocks, int count) override { return send_batch(blocks, count, false); }
    // 0 without effect while a receive is pending.
    int recv(Data_Block* block) override;
    int start(int flag) override;
    int unread(Data_Block** blocks, int count) override;
    // -1 while a receive is pending or for an empty block.
    int recv_exact(Data_Block* block) override;

    int on_recv_msg(Connection* conn, Data_Block* block, uint8_t type) override;
    int on_sent(Connection* conn, Data_Block** blocks, int count, int bytes, uint8_t type) override;

protected:
    int framing_bytes() const override { return 0; }
    bool has_unsent() const override { return !queue_.empty(); }

private:
    using Batch = std::vector<Data_Block*>;
    int send_batch(Data_Block** blocks, int count, bool check);
    // Starts the front batch; -1 (and the batch dropped) when the lower refuses it.
    int start_front();
    void drop_front();

    std::deque<Batch> queue_;  // front: the batch in flight
    int64_t batch_bytes_ = 0;
    int64_t batch_written_ = 0;
    bool sending_ = false;
    bool receive_pending_ = false;
    bool exact_mode_ = false;
    Data_Block* exact_block_;           // borrows the target's buffer
    Data_Block* exact_target_ = nullptr;
    int32_t exact_wanted_ = 0;
    int32_t exact_received_ = 0;
};
