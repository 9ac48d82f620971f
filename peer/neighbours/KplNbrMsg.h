#pragma once
// Byte formats of the messages neighbours exchange (payloads; the type byte travels
// separately). Integers little-endian; byte 0 of each payload is the check byte
// (payload byte 1 XOR its last byte). Readers take untrusted bytes: each checks the
// length before it reads and yields nothing for a payload shorter than its layout (or
// of another length where only one is taken); the check byte is tested by the caller
// where the receiver verifies it (CheckByteOk).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "peer/core/KplPeerHelpers.h"
#include "peer/neighbours/KplNeighbor.h"
#include "peer/neighbours/KplTsMsg.h"

namespace KPL_P2P {

enum NbrMsgType : uint8_t {
    MSG_PEER_INFO_NOTIFY = 'd',
    MSG_PEER_INFO_NOTIFY_REPLY = 'e',
    MSG_MEMBER_TABLE = 'f',
    MSG_BYE = 'i',
    MSG_QUIT = 'j',
    MSG_SUPERVISE = 'k',
    MSG_PING = 'l',
    MSG_PING_REPLY = 'm',
    MSG_PEER_CUR_STATUS = 'r',
    MSG_P2P_SVR_SEED_VACANT = 's',
    MSG_CONNECT_P2P_SVR = 't',
    MSG_SEED_PEER_STATE = 'u',
    MSG_APP_DATA = 'v',
    MSG_SEED2PS_COME_IN = 200,
};

constexpr size_t kPeerInfoSize = 54;
constexpr size_t kByeQuitSize = 5;
constexpr size_t kSuperviseSize = 9;
constexpr size_t kPingSize = 13;
constexpr size_t kCurStatusSize = 11;
constexpr size_t kConnectP2pSvrSize = 10;
constexpr size_t kSeedPeerStateSize = 6;
constexpr size_t kSeedComeInSize = 51;
constexpr size_t kMemberTableHead = 9;
constexpr uint32_t kMemberTableMaxRecords = 20;
constexpr size_t kMemberTableMaxSize = kMemberTableHead + kMemberRecordSize * kMemberTableMaxRecords;  // 549

// Sets byte 0 of a payload of at least two bytes.
void SetNbrCheckByte(std::vector<uint8_t>& payload);
bool CheckByteOk(const uint8_t* payload, size_t length);

// 'd' and 'e'. Status bytes the sender does not know are given as zero.
std::vector<uint8_t> BuildPeerInfo(uint32_t peerId, const MemberRecord& record, const NeighborStatus& status,
                                   const KplUuid& channel);
std::vector<uint8_t> BuildByeQuit(uint32_t peerId);
std::vector<uint8_t> BuildSupervise(uint32_t peerId, uint32_t peerKey);
std::vector<uint8_t> BuildPing(const Time_Value& wallNow);
std::vector<uint8_t> BuildPingReply(uint32_t peerId, const uint8_t* pingPayload);
std::vector<uint8_t> BuildCurStatus(uint32_t peerId, const NeighborStatus& status);
std::vector<uint8_t> BuildConnectP2pSvr(uint32_t peerId, uint32_t serverId, uint8_t handOver);
std::vector<uint8_t> BuildSeedPeerState(uint32_t peerId, uint8_t seed);
std::vector<uint8_t> BuildSeedComeIn(const MemberRecord& record, const KplUuid& channel, const NeighborStatus& status,
                                     uint8_t handOver);
// Up to 20 records.
std::vector<uint8_t> BuildMemberTable(uint32_t peerId, const std::vector<MemberRecord>& records);

struct PeerInfoMsg {
    uint32_t peerId = 0;
    MemberRecord record;
    uint8_t status[NeighborStatus::kSize]{};
    KplUuid channel;
};
// At least 54 bytes.
std::optional<PeerInfoMsg> ParsePeerInfo(const uint8_t* p, size_t length);
// Exactly 5 bytes: the sender's id.
std::optional<uint32_t> ParseByeQuit(const uint8_t* p, size_t length);
// At least 9 bytes: the supervised peer key.
std::optional<uint32_t> ParseSuperviseKey(const uint8_t* p, size_t length);
// At least 13 bytes: seconds and microseconds of the ping's sending time.
struct PingTime {
    uint32_t sec = 0, usec = 0;
};
std::optional<PingTime> ParsePingTime(const uint8_t* p, size_t length);
struct CurStatusMsg {
    uint32_t peerId = 0;
    uint8_t status[NeighborStatus::kSize]{};
};
// At least 11 bytes.
std::optional<CurStatusMsg> ParseCurStatus(const uint8_t* p, size_t length);
struct ConnectP2pSvrMsg {
    uint32_t peerId = 0, serverId = 0;
    uint8_t handOver = 0;
};
// Exactly 10 bytes.
std::optional<ConnectP2pSvrMsg> ParseConnectP2pSvr(const uint8_t* p, size_t length);
// Exactly 6 bytes: byte 5.
std::optional<uint8_t> ParseSeedPeerState(const uint8_t* p, size_t length);
struct MemberTableMsg {
    uint32_t peerId = 0;
    std::vector<MemberRecord> records;
};
// Exactly 9 + 27 n bytes (n as sent, computed without wrapping).
std::optional<MemberTableMsg> ParseMemberTable(const uint8_t* p, size_t length);

}  // namespace KPL_P2P
