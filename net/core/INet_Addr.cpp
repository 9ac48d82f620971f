/*
 * Implements the address types: Net_Addr equality over type, size and raw bytes, and the IPv4
 * INet_Addr, whose sockaddr_in keeps port and address in network order. The setters take
 * host-order values and convert them unless told not to, the host-name setter tries a dotted quad
 * before a resolver lookup, and the text forms are built from the stored address with snprintf.
 */
#include "net/core/INet_Addr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>

const Net_Addr& Net_Addr::any() {
    static const Net_Addr s_any(-1, -1);
    return s_any;
}

bool Net_Addr::operator==(const Net_Addr& o) const {
    if (type_ != o.type_ || size_ != o.size_) return false;
    // With equal type and size, two any-sentinel addresses compare equal without looking at bytes.
    if (size_ == -1) return true;
    const void* a = get_addr();
    const void* b = o.get_addr();
    if (a && b) return std::memcmp(a, b, size_t(size_)) == 0;
    // Base-class addresses have no stored bytes, so two of them with equal type and size are
    // equal, and one with bytes never equals one without.
    return !a && !b;
}

INet_Addr::INet_Addr() : Net_Addr(AF_INET, sizeof(sockaddr_in)) {
    std::memset(&addr_, 0, sizeof addr_);
    addr_.sin_family = AF_INET;
}

INet_Addr::INet_Addr(const INet_Addr& o) : Net_Addr(o.type_, o.size_) { addr_ = o.addr_; }

INet_Addr::INet_Addr(const Net_Addr& o) : Net_Addr(o.get_type(), o.get_size()) {
    std::memset(&addr_, 0, sizeof addr_);
    if (o.get_type() != -1 && o.get_addr() && o.get_size() > 0) {
        // At most sizeof(sockaddr_in) bytes are copied, while type and size stay those of the
        // source.
        size_t n = size_t(o.get_size()) < sizeof addr_ ? size_t(o.get_size()) : sizeof addr_;
        std::memcpy(&addr_, o.get_addr(), n);
    }
}

INet_Addr::INet_Addr(uint16_t port, const char* host) : INet_Addr() { set(port, host, true); }

INet_Addr::INet_Addr(uint16_t port, uint32_t ip) : INet_Addr() { set(port, ip, true); }

INet_Addr& INet_Addr::operator=(const INet_Addr& o) {
    type_ = o.type_;
    size_ = o.size_;
    addr_ = o.addr_;
    return *this;
}

void INet_Addr::set_addr(const void* addr, int len, bool keep_address) {
    // A source shorter than sockaddr_in, or one that is not AF_INET, leaves this address
    // unchanged.
    if (!addr || len < int(sizeof(sockaddr_in))) return;
    sockaddr_in src;
    std::memcpy(&src, addr, sizeof src);
    if (src.sin_family != AF_INET) return;
    type_ = AF_INET;
    size_ = sizeof(sockaddr_in);
    addr_.sin_family = AF_INET;
    addr_.sin_port = src.sin_port;
    // With keep_address only the port is taken, e.g. to give a known address the port reported for
    // another.
    if (!keep_address) addr_.sin_addr = src.sin_addr;
}

int INet_Addr::set(uint16_t port, uint32_t ip, bool convert) {
    type_ = AF_INET;
    size_ = sizeof(sockaddr_in);
    std::memset(&addr_, 0, sizeof addr_);
    addr_.sin_family = AF_INET;
    // With convert the host-order values are swapped to network order, e.g. port 80 is stored as
    // htons(80).
    addr_.sin_addr.s_addr = convert ? htonl(ip) : ip;
    addr_.sin_port = convert ? htons(port) : port;
    return 0;
}

