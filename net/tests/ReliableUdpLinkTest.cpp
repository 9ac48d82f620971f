// Reliable UDP between two connections over a simulated link: each message
// once, ordered ones in order, everything acknowledged.
#include <gtest/gtest.h>

#include <random>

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

// A lost acknowledgement, or a resend lost again, while the sender's window is
// full: the receiver says it again after a few round trips, so everything
// arrives well before the next tick (or the sender's time-out) would have made
// it good.
TEST(ReliableUdpLink, LostAcknowledgementOrResendCostsRoundTripsNotTicks) {
    struct Case {
        const char* name;
        bool ack;  // else the third data pack and its first resend
    };
    for (const Case& c : {Case{"acknowledgement lost", true}, Case{"resend lost again", false}}) {
        SCOPED_TRACE(c.name);
        Link link(5);
        // Both sides learn the round trip first: the receiver from its probes, the
        // sender from the acknowledgements of a stream.
        for (int i = 0; i < 300; ++i) link.add_message(0, 1000, true);
        ASSERT_TRUE(link.run(5000));
        const Time_Value limit = link.engine->now + Time_Value::from_sec(2);
        while (link.engine->now < limit &&
               (link.conns[0]->round_trip().msec() >= 50 || link.conns[1]->round_trip().msec() >= 50))
            link.step();
        ASSERT_LT(link.conns[0]->round_trip().msec(), 50);
        ASSERT_LT(link.conns[1]->round_trip().msec(), 50);
        // Start right after a tick, so that the next one is 100 ms away.
        const Time_Value tick = link.next_tick;
        while (link.engine->now < tick) link.step();

        bool armed = true;
        int data = 0, resends_of_third = 0;
        link.fate = [&](int from, uint8_t type, const std::string&) {
            reliable_link::Fate f;
            if (!armed) return f;
            if (c.ack && from == 1 && type == Conn::PACK_ACK) {
                f.lost = true;
                armed = false;
            }
            if (!c.ack && from == 0 && type <= Conn::PACK_DATA_BASE_RESENT) {
                bool resent = type == Conn::PACK_DATA_RESENT || type == Conn::PACK_DATA_BASE_RESENT;
                if (!resent && data++ == 2) f.lost = true;
                if (resent && resends_of_third++ == 0) f.lost = true;
            }
            return f;
        };
        for (int i = 0; i < 40; ++i) link.add_message(0, 1000, true);
        const Time_Value start = link.engine->now, limit_all = start + Time_Value::from_sec(5);
        while (link.receivers[1]->arrived < link.messages(0) && link.engine->now < limit_all) link.step();
        EXPECT_LT((link.engine->now - start).msec(), 90);
        EXPECT_TRUE(link.run(5000));
        EXPECT_EQ(link.fault(), "");
        if (c.ack) EXPECT_FALSE(armed);
        else EXPECT_EQ(resends_of_third, 2);
    }
}

// The settings of the link for one run; the seed makes it repeatable.
struct Setting {
    const char* name;
    double loss = 0, repeat = 0, reorder = 0;  // shares of datagrams
    int burst_at = -1;                         // data datagram from which 20 in a row are lost
    int64_t silent_ms = 0;                     // the receiving side falls silent this long midway
    double max_resent = 0;                     // resent bytes per payload byte
};

TEST(ReliableUdpLink, EveryMessageOnceInOrderWithBoundedResends) {
    const Setting settings[] = {
        {"clean", 0, 0, 0, -1, 0, 0.0},
        {"5 % loss", 0.05, 0, 0, -1, 0, 0.12},
        {"7 % loss, 3 % repeated, 3 % reordered", 0.07, 0.03, 0.03, -1, 0, 0.2},
        {"20 lost in a row", 0, 0, 0, 300, 0, 0.05},
        {"silent peer for 60 s", 0.02, 0, 0, -1, 60000, 0.1},
    };
    for (const Setting& s : settings) {
        SCOPED_TRACE(s.name);
        Link link(5);
        std::mt19937 rng(20261214);
        std::uniform_real_distribution<double> coin(0, 1);
        int data_from_0 = 0;
        link.fate = [&](int from, uint8_t type, const std::string&) {
            reliable_link::Fate f;
            if (from == 0 && type <= Conn::PACK_DATA_BASE_RESENT) {
                int n = data_from_0++;
                if (s.burst_at >= 0 && n >= s.burst_at && n < s.burst_at + 20) f.lost = true;
            }
            f.lost = f.lost || coin(rng) < s.loss;
            f.repeated = coin(rng) < s.repeat;
            if (coin(rng) < s.reorder) f.overtakes = 1 + int(coin(rng) * 3);
            return f;
        };
        // Both ways: small and fragmented messages, ordered and not.
        std::uniform_int_distribution<int> size(4, Conn::kMaxMessage);
        for (int i = 0; i < 600; ++i) {
            int length = i % 3 == 0 ? size(rng) : 4 + i % 1400;
            link.add_message(0, length, i % 5 != 0);
            if (i % 4 == 0) link.add_message(1, 4 + i % 2000, true);
        }
        int32_t most_in_flight = 0;
        auto watch = [&] {
            link.step();
            most_in_flight = std::max({most_in_flight, link.conns[0]->bytes_in_flight(), link.conns[1]->bytes_in_flight()});
        };
        if (s.silent_ms > 0) {
            while (link.receivers[1]->arrived < link.messages(0) / 2) watch();
            int64_t resent_before = link.counts[0].resent;
            link.silent[1] = true;
            Time_Value until = link.engine->now + Time_Value::from_msec(s.silent_ms);
            while (link.engine->now < until) watch();
            link.silent[1] = false;
            // Only the oldest pack goes again, at growing intervals.
            EXPECT_LE(link.counts[0].resent - resent_before, 30);
        }
        Time_Value end = link.engine->now + Time_Value::from_sec(600);
        while (!link.settled() && link.engine->now < end) watch();
        EXPECT_TRUE(link.settled()) << link.receivers[1]->arrived << " of " << link.messages(0);
        EXPECT_EQ(link.fault(), "");
        EXPECT_LE(most_in_flight, Conn::kWindow);
        EXPECT_LE(link.counts[0].largest, Conn::kMaxDatagram);
        double resent = double(link.counts[0].resent_bytes) / double(link.payload(0));
        EXPECT_LE(resent, s.max_resent) << "resent " << link.counts[0].resent << " of " << link.counts[0].data;
        std::printf("%s: %.1f s, resent %.4f B/B\n", s.name, (link.engine->now - Time_Value::from_sec(100000)).msec() / 1000.0,
                    resent);
    }
}

}  // namespace
