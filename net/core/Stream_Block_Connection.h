#pragma once
// Blocks over an extended stream: each block goes on the wire as a 16-bit
// big-endian length and that many bytes, and is delivered whole. One batch is
// in flight, up to 20 wait, each optionally dropped after a maximum wait.
#include <deque>
#include <vector>

#include "net/core/Layered_Connection.h"

class Stream_Block_Connection : public Layered_Connection<Block_Connection, Stream_Connection_Ex> {
public:
    static constexpr size_t kMaxQueued = 20;
    static constexpr int32_t kMaxLength = 65535;

    Stream_Block_Connection(int kind, Stream_Connection_Ex* lower, const Net_Domain& domain, Event_Engine* engine,
                            Net_Event_Dispatcher* dispatcher);
    ~Stream_Block_Connection() override;

    using Block_Connection::send;
    using Block_Connection::send_unordered;
    using Block_Connection::send_unreliable;
    int get_conn_type() const override { return CONN_CLASS_BLOCK; }
    int send(Data_Block** blocks, int count) override { return send_or_queue(blocks, count, nullptr, true); }
    int send_admitted(Data_Block** blocks, int count) override { return send_or_queue(blocks, count, nullptr, false); }
    int send_unordered(Data_Block** blocks, int count) override { return send(blocks, count); }
    int send_unreliable(Data_Block** blocks, int count, const Time_Value* max_wait) override {
        return send_or_queue(blocks, count, max_wait, true);
    }
    int send_unreliable_admitted(Data_Block** blocks, int count, const Time_Value* max_wait) override {
        return send_or_queue(blocks, count, max_wait, false);
    }
    int recv(Data_Block* block) override { return recv(&block, 1); }
    // The next block's bytes go into the first given block, which must hold them.
    int recv(Data_Block** blocks, int count);
    int start(int flag) override;
    int get_max_block_length() const override { return max_length_; }
    void set_max_block_length(int length) override { max_length_ = uint16_t(length); }

    int on_recv_msg(Connection* conn, Data_Block* block, uint8_t type) override;
    int on_sent(Connection* conn, Data_Block** blocks, int count, int bytes, uint8_t type) override;

protected:
    int framing_bytes() const override { return 2; }
    bool has_unsent() const override { return sending_ || !queue_.empty(); }

private:
    struct Queued_Batch {
        std::vector<Data_Block*> blocks;
        bool timed = false;
        int64_t queued_ms = 0;
        int64_t max_wait_ms = 0;
    };
    int send_or_queue(Data_Block** blocks, int count, const Time_Value* max_wait, bool check);
    int send_now(Data_Block** blocks, int count);
    void send_queued();
    int arm_header();
    void bad_length(unsigned length, const char* why);

    Data_Block* header_;
    std::deque<Queued_Batch> queue_;
    std::vector<Data_Block*> receive_;  // a caller's receive
    std::vector<Data_Block*> send_array_;
    uint16_t max_length_ = kMaxLength;
    bool receive_set_up_ = false;
    bool sending_ = false;
    bool reading_header_ = false;
};
