#pragma once
// The local RTMP server's TCP transport. One io_context run by one I/O thread owns every
// connection: an accept loop, a 100 ms poll tick, and per connection one read and one write
// in flight, the writes from a FIFO queue. Received bytes are cut into packages of the size
// the upper layer asks for (PackageAssembler). What the handling of one read sends (a
// published message to every player) leaves right after that handling, with one system call
// for all connections (SendBatch). Every hook runs on the I/O thread; calls from other
// threads are posted to it and wait for their result.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "client/rtmp/IOCPBuffer.h"
#include "client/rtmp/PackageAssembler.h"
#include "client/rtmp/SendBatch.h"

namespace vela_rtmp {

class CVelaRTMPProtocol;

// Kinds of buffers handed out by AllocateBuffer.
enum IOType : int32_t {
    IOInitialize = 0,
    IORead = 1,
    IOReadCompleted = 2,
    IOWrite = 3,
    IOWriteCompleted = 4,
};

class ClientContext {
public:
    explicit ClientContext(boost::asio::io_context& io) : socket(io) {}

    boost::asio::ip::tcp::socket socket;
    // Running number given at accept, never 0, never reused while the connection lives.
    uint32_t identifier = 0;
    // Bytes the upper layer wants per package; 0 = whatever arrives.
    uint32_t packageSize = 0;
    uint64_t bytesReceived = 0;
    // The upper layer's object for this connection (set by OnContextCreated).
    CVelaRTMPProtocol* protocol = nullptr;
    // Set by the upper layer once the peer has proved it speaks the protocol; a connection
    // that has not within the limit after accept is closed.
    bool established = false;

private:
    friend class IOCPS;
    bool closed = false;
    bool reading = false;
    bool writing = false;
    std::chrono::steady_clock::time_point acceptedAt;
    std::deque<std::vector<uint8_t>> sendQueue;
    // Sent while a read is handled, to leave when it is done (sendQueue is empty then).
    std::vector<uint8_t> corked;
    size_t inFlight = 0;  // queued buffers the write in progress carries
    uint64_t unsent = 0;
    PackageAssembler assembler;
    uint8_t readArea[kIOCPBufferSize];
    std::string name;
};

class IOCPS {
public:
    static constexpr int kMaxConnections = 1201;
    static constexpr uint64_t kMaxUnsentBytes = 64ull << 20;
    static constexpr std::chrono::seconds kEstablishLimit{10};

    IOCPS();
    virtual ~IOCPS();
    IOCPS(const IOCPS&) = delete;
    IOCPS& operator=(const IOCPS&) = delete;

    // Listens on address:port (host byte order; address 0 means 127.0.0.1). Port 0 or less:
    // no listener. False when the listener could not be set up; ShutDown is still needed.
    bool Start(int port, uint32_t address);
    // Listens on a port the system picks (tests); Port() tells which.
    bool StartOnAnyPort(uint32_t address);
    void ShutDown();
    bool IsStarted() const { return started_; }
    int Port() const { return port_.load(); }

    void DisconnectAll();
    void DisconnectClient(ClientContext* context);
    void DisconnectClient(uint32_t identifier);

    // Queue bytes on a connection. False when it is unknown or closed.
    bool ASend(uint32_t identifier, std::vector<uint8_t> bytes);
    bool ASend(uint32_t identifier, const CIOCPBuffer& buffer);
    bool ASendToContext(ClientContext* context, std::vector<uint8_t> bytes);
    // On the I/O thread the socket takes the bytes straight from the caller; only what it
    // does not take at once is copied into the queue.
    bool ASendToContext(ClientContext* context, const uint8_t* data, size_t size);

    int ClientCount() const { return clientCount_.load(); }

    // Runs fn on the I/O thread and waits; runs it at once on the I/O thread itself or when
    // no I/O thread runs.
    void RunOnIoThread(const std::function<void()>& fn);
    // Queues fn for the I/O thread without waiting; false (fn dropped) when none runs.
    bool Post(std::function<void()> fn);
    bool OnIoThread() const { return std::this_thread::get_id() == ioThreadId_.load(); }

    static std::string ErrorCodeToText(int code);
    std::string GetClientName(const ClientContext& context) const;

    virtual void Log(const std::string& text);

protected:
    virtual void OnShutdown() {}
    virtual void OnPollTick() {}
    virtual void OnClientConnected(ClientContext*) {}
    virtual void OnContextCreated(ClientContext*) {}
    virtual void OnClientDisconnected(ClientContext*) {}
    virtual void OnDataReceived(CIOCPBuffer&, uint32_t, ClientContext*) {}
    virtual void OnContextReleased(ClientContext*) {}
    virtual void OnDataSent(ClientContext*, uint32_t) {}
    virtual void OnAllClientsDisconnected() {}


private:
    using ContextPtr = std::shared_ptr<ClientContext>;

    bool StartListener(int port, uint32_t address);
    void StartIoThread();
    void Accept();
    void AcceptIncoming(boost::asio::ip::tcp::socket socket);
    void Read(const ContextPtr& context);
    void OnReadCompleted(const ContextPtr& context, const boost::system::error_code& error, size_t size);
    // Sends what the read just handled left with each connection.
    void FlushCorked();
    void Write(const ContextPtr& context);
    // owned, when given, holds the same bytes as data and is moved into the queue.
    bool QueueSend(ClientContext* context, const uint8_t* data, size_t size, std::vector<uint8_t>* owned);
    void PollTick();
    void Disconnect(const ContextPtr& context);
    void CloseHard(boost::asio::ip::tcp::socket& socket);
    ContextPtr Find(uint32_t identifier) const;
    uint32_t NextIdentifier();

    std::unique_ptr<boost::asio::io_context> io_;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    std::unique_ptr<boost::asio::steady_timer> pollTimer_;
    std::unique_ptr<boost::asio::steady_timer> acceptPause_;
    std::thread ioThread_;
    std::atomic<std::thread::id> ioThreadId_{};
    // Guards io_ against a shut-down while another thread posts to it.
    std::mutex ioLock_;
    bool ioRunning_ = false;

    std::map<uint32_t, ContextPtr> clients_;
    bool corking_ = false;  // a read is being handled
    std::vector<ContextPtr> corkedContexts_;
    std::vector<ContextPtr> sentContexts_;
    std::unique_ptr<SendBatch> batch_;
    std::atomic<int> clientCount_{0};
    uint32_t lastIdentifier_ = 0;
    bool started_ = false;
    bool accepting_ = false;
    std::atomic<bool> shutdown_{false};
    std::atomic<int> port_{0};
    uint32_t address_ = 0;
};

}  // namespace vela_rtmp
