#pragma once
// Byte formats of the messages exchanged with the tracking server, and the 27-byte member
// record they carry. Payload integers are little-endian; an IPv4 address travels as the
// host-order value (a.b.c.d as the bytes d, c, b, a), a port as its host-order value.
//
// Writers return the payload (the type byte goes separately); every peer-to-server TCP
// message has its check byte at 0. Readers take the payload of a TCP message, or the
// datagram from its type byte on (the safe UDP listener has stripped the zero byte), and
// apply the receiver's acceptance rules: a message that fails them yields nothing.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/ByteOrder.h"
#include "peer/core/KplPeerHelpers.h"
#include "peer/core/KplPeerStatusCache.h"

namespace KPL_P2P {

enum TsMsgType : uint8_t {
    TS_LOGIN = 0,
    TS_LOGOUT = 1,
    TS_ALIVE = 2,
    TS_REPORT_LOCAL_INFO = 3,
    TS_NBR_FAILURE = 5,
    TS_GET_PEERS = 7,
    TS_LOGIN_REPLY = 8,
    TS_GET_PEERS_REPLY = 9,
    TS_ACCESS_TYPE_REQ = 10,
    TS_ACCESS_TYPE_REPLY = 11,
    TS_NAT_PERSIST = 12,
    TS_TIME_SYNC = 13,
    TS_TIME_SYNC_REPLY = 14,
};

// NetAccessType: bits 0-1 the address kind, bits 2-7 the connectivity.
enum NetIpKind : uint8_t { SERVER_IP = 0, PUBLIC_IP = 1, NON_PUBLIC_IP = 2 };
enum NetConnectivity : uint8_t {
    UNKNOWN_CONN_ABILITY = 0,
    OPEN_OR_FULL_CONE = 1,
    IP_RESTRICTED = 2,
    IP_PORT_RESTRICTED = 3,
    SYMMETRIC_NAT = 4,
    UDP_BLOCKED = 5,
};
inline uint8_t IpKindOf(uint8_t access) { return access & 0x03; }
inline uint8_t ConnectivityOf(uint8_t access) { return access >> 2; }
inline uint8_t MakeAccessType(uint8_t kind, uint8_t connectivity) { return uint8_t((kind & 3) | (connectivity << 2)); }
// "NON_PUBLIC_IP:SYMMETRIC_NAT" and the like, for trace lines.
const char* AccessTypeText(uint8_t access, char* buf, size_t size);

// Little-endian floats (the integers are tav::GetLe32 and the like).
float GetF32(const uint8_t* p);
void PutF32(uint8_t* p, float v);

constexpr size_t kMemberRecordSize = 27;

// One channel member as the tracking server and the neighbours describe it. Bytes 21-24
// hold the TCP and HTTP-tunnel ports of public members and the internal address of the
// others, so the record keeps its bytes and reads fields from them.
struct MemberRecord {
    std::array<uint8_t, kMemberRecordSize> bytes{};

    static MemberRecord From(const uint8_t* p);
    uint8_t AccessType() const { return bytes[0]; }
    uint32_t PeerId() const { return tav::GetLe32(&bytes[1]); }
    uint32_t ExternalIp() const { return tav::GetLe32(&bytes[5]); }
    uint16_t UpCapacity() const { return tav::GetLe16(&bytes[9]); }
    float NetPos() const { return GetF32(&bytes[11]); }
    uint32_t JoinTime() const { return tav::GetLe32(&bytes[15]); }
    uint16_t ExternalUdpPort() const { return tav::GetLe16(&bytes[19]); }
    uint16_t TcpPort() const { return tav::GetLe16(&bytes[21]); }
    uint16_t HttpPort() const { return tav::GetLe16(&bytes[23]); }
    uint32_t InternalIp() const { return tav::GetLe32(&bytes[21]); }
    uint16_t InternalUdpPort() const { return tav::GetLe16(&bytes[25]); }

