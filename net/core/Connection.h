#pragma once
// The interfaces every transport presents: connections carry bytes, blocks or
// typed messages; a connector opens one outgoing connection and reports the
// outcome once; an acceptor reports each new connection; a creator assembles
// the stack of layers for one transport kind.
#include <atomic>
#include <cstdint>
#include <deque>

#include "net/core/Data_Block.h"
#include "net/core/Event.h"
#include "net/core/INet_Addr.h"
#include "net/core/Net_Object.h"

class Token_Bucket_Mgr;
class Traffic_Monitor_Mgr;
class Stream_Connection_Ex;

// Connection states; only forward transitions happen.
enum Connection_State { CONN_IDLE = 0, CONN_OPEN = 1, CONN_CLOSING = 2, CONN_CLOSED = 3 };

// Class numbers (get_conn_type).
enum Connection_Class { CONN_CLASS_BASE = 0, CONN_CLASS_STREAM = 1, CONN_CLASS_STREAM_EX = 2, CONN_CLASS_BLOCK = 3, CONN_CLASS_MSG = 4 };

// Transport kinds; the same numbers select creators, connectors and acceptors.
enum Transport_Kind {
    TRANSPORT_BASIC_UDP = -1,
    TRANSPORT_TCP_STREAM = 0,
    TRANSPORT_STREAM_EX = 1,
    TRANSPORT_STREAM_BLOCKS = 2,
    TRANSPORT_STREAM_MSGS = 3,
    TRANSPORT_RELIABLE_UDP = 4,
    TRANSPORT_RELIABLE_UDP_MSGS = 5,
    TRANSPORT_HTTP_TUNNEL = 256,
};

// Disconnect reasons.
enum Disconnect_Reason { DISCONN_LOCAL = 0, DISCONN_BY_PEER = 1, DISCONN_ERROR = 2 };

class Connection : public Net_Object {
public:
    Connection(const Net_Domain& domain, Event_Engine* engine, Net_Event_Dispatcher* dispatcher);
    ~Connection() override;

    // Connections of every layer alive in this library copy.
    static uint32_t live_count();

    // close(graceful true, notify false).
    virtual int close() { return close(true, false); }
    virtual int get_conn_type() const = 0;
    virtual int get_transport_kind() const = 0;
    // 1 over UDP, 0 over a stream.
    virtual int is_datagram() const = 0;
    int get_state() const { return state_; }
    int send(Data_Block* block) { return send(&block, 1); }
    // Reliable, ordered send of the blocks' unread bytes as one batch: 0 or more
    // accepted (sent or queued), -1 refused. The array is borrowed for the call.
    virtual int send(Data_Block** blocks, int count) = 0;
    // Arms one receive into the caller's block; -1 when not supported or pending.
    virtual int recv(Data_Block* block) {
        (void)block;
        return -1;
    }
    virtual int get_peer_addr(INet_Addr& addr) = 0;
    virtual int get_local_addr(INet_Addr& addr) = 0;
    virtual int set_option(int level, int name, const void* value, int length) = 0;
    virtual int get_option(int level, int name, void* value, int* length) = 0;
    // -1 when already closing or closed. From idle: closed at once. From open:
    // closing; without notify closed at once, with notify when the layer below
    // reports its disconnection.
    virtual int close(bool graceful, bool notify) = 0;
    // The dispatcher's net-handler registration under this connection's id.
    virtual int register_handler(Object* handler, int mask, int priority);
    virtual int remove_handler(Object* handler, int mask);
    virtual Token_Bucket_Mgr* get_token_bucket_mgr() = 0;
    virtual void set_token_bucket_mgr(Token_Bucket_Mgr* mgr) = 0;
    // Refuse a send while tokens are lacking.
    virtual void set_check_tokens(bool on) = 0;
    virtual bool get_check_tokens() const = 0;
    // Charge sent bits to the token buckets.
    virtual void set_charge_tokens(bool on) = 0;
    virtual bool get_charge_tokens() const = 0;
    virtual Traffic_Monitor_Mgr* get_traffic_monitor_mgr() = 0;
    virtual void set_traffic_monitor_mgr(Traffic_Monitor_Mgr* mgr) = 0;
    virtual int open() = 0;
    // Starts receiving and joins the connection maintainer; layers pass it down.
    virtual int start(int flag) = 0;

    // Rate admission in a stream stack: the caller's send is checked once where
    // it enters, on the bytes it will put on the wire; what was admitted goes
    // down unchecked. Layers add their framing bytes and ask the layer below; the
    // bottom answers from its token buckets and its check switch.
    virtual bool lacks_tokens(int64_t wire_bytes) {
        (void)wire_bytes;
        return false;
    }
    // Sends a batch an upper layer has already admitted.
    virtual int send_admitted(Data_Block** blocks, int count) { return send(blocks, count); }

