/*
 * Frames messages for a TCP link to a server and runs one client session behind a C interface. A
 * frame is a four-byte little-endian length that counts the type byte, then the type byte and the
 * body; FrameReader reassembles frames from recv chunks of any size. At most one global Session
 * owns the socket, an eventfd used as a wake signal and an I/O thread. The send functions enqueue
 * encoded frames from any thread and wake that thread, which writes without blocking and hands
 * incoming frames to the callbacks set through SetOn*Fun, all of which run on the I/O thread.
 * Q507_ChorusSessionOpen must precede sends; closing flushes queued frames for up to a second.
 */
#include "platform/DuetLink.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "common/ByteOrder.h"

namespace tav::duet {

namespace {

void PutU32(std::string& s, uint32_t v) {
    uint8_t b[4];
    PutLe32(b, v);
    s.append(reinterpret_cast<const char*>(b), 4);
}

uint32_t GetU32(const char* p) { return GetLe32(reinterpret_cast<const uint8_t*>(p)); }

}  // namespace

// E.g. a two-byte body "ab" gives length 3, stored as 03 00 00 00, then the type byte and 'a' 'b',
// seven bytes in all.
std::string EncodeFrame(uint8_t type, std::string_view body) {
    std::string s;
    s.reserve(5 + body.size());
    PutU32(s, static_cast<uint32_t>(body.size() + 1));
    s.push_back(static_cast<char>(type));
    s.append(body);
    return s;
}

bool FrameReader::Append(const void* data, size_t size) {
    // Once a corrupt length was seen the reader stays broken and refuses all input.
    if (broken_) return false;
    // When everything read has been consumed the buffer is reset, so a long-running reader does
    // not keep a dead prefix.
    if (offset_ > 0 && offset_ == buffer_.size()) {
        buffer_.clear();
        offset_ = 0;
    }
    buffer_.append(static_cast<const char*>(data), size);
    return true;
}

std::optional<FrameReader::Frame> FrameReader::Next() {
    if (broken_) return std::nullopt;
    const size_t have = buffer_.size() - offset_;
    if (have < 4) return std::nullopt;
    const uint32_t length = GetU32(buffer_.data() + offset_);
    // The length includes the type byte, so zero cannot occur in a valid stream; zero or an
    // oversized length marks the stream corrupt for good.
    if (length == 0 || length > kMaxFrameLength) {
        broken_ = true;
        buffer_.clear();
        offset_ = 0;
        return std::nullopt;
    }
    // Waits for the whole frame: a length of 3 needs at least 7 unread bytes.
    if (have - 4 < length) return std::nullopt;
    Frame f;
    f.type = static_cast<uint8_t>(buffer_[offset_ + 4]);
    f.body.assign(buffer_, offset_ + 5, length - 1);
    offset_ += 4 + length;
    // Keep the buffer from growing with the consumed prefix.
    if (offset_ > kMaxFrameLength) {
        buffer_.erase(0, offset_);
        offset_ = 0;
    }
    return f;
}

}  // namespace tav::duet

namespace {

using namespace tav::duet;
using Clock = std::chrono::steady_clock;

constexpr int kConnectLimitMs = 3000;
constexpr int kFlushLimitMs = 1000;
// Each category has its own cap; once 64 data frames wait, SendData fails with -1 while joins and
// closes can still be queued.
constexpr size_t kMaxQueuedData = 64;
// Joins and closes come from user actions; they are bounded apart from the packets.
constexpr size_t kMaxQueuedControl = 16;

// Atomic so the setters may be called from any thread while the I/O thread reads them.
std::atomic<ChorusRequestFun> g_onRequest{nullptr};
std::atomic<ChorusCloseFun> g_onClose{nullptr};
std::atomic<ChorusRecvFun> g_onRecv{nullptr};

// Four bytes, least significant first, negative ids as two's complement: 258 gives 02 01 00 00.
std::string RoomIdBytes(int roomId) {
    std::string s;
    const auto v = static_cast<uint32_t>(roomId);
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
}

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(int fd, int wake) : fd_(fd), wake_(wake) {}
    ~Session() {
        if (fd_ >= 0) ::close(fd_);
        if (wake_ >= 0) ::close(wake_);
    }

