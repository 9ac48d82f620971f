// Peer-to-peer frames (kind 7 FLV aggregate, kind 8 relay packet) fed to a play stream.
#include <algorithm>
#include <memory>

#include "fuzz/RtmpFuzzSupport.h"
#include "client/rtmp/RTMPStreams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vela_rtmp;
    fuzz::SinkProtocol protocol;
    uint32_t slot = 1;
    protocol.CreateStream(slot);
    CVelaRTMPNetOutStream* player = protocol.CreateNetOutStream("peer", 1);
    if (!player) return 0;
    // Frames: a kind byte, a 16-bit length, then the frame.
    size_t pos = 0;
    while (pos + 3 <= size) {
        const int32_t kind = data[pos] & 1 ? 7 : 8;
        const size_t length = std::min<size_t>(size - pos - 3, data[pos + 1] | data[pos + 2] << 8);
        player->FeedP2P(data + pos + 3, static_cast<uint32_t>(length), kind);
        pos += 3 + length;
    }
    return 0;
}
