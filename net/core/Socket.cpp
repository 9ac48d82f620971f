/*
 * Wraps IPv4 socket calls for TCP streams, listening acceptors, a connector and UDP sockets, each
 * holding one descriptor in handle_, with -1 meaning none. Opens bind either to a given address
 * or, for the any address, to up to ten random ports in 1025..65529. When an open fails, the
 * descriptor is closed so handle_ is -1 again. Sends pass MSG_NOSIGNAL, so a closed peer gives an
 * error return instead of SIGPIPE. The acceptor hands each accepted descriptor to a
 * TCP_Socket_Stream, and the connector places its new descriptor in the stream before connecting.
 */
#include "net/core/Socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Random.h"
#include "net/core/Trace.h"

uint16_t random_port() {
    // Joins two Random15 results, the first shifted up 15 bits, and the modulo maps the sum onto
    // 64505 ports starting at 1025; for example r = 70000 gives 70000 % 64505 = 5495, which is
    // port 6520.
    uint32_t r = (uint32_t(tav::Random15()) << 15) | uint32_t(tav::Random15());
    return uint16_t(1025 + r % 64505);
}

namespace {
// These errors mean try again later rather than a broken socket; send_gather uses this to decide
// which failures also get the second error trace.
bool is_transient(int err) { return err == EWOULDBLOCK || err == EAGAIN || err == EINPROGRESS; }

int bind_to(int handle, const INet_Addr& addr) {
    return ::bind(handle, reinterpret_cast<const sockaddr*>(&addr.sockaddr()), INet_Addr::kLength);
}

int enable_reuse(int handle) {
    int one = 1;
    return setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

// Binds to the given address, or to a random port of any interface when it is "any".
bool bind_local(int handle, const Net_Addr& addr, bool reuse) {
    // With reuse, SO_REUSEADDR is set before bind, where it takes effect; if setting it fails,
    // bind is not attempted.
    if (!addr.is_any()) return (!reuse || enable_reuse(handle) == 0) && bind_to(handle, INet_Addr(addr)) == 0;
    // For the any address, each try binds a fresh random port on all interfaces (address 0)
    // without SO_REUSEADDR, and the result is false after ten refusals.
    for (int i = 0; i < 10; ++i)
        if (bind_to(handle, INet_Addr(random_port(), uint32_t(0))) == 0) return true;
    return false;
}
}  // namespace

int Socket::shutdown_both() { return handle_ == -1 ? -1 : ::shutdown(handle_, SHUT_RDWR); }

int Socket::close() {
    if (handle_ != -1) {
        ::close(handle_);
        // Reset so that a second close or a later shutdown sees no handle; the result of ::close
        // is not returned.
        handle_ = -1;
    }
    return 0;
}

int Socket::shutdown_and_close() {
    // The shutdown result is ignored, so the handle is closed even when shutdown fails, for
    // example on a socket that never connected.
    shutdown_both();
    return close();
}

int Socket::shutdown_send() { return handle_ == -1 ? -1 : ::shutdown(handle_, SHUT_WR); }
int Socket::shutdown_receive() { return handle_ == -1 ? -1 : ::shutdown(handle_, SHUT_RD); }

ssize_t Socket::send(const void* bytes, size_t length, int flags) {
    return ::send(handle_, bytes, length, flags | MSG_NOSIGNAL);
}

ssize_t Socket::recv(void* buffer, size_t size, int flags) { return ::recv(handle_, buffer, size, flags); }

int Socket::get_option(int level, int option, void* value, socklen_t* length) const {
    return getsockopt(handle_, level, option, value, length) == 0 ? 0 : -1;
}

int Socket::set_option(int level, int option, const void* value, socklen_t length) {
    return setsockopt(handle_, level, option, value, length) == 0 ? 0 : -1;
}

int Socket::get_local_addr(INet_Addr& addr) const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getsockname(handle_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return -1;
    addr.set_addr(&sa, int(len));
    return 0;
}

int Socket::get_remote_addr(INet_Addr& addr) const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getpeername(handle_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return -1;
    addr.set_addr(&sa, int(len));
    return 0;
}

int Socket::set_nonblocking(bool on) {
    // Reads the current flags first so that only O_NONBLOCK changes; having no handle counts as
    // failure.
    int flags = handle_ == -1 ? -1 : fcntl(handle_, F_GETFL, 0);
    if (flags == -1 || fcntl(handle_, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == -1) {
        log_trace("setting sock %u to nonblock failed", unsigned(handle_));
        return -1;
    }
    return 0;
}

ssize_t TCP_Socket_Stream::send_gather(const iovec* buffers, int count) {
    msghdr msg{};
    msg.msg_iov = const_cast<iovec*>(buffers);
    msg.msg_iovlen = size_t(count);
    ssize_t n = ::sendmsg(handle_, &msg, MSG_NOSIGNAL);
    if (n < 0) {
        // errno is saved because log_trace may change it, and it is restored so the caller sees
        // the sendmsg error.
        int err = errno;
        log_trace("write sock %u error, errno %u", unsigned(handle_), unsigned(err));
        if (!is_transient(err)) log_trace("error: writing sock %u, errno %u", unsigned(handle_), unsigned(err));
        errno = err;
        return -1;
    }
    return n;
}

int TCP_Socket_Acceptor::open(const Net_Addr& addr, bool reuse, int backlog) {
    if (handle_ != -1) return -1;
    handle_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (handle_ == -1) return -1;
    bool bound = bind_local(handle_, addr, reuse);
    // On a bind or listen failure, close resets handle_ to -1. That lets a later open, such as the
    // next try in open_random_port, pass the first check.
    if (!bound || ::listen(handle_, backlog) != 0) {
        close();
        return -1;
    }
    return 0;
}

int TCP_Socket_Acceptor::open_random_port(const char* host, bool reuse, int backlog) {
    for (int i = 0; i < 10; ++i) {
        uint32_t r = (uint32_t(tav::Random15()) << 15) | uint32_t(tav::Random15());
        INet_Addr addr;
        // A host that cannot be set ends all tries at once. The range here is 1025..65499; for
        // example r = 64475 gives port 1025.
        if (addr.set(uint16_t(1025 + r % 64475), host) != 0) return -1;
        if (open(addr, reuse, backlog) == 0) return 0;
    }
    return -1;
}

int TCP_Socket_Acceptor::accept(TCP_Socket_Stream& stream, INet_Addr* peer, bool nonblocking) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    // accept4 applies close-on-exec and non-blocking mode as the descriptor is created.
    int flags = SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0);
    int h = ::accept4(handle_, reinterpret_cast<sockaddr*>(&sa), &len, flags);
    if (h == -1) return -1;
    // The peer address is written only on success.
    if (peer) peer->set_addr(&sa, int(len));
    stream.set_handle(h);
    return 0;
}

