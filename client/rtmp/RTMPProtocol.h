#pragma once
// One client connection of the local RTMP server: the server side of the handshake, the
// chunk stream parser, acknowledgements, sending, and the connection's stream table and
// pool of outgoing chunk stream ids. Lives on the server's I/O thread.
#include <array>
#include <list>
#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/rtmp/IOCPBuffer.h"
#include "client/rtmp/RTMPProtocolSerializer.h"
#include "client/rtmp/RTMPStream.h"
#include "client/rtmp/RTMPStreams.h"
#include "client/rtmp/RtmpHeaderRecord.h"
#include "client/rtmp/Variant.h"

namespace vela_rtmp {

class IOCPS;
class ClientContext;
class CVelaRTMPProtocol;

// The application that receives every complete message other than audio and video.
class CVelaRTMPApplication {
public:
    virtual ~CVelaRTMPApplication() = default;
    virtual bool ProcessMessage(CVelaRTMPProtocol* protocol, const RtmpHeaderRecord& header, CIOCPBuffer& message) = 0;
};

// The Set Chunk Size message for a size.
Variant BuildChunkSize(uint32_t size);

class CVelaRTMPProtocol {
public:
    static constexpr uint32_t kHandshakeSize = 1536;
    static constexpr uint32_t kMaxChunkSize = kIOCPBufferSize;
    static constexpr uint32_t kMaxChunkStreamId = 65599;
    static constexpr size_t kMaxPartialMessages = 64;
    static constexpr uint32_t kStreamSlots = 256;

    explicit CVelaRTMPProtocol(IOCPS* server);
    virtual ~CVelaRTMPProtocol();
    CVelaRTMPProtocol(const CVelaRTMPProtocol&) = delete;
    CVelaRTMPProtocol& operator=(const CVelaRTMPProtocol&) = delete;

    // Set by the server on connect; the context's package size is set to C0 + C1.
    void Attach(ClientContext* context, CVelaRTMPApplication* application);
    void Detach();
    ClientContext* Context() const { return context_; }
    CVelaRTMPApplication* Application() const { return application_; }
    IOCPS* Server() const { return server_; }

    // A package from the transport. False when the connection is being closed.
    bool OnData(CIOCPBuffer& buffer, uint32_t size);

    // Sends a message built as a Variant (chunked at the outgoing size).
    bool SendMessage(Variant& message);
    // Sends a whole message whose header gives chunk stream, absolute time, type and
    // stream id, as one buffer with all its chunks.
    bool SendHeaderAndData(const RtmpHeaderRecord& header, const uint8_t* data, uint32_t length);
    bool SendRaw(const uint8_t* data, uint32_t length);

    // 1..8192; other sizes close the connection (false).
    bool SetChunkSizeIn(uint32_t size);
    // Only raises the size; the Chunk Size message goes out before anything chunked at it.
    bool SetChunkSizeOut(uint32_t size);
    uint32_t ChunkSizeIn() const { return chunkSizeIn_; }
    uint32_t ChunkSizeOut() const { return chunkSizeOut_; }
    // The window the client announced (Window Acknowledgement Size): an acknowledgement
    // goes out each time that many bytes have come since the last one; 0 sends none. A
    // publisher that never reads closes with unread acknowledgements otherwise, and its
    // kernel then resets the connection and drops the end of the publish.
    void SetAcknowledgementWindow(uint32_t size) { acknowledgementWindow_ = size; }