int INet_Addr::set(uint16_t port, const char* host, bool convert) {
    if (!host) return -1;
    type_ = AF_INET;
    size_ = sizeof(sockaddr_in);
    std::memset(&addr_, 0, sizeof addr_);
    addr_.sin_family = AF_INET;
    in_addr parsed{};
    if (inet_pton(AF_INET, host, &parsed) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        addrinfo* res = nullptr;
        if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return -1;
        parsed = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
        freeaddrinfo(res);
    }
    // The address is kept as given or resolved (network order); only the port converts.
    addr_.sin_addr = parsed;
    addr_.sin_port = convert ? htons(port) : port;
    return 0;
}

uint16_t INet_Addr::get_port(bool convert) const { return convert ? ntohs(addr_.sin_port) : addr_.sin_port; }

uint32_t INet_Addr::get_ip(bool convert) const {
    return convert ? ntohl(addr_.sin_addr.s_addr) : addr_.sin_addr.s_addr;
}

std::string INet_Addr::get_host_addr() const {
    char buf[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &addr_.sin_addr, buf, sizeof buf);
    return buf;
}

int INet_Addr::get_host_name(char* buf, size_t size) const {
    if (!buf || size == 0) return -1;
    buf[0] = '\0';
    if (size == 1) return -1;
    char name[NI_MAXHOST] = "";
    if (addr_.sin_addr.s_addr == 0) {
        if (gethostname(name, sizeof name) != 0) return -1;
        name[sizeof name - 1] = '\0';
    } else {
        sockaddr_in sa = addr_;
        sa.sin_family = AF_INET;
        if (getnameinfo(reinterpret_cast<const ::sockaddr*>(&sa), sizeof sa, name, sizeof name, nullptr, 0,
                        NI_NAMEREQD) != 0)
            return -1;
    }
    size_t len = std::strlen(name);
    // A name too long for buf is cut to size-1 characters and still returns -1, e.g. size 4 and
    // name "alpha" give "alp".
    if (len >= size) {
        std::memcpy(buf, name, size - 1);
        buf[size - 1] = '\0';
        return -1;
    }
    std::memcpy(buf, name, len + 1);
    return 0;
}

int INet_Addr::to_string(char* buf, size_t size, bool numeric) const {
    if (!buf || size == 0) return -1;
    std::string host;
    if (numeric) {
        host = get_host_addr();
    } else {
        char name[NI_MAXHOST];
        host = get_host_name(name, sizeof name) == 0 ? name : "<unknown>";
    }
    int n = std::snprintf(buf, size, "%s:%d", host.c_str(), int(get_port()));
    // snprintf returns the length it wanted, so a result of size or more means the text was cut.
    return (n < 0 || size_t(n) >= size) ? -1 : 0;
}

std::string INet_Addr::to_std_string(bool numeric) const {
    char buf[257];
    // The result is ignored: a cut text still leaves a nul-terminated prefix in buf, which is
    // returned as it is.
    to_string(buf, sizeof buf, numeric);
    return buf;
}

// Sums the network-order address and port, so equal addresses always hash alike; different pairs
// with equal sums share a hash.
uint32_t INet_Addr::hash() const { return uint32_t(addr_.sin_addr.s_addr) + uint32_t(addr_.sin_port); }

namespace {
bool all_digits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}
// The value wraps to 16 bits, e.g. "70000" gives port 4464.
uint16_t to_port(const std::string& s) { return uint16_t(std::strtoul(s.c_str(), nullptr, 10)); }
}  // namespace

int INet_Addr::string_to_addr(const char* text) {
    if (!text) return -1;
    std::string copy(text);
    // Splits at the last colon, so "host:8080" gives host "host" and port 8080; a port part with
    // any non-digit gives port 0.
    size_t colon = copy.rfind(':');
    if (colon != std::string::npos) {
        std::string host = copy.substr(0, colon);
        std::string port = copy.substr(colon + 1);
        return set(all_digits(port) ? to_port(port) : uint16_t(0), host.c_str(), true);
    }
    // No colon: the whole text is a port; no host name is resolved.
    return set(all_digits(copy) ? to_port(copy) : uint16_t(0), uint32_t(0), true);
}
