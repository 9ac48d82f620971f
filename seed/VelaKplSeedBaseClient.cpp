/*
 * Client that opens a TCP connection to a seed server, registers with the MD5 digest of an id, and
 * then streams data for one channel. ConnectAndRegister starts a receiver thread, which reads
 * frames, records replies in atomics, wakes waiters and sends heartbeats, and a sender thread,
 * which drains a FIFO of queued items into data frames. Control calls use Request, which retries
 * until the receiver reports the awaited reply, or SendNoReply. SendFrame lets one frame at a time
 * onto the socket, whichever of the three threads calls it. Queued items come from a fixed pool,
 * so a full pool drops data. Disconnect joins both threads before closing the socket.
 */
#include "seed/VelaKplSeedBaseClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "common/MD5.h"
#include "platform/Random.h"

namespace tav {

namespace {

int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Wall-clock milliseconds since 1970, cut to 32 bits as the server expects.
uint32_t WallMs() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // Wraps about every 49.7 days (2^32 ms).
    return static_cast<uint32_t>(ms);
}

}  // namespace

CVelaKplSeedBaseClient::CVelaKplSeedBaseClient() = default;

// Disconnect returns at once if there is no connection, so this also covers a client already
// stopped.
CVelaKplSeedBaseClient::~CVelaKplSeedBaseClient() { Disconnect(); }

bool CVelaKplSeedBaseClient::ConnectAndRegister(const char* ip, int32_t port, const char* id) {
    // A second registration is refused while one is active.
    if (registered_.load()) {
        lastError_ = "存在已注册信息";
        return false;
    }
    if (!ip || !*ip) {
        lastError_ = "IP信息不能为空";
        return false;
    }
    if (!id || !*id) {
        lastError_ = "用户ID为空";
        return false;
    }
    // Still connected after the server refused us during the session: end those threads
    // before a new connection gets its own.
    Disconnect();
    // Zeroed only now: while connected the sender thread owns the counters.
    std::fill(std::begin(streamCounters_), std::end(streamCounters_), 0);

    seedId_ = id;
    serverIp_ = ip;
    serverPort_ = port;
    // The random starting value makes each connection begin its request sequence numbers
    // elsewhere.
    SeedRandom(static_cast<unsigned>(std::time(nullptr)));
    sequence_.store(static_cast<uint16_t>(Random15()));

    // On failure no thread exists and connected_ stays false; Connect has set lastError_.
    if (!Connect()) return false;

    // Reset before the threads start, since both threads and QueueData read these.
    calls_ = 0;
    drops_ = 0;
    windowStartSec_ = SteadyMs() / 1000;
    rate_ = 0;
    lastHeartbeatMs_ = SteadyMs();
    stop_ = false;
    closing_ = false;
    closeDeadline_ = 0;
    replyEvent_.Reset();
    sendEvent_.Reset();

    // The 16 raw MD5 bytes go into digest_, which every control payload carries; the min guards
    // the copy.
    MD5 md5(seedId_);
    const std::string raw = md5.raw_digest();
    std::memcpy(digest_.data(), raw.data(), std::min(raw.size(), digest_.size()));
    idDigestText_ = md5.hex_digest();

    // connected_ is still false here, so Disconnect would do nothing. Cleanup is done by hand:
    // shutdown wakes the receiver, the event wakes the sender, and only threads that started are
    // joined before the close.
    try {
        receiver_ = std::thread(&CVelaKplSeedBaseClient::ReceiverLoop, this);
        sender_ = std::thread(&CVelaKplSeedBaseClient::SenderLoop, this);
    } catch (const std::system_error&) {
        stop_ = true;
        int fd = socket_.exchange(-1);
        shutdown(fd, SHUT_RDWR);
        sendEvent_.Set();
        if (receiver_.joinable()) receiver_.join();
        if (sender_.joinable()) sender_.join();
        close(fd);
        lastError_ = "创建线程失败";
        return false;
    }
    // Set only once both threads run, so from here on Disconnect joins them.
    connected_ = true;
    // The pool is filled before registration, and QueueData accepts data only after registration.
    RefillPool();

    // Each try uses a fresh sequence number. Success is registerReply_ becoming kAccepted, while
    // kRefused ends that try's wait early.
    const bool ok = Request(
        seed::kRegister, [this](uint16_t seq) { return seed::RegisterPayload(seq, digest_); }, registerReply_,
        kAccepted, kRefused);
    if (!ok) {
        lastError_ = "未能收到注册确认信息";
        Disconnect();
    }
    // The receiver sets registered_ before kAccepted, so this is true whenever ok is. After a
    // failure, Disconnect has cleared it.
    return registered_.load();
}

