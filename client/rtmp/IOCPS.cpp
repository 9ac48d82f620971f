/*
 * Runs a TCP server, or a client without a listener, on one Boost.Asio io_context driven by a
 * single I/O thread. Accepted sockets become ClientContext objects kept in clients_ by identifier,
 * and received bytes go through each context's assembler into OnDataReceived. Sends from any
 * thread are carried onto the I/O thread by RunOnIoThread. QueueSend then writes straight to the
 * socket, corks bytes while a read is being handled, or queues them for the gathered writes of
 * Write. A poll timer drops clients that never become established. ShutDown, which the destructor
 * also runs, tears the loop down and must not be called on the I/O thread.
 */
#include "client/rtmp/IOCPS.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <future>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "client/base/VelaTavBaseLog.h"
#include "client/rtmp/Variant.h"
#include "platform/CrashReport.h"

namespace vela_rtmp {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(100);
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// Descriptors are the limit of a server of 1201 connections, not memory.
void RaiseFileLimit() {
    // Raises the soft descriptor limit to the hard limit. A failing call is ignored, and the
    // server keeps running with the old limit.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// These are the errors a normal close or a peer hang-up produces. The read and write handlers
// still disconnect on them but do not log them as errors.
bool QuietError(const boost::system::error_code& error) {
    return error == asio::error::operation_aborted || error == asio::error::eof ||
           error == asio::error::connection_reset || error == asio::error::connection_aborted ||
           error == asio::error::broken_pipe || error == asio::error::not_socket ||
           error == asio::error::bad_descriptor;
}

}  // namespace

IOCPS::IOCPS() = default;

IOCPS::~IOCPS() { ShutDown(); }

void IOCPS::Log(const std::string& text) { TavLogText(text); }

// Codes outside this list fall back to strerror.
std::string IOCPS::ErrorCodeToText(int code) {
    switch (code) {
        case EINTR: return "WSAEINTR\tA blocking call was interrupted.";
        case EFAULT: return "WSAEFAULT\tA bad address was given.";
        case EINVAL: return "WSAEINVAL\tAn invalid argument was supplied.";
        case EWOULDBLOCK: return "WSAEWOULDBLOCK\tThe operation would block.";
        case EINPROGRESS: return "WSAEINPROGRESS\tA blocking operation is in progress.";
        case ENOTSOCK: return " WSAENOTSOCK\tThe descriptor s is not a socket.";
        case EMSGSIZE:
            return " WSAENOTSOCK\t\tThe message was too large to fit into the specified buffer and was truncated.";
        case EOPNOTSUPP: return "WSAEOPNOTSUPP\tThe operation is not supported.";
        case ENETDOWN: return "WSAENETDOWN\tThe network subsystem has failed.";
        case ENETRESET: return "WSAENETRESET\tThe connection was broken by a network reset.";
        case ECONNABORTED: return "WSAECONNABORTED\tThe connection was aborted.";
        case ECONNRESET: return "WSAECONNRESET Connection dropped..";
        case ENOTCONN: return "WSAENOTCONN\tThe socket is not connected.";
        case ESHUTDOWN: return "WSAESHUTDOWN\tThe socket has been shut down.";
        case ETIMEDOUT: return "WSAETIMEDOUT\tThe connection timed out.";
        default: return std::strerror(code);
    }
}

std::string IOCPS::GetClientName(const ClientContext& context) const {
    boost::system::error_code error;
    const tcp::endpoint peer = context.socket.remote_endpoint(error);
    if (error) return std::string();
    return FormatText("%d>%s_%d", static_cast<int32_t>(context.identifier), peer.address().to_string().c_str(),
                      peer.port());
}

// A zero address means loopback. A port of zero or less starts the loop without a listener. Every
// call refreshes the port, address and accepting_, but once started_ is set the call returns true
// at once and leaves the existing listener and loop as they are.
bool IOCPS::Start(int port, uint32_t address) {
    port_ = port;
    address_ = address ? address : INADDR_LOOPBACK;
    Log("VelaRtmp IOCP Server");
    Log("---------------------------------");
    Log("Starting system..");
    // Resyncs clientCount_ with clients_ on every call, repeated ones included.
    clientCount_ = static_cast<int>(clients_.size());
    accepting_ = true;
    if (started_) return true;
    shutdown_ = false;
    Log(FormatText("Maximum nr of simultaneous connections: %i", kMaxConnections));
    RaiseFileLimit();

    // The concurrency hint of 1 matches the single I/O thread. The work guard keeps run() from
    // returning while no handler is queued, until ShutDown resets it.
    io_ = std::make_unique<asio::io_context>(1);
    work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(io_->get_executor());
    pollTimer_ = std::make_unique<asio::steady_timer>(*io_);
    acceptPause_ = std::make_unique<asio::steady_timer>(*io_);
    Log("Completionport successfully created.");

    bool ok = true;
    if (port > 0) {
        ok = StartListener(port, address_);
        if (ok) Log("Connection listner thread successfully started.");
    }
    started_ = true;
    if (ok) {
        if (port > 0) {
            Log("Server successfully started.");
            Log(FormatText("Waiting for clients on adress: %s, port:%i.",
                           asio::ip::address_v4(address_).to_string().c_str(), port_.load()));
        } else {
            Log("Client successfully started.");
        }
    }
    // The I/O thread starts even when the listener failed, and the return value reports that
    // failure. started_ is already set, so ShutDown still tears the loop down.
    StartIoThread();
    return ok;
}

// Unlike Start, refuses a second start and lets the system pick the port, which StartListener
// reads back into port_.
bool IOCPS::StartOnAnyPort(uint32_t address) {
    address_ = address ? address : INADDR_LOOPBACK;
    Log("VelaRtmp IOCP Server");
    Log("---------------------------------");
    Log("Starting system..");
    if (started_) return false;
    accepting_ = true;
    shutdown_ = false;
    RaiseFileLimit();
    io_ = std::make_unique<asio::io_context>(1);
    work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(io_->get_executor());
    pollTimer_ = std::make_unique<asio::steady_timer>(*io_);
    acceptPause_ = std::make_unique<asio::steady_timer>(*io_);
    const bool ok = StartListener(0, address_);
    started_ = true;
    if (ok) Log(FormatText("Waiting for clients on adress: %s, port:%i.",
                           asio::ip::address_v4(address_).to_string().c_str(), port_.load()));
    StartIoThread();
    return ok;
}

bool IOCPS::StartListener(int port, uint32_t address) {
    boost::system::error_code error;
    acceptor_ = std::make_unique<tcp::acceptor>(*io_);
    const tcp::endpoint endpoint(asio::ip::address_v4(address), static_cast<uint16_t>(port));
    // Each failing step drops the acceptor. Accept checks acceptor_, so it never runs on one that
    // was only partly set up.
    if (acceptor_->open(endpoint.protocol(), error)) {
        Log(FormatText("Could not create listen socket: %s", ErrorCodeToText(error.value()).c_str()));
        acceptor_.reset();
        return false;
    }
    // A program started later (the movie player, the browser's helpers) must not keep the
    // port open after the server has gone.
    ::fcntl(acceptor_->native_handle(), F_SETFD, FD_CLOEXEC);
    // Address reuse lets a restarted server bind the port while old connections to it are still in
    // TIME_WAIT. A failure here is ignored.
    acceptor_->set_option(tcp::acceptor::reuse_address(true), error);
    if (acceptor_->bind(endpoint, error)) {
        Log(FormatText("bind() error : %s", ErrorCodeToText(error.value()).c_str()));
        acceptor_.reset();
        return false;
    }
    if (acceptor_->listen(asio::socket_base::max_listen_connections, error)) {
        Log(FormatText("listen() error: %s", ErrorCodeToText(error.value()).c_str()));
        acceptor_.reset();
        return false;
    }
    // With port 0 this is the port the system chose.
    port_ = acceptor_->local_endpoint(error).port();
    Accept();
    return true;
}

// The first poll wait is queued before run() starts. ioRunning_ is set under ioLock_ before the
// thread exists, so work handed to RunOnIoThread is posted from then on. ioThreadId_ is written
// only inside the thread.
void IOCPS::StartIoThread() {
    PollTick();
    std::lock_guard<std::mutex> lock(ioLock_);
    ioRunning_ = true;
    ioThread_ = std::thread([this] {
        tav::CrashReportThreadScope crashScope;
        ioThreadId_ = std::this_thread::get_id();
        io_->run();
        ioThreadId_ = std::thread::id();
    });
}

// Runs fn before returning: directly when no I/O thread runs or when already on it, otherwise
// posted as a packaged task and waited for. The wait checks every 100 ms whether the loop has
// stopped, so the caller cannot hang on a task that will never run; in that case, and when
// shutdown_ is already set, fn does not run at all.
void IOCPS::RunOnIoThread(const std::function<void()>& fn) {
    std::future<void> done;
    {
        std::unique_lock<std::mutex> lock(ioLock_);
        if (!ioRunning_ || OnIoThread()) {
            lock.unlock();
            fn();
            return;
        }
        if (shutdown_) return;  // the I/O thread is ending
        auto task = std::make_shared<std::packaged_task<void()>>(fn);
        done = task->get_future();
        asio::post(*io_, [task] { (*task)(); });
    }
    // The I/O thread may end before it runs the task (shut-down from another thread).
    while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        std::lock_guard<std::mutex> lock(ioLock_);
        if (!ioRunning_ || io_->stopped()) return;
    }
}

