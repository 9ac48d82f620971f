// Echo replies as the ICMP layer reads them from a raw socket (IPv4 header first) or a
// datagram socket (ICMP header first). Byte 0 picks the socket kind.
// Promise: an accepted reply is an echo reply of code 0 (in IPv4 carrying ICMP, skipped by
// its header length) whose data follows the ICMP header and lies inside the bytes read.
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzCheck.h"
#include "platform/Icmp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool raw = data[0] & 1;
    const uint8_t* bytes = data + 1;
    const size_t length = size - 1;
    tav::IcmpEchoReply reply;
    if (!tav::ParseIcmpEchoReply(bytes, length, raw, &reply)) return 0;
    FUZZ_CHECK(reply.data >= bytes + 8, "the data follows an ICMP header");
    FUZZ_CHECK(reply.data + reply.dataLength <= bytes + length, "the data lies inside the read");
    FUZZ_CHECK(reply.data[-8] == 0 && reply.data[-7] == 0, "only an echo reply of code 0");
    if (raw) {
        FUZZ_CHECK((bytes[0] >> 4) == 4 && bytes[9] == 1, "an IPv4 packet carrying ICMP");
        FUZZ_CHECK(size_t(reply.data - bytes) == size_t(bytes[0] & 15) * 4 + 8, "the header skipped by its length");
    } else {
        FUZZ_CHECK(reply.data == bytes + 8 && reply.source == 0, "a datagram read starts at the ICMP header");
    }
    // The checksum runs over whatever was read.
    (void)tav::IcmpChecksum(bytes, length);
    return 0;
}
