#pragma once
// A connection to one remote UDP address over a UDP listener: each send is one
// data datagram, each received data datagram one block, plus one-byte control
// datagrams for keep-alive probes and an acknowledged close.
#include <vector>

#include "net/core/Connection.h"
#include "net/core/Connection_Maintainer.h"
#include "net/udp/UDP_Listener.h"

// The accepting side of basic UDP connections (the UDP acceptor): it keeps each
// connection it accepted by remote address for as long as the connection lives.
class UDP_Connection_Acceptor : public Acceptor_Impl {
public:
    using Acceptor_Impl::Acceptor_Impl;
    virtual void add_connection(const INet_Addr& remote, Connection* conn) = 0;
    virtual void remove_connection(const INet_Addr& remote, Connection* conn) = 0;
};

enum UDP_Datagram_Type : uint8_t {
    UDP_DATA = 1,
    UDP_CONNECT_REQ = 2,
    UDP_CONNECT_ACK = 3,
    UDP_PROBE = 4,
    UDP_PROBE_ACK = 5,
    UDP_CLOSE = 6,
    UDP_CLOSE_ACK = 7,
};

// The listener, the remote address and the accepting acceptor (or null) of a
// new basic UDP connection; listener and acceptor counted.
class UDP_Conn_Init_Info : public Connection_Initial_Info {
public:
    UDP_Conn_Init_Info(UDP_Listener* listener, const INet_Addr& remote, UDP_Connection_Acceptor* acceptor);
    ~UDP_Conn_Init_Info() override;
    UDP_Listener* listener;
    INet_Addr remote;
    UDP_Connection_Acceptor* acceptor;
};

class Basic_UDP_Connection : public Block_Connection, public Maintained_Basic_UDP {
public:
    static constexpr int32_t kCloseRetryTimerId = 501;
    static constexpr int64_t kCloseRetryMs = 200;

    Basic_UDP_Connection(Connection_Initial_Info* info, const Net_Domain& domain, Event_Engine* engine,
                         Net_Event_Dispatcher* dispatcher);
    ~Basic_UDP_Connection() override;

    using Block_Connection::send;
    using Block_Connection::send_unordered;
    using Block_Connection::send_unreliable;
    using Connection::close;

    int handle_event(Event* event, Event_Arg arg) override;
    int on_timer(Timer* timer, const Time_Value& now, Event_Arg arg) override;
    int get_conn_type() const override { return CONN_CLASS_BLOCK; }
    int get_transport_kind() const override { return TRANSPORT_BASIC_UDP; }
    int is_datagram() const override { return 1; }
    // One data datagram: the bytes sent, or -1.
    int send(Data_Block** blocks, int count) override;
    // One block posted for the whole life: it takes the next data datagram.
    int recv(Data_Block* block) override;
    int get_peer_addr(INet_Addr& addr) override {
        addr = remote_;
        return 0;
    }
    int get_local_addr(INet_Addr& addr) override { return listener_ ? listener_->get_local_addr(addr) : -1; }
    int set_option(int level, int name, const void* value, int length) override {
        return listener_ ? listener_->set_option(level, name, value, length) : -1;
    }
    int get_option(int level, int name, void* value, int* length) override {
        return listener_ ? listener_->get_option(level, name, value, length) : -1;
    }
    int close(bool graceful, bool notify) override;
    Token_Bucket_Mgr* get_token_bucket_mgr() override { return buckets_; }
    void set_token_bucket_mgr(Token_Bucket_Mgr* mgr) override;
    // The data switches are read by the layer above; control datagrams have their own.
    void set_check_tokens(bool on) override { check_data_ = on; }
    bool get_check_tokens() const override { return check_data_; }
    void set_charge_tokens(bool on) override { charge_data_ = on; }
    bool get_charge_tokens() const override { return charge_data_; }
    void set_charge_control(bool on) { charge_control_ = on; }
    bool get_charge_control() const { return charge_control_; }
    Traffic_Monitor_Mgr* get_traffic_monitor_mgr() override { return monitors_; }
    void set_traffic_monitor_mgr(Traffic_Monitor_Mgr* mgr) override;
    int open() override;
    // flag: passive, no keep-alive probes.
    int start(int flag) override;
    int get_max_block_length() const override { return Basic_UDP_Listener::kMaxDatagram; }
    void set_max_block_length(int) override {}
    int send_unordered(Data_Block** blocks, int count) override { return send(blocks, count); }
    int send_unreliable(Data_Block** blocks, int count, const Time_Value*) override { return send(blocks, count); }

    int on_recv_dgram(Net_Object* receiver, Data_Block* block, INet_Addr* source, uint8_t arg) override;
    // The maintainer's forced close.
    int on_disconn(Connection* conn, int reason) override;

    Connection* maintained_connection() override { return this; }
    Maintained_UDP_Flags& maintainer_flags() override { return flags_; }
    int send_probe() override { return send_control(UDP_PROBE); }

    UDP_Listener* get_listener() const { return listener_; }

private:
    int send_control(uint8_t type);
    void release_resources();
    // State 3 and the own reference given up.
    void finish();

    UDP_Listener* listener_ = nullptr;
    INet_Addr remote_;
    UDP_Connection_Acceptor* acceptor_ = nullptr;
    Data_Block* posted_ = nullptr;
    Token_Bucket_Mgr* buckets_ = nullptr;
    Traffic_Monitor_Mgr* monitors_ = nullptr;
    Maintained_UDP_Flags flags_;
    int32_t close_timer_ = -1;
    bool receive_posted_ = false;
    bool check_data_ = true;
    bool charge_data_ = true;
    bool charge_control_ = true;
    bool maintained_ = false;
};