    void Start() {
        // The thread holds its own shared pointer, so the Session outlives its removal from
        // g_session and a detached thread keeps valid state until Run returns.
        thread_ = std::thread([self = shared_from_this()] { self->Run(); });
    }

    // Refused once closing started or the connection died, or when the frame's category is full;
    // the wake happens outside the lock.
    bool Queue(std::string frame, bool data) {
        {
            std::lock_guard lock(mutex_);
            if (closing_ || dead_) return false;
            size_t& count = data ? queuedData_ : queuedControl_;
            if (count >= (data ? kMaxQueuedData : kMaxQueuedControl)) return false;
            ++count;
            queue_.push_back({std::move(frame), data});
        }
        Wake();
        return true;
    }

    void MarkJoinPending() { joinPending_ = true; }

    // Ends the session: from another thread it waits for the I/O thread; from the I/O thread
    // itself (a callback) the thread ends on its own once the callback returns.
    void Close() {
        {
            std::lock_guard lock(mutex_);
            if (!closing_) {
                closing_ = true;
                flushUntil_ = Clock::now() + std::chrono::milliseconds(kFlushLimitMs);
            }
        }
        Wake();
        if (!thread_.joinable()) return;
        // A thread cannot join itself, so a close from inside a callback detaches and lets Run end
        // after the callback returns.
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }

private:
    struct Item {
        std::string bytes;
        bool data;
    };

    void Wake() {
        uint64_t one = 1;
        // Adds one to the eventfd counter, making it readable so the poll in Run returns; the
        // result is ignored because the only goal is to end the wait.
        ssize_t r = ::write(wake_, &one, sizeof one);
        (void)r;
    }

    bool Closing() {
        std::lock_guard lock(mutex_);
        return closing_;
    }

    // Writes queued frames without blocking. False when the connection failed.
    bool Flush() {
        // sent_ carries partial progress of the front item between calls; EAGAIN means the socket
        // is full and writing resumes on the next POLLOUT, while any other error reports the
        // connection failed.
        for (;;) {
            std::string* head = nullptr;
            {
                std::lock_guard lock(mutex_);
                if (queue_.empty()) return true;
                head = &queue_.front().bytes;
            }
            // Only this thread removes items, so the front stays put while unlocked.
            const ssize_t n = ::send(fd_, head->data() + sent_, head->size() - sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno == EAGAIN || errno == EWOULDBLOCK;
            }
            sent_ += static_cast<size_t>(n);
            if (sent_ < head->size()) return true;
            sent_ = 0;
            std::lock_guard lock(mutex_);
            (queue_.front().data ? queuedData_ : queuedControl_)--;
            queue_.pop_front();
        }
    }

    bool HasQueued() {
        std::lock_guard lock(mutex_);
        return !queue_.empty();
    }

    // The connection ended without our close: tell the bridge what it waits for.
    void Lost() {
        if (Closing()) return;
        if (joinPending_) {
            joinPending_ = false;
            if (auto f = g_onRequest.load()) f(8);
        } else if (paired_) {
            paired_ = false;
            if (auto f = g_onClose.load()) f(2);
        }
    }

    void Deliver(const FrameReader::Frame& f) {
        switch (f.type) {
        // The first body byte is the answer code passed to the request callback; 0 and 1 count as
        // paired, any other code leaves the session unpaired.
        case kAnswer:
            if (f.body.empty()) return;
            joinPending_ = false;
            paired_ = f.body[0] == 0 || f.body[0] == 1;
            if (auto fn = g_onRequest.load()) fn(static_cast<uint8_t>(f.body[0]));
            break;
        case kData:
            // Data bodies start with the four-byte room id, which is stripped before the callback;
            // shorter bodies are dropped.
            if (f.body.size() < 4) return;
            if (auto fn = g_onRecv.load())
                fn(f.body.data() + 4, static_cast<int>(f.body.size() - 4));
            break;
        case kClosed:
            if (f.body.empty()) return;
            paired_ = false;
            if (auto fn = g_onClose.load()) fn(static_cast<uint8_t>(f.body[0]));
            break;
        default:
            break;  // frames of other types are not for clients
        }
    }