// Unlike RunOnIoThread, queues fn and returns at once. It returns false, dropping fn, when no loop
// runs or shut-down has begun.
bool IOCPS::Post(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(ioLock_);
    if (!ioRunning_ || shutdown_) return false;
    asio::post(*io_, std::move(fn));
    return true;
}

// Refused on the I/O thread because it joins that thread. The order matters. First the timers are
// cancelled and every client is disconnected on the loop, so the hooks run on the I/O thread. Then
// the loop is stopped and joined. Only then are the acceptor and any remaining contexts closed
// from this thread, when no handler can run at the same time.
void IOCPS::ShutDown() {
    if (!started_) return;
    if (OnIoThread()) {
        Log("ShutDown called on the I/O thread: refused");
        return;
    }
    Log("Shutdown initialized.");
    RunOnIoThread([this] {
        pollTimer_->cancel();
        acceptPause_->cancel();
        accepting_ = false;
        Log("Disconnecting all the Connections...");
        DisconnectAll();
        OnShutdown();
    });
    Log("Sending shutdown signal to IO worker threads.");
    {
        std::lock_guard<std::mutex> lock(ioLock_);
        // shutdown_ is set under ioLock_, so Post and RunOnIoThread stop queueing before stop() is
        // called.
        shutdown_ = true;
        work_.reset();
        io_->stop();
    }
    if (ioThread_.joinable()) ioThread_.join();
    {
        std::lock_guard<std::mutex> lock(ioLock_);
        ioRunning_ = false;
    }
    Log("Closing Completion port..");
    if (acceptor_) {
        Log("Closing listner thread.");
        boost::system::error_code ignored;
        acceptor_->close(ignored);
    }
    Log("Deallocate memory used for Clients. \n");
    // Contexts still here are closed hard without the disconnect hooks.
    for (auto& [id, context] : clients_) {
        CloseHard(context->socket);
        context->closed = true;
        Log(FormatText("Removed Client=%s.", context->name.c_str()));
    }
    clients_.clear();
    clientCount_ = 0;
    accepting_ = false;
    acceptor_.reset();
    pollTimer_.reset();
    acceptPause_.reset();
    // Destroys the handlers still queued, and with them the last references to contexts.
    io_.reset();
    Log("Deallocate memory used for Buffers. \n");
    started_ = false;
}

