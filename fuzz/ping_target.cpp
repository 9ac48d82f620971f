// The network probe's targets, as the hall's "qping://" links give them.
// Promise: an accepted target splits into a host that is part of the text and a port of one
// to five digits in 1..65535.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "platform/Q507Ping.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The target reaches the probe as a zero-terminated text.
    std::string target(reinterpret_cast<const char*>(data), size);
    target = target.c_str();
    std::string host, port;
    if (!tav::PingSplitTarget(target, &host, &port)) return 0;
    FUZZ_CHECK(!host.empty(), "a target has a host");
    FUZZ_CHECK(!port.empty() && port.size() <= 5, "a port of one to five digits");
    unsigned value = 0;
    for (char c : port) {
        FUZZ_CHECK(c >= '0' && c <= '9', "a port is digits");
        value = value * 10 + unsigned(c - '0');
    }
    FUZZ_CHECK(value >= 1 && value <= 65535, "a port in 1..65535");
    FUZZ_CHECK(target.find(host) != std::string::npos, "the host is part of the target");
    return 0;
}
