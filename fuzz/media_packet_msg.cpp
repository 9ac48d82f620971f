// MSG_MEDIA_PACKET bodies as a neighbour sends them. A body is either refused or gives a
// packet that stays inside the body, reads its fields, copies its bytes, clones, and
// builds back into the same body with the hop count one higher.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "peer/core/KplMediaPacketMsg.h"

using namespace KPL_P2P;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    auto* body = new Data_Block(int(size));
    if (size > 0) std::memcpy(body->data(), data, size);

    CKplMediaPacketImpl* packet = nullptr;
    const MediaPacketMsgResult result = ParseMediaPacketMsg(body, &packet);
    if (result != MediaPacketMsgResult::Ok) {
        FUZZ_CHECK(packet == nullptr, "a refused body gives no packet");
        FUZZ_CHECK(result != MediaPacketMsgResult::TooShort || size < 20, "only short bodies are too short");
        body->release();
        return 0;
    }
    FUZZ_CHECK(packet->GetLength() == int(size) - 2, "the packet is the body after byte 1");
    FUZZ_CHECK(packet->GetFrameBytesLength() == int(size) - 20, "frame bytes follow the 18-byte header");
    FUZZ_CHECK(packet->GetHopCount() == (data[1] & 0x7F) && packet->IsPulled() == (data[1] >> 7), "byte 1 is read");

    std::vector<uint8_t> frame(size_t(packet->GetFrameBytesLength()) + 1);
    FUZZ_CHECK(packet->CopyFrameBytes(frame.data(), int(frame.size())) == packet->GetFrameBytesLength(), "frame copy");
    FUZZ_CHECK(packet->CopyFrameBytes(frame.data(), packet->GetFrameBytesLength() - 1) == -1, "small buffer refused");
    (void)packet->GetSeqNo();
    (void)packet->GetPackTimestamp();
    (void)packet->GetStreamKey();
    (void)packet->GetFrameId();
    (void)packet->GetFrameLength();
    (void)packet->GetSubStream();

    CKplMediaPacketImpl* clone = packet->Clone();
    packet->Release();
    body->release();  // the clone owns its bytes

    Data_Block* again = BuildMediaPacketMsg(*clone, clone->IsPulled());
    FUZZ_CHECK(again->length() == int(size), "the rebuilt body has the same length");
    FUZZ_CHECK(std::memcmp(again->data() + 2, data + 2, size - 2) == 0, "the rebuilt body carries the same packet");
    FUZZ_CHECK((again->data()[1] & 0x7F) == ((data[1] + 1) & 0x7F), "one more hop");
    again->release();
    clone->Release();
    return 0;
}
