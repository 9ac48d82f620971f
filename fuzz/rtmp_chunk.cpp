// The RTMP chunk parser on arbitrary bytes after a good handshake, with a published stream
// in slot 1 and an application that decodes every message.
#include <vector>

#include "fuzz/RtmpFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vela_rtmp;
    fuzz::SinkProtocol protocol;
    fuzz::DecodingApplication application;
    protocol.Attach(nullptr, &application);
    std::vector<uint8_t> handshake(1 + 2 * CVelaRTMPProtocol::kHandshakeSize, 0);
    handshake[0] = 3;
    auto buffer = std::make_unique<CIOCPBuffer>();
    buffer->AddData(handshake.data(), static_cast<uint32_t>(handshake.size()));
    protocol.OnData(*buffer, buffer->Used());
    uint32_t slot = 1;
    protocol.CreateStream(slot);
    protocol.ReplaceNeutralStream(1, std::make_unique<fuzz::TakingStream>(&protocol));
    fuzz::FeedInPieces(protocol, data, size);
    return 0;
}
