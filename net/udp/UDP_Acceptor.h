#pragma once
// Turns connect requests (the byte 2) arriving on a UDP port into connections:
// every request is answered with the byte 3, and a source address without a
// connection gets one built by the creator, announced and started passive.
#include <unordered_map>

#include "net/core/Connection.h"
#include "net/udp/Basic_UDP_Connection.h"
#include "net/udp/UDP_Listener.h"

class UDP_Acceptor : public UDP_Connection_Acceptor {
public:
    // Connections kept at most; requests from further addresses are ignored.
    static constexpr size_t kDefaultMaxConnections = 1024;

    UDP_Acceptor(const Net_Domain& domain, Event_Engine* engine, Net_Event_Dispatcher* dispatcher,
                 Connection_Creator* creator);
    ~UDP_Acceptor() override;

    int close() override;
    int open(const Net_Addr& local, Object* handler, bool reuse, int backlog) override;
    int stop() override;
    int get_local_addr(INet_Addr& addr) override { return listener_ ? listener_->get_local_addr(addr) : -1; }
    int register_handler(Object* handler, int priority) override;
    int get_type() const override { return ACCEPTOR_UDP; }
    UDP_Listener* get_listener() const { return listener_; }

    int on_recv_dgram(Net_Object* receiver, Data_Block* block, INet_Addr* source, uint8_t arg) override;
    void add_connection(const INet_Addr& remote, Connection* conn) override {
        connections_[udp_address_key(remote)] = conn;
    }
    void remove_connection(const INet_Addr& remote, Connection* conn) override;

    void set_max_connections(size_t n) { max_connections_ = n; }
    size_t connection_count() const { return connections_.size(); }

private:
    UDP_Listener* listener_ = nullptr;
    std::unordered_map<uint64_t, Connection*> connections_;
    size_t max_connections_ = kDefaultMaxConnections;
    int64_t last_cap_trace_ms_ = -1;
};
