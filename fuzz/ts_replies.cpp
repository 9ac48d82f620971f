// What the tracking server sends a peer: the login and get-peers replies (TCP payloads with
// their type byte) and the access-type and time-sync datagrams. Byte 0 of the input picks
// the reader, byte 1 is the message type of the TCP replies. Every reply is read from a
// buffer of exactly its length; an accepted one obeys the length rules.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz/FuzzCheck.h"
#include "peer/neighbours/KplTsMsg.h"

using namespace KPL_P2P;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 1 << 16) return 0;
    const uint8_t which = data[0] % 4;
    const uint8_t type = data[1];
    const size_t offset = which < 2 ? 2 : 1;
    const size_t length = size - offset;
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[length ? length : 1]);
    if (length) std::memcpy(bytes.get(), data + offset, length);
    const uint8_t* p = length ? bytes.get() : nullptr;

    switch (which) {
    case 0:
        if (auto r = ParseTsLoginReply(type, p, length)) {
            FUZZ_CHECK(type == TS_LOGIN_REPLY, "type 8 only");
            const size_t n = p[52];
            FUZZ_CHECK(length >= 53 + 27 * n, "all records inside the reply");
            FUZZ_CHECK(r->members.size() <= n, "no more members than records");
            for (const MemberRecord& m : r->members) FUZZ_CHECK(m.PeerId() != r->peerId, "the peer itself skipped");
            if (r->traceRoute) {
                FUZZ_CHECK(r->traceRoute->count <= kMaxTraceRouteAddrs, "at most 30 addresses");
                FUZZ_CHECK(length == 53 + 27 * n + 1 + 4 * size_t(r->traceRoute->count), "exact trace-route tail");
            }
        }
        break;
    case 1:
        if (auto r = ParseTsGetPeersReply(type, p, length, 77)) {
            FUZZ_CHECK(type == TS_GET_PEERS_REPLY, "type 9 only");
            FUZZ_CHECK(length == 1 + 27 * size_t(p[0]), "exactly n records");
            FUZZ_CHECK(r->size() <= p[0], "no more members than records");
        }
        break;
    case 2:
        if (ParseTsAccessTypeReply(p, length))
            FUZZ_CHECK(length == 15 && p[0] == TS_ACCESS_TYPE_REPLY, "15 bytes of type 11");
        break;
    default:
        if (ParseTsTimeSyncReply(p, length))
            FUZZ_CHECK(length > 20 && p[0] == TS_TIME_SYNC_REPLY, "over 20 bytes of type 14");
        break;
    }
    return 0;
}
