#pragma once
// The HTTP leg of one Hessian call: a POST of the call bytes, the reply body back.
#include <cstdint>
#include <string>

namespace tav {
class HttpCancel;
}

struct HttpPostConnection {
    explicit HttpPostConnection(std::string baseText) : base(std::move(baseText)) {}

    // Filled from the URL when it is parsed.
    std::string server;
    std::string object;
    uint16_t port = 80;
    // host[:port] of the service.
    std::string base;

    // Bounds of the exchange; the cancel token is not owned.
    int connectTimeoutMs = 10000;
    int totalTimeoutMs = 30000;
    tav::HttpCancel* cancel = nullptr;
};

// Posts body to "http://" + base + path with the headers "Accept: */*" and
// "Content-Type: application/binary". Returns the reply body of a 200 answer (what
// arrived of it when the connection broke), and the empty string on every other
// outcome. Never throws.
std::string HttpPostBinary(HttpPostConnection& connection, const std::string& path, const std::string& body,
                           const std::string& agent);
