#pragma once
// The feed server: listens on the loopback address, serves one client (the room movie) and
// passes it at most one record per 100 ms.
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace tav {

class CFeedServer {
public:
    using Clock = uint32_t (*)();  // milliseconds, wrapping

    // A record sent within this many milliseconds of the last one is dropped unless forced.
    static constexpr uint32_t kThrottleMs = 100;
    // How long a record that did not go out whole may wait for the client before the
    // client is dropped (its stream would be cut mid-record otherwise).
    static constexpr int kRestTimeoutMs = 200;

    explicit CFeedServer(Clock clock = nullptr);
    ~CFeedServer();
    CFeedServer(const CFeedServer&) = delete;
    CFeedServer& operator=(const CFeedServer&) = delete;

    int32_t Start(int32_t port);
    int32_t Stop();
    int32_t Send(const void* data, int32_t length, bool force);

private:
    void AcceptLoop();
    void CloseClientLocked();

    Clock clock_;
    std::atomic<bool> stopped_{true};
    int listenSocket_ = -1;
    int clientSocket_ = -1;  // guarded by lock_
    int32_t port_ = 0;
    std::thread acceptThread_;
    std::mutex lock_;
    sockaddr_in peerAddress_{};
    std::atomic<uint32_t> lastSend_;
};

}  // namespace tav
