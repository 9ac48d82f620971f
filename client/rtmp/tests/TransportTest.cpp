// The transport: package assembly as a table, and a server with raw socket clients.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/rtmp/IOCPS.h"
#include "client/rtmp/PackageAssembler.h"
#include "client/rtmp/SendBatch.h"

using namespace vela_rtmp;

namespace {

// One table row: the reads are fed in turn, their bytes numbered consecutively across reads, and
// the sizes of the packages delivered are compared with expected.
struct AssemblyCase {
    const char* name;
    std::vector<uint32_t> sizes;     // package size asked for before each delivery (last repeats)
    std::vector<uint32_t> reads;     // bytes per read
    std::vector<uint32_t> expected;  // sizes delivered
    // Set for rows whose asked size exceeds one buffer, as 8193 does while 8192 still passes; Feed
    // then returns SizeTooLarge.
    bool tooLarge = false;
};

TEST(PackageAssembler, DeliversThePackagesAskedFor) {
    // Example row "size re-read after each delivery": sizes 4, 2, then 0 over one 10-byte read
    // deliver 4, then 2, then the remaining 4, since 0 means whatever has arrived.
    const AssemblyCase cases[] = {
        {"exact size over three reads", {1537}, {1000, 300, 237}, {1537}},
        {"two packages in one read", {4}, {8}, {4, 4}},
        {"size re-read after each delivery", {4, 2, 0}, {10}, {4, 2, 4}},
        {"zero delivers what arrived", {0}, {5, 7}, {5, 7}},
        {"rest held until complete", {6}, {4, 4, 4}, {6, 6}},
        {"handshake then chunks in one read", {1537, 1536, 0}, {1537 + 1536 + 20}, {1537, 1536, 20}},
        {"larger than a buffer", {8193}, {10}, {}, true},
        {"largest allowed", {8192}, {8000, 192}, {8192}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PackageAssembler assembler;
        // Size of the first package; the callback replaces it after each delivery, so Feed must
        // read it again for every package, even within one read.
        uint32_t packageSize = c.sizes[0];
        size_t deliveries = 0;
        std::vector<uint32_t> got;
        // next numbers bytes across reads and the callback compares each delivered byte with
        // expectByte, so any lost, repeated or reordered byte clears ordered.
        uint8_t next = 0;
        uint8_t expectByte = 0;
        bool ordered = true;
        bool failed = false;
        for (uint32_t n : c.reads) {
            std::vector<uint8_t> read(n);
            for (auto& b : read) b = next++;
            // Feed hands each complete package to the callback with its size and reads packageSize
            // by reference for the package after it.
            const auto result = assembler.Feed(read.data(), n, packageSize, [&](CIOCPBuffer& package, uint32_t size) {
                got.push_back(size);
                for (uint32_t i = 0; i < size; ++i) ordered = ordered && package.ReadPtr()[i] == expectByte++;
                ++deliveries;
                // After delivery k the next size is sizes[k], clamped to the last entry, which
                // then repeats for every later package.
                packageSize = c.sizes[std::min(deliveries, c.sizes.size() - 1)];
            });
            // Feeding goes on after a SizeTooLarge result; the row only records that it was seen.
            if (result == PackageAssembler::Result::SizeTooLarge) failed = true;
        }
        EXPECT_EQ(got, c.expected);
        EXPECT_TRUE(ordered);
        EXPECT_EQ(failed, c.tooLarge);
    }
}

TEST(SendBatch, EachSendDoesWhatItsOwnCallWould) {
    // With the kernel's ring and with plain calls alike: a send that fits, one the socket
    // takes only in part, one to a full socket, one to a closed peer, one to no socket, and
    // more sends than the ring holds, several to the same socket; each result is what the
    // socket took, and the reader gets exactly those bytes in order.
    for (const bool ring : {false, true}) {
        SCOPED_TRACE(ring ? "ring" : "plain calls");
        // Passing true asks for io_uring; UsesRing says whether it was granted, and the false case
        // always runs plain send calls.
        SendBatch batch(ring);
        if (ring && !batch.UsesRing()) GTEST_SKIP() << "the kernel offers no io_uring here";
        // Unix stream socket pairs: index 0 is written through the batch, index 1 is the reading
        // end.
        int fits[2], partial[2], full[2], closed[2];
        for (int* pair : {fits, partial, full, closed}) ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        // With the peer gone, the send on closed[0] fails with EPIPE instead of being taken.
        close(closed[1]);
        const std::vector<uint8_t> filler(1 << 16, 0x55);
        // Non-blocking writes until the kernel refuses any more, so a later send to full[0] gets
        // EAGAIN.
        while (send(full[0], filler.data(), filler.size(), MSG_DONTWAIT) > 0) {
        }
        // 4 MiB is more than the pair takes at once, so this send is taken only in part; the
        // pattern varies so a shifted copy would not match.
        std::vector<uint8_t> big(4 << 20);
        for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + i / 251);
        std::vector<uint8_t> small(300);
        for (size_t i = 0; i < small.size(); ++i) small[i] = static_cast<uint8_t>(i);

        batch.Add(fits[0], small.data(), 100);
        batch.Add(partial[0], big.data(), big.size());
        batch.Add(full[0], small.data(), 10);
        batch.Add(closed[0], small.data(), 10);
        batch.Add(-1, small.data(), 10);
        // Two hundred one-byte sends of bytes 100 to 299 to the same socket as the first send;
        // together with it they must rebuild small exactly, in order.
        for (size_t i = 100; i < small.size(); ++i) batch.Add(fits[0], &small[i], 1);
        const size_t added = batch.Size();
        batch.Flush();
        // One entry per Add, in Add order: the byte count the socket took, or a negated errno.
        const std::vector<ssize_t> results = batch.Results();
        ASSERT_EQ(results.size(), added);
        // Flush leaves the batch empty, ready to be filled again.
        EXPECT_EQ(batch.Size(), 0u);
        EXPECT_EQ(results[0], 100);
        EXPECT_GT(results[1], 0);
        EXPECT_LT(results[1], static_cast<ssize_t>(big.size()));
        EXPECT_EQ(results[2], -EAGAIN);
        EXPECT_EQ(results[3], -EPIPE);
        EXPECT_EQ(results[4], -EBADF);
        for (size_t i = 5; i < added; ++i) EXPECT_EQ(results[i], 1) << i;

        // Reads without blocking until nothing is left, so it returns what the socket holds right
        // now.
        auto drain = [](int fd) {
            std::vector<uint8_t> got;
            uint8_t chunk[65536];
            for (ssize_t n; (n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0;) got.insert(got.end(), chunk, chunk + n);
            return got;
        };
        EXPECT_EQ(drain(fits[1]), small);
        const std::vector<uint8_t> taken = drain(partial[1]);
        // The partial send must have put exactly the first results[1] bytes of big on the wire,
        // nothing more.
        EXPECT_TRUE(taken == std::vector<uint8_t>(big.begin(), big.begin() + results[1]));
        for (int* pair : {fits, partial, full}) {
            close(pair[0]);
            close(pair[1]);
        }
        // closed[1] was already closed before the sends.
        close(closed[0]);
    }
}

// A server whose connections count as established at once and which records its hooks.
class RecordingServer : public IOCPS {
public:
    // Guards events against Log calls coming in while a test searches them.
    std::mutex lock;
    std::vector<std::string> events;
    // Atomic because the hooks change these on the I/O thread while the test thread polls them.
    std::atomic<int> connected{0};
    std::atomic<int> disconnected{0};
    std::atomic<uint64_t> received{0};
    std::atomic<uint32_t> lastId{0};
    // Kept so a test can act on the connection itself, through RunOnIoThread.
    std::atomic<ClientContext*> lastContext{nullptr};
    // Set by any hook that runs off the I/O thread; each test expects it to stay false.
    std::atomic<bool> wrongThread{false};
    // Called on the I/O thread with each package received, before it is counted.
    std::function<void(uint32_t size)> onReceived;

    // Shutting down here, in the derived destructor, lets hooks still reach the overrides and
    // members of this class while the server stops.
    ~RecordingServer() override { ShutDown(); }
    void Log(const std::string& text) override {
        std::lock_guard<std::mutex> guard(lock);
        events.push_back("log " + text);
    }
    bool Logged(const std::string& text) {
        std::lock_guard<std::mutex> guard(lock);
        for (auto& e : events)
            if (e == "log " + text) return true;
        return false;
    }

protected:
    void OnClientConnected(ClientContext* context) override {
        Check();
        // Counting as established at once keeps the connection from being closed for an unfinished
        // handshake, which is what happens to the plain IOCPS in the last test.
        context->established = true;
        lastId = context->identifier;
        lastContext = context;
        ++connected;
    }
    void OnClientDisconnected(ClientContext*) override {
        Check();
        ++disconnected;
    }
    void OnDataReceived(CIOCPBuffer&, uint32_t size, ClientContext*) override {
        Check();
        if (onReceived) onReceived(size);
        received += size;
    }

private:
    void Check() {
        if (!OnIoThread()) wrongThread = true;
    }
};

// Blocking connect to the loopback address; returns the socket, or -1 after closing it on failure.
int Connect(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Polls every 5 ms until the condition holds or time runs out, then checks once more so a
// condition met right at the deadline still counts.
template <typename F>
bool WaitFor(F condition, int seconds = 60) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

// Fills the server to kMaxConnections, then expects the next connection to be accepted by the
// kernel but closed by the server, with a log line and without any hook.
TEST(Transport, TheConnectionAfterTheLastAllowedIsClosedAtOnce) {
    RecordingServer server;
    ASSERT_TRUE(server.StartOnAnyPort(0));
    std::vector<int> clients;
    for (int i = 0; i < IOCPS::kMaxConnections; ++i) {
        const int fd = Connect(server.Port());
        ASSERT_GE(fd, 0) << i;
        clients.push_back(fd);
    }
    // Waiting for the full count before the extra connect makes sure the extra one is the
    // connection over the limit.
    ASSERT_TRUE(WaitFor([&] { return server.ClientCount() == IOCPS::kMaxConnections; }));
    const int extra = Connect(server.Port());
    ASSERT_GE(extra, 0);
    pollfd p{extra, POLLIN, 0};
    // POLLIN fires on a close as well as on data; recv then tells which.
    ASSERT_EQ(poll(&p, 1, 60000), 1);
    char byte;
    EXPECT_LE(recv(extra, &byte, 1, 0), 0);  // reset or end, never data
    close(extra);
    EXPECT_TRUE(WaitFor([&] { return server.Logged("Maximum number of Connection is reached. "); }));
    EXPECT_EQ(server.ClientCount(), IOCPS::kMaxConnections);
    // The rejected connection was never counted, so no disconnect hook ran for it.
    EXPECT_EQ(server.disconnected.load(), 0);
    for (int fd : clients) close(fd);
    // Each client close leads to exactly one disconnect hook.
    EXPECT_TRUE(WaitFor([&] { return server.disconnected.load() == IOCPS::kMaxConnections; }));
    EXPECT_FALSE(server.wrongThread.load());
}

TEST(Transport, TaggedSendsReachASlowReaderWholeAndInOrder) {
    // Queued vectors from another thread; one buffer the I/O thread overwrites after each
    // send; and sends made while another connection's read is handled, which leave together
    // after it (partly taken, the rest queued behind): what the socket does not take at once
    // must be copied, not referred to, and nothing may overtake what waits.
    enum Mode { kVectors, kReused, kWhileReading };
    for (const Mode mode : {kVectors, kReused, kWhileReading}) {
        SCOPED_TRACE(mode == kVectors  ? "vectors from another thread"
                     : mode == kReused ? "reused buffer on the I/O thread"
                                       : "sent while a read is handled");
        RecordingServer server;
        ASSERT_TRUE(server.StartOnAnyPort(0));
        const int fd = Connect(server.Port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(WaitFor([&] { return server.connected.load() == 1; }));
        const uint32_t id = server.lastId;
        ClientContext* context = server.lastContext;
        // A small send buffer, so that sends are taken in part and the rest waits.
        server.RunOnIoThread([&] {
            const int size = 4096;
            // Set on the I/O thread, and RunOnIoThread waits for it, so the small buffer is in
            // place before any send.
            setsockopt(context->socket.native_handle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        });

        constexpr uint32_t kSends = 50000;
        // Each send carries its index and its own length in its first eight bytes, in host order,
        // then bytes (i + k); lengths run from 8 to 104.
        auto tagged = [](uint32_t i) {
            // A tag and a length that varies from send to send.
            std::vector<uint8_t> bytes(8 + i % 97);
            std::memcpy(bytes.data(), &i, 4);
            const uint32_t size = static_cast<uint32_t>(bytes.size());
            std::memcpy(bytes.data() + 4, &size, 4);
            for (size_t k = 8; k < bytes.size(); ++k) bytes[k] = static_cast<uint8_t>(i + k);
            return bytes;
        };
        // Each byte the publishing connection sends asks for kPerByte sends to the reader.
        constexpr uint32_t kPerByte = 10;
        int publisher = -1;
        // Touched only by the hook, which runs on the I/O thread.
        uint32_t next = 0;  // I/O thread only
        std::vector<uint8_t> reused;
        if (mode == kWhileReading) {
            // Runs on the I/O thread inside the publisher's read, so these sends are made while a
            // read is handled; each byte received asks for ten sends, up to kSends.
            server.onReceived = [&](uint32_t size) {
                for (uint32_t n = 0; n < size * kPerByte && next < kSends; ++n) {
                    reused = tagged(next++);
                    server.ASendToContext(context, reused.data(), reused.size());
                    // Overwriting right after the call shows whether the server kept its own copy
                    // of the part the socket did not take; 0xEE bytes would fail the reader's
                    // check.
                    std::fill(reused.begin(), reused.end(), 0xEE);
                }
            };
            publisher = Connect(server.Port());
            ASSERT_GE(publisher, 0);
            ASSERT_TRUE(WaitFor([&] { return server.connected.load() == 2; }));
        }
        std::thread sender([&] {
            for (uint32_t i = 0; i < kSends; ++i) {
                bool sent = false;
                if (mode == kWhileReading) {
                    // One byte for every kPerByte indices, so the 5000 bytes sent ask for all
                    // 50000 sends.
                    if (i % kPerByte != 0) continue;
                    const uint8_t byte = 1;
                    sent = send(publisher, &byte, 1, MSG_NOSIGNAL) == 1;
                } else if (mode == kReused) {
                    const std::vector<uint8_t> bytes = tagged(i);
                    // RunOnIoThread waits for the lambda, so bytes and sent stay valid while it
                    // runs.
                    server.RunOnIoThread([&] {
                        reused = bytes;
                        sent = server.ASendToContext(context, reused.data(), reused.size());
                        std::fill(reused.begin(), reused.end(), 0xEE);
                    });
                } else {
                    sent = server.ASend(id, tagged(i));
                }
                // A failed send ends the thread; the reader then stops short and the count check
                // fails.
                if (!sent) return;
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the queue build up
        std::vector<uint8_t> stream;
        uint32_t expected = 0;
        bool intact = true;
        size_t offset = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (expected < kSends && intact && std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            // A one-second poll keeps checking the deadline while nothing arrives.
            if (poll(&p, 1, 1000) <= 0) continue;
            uint8_t chunk[1500];
            const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            stream.insert(stream.end(), chunk, chunk + n);
            // Takes whole sends off the stream: each needs its 8-byte head and then all of its
            // size bytes; an incomplete one waits for more input.
            while (stream.size() - offset >= 8) {
                uint32_t tag, size;
                std::memcpy(&tag, stream.data() + offset, 4);
                std::memcpy(&size, stream.data() + offset + 4, 4);
                if (stream.size() - offset < size) break;
                // Sends must arrive in index order with the length their index gives, e.g. send
                // 100 is 8 + 100 % 97 = 11 bytes.
                intact = tag == expected && size == 8 + expected % 97;
                for (size_t k = 8; intact && k < size; ++k)
                    intact = stream[offset + k] == static_cast<uint8_t>(tag + k);
                if (!intact) break;
                offset += size;
                ++expected;
            }
            // Dropping parsed bytes beyond 64 KiB keeps the stream from growing with every one of
            // the 50000 sends.
            if (offset > 65536) {
                stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(offset));
                offset = 0;
            }
        }
        sender.join();
        EXPECT_TRUE(intact) << "at send " << expected;
        EXPECT_EQ(expected, kSends);
        // Cleared on the I/O thread so the hook cannot run after the locals it captures are gone.
        server.RunOnIoThread([&] { server.onReceived = nullptr; });
        close(fd);
        if (publisher >= 0) close(publisher);
    }
}

TEST(Transport, HooksRunOnTheIoThreadInOrder) {
    RecordingServer server;
    server.ShutDown();  // not started: nothing
    ASSERT_TRUE(server.StartOnAnyPort(0));
    const int fd = Connect(server.Port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, "hello", 5, MSG_NOSIGNAL), 5);
    ASSERT_TRUE(WaitFor([&] { return server.received.load() == 5; }));
    EXPECT_EQ(server.connected.load(), 1);
    // From another thread: the call is carried out on the I/O thread before it returns.
    server.DisconnectClient(server.lastId.load());
    // DisconnectClient runs the hook before it returns, so the count is checked without waiting.
    EXPECT_EQ(server.disconnected.load(), 1);
    // The identifier is gone now: disconnecting it again is allowed, and ASend to it returns
    // false.
    server.DisconnectClient(server.lastId.load());
    EXPECT_FALSE(server.ASend(server.lastId.load(), std::vector<uint8_t>{1}));
    char byte;
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 60000), 1);
    // The server closed its end, so the client reads an end of stream or a reset.
    EXPECT_LE(recv(fd, &byte, 1, 0), 0);
    close(fd);
    // A new connection never gets the identifier of an old one.
    const uint32_t before = server.lastId;
    const int again = Connect(server.Port());
    ASSERT_TRUE(WaitFor([&] { return server.connected.load() == 2; }));
    EXPECT_GT(server.lastId.load(), before);
    // ShutDown disconnects the remaining client through the hook, bringing the count to two; the
    // second ShutDown logs nothing, as the count of shutdown lines shows.
    server.ShutDown();
    EXPECT_EQ(server.disconnected.load(), 2);
    server.ShutDown();
    close(again);
    EXPECT_FALSE(server.wrongThread.load());
    int shutdowns = 0;
    for (auto& e : server.events) shutdowns += e == "log Shutdown initialized.";
    EXPECT_EQ(shutdowns, 1);
}

TEST(Transport, ShutDownAfterAFailedStartAndASilentClientIsClosed) {
    RecordingServer first;
    ASSERT_TRUE(first.StartOnAnyPort(0));
    IOCPS second;  // its connections never count as established
    // Binding the first server's port fails; ShutDown after that failed Start must leave the
    // server able to start again.
    EXPECT_FALSE(second.Start(first.Port(), 0));
    second.ShutDown();
    ASSERT_TRUE(second.StartOnAnyPort(0));
    const int fd = Connect(second.Port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WaitFor([&] { return second.ClientCount() == 1; }));
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 60000), 1);  // closed after the handshake limit
    char byte;
    EXPECT_LE(recv(fd, &byte, 1, 0), 0);
    // The client count is already zero by the time the client sees the close.
    EXPECT_EQ(second.ClientCount(), 0);
    close(fd);
}

// Known codes map to fixed texts, odd spacing and tabs included; any other code falls back to
// strerror.
TEST(Transport, ErrorTexts) {
    EXPECT_EQ(IOCPS::ErrorCodeToText(ECONNRESET), "WSAECONNRESET Connection dropped..");
    EXPECT_EQ(IOCPS::ErrorCodeToText(ENOTSOCK), " WSAENOTSOCK\tThe descriptor s is not a socket.");
    EXPECT_EQ(IOCPS::ErrorCodeToText(ENOTCONN), "WSAENOTCONN\tThe socket is not connected.");
    EXPECT_EQ(IOCPS::ErrorCodeToText(ENOENT), std::strerror(ENOENT));
}

}  // namespace
