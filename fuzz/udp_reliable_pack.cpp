// libFuzzer target: the packs a reliable UDP peer sends. The input is a list of
// records: a type byte, a length byte and that many body bytes; type 0xFF
// instead advances the clock tick. A stand-in typed-datagram connection hands
// each record to the reliable layer and answers its sends.
#include <cstdint>

#include "src/p2framework/Framework.h"

namespace {

class Pack_Source : public Msg_Connection {
public:
    Pack_Source(Event_Engine* e, Net_Event_Dispatcher* d) : Msg_Connection(Net_Domain(0), e, d) {}
    using Connection::close;
    using Msg_Connection::send;
    using Msg_Connection::send_unordered;
    using Msg_Connection::send_unreliable;

    int get_conn_type() const override { return CONN_CLASS_MSG; }
    int get_transport_kind() const override { return TRANSPORT_BASIC_UDP; }
    int is_datagram() const override { return 1; }
    int send(Data_Block** blocks, int count) override { return send(uint8_t(0), blocks, count); }
    int send_unordered(Data_Block** blocks, int count) override { return send(blocks, count); }
    int send_unreliable(Data_Block** blocks, int count, const Time_Value*) override { return send(blocks, count); }
    int send(uint8_t, Data_Block** blocks, int count) override {
        int n = 1;
        for (int i = 0; i < count; ++i) n += blocks[i] ? blocks[i]->length() : 0;
        return n;
    }
    int send_unordered(uint8_t t, Data_Block** b, int c) override { return send(t, b, c); }
    int send_unreliable(uint8_t t, Data_Block** b, int c, const Time_Value*) override { return send(t, b, c); }
    int get_max_block_length() const override { return 1399; }
    void set_max_block_length(int) override {}
    int get_peer_addr(INet_Addr&) override { return -1; }
    int get_local_addr(INet_Addr&) override { return -1; }
    int set_option(int, int, const void*, int) override { return -1; }
    int get_option(int, int, void*, int*) override { return -1; }
    int close(bool, bool notify) override {
        if (state_ == CONN_CLOSED) return -1;
        state_ = CONN_CLOSED;
        if (notify) get_dispatcher()->dispatch_disconn(this, DISCONN_LOCAL);
        return 0;
    }
    Token_Bucket_Mgr* get_token_bucket_mgr() override { return nullptr; }
    void set_token_bucket_mgr(Token_Bucket_Mgr*) override {}
    void set_check_tokens(bool) override {}
    bool get_check_tokens() const override { return false; }
    void set_charge_tokens(bool) override {}
    bool get_charge_tokens() const override { return false; }
    Traffic_Monitor_Mgr* get_traffic_monitor_mgr() override { return nullptr; }
    void set_traffic_monitor_mgr(Traffic_Monitor_Mgr*) override {}
    int open() override {
        state_ = CONN_OPEN;
        return 0;
    }
    int start(int) override { return 0; }
};

class Sink : public Object {
public:
    int on_recv_msg(Connection*, Data_Block* block, uint8_t) override {
        for (int32_t i = 0; i < block->length(); ++i) sum += block->data()[i];
        return 0;
    }
    unsigned sum = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto* engine = new Event_Engine_Reactor_Impl;
    Net_Event_Dispatcher* disp = create_net_event_dispatcher(engine);
    auto* source = new Pack_Source(engine, disp);
    auto* conn = new UDP_Reliable_Pack_Connection(source, Net_Domain(1), engine, disp);
    auto* sink = new Sink;
    conn->register_handler(sink, NET_MASK_ALL, 0);
    conn->open();
    // Something of our own in flight, so acknowledgements and gap reports find packs.
    auto* out = new Data_Block(3000);
    for (int i = 0; i < 4; ++i) conn->send(out);
    out->remove_ref();
    Time_Value now = engine->get_time();
    size_t at = 0;
    while (at + 2 <= size && conn->get_state() != CONN_CLOSED) {
        uint8_t type = data[at];
        size_t len = data[at + 1];
        at += 2;
        if (type == 0xFF) {
            now += Time_Value::from_msec(int64_t(len) * 50);
            conn->tick(now);
            continue;
        }
        if (len > size - at) len = size - at;
        auto* block = new Data_Block(int32_t(len));
        if (len) block->write(0, data + at, int32_t(len));
        at += len;
        disp->dispatch_msg(source, block, type);
        block->remove_ref();
    }
    conn->close(false, false);
    // A graceful close still waiting for acknowledgements ends as the loss of the link.
    if (conn->get_state() != CONN_CLOSED) disp->dispatch_disconn(source, DISCONN_ERROR);
    // The engine never ran: drop the sent notices it still holds for the connection.
    engine->detach_handler(conn);
    conn->remove_ref();
    source->remove_ref();
    sink->remove_ref();
    disp->remove_ref();
    engine->remove_ref();
    return 0;
}
