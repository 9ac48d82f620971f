// The ICMP layer: reading replies from untrusted bytes, and real echoes to 127.0.0.1
// through the raw socket (root) and through the datagram socket as an unprivileged user
// in a network namespace made by the test (root too, to make it).
#include "platform/Icmp.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kLoopback = 0x7F000001;

// An echo reply as a raw socket reads it: an IPv4 header of ihlWords words, then ICMP.
std::vector<uint8_t> RawReply(int ihlWords, uint8_t type, uint16_t id, uint16_t seq, size_t data) {
    std::vector<uint8_t> b(size_t(ihlWords) * 4 + 8 + data, 0);
    b[0] = uint8_t(0x40 | ihlWords);
    b[2] = uint8_t(b.size() >> 8);
    b[3] = uint8_t(b.size());
    b[9] = 1;
    b[12] = 127, b[13] = 0, b[14] = 0, b[15] = 1;
    uint8_t* icmp = &b[size_t(ihlWords) * 4];
    icmp[0] = type;
    icmp[4] = uint8_t(id >> 8), icmp[5] = uint8_t(id);
    icmp[6] = uint8_t(seq >> 8), icmp[7] = uint8_t(seq);
    for (size_t i = 0; i < data; ++i) icmp[8 + i] = uint8_t(i);
    return b;
}

TEST(IcmpParse, RepliesAndWhatIsNotOne) {
    tav::IcmpEchoReply r;
    // Header with options: skipped by its length.
    auto b = RawReply(6, 0, 0x1234, 7, 16);
    ASSERT_TRUE(tav::ParseIcmpEchoReply(b.data(), b.size(), true, &r));
    EXPECT_EQ(r.source, kLoopback);
    EXPECT_EQ(r.identifier, 0x1234);
    EXPECT_EQ(r.sequence, 7);
    EXPECT_EQ(r.dataLength, 16u);
    EXPECT_EQ(r.data, b.data() + 24 + 8);
    // A datagram socket's read starts at the ICMP header.
    ASSERT_TRUE(tav::ParseIcmpEchoReply(b.data() + 24, b.size() - 24, false, &r));
    EXPECT_EQ(r.source, 0u);
    EXPECT_EQ(r.dataLength, 16u);

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> bad;
    bad.push_back({"echo request (our own, seen by a raw socket)", RawReply(5, 8, 1, 1, 8)});
    auto longIhl = RawReply(5, 0, 1, 1, 0);
    longIhl[0] = 0x4F;  // 60-byte header in 28 bytes
    bad.push_back({"header longer than the packet", longIhl});
    auto shortIhl = RawReply(5, 0, 1, 1, 8);
    shortIhl[0] = 0x44;
    bad.push_back({"header shorter than 20 bytes", shortIhl});
    auto v6 = RawReply(5, 0, 1, 1, 8);
    v6[0] = 0x65;
    bad.push_back({"not IPv4", v6});
    auto udp = RawReply(5, 0, 1, 1, 8);
    udp[9] = 17;
    bad.push_back({"not ICMP", udp});
    auto cut = RawReply(5, 0, 1, 1, 0);
    cut.resize(27);
    bad.push_back({"ICMP header cut", cut});
    auto code = RawReply(5, 0, 1, 1, 8);
    code[21] = 1;
    bad.push_back({"code not 0", code});
    for (const Case& c : bad) EXPECT_FALSE(tav::ParseIcmpEchoReply(c.bytes.data(), c.bytes.size(), true, &r)) << c.what;
    EXPECT_FALSE(tav::ParseIcmpEchoReply(nullptr, 0, false, &r));
    // A total length shorter than the read ends the data there.
    auto padded = RawReply(5, 0, 1, 1, 8);
    padded.resize(padded.size() + 5, 0xEE);
    ASSERT_TRUE(tav::ParseIcmpEchoReply(padded.data(), padded.size(), true, &r));
    EXPECT_EQ(r.dataLength, 8u);
}

TEST(IcmpParse, Checksum) {
    // The header of an echo request: type 8, id 1, seq 1, no data: ~(0x0800 + 1 + 1).
    const uint8_t req[8] = {8, 0, 0, 0, 0, 1, 0, 1};
    EXPECT_EQ(tav::IcmpChecksum(req, sizeof req), 0xF7FD);
    // An odd length pads with a zero byte; a packet with its checksum in sums to 0.
    uint8_t odd[9] = {8, 0, 0, 0, 0, 1, 0, 1, 0xAB};
    const uint16_t c = tav::IcmpChecksum(odd, sizeof odd);
    odd[2] = uint8_t(c >> 8), odd[3] = uint8_t(c);
    EXPECT_EQ(tav::IcmpChecksum(odd, sizeof odd), 0);
}

// Twenty raw sockets at once (two measurements' worth) each take only their own reply.
TEST(IcmpReal, RawSocketToLoopback) {
    if (geteuid() != 0) GTEST_SKIP() << "a raw socket needs root";
    auto service = tav::SystemIcmpService(tav::IcmpSocketKind::Raw);
    std::vector<std::unique_ptr<tav::IcmpEndpoint>> endpoints;
    for (int i = 0; i < 20; ++i) {
        endpoints.push_back(service->Open());
        ASSERT_TRUE(endpoints.back());
    }
    std::atomic<int> replies{0};
    std::vector<std::thread> threads;
    for (auto& e : endpoints)
        threads.emplace_back([&, ep = e.get()] { replies += ep->Echo(kLoopback, 1024, 5000) ? 1 : 0; });
    for (auto& t : threads) t.join();
    EXPECT_EQ(replies.load(), 20);
    // A stop that is already set ends the wait without a reply.
    std::atomic<bool> stop{true};
    EXPECT_FALSE(endpoints[0]->Echo(kLoopback, 1024, 5000, &stop));
    // More data than an IPv4 datagram holds is refused.
    EXPECT_FALSE(endpoints[0]->Echo(kLoopback, 70000, 200));
}

std::string Shell(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// The datagram socket needs no privilege where ping_group_range admits the user's group.
TEST(IcmpReal, DatagramSocketAsUserInNamespace) {
    if (geteuid() != 0) GTEST_SKIP() << "making a network namespace needs root";
    if (Shell("unshare -n true && echo ok") != "ok") GTEST_SKIP() << "no network namespaces here";
    // The checkout may lie under a private home: the probe runs from a world-readable copy.
    char dir[] = "/tmp/icmpprobeXXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string probe = std::string(dir) + "/icmp_probe";
    std::filesystem::copy_file(ICMP_PROBE, probe);
    chmod(dir, 0755);
    chmod(probe.c_str(), 0755);
    auto inNamespace = [&](const char* range, const char* kind) {
        return Shell(std::string("unshare -n sh -c 'ip link set lo up && echo \"") + range +
                   "\" > /proc/sys/net/ipv4/ping_group_range && "
                   "setpriv --reuid=65534 --regid=65534 --clear-groups -- " +
                   probe + " " + kind + " 127.0.0.1 3' 2>&1");
    };
    EXPECT_EQ(inNamespace("0 2147483647", "datagram"), "open=ok replies=3");
    EXPECT_EQ(inNamespace("0 2147483647", "any"), "open=ok replies=3");
    // Range closed and no privilege: nothing can be opened.
    EXPECT_EQ(inNamespace("1 0", "any").rfind("open=failed", 0), 0u);
    std::filesystem::remove_all(dir);
}

}  // namespace
