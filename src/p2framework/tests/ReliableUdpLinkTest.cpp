// Reliable UDP between two connections over a simulated link: each message
// once, ordered ones in order, everything acknowledged.
#include <gtest/gtest.h>

#include "Reliable_Udp_Link.h"

namespace {

using reliable_link::Link;
using Conn = UDP_Reliable_Pack_Connection;

std::string be16(unsigned v) { return {char(v >> 8), char(v & 0xFF)}; }

// A data pack as the peer writes it; base < 0 gives the short header.
std::string data_pack(bool ordered, unsigned total, unsigned seq, int base, const std::string& payload) {
    std::string p = be16((ordered ? 0x8000 : 0) | total) + be16((seq << 1) | 1);
    if (base >= 0) p += be16(unsigned(base));
    return p + payload;
}

// Message index with its pattern, as the receiver checks it.
std::string message(uint32_t index, int length) {
    std::string m(size_t(length), '\0');
    m[0] = char(index >> 24), m[1] = char(index >> 16), m[2] = char(index >> 8), m[3] = char(index);
    for (int i = 4; i < length; ++i) m[size_t(i)] = char(reliable_link::pattern_byte(index, i));
    return m;
}

void inject(Link& link, int to, uint8_t type, const std::string& bytes) {
    auto* b = new Data_Block(int32_t(bytes.size()));
    std::memcpy(b->data(), bytes.data(), bytes.size());
    link.disp->dispatch_msg(link.ends[to], b, type);
    b->remove_ref();
}

// An unordered message goes up on arrival; its resent copy must not go up
// again, even when the packs ahead of a gap have filled the hold.
TEST(ReliableUdpLink, UnorderedMessageOnceWhenTheHoldIsFull) {
    Link link;
    const unsigned base = 100;
    const int fill = Conn::kHoldLimit / 1000 + 2;
    link.add_message(0, 8, true);
    inject(link, 1, Conn::PACK_DATA_BASE, data_pack(true, 8, base, int(base), message(0, 8)));
    // base + 1 is missing; what follows waits for it until the hold is full.
    for (int k = 0; k < fill; ++k) {
        link.add_message(0, 1000, true);
        inject(link, 1, Conn::PACK_DATA, data_pack(true, 1000, base + 2 + k, -1, message(1 + k, 1000)));
    }
    uint32_t u = uint32_t(fill + 1);
    link.add_message(0, 1000, false);
    unsigned useq = base + 2 + unsigned(fill);
    inject(link, 1, Conn::PACK_DATA, data_pack(false, 1000, useq, -1, message(u, 1000)));
    inject(link, 1, Conn::PACK_DATA_RESENT, data_pack(false, 1000, useq, -1, message(u, 1000)));
    EXPECT_EQ(link.receivers[1]->times[u], 1);
    EXPECT_EQ(link.fault(), "");
}

}  // namespace
