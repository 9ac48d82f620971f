#pragma once
// The two requests a neighbour sends to the peer that serves it, little-endian:
//   MSG_REQ_PACKET ('o', 111):   0 u8 check byte  1 u32 requester's peer id  5 u16 count n
//                                7 n x u16 sequence numbers; exactly 7 + 2n bytes, n 1..512
//   MSG_REQ_SUB_STRM ('q', 113): 0 u8 check byte  1 u32 sender's peer id
//                                5 u8 sub-stream (bits 1-7), subscribe (bit 0); exactly 6 bytes
// and what the scheduler's parts share about the own member.
#include <cstdint>
#include <memory>
#include <vector>

class Data_Block;

namespace KPL_P2P {

class CKplPeerGlobalParams;

constexpr uint8_t MSG_REQ_PACKET = 111;
constexpr uint8_t MSG_REQ_SUB_STRM = 113;
constexpr int kReqPacketHeaderLength = 7;
constexpr int kReqPacketMaxCount = 512;
constexpr int kReqPacketCapacity = kReqPacketHeaderLength + 2 * kReqPacketMaxCount;  // 1031
constexpr int kReqSubStrmLength = 6;

enum class StrmReqResult { Ok, TooShort, CheckByteError, BadLength, BadCount };

// Reads a MSG_REQ_PACKET body; on Ok, *seqs holds the numbers in request order.
StrmReqResult ReadReqPacket(const Data_Block* body, uint32_t* requester, std::vector<uint16_t>* seqs);
// Reads a MSG_REQ_SUB_STRM body (any sub-stream number: the caller checks it).
StrmReqResult ReadReqSubStrm(const Data_Block* body, uint32_t* sender, uint8_t* subStream, bool* subscribe);
// A MSG_REQ_SUB_STRM body with its check byte; one reference for the caller.
Data_Block* BuildReqSubStrm(uint32_t sender, uint8_t subStream, bool subscribe);

// The own member's peer id (0 without one), join time in seconds and external IPv4.
uint32_t OwnPeerId(const CKplPeerGlobalParams& params);
uint32_t OwnJoinTime(const CKplPeerGlobalParams& params);
uint32_t OwnExternalIp(const CKplPeerGlobalParams& params);

}  // namespace KPL_P2P