    void Run() {
        FrameReader reader;
        bool connected = true;
        char buf[16384];
        while (connected) {
            if (Closing()) break;
            pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
            // POLLOUT is requested only while frames wait, otherwise an always-writable socket
            // would make poll return at once in a busy loop.
            if (HasQueued()) p[0].events |= POLLOUT;
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            // Reading resets the eventfd counter so it stops reporting readable after the wake has
            // been seen.
            if (p[1].revents & POLLIN) {
                uint64_t v;
                ssize_t r = ::read(wake_, &v, sizeof v);
                (void)r;
            }
            if (p[0].revents & POLLOUT && !Flush()) connected = false;
            // Hang-ups and errors also go through recv so its zero or error result marks the
            // connection as ended.
            if (connected && p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR && errno != EWOULDBLOCK)) {
                    connected = false;
                } else if (n > 0) {
                    reader.Append(buf, static_cast<size_t>(n));
                    while (auto f = reader.Next()) {
                        // Once a close starts, the frames still buffered are discarded rather than
                        // delivered.
                        if (Closing()) break;
                        Deliver(*f);
                    }
                    // A corrupt length ends the connection, since the stream can no longer be
                    // split into frames.
                    if (reader.Broken()) connected = false;
                }
            }
            if (!connected) {
                // Dead before anyone hears of it: a frame queued after the notice fails.
                {
                    std::lock_guard lock(mutex_);
                    dead_ = true;
                }
                Lost();
            }
        }
        // Only an orderly close flushes and waits for the server; a lost connection skips straight
        // to shutdown.
        if (connected) Finish();
        ::shutdown(fd_, SHUT_RDWR);
        // A dead connection takes no more frames.
        std::lock_guard lock(mutex_);
        // Set even when the loop ended through a lost connection, so later Queue calls fail.
        closing_ = true;
    }

    // Closing: the queued frames go out for at most the flush limit, then the write side
    // ends and the server's end is awaited for the rest of it, so that nothing queued is
    // lost to a reset.
    void Finish() {
        // Both phases share the deadline set by Close: if flushing takes 300 ms, the wait for the
        // server's end gets the remaining 700 ms.
        Clock::time_point until;
        {
            std::lock_guard lock(mutex_);
            until = flushUntil_;
        }
        auto left = [&] {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            return ms > 0 ? static_cast<int>(ms) : 0;
        };
        while (HasQueued() && left() > 0) {
            pollfd p{fd_, POLLOUT, 0};
            // A timeout or an interrupted poll loops back, and the loop condition ends it once no
            // time is left.
            if (::poll(&p, 1, left()) <= 0) continue;
            if (!Flush()) return;
        }
        // Frames still waiting at the deadline mean the write side is not half-closed and the
        // server's end is not awaited.
        if (HasQueued()) return;
        ::shutdown(fd_, SHUT_WR);
        char buf[4096];
        while (left() > 0) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, left()) <= 0) continue;
            const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            // The server closing its side or a hard error ends the wait; anything it still sends
            // is read and discarded.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
        }
    }

    int fd_;
    int wake_;
    std::thread thread_;
    std::mutex mutex_;
    std::deque<Item> queue_;
    size_t queuedData_ = 0, queuedControl_ = 0;
    size_t sent_ = 0;  // bytes of the front item already written
    bool closing_ = false;
    bool dead_ = false;  // the connection ended; guarded by mutex_
    Clock::time_point flushUntil_;
    // Touched by the I/O thread only, after Start; the join sets the first before queuing.
    std::atomic<bool> joinPending_{false};
    bool paired_ = false;
};

std::mutex g_lock;
// The current session, if any; Current copies the pointer under g_lock so callers use the session
// without holding the lock.
std::shared_ptr<Session> g_session;

std::shared_ptr<Session> Current() {
    std::lock_guard lock(g_lock);
    return g_session;
}

