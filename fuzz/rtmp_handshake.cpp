// The server side of the RTMP handshake on arbitrary client bytes.
#include "fuzz/RtmpFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vela_rtmp::fuzz::SinkProtocol protocol;
    vela_rtmp::fuzz::DecodingApplication application;
    protocol.Attach(nullptr, &application);
    vela_rtmp::fuzz::FeedInPieces(protocol, data, size);
    return 0;
}
