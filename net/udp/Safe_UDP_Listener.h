#pragma once
// A listener for message protocols sharing a port with UDP connections: every
// datagram it sends starts with the byte 0, and it passes on only received
// datagrams that start with 0, without that byte.
#include "net/udp/UDP_Listener.h"

class Safe_UDP_Listener : public UDP_Listener {
public:
    Safe_UDP_Listener(const Net_Domain& domain, Event_Engine* engine, Net_Event_Dispatcher* dispatcher);
    ~Safe_UDP_Listener() override;

    int close() override;
    int open(const Net_Addr& local, bool reuse) override;
    int get_local_addr(INet_Addr& addr) override { return inner_ ? inner_->get_local_addr(addr) : -1; }
    int send_blocks(const INet_Addr& to, Data_Block** blocks, int count) override;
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

    int on_recv_dgram(Net_Object* receiver, Data_Block* block, INet_Addr* source, uint8_t arg) override;

private:
    UDP_Listener* inner_ = nullptr;
    Data_Block* prefix_;
};

// A new listener holding the caller's reference and its own; not opened.
UDP_Listener* create_safe_udp_listener(const Net_Domain& domain, Event_Engine* engine,
                                       Net_Event_Dispatcher* dispatcher);
