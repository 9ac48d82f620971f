/*
 * Sends ICMP echo requests over a Linux datagram or raw ICMP socket and picks out their replies.
 * SystemService::Open chooses the socket kind and hands the descriptor to a SocketEndpoint, which
 * closes it in its destructor. Echo builds the request with IcmpChecksum and sends it. It then
 * polls in short slices and reads every queued packet. Each packet goes through ParseIcmpEchoReply
 * and is kept only if its source, sequence, identifier (raw sockets), data length and cookie
 * match. ArrivalNs maps the kernel's receive stamp onto the monotonic clock.
 */
#include "platform/Icmp.h"

#include <arpa/inet.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "common/ByteOrder.h"

namespace tav {

namespace {

constexpr uint8_t kEchoReplyType = 0;
constexpr uint8_t kEchoRequestType = 8;
constexpr size_t kIcmpHeaderSize = 8;
constexpr size_t kMaxIpHeaderSize = 60;
// Largest echo data an IPv4 datagram can carry.
constexpr size_t kMaxEchoData = 65535 - 20 - kIcmpHeaderSize;
// Longest single poll wait in Echo, so a set stop flag is seen within this many milliseconds.
constexpr int kStopLookMs = 50;


uint64_t RandomWord() {
    uint64_t v = 0;
    // GRND_NONBLOCK makes getrandom fail at once instead of blocking before the pool is ready; a
    // short or failed read falls back below.
    if (getrandom(&v, sizeof v, GRND_NONBLOCK) != ssize_t(sizeof v)) {
        // No entropy yet: the time and the object's place still differ between endpoints.
        v = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^ uint64_t(uintptr_t(&v)) ^
            (uint64_t(getpid()) << 32);
    }
    return v;
}

class SocketEndpoint : public IcmpEndpoint {
public:
    SocketEndpoint(int fd, bool raw) : fd_(fd), raw_(raw) {
        // Arrival times from the kernel: a reply's time does not wait for this thread.
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        const uint64_t r = RandomWord();
        // A raw socket sees every ICMP packet of the host: the identifier, the sequence
        // and a random cookie at the start of the data tell this endpoint's replies apart.
        // A datagram socket gets only its own; the kernel sets the identifier there.
        identifier_ = uint16_t(r);
        // The low 16 bits of one random word seed the identifier and the next 16 the starting
        // sequence, so two endpoints rarely start on the same pair.
        sequence_ = uint16_t(r >> 16);
        cookie_ = RandomWord();
    }
    // The endpoint owns the descriptor it was given.
    ~SocketEndpoint() override { ::close(fd_); }

    // The arrival time of a read on the monotonic clock: the kernel's stamp (real-time)
    // moved by how long ago it was taken, or now when the kernel gave none.
    static int64_t ArrivalNs(msghdr& m) {
        auto ns = [](const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
        timespec mono{}, real{};
        clock_gettime(CLOCK_MONOTONIC, &mono);
        clock_gettime(CLOCK_REALTIME, &real);
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
            timespec t;
            std::memcpy(&t, CMSG_DATA(c), sizeof t);
            // Example: real clock 1000.500 s and stamp 1000.498 s give ago = 2 ms, so the result
            // is the monotonic now minus 2 ms.
            const int64_t ago = ns(real) - ns(t);
            // A stamp from the future (the wall clock stepped back) says nothing.
            if (ago >= 0) return ns(mono) - ago;
        }
        return ns(mono);
    }

