/*
 * Builds the payloads a peer sends to the tracking server and parses the server's replies, using
 * the sizes and layouts declared in the header. Each writer starts from a zero-filled vector with
 * the channel UUID written from byte 1. All writers except BuildTsLogin then use Head to put the
 * peer id at 17 and the key at 21, and fill their own fields. Every writer except BuildTsTimeSync
 * calls SetCheckByte last, because the check byte depends on the payload's final byte. Readers
 * check the type byte and length before reading any field and return nullopt when a check fails;
 * the two member-list readers leave out records carrying the peer's own id.
 */
#include "peer/neighbours/KplTsMsg.h"

#include <cstdio>
#include <cstring>

#include "common/ByteOrder.h"
#include "net/core/Data_Block.h"

namespace KPL_P2P {

namespace {

// Byte 0: the payload's byte 1 XOR its last byte.
void SetCheckByte(std::vector<uint8_t>& payload) {
    // The view spans the whole vector and is detached before returning, so the vector stays the
    // sole owner of the bytes.
    Data_Block view;
    view.attach(payload.data(), int32_t(payload.size()));
    view.set_length(int32_t(payload.size()));
    payload[0] = CalcCheckByte(&view, 1);
    view.detach();
}

// Common 25-byte head (kTsHeadSize): check byte 0 (left zero here), UUID from 1, id at 17, key at
// 21. A larger size leaves the tail zeroed for the caller to fill.
std::vector<uint8_t> Head(size_t size, const KplUuid& channel, uint32_t peerId, uint32_t peerKey) {
    std::vector<uint8_t> p(size, 0);
    WriteUuid(&p[1], channel);
    tav::PutLe32(&p[17], peerId);
    tav::PutLe32(&p[21], peerKey);
    return p;
}

// With nat true the shared OPEN_OR_FULL_CONE value prints as FULL_CONE, otherwise as OPEN. Values
// above UDP_BLOCKED print as UNKNOWN.
const char* ConnectivityName(uint8_t connectivity, bool nat) {
    switch (connectivity) {
    case UNKNOWN_CONN_ABILITY: return "UNKNOWN_CONN_ABILITY";
    case OPEN_OR_FULL_CONE: return nat ? "FULL_CONE" : "OPEN";
    case IP_RESTRICTED: return "IP_RESTRICTED";
    case IP_PORT_RESTRICTED: return "IP_PORT_RESTRICTED";
    case SYMMETRIC_NAT: return "SYMMETRIC_NAT";
    case UDP_BLOCKED: return "UDP_BLOCKED";
    default: return "UNKNOWN";
    }
}

const char* KindName(uint8_t kind) {
    switch (kind) {
    case SERVER_IP: return "SERVER_IP";
    case PUBLIC_IP: return "PUBLIC_IP";
    case NON_PUBLIC_IP: return "NON_PUBLIC_IP";
    default: return "UNKNOWN";
    }
}

}  // namespace

// Splits the byte into its two fields. For example, 0x06 gives kind 2 and connectivity 1, so the
// text is "NON_PUBLIC_IP:FULL_CONE", while 0x05 gives "PUBLIC_IP:OPEN". snprintf truncates to
// size, and buf is returned for use inline in trace calls.
const char* AccessTypeText(uint8_t access, char* buf, size_t size) {
    const uint8_t kind = IpKindOf(access);
    std::snprintf(buf, size, "%s:%s", KindName(kind), ConnectivityName(ConnectivityOf(access), kind == NON_PUBLIC_IP));
    return buf;
}

// memcpy moves the raw bits into the float without breaking strict aliasing, so the value is exact
// and no number conversion takes place.
float GetF32(const uint8_t* p) {
    const uint32_t bits = tav::GetLe32(p);
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

void PutF32(uint8_t* p, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    tav::PutLe32(p, bits);
}

// Reads exactly kMemberRecordSize (27) bytes; the caller must have checked that they lie inside
// the buffer.
MemberRecord MemberRecord::From(const uint8_t* p) {
    MemberRecord r;
    std::memcpy(r.bytes.data(), p, kMemberRecordSize);
    return r;
}

std::vector<uint8_t> BuildTsLogin(const KplUuid& channel, uint32_t localIp, uint16_t udpPort, uint16_t tcpPort,
                                  uint16_t httpPort, const CachedPeerStatus* cached) {
    // A record claiming more addresses than it has room for is not sent.
    if (cached && cached->traceRouteCount > kMaxTraceRouteAddrs) cached = nullptr;
    // The cached block is the external IP (4 bytes), the upload rate (2), the access type (1), the
    // count (1) and then 4 bytes per address. With 3 addresses that is 20 bytes, so the payload is
    // 55.
    const size_t cachedSize = cached ? 8 + 4 * size_t(cached->traceRouteCount) : 0;
    std::vector<uint8_t> p(kTsLoginSize + cachedSize, 0);
    WriteUuid(&p[1], channel);
    // Bytes 17-24, where later messages carry id and key, stay zero, since a peer logging in has
    // neither yet.
    tav::PutLe32(&p[25], localIp);
    tav::PutLe16(&p[29], udpPort);
    tav::PutLe16(&p[31], tcpPort);
    tav::PutLe16(&p[33], httpPort);
    if (cached) {
        uint8_t* c = &p[kTsLoginSize];
        tav::PutLe32(c, cached->externalIp);
        tav::PutLe16(c + 4, cached->uploadKbps);
        c[6] = cached->accessType;
        c[7] = cached->traceRouteCount;
        for (size_t i = 0; i < cached->traceRouteCount; ++i) tav::PutLe32(c + 8 + 4 * i, cached->traceRouteAddrs[i]);
    }
    // Must come after every field is written, as the check byte depends on the last byte.
    SetCheckByte(p);
    return p;
}

std::vector<uint8_t> BuildTsAlive(const KplUuid& channel, uint32_t peerId, uint32_t peerKey) {
    std::vector<uint8_t> p = Head(kTsHeadSize, channel, peerId, peerKey);
    SetCheckByte(p);
    return p;
}

std::vector<uint8_t> BuildTsGetPeers(const KplUuid& channel, uint32_t peerId, uint32_t peerKey) {
    // Same bytes as an alive message; only the type byte sent alongside tells them apart.
    return BuildTsAlive(channel, peerId, peerKey);
}

std::vector<uint8_t> BuildTsLogout(const KplUuid& channel, uint32_t peerId, uint32_t peerKey) {
    // 51 bytes: the head followed by 26 zero bytes, so byte 25, the entry count, is zero.
    std::vector<uint8_t> p = Head(kTsEntryListBase, channel, peerId, peerKey);
    SetCheckByte(p);
    return p;
}

std::vector<uint8_t> BuildTsNbrFailure(const KplUuid& channel, uint32_t peerId, uint32_t peerKey,
                                       uint32_t failedId, uint32_t failedKey) {
    // 59 bytes: byte 25 is the count (one entry), followed by the failed neighbour's id and key.
    // The remaining bytes from 34 stay zero.
    std::vector<uint8_t> p = Head(kTsEntryListBase + 8, channel, peerId, peerKey);
    p[25] = 1;
    tav::PutLe32(&p[26], failedId);
    tav::PutLe32(&p[30], failedKey);
    SetCheckByte(p);
    return p;
}

std::vector<uint8_t> BuildTsReportLocalInfo(const KplUuid& channel, uint32_t peerId, uint32_t peerKey,
                                            uint16_t extUdpPort, uint8_t accessType, uint16_t upKbps) {
    // 30 bytes: external UDP port at 25, access-type byte at 27, upload rate at 28.
    std::vector<uint8_t> p = Head(30, channel, peerId, peerKey);
    tav::PutLe16(&p[25], extUdpPort);
    p[27] = accessType;
    tav::PutLe16(&p[28], upKbps);
    SetCheckByte(p);
    return p;
}

std::vector<uint8_t> BuildTsTimeSync(const KplUuid& channel, uint32_t peerId, uint32_t peerKey) {
    return Head(kTsHeadSize, channel, peerId, peerKey);
}

std::optional<TsLoginReply> ParseTsLoginReply(uint8_t type, const uint8_t* p, size_t length) {
    if (type != TS_LOGIN_REPLY || !p || length < kTsLoginReplyMin) return std::nullopt;
    // Byte 52 is the member count. With n = 2, records end at 53 + 2 * 27 = 107, and shorter
    // payloads are rejected.
    const size_t n = p[52];
    const size_t recordsEnd = kTsLoginReplyMin + kMemberRecordSize * n;
    if (length < recordsEnd) return std::nullopt;
    TsLoginReply r;
    r.peerId = tav::GetLe32(p);
    r.peerKey = tav::GetLe32(p + 4);
    r.externalIp = tav::GetLe32(p + 8);
    r.netPos = GetF32(p + 12);
    r.packRate = tav::GetLe16(p + 16);
    r.initTimestamp = tav::GetLe32(p + 18);
    r.svrSec = tav::GetLe32(p + 22);
    r.svrUsec = tav::GetLe32(p + 26);
    r.initSvrSec = tav::GetLe32(p + 30);
    r.initSvrUsec = tav::GetLe32(p + 34);
    r.p2pServerIp = tav::GetLe32(p + 38);
    r.p2pServerPort = tav::GetLe16(p + 42);
    r.secUdpIp = tav::GetLe32(p + 44);
    r.primUdpPort = tav::GetLe16(p + 48);
    r.secUdpPort = tav::GetLe16(p + 50);
    r.members.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        MemberRecord m = MemberRecord::From(p + kTsLoginReplyMin + kMemberRecordSize * i);
        // The server may list the requesting peer among the members; that record is dropped here
        // rather than rejected.
        if (m.PeerId() != r.peerId) r.members.push_back(m);
    }
    // A trailing trace-route list counts only when its length matches its count exactly;
    // a count beyond the 30 addresses a list holds is ignored too.
    const size_t rest = length - recordsEnd;
    // Any trailing length other than 1 + 4 * count, such as a count of 2 followed by 7 bytes
    // instead of 8, leaves traceRoute empty but still accepts the reply.
    if (rest >= 1) {
        const size_t m = p[recordsEnd];
        if (m <= kMaxTraceRouteAddrs && rest == 1 + 4 * m) {
            TraceRouteResult t;
            t.count = uint8_t(m);
            for (size_t i = 0; i < m; ++i) t.addrs[i] = tav::GetLe32(p + recordsEnd + 1 + 4 * i);
            r.traceRoute = t;
        }
    }
    return r;
}

std::optional<std::vector<MemberRecord>> ParseTsGetPeersReply(uint8_t type, const uint8_t* p, size_t length,
                                                              uint32_t ownPeerId) {
    if (type != TS_GET_PEERS_REPLY || !p || length < 1) return std::nullopt;
    const size_t n = p[0];
    // Length must match exactly. For 3 records that is 1 + 81 = 82 bytes, and extra or missing
    // bytes reject the whole reply.
    if (length != 1 + kMemberRecordSize * n) return std::nullopt;
    std::vector<MemberRecord> members;
    members.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        MemberRecord m = MemberRecord::From(p + 1 + kMemberRecordSize * i);
        if (m.PeerId() != ownPeerId) members.push_back(m);
    }
    return members;
}

