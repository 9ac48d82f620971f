// Frames from the seed server as the seed client's receiver takes them: a frame head, the
// payload length it allows, the check byte, then the reply or notice of its type.
// Promise: an accepted head is written again to the same bytes and its payload fits the receive
// buffer, over the whole 16-bit length field.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/FuzzCheck.h"
#include "seed/SeedProtocol.h"

using namespace tav::seed;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t payload[2048];
    size_t at = 0;
    while (size - at >= kFrameHeadSize) {
        const uint8_t* head = data + at;
        at += kFrameHeadSize;
        auto n = ReceivedPayloadLength(head);
        // A refused length or a cut frame ends the connection.
        if (!n || size - at < *n) break;
        FUZZ_CHECK(*n <= kMaxReceivePayload && *n <= sizeof payload, "an accepted payload fits the receive buffer");
        FUZZ_CHECK((MakeFrameHead(head[2], *n) == FrameHead{head[0], head[1], head[2]}), "a frame head round trips");
        std::memcpy(payload, data + at, *n);
        at += *n;
        if (!CheckByteValid(payload, *n)) continue;
        switch (head[2]) {
        case kRegisterReply:
            if (auto reply = ParseRegisterReply(payload, *n)) (void)Accepted(reply->status);
            break;
        case kChannelReply:
            if (auto status = ParseChannelReply(payload, *n)) (void)Accepted(*status);
            break;
        default: break;  // notices and refusals are taken by their length alone
        }
    }
    return 0;
}
