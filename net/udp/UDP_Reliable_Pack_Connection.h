#pragma once
// Reliable messages over typed UDP datagrams: numbered packs, cumulative
// acknowledgements, gap reports, retransmission on time-out measured by a clock
// probe, fragments of 1024 bytes for messages that do not fit one datagram, and
// unordered and unreliable sends on the same connection.
#include <deque>
#include <map>
#include <vector>

#include "net/core/Connection_Maintainer.h"
#include "net/core/Layered_Connection.h"

// Raised as on_sent once a reliable send has been taken over.
struct Event_UDP_Reliable_Pack_Sent : Event {
    Event_UDP_Reliable_Pack_Sent(Data_Block** blocks, int count, int bytes);
    ~Event_UDP_Reliable_Pack_Sent() override;
    static const Event_Type& type();
    std::vector<Data_Block*> blocks;
    int bytes;
};

class UDP_Reliable_Pack_Connection : public Layered_Connection<Block_Connection, Msg_Connection>,
                                     public Maintained_Reliable_UDP {
public:
    enum Pack_Type : uint8_t {
        PACK_DATA = 0,
        PACK_DATA_RESENT = 1,
        PACK_DATA_BASE = 2,
        PACK_DATA_BASE_RESENT = 3,
        PACK_ACK = 4,
        PACK_GAP = 5,
        PACK_PROBE = 6,
        PACK_ECHO = 7,
    };
    static constexpr int kMaxDatagram = 1400;
    static constexpr int kFragment = 1024;
    static constexpr int kMaxMessage = 32767;
    static constexpr int kWindow = 20480;
    // Room for all a peer may have in flight behind one lost pack: its window
    // plus the largest message an older peer lets in past a full window. A hold
    // no larger than the window drops the tail after a loss, and the tail then
    // comes back one pack per time-out.
    static constexpr int kHoldLimit = kWindow + kMaxMessage;
    // Beyond the round trip before a resent pack may go again.
    static constexpr int kResendSlackMs = 10;
    // Added to the round trip to give the time-out after an acknowledgement.
    static constexpr int kExtraMs = 200;
    // Longest wait the time-out grows to: the lower connection closes after
    // 15 s without traffic, so a longer one only delays recovery.
    static constexpr int kMaxExtraMs = 10000;

    // Serial order of 15-bit sequences: a comes after b.
    static bool seq_after(uint16_t a, uint16_t b);

    UDP_Reliable_Pack_Connection(Msg_Connection* lower, const Net_Domain& domain, Event_Engine* engine,
                                 Net_Event_Dispatcher* dispatcher);
    ~UDP_Reliable_Pack_Connection() override;

    using Block_Connection::send;
    using Block_Connection::send_unordered;
    using Block_Connection::send_unreliable;
    using Connection::close;
    int get_conn_type() const override { return CONN_CLASS_BLOCK; }
    int get_transport_kind() const override { return TRANSPORT_RELIABLE_UDP; }
    int is_datagram() const override { return 1; }
    int send(Data_Block** blocks, int count) override { return send_reliable(blocks, count, true); }
    int send_unordered(Data_Block** blocks, int count) override { return send_reliable(blocks, count, false); }
    int send_unreliable(Data_Block** blocks, int count, const Time_Value* max_wait) override;
    int close(bool graceful, bool notify) override;
    int start(int flag) override;
    int get_max_block_length() const override { return max_length_; }
    void set_max_block_length(int length) override { max_length_ = uint16_t(length < 0 ? 0 : length > 0xFFFF ? 0xFFFF : length); }

    int on_recv_msg(Connection* conn, Data_Block* block, uint8_t type) override;
    int on_sent(Connection*, Data_Block**, int, int, uint8_t) override { return 0; }
    int on_disconn(Connection* conn, int reason) override;
    int handle_event(Event* event, Event_Arg arg) override;

    Connection* maintained_connection() override { return this; }
    void tick(const Time_Value& now) override;

    // For tests: the sequence this side started from and what is in flight.
    uint16_t base_sequence() const { return base_; }
    int32_t bytes_in_flight() const { return in_flight_; }
    int32_t most_in_flight() const { return most_in_flight_; }
    size_t unacked_packs() const { return unacked_.size(); }
    const Time_Value& round_trip() const { return rtt_; }

protected:
    int framing_bytes() const override { return 6; }
    bool has_unsent() const override { return false; }

private:
    struct Queued_Pack {
        // The header bytes stay here and go down as a view with each send.
        uint8_t header[6] = {};
        uint8_t header_len = 0;
        std::vector<Data_Block*> blocks;  // the payload, each counted; none for a fragment
        Data_Block* whole = nullptr;      // a fragment's message, counted
        int32_t offset = 0;               // of the fragment in it
        int32_t length = 0;
        int32_t bytes = 0;  // header and payload
        uint16_t seq = 0;
        Time_Value first_sent;
        Time_Value sent;
        int resends = 0;
        uint8_t type = 0;
        bool transmitted = false;
        void release();
    };
    struct Held_Pack {
        uint16_t total;
        Data_Block* block;  // none for an unordered message already delivered
        bool deliver;
    };

    int send_reliable(Data_Block** blocks, int count, bool ordered);
    // The data header of the next pack into h (6 bytes of room); its length.
    int write_header(uint8_t* h, bool reliable, bool ordered, uint16_t total);
    // A reliable pack queued for transmit(), with its header; the caller adds the payload.
    Queued_Pack& queue_pack(bool ordered, uint16_t total);
    // Header and payload of a queued pack, down to the lower connection.
    int send_queued(const Queued_Pack& pack);
    // Sends queued packs while the window has room and the rate allows.
    void transmit();
    // Rate check, send and charge of a data pack.
    int send_data(uint8_t type, Data_Block** blocks, int count);
    int send_control(uint8_t type, const uint8_t* body, int length);
    void resend(Queued_Pack& pack, const Time_Value& now);
    // A resent pack goes again only once its copy had time to arrive.
    bool may_resend(const Queued_Pack& pack, const Time_Value& now) const;
    void measured(const Time_Value& rtt);
    // Queues the notice for this connection and lets go of it.
    void post(Event_UDP_Reliable_Pack_Sent* ev);
    // False when the connection was released by a handler.
    bool deliver(Data_Block* block);
    // False when delivery must stop.
    bool reassemble(uint16_t total, Data_Block* block, bool deliver_flag);
    void on_data(Data_Block* block, uint8_t type);
    void on_ack(uint16_t acked);
    void on_gap(uint16_t from, uint16_t to);
    void send_ack();
    // Of the event that sends the acknowledgement at the end of the turn that made it due.
    static const Event_Type& ack_due_type();
    void send_gap(uint16_t from, uint16_t to);
    // A gap report for the first hole below the held packs, if there is one.
    void report_hole();
    // The receiver repeats what it last told the sender when nothing came of it: the
    // report of a hole that is still open (after twice the round trip and the slack,
    // then after twice as long each time, until the tick, which reports holes, comes
    // as soon), or, once acknowledgements stop, its acknowledgement once more (a sender
    // with a full window waits for it; the tick repeats none), when that comes before
    // the sender's time-out. A lost resend or acknowledgement then costs a few round
    // trips, not a tick or the time-out.
    void arm_repeat();
    void schedule_repeat(int64_t ms);
    int on_timer(Timer* timer, const Time_Value& now, Event_Arg arg) override;
    void finish_close(bool notify);

    Data_Block* reassembly_ = nullptr;
    int32_t fill_ = 0;
    std::map<uint16_t, Held_Pack> held_;
    std::deque<Queued_Pack> unacked_;  // sent ones first, then the last `unsent_` not yet sent
    size_t unsent_ = 0;
    int32_t queued_ = 0;  // bytes of every queued pack
    int32_t in_flight_ = 0;
    int32_t most_in_flight_ = 0;
    int32_t last_ack_in_ = -1;
    Event_UDP_Reliable_Pack_Sent* blocked_notice_ = nullptr;  // the sent notice of the send that filled the window
    int32_t held_bytes_ = 0;
    int32_t window_ = kWindow;
    int32_t hold_limit_ = kHoldLimit;
    int32_t last_received_ = -1;
    int32_t repeat_timer_ = -1;
    int64_t repeat_wait_ms_ = 0;  // of the last repeat for the pack after repeat_after_
    uint16_t repeat_after_ = 0;
    Time_Value last_ack_sent_;
    Time_Value repeat_due_;
    Time_Value last_probe_;
    Time_Value rtt_ = Time_Value::from_msec(500);
    Time_Value extra_ = Time_Value::from_msec(kExtraMs);
    uint16_t max_length_ = 0xFFFF;
    uint16_t base_;
    uint16_t next_seq_;
    uint16_t peer_base_ = 0;
    uint16_t last_delivered_ = 0;
    uint16_t last_acked_ = 0;
    bool ack_pending_ = false;
    bool ack_queued_ = false;
    bool peer_has_base_ = false;
    bool base_received_ = false;
    bool rtt_measured_ = false;
    bool window_blocked_ = false;
    bool notify_on_close_ = false;
    bool maintained_ = false;
};