bool CVelaKplSeedBaseClient::Connect() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        lastError_ = "创建SOCKET错误";
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(serverPort_));
    // Only a numeric IPv4 address is accepted; there is no name lookup.
    bool ok = inet_pton(AF_INET, serverIp_.c_str(), &addr.sin_addr) == 1;
    if (ok) {
        // Non-blocking so that the wait is ours to bound.
        const int flags = fcntl(fd, F_GETFL);
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        int r = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        // An immediate success skips the wait.
        if (r != 0 && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int err = 0;
            socklen_t len = sizeof err;
            r = -1;
            // poll reports writable both on success and on a failed connect; SO_ERROR tells them
            // apart. A timeout leaves r at -1.
            if (poll(&p, 1, kConnectTimeoutMs) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
                err == 0) {
                r = 0;
            }
        }
        ok = r == 0;
        // Blocking mode is restored; SendFrame asks for non-blocking per call instead.
        fcntl(fd, F_SETFL, flags);
    }
    if (!ok) {
        close(fd);
        lastError_ = "网络连接失败";
        return false;
    }
    int one = 1;
    // Small frames go out without Nagle's delay.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    socket_ = fd;
    return true;
}

void CVelaKplSeedBaseClient::Disconnect() {
    // Makes a second call, for example from the destructor after a stop, do nothing.
    if (!connected_.load()) return;
    stop_ = true;
    const int fd = socket_.load();
    // Wakes a receive or a send that is blocked on the socket.
    shutdown(fd, SHUT_RDWR);
    sendEvent_.Set();
    // Both threads must be gone before close, or they could touch a descriptor number already
    // reused.
    receiver_.join();
    sender_.join();
    registered_ = false;
    // A new connection has no channel yet.
    channelRegistered_ = false;
    socket_ = -1;  // both threads have ended; only this thread sends now
    // Otherwise the next connection's sends would be cut off by the old close deadline.
    closeDeadline_ = 0;
    close(fd);
    {
        std::lock_guard lock(queueLock_);
        // Queued and pooled items are freed; QueueData refuses until the next registration, which
        // refills the pool.
        queue_.clear();
    }
    {
        std::lock_guard lock(poolLock_);
        pool_.clear();
    }
    // Only the sender thread touches the samples otherwise, so clearing after the join needs no
    // lock.
    rateSamples_.clear();
    connected_ = false;
}

// The two locks are taken one after the other, never together.
void CVelaKplSeedBaseClient::RefillPool() {
    {
        std::lock_guard lock(queueLock_);
        queue_.clear();
    }
    std::lock_guard lock(poolLock_);
    pool_.clear();
    for (int i = 0; i < kPoolItems; ++i) {
        auto item = std::make_unique<SendItem>();
        item->data.resize(kItemCapacity);
        pool_.push_back(std::move(item));
    }
}

