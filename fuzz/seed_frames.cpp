// Frames from the seed server as the seed client's receiver takes them: a frame head, the
// payload length it allows, the check byte, then the reply or notice of its type.
// Promise: the frames read from the stream are its frames as laid out by their heads, each
// exactly the length its head allows, in order, ending at the first refused length or cut
// frame; the same bytes arriving in reads of other sizes (chosen by the input, and one byte
// at a time) give the same frames and the same end; an accepted head is written again to the
// same bytes and its payload fits the receive buffer, over the whole 16-bit length field.
// Input: one byte n, n bytes of read sizes (used in turn), then the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "seed/SeedProtocol.h"

using namespace tav::seed;

namespace {

struct Frame {
    uint8_t type;
    std::vector<uint8_t> payload;
    bool operator==(const Frame&) const = default;
};

// The frames as the receiver reads them, each read giving at most the next read size.
std::vector<Frame> Receive(const uint8_t* data, size_t size, const std::vector<size_t>& reads) {
    size_t at = 0, turn = 0;
    const StreamRead read = [&](uint8_t* buf, size_t n) -> long {
        FUZZ_CHECK(n > 0, "a read asks for bytes");
        const size_t m = std::min({n, size - at, reads[turn++ % reads.size()]});
        std::memcpy(buf, data + at, m);
        at += m;
        return static_cast<long>(m);
    };
    std::vector<Frame> frames;
    uint8_t head[kFrameHeadSize];
    uint8_t payload[kMaxReceivePayload];
    size_t n;
    while (ReadFrame(read, head, payload, &n)) {
        FUZZ_CHECK(n <= kMaxReceivePayload, "an accepted payload fits the receive buffer");
        FUZZ_CHECK((MakeFrameHead(head[2], n) == FrameHead{head[0], head[1], head[2]}), "a frame head round trips");
        frames.push_back({head[2], std::vector<uint8_t>(payload, payload + n)});
    }
    return frames;
}

// The frames as the heads lay them out in the bytes.
std::vector<Frame> Model(const uint8_t* data, size_t size) {
    std::vector<Frame> frames;
    for (size_t at = 0; size - at >= kFrameHeadSize;) {
        const size_t field = static_cast<size_t>(data[at]) << 8 | data[at + 1];
        if (field == 0 || field - 1 > kMaxReceivePayload || size - at - kFrameHeadSize < field - 1) break;
        frames.push_back({data[at + 2], std::vector<uint8_t>(data + at + 3, data + at + 3 + field - 1)});
        at += kFrameHeadSize + field - 1;
    }
    return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size - 1 < data[0]) return 0;
    std::vector<size_t> cuts;
    for (size_t i = 0; i < data[0]; ++i) cuts.push_back(data[1 + i] ? data[1 + i] : 256);
    if (cuts.empty()) cuts.push_back(1 << 16);
    const uint8_t* stream = data + 1 + data[0];
    const size_t length = size - 1 - data[0];

    const std::vector<Frame> frames = Receive(stream, length, {1 << 16});
    FUZZ_CHECK(frames == Model(stream, length), "the frames are the stream's, as their heads lay them out");
    FUZZ_CHECK(Receive(stream, length, cuts) == frames, "reads of other sizes give the same frames");
    FUZZ_CHECK(Receive(stream, length, {1}) == frames, "reads of one byte give the same frames");
    for (const Frame& f : frames) {
        if (!CheckByteValid(f.payload.data(), f.payload.size())) continue;
        switch (f.type) {
        case kRegisterReply:
            if (auto reply = ParseRegisterReply(f.payload.data(), f.payload.size())) (void)Accepted(reply->status);
            break;
        case kChannelReply:
            if (auto status = ParseChannelReply(f.payload.data(), f.payload.size())) (void)Accepted(*status);
            break;
        default: break;  // notices and refusals are taken by their length alone
        }
    }
    return 0;
}