    // Checks and charges together.
    void set_charge_data(bool on) {
        set_check_tokens(on);
        set_charge_tokens(on);
    }

protected:
    int32_t state_ = CONN_IDLE;
};

class Stream_Connection : public Connection {
public:
    using Connection::Connection;
    int unread(Data_Block* block) { return unread(&block, 1); }
    // Puts received bytes back in front of the receive stream.
    virtual int unread(Data_Block** blocks, int count) = 0;
};

class Stream_Connection_Ex : public Stream_Connection {
public:
    using Stream_Connection::Stream_Connection;
    // Receives until exactly the block's current length has arrived, then
    // delivers the block once.
    virtual int recv_exact(Data_Block* block) = 0;
};

class Block_Connection : public Connection {
public:
    using Connection::Connection;
    using Connection::send;
    virtual int get_max_block_length() const = 0;
    virtual void set_max_block_length(int length) = 0;
    int send_unordered(Data_Block* block) { return send_unordered(&block, 1); }
    // Reliable, but each block may be delivered as soon as it arrives.
    virtual int send_unordered(Data_Block** blocks, int count) = 0;
    int send_unreliable(Data_Block* block, const Time_Value* max_wait) {
        return send_unreliable(&block, 1, max_wait);
    }
    // May be lost; a stream layer discards it when it waited longer than max_wait
    // (null: never expires).
    virtual int send_unreliable(Data_Block** blocks, int count, const Time_Value* max_wait) = 0;
    // The same for a batch an upper layer has already admitted.
    virtual int send_unreliable_admitted(Data_Block** blocks, int count, const Time_Value* max_wait) {
        return send_unreliable(blocks, count, max_wait);
    }
};

// Typed messages: one type byte, then the payload blocks.
class Msg_Connection : public Block_Connection {
public:
    using Block_Connection::Block_Connection;
    using Block_Connection::send;
    using Block_Connection::send_unordered;
    using Block_Connection::send_unreliable;
    // A null block sends the type byte alone.
    int send(uint8_t type, Data_Block* block) { return block ? send(type, &block, 1) : send(type, nullptr, 0); }
    virtual int send(uint8_t type, Data_Block** blocks, int count) = 0;
    int send_unordered(uint8_t type, Data_Block* block) {
        return block ? send_unordered(type, &block, 1) : send_unordered(type, nullptr, 0);
    }
    virtual int send_unordered(uint8_t type, Data_Block** blocks, int count) = 0;
    int send_unreliable(uint8_t type, Data_Block* block, const Time_Value* max_wait) {
        return block ? send_unreliable(type, &block, 1, max_wait) : send_unreliable(type, nullptr, 0, max_wait);
    }
    virtual int send_unreliable(uint8_t type, Data_Block** blocks, int count, const Time_Value* max_wait) = 0;
};

class Connector : public Basic_Net_Object {
public:
    using Basic_Net_Object::Basic_Net_Object;
    // Starts one connect; 0 started (or finished at once), -1 refused. Exactly one
    // on_conn_cfm follows, never from inside this call.
    virtual int connect(const INet_Addr& target, Object* handler, const Time_Value* timeout, const Net_Addr& local,
                        bool reuse) = 0;
    // -1 when not connecting.
    virtual int cancel(bool notify) = 0;
    virtual int add_cfm_handler(Object* handler, int priority) = 0;
    virtual int remove_cfm_handler(Object* handler) = 0;
    virtual Connection* get_connection() = 0;
};

enum Acceptor_State { ACCEPTOR_NEW = 0, ACCEPTOR_OPEN = 1, ACCEPTOR_FAILED = 2, ACCEPTOR_STOPPED = 3 };
enum Acceptor_Type { ACCEPTOR_TCP = 0, ACCEPTOR_UDP = 1, ACCEPTOR_UDP_NAT = 2, ACCEPTOR_HTTP_TUNNEL = 5 };

class Acceptor : public Net_Object {
public:
    using Net_Object::Net_Object;
    // Stops listening and drops the open reference; -1 unless open or stopped.
    virtual int close() = 0;
    virtual int open(const Net_Addr& local, Object* handler, bool reuse, int backlog) = 0;
    // Up to 10 tries on ports 1025..65529 of the named host.
    virtual int open_random_port(const char* host, Object* handler, bool reuse, int backlog) = 0;
    // Stops accepting new connections; -1 unless open.
    virtual int stop() = 0;
    virtual int get_local_addr(INet_Addr& addr) = 0;
    // New-connection handlers; -1 for a null handler.
    virtual int register_handler(Object* handler, int priority);
    virtual int remove_handler(Object* handler);
    virtual int get_type() const = 0;
};