bool CVelaKplSeedBaseClient::SendFrame(uint8_t type, const uint8_t* payload, size_t n) {
    const seed::FrameHead head = seed::MakeFrameHead(type, n);
    int64_t deadline = SteadyMs() + kSendTimeoutMs;
    // During a stop, the close deadline caps every wait.
    if (const int64_t close = closeDeadline_.load(); close != 0) deadline = std::min(deadline, close);
    {
        std::unique_lock lock(sendMutex_);
        const auto until = std::chrono::steady_clock::time_point(std::chrono::milliseconds(deadline));
        // Waits for the sending turn so frames from the receiver, the sender and control calls
        // never interleave on the wire. It fails if the turn does not come before the deadline.
        if (!sendIdle_.wait_until(lock, until, [this] { return !sending_; })) return false;
        sending_ = true;
    }
    // Gives the turn back on every return path and wakes one waiter.
    struct Turn {
        CVelaKplSeedBaseClient* self;
        ~Turn() {
            {
                std::lock_guard lock(self->sendMutex_);
                self->sending_ = false;
            }
            self->sendIdle_.notify_one();
        }
    } turn{this};
    const int fd = socket_.load();
    if (fd < 0) return false;
    // One sendmsg writes the length, the type and the payload together.
    iovec iov[3] = {{const_cast<uint8_t*>(head.data()), 2},
                    {const_cast<uint8_t*>(head.data() + 2), 1},
                    {const_cast<uint8_t*>(payload), n}};
    size_t first = 0;
    while (first < 3) {
        msghdr msg{};
        msg.msg_iov = iov + first;
        msg.msg_iovlen = 3 - first;
        // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE. MSG_DONTWAIT leaves all
        // waiting to the bounded poll below.
        ssize_t r = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const int64_t left = deadline - SteadyMs();
            pollfd p{fd, POLLOUT, 0};
            if (left > 0 && poll(&p, 1, static_cast<int>(left)) >= 0) continue;
            // The frame did not go out in time: the server is treated as lost, so the
            // frames after this one fail at once instead of waiting in turn.
            shutdown(fd, SHUT_RDWR);
            return false;
        }
        if (r <= 0) {
            // A frame cut short would garble the stream; nothing after it can be sent.
            if (first > 0 || iov[0].iov_len < 2) shutdown(fd, SHUT_RDWR);
            return false;
        }
        auto left = static_cast<size_t>(r);
        // Skips fully written pieces. For example, 10 bytes sent of a 29-byte payload: the head's
        // 2 and 1 are consumed, and the payload piece advances by 7 with 22 left.
        while (first < 3 && left >= iov[first].iov_len) {
            left -= iov[first].iov_len;
            ++first;
        }
        if (first < 3) {
            iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + left;
            iov[first].iov_len -= left;
        }
    }
    return true;
}

template <class Build>
bool CVelaKplSeedBaseClient::SendNoReply(uint8_t type, Build build) {
    // Up to kRequestTries sends, 100 ms apart. The payload is rebuilt for each try, so SendInfo
    // uses a new sequence number each time.
    for (int i = 0; i < kRequestTries; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (SendFrame(type, build())) return true;
        // Once the close deadline has passed, further tries are pointless.
        if (const int64_t close = closeDeadline_.load(); close != 0 && SteadyMs() >= close) break;
    }
    return false;
}

template <class Build>
bool CVelaKplSeedBaseClient::Request(uint8_t type, Build build, std::atomic<int>& reply, int success, int abandon) {
    for (int i = 0; i < kRequestTries; ++i) {
        // Cleared before sending, so an earlier reply or wake does not count for this try.
        replyEvent_.Reset();
        reply = kNoReply;
        // A failed send moves straight to the next try with no pause.
        if (!SendFrame(type, build(NextSequence()))) continue;
        // Only the awaited reply, received during this try, ends the wait with success;
        // other frames wake us but the wait goes on until the second is over.
        int64_t deadline = SteadyMs() + kReplyTimeoutMs;
        if (const int64_t close = closeDeadline_.load(); close != 0) deadline = std::min(deadline, close);
        for (;;) {
            const int64_t left = deadline - SteadyMs();
            if (left <= 0 || !replyEvent_.Wait(static_cast<int>(left))) break;
            const int r = reply.load();
            if (r == success) return true;
            // Leaves only this try's wait; the outer loop still resends.
            if (r == abandon) break;
        }
    }
    return false;
}