    bool Echo(uint32_t ipv4, size_t size, int timeoutMs, const std::atomic<bool>* stop, int64_t* replyNs) override {
        if (size > kMaxEchoData) return false;
        // The sequence wraps at 65535 to 0; the first request uses the random start plus one.
        const uint16_t sequence = ++sequence_;
        // The vector starts zeroed, so the type's code byte and the checksum field are 0 when the
        // checksum is taken.
        std::vector<uint8_t> packet(kIcmpHeaderSize + size);
        packet[0] = kEchoRequestType;
        tav::PutBe16(&packet[4], identifier_);
        tav::PutBe16(&packet[6], sequence);
        uint8_t cookie[8];
        std::memcpy(cookie, &cookie_, sizeof cookie);
        // The first eight data bytes carry the cookie in host byte order and each later byte i
        // holds i mod 256. A request with fewer than eight data bytes carries only a prefix of the
        // cookie.
        for (size_t i = 0; i < size; ++i) packet[kIcmpHeaderSize + i] = i < sizeof cookie ? cookie[i] : uint8_t(i);
        tav::PutBe16(&packet[2], IcmpChecksum(packet.data(), packet.size()));

        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(ipv4);
        if (sendto(fd_, packet.data(), packet.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
            ssize_t(packet.size()))
            return false;

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // Room for the largest IPv4 header, the ICMP header, the expected data and 64 spare bytes.
        // A larger reply is cut to more than size data bytes and so fails the length check below.
        std::vector<uint8_t> buf(kMaxIpHeaderSize + kIcmpHeaderSize + size + 64);
        for (;;) {
            if (stop && stop->load(std::memory_order_acquire)) return false;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            // Example: timeoutMs 120 gives waits of 50, 50 and 20 ms, with the stop flag checked
            // before each.
            const int ready = poll(&p, 1, int(std::min<long long>(left, kStopLookMs)));
            if (ready < 0 && errno != EINTR) return false;
            // Timeouts and interruptions go back to the stop and deadline checks.
            if (ready <= 0) continue;
            for (;;) {
                sockaddr_in from{};
                iovec iov{buf.data(), buf.size()};
                alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
                msghdr m{};
                m.msg_name = &from;
                m.msg_namelen = sizeof from;
                m.msg_iov = &iov;
                m.msg_iovlen = 1;
                m.msg_control = control;
                m.msg_controllen = sizeof control;
                // MSG_DONTWAIT drains every queued packet; the loop goes back to poll once the
                // queue is empty (or the read fails).
                const ssize_t n = recvmsg(fd_, &m, MSG_DONTWAIT);
                if (n < 0) break;
                IcmpEchoReply reply;
                if (!ParseIcmpEchoReply(buf.data(), size_t(n), raw_, &reply)) continue;
                // The source address comes from recvmsg, since a datagram socket's read carries no
                // IP header.
                if (ntohl(from.sin_addr.s_addr) != ipv4 || reply.sequence != sequence) continue;
                // Only a raw socket compares the identifier, because on a datagram socket it is
                // set by the kernel.
                if (raw_ && reply.identifier != identifier_) continue;
                if (reply.dataLength != size) continue;
                // Compares at most eight bytes, the cookie's length, so a request with fewer data
                // bytes checks only its own prefix.
                if (std::memcmp(reply.data, cookie, std::min(size, sizeof cookie)) != 0) continue;
                if (replyNs) *replyNs = ArrivalNs(m);
                return true;
            }
        }
    }

private:
    int fd_;
    bool raw_;
    uint16_t identifier_;
    uint16_t sequence_;
    uint64_t cookie_;
};

class SystemService : public IcmpService {
public:
    explicit SystemService(IcmpSocketKind kind) : kind_(kind) {}

    std::unique_ptr<IcmpEndpoint> Open() override {
        // Any and Datagram try the datagram socket first. Only Any falls through to a raw socket
        // when that fails, and Raw goes straight there.
        if (kind_ != IcmpSocketKind::Raw) {
            const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
            if (fd >= 0) return std::make_unique<SocketEndpoint>(fd, false);
            if (kind_ == IcmpSocketKind::Datagram) return nullptr;
        }
        const int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        if (fd < 0) return nullptr;
        // Only echo replies reach this socket.
        icmp_filter filter{};
        // A set bit in the ICMP_FILTER mask blocks that type, so clearing only bit 0 (echo reply)
        // lets through echo replies alone.
        filter.data = ~(1u << ICMP_ECHOREPLY);
        setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
        return std::make_unique<SocketEndpoint>(fd, true);
    }

private:
    IcmpSocketKind kind_;
};

}  // namespace

std::shared_ptr<IcmpService> SystemIcmpService(IcmpSocketKind kind) { return std::make_shared<SystemService>(kind); }

uint16_t IcmpChecksum(const uint8_t* data, size_t length) {
    uint32_t sum = 0;
    // Words are summed big-endian in 32 bits, so carries collect in the top half until the fold.
    for (size_t i = 0; i + 1 < length; i += 2) sum += tav::GetBe16(data + i);
    // An odd trailing byte counts as the high byte of a word padded with zero.
    if (length % 2) sum += uint32_t(data[length - 1]) << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    // Example: a sum of 0x2345F folds to 0x345F + 0x2 = 0x3461, and its complement gives 0xCB9E.
    return uint16_t(~sum);
}

bool ParseIcmpEchoReply(const uint8_t* bytes, size_t length, bool withIpHeader, IcmpEchoReply* out) {
    if (!bytes || !out) return false;
    size_t at = 0;
    uint32_t source = 0;
    if (withIpHeader) {
        if (length < 20 || (bytes[0] >> 4) != 4) return false;
        // The header length is the low nibble in 32-bit words; for example, 0x45 gives 20 bytes.
        const size_t ihl = size_t(bytes[0] & 0x0F) * 4;
        if (ihl < 20 || ihl > length || bytes[9] != IPPROTO_ICMP) return false;
        // Bytes past the datagram's own length are not part of it.
        const size_t total = tav::GetBe16(bytes + 2);
        // The total length is used only when it covers the header and is shorter than the read, so
        // it can trim trailing bytes but never extends past them.
        if (total >= ihl && total < length) length = total;
        source = tav::GetBe32(bytes + 12);
        at = ihl;
    }
    // The header-length check above keeps at at most length, so this subtraction cannot wrap.
    if (length - at < kIcmpHeaderSize) return false;
    const uint8_t* icmp = bytes + at;
    if (icmp[0] != kEchoReplyType || icmp[1] != 0) return false;
    out->source = source;
    out->identifier = tav::GetBe16(icmp + 4);
    out->sequence = tav::GetBe16(icmp + 6);
    out->data = icmp + kIcmpHeaderSize;
    out->dataLength = length - at - kIcmpHeaderSize;
    return true;
}

}  // namespace tav
