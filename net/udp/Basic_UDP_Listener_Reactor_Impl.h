#pragma once
// The owner of a bound, non-blocking UDP socket on the reactor: receives each
// datagram into a 1400-byte block and dispatches it under its own id. A reactor
// turn takes what is waiting in batches, and what its handlers send meanwhile
// goes out together at the turn's end: a system call per batch, not per datagram,
// and equal datagrams to one address as one segmented send.
#include <sys/uio.h>

#include <vector>

#include "net/core/Reactor.h"
#include "net/core/Socket.h"
#include "net/udp/UDP_Listener.h"

class Basic_UDP_Listener_Reactor_Impl : public UDP_Listener, public Reactor_Handler {
public:
    Basic_UDP_Listener_Reactor_Impl(const Net_Domain& domain, Event_Engine* engine, Net_Event_Dispatcher* dispatcher);
    ~Basic_UDP_Listener_Reactor_Impl() override;

    // Releases one open reference at every call.
    int close() override { return release_open_ref(); }
    int open(const Net_Addr& local, bool reuse) override;
    int get_local_addr(INet_Addr& addr) override;
    int send_blocks(const INet_Addr& to, Data_Block** blocks, int count) override;
    int send_msg_blocks(const INet_Addr&, uint8_t, Data_Block**, int) override { return -1; }
    int start_receive(Data_Block* block) override;
    int set_option(int level, int name, const void* value, int length) override;
    int get_option(int level, int name, void* value, int* length) override;
    int get_send_buffer_size() override { return buffer_size(SO_SNDBUF); }
    int set_send_buffer_size(int bytes) override;
    int get_recv_buffer_size() override { return buffer_size(SO_RCVBUF); }
    int set_recv_buffer_size(int bytes) override;
    // The count before; the socket closes when it was 1 or less.
    int release_open_ref() override;
    int handle_input(int handle) override;
    // Sends what waited for room in the socket.
    int handle_output(int handle) override;

    // Datagrams taken or sent per system call.
    static constexpr int kBatch = 32;
    // Datagrams received per reactor turn at most, so that other handles get theirs.
    static constexpr int kMaxPerTurn = 4 * kBatch;
    // Limits of one segmented send.
    static constexpr size_t kMaxSegments = 64;
    static constexpr size_t kMaxSegmented = 65000;

private:
    struct Outgoing {
        INet_Addr to;
        size_t offset;  // into out_bytes_
        size_t length;
    };
    int buffer_size(int option);
    void close_socket();
    // Sends what the turn's handlers sent. What the full socket refuses waits for room
    // (waiting_); a datagram refused for its address is dropped with a trace line.
    void flush();

    Reactor* reactor_;
    UDP_Socket* socket_ = nullptr;
    std::vector<iovec> gather_;
    Data_Block* spare_[kBatch] = {};  // receive blocks no datagram filled yet
    bool in_turn_ = false;
    bool waiting_ = false;
    std::vector<Outgoing> out_;
    std::vector<uint8_t> out_bytes_;
    Data_Block* receive_block_ = nullptr;
    bool receive_pending_ = false;
    bool registered_ = false;
    bool segmenting_ = true;  // off once the system refuses a segmented send
};
