// The server side of the RTMP handshake on arbitrary client bytes.
// Promise: C0 = 3 and a whole C1 are answered once with 3, S1 and C1 echoed; a whole C2 ends the
// handshake; any other C0 closes the connection unanswered; and the same bytes cut into other
// reads (byte by byte, or in pieces the input chooses) give the same answer and the same end.
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "fuzz/RtmpFuzzSupport.h"

namespace {

using vela_rtmp::CVelaRTMPProtocol;

class RecordingProtocol : public vela_rtmp::fuzz::SinkProtocol {
public:
    std::vector<uint8_t> sent;
    int queued = 0;

protected:
    bool Queue(const uint8_t* data, size_t size) override {
        sent.insert(sent.end(), data, data + size);
        ++queued;
        return true;
    }
};

struct Outcome {
    std::vector<uint8_t> sent;
    int queued;
    bool done, closing;
};

Outcome Run(const uint8_t* data, size_t size, int cutting) {
    RecordingProtocol protocol;
    vela_rtmp::fuzz::DecodingApplication application;
    protocol.Attach(nullptr, &application);
    if (cutting == 0) {
        vela_rtmp::fuzz::FeedInPieces(protocol, data, size);
    } else {
        auto buffer = std::make_unique<vela_rtmp::CIOCPBuffer>();
        // Byte by byte through the handshake and the first chunk; on from there in short reads.
        for (size_t at = 0, n = 0; at < size && !protocol.Closing(); at += n) {
            n = std::min<size_t>(cutting == 1 && at > 2 * CVelaRTMPProtocol::kHandshakeSize + 16 ? 61 : cutting,
                                 size - at);
            buffer->Clear();
            buffer->AddData(data + at, uint32_t(n));
            protocol.OnData(*buffer, uint32_t(n));
        }
    }
    return {protocol.sent, protocol.queued, protocol.HandshakeDone(), protocol.Closing()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t kBlock = CVelaRTMPProtocol::kHandshakeSize;
    const Outcome pieces = Run(data, size, 0);
    const bool answered = size >= 1 + kBlock && data[0] == 3;
    FUZZ_CHECK(pieces.queued == (answered ? 1 : 0) && pieces.sent.size() == (answered ? 1 + 2 * kBlock : 0),
               "a whole C0 and C1 are answered once");
    if (answered)
        FUZZ_CHECK(pieces.sent[0] == 3 && std::memcmp(pieces.sent.data() + 1 + kBlock, data + 1, kBlock) == 0,
                   "the answer is 3, S1 and C1 echoed");
    if (size >= 1 + 2 * kBlock) FUZZ_CHECK(pieces.done == answered, "a whole C2 ends the handshake");
    if (size >= 1 + kBlock && !answered) FUZZ_CHECK(pieces.closing, "a wrong C0 closes the connection");
    if (size < 1 + kBlock) FUZZ_CHECK(!pieces.done && !pieces.closing, "a cut handshake waits for more");

    for (int cutting : {1, 8192}) {
        const Outcome other = Run(data, size, cutting);
        FUZZ_CHECK(other.sent == pieces.sent && other.done == pieces.done && other.closing == pieces.closing,
                   "the same bytes cut differently give the same answer and end");
    }
    return 0;
}