int UDP_Socket::open(const Net_Addr& addr, bool reuse) {
    handle_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (handle_ == -1) return -1;
    bool bound = bind_local(handle_, addr, reuse);
    if (!bound) {
        close();
        return -1;
    }
    return 0;
}

ssize_t UDP_Socket::send_gather_to(const iovec* buffers, int count, const INet_Addr& dest, int flags) {
    msghdr msg{};
    // The const_cast only satisfies the msghdr field type; sendmsg reads the destination and does
    // not write it.
    msg.msg_name = const_cast<sockaddr_in*>(&dest.sockaddr());
    msg.msg_namelen = INet_Addr::kLength;
    msg.msg_iov = const_cast<iovec*>(buffers);
    msg.msg_iovlen = size_t(count);
    return ::sendmsg(handle_, &msg, flags | MSG_NOSIGNAL);
}

int UDP_Socket::send_many(mmsghdr* messages, unsigned count) {
    return ::sendmmsg(handle_, messages, count, MSG_NOSIGNAL);
}

int UDP_Socket::recv_many(mmsghdr* messages, unsigned count, int flags) {
    // A null timeout puts no time limit on collecting datagrams.
    return ::recvmmsg(handle_, messages, count, flags, nullptr);
}

ssize_t UDP_Socket::recv_from(void* buffer, size_t size, INet_Addr& source, int flags) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ssize_t n = ::recvfrom(handle_, buffer, size, flags, reinterpret_cast<sockaddr*>(&sa), &len);
    // source stays unchanged when recvfrom fails.
    if (n >= 0) source.set_addr(&sa, int(len));
    return n;
}

int TCP_Socket_Connector::connect(TCP_Socket_Stream& stream, const INet_Addr& remote, const Net_Addr& local,
                                  bool reuse, bool nonblocking) {
    int h = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (h == -1) {
        stream.set_handle(-1);
        return -1;
    }
    // From here the stream owns the descriptor, so each later failure closes it through the
    // stream.
    stream.set_handle(h);
    // Set before connect so that connect returns at once, usually with -1 and EINPROGRESS, while
    // the socket stays in the stream to be polled.
    if (nonblocking) stream.set_nonblocking(true);
    if (!local.is_any()) {
        INet_Addr bind_addr(local);
        if (reuse && enable_reuse(h) != 0) {
            stream.close();
            return -1;
        }
        if (bind_to(h, bind_addr) != 0) {
            log_trace("bind addr %s failed when connecting", bind_addr.to_std_string().c_str());
            stream.close();
            return -1;
        }
    }
    return ::connect(h, reinterpret_cast<const sockaddr*>(&remote.sockaddr()), INet_Addr::kLength) == 0 ? 0 : -1;
}
