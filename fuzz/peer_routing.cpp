// Routed messages with any bytes, arriving at peer 10 from neighbour 20, as datagrams
// through the tracking server, or handed to the router with a destination: what goes out
// carries a valid check byte, at most four path entries, this peer's id as sender and the
// payload received; a delivery here carries the bytes after the header.
// Input: records of [u8 kind][u8 length][bytes]; kind 0 a message, 1 a datagram ('h'
// and the message), 2 a route request (u8 destination, then the payload).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "FuzzCheck.h"
#include "common/ByteOrder.h"
#include "peer/core/KplTrackingSvrAddr.h"
#include "peer/neighbours/KplPeerMsgRoutingMgr.h"
#include "peer/neighbours/tests/OverlayFakes.h"

using namespace KPL_P2P;
using namespace KPL_P2P::test;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint32_t kSelf = 10;

struct Delivered : App_Layer_Routing_Msg_Handler {
    int on_routed_msg(Data_Block* block) override {
        got.emplace_back(block->data(), block->data() + block->length());
        return 0;
    }
    std::vector<Bytes> got;
};

// Reads a little-endian 32-bit value at the offset with no bounds check, so CheckSent first
// confirms the size.
uint32_t Le32At(const Bytes& b, size_t at) { return tav::GetLe32(b.data() + at); }

// A message that left this peer: (header, payload) as a relay or the router builds it.
void CheckSent(const Bytes& m, const Bytes& payload, bool relayed) {
    // Sent messages are laid out as check byte at 0, sender id in bytes 1 to 4, path count at 9,
    // four-byte path entries from 10, then the payload; for example two entries and a three-byte
    // payload make 10 + 8 + 3 = 21 bytes, the last entry starting at 14.
    FUZZ_CHECK(m.size() >= 10, "a whole fixed header");
    const size_t n = m[9];
    FUZZ_CHECK(n >= 1 && n <= 4, "at most four path entries");
    FUZZ_CHECK(m.size() == 10 + 4 * n + payload.size(), "header and payload");
    // The check byte is byte 1 XOR the last byte, which is the last path byte when the payload is
    // empty.
    FUZZ_CHECK(m[0] == (m[1] ^ m.back()), "a valid check byte");
    FUZZ_CHECK(Le32At(m, 1) == kSelf && Le32At(m, 10 + 4 * (n - 1)) == kSelf, "sent and appended by this peer");
    FUZZ_CHECK(relayed || n == 1, "a route request starts the path");
    FUZZ_CHECK(Bytes(m.begin() + long(10 + 4 * n), m.end()) == payload, "the payload received");
}

