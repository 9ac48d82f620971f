// What a neighbour sends a peer: the payloads of the neighbour messages and the member
// table. Byte 0 of the input is the message type; the rest is the payload, read from a
// buffer of exactly its length. An accepted payload obeys its length rule; member tables
// also go through the member maintainer, whose table stays bounded.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "common/ByteOrder.h"
#include "fuzz/FuzzCheck.h"
#include "peer/neighbours/KplMemberMaintainer.h"
#include "peer/neighbours/KplNbrMsg.h"
#include "peer/neighbours/KplNeighborImpl.h"

using namespace KPL_P2P;

namespace {

struct Peer {
    Peer() : params(std::make_shared<CKplPeerGlobalParams>()) {
        params->maxMemberCount = 40;
        members = new CKplMemberMaintainerImpl(params);
        nbr = new CKplNeighborImpl(params, nullptr, members);
    }
    std::shared_ptr<CKplPeerGlobalParams> params;
    CKplMemberMaintainerImpl* members;
    CKplNeighborImpl* nbr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Peer* peer = new Peer;
    if (size < 1 || size > 1 << 16) return 0;
    const uint8_t type = data[0];
    const size_t length = size - 1;
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[length ? length : 1]);
    if (length) std::memcpy(bytes.get(), data + 1, length);
    const uint8_t* p = length ? bytes.get() : nullptr;

    switch (type) {
    case MSG_PEER_INFO_NOTIFY:
    case MSG_PEER_INFO_NOTIFY_REPLY:
        if (ParsePeerInfo(p, length)) FUZZ_CHECK(length >= kPeerInfoSize, "54 bytes at least");
        break;
    case MSG_BYE:
    case MSG_QUIT:
        if (ParseByeQuit(p, length)) FUZZ_CHECK(length == kByeQuitSize, "exactly 5 bytes");
        break;
    case MSG_SUPERVISE:
        if (ParseSuperviseKey(p, length)) FUZZ_CHECK(length >= kSuperviseSize, "9 bytes at least");
        break;
    case MSG_PING:
    case MSG_PING_REPLY:
        if (ParsePingTime(p, length)) FUZZ_CHECK(length >= kPingSize, "13 bytes at least");
        break;
    case MSG_PEER_CUR_STATUS: {
        const bool taken = ParseCurStatus(p, length).has_value();
        FUZZ_CHECK(!taken || length >= kCurStatusSize, "11 bytes at least");
        const NeighborStatus before = peer->nbr->GetStatus();
        peer->nbr->OnCurStatus(p, length);
        const NeighborStatus after = peer->nbr->GetStatus();
        if (!taken || !CheckByteOk(p, length))
            FUZZ_CHECK(std::memcmp(&before, &after, sizeof before) == 0, "a refused status changes nothing");
        break;
    }
    case MSG_CONNECT_P2P_SVR:
        if (ParseConnectP2pSvr(p, length)) FUZZ_CHECK(length == kConnectP2pSvrSize, "exactly 10 bytes");
        break;
    case MSG_SEED_PEER_STATE:
        if (ParseSeedPeerState(p, length)) FUZZ_CHECK(length == kSeedPeerStateSize, "exactly 6 bytes");
        break;
    case MSG_MEMBER_TABLE:
    default:
        if (auto t = ParseMemberTable(p, length)) {
            FUZZ_CHECK(length == kMemberTableHead + kMemberRecordSize * t->records.size(), "exactly n records");
            FUZZ_CHECK(uint64_t(tav::GetLe32(p + 5)) == t->records.size(), "n as sent");
        }
        peer->members->OnMemberTable(p, length);
        FUZZ_CHECK(peer->members->MemberCount() <= 40, "the member table stays bounded");
        break;
    }
    return 0;
}
