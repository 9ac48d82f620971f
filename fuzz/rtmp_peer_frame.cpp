// Peer-to-peer frames (kind 7 FLV aggregate, kind 8 relay packet) fed to a play stream.
// Promise: what the play stream sends, read back by a real connection, is each aggregate's
// bytes after its time, and each relayed picture once: the pieces of one counter in order, exactly
// as long as its record says; nothing else and nothing longer. An aggregate arrives at its time
// less the first aggregate's (0 when earlier), over the whole 32-bit time space; a relayed
// picture at time 0.
#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "client/rtmp/RTMPStreams.h"
#include "common/ByteOrder.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/RtmpFuzzSupport.h"
#include "tav/RtmpRelayPacket.h"

namespace {

using namespace vela_rtmp;
struct Message {
    uint8_t type;
    uint32_t time;
    std::vector<uint8_t> payload;
    bool operator==(const Message&) const = default;
};

class RecordingProtocol : public fuzz::SinkProtocol {
public:
    std::vector<uint8_t> sent;

protected:
    bool Queue(const uint8_t* data, size_t size) override {
        sent.insert(sent.end(), data, data + size);
        return true;
    }
};

// The receiving end: video into a published stream, everything else to the application.
class Collector : public CVelaRTMPApplication {
public:
    bool ProcessMessage(CVelaRTMPProtocol*, const RtmpHeaderRecord& header, CIOCPBuffer& message) override {
        messages.push_back({header.MessageType(), header.Timestamp(),
                            std::vector<uint8_t>(message.ReadPtr(), message.ReadPtr() + message.Unread())});
        return true;
    }
    std::vector<Message> messages;
};

class PublishedStream : public CVelaRTMPStream {
public:
    PublishedStream(CVelaRTMPProtocol* protocol, std::vector<Message>* into)
        : CVelaRTMPStream(ST_NET_IN, 1, "p", protocol, protocol->Id(), 128), into_(into) {}
    bool FeedData(const uint8_t* data, uint32_t length, uint32_t received, const RtmpHeaderRecord& header) override {
        FUZZ_CHECK(received + length <= header.MessageLength(), "a video chunk stays inside its message");
        if (received == 0) into_->push_back({header.MessageType(), header.Timestamp(), {}});
        into_->back().payload.insert(into_->back().payload.end(), data, data + length);
        return true;
    }

private:
    std::vector<Message>* into_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RecordingProtocol protocol;
    uint32_t slot = 1;
    protocol.CreateStream(slot);
    CVelaRTMPNetOutStream* player = protocol.CreateNetOutStream("peer", 1);
    if (!player) return 0;

    // What the stream is to send: the aggregates, and the relay packets put together by counter.
    std::vector<Message> expected;
    std::optional<uint32_t> counter;
    std::vector<uint8_t> relayed;
    uint32_t relayedLength = 0;
    bool relayedDone = false;
    std::optional<uint32_t> base;  // the first aggregate's time

    // Frames: a kind byte, a 16-bit length, then the frame.
    size_t pos = 0;
    while (pos + 3 <= size) {
        const int32_t kind = data[pos] & 1 ? 7 : 8;
        const size_t length = std::min<size_t>(size - pos - 3, data[pos + 1] | data[pos + 2] << 8);
        const uint8_t* frame = data + pos + 3;
        player->FeedP2P(frame, static_cast<uint32_t>(length), kind);
        pos += 3 + length;
        if (kind == 7) {
            // The receiving connection skips other messages above its buffer's size.
            if (length < 4) continue;
            const uint32_t time = tav::GetLe32(frame);
            if (!base) base = time;
            if (length - 4 <= kIOCPBufferSize)
                expected.push_back({RM_AGGREGATE, time >= *base ? time - *base : 0,
                                    std::vector<uint8_t>(frame + 4, frame + length)});
            continue;
        }
        if (length < tav::kRtmpRelayPayloadOffset) continue;
        RtmpHeaderRecord record;
        std::memcpy(record.bytes, frame + tav::kRtmpRelayRecordOffset, tav::kRtmpRelayRecordSize);
        // A piece whose own record claims more than the largest relayed picture (4 MiB) is
        // refused, whatever its counter.
        if (record.MessageLength() > (4u << 20)) continue;
        if (counter != tav::GetLe32(frame)) {
            counter = tav::GetLe32(frame);
            relayed.clear();
            relayedLength = record.MessageLength();
            relayedDone = false;
        }
        const size_t piece = length - tav::kRtmpRelayPayloadOffset;
        if (relayedDone || relayedLength == 0 || piece > relayedLength - relayed.size()) continue;
        relayed.insert(relayed.end(), frame + tav::kRtmpRelayPayloadOffset, frame + length);
        if (relayed.size() == relayedLength) {
            relayedDone = true;
            expected.push_back({RM_VIDEO, 0, relayed});
        }
    }

    // Read back by a connection that has done its handshake, with a published stream in slot 1.
    Collector application;
    fuzz::SinkProtocol reader;
    reader.Attach(nullptr, &application);
    uint32_t readerSlot = 1;
    reader.CreateStream(readerSlot);
    reader.ReplaceNeutralStream(1, std::make_unique<PublishedStream>(&reader, &application.messages));
    std::vector<uint8_t> wire(1 + 2 * CVelaRTMPProtocol::kHandshakeSize, 0);
    wire[0] = 3;
    wire.insert(wire.end(), protocol.sent.begin(), protocol.sent.end());
    auto buffer = std::make_unique<CIOCPBuffer>();
    for (size_t at = 0; at < wire.size(); at += kIOCPBufferSize) {
        const uint32_t n = uint32_t(std::min<size_t>(kIOCPBufferSize, wire.size() - at));
        buffer->Clear();
        buffer->AddData(wire.data() + at, n);
        FUZZ_CHECK(reader.OnData(*buffer, n), "what the play stream sends reads");
    }
    FUZZ_CHECK(application.messages == expected, "aggregates and whole relayed pictures arrive once and in order");
    return 0;
}