std::optional<TsAccessTypeReply> ParseTsAccessTypeReply(const uint8_t* d, size_t length) {
    // Exactly 15 bytes: the type, then a 14-byte payload. Payload bytes 0-3 are not read, the
    // mapped port is at 4, and the server seconds and microseconds are at 6 and 10.
    if (!d || length != 15 || d[0] != TS_ACCESS_TYPE_REPLY) return std::nullopt;
    const uint8_t* p = d + 1;
    TsAccessTypeReply r;
    r.mappedPort = tav::GetLe16(p + 4);
    r.svrSec = tav::GetLe32(p + 6);
    r.svrUsec = tav::GetLe32(p + 10);
    return r;
}

std::optional<TsTimeSyncReply> ParseTsTimeSyncReply(const uint8_t* d, size_t length) {
    // At least 21 bytes: the type plus five 32-bit fields. Longer datagrams are accepted and their
    // extra bytes ignored.
    if (!d || length <= 20 || d[0] != TS_TIME_SYNC_REPLY) return std::nullopt;
    const uint8_t* p = d + 1;
    TsTimeSyncReply r;
    r.svrSec = tav::GetLe32(p);
    r.svrUsec = tav::GetLe32(p + 4);
    r.timestamp = tav::GetLe32(p + 8);
    r.tsSvrSec = tav::GetLe32(p + 12);
    r.tsSvrUsec = tav::GetLe32(p + 16);
    return r;
}

}  // namespace KPL_P2P