bool CVelaKplSeedBaseClient::SendTime(uint32_t timeMs) {
    return SendNoReply(seed::kTime, [&] { return seed::TimePayload(digest_, timeMs); });
}

bool CVelaKplSeedBaseClient::SendHeartbeat() {
    return SendNoReply(seed::kHeartbeat, [&] { return seed::HeartbeatPayload(digest_); });
}

void CVelaKplSeedBaseClient::SendInfo() {
    if (!registered_.load()) return;
    // Does nothing unless registered.
    SendNoReply(seed::kInfo, [&] { return seed::InfoPayload(NextSequence(), digest_); });
}

bool CVelaKplSeedBaseClient::RegisterChannel(uint32_t channelId) {
    if (!registered_.load()) return false;
    if (channelRegistered_.load()) return true;
    // Stored first so that QueueData tags items with the new channel.
    channelId_ = channelId;
    const bool ok = Request(
        seed::kChannelRegister,
        [&](uint16_t seq) { return seed::ChannelPayload(seed::kChannelRegister, seq, digest_, channelId); },
        channelReply_, kChannelRegistered, kChannelCleared);
    if (!ok) {
        lastError_ = "can't recv register channel success info";
        return false;
    }
    // Time, info and heartbeat follow success; their results do not change the return value.
    SendTime(WallMs());
    SendInfo();
    SendHeartbeat();
    return true;
}

void CVelaKplSeedBaseClient::UnregisterChannel(bool stopping) {
    if (!registered_.load() || !channelRegistered_.load()) return;
    if (stopping) {
        // Data still queued would be dropped by the disconnect anyway; it must not hold
        // up the good-bye, and a stalled server must not hold up the stop.
        closing_ = true;
        // The deadline caps SendFrame and Request waits and stops SendNoReply retries. closing_
        // makes the sender abandon queued and partly sent data.
        closeDeadline_ = SteadyMs() + kCloseBudgetMs;
    }
    // A time of 0 precedes the unregister request.
    SendTime(0);
    const uint32_t channelId = channelId_.load();
    const bool ok = Request(
        seed::kChannelUnregister,
        [&](uint16_t seq) { return seed::ChannelPayload(seed::kChannelUnregister, seq, digest_, channelId); },
        channelReply_, kChannelCleared, -1);
    if (!ok) lastError_ = "can't recv register channel success info";
    // Cleared whether or not the server confirmed.
    channelRegistered_ = false;
}

// ---- receiver ----

void CVelaKplSeedBaseClient::ReceiverLoop() {
    // Read once; socket_ changes only after this thread is joined.
    const int fd = socket_.load();
    uint8_t head[seed::kFrameHeadSize];
    // Sized to the largest payload ReadFrame accepts.
    uint8_t payload[seed::kMaxReceivePayload];
    const seed::StreamRead fromSocket = [fd](uint8_t* buf, size_t n) {
        ssize_t r;
        do r = recv(fd, buf, n, 0);
        while (r < 0 && errno == EINTR);
        return static_cast<long>(r);
    };
    while (!stop_.load()) {
        const int64_t now = SteadyMs();
        // Compared in whole seconds. A heartbeat last sent at 5.0 or 5.9 s goes out again once now
        // reaches 16.0 s, so the gap is just over 10 to 11 s.
        if (now / 1000 > lastHeartbeatMs_ / 1000 + 10) {
            SendHeartbeat();
            lastHeartbeatMs_ = now;
        }
        pollfd p{fd, POLLIN, 0};
        // The 10 ms timeout lets the stop flag and the heartbeat be checked at least that often.
        int r = poll(&p, 1, 10);
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        // No reconnect: a lost or garbled connection ends the receiver.
        size_t n;
        // Blocks until a whole frame is in. After Disconnect's shutdown, recv returns 0 and the
        // loop ends.
        if (!seed::ReadFrame(fromSocket, head, payload, &n)) break;
        // The full length was consumed, so skipping a bad frame keeps the stream aligned.
        if (!seed::CheckByteValid(payload, n)) continue;
        Dispatch(head[2], payload, n);
        // Set after every valid frame; Request rechecks its reply value and keeps waiting
        // otherwise.
        replyEvent_.Set();
    }
}

