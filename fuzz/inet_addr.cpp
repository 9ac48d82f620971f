// Address texts ("host:port", "port") as the network framework reads them from settings and
// peers. Host names go to the system's resolver, which is not ours and would query the
// network: only texts whose host part is numeric (or absent) are read. A read address
// written as text reads back as the same address.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "net/core/INet_Addr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (text.find('\0') != std::string::npos) return 0;  // a C string ends there
    const size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        in_addr parsed;
        if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &parsed) != 1) return 0;
    }
    INet_Addr addr;
    if (addr.string_to_addr(text.c_str()) != 0) return 0;
    char buf[64];
    FUZZ_CHECK(addr.to_string(buf, sizeof buf, true) >= 0, "a read address writes as text");
    INet_Addr back;
    FUZZ_CHECK(back.string_to_addr(buf) == 0, "an address written as text reads");
    FUZZ_CHECK(back.get_ip() == addr.get_ip() && back.get_port() == addr.get_port(), "it reads back the same");
    return 0;
}
