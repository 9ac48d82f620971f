#pragma once
// The streams of a connection: published streams (the movie's media: video to the sink as
// relay packets, audio to the players of the same server), play streams (media to the movie)
// and FLV file streams (the accompaniment video played by position). All live on the
// server's I/O thread.
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/rtmp/FLVDecoder.h"
#include "client/rtmp/RTMPStream.h"
#include "tav/SeedFunctionTable.h"

namespace vela_rtmp {

class CVelaRTMPOutStream;
class CVelaRTMPNetOutStream;

class CVelaRTMPInSteam : public CVelaRTMPStream {
public:
    CVelaRTMPInSteam(uint32_t type, uint32_t slot, std::string name, CVelaRTMPProtocol* protocol, uint32_t protocolId,
                     uint32_t chunkSize);
    ~CVelaRTMPInSteam() override;

    // Links a play stream (detached first from any other in-stream); nothing when linked.
    virtual bool AttachOutStream(CVelaRTMPOutStream* player);
    void DetachOutStream(CVelaRTMPOutStream* player);
    bool RequestClose() override;
    void Unlink() override;
    // Linked players, newest first.
    const std::list<CVelaRTMPOutStream*>& Players() const { return players_; }

protected:
    // Completes a pending close once audio and video stand at message boundaries.
    bool CloseIfDue();

    std::map<uint32_t, std::map<uint32_t, CVelaRTMPOutStream*>> linked_;
    std::list<CVelaRTMPOutStream*> players_;
    bool closePending_ = false;
    bool audioBoundary_ = true;
    bool videoBoundary_ = true;
};

// A stream the movie publishes.
class CVelaRTMPNetInStream : public CVelaRTMPInSteam {
public:
    // Audio messages longer than this are not relayed.
    static constexpr uint32_t kMaxRelayedAudio = 64 * 1024;

    CVelaRTMPNetInStream(uint32_t slot, std::string name, CVelaRTMPProtocol* protocol, uint32_t protocolId,
                         uint32_t chunkSize);

    void SetChunkSize(uint32_t size) override;
    bool FeedData(const uint8_t* data, uint32_t length, uint32_t received, const RtmpHeaderRecord& header) override;
    bool ForwardData(const uint8_t* data, uint32_t length, uint32_t received, const RtmpHeaderRecord& header) override;

    void SetSink(const SeedFunctionTable* sink) { sink_ = sink; }
    const SeedFunctionTable* Sink() const { return sink_; }

private:
    void FlushPacket();

    const SeedFunctionTable* sink_ = nullptr;
    // Relay packet under construction: counter, header record, payload.
    std::vector<uint8_t> packet_;
    uint32_t counter_ = 0;
    std::vector<uint8_t> audio_;
    bool audioTooLong_ = false;
    // The players of the message being relayed; a failed send may unlink one meanwhile.
    std::vector<CVelaRTMPOutStream*> relayTo_;
};

// The part of a play stream its sources use.
class CVelaRTMPOutStream : public CVelaRTMPStream {
public:
    CVelaRTMPOutStream(uint32_t slot, std::string name, CVelaRTMPProtocol* protocol, uint32_t protocolId,
                       uint32_t chunkSize, uint32_t videoChannel, uint32_t audioChannel);
    ~CVelaRTMPOutStream() override;

    void Unlink() override;
    CVelaRTMPInSteam* Linked() const { return linked_; }
    void SetLinked(CVelaRTMPInSteam* stream) { linked_ = stream; }
    uint32_t VideoChannel() const { return videoChannel_; }
    uint32_t AudioChannel() const { return audioChannel_; }

    // One whole published audio message at its absolute time.
    virtual bool SendAudio(const uint8_t* data, uint32_t length, uint32_t timestamp);
    // A peer-to-peer frame: kind 7 (FLV aggregate) or 8 (relay packet). True when taken.
    virtual bool FeedP2P(const uint8_t* frame, uint32_t length, int32_t kind);
    // A whole message on the video channel, its time counted from the stream's base.
    bool SendVideoMessage(uint8_t type, uint32_t timestamp, const uint8_t* data, uint32_t length);

protected:
    uint32_t Relative(uint32_t timestamp);

    CVelaRTMPInSteam* linked_ = nullptr;
    uint32_t videoChannel_;
    uint32_t audioChannel_;
    uint32_t base_ = 0;
    bool baseSet_ = false;
    std::optional<uint32_t> lastRelayCounter_;
    std::vector<uint8_t> relayed_;
    uint32_t relayedLength_ = 0;
    bool relayedDone_ = true;
};

class CVelaRTMPNetOutStream : public CVelaRTMPOutStream {
public:
    using CVelaRTMPOutStream::CVelaRTMPOutStream;
};

// An FLV file played to the first linked play stream by music position.
class CVelaRTMPFLVFileInStream : public CVelaRTMPInSteam {
public:
    CVelaRTMPFLVFileInStream(std::string path, CVelaRTMPProtocol* protocol, uint32_t protocolId);

    bool Open();
    bool AttachOutStream(CVelaRTMPOutStream* player) override;
    bool PlayFLVStreamTo(uint32_t positionMs);
    const CVelaFLVDecoder& Decoder() const { return decoder_; }

private:
    bool SendMetadata(CVelaRTMPOutStream& player);

    CVelaFLVDecoder decoder_;
    uint32_t base_ = 0;
    bool metadataSent_ = false;
    bool seekPending_ = true;
};

}  // namespace vela_rtmp