void CVelaKplSeedBaseClient::Dispatch(uint8_t type, const uint8_t* payload, size_t n) {
    switch (type) {
    case seed::kRegisterReply: OnRegisterReply(payload, n); break;
    case seed::kRegisterRefused: OnRegisterRefused(payload, n); break;
    case seed::kNotice7: OnMessage7(payload, n); break;
    case seed::kNotice9: OnMessage9(payload, n); break;
    case seed::kChannelReply: OnChannelReply(payload, n); break;
    case seed::kChannelClosed: OnChannelClosed(payload, n); break;
    // Other types are read and ignored.
    default: break;
    }
}

int CVelaKplSeedBaseClient::OnRegisterReply(const uint8_t* payload, size_t n) {
    auto reply = seed::ParseRegisterReply(payload, n);
    if (!reply) return -1;
    // Any other status leaves registerReply_ at kNoReply, so the waiting try times out and
    // resends.
    if (seed::Accepted(reply->status)) {
        sourceId_ = reply->sourceId;
        // Set before registerReply_ so a waiter that sees kAccepted also sees registered_.
        registered_ = true;
        registerReply_ = kAccepted;
    }
    return 0;
}

int CVelaKplSeedBaseClient::OnRegisterRefused(const uint8_t*, size_t n) {
    if (n < seed::kRegisterRefusedMin) return -1;
    // Also applies mid-session: QueueData then returns 0 and ConnectAndRegister may run again.
    registered_ = false;
    registerReply_ = kRefused;
    return 0;
}

// Notices 7 and 9 are accepted without effect.
int CVelaKplSeedBaseClient::OnMessage7(const uint8_t*, size_t) { return 0; }
int CVelaKplSeedBaseClient::OnMessage9(const uint8_t*, size_t) { return 0; }

int CVelaKplSeedBaseClient::OnChannelReply(const uint8_t* payload, size_t n) {
    auto status = seed::ParseChannelReply(payload, n);
    if (!status) return -1;
    // Statuses 0 and 1 mean registered; anything else counts as cleared.
    const bool ok = seed::Accepted(*status);
    channelRegistered_ = ok;
    channelReply_ = ok ? kChannelRegistered : kChannelCleared;
    return 0;
}

int CVelaKplSeedBaseClient::OnChannelClosed(const uint8_t*, size_t n) {
    if (n < seed::kChannelReplyMin) return -1;
    channelRegistered_ = false;
    channelReply_ = kChannelCleared;
    return 0;
}

// ---- send queue ----

int32_t CVelaKplSeedBaseClient::QueueData(uint32_t messageNumber, const uint8_t* data, uint16_t length,
                                          uint8_t stream, uint8_t flag) {
    // Unregistered: nothing is queued and 0 is returned.
    if (!registered_.load()) return 0;
    std::unique_ptr<SendItem> item;
    {
        std::lock_guard lock(poolLock_);
        if (!pool_.empty()) {
            item = std::move(pool_.front());
            pool_.pop_front();
        }
        const int64_t nowSec = SteadyMs() / 1000;
        // Counts restart every 3 s, so the statistics cover the current window only.
        if (nowSec - windowStartSec_ >= 3) {
            windowStartSec_ = nowSec;
            calls_ = 0;
            drops_ = 0;
        }
        ++calls_;
        if (!item) {
            ++drops_;
            // A dropped message still reports its length as if it were queued.
            return length;
        }
    }
    // A larger message grows the buffer, which then stays larger in the pool.
    if (item->data.size() < length) item->data.resize(length);
    if (length > 0) std::memcpy(item->data.data(), data, length);
    item->length = length;
    item->stream = stream;
    item->flag = flag;
    // The channel is captured when the item is queued, not when it is sent.
    item->channelId = channelId_.load();
    item->messageNumber = messageNumber;
    {
        std::lock_guard lock(queueLock_);
        queue_.push_back(std::move(item));
    }
    sendEvent_.Set();
    return length;
}