    // Stream table (slots 1..255).
    bool CreateStream(uint32_t& id);
    // Puts a stream into a slot that holds a neutral stream; false (stream dropped) otherwise.
    bool ReplaceNeutralStream(uint32_t id, std::unique_ptr<CVelaRTMPStream> stream);
    // A published or play stream in place of the neutral stream of a slot; null otherwise
    // (for play streams also when no chunk stream ids are left).
    CVelaRTMPNetInStream* CreateNetInStream(const std::string& name, uint32_t id);
    CVelaRTMPNetOutStream* CreateNetOutStream(const std::string& name, uint32_t id);
    // An opened FLV file stream for a path ending in ".flv" (in any case), or null.
    CVelaRTMPFLVFileInStream* CreateFLVStream(const std::string& path);
    void RemoveFLVStream(CVelaRTMPInSteam* stream);
    const std::vector<std::unique_ptr<CVelaRTMPFLVFileInStream>>& FLVStreams() const { return flvStreams_; }
    void LinkOutStream(CVelaRTMPOutStream* stream);
    const std::list<CVelaRTMPOutStream*>& OutStreams() const { return outStreams_; }
    // Frees streams taken out of use; call outside any stream's own call.
    void ReleaseRetired();
    bool ResetStream(uint32_t id, bool deferred);
    bool CloseStream(uint32_t id);
    CVelaRTMPStream* GetStream(uint32_t id) const;
    std::vector<CVelaRTMPStream*> ListStreams() const;

    // Outgoing chunk stream ids for play streams: 0 means none is left.
    uint32_t AllocateChannel();
    void ReleaseChannel(uint32_t id);

    void SetCustomParameters(const Variant& parameters) { customParameters_ = parameters; }
    const Variant& CustomParameters() const { return customParameters_; }

    uint32_t Id() const { return id_; }
    bool HandshakeDone() const { return handshakeDone_; }
    // The full chunk stream id of the message being handed to the application.
    uint32_t CurrentChunkStreamId() const { return currentChunkStream_; }
    // Asks the server to close this connection; parsing stops.
    void Close(const std::string& reason);
    bool Closing() const { return closing_; }

    bool closed = false;
    int32_t busy = 0;

protected:
    void Log(const std::string& text) const;
    // Hands bytes to the transport.
    virtual bool Queue(const uint8_t* data, size_t size);

private:
    struct ChunkStream {
        RtmpHeaderRecord wire;     // the last header as it came (type 1/2 fields are deltas)
        uint32_t time = 0;         // absolute time of the current message
        uint32_t consumed = 0;     // bytes of the current message read
        bool skipping = false;     // the current message is dropped
        bool partial = false;      // counted among the partial messages
        std::unique_ptr<CIOCPBuffer> message;
    };

    bool Handshake();
    // Parses what is held; false when the connection is being closed.
    bool ParseChunks();
    void OnMessageChunk(uint32_t csid, ChunkStream& stream, const RtmpHeaderRecord& header, const uint8_t* data,
                        uint32_t length, bool start);
    void Acknowledge();
    void Retire(std::unique_ptr<CVelaRTMPStream> stream);

    static std::atomic<uint32_t> nextId_;

    uint32_t id_;
    IOCPS* server_;
    ClientContext* context_ = nullptr;
    uint32_t connectionId_ = 0;
    CVelaRTMPApplication* application_ = nullptr;
    Variant customParameters_;

    uint32_t handshakeState_ = 0;
    bool handshakeDone_ = false;
    bool closing_ = false;
    std::vector<uint8_t> pending_;

    std::unordered_map<uint32_t, ChunkStream> chunkStreams_;
    size_t partialMessages_ = 0;
    uint32_t currentChunkStream_ = 0;
    uint32_t chunkSizeIn_ = 128;
    uint32_t chunkSizeOut_ = 128;
    uint32_t acknowledgementWindow_ = 0;
    uint64_t lastAcknowledged_ = 0;
    Variant acknowledgement_;

    RTMPProtocolSerializer serializer_;
    std::array<OutgoingChunkState, 64> outgoing_{};
    // Reused for every relayed message, so a send allocates nothing.
    std::vector<uint8_t> chunked_;

    std::array<std::unique_ptr<CVelaRTMPStream>, kStreamSlots> streams_{};
    // Streams taken out of the table while a call may still run inside them.
    std::vector<std::unique_ptr<CVelaRTMPStream>> retired_;
    std::vector<std::unique_ptr<CVelaRTMPFLVFileInStream>> flvStreams_;
    std::list<CVelaRTMPOutStream*> outStreams_;
    std::vector<uint32_t> freeChannels_;
    std::set<uint32_t> takenChannels_;
};

}  // namespace vela_rtmp
