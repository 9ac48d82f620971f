#pragma once
// ICMP echo: send one echo request of a given size to an IPv4 address and wait for its
// reply. The system service opens an ICMP datagram socket (no privilege needed wherever
// net.ipv4.ping_group_range admits the caller's group) and falls back to a raw socket
// (CAP_NET_RAW). There is no UDP fallback: a UDP probe needs a port-unreachable answer,
// which public hosts filter, and it would measure something else.
//
// An endpoint belongs to one thread at a time. Callers that need another service (tests)
// take the IcmpService interface.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tav {

class IcmpEndpoint {
public:
    virtual ~IcmpEndpoint() = default;
    // Sends one echo request with `size` data bytes to `ipv4` (host order, 127.0.0.1 is
    // 0x7F000001) and waits up to timeoutMs for its reply. True when the reply came. A
    // set `stop` ends the wait early (looked at every 50 ms). replyNs, when given and the
    // endpoint knows it, receives the time the reply arrived, in ns on the monotonic clock
    // (steady_clock), taken by the kernel where it can; it is left as it is otherwise.
    virtual bool Echo(uint32_t ipv4, size_t size, int timeoutMs, const std::atomic<bool>* stop = nullptr,
                      int64_t* replyNs = nullptr) = 0;
};

class IcmpService {
public:
    virtual ~IcmpService() = default;
    // A new endpoint, or null (errno set) when no ICMP socket can be opened.
    virtual std::unique_ptr<IcmpEndpoint> Open() = 0;
};

enum class IcmpSocketKind {
    Any,       // datagram socket first, raw socket second
    Datagram,  // SOCK_DGRAM / IPPROTO_ICMP only
    Raw,       // SOCK_RAW / IPPROTO_ICMP only
};

std::shared_ptr<IcmpService> SystemIcmpService(IcmpSocketKind kind = IcmpSocketKind::Any);

// The Internet checksum (one's complement sum of 16-bit words).
uint16_t IcmpChecksum(const uint8_t* data, size_t length);

// An echo reply found in received bytes (untrusted input).
struct IcmpEchoReply {
    uint32_t source = 0;  // host order; 0 when the bytes carry no IP header
    uint16_t identifier = 0;
    uint16_t sequence = 0;
    const uint8_t* data = nullptr;  // the echoed data, inside the given bytes
    size_t dataLength = 0;
};

// Reads an ICMP echo reply (type 0, code 0). withIpHeader: the bytes start with an IPv4
// header (a raw socket's read), skipped by its header length; otherwise they start with
// the ICMP header (a datagram socket's read). False for anything else.
bool ParseIcmpEchoReply(const uint8_t* bytes, size_t length, bool withIpHeader, IcmpEchoReply* out);

}  // namespace tav
