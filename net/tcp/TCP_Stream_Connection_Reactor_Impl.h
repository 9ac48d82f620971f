#pragma once
// The byte-stream connection over one connected, non-blocking TCP socket: the
// bottom layer of every TCP stack. Runs on the engine thread; the reactor calls
// it on readiness and it reports through the dispatcher.
#include <sys/uio.h>

#include <deque>
#include <vector>

#include "net/core/Connection.h"
#include "net/core/Reactor.h"
#include "net/core/Socket.h"

class TCP_Stream_Connection_Reactor_Impl : public Stream_Connection, public Reactor_Handler {
public:
    static constexpr int32_t kReceiveBlockSize = 1536;
    // A graceful close that has not finished after this long ends with reason 2.
    static constexpr int64_t kCloseLimitMs = 30000;
    static constexpr int32_t kCloseTimerId = 18101;

    TCP_Stream_Connection_Reactor_Impl(Connection_Initial_Info* info, const Net_Domain& domain, Event_Engine* engine,
                                       Net_Event_Dispatcher* dispatcher);
    ~TCP_Stream_Connection_Reactor_Impl() override;

    using Connection::close;
    using Connection::send;
    using Stream_Connection::unread;

    int handle_event(Event* event, Event_Arg arg) override;
    int on_timer(Timer* timer, const Time_Value& now, Event_Arg arg) override;
    int get_conn_type() const override { return CONN_CLASS_STREAM; }
    int get_transport_kind() const override { return TRANSPORT_TCP_STREAM; }
    int is_datagram() const override { return 0; }
    int send(Data_Block** blocks, int count) override { return send_batch(blocks, count, true); }
    int send_admitted(Data_Block** blocks, int count) override { return send_batch(blocks, count, false); }
    bool lacks_tokens(int64_t wire_bytes) override;
    int recv(Data_Block* block) override;
    int get_peer_addr(INet_Addr& addr) override;
    int get_local_addr(INet_Addr& addr) override;
    int set_option(int level, int name, const void* value, int length) override;
    int get_option(int level, int name, void* value, int* length) override;
    int close(bool graceful, bool notify) override;
    Token_Bucket_Mgr* get_token_bucket_mgr() override { return buckets_; }
    void set_token_bucket_mgr(Token_Bucket_Mgr* mgr) override;
    void set_check_tokens(bool on) override { check_tokens_ = on; }
    bool get_check_tokens() const override { return check_tokens_; }
    void set_charge_tokens(bool on) override { charge_tokens_ = on; }
    bool get_charge_tokens() const override { return charge_tokens_; }
    Traffic_Monitor_Mgr* get_traffic_monitor_mgr() override { return monitors_; }
    void set_traffic_monitor_mgr(Traffic_Monitor_Mgr* mgr) override;
    int open() override;
    // Engine stop: ends the connection as an error (a graceful close in progress too).
    void handle_close() override;
    int start(int flag) override;
    int unread(Data_Block** blocks, int count) override;
    virtual const char* description() const { return "TCP stream connection"; }

    // The maintainer's forced close.
    int on_disconn(Connection* conn, int reason) override;

    int handle_input(int handle) override;
    int handle_output(int handle) override;

    int get_handle() const { return socket_ ? socket_->get_handle() : -1; }

private:
    int send_batch(Data_Block** blocks, int count, bool check);
    // Bytes written: monitors and buckets.
    void charge_sent(int64_t n);
    void deliver(Data_Block* block);
    void arm_after_delivery();
    // Closes the socket, enters state 3, tells the handlers when notify is set.
    void teardown(int reason, bool notify);
    // teardown, then the open reference goes.
    void finish(int reason, bool notify);
    void send_failure_close();
    void queue_local(Event* event);
    void release_blocks(std::vector<Data_Block*>& blocks);
    void register_read();
    void remove_write_interest();
    // Closes the handle (or only forgets it) and leaves the acceptor's count.
    void drop_handle(bool close_it);

    Reactor* reactor_;
    TCP_Socket_Stream* socket_;
    std::vector<Data_Block*> pending_;  // a batch waiting for writability
    std::vector<iovec> gather_;
    Data_Block* receive_block_ = nullptr;
    Token_Bucket_Mgr* buckets_ = nullptr;
    Traffic_Monitor_Mgr* monitors_ = nullptr;
    std::deque<Data_Block*> queued_;
    Open_Socket_Count* counter_ = nullptr;
    int32_t close_timer_ = -1;
    bool send_blocked_ = false;
    bool write_interest_ = false;
    bool blocked_again_ = false;
    bool read_interest_ = false;
    bool notify_on_close_ = false;
    bool shutdown_pending_ = false;
    bool check_tokens_ = true;
    bool charge_tokens_ = true;
    bool maintained_ = false;
};
