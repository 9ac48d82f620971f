/*
 * Together these let a fuzz target push arbitrary bytes through chunk parsing, message decoding
 * and stream delivery with no socket: SinkProtocol swallows every reply, TakingStream accepts
 * media only within the declared message length, and DecodingApplication reacts to the two
 * messages that change protocol state.
 */
#pragma once
// A connection protocol without a transport, with an application that decodes every
// message and applies Set Chunk Size, and a published stream in slot 1 that takes media.
#include <cstdint>
#include <algorithm>
#include <memory>
#include <vector>

#include "client/rtmp/RTMPProtocol.h"
#include "client/rtmp/RTMPProtocolSerializer.h"

namespace vela_rtmp::fuzz {

class SinkProtocol : public CVelaRTMPProtocol {
public:
    SinkProtocol() : CVelaRTMPProtocol(nullptr) {}

protected:
    // Every outgoing write reports success, so replies the protocol sends never stall or fail a
    // run.
    bool Queue(const uint8_t*, size_t) override { return true; }
};

class TakingStream : public CVelaRTMPStream {
public:
    explicit TakingStream(CVelaRTMPProtocol* protocol) : CVelaRTMPStream(ST_NET_IN, 1, "f", protocol, protocol->Id(), 128) {}
    bool FeedData(const uint8_t*, uint32_t length, uint32_t received, const RtmpHeaderRecord& header) override {
        // False when a piece would run past the header's message length, so an overrun shows up as
        // a refused delivery.
        return received + length <= header.MessageLength();
    }
    bool ForwardData(const uint8_t*, uint32_t length, uint32_t received, const RtmpHeaderRecord& header) override {
        return received + length <= header.MessageLength();
    }
    bool RequestClose() override { return Protocol()->ResetStream(Slot(), false); }
};

class DecodingApplication : public CVelaRTMPApplication {
public:
    bool ProcessMessage(CVelaRTMPProtocol* protocol, const RtmpHeaderRecord& header, CIOCPBuffer& message) override {
        if (header.MessageType() == RM_FLEX_INVOKE && message.Unread() > 0) message.Skip(1);
        Variant decoded;
        if (!serializer_.Deserialize(header, message, decoded)) return false;
        // Set Chunk Size is applied so that later chunks of the same input are split at the new
        // size.
        if (header.MessageType() == RM_CHUNK_SIZE) return protocol->SetChunkSizeIn(decoded["chunkSize"].AsUInt32());
        if (header.MessageType() == RM_INVOKE && decoded["invoke"]["functionName"].AsText() == "deleteStream")
            return protocol->CloseStream(1);
        return true;
    }

private:
    RTMPProtocolSerializer serializer_;
};

// Feeds data in packages whose sizes come from the data itself.
inline void FeedInPieces(CVelaRTMPProtocol& protocol, const uint8_t* data, size_t size) {
    size_t pos = 0;
    auto buffer = std::make_unique<CIOCPBuffer>();
    while (pos < size && !protocol.Closing()) {
        // Sizes run from 1 to 8192: byte 0 gives 1, byte 10 gives 371, and byte 255 gives 9435 %
        // 8192 + 1 = 1244; the last piece is cut to what remains.
        const size_t piece = std::min<size_t>(size - pos, 1 + data[pos] * 37 % 8192);
        buffer->Clear();
        buffer->AddData(data + pos, static_cast<uint32_t>(piece));
        protocol.OnData(*buffer, buffer->Used());
        pos += piece;
    }
}

}  // namespace vela_rtmp::fuzz
