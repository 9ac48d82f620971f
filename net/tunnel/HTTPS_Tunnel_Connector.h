#pragma once
// A TCP connection to a target through an HTTP proxy's CONNECT method, with
// optional Basic proxy authorization; without a proxy a direct connect. The
// caller's stack (made by the creator) sits on the extended stream to the proxy.
//
// Handover: the stack is built only once the proxy's reply has ended, inside
// the delivery of its last piece. Handlers registered then (the stack's own
// layers, the caller's in its confirmation) take effect after that delivery,
// so the reply reaches nobody but this connector; bytes the proxy sent after
// the reply go back in front of the stream after the confirmation and the
// stack's start, so they are the first data the stack reads.
#include <string>

#include "net/core/Connector_Impl.h"
#include "net/core/Time_Value.h"

class TCP_Connector_Reactor_Impl;

class HTTPS_Tunnel_Connector : public Connector_Impl {
public:
    static constexpr int32_t kReplyBufferSize = 256;
    static constexpr int32_t kHandshakeTimerId = 0;
    static constexpr int64_t kHandshakeTimeoutMs = 5000;

    // A null proxy connects directly; user_pass is "user:password" or null.
    HTTPS_Tunnel_Connector(const INet_Addr* proxy, const char* user_pass, const Net_Domain& domain,
                           Event_Engine* engine, Net_Event_Dispatcher* dispatcher, Connection_Creator* creator);
    ~HTTPS_Tunnel_Connector() override;

    int connect(const INet_Addr& target, Object* handler, const Time_Value* timeout, const Net_Addr& local,
                bool reuse) override;
    // Stops the connect, its timer and the proxy connection. With notify one
    // false confirmation follows on a later turn; without, none.
    int cancel(bool notify) override;
    int add_cfm_handler(Object* handler, int priority) override;
    int remove_cfm_handler(Object* handler) override;
    // The connection handed to the caller; null until the tunnel is open.
    Connection* get_connection() override { return tunnel_; }

    int handle_event(Event* event, Event_Arg arg) override;
    int on_timer(Timer* timer, const Time_Value& now, Event_Arg arg) override;
    void handle_close() override;
    int on_conn_cfm(Connector* connector, bool ok, Connection* conn) override;
    int on_recv_msg(Connection* conn, Data_Block* block, uint8_t type) override;
    int on_disconn(Connection* conn, int reason) override;

    // The CONNECT request for a target, with the Base64 credentials or none.
    static std::string connect_request(const INet_Addr& target, const std::string& credentials);

    // The proxy's reply as it is collected.
    struct Reply_Scan {
        int32_t end = -1;     // offset of the "\r\n\r\n" that ends the header, -1 while open
        int32_t status = 0;   // 200, 407 or 0 (any other) once ended
    };
    // Looks for the end of the reply header in reply[0, length), starting at
    // offset from: "\r\n\r\n" at an offset of at least 12; the status is read
    // from bytes 9 to 11.
    static Reply_Scan scan_reply(const uint8_t* reply, int32_t length, int32_t from);

    const std::string& credentials() const { return credentials_; }

private:
    void arm_reply_receive();
    void hand_over(int32_t header_end);
    // A false confirmation; the proxy connection is closed.
    void fail();
    void close_handshake();
    void cancel_timer();
    void confirm(bool ok);
    void finished();

    int32_t own_id_ = -1;
    TCP_Connector_Reactor_Impl* inner_;
    Stream_Connection_Ex* handshake_ = nullptr;  // counted while the CONNECT exchange runs
    Connection* tunnel_ = nullptr;
    INet_Addr* proxy_ = nullptr;
    INet_Addr target_;
    int32_t timer_id_ = -1;
    int32_t reply_length_ = 0;
    int32_t scanned_ = 0;
    std::string credentials_;
    Data_Block* reply_block_;  // borrows the unfilled part of reply_
    bool in_progress_ = false;
    bool cancel_pending_ = false;
    uint8_t reply_[kReplyBufferSize];
};

// The stacks handed to the caller: the extended stream to the proxy itself
// (kind 1), blocks over it (2), typed messages over those (3).
class HTTPS_Tunnel_Strm_Conn_Ex_Creator : public Connection_Creator {
public:
    Connection* create(Connection_Initial_Info* info, const Net_Domain& domain, Event_Engine* engine,
                       Net_Event_Dispatcher* dispatcher) override;
};

class HTTPS_Tunnel_Blk_Conn_Creator : public Connection_Creator {
public:
    Connection* create(Connection_Initial_Info* info, const Net_Domain& domain, Event_Engine* engine,
                       Net_Event_Dispatcher* dispatcher) override;
};

class HTTPS_Tunnel_Msg_Blk_Conn_Creator : public Connection_Creator {
public:
    Connection* create(Connection_Initial_Info* info, const Net_Domain& domain, Event_Engine* engine,
                       Net_Event_Dispatcher* dispatcher) override;
};
