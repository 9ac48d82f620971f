// The RTMP chunk parser and the server's application on arbitrary client bytes after a good
// handshake. Promise: the same bytes fed whole and cut into pieces (sizes taken from the
// bytes) hand the application the same messages in the same order, and the published media
// reaches the sink as the same relay packets; no message handed up holds more than its header
// says. The application answers commands such as createStream with the request's transaction
// id, which may be any double (UBSan stops an undefined conversion).
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/rtmp/VelaBaseRtmpClientApp.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/RtmpFuzzSupport.h"

namespace {

using namespace vela_rtmp;

// What one run saw: each message handed to the application and each relay packet, as bytes.
std::vector<std::vector<uint8_t>>* seen = nullptr;

int32_t RecordRelayPacket(const void* data, int32_t length, uint8_t, uint8_t) {
    if (seen && length >= 0) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        seen->push_back({'P'});
        seen->back().insert(seen->back().end(), bytes, bytes + length);
    }
    return length;
}

class RecordingApplication : public CVelaBaseRtmpClientApp {
public:
    RecordingApplication() : CVelaBaseRtmpClientApp(nullptr, Configuration()) {}
    // A media folder that does not exist: a play of a file name finds nothing.
    static Variant Configuration() {
        Variant configuration;
        configuration["mediaFolder"] = "/nonexistent/fuzz-media/";
        return configuration;
    }

    bool ProcessMessage(CVelaRTMPProtocol* protocol, const RtmpHeaderRecord& header, CIOCPBuffer& message) override {
        FUZZ_CHECK(message.Unread() <= header.MessageLength(), "a message holds no more than its length");
        std::vector<uint8_t> record = {'M', header.MessageType()};
        const uint32_t fields[] = {protocol->CurrentChunkStreamId(), header.StreamId(), header.Timestamp(),
                                   header.MessageLength()};
        for (uint32_t f : fields)
            for (int s = 0; s < 32; s += 8) record.push_back(static_cast<uint8_t>(f >> s));
        record.insert(record.end(), message.ReadPtr(), message.ReadPtr() + message.Unread());
        seen->push_back(std::move(record));
        return CVelaBaseRtmpClientApp::ProcessMessage(protocol, header, message);
    }
};

std::vector<std::vector<uint8_t>> Run(const uint8_t* data, size_t size, bool whole) {
    std::vector<std::vector<uint8_t>> out;
    seen = &out;
    static SeedFunctionTable sink = [] {
        SeedFunctionTable table{};
        table.SeedSendData = RecordRelayPacket;
        return table;
    }();
    {
        RecordingApplication application;
        application.SetStreamDataSink("", &sink);  // every later publish
        fuzz::SinkProtocol protocol;
        protocol.Attach(nullptr, &application);
        std::vector<uint8_t> handshake(1 + 2 * CVelaRTMPProtocol::kHandshakeSize, 0);
        handshake[0] = 3;
        auto buffer = std::make_unique<CIOCPBuffer>();
        buffer->AddData(handshake.data(), static_cast<uint32_t>(handshake.size()));
        protocol.OnData(*buffer, buffer->Used());
        if (whole) {
            std::vector<uint8_t> all(data, data + size);
            size_t pos = 0;
            // One package per transport buffer, as the transport hands them up.
            while (pos < size && !protocol.Closing()) {
                const size_t piece = std::min<size_t>(size - pos, kIOCPBufferSize);
                buffer->Clear();
                buffer->AddData(all.data() + pos, static_cast<uint32_t>(piece));
                protocol.OnData(*buffer, buffer->Used());
                pos += piece;
            }
        } else {
            fuzz::FeedInPieces(protocol, data, size);
        }
        // The connection ends as the application ends one: its streams and objects first.
        application.Registry().UnregisterConnection(protocol.Id());
        application.SharedObjectManager().UnregisterProtocol(protocol.Id());
        protocol.Detach();
    }
    seen = nullptr;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto whole = Run(data, size, true);
    const auto cut = Run(data, size, false);
    FUZZ_CHECK(whole == cut, "the same bytes cut differently give the same messages");
    return 0;
}