// Stdout is sent to /dev/null once, at static initialisation; the entry point names g_quiet only
// to keep it referenced.
const bool g_quiet = std::freopen("/dev/null", "w", stdout) != nullptr;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)g_quiet;
    framework_startup();
    {
        auto params = std::make_shared<CKplPeerGlobalParams>();
        MemberRecord r;
        r.SetPeerId(kSelf);
        Ref<CKplMemberImpl> local = Ref<CKplMemberImpl>::adopt(new CKplMemberImpl(params, r));
        params->SetLocalMember(local.get());
        Ref<FakeMembers> members = Ref<FakeMembers>::adopt(new FakeMembers(params));
        Ref<FakeNbrs> nbrs = Ref<FakeNbrs>::adopt(new FakeNbrs);
        // Only peers 20 and 30 get connections, so any routed message sent out must appear on c20
        // or c30.
        nbrs->udp = INet_Addr(0, "127.0.0.1");
        Ref<RecordingConnection> c20 = Ref<RecordingConnection>::adopt(new RecordingConnection);
        Ref<RecordingConnection> c30 = Ref<RecordingConnection>::adopt(new RecordingConnection);
        nbrs->Add(20, c20.get());
        nbrs->Add(30, c30.get());
        members->Add(20, {0}, true);
        members->Add(30, {0}, true);
        members->Add(40, {0, 20, 30});
        members->Add(50, {0});
        members->Add(60, {0, 30});

        // The tracking server's primary UDP address: a socket of this process.
        int ts = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Binding to port 0 lets the system pick a free port, which getsockname then reads back
        // into a.
        bind(ts, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t alen = sizeof a;
        getsockname(ts, reinterpret_cast<sockaddr*>(&a), &alen);
        Ref<CKplTrackingSvrAddr> tsAddr = Ref<CKplTrackingSvrAddr>::adopt(
            new CKplTrackingSvrAddr(INet_Addr(1, "127.0.0.1"), INet_Addr(443, "127.0.0.1"), INet_Addr(80, "127.0.0.1")));
        // Pointing the tracking server's primary UDP address at the bound socket makes each
        // datagram the router sends there land in ts.
        tsAddr->PrimUdpAddr() = INet_Addr(ntohs(a.sin_port), "127.0.0.1");

        Delivered handler;
        Ref<CKplPeerMsgRoutingMgrImpl> routing =
            Ref<CKplPeerMsgRoutingMgrImpl>::adopt(new CKplPeerMsgRoutingMgrImpl(params));
        routing->Start(members.get(), nbrs.get());
        routing->SetTrackingSvrAddr(tsAddr.get());
        routing->GetRouter()->add_handler(&handler);

        size_t at = 0;
        while (at + 2 <= size) {
            const uint8_t kind = data[at] % 3;
            size_t len = data[at + 1];
            at += 2;
            // The length is clamped to the bytes left; with 5 bytes at offset 0 and a length byte
            // of 200, only 3 bytes are taken.
            if (len > size - at) len = size - at;
            Bytes in(data + at, data + at + len);
            at += len;
            // Exactly the record's bytes, so that a read past them shows.
            Bytes body = in;
            // Only datagrams get the 'h' prefix; kind 0 and kind 2 blocks carry the record's bytes
            // as they are.
            if (kind == 1) body.insert(body.begin(), 'h');
            Ref<Data_Block> block = Ref<Data_Block>::adopt(new Data_Block(int32_t(body.size())));
            if (!body.empty()) block->write(0, body.data(), int32_t(body.size()));

            Bytes payload;
            bool relayed = true;
            if (kind == 2) {
                if (in.empty()) continue;
                payload.assign(in.begin() + 1, in.end());
                // The block is advanced past the destination byte, so the router sees only the
                // payload; relayed is false, so CheckSent requires a one-entry path.
                block->advance(1);
                Ref<CKplHostPeerId> host = Ref<CKplHostPeerId>::adopt(new CKplHostPeerId(in[0]));
                routing->GetRouter()->route(host.get(), block.get());
                relayed = false;
            } else {
                if (kind == 0)
                    routing->on_recv_msg(c20.get(), block.get(), MSG_ROUTING);
                else
                    routing->on_recv_dgram(nullptr, block.get(), &tsAddr->PrimUdpAddr(), 0);
                // A payload is expected only when the record holds the whole header and path; with
                // in[9] = 2 that needs at least 18 bytes, and the payload starts at 18, otherwise
                // it stays empty.
                if (in.size() >= 10 && in.size() >= 10 + 4 * size_t(in[9]))
                    payload.assign(in.begin() + long(10 + 4 * size_t(in[9])), in.end());
            }

            for (RecordingConnection* c : {c20.get(), c30.get()}) {
                for (const SentMsg& m : c->sent) {
                    FUZZ_CHECK(m.type == MSG_ROUTING, "sent as a routed message");
                    CheckSent(m.bytes, payload, relayed);
                }
                // Each connection's sent list is cleared, so the next record is checked only
                // against its own output.
                c->sent.clear();
            }
            uint8_t buf[2048];
            ssize_t n;
            // MSG_DONTWAIT makes recv return -1 once the socket is empty, ending the drain without
            // blocking.
            while ((n = recv(ts, buf, sizeof buf, MSG_DONTWAIT)) >= 0) {
                // Each datagram starts with a two-byte prefix, 0 and MSG_ROUTING, ahead of the
                // routed message.
                FUZZ_CHECK(n >= 2 && buf[0] == 0 && buf[1] == MSG_ROUTING, "a routed datagram");
                CheckSent(Bytes(buf + 2, buf + n), payload, relayed);
            }
            for (const Bytes& got : handler.got) {
                FUZZ_CHECK(kind != 2, "a route request is never delivered here");
                FUZZ_CHECK(got == payload, "the bytes after the header");
            }
            // Deliveries are cleared per record for the same reason as the sent lists.
            handler.got.clear();
        }
        // The handler is removed before it goes out of scope, so the router holds no pointer to a
        // destroyed handler.
        routing->GetRouter()->remove_handler(&handler);
        routing->Stop();
        close(ts);
    }
    framework_shutdown();
    return 0;
}
