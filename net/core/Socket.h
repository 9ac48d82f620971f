#pragma once
// Thin wrappers over the system's IPv4 sockets. Destroying a wrapper does not
// close its handle: the owner closes it or hands it on.
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>

#include "net/core/INet_Addr.h"
#include "net/core/Object.h"

// A port 1025..65529 for the random-port opens.
uint16_t random_port();

class Socket : public Object {
public:
    ~Socket() override = default;
    virtual void set_handle(int handle) { handle_ = handle; }
    virtual int get_handle() const { return handle_; }

    int shutdown_both();
    // Closes the handle when there is one; always 0.
    int close();
    int shutdown_and_close();
    int shutdown_send();
    int shutdown_receive();
    // Sends never raise SIGPIPE.
    ssize_t send(const void* bytes, size_t length, int flags = 0);
    ssize_t recv(void* buffer, size_t size, int flags = 0);
    int get_option(int level, int option, void* value, socklen_t* length) const;
    int set_option(int level, int option, const void* value, socklen_t length);
    int get_local_addr(INet_Addr& addr) const;
    int get_remote_addr(INet_Addr& addr) const;
    int set_nonblocking(bool on);

protected:
    int handle_ = -1;
};

class TCP_Socket_Stream : public Socket {
public:
    // One gathering send; the bytes sent or -1 (traced).
    ssize_t send_gather(const iovec* buffers, int count);
};

class TCP_Socket_Acceptor : public Socket {
public:
    // Listens on the address; Net_Addr::any() picks a random port on all interfaces.
    int open(const Net_Addr& addr, bool reuse, int backlog);
    // Up to 10 random ports 1025..65499 on the named host.
    int open_random_port(const char* host, bool reuse, int backlog);
    // The new handle goes to the stream; the peer address to the sink when given.
    int accept(TCP_Socket_Stream& stream, INet_Addr* peer, bool nonblocking);
};

class UDP_Socket : public Socket {
public:
    // Net_Addr::any(): up to 10 random ports on all interfaces.
    int open(const Net_Addr& addr, bool reuse);
    ssize_t send_gather_to(const iovec* buffers, int count, const INet_Addr& dest, int flags = 0);
    ssize_t recv_from(void* buffer, size_t size, INet_Addr& source, int flags = 0);
    // Several datagrams in one call: how many went or came, or -1.
    int send_many(mmsghdr* messages, unsigned count);
    int recv_many(mmsghdr* messages, unsigned count, int flags = 0);
};

// Creates, binds and connects a TCP socket for a stream.
class TCP_Socket_Connector : public Object {
public:
    // local == Net_Addr::any(): no explicit bind. 0 when connected at once; -1
    // otherwise (a non-blocking connect in progress keeps its socket in the stream).
    int connect(TCP_Socket_Stream& stream, const INet_Addr& remote, const Net_Addr& local, bool reuse,
                bool nonblocking);
};