void CVelaKplSeedBaseClient::GetStats(int32_t* acceptedPercent, uint32_t* bytesPerSecond) const {
    {
        std::lock_guard lock(poolLock_);
        const uint32_t calls = calls_.load();
        if (calls > 0 && acceptedPercent) {
            // For example, 40 calls with 10 drops give 75. With no calls, *acceptedPercent is left
            // untouched.
            const uint64_t accepted = calls - std::min(drops_.load(), calls);
            *acceptedPercent = static_cast<int32_t>(accepted * 100 / calls);
        }
    }
    if (bytesPerSecond) *bytesPerSecond = rate_.load();
}

void CVelaKplSeedBaseClient::SenderLoop() {
    while (!stop_.load()) {
        std::unique_ptr<SendItem> item;
        {
            std::lock_guard lock(queueLock_);
            if (!queue_.empty()) {
                item = std::move(queue_.front());
                queue_.pop_front();
            }
        }
        if (item && closing_.load()) item->length = 0;  // given up, back to the pool
        if (!item) {
            // Auto-reset: a set that came after the queue was found empty is kept.
            sendEvent_.Wait();
            continue;
        }
        // The item returns to the pool however its sending ended.
        SendItemPackets(*item);
        std::lock_guard lock(poolLock_);
        pool_.push_back(std::move(item));
    }
}

void CVelaKplSeedBaseClient::SendItemPackets(const SendItem& item) {
    seed::SeedDataHeader header;
    header.sourceId = sourceId_.load();
    header.flag = item.flag;
    header.channelId = item.channelId;
    header.messageNumber = item.messageNumber;
    header.totalLength = item.length;
    header.stream = item.stream;
    uint8_t packet[seed::kMaxDataPayload];
    size_t offset = 0;
    size_t remaining = item.length;
    while (remaining > 0 && !closing_.load()) {
        header.timeMs = WallMs();
        // Each fragment advances its stream's 16-bit counter, selected by the low 4 bits of
        // stream.
        header.counter = streamCounters_[item.stream & 15]++;
        // For example, 1000 bytes go out as fragments of 487, 487 and 26, with payloads of 512,
        // 512 and 51 bytes.
        const size_t n = std::min(seed::kMaxFragment, remaining);
        const size_t size = seed::EncodeDataPayload(packet, header, item.data.data() + offset, n);
        // The counter has already advanced for the fragment that failed.
        if (!SendFrame(seed::kData, packet, size)) return;  // the rest of the message is abandoned
        offset += n;
        remaining -= n;
        // Counts payload bytes including the 25-byte header, but not the 3-byte frame head.
        bytesSent_ += static_cast<uint32_t>(size);
        AddRateSample(static_cast<uint32_t>(size));
        // Each data frame also advances the request sequence.
        NextSequence();
        header.totalLength = 0;
    }
}

void CVelaKplSeedBaseClient::AddRateSample(uint32_t bytes) {
    const int64_t now = SteadyMs();
    while (!rateSamples_.empty() && now - rateSamples_.front().first > 10000) rateSamples_.pop_front();
    rateSamples_.emplace_back(now, bytes);
    uint64_t sum = 0;
    for (const auto& s : rateSamples_) sum += s.second;
    const int64_t span = rateSamples_.back().first / 1000 - rateSamples_.front().first / 1000;
    // The sum is divided by the span in whole seconds between the oldest and newest sample.
    // Samples at 1.2 s and 4.9 s totalling 6000 bytes give 6000 / (4 − 1) = 2000. A single sample
    // gives 0.
    rate_ = span > 0 ? static_cast<uint32_t>(sum / static_cast<uint64_t>(span)) : 0;
}

}  // namespace tav
