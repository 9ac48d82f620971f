// libFuzzer target: two reliable UDP pack connections over a link that the
// input makes lose, repeat and reorder datagrams.
//
// Promise: every message either side sends reaches the other side once, intact,
// and the ordered ones in the order they were sent; once the link stops
// misbehaving, everything is delivered and acknowledged, and no side ever has
// more bytes in flight than its window nor sends a datagram over 1400 bytes.
//
// Input: a header of message records (a length byte pair and a flags byte:
// bit 0 sender side, bit 1 unordered), ended by a record whose flags have bit 7
// set; after it one byte per datagram: bits 0-1 lose it when 0, bit 2 repeat
// it, bits 3-4 the earlier datagrams it overtakes. When the bytes run out the
// link is perfect.
#include <cstdint>

#include "fuzz/FuzzCheck.h"
#include "net/tests/Reliable_Udp_Link.h"

namespace {
constexpr size_t kMaxMessages = 64;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using reliable_link::Fate;
    using Conn = UDP_Reliable_Pack_Connection;
    reliable_link::Link link(3);
    size_t at = 0;
    while (at + 3 <= size && link.messages(0) + link.messages(1) < kMaxMessages) {
        int length = ((data[at] << 8) | data[at + 1]) % (Conn::kMaxMessage + 1);
        uint8_t flags = data[at + 2];
        at += 3;
        if (flags & 0x80) break;
        link.add_message(flags & 1, length, !(flags & 2));
    }
    link.fate = [&](int, uint8_t, const std::string&) {
        Fate f;
        if (at >= size) return f;
        uint8_t b = data[at++];
        f.lost = (b & 3) == 0;
        f.repeated = (b & 4) != 0;
        f.overtakes = (b >> 3) & 3;
        return f;
    };
    // After the last misbehaving datagram a lost pack waits at most one
    // capped time-out; the rounds leave room for the input's own datagrams.
    bool done = false;
    for (int round = 0; round < 40 && !done; ++round) done = link.run(60000);
    FUZZ_CHECK(link.fault().empty(), link.fault().c_str());
    FUZZ_CHECK(done, "not everything delivered and acknowledged");
    for (int s = 0; s < 2; ++s) {
        FUZZ_CHECK(link.conns[s]->most_in_flight() <= Conn::kWindow, "more in flight than the window");
        FUZZ_CHECK(link.counts[s].largest <= Conn::kMaxDatagram, "a datagram over 1400 bytes");
        FUZZ_CHECK(link.conns[s]->bytes_in_flight() == 0, "bytes in flight after all was acknowledged");
    }
    return 0;
}