// Each completion arms Accept again, so one accept is outstanding at a time. The chain ends on
// shut-down, on cancellation or when the acceptor is closed.
void IOCPS::Accept() {
    if (!acceptor_ || shutdown_) return;
    acceptor_->async_accept([this](const boost::system::error_code& error, tcp::socket socket) {
        if (shutdown_ || error == asio::error::operation_aborted || !acceptor_ || !acceptor_->is_open()) return;
        if (error) {
            if (error == asio::error::no_descriptors || error.value() == ENFILE || error == asio::error::no_buffer_space ||
                error == asio::error::no_memory) {
                // Out of descriptors: accepting at once would spin; try again later.
                Log(FormatText("Wsaaccept() error: %s", ErrorCodeToText(error.value()).c_str()));
                acceptPause_->expires_after(kAcceptPause);
                acceptPause_->async_wait([this](const boost::system::error_code& e) {
                    if (!e) Accept();
                });
                return;
            }
            Log(FormatText("Wsaaccept() error: %s", ErrorCodeToText(error.value()).c_str()));
        } else {
            Log("IOCP new Client Accept");
            ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
            AcceptIncoming(std::move(socket));
        }
        Accept();
    });
}

// Linger on with a zero timeout makes close reset the connection at once instead of draining
// unsent data, so a dropped client frees its descriptor immediately.
void IOCPS::CloseHard(tcp::socket& socket) {
    if (!socket.is_open()) return;
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

// Skips 0, which ASend treats as no client, and any identifier still in clients_ after the counter
// wraps. Example: from 0xFFFFFFFF the increment wraps to 0, which is skipped, giving 1 unless
// client 1 is still connected.
uint32_t IOCPS::NextIdentifier() {
    do {
        ++lastIdentifier_;
    } while (lastIdentifier_ == 0 || clients_.count(lastIdentifier_));
    return lastIdentifier_;
}

void IOCPS::AcceptIncoming(tcp::socket socket) {
    // A socket accepted after shut-down began, while accepting_ is false, or beyond
    // kMaxConnections is reset instead of served.
    if (shutdown_ || !accepting_) {
        CloseHard(socket);
        return;
    }
    if (static_cast<int>(clients_.size()) >= kMaxConnections) {
        CloseHard(socket);
        Log("Maximum number of Connection is reached. ");
        return;
    }
    const int one = 1;
    // Nagle's delay is switched off so small RTMP chunks leave at once. A socket that refuses the
    // option is dropped.
    if (setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
        Log(FormatText("setsockopt() error: %s", ErrorCodeToText(errno).c_str()));
        CloseHard(socket);
        return;
    }
    auto context = std::make_shared<ClientContext>(*io_);
    context->socket = std::move(socket);
    context->identifier = NextIdentifier();
    context->acceptedAt = std::chrono::steady_clock::now();
    context->name = GetClientName(*context);
    // OnContextCreated runs before the context is in clients_, and OnClientConnected runs after
    // it. QueueSend needs the map entry, so only the second hook can send to the client.
    OnContextCreated(context.get());
    clients_.emplace(context->identifier, context);
    clientCount_ = static_cast<int>(clients_.size());
    OnClientConnected(context.get());
    Read(context);
}

// The reading flag keeps one receive outstanding per connection; each completion clears it and
// arms the next one through Read. The lambda's copy of context keeps the object alive until the
// receive finishes.
void IOCPS::Read(const ContextPtr& context) {
    if (context->closed || context->reading) return;
    context->reading = true;
    context->socket.async_read_some(
        asio::buffer(context->readArea, sizeof context->readArea),
        [this, context](const boost::system::error_code& error, size_t size) { OnReadCompleted(context, error, size); });
}

void IOCPS::OnReadCompleted(const ContextPtr& context, const boost::system::error_code& error, size_t size) {
    context->reading = false;
    if (context->closed || shutdown_) return;
    // A zero-byte read is end of stream. It and any error end the connection.
    if (error || size == 0) {
        if (error && !QuietError(error)) Log(ErrorCodeToText(error.value()));
        const std::string text = error.category() == boost::system::system_category() ? ErrorCodeToText(error.value())
                                                                                      : error.message();
        Log(FormatText("Disconnection in OnReadCompleted (dwIoSize == 0||pOverlapBuff==NULL) errcode: %s",
                       text.c_str()));
        Disconnect(context);
        return;
    }
    context->bytesReceived += size;
    ClientContext* raw = context.get();
    // While corking_ is set, sends made by OnDataReceived are gathered per connection instead of
    // written one by one. FlushCorked then sends every connection's gathered bytes in one batch.
    corking_ = true;
    // The assembler may call back once for each complete package in this read, or not at all. The
    // closed check stops delivery of the remaining packages once a handler has disconnected the
    // client.
    const auto result = context->assembler.Feed(context->readArea, static_cast<uint32_t>(size), context->packageSize,
                                                [this, raw](CIOCPBuffer& package, uint32_t n) {
                                                    if (!raw->closed) OnDataReceived(package, n, raw);
                                                });
    corking_ = false;
    FlushCorked();
    // Packages completed earlier in this same read have already been handled when SizeTooLarge
    // ends the connection.
    if (result == PackageAssembler::Result::SizeTooLarge && !context->closed) {
        Log(FormatText("Messagesize error: %s", context->name.c_str()));
        Disconnect(context);
        return;
    }
    // Arming the next receive only after processing keeps packages in order; Read returns at once
    // for a closed context.
    Read(context);
}

// Waits until the I/O thread has handled the send. Identifier 0 never matches a client. The vector
// is handed over by pointer, so bytes the socket does not take at once are moved into the queue
// instead of copied again.
bool IOCPS::ASend(uint32_t identifier, std::vector<uint8_t> bytes) {
    bool sent = false;
    RunOnIoThread([&] {
        if (identifier == 0) return;
        ContextPtr context = Find(identifier);
        if (context) sent = QueueSend(context.get(), bytes.data(), bytes.size(), &bytes);
    });
    return sent;
}

bool IOCPS::ASend(uint32_t identifier, const CIOCPBuffer& buffer) {
    return ASend(identifier, std::vector<uint8_t>(buffer.Data(), buffer.Data() + buffer.Used()));
}

// QueueSend only sends when this pointer is still the context registered under its identifier and
// is not closed.
bool IOCPS::ASendToContext(ClientContext* raw, std::vector<uint8_t> bytes) {
    if (!OnIoThread()) {
        bool sent = false;
        RunOnIoThread([&] { sent = QueueSend(raw, bytes.data(), bytes.size(), &bytes); });
        return sent;
    }
    return QueueSend(raw, bytes.data(), bytes.size(), &bytes);
}

// The caller keeps ownership of data, so any bytes left unsent are copied into the queue. The call
// waits for the I/O thread, so data must stay valid only until it returns.
bool IOCPS::ASendToContext(ClientContext* raw, const uint8_t* data, size_t size) {
    if (!OnIoThread()) {
        bool sent = false;
        RunOnIoThread([&] { sent = QueueSend(raw, data, size, nullptr); });
        return sent;
    }
    return QueueSend(raw, data, size, nullptr);
}

// unsent counts the bytes accepted but not yet written, this call's included, so a peer that reads
// nothing is dropped once it passes kMaxUnsentBytes. The bytes then take one of three paths:
// corked while a read is being handled, written directly when nothing is pending, or queued for
// Write. The checks on writing and sendQueue keep the bytes in order.
bool IOCPS::QueueSend(ClientContext* raw, const uint8_t* data, size_t size, std::vector<uint8_t>* owned) {
    if (!raw || !started_ || shutdown_) return false;
    auto it = clients_.find(raw->identifier);
    if (it == clients_.end() || it->second.get() != raw || raw->closed) return false;
    if (size == 0) return true;
    raw->unsent += size;
    if (raw->unsent > kMaxUnsentBytes) {
        // A peer that does not read would make the queue grow without end.
        Log(FormatText("Client %s: more than %llu bytes unsent, disconnecting", raw->name.c_str(),
                       static_cast<unsigned long long>(kMaxUnsentBytes)));
        ContextPtr context = it->second;
        Disconnect(context);
        return false;
    }
    size_t taken = 0;
    // Corking is used only when nothing is pending, so corked bytes never overtake queued ones. A
    // connection joins corkedContexts_ once, with its first corked send.
    if (corking_ && !raw->writing && raw->sendQueue.empty()) {
        if (raw->corked.empty()) corkedContexts_.push_back(it->second);
        raw->corked.insert(raw->corked.end(), data, data + size);
        return true;
    }
    if (!raw->writing && raw->sendQueue.empty()) {
        // Nothing waits: try the socket at once and queue only what it does not take.
        const ssize_t n = ::send(raw->socket.native_handle(), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n == static_cast<ssize_t>(size)) {
            raw->unsent -= size;
            OnDataSent(raw, static_cast<uint32_t>(n));
            return true;
        }
        // Example: the socket takes 600 of 1000 bytes. unsent drops by 600, and the remaining 400
        // are queued for Write.
        if (n > 0) {
            raw->unsent -= static_cast<size_t>(n);
            taken = static_cast<size_t>(n);
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            if (errno != EPIPE && errno != ECONNRESET)
                Log(FormatText("Error in OnWrite..: %s\n", ErrorCodeToText(errno).c_str()));
            ContextPtr context = it->second;
            Disconnect(context);
            return false;
        }
    }
    // Owned bytes lose the prefix the socket took and are then moved into the queue without a
    // second copy.
    if (owned) {
        owned->erase(owned->begin(), owned->begin() + static_cast<std::ptrdiff_t>(taken));
        raw->sendQueue.push_back(std::move(*owned));
    } else {
        raw->sendQueue.emplace_back(data + taken, data + size);
    }
    if (!raw->writing) Write(it->second);
    return true;
}

// Sends every corked buffer in one batch call, then works out per connection what was taken. Each
// result is a byte count or a negated errno, such as -EAGAIN.
void IOCPS::FlushCorked() {
    if (corkedContexts_.empty()) return;
    if (!batch_) batch_ = std::make_unique<SendBatch>();
    sentContexts_.clear();
    // A connection closed while corked loses its corked bytes. The others move to sentContexts_,
    // so corkedContexts_ is empty before any hook runs.
    for (ContextPtr& context : corkedContexts_) {
        if (context->closed)
            context->corked.clear();
        else
            sentContexts_.push_back(std::move(context));
    }
    corkedContexts_.clear();
    for (const ContextPtr& context : sentContexts_)
        batch_->Add(context->socket.native_handle(), context->corked.data(), context->corked.size());
    batch_->Flush();
    // First every connection's state, then the hooks: a hook that sends finds each
    // connection's rest already queued.
    const std::vector<ssize_t>& results = batch_->Results();
    for (size_t i = 0; i < sentContexts_.size(); ++i) {
        ClientContext& context = *sentContexts_[i];
        const ssize_t n = results[i];
        const size_t taken = n > 0 ? static_cast<size_t>(n) : 0;
        context.unsent -= taken;
        // The rest is queued after a partial send or a transient error. After a hard error it is
        // dropped, and the connection is closed below. Example: 500 corked, 200 sent gives 300
        // queued and unsent lower by 200.
        if (taken < context.corked.size() && (n >= 0 || n == -EAGAIN || n == -EWOULDBLOCK || n == -EINTR))
            context.sendQueue.emplace_back(context.corked.begin() + static_cast<std::ptrdiff_t>(taken),
                                           context.corked.end());
        context.corked.clear();
    }
    for (size_t i = 0; i < sentContexts_.size(); ++i) {
        const ContextPtr& context = sentContexts_[i];
        const ssize_t n = results[i];
        if (context->closed) continue;
        if (n < 0 && n != -EAGAIN && n != -EWOULDBLOCK && n != -EINTR) {
            if (n != -EPIPE && n != -ECONNRESET)
                Log(FormatText("Error in OnWrite..: %s\n", ErrorCodeToText(static_cast<int>(-n)).c_str()));
            Disconnect(context);
            continue;
        }
        if (n > 0) OnDataSent(context.get(), static_cast<uint32_t>(n));
        if (!context->sendQueue.empty()) Write(context);
    }
    sentContexts_.clear();
}

// One gathered async_write covers up to kMaxGather queued buffers, and inFlight remembers how many
// because QueueSend may append more meanwhile. On completion exactly those buffers are popped and
// unsent drops by their sizes. Write then starts again for anything queued in the meantime.
void IOCPS::Write(const ContextPtr& context) {
    if (context->closed || context->writing || context->sendQueue.empty()) return;
    context->writing = true;
    // Everything queued goes out in one gathered write.
    constexpr size_t kMaxGather = 64;
    context->inFlight = std::min(context->sendQueue.size(), kMaxGather);
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(context->inFlight);
    for (size_t i = 0; i < context->inFlight; ++i) buffers.emplace_back(asio::buffer(context->sendQueue[i]));
    asio::async_write(context->socket, buffers, [this, context](const boost::system::error_code& error, size_t size) {
        context->writing = false;
        if (context->closed || shutdown_) return;
        if (error) {
            if (!QuietError(error)) Log(FormatText("Error in OnWrite..: %s\n", ErrorCodeToText(error.value()).c_str()));
            Disconnect(context);
            return;
        }
        for (size_t i = 0; i < context->inFlight; ++i) {
            context->unsent -= context->sendQueue.front().size();
            context->sendQueue.pop_front();
        }
        context->inFlight = 0;
        OnDataSent(context.get(), static_cast<uint32_t>(size));
        Write(context);
    });
}

// Arms itself again every kPollInterval until it is cancelled or shut-down begins. OnPollTick runs
// first, then clients without an established handshake past kEstablishLimit are dropped. They are
// collected first because Disconnect erases entries from clients_.
void IOCPS::PollTick() {
    if (!pollTimer_) return;
    pollTimer_->expires_after(kPollInterval);
    pollTimer_->async_wait([this](const boost::system::error_code& error) {
        if (error || shutdown_) return;
        OnPollTick();
        const auto now = std::chrono::steady_clock::now();
        std::vector<ContextPtr> late;
        for (auto& [id, context] : clients_)
            if (!context->established && now - context->acceptedAt > kEstablishLimit) late.push_back(context);
        for (auto& context : late) {
            // A client that never finishes its handshake would hold a slot for ever.
            Log(FormatText("Client %s: no handshake within %lld s, disconnecting", context->name.c_str(),
                           static_cast<long long>(kEstablishLimit.count())));
            Disconnect(context);
        }
        PollTick();
    });
}

IOCPS::ContextPtr IOCPS::Find(uint32_t identifier) const {
    auto it = clients_.find(identifier);
    return it == clients_.end() ? nullptr : it->second;
}

void IOCPS::DisconnectAll() {
    // The map is copied first because Disconnect erases from it. OnAllClientsDisconnected runs
    // after the last client's hooks.
    RunOnIoThread([this] {
        std::vector<ContextPtr> all;
        for (auto& [id, context] : clients_) all.push_back(context);
        for (auto& context : all) {
            Log("DisconnectAll");
            Disconnect(context);
        }
        OnAllClientsDisconnected();
    });
}

void IOCPS::DisconnectClient(ClientContext* raw) {
    // Looks the pointer up instead of dereferencing it, so a pointer to a context already removed
    // is ignored.
    RunOnIoThread([this, raw] {
        for (auto& [id, context] : clients_)
            if (context.get() == raw) {
                ContextPtr keep = context;
                Disconnect(keep);
                return;
            }
    });
}

void IOCPS::DisconnectClient(uint32_t identifier) {
    RunOnIoThread([this, identifier] {
        if (ContextPtr context = Find(identifier)) Disconnect(context);
    });
}

// The closed flag makes this run once per context, and it is set first so that handlers reached
// during the hooks return early. The map entry is erased only while it still points to this
// context. The socket is still open during OnClientDisconnected; after that it is reset, unsent is
// cleared and the assembler reset before OnContextReleased. The caller's ContextPtr keeps the
// object alive throughout.
void IOCPS::Disconnect(const ContextPtr& context) {
    if (context->closed) return;
    const int id = static_cast<int>(context->identifier);
    // Only the low 32 bits of the address, used to tell contexts apart in the log.
    const unsigned identity = static_cast<unsigned>(reinterpret_cast<uintptr_t>(context.get()));
    TavLog("Client %i, Disconnected,begin\r\n", id);
    context->closed = true;
    auto it = clients_.find(context->identifier);
    if (it != clients_.end() && it->second == context) {
        clients_.erase(it);
        clientCount_ = static_cast<int>(clients_.size());
        TavLog("Client %i, Disconnected %x. remove from map\r\n", id, identity);
    }
    TavLog("Client %i, Disconnected %x.\r\n", id, identity);
    OnClientDisconnected(context.get());
    TavLog("Client %i, Disconnected %x. end\r\n", id, identity);
    CloseHard(context->socket);
    context->unsent = 0;
    context->assembler.Reset();
    OnContextReleased(context.get());
}

}  // namespace vela_rtmp
