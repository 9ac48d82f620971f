/*
 * Exercises the blocking socket wrappers directly, with no event engine: TCP acceptor and
 * connector pairs on loopback, gather sends, MSG_WAITALL receives, datagrams and random port
 * choice. Each test binds port 0 so the kernel picks a free port, reads that port back with
 * get_local_addr and connects to it. Diagnostic text printed to stdout is captured and searched,
 * so the wording of those messages is part of what these tests pin down.
 */
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>

#include "Test_Support.h"

namespace {

TEST(SocketTest, AcceptorBindsTheGivenAddressAndStreamsCarryBytes) {
    TCP_Socket_Acceptor acceptor;
    ASSERT_EQ(acceptor.open(INet_Addr(0, "127.0.0.1"), true, 5), 0);
    // A second open returns -1 while the acceptor still holds its listening handle.
    EXPECT_EQ(acceptor.open(INet_Addr(0, "127.0.0.1"), true, 5), -1);  // already open
    INet_Addr local;
    ASSERT_EQ(acceptor.get_local_addr(local), 0);
    EXPECT_EQ(local.get_host_addr(), "127.0.0.1");
    // Port 0 lets the kernel pick any free port, so the port read back must be nonzero.
    EXPECT_NE(local.get_port(), 0);

    TCP_Socket_Stream client, server;
    // The connector is made with new and released below with remove_ref rather than deleted.
    auto* connector = new TCP_Socket_Connector;
    ASSERT_EQ(connector->connect(client, local, Net_Addr::any(), false, false), 0);
    INet_Addr peer;
    ASSERT_EQ(acceptor.accept(server, &peer, false), 0);
    INet_Addr client_local;
    client.get_local_addr(client_local);
    // The peer address reported by accept must equal the client's own bound address and ephemeral
    // port.
    EXPECT_EQ(peer, client_local);

    iovec parts[2] = {{const_cast<char*>("ab"), 2}, {const_cast<char*>("cd"), 2}};
    // Both 2-byte iovecs go out in one call, so the return value is their total, 4.
    EXPECT_EQ(client.send_gather(parts, 2), 4);
    char buf[8] = {};
    // MSG_WAITALL waits for all 4 bytes even if they arrive split, and the zeroed tail of buf ends
    // the string for STREQ.
    EXPECT_EQ(server.recv(buf, 4, MSG_WAITALL), 4);
    EXPECT_STREQ(buf, "abcd");

    // The peer gone, a send reports an error instead of raising SIGPIPE.
    server.close();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ssize_t last = 0;
    // Sends made just after the peer closes can still succeed locally, and the failure shows only
    // once the reset comes back, so up to ten tries are made and the loop stops at the first -1.
    for (int i = 0; i < 10 && last >= 0; ++i) last = client.send("x", 1);
    EXPECT_EQ(last, -1);

    // Binding an address in use fails cleanly and leaves no handle.
    TCP_Socket_Stream again;
    testing::internal::CaptureStdout();
    // Using the listener's own address as the local bind address makes connect fail at the bind
    // step.
    EXPECT_EQ(connector->connect(again, local, local, false, true), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("bind addr " + local.to_std_string() + " failed when connecting"), std::string::npos);
    // After the failed bind, the stream is left with no handle (-1).
    EXPECT_EQ(again.get_handle(), -1);

    connector->remove_ref();
    client.close();
    acceptor.close();
}

TEST(SocketTest, RandomPortsAndDatagrams) {
    TCP_Socket_Acceptor acceptor;
    ASSERT_EQ(acceptor.open_random_port("127.0.0.1", false, 5), 0);
    INet_Addr local;
    acceptor.get_local_addr(local);
    // The port from open_random_port must lie in 1025 to 65499, a narrower range than
    // random_port's upper bound of 65529 checked below.
    EXPECT_GE(local.get_port(), 1025);
    EXPECT_LE(local.get_port(), 65499);
    acceptor.close();
    for (int i = 0; i < 1000; ++i) {
        uint16_t p = random_port();
        ASSERT_GE(p, 1025);
        ASSERT_LE(p, 65529);
    }

    UDP_Socket a, b;
    ASSERT_EQ(a.open(INet_Addr(0, "127.0.0.1"), false), 0);
    // b binds to the any address, so its port is read back and a loopback destination is built
    // from that port.
    ASSERT_EQ(b.open(Net_Addr::any(), false), 0);
    INet_Addr a_addr, b_addr;
    a.get_local_addr(a_addr);
    b.get_local_addr(b_addr);
    EXPECT_GE(b_addr.get_port(), 1025);
    INet_Addr to(b_addr.get_port(), "127.0.0.1");
    iovec parts[2] = {{const_cast<char*>("\x01"), 1}, {const_cast<char*>("data"), 4}};
    // The two iovecs go out as one 5-byte datagram.
    EXPECT_EQ(a.send_gather_to(parts, 2, to), 5);
    char buf[16];
    INet_Addr from;
    EXPECT_EQ(b.recv_from(buf, sizeof buf, from), 5);
    EXPECT_EQ(std::memcmp(buf, "\x01" "data", 5), 0);
    EXPECT_EQ(from, a_addr);
    a.close();
    b.close();
}

TEST(SocketTest, NonblockingSwitchAndFullBufferTrace) {
    TCP_Socket_Acceptor acceptor;
    ASSERT_EQ(acceptor.open(INet_Addr(0, "127.0.0.1"), false, 5), 0);
    INet_Addr local;
    acceptor.get_local_addr(local);
    TCP_Socket_Stream client, server;
    auto* connector = new TCP_Socket_Connector;
    ASSERT_EQ(connector->connect(client, local, Net_Addr::any(), false, false), 0);
    connector->remove_ref();
    ASSERT_EQ(acceptor.accept(server, nullptr, false), 0);
    ASSERT_EQ(client.set_nonblocking(true), 0);

    std::vector<char> chunk(65536, 'z');
    iovec part{chunk.data(), chunk.size()};
    testing::internal::CaptureStdout();
    ssize_t n = 0;
    // The server never reads, so up to 1000 chunks of 64 KiB fill the socket buffers and the loop
    // stops at the first -1.
    for (int i = 0; i < 1000 && n >= 0; ++i) n = client.send_gather(&part, 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(n, -1);
    EXPECT_NE(out.find("write sock " + std::to_string(client.get_handle()) + " error, errno "), std::string::npos);
    EXPECT_EQ(out.find("error: writing sock"), std::string::npos);  // would-block is transient

    TCP_Socket_Stream none;
    testing::internal::CaptureStdout();
    // A stream that has no handle cannot change its mode, so the call returns -1 and logs the
    // attempt.
    EXPECT_EQ(none.set_nonblocking(true), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("setting sock"), std::string::npos);
    client.close();
    server.close();
    acceptor.close();
}

}  // namespace