class Connection_Creator;

class Acceptor_Impl : public Acceptor {
public:
    Acceptor_Impl(const Net_Domain& domain, Event_Engine* engine, Net_Event_Dispatcher* dispatcher,
                  Connection_Creator* creator);
    ~Acceptor_Impl() override;

    Connection_Creator* get_creator() const { return creator_; }
    int get_state() const { return acceptor_state_; }
    // Tries open on random ports; an open that fails leaves the state failed and
    // another try follows, any other refusal ends the tries.
    int open_random_port(const char* host, Object* handler, bool reuse, int backlog) override;

protected:
    Connection_Creator* creator_;
    int32_t acceptor_state_ = ACCEPTOR_NEW;
};

// Bytes read while a stack was still being set up, delivered before anything
// read later.
class Preloaded_Recved_Data : public Object {
public:
    ~Preloaded_Recved_Data() override;
    // Takes a reference.
    void push_back(Data_Block* block);
    Data_Block* front() const { return blocks_.empty() ? nullptr : blocks_.front(); }
    // Hands the front block's reference to the caller.
    Data_Block* pop_front();
    bool empty() const { return blocks_.empty(); }
    size_t size() const { return blocks_.size(); }

private:
    std::deque<Data_Block*> blocks_;
};

// What a connector or acceptor hands to a creator.
class Connection_Initial_Info : public Object {};

// Sockets still open among those an acceptor handed out; each connection made
// from such a socket counts itself while its socket is open.
class Open_Socket_Count : public Object {
public:
    int32_t open = 0;
};

// A connected TCP socket; the connection made from it owns the handle.
class TCP_Conn_Init_Reactor_Impl : public Connection_Initial_Info {
public:
    explicit TCP_Conn_Init_Reactor_Impl(int h, Open_Socket_Count* c = nullptr) : handle(h), counter(c) {}
    int handle;
    Open_Socket_Count* counter;  // borrowed
};

// The connected extended stream that an HTTPS proxy tunnel produced (counted).
class HTTPS_Conn_Init_Info : public Connection_Initial_Info {
public:
    explicit HTTPS_Conn_Init_Info(Stream_Connection_Ex* stream);
    ~HTTPS_Conn_Init_Info() override;
    Stream_Connection_Ex* stream;
};

// The two legs of an HTTP tunnel, the bytes read before the tunnel was set up
// (or null) and the target; every object counted, the target copied.
class HTTP_Tunnel_Conn_Init_Info : public Connection_Initial_Info {
public:
    HTTP_Tunnel_Conn_Init_Info(Stream_Connection* post, Stream_Connection* get, Preloaded_Recved_Data* preloaded,
                               const INet_Addr* target);
    ~HTTP_Tunnel_Conn_Init_Info() override;
    Stream_Connection* post_leg;
    Stream_Connection* get_leg;
    Preloaded_Recved_Data* preloaded;
    INet_Addr target;
};

class Connection_Creator : public Object {
public:
    // The top connection of a new stack (idle, holding its open reference), or null.
    virtual Connection* create(Connection_Initial_Info* info, const Net_Domain& domain, Event_Engine* engine,
                               Net_Event_Dispatcher* dispatcher) = 0;
};

// Receives routed messages addressed to this host.
class App_Layer_Routing_Msg_Handler {
public:
    virtual ~App_Layer_Routing_Msg_Handler() = default;
    virtual int on_routed_msg(Data_Block* block) {
        (void)block;
        return 0;
    }
};

// The counted id of a peer, destination of routed messages.
class App_Layer_Host_ID : public Object {};

// The application-layer message router of the overlay.
class App_Layer_Msg_Routing_Mgr : public Object {
public:
    virtual int route(App_Layer_Host_ID* host, Data_Block* block) = 0;
    virtual int add_handler(App_Layer_Routing_Msg_Handler* handler) = 0;
    virtual int remove_handler(App_Layer_Routing_Msg_Handler* handler) = 0;
};

// Posted by a stream connection to itself to raise on_sent, and to close later.
struct Event_Sent : Event {
    explicit Event_Sent(uint32_t sent_bytes) : Event(type()), bytes(sent_bytes) {}
    static const Event_Type& type();
    uint32_t bytes;
};

struct Event_Disconn : Event {
    explicit Event_Disconn(int32_t disconnect_reason) : Event(type()), reason(disconnect_reason) {}
    static const Event_Type& type();
    int32_t reason;
};