    void SetAccessType(uint8_t v) { bytes[0] = v; }
    void SetPeerId(uint32_t v) { tav::PutLe32(&bytes[1], v); }
    void SetExternalIp(uint32_t v) { tav::PutLe32(&bytes[5], v); }
    void SetUpCapacity(uint16_t v) { tav::PutLe16(&bytes[9], v); }
    void SetNetPos(float v) { PutF32(&bytes[11], v); }
    void SetJoinTime(uint32_t v) { tav::PutLe32(&bytes[15], v); }
    void SetExternalUdpPort(uint16_t v) { tav::PutLe16(&bytes[19], v); }
    void SetTcpPort(uint16_t v) { tav::PutLe16(&bytes[21], v); }
    void SetHttpPort(uint16_t v) { tav::PutLe16(&bytes[23], v); }
    void SetInternalIp(uint32_t v) { tav::PutLe32(&bytes[21], v); }
    void SetInternalUdpPort(uint16_t v) { tav::PutLe16(&bytes[25], v); }
};

// u8 n (at most 30) and n addresses: 121 bytes at most.
struct TraceRouteResult {
    uint8_t count = 0;
    std::array<uint32_t, kMaxTraceRouteAddrs> addrs{};
};

constexpr size_t kTsHeadSize = 25;
constexpr size_t kTsLoginSize = 35;
constexpr size_t kTsLoginReplyMin = 53;
constexpr size_t kTsEntryListBase = 51;

// Writers.
std::vector<uint8_t> BuildTsLogin(const KplUuid& channel, uint32_t localIp, uint16_t udpPort, uint16_t tcpPort,
                                  uint16_t httpPort, const CachedPeerStatus* cached);
std::vector<uint8_t> BuildTsAlive(const KplUuid& channel, uint32_t peerId, uint32_t peerKey);
std::vector<uint8_t> BuildTsGetPeers(const KplUuid& channel, uint32_t peerId, uint32_t peerKey);
std::vector<uint8_t> BuildTsLogout(const KplUuid& channel, uint32_t peerId, uint32_t peerKey);
std::vector<uint8_t> BuildTsNbrFailure(const KplUuid& channel, uint32_t peerId, uint32_t peerKey,
                                       uint32_t failedId, uint32_t failedKey);
std::vector<uint8_t> BuildTsReportLocalInfo(const KplUuid& channel, uint32_t peerId, uint32_t peerKey,
                                            uint16_t extUdpPort, uint8_t accessType, uint16_t upKbps);
// No check byte: byte 0 is 0.
std::vector<uint8_t> BuildTsTimeSync(const KplUuid& channel, uint32_t peerId, uint32_t peerKey);

// Readers.
struct TsLoginReply {
    uint32_t peerId = 0;
    uint32_t peerKey = 0;
    uint32_t externalIp = 0;
    float netPos = 0;
    uint16_t packRate = 0;
    uint32_t initTimestamp = 0;
    uint32_t svrSec = 0, svrUsec = 0;
    uint32_t initSvrSec = 0, initSvrUsec = 0;
    uint32_t p2pServerIp = 0;
    uint16_t p2pServerPort = 0;
    uint32_t secUdpIp = 0;
    uint16_t primUdpPort = 0;
    uint16_t secUdpPort = 0;
    // Without the records that carry the reply's own peer id.
    std::vector<MemberRecord> members;
    std::optional<TraceRouteResult> traceRoute;
};
std::optional<TsLoginReply> ParseTsLoginReply(uint8_t type, const uint8_t* payload, size_t length);
// The records not carrying ownPeerId.
std::optional<std::vector<MemberRecord>> ParseTsGetPeersReply(uint8_t type, const uint8_t* payload, size_t length,
                                                              uint32_t ownPeerId);

struct TsAccessTypeReply {
    uint16_t mappedPort = 0;
    uint32_t svrSec = 0, svrUsec = 0;
};
// dgram: the type byte, then the payload.
std::optional<TsAccessTypeReply> ParseTsAccessTypeReply(const uint8_t* dgram, size_t length);

struct TsTimeSyncReply {
    uint32_t svrSec = 0, svrUsec = 0;
    uint32_t timestamp = 0;
    uint32_t tsSvrSec = 0, tsSvrUsec = 0;
};
std::optional<TsTimeSyncReply> ParseTsTimeSyncReply(const uint8_t* dgram, size_t length);

}  // namespace KPL_P2P
