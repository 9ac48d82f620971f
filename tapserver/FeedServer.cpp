#include "tapserver/FeedServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/Tick.h"

namespace tav {

CFeedServer::CFeedServer(Clock clock) : clock_(clock ? clock : &TickCount), lastSend_(clock_()) {}

CFeedServer::~CFeedServer() { Stop(); }

int32_t CFeedServer::Start(int32_t port) {
    if (!stopped_.load()) return -1;
    port_ = port;
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s < 0) return -1;
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Only the local movie connects: another host must never take the one client place.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, SOMAXCONN) != 0) {
        close(s);
        return -1;
    }
    listenSocket_ = s;
    stopped_.store(false);
    try {
        acceptThread_ = std::thread(&CFeedServer::AcceptLoop, this);
    } catch (const std::system_error&) {
        stopped_.store(true);
        close(s);
        listenSocket_ = -1;
        return -1;
    }
    return 0;
}

int32_t CFeedServer::Stop() {
    if (stopped_.exchange(true)) return 0;
    if (acceptThread_.joinable()) acceptThread_.join();
    {
        // A sender may be writing to the client right now; shut it down under the lock.
        std::lock_guard lock(lock_);
        CloseClientLocked();
    }
    if (listenSocket_ >= 0) close(listenSocket_);
    listenSocket_ = -1;
    return 0;
}

void CFeedServer::CloseClientLocked() {
    if (clientSocket_ < 0) return;
    shutdown(clientSocket_, SHUT_RDWR);
    close(clientSocket_);
    clientSocket_ = -1;
}

void CFeedServer::AcceptLoop() {
    while (!stopped_.load()) {
        pollfd p{listenSocket_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0 || !(p.revents & POLLIN)) continue;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int s = accept4(listenSocket_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (s < 0) continue;
        std::lock_guard lock(lock_);
        peerAddress_ = peer;
        if (clientSocket_ < 0) {
            clientSocket_ = s;
        } else {
            close(s);  // one client only
        }
    }
}

int32_t CFeedServer::Send(const void* data, int32_t length, bool force) {
    if (stopped_.load()) return 0;
    const uint32_t now = clock_();
    if (!force && now - lastSend_.load() <= kThrottleMs) return 0;
    int32_t sent = 0;
    {
        std::lock_guard lock(lock_);
        if (clientSocket_ >= 0 && data && length > 0) {
            // The client socket is non-blocking: a client that stops reading must not
            // stall the progress thread. A record that does not fit at all is dropped;
            // one that went out in part is finished within a short wait, or the client
            // is dropped, since its stream would be cut mid-record.
            const auto* p = static_cast<const char*>(data);
            while (sent < length) {
                ssize_t n = send(clientSocket_, p + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL);
                if (n > 0) {
                    sent += static_cast<int32_t>(n);
                    continue;
                }
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    if (sent == 0) break;  // dropped, the client stays
                    pollfd pf{clientSocket_, POLLOUT, 0};
                    if (poll(&pf, 1, kRestTimeoutMs) > 0 && (pf.revents & POLLOUT)) continue;
                }
                CloseClientLocked();
                break;
            }
        }
    }
    lastSend_.store(now);
    return sent;
}

}  // namespace tav
