/*
 * Builds and parses the byte payloads of neighbour messages. Each builder allocates a zero-filled
 * vector of the message's fixed size and writes its fields, with the sender's peer id at byte 1
 * where the message has one. It sets the check byte last, so the check byte covers the final
 * contents. Each parser tests the pointer and the length before reading anything. None of the
 * parsers tests the check byte.
 */
#include "peer/neighbours/KplNbrMsg.h"

#include <cstring>
#include "common/ByteOrder.h"

namespace KPL_P2P {

// Only byte 1 and the last byte enter the check byte, so the bytes between are not covered. For
// example, byte 1 = 0x12 and last = 0x05 give byte 0 = 0x17. A payload shorter than two bytes is
// left as it is.
void SetNbrCheckByte(std::vector<uint8_t>& payload) {
    if (payload.size() >= 2) payload[0] = uint8_t(payload[1] ^ payload.back());
}

// Fewer than two bytes always fails, because there is no byte 1 to compare.
bool CheckByteOk(const uint8_t* payload, size_t length) {
    if (length < 2) return false;
    return payload[0] == uint8_t(payload[1] ^ payload[length - 1]);
}

std::vector<uint8_t> BuildPeerInfo(uint32_t peerId, const MemberRecord& record, const NeighborStatus& status,
                                   const KplUuid& channel) {
    // Layout: id at 1..4, member record from 5, status at 32..37, channel from 38 up to the 54th
    // byte.
    std::vector<uint8_t> p(kPeerInfoSize, 0);
    tav::PutLe32(&p[1], peerId);
    std::memcpy(&p[5], record.bytes.data(), kMemberRecordSize);
    status.Write(&p[32]);
    WriteUuid(&p[38], channel);
    // The last byte belongs to the channel, so the check byte can only be set once the channel is
    // written.
    SetNbrCheckByte(p);
    return p;
}

std::vector<uint8_t> BuildByeQuit(uint32_t peerId) {
    std::vector<uint8_t> p(kByeQuitSize, 0);
    tav::PutLe32(&p[1], peerId);
    SetNbrCheckByte(p);
    return p;
}

std::vector<uint8_t> BuildSupervise(uint32_t peerId, uint32_t peerKey) {
    std::vector<uint8_t> p(kSuperviseSize, 0);
    tav::PutLe32(&p[1], peerId);
    tav::PutLe32(&p[5], peerKey);
    SetNbrCheckByte(p);
    return p;
}

std::vector<uint8_t> BuildPing(const Time_Value& wallNow) {
    std::vector<uint8_t> p(kPingSize, 0);
    // The id field holds all ones instead of a peer id. The sending time goes into bytes 5 and 9
    // as wall-clock seconds and microseconds, cut to 32 bits.
    tav::PutLe32(&p[1], 0xFFFFFFFFu);
    tav::PutLe32(&p[5], uint32_t(wallNow.sec()));
    tav::PutLe32(&p[9], uint32_t(wallNow.usec()));
    SetNbrCheckByte(p);
    return p;
}

std::vector<uint8_t> BuildPingReply(uint32_t peerId, const uint8_t* pingPayload) {
    std::vector<uint8_t> p(kPingSize, 0);
    tav::PutLe32(&p[1], peerId);
    // The 8 time bytes are echoed back unchanged, so the pinger can measure the round trip against
    // its own clock. pingPayload must hold at least 13 bytes.
    std::memcpy(&p[5], pingPayload + 5, 8);
    SetNbrCheckByte(p);
    return p;
}

std::vector<uint8_t> BuildCurStatus(uint32_t peerId, const NeighborStatus& status) {
    std::vector<uint8_t> p(kCurStatusSize, 0);
    tav::PutLe32(&p[1], peerId);
    status.Write(&p[5]);
    SetNbrCheckByte(p);
    return p;
}

std::vector<uint8_t> BuildConnectP2pSvr(uint32_t peerId, uint32_t serverId, uint8_t handOver) {
    std::vector<uint8_t> p(kConnectP2pSvrSize, 0);
    tav::PutLe32(&p[1], peerId);
    tav::PutLe32(&p[5], serverId);
    // handOver is the last byte, so it is also what the check byte is XORed with.
    p[9] = handOver;
    SetNbrCheckByte(p);
    return p;
}

std::vector<uint8_t> BuildSeedPeerState(uint32_t peerId, uint8_t seed) {
    std::vector<uint8_t> p(kSeedPeerStateSize, 0);
    tav::PutLe32(&p[1], peerId);
    p[5] = seed;
    SetNbrCheckByte(p);
    return p;
}

std::vector<uint8_t> BuildSeedComeIn(const MemberRecord& record, const KplUuid& channel, const NeighborStatus& status,
                                     uint8_t handOver) {
    // This message carries no peer id. The member record starts at byte 1, the channel at 28, the
    // status at 44, and handOver is at 50.
    std::vector<uint8_t> p(kSeedComeInSize, 0);
    std::memcpy(&p[1], record.bytes.data(), kMemberRecordSize);
    WriteUuid(&p[28], channel);
    status.Write(&p[44]);
    p[50] = handOver;
    SetNbrCheckByte(p);
    return p;
}

std::vector<uint8_t> BuildMemberTable(uint32_t peerId, const std::vector<MemberRecord>& records) {
    // Records beyond 20 are dropped, and the count written is the number actually copied, so the
    // parser's length test holds. For example, 25 records give n = 20 and 9 + 27·20 = 549 bytes.
    const size_t n = records.size() < kMemberTableMaxRecords ? records.size() : kMemberTableMaxRecords;
    std::vector<uint8_t> p(kMemberTableHead + kMemberRecordSize * n, 0);
    tav::PutLe32(&p[1], peerId);
    tav::PutLe32(&p[5], uint32_t(n));
    for (size_t i = 0; i < n; ++i)
        std::memcpy(&p[kMemberTableHead + kMemberRecordSize * i], records[i].bytes.data(), kMemberRecordSize);
    SetNbrCheckByte(p);
    return p;
}

std::optional<PeerInfoMsg> ParsePeerInfo(const uint8_t* p, size_t length) {
    // Bytes past the first 54 are ignored. The status is kept as raw bytes.
    if (!p || length < kPeerInfoSize) return std::nullopt;
    PeerInfoMsg m;
    m.peerId = tav::GetLe32(&p[1]);
    m.record = MemberRecord::From(&p[5]);
    std::memcpy(m.status, &p[32], NeighborStatus::kSize);
    m.channel = ReadUuid(&p[38]);
    return m;
}

std::optional<uint32_t> ParseByeQuit(const uint8_t* p, size_t length) {
    // Only exactly 5 bytes is accepted; any other length yields nothing.
    if (!p || length != kByeQuitSize) return std::nullopt;
    return tav::GetLe32(&p[1]);
}

std::optional<uint32_t> ParseSuperviseKey(const uint8_t* p, size_t length) {
    // Only the key at byte 5 is returned; the peer id at byte 1 is not read.
    if (!p || length < kSuperviseSize) return std::nullopt;
    return tav::GetLe32(&p[5]);
}

std::optional<PingTime> ParsePingTime(const uint8_t* p, size_t length) {
    if (!p || length < kPingSize) return std::nullopt;
    return PingTime{tav::GetLe32(&p[5]), tav::GetLe32(&p[9])};
}

std::optional<CurStatusMsg> ParseCurStatus(const uint8_t* p, size_t length) {
    if (!p || length < kCurStatusSize) return std::nullopt;
    CurStatusMsg m;
    m.peerId = tav::GetLe32(&p[1]);
    std::memcpy(m.status, &p[5], NeighborStatus::kSize);
    return m;
}

std::optional<ConnectP2pSvrMsg> ParseConnectP2pSvr(const uint8_t* p, size_t length) {
    if (!p || length != kConnectP2pSvrSize) return std::nullopt;
    return ConnectP2pSvrMsg{tav::GetLe32(&p[1]), tav::GetLe32(&p[5]), p[9]};
}

std::optional<uint8_t> ParseSeedPeerState(const uint8_t* p, size_t length) {
    if (!p || length != kSeedPeerStateSize) return std::nullopt;
    return p[5];
}

std::optional<MemberTableMsg> ParseMemberTable(const uint8_t* p, size_t length) {
    if (!p || length < kMemberTableHead) return std::nullopt;
    const uint64_t n = tav::GetLe32(&p[5]);
    // In 64 bits 27 n cannot wrap, so a claimed count must match the bytes that came.
    if (uint64_t(kMemberTableHead) + uint64_t(kMemberRecordSize) * n != uint64_t(length)) return std::nullopt;
    // Records are reserved only once the count has been matched against the received bytes, so the
    // reservation is bounded by the message size. A 9-byte payload with n = 0 gives an empty
    // table.
    MemberTableMsg m;
    m.peerId = tav::GetLe32(&p[1]);
    m.records.reserve(size_t(n));
    for (uint64_t i = 0; i < n; ++i) m.records.push_back(MemberRecord::From(&p[kMemberTableHead + kMemberRecordSize * i]));
    return m;
}

}  // namespace KPL_P2P
