#pragma once
// Socket addresses: the base with the "any address" sentinel, and IPv4.
#include <netinet/in.h>

#include <cstdint>
#include <string>

class Net_Addr {
public:
    Net_Addr() = default;
    Net_Addr(int32_t type, int32_t size) : type_(type), size_(size) {}
    virtual ~Net_Addr() = default;

    virtual void set_addr(const void* addr, int len) {
        (void)addr;
        (void)len;
    }
    // The stored system address, or null.
    virtual const void* get_addr() const { return nullptr; }

    int32_t get_type() const { return type_; }
    int32_t get_size() const { return size_; }

    // Type -1, size -1: no particular address (no binding, or a random port).
    static const Net_Addr& any();
    bool is_any() const { return type_ == -1 && size_ == -1; }

    // False when type or size differ; true when size is -1; else the stored bytes.
    bool operator==(const Net_Addr& o) const;
    bool operator!=(const Net_Addr& o) const { return !(*this == o); }

protected:
    int32_t type_ = -1;
    int32_t size_ = -1;
};

class INet_Addr : public Net_Addr {
public:
    INet_Addr();
    INet_Addr(const INet_Addr& o);
    explicit INet_Addr(const Net_Addr& o);
    // Host-order port and a dotted quad or host name.
    INet_Addr(uint16_t port, const char* host);
    // Host-order port and address.
    INet_Addr(uint16_t port, uint32_t ip);
    INet_Addr& operator=(const INet_Addr& o);

    void set_addr(const void* addr, int len) override { set_addr(addr, len, false); }
    const void* get_addr() const override { return &addr_; }
    // Takes an AF_INET source only: its port always, its address unless keep_address.
    virtual void set_addr(const void* addr, int len, bool keep_address);
    // "%s:%d": the dotted quad (numeric) or the host name ("<unknown>" when it
    // cannot be had), then the host-order port.
    virtual int to_string(char* buf, size_t size, bool numeric = true) const;
    // "host:port", "host:" (port 0), "port" or anything else (0.0.0.0:0); 0 or -1
    // when the host cannot be resolved.
    virtual int string_to_addr(const char* text);

    int set(uint16_t port, uint32_t ip, bool convert = true);
    int set(uint16_t port, const char* host, bool convert = true);

    uint16_t get_port(bool convert = true) const;
    uint32_t get_ip(bool convert = true) const;
    std::string get_host_addr() const;
    int get_host_name(char* buf, size_t size) const;
    std::string to_std_string(bool numeric = true) const;
    uint32_t hash() const;

    const sockaddr_in& sockaddr() const { return addr_; }
    sockaddr_in& sockaddr() { return addr_; }
    static constexpr socklen_t kLength = sizeof(sockaddr_in);

    bool operator==(const INet_Addr& o) const { return Net_Addr::operator==(o); }
    bool operator!=(const INet_Addr& o) const { return !(*this == o); }

private:
    sockaddr_in addr_;
};

struct INet_Addr_Hash {
    size_t operator()(const INet_Addr& a) const { return a.hash(); }
};
