#pragma once
// The listener UDP connections use: owns a socket listener, or shares the one
// of another listener opened on the same address, and hands each datagram to
// its own handlers and to the connections of the source address.
#include <unordered_map>
#include <vector>

#include "net/udp/UDP_Listener.h"

class UDP_Listener_Impl : public UDP_Listener {
public:
    UDP_Listener_Impl(const Net_Domain& domain, Event_Engine* engine, Net_Event_Dispatcher* dispatcher);
    ~UDP_Listener_Impl() override;

    // The first call releases one open reference; later calls do nothing.
    int close() override;
    int open(const Net_Addr& local, bool reuse) override;
    int get_local_addr(INet_Addr& addr) override { return inner_ ? inner_->get_local_addr(addr) : -1; }
    int send_blocks(const INet_Addr& to, Data_Block** blocks, int count) override {
        return inner_ ? inner_->send_blocks(to, blocks, count) : -1;
    }
    int send_msg_blocks(const INet_Addr& to, uint8_t type, Data_Block** blocks, int count) override;
    int start_receive(Data_Block* block) override { return inner_ ? inner_->start_receive(block) : -1; }
    int set_option(int level, int name, const void* value, int length) override {
        return inner_ ? inner_->set_option(level, name, value, length) : -1;
    }
    int get_option(int level, int name, void* value, int* length) override {
        return inner_ ? inner_->get_option(level, name, value, length) : -1;
    }
    int get_send_buffer_size() override { return inner_ ? inner_->get_send_buffer_size() : -1; }
    int set_send_buffer_size(int bytes) override { return inner_ ? inner_->set_send_buffer_size(bytes) : -1; }
    int get_recv_buffer_size() override { return inner_ ? inner_->get_recv_buffer_size() : -1; }
    int set_recv_buffer_size(int bytes) override { return inner_ ? inner_->set_recv_buffer_size(bytes) : -1; }
    int release_open_ref() override;
    int add_connection(const INet_Addr& remote, Connection* conn) override;
    void remove_connection(const INet_Addr& remote, Connection* conn) override;
    int remove_connection_everywhere(Connection* conn) override;

    int on_recv_dgram(Net_Object* receiver, Data_Block* block, INet_Addr* source, uint8_t arg) override;

    Basic_UDP_Listener* get_inner() const { return inner_; }

private:
    struct Entry {
        Connection* single = nullptr;
        std::vector<Connection*> list;
        bool empty() const { return !single && list.empty(); }
    };
    void erase_from(Entry& entry, Connection* conn);
    void leave_registry();

    Basic_UDP_Listener* inner_ = nullptr;
    std::unordered_map<uint64_t, Entry> connections_;
    bool registered_ = false;
    INet_Addr registered_addr_;
};

// Listeners by the local address they own a socket on (no references held).
std::vector<UDP_Listener_Impl*>* udp_listener_registry_find(const INet_Addr& addr);
int udp_listener_registry_add(const INet_Addr& addr, UDP_Listener_Impl* listener);
void udp_listener_registry_remove(const INet_Addr& addr, UDP_Listener_Impl* listener);
void udp_listener_registry_clear();

// A new listener holding the caller's reference and its own; not opened.
UDP_Listener* create_udp_listener(const Net_Domain& domain, Event_Engine* engine, Net_Event_Dispatcher* dispatcher);
// The listener for `local`: with reuse, the one already open on that address (one
// more open reference), else a new one opened there. Holds one reference for the
// caller; null when the new one cannot be opened.
UDP_Listener* find_or_open_udp_listener(const Net_Addr& local, bool reuse, const Net_Domain& domain,
                                        Event_Engine* engine, Net_Event_Dispatcher* dispatcher);
