#pragma once
// The listener interface for one local UDP port: receives datagrams on the
// engine thread, hands them to handlers registered for its id and to the
// connections registered for the source address, and sends gathered datagrams.
#include <cstdint>

#include "net/core/Data_Block.h"
#include "net/core/INet_Addr.h"
#include "net/core/Net_Object.h"

class Connection;

enum UDP_Listener_State { UDP_LISTENER_NEW = 0, UDP_LISTENER_OPEN = 1, UDP_LISTENER_CLOSED = 2 };

class Basic_UDP_Listener : public Net_Object {
public:
    // Received datagrams are at most this long; longer ones are dropped whole.
    static constexpr int32_t kMaxDatagram = 1400;

    using Net_Object::Net_Object;

    virtual int close() = 0;
    // Net_Addr::any(): a random port on all interfaces.
    virtual int open(const Net_Addr& local, bool reuse) = 0;
    // Up to 10 random ports 1025..65529 of the named host.
    virtual int open_random_port(const char* host, bool reuse);
    virtual int get_local_addr(INet_Addr& addr) = 0;
    // Datagram handlers (mask 4) under this listener's id; -1 for a null handler.
    virtual int register_handler(Object* handler, int priority);
    virtual int remove_handler(Object* handler);
    int send(const INet_Addr& to, Data_Block* block) { return send_blocks(to, &block, 1); }
    // One datagram of the blocks' unread bytes: the bytes sent, or -1.
    virtual int send_blocks(const INet_Addr& to, Data_Block** blocks, int count) = 0;
    virtual int start_receive(Data_Block* block) = 0;
    virtual int set_option(int level, int name, const void* value, int length) = 0;
    virtual int get_option(int level, int name, void* value, int* length) = 0;
    virtual int get_send_buffer_size() = 0;
    virtual int set_send_buffer_size(int bytes) = 0;
    virtual int get_recv_buffer_size() = 0;
    virtual int set_recv_buffer_size(int bytes) = 0;
    virtual int add_open_ref() { return ++open_refs_; }
    virtual int release_open_ref() = 0;
    int open_ref_count() const { return open_refs_; }
    int get_state() const { return listener_state_; }

protected:
    int32_t listener_state_ = UDP_LISTENER_NEW;
    int32_t open_refs_ = 0;
};

class UDP_Listener : public Basic_UDP_Listener {
public:
    using Basic_UDP_Listener::Basic_UDP_Listener;

    // The type byte alone when the block is null.
    int send_msg(const INet_Addr& to, uint8_t type, Data_Block* block) {
        return block ? send_msg_blocks(to, type, &block, 1) : send_msg_blocks(to, type, nullptr, 0);
    }
    virtual int send_msg_blocks(const INet_Addr& to, uint8_t type, Data_Block** blocks, int count) = 0;
    // Connections receive the datagrams of their remote address (no reference held).
    virtual int add_connection(const INet_Addr& remote, Connection* conn) {
        (void)remote;
        (void)conn;
        return -1;
    }
    // A null connection removes every one of the address.
    virtual void remove_connection(const INet_Addr& remote, Connection* conn) {
        (void)remote;
        (void)conn;
    }
    virtual int remove_connection_everywhere(Connection* conn) {
        (void)conn;
        return 0;
    }
    bool is_closed() const { return closed_; }

protected:
    bool closed_ = false;
};

// Exact key of an IPv4 address and port.
inline uint64_t udp_address_key(const INet_Addr& a) { return (uint64_t(a.get_ip()) << 16) | a.get_port(); }