// Tries each resolved address in order with a nonblocking connect under one shared deadline, so a
// later address gets only what is left: if the first uses 2500 ms, the next has 500 ms. The port
// must be numeric text.
int ConnectWithin(const char* address, int port, int limitMs) {
    if (!address || !*address || port <= 0 || port > 65535) return -1;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(address, service.c_str(), &hints, &list) != 0) return -1;
    const auto end = Clock::now() + std::chrono::milliseconds(limitMs);
    int fd = -1;
    for (addrinfo* a = list; a && fd < 0; a = a->ai_next) {
        int s = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (s < 0) continue;
        if (::connect(s, a->ai_addr, a->ai_addrlen) == 0) {
            fd = s;
            break;
        }
        if (errno == EINPROGRESS) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            pollfd p{s, POLLOUT, 0};
            int err = 0;
            socklen_t len = sizeof err;
            // A single ready event plus a zero SO_ERROR means the connect completed; the socket
            // stays nonblocking.
            if (left > 0 && ::poll(&p, 1, static_cast<int>(left)) == 1 &&
                ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
                fd = s;
                break;
            }
        }
        ::close(s);
    }
    freeaddrinfo(list);
    if (fd >= 0) {
        int one = 1;
        // Disables Nagle's algorithm so small frames go out without a coalescing delay.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return fd;
}

}  // namespace

extern "C" {

int Q507_ChorusSessionOpen(const char* address, int port) {
    // Any current session is closed first; connecting then blocks the caller for up to the
    // three-second limit.
    Q507_ChorusSessionClose();
    const int fd = ConnectWithin(address, port, kConnectLimitMs);
    if (fd < 0) return -1;
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        ::close(fd);
        return -1;
    }
    auto s = std::make_shared<Session>(fd, wake);
    s->Start();
    std::shared_ptr<Session> old;
    {
        std::lock_guard lock(g_lock);
        old = std::move(g_session);
        g_session = s;
    }
    // Another thread opened meanwhile: the later session wins.
    if (old) old->Close();
    return 0;
}

void SetOnRequestFun(ChorusRequestFun fun) { g_onRequest = fun; }
void SetOnCloseFun(ChorusCloseFun fun) { g_onClose = fun; }
void SetOnRecvFun(ChorusRecvFun fun) { g_onRecv = fun; }

// The join body is a master flag byte, the four-byte room id and the key bytes without a
// terminator; a null key sends an empty key and a key longer than kMaxKeyBytes fails with -1.
int SendJoinRequest(int master, int roomId, const char* key) {
    auto s = Current();
    if (!s) return -1;
    const size_t keyLength = key ? std::strlen(key) : 0;
    if (keyLength > kMaxKeyBytes) return -1;
    std::string body;
    body.push_back(master ? 1 : 0);
    body += RoomIdBytes(roomId);
    body.append(key ? key : "", keyLength);
    // Marked before queuing so an answer that arrives right after the frame is sent finds the join
    // pending.
    s->MarkJoinPending();
    return s->Queue(EncodeFrame(kJoin, body), false) ? 0 : -1;
}

int SendData(int roomId, const char* data, int size) {
    // Arguments are checked before the session is looked up, so bad input fails even with no
    // session.
    if (!data || size <= 0 || static_cast<size_t>(size) > kMaxPayload) return -1;
    auto s = Current();
    if (!s) return -1;
    std::string body = RoomIdBytes(roomId);
    body.append(data, static_cast<size_t>(size));
    return s->Queue(EncodeFrame(kData, body), true) ? 0 : -1;
}

int SendClose(int roomId) {
    auto s = Current();
    if (!s) return -1;
    return s->Queue(EncodeFrame(kClose, RoomIdBytes(roomId)), false) ? 0 : -1;
}

// The session is taken out under g_lock but closed after releasing it, because Close waits for the
// I/O thread, whose callbacks may call the send functions that take g_lock through Current.
void Q507_ChorusSessionClose() {
    std::shared_ptr<Session> s;
    {
        std::lock_guard lock(g_lock);
        s = std::move(g_session);
        g_session.reset();
    }
    if (s) s->Close();
}

}  // extern "C"
