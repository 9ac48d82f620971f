/*
 * Parses and builds the two request bodies laid out in the header. Length, check byte and count
 * are checked in a fixed order, and the first failure is reported. The Own functions read the
 * local member from the params.
 */
#include "peer/scheduler/KplStrmMsgs.h"

#include <cstring>

#include "common/ByteOrder.h"
#include "peer/core/KplPeerGlobalParams.h"
#include "peer/core/KplPeerHelpers.h"
#include "peer/neighbours/KplMember.h"
#include "net/core/Data_Block.h"

namespace KPL_P2P {

namespace {
}  // namespace

StrmReqResult ReadReqPacket(const Data_Block* body, uint32_t* requester, std::vector<uint16_t>* seqs) {
    const int length = body ? body->length() : 0;
    // The check byte is read only once the fixed header is there.
    if (length < kReqPacketHeaderLength) return StrmReqResult::TooShort;
    const uint8_t* b = body->data();
    if (b[0] != CalcCheckByte(body, 1)) return StrmReqResult::CheckByteError;
    const int count = tav::GetLe16(b + 5);
    // A count of 3 needs exactly 13 bytes; a count of 0 passes here with 7 bytes and fails as
    // BadCount below.
    if (length != kReqPacketHeaderLength + 2 * count) return StrmReqResult::BadLength;
    // Past 512 no requester asks for more: a larger count would only pin memory.
    if (count < 1 || count > kReqPacketMaxCount) return StrmReqResult::BadCount;
    *requester = tav::GetLe32(b + 1);
    // Both outputs are touched only after every check has passed.
    seqs->resize(size_t(count));
    for (int i = 0; i < count; ++i) (*seqs)[size_t(i)] = tav::GetLe16(b + kReqPacketHeaderLength + 2 * i);
    return StrmReqResult::Ok;
}

StrmReqResult ReadReqSubStrm(const Data_Block* body, uint32_t* sender, uint8_t* subStream, bool* subscribe) {
    const int length = body ? body->length() : 0;
    if (length < kReqSubStrmLength) return StrmReqResult::TooShort;
    // Any length other than 6 fails; a shorter one is reported as TooShort first.
    if (length != kReqSubStrmLength) return StrmReqResult::BadLength;
    const uint8_t* b = body->data();
    if (b[0] != CalcCheckByte(body, 1)) return StrmReqResult::CheckByteError;
    *sender = tav::GetLe32(b + 1);
    *subStream = uint8_t(b[5] >> 1);
    *subscribe = (b[5] & 1) != 0;
    return StrmReqResult::Ok;
}

Data_Block* BuildReqSubStrm(uint32_t sender, uint8_t subStream, bool subscribe) {
    auto* block = new Data_Block(kReqSubStrmLength);
    uint8_t* b = block->data();
    std::memcpy(b + 1, &sender, 4);
    // Sub-stream 5 with subscribe set gives 0x0B; bit 7 of subStream is shifted out.
    b[5] = uint8_t(subStream << 1 | (subscribe ? 1 : 0));
    block->set_length(kReqSubStrmLength);
    // The check byte is written last because it is computed over the body once its length is set.
    b[0] = CalcCheckByte(block, 1);
    return block;
}

// 0 stands for no local member, here and in the two functions below.
uint32_t OwnPeerId(const CKplPeerGlobalParams& params) {
    const auto* m = params.LocalMember<CKplMemberImpl>();
    return m ? m->GetPeerId() : 0;
}
uint32_t OwnJoinTime(const CKplPeerGlobalParams& params) {
    const auto* m = params.LocalMember<CKplMemberImpl>();
    return m ? m->GetJoinTime() : 0;
}
uint32_t OwnExternalIp(const CKplPeerGlobalParams& params) {
    const auto* m = params.LocalMember<CKplMemberImpl>();
    return m ? m->GetExternalIp() : 0;
}

}  // namespace KPL_P2P
