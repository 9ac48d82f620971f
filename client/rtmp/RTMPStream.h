#pragma once
// The common part of every stream a connection holds in its stream table.
#include <cstdint>
#include <string>

#include "client/rtmp/RtmpHeaderRecord.h"

namespace vela_rtmp {

class CVelaRTMPProtocol;

enum StreamType : uint32_t {
    ST_NEUTRAL = 0,
    ST_NET_IN = 1,   // published by the client
    ST_FILE_IN = 2,  // read from a file
    ST_NET_OUT = 3,  // played by the client
    ST_OUT_OTHER = 4,  // handled like a play stream
};

inline bool IsInStreamType(uint32_t type) { return type == ST_NET_IN || type == ST_FILE_IN; }
inline bool IsOutStreamType(uint32_t type) { return type == ST_NET_OUT || type == ST_OUT_OTHER; }

class CVelaRTMPStream {
public:
    // protocolId is the owning connection's identifier, the registry's key.
    CVelaRTMPStream(uint32_t type, uint32_t slot, std::string name, CVelaRTMPProtocol* protocol,
                    uint32_t protocolId, uint32_t chunkSize);
    virtual ~CVelaRTMPStream() = default;
    CVelaRTMPStream(const CVelaRTMPStream&) = delete;
    CVelaRTMPStream& operator=(const CVelaRTMPStream&) = delete;

    virtual void SetChunkSize(uint32_t size) { chunkSize_ = size; }
    // One chunk of a published video (FeedData) or audio (ForwardData) message: its bytes,
    // the bytes of the message received before it, and the message's header with its
    // absolute time. False refuses the chunk.
    virtual bool FeedData(const uint8_t* /*data*/, uint32_t /*length*/, uint32_t /*received*/,
                          const RtmpHeaderRecord& /*header*/) {
        return false;
    }
    virtual bool ForwardData(const uint8_t* /*data*/, uint32_t /*length*/, uint32_t /*received*/,
                             const RtmpHeaderRecord& /*header*/) {
        return false;
    }
    // The connection wants the stream replaced by a neutral one; a published stream may
    // finish its current messages first. The result is that of the replacement.
    virtual bool RequestClose() { return false; }
    // Cuts the links to other streams when the stream leaves its slot.
    virtual void Unlink() {}

    uint32_t Type() const { return type_; }
    uint32_t Slot() const { return slot_; }
    const std::string& Name() const { return name_; }
    const std::string& UniqueName() const { return uniqueName_; }
    CVelaRTMPProtocol* Protocol() const { return protocol_; }
    uint32_t ProtocolId() const { return protocolId_; }
    uint32_t ChunkSize() const { return chunkSize_; }

protected:
    std::string name_;
    std::string uniqueName_;
    uint32_t type_;
    uint32_t slot_;
    CVelaRTMPProtocol* protocol_;
    uint32_t protocolId_;
    uint32_t chunkSize_;
};

// What "createStream" makes: a slot that is neither published nor played yet.
class CVelaRTMPNeutralStream : public CVelaRTMPStream {
public:
    CVelaRTMPNeutralStream(uint32_t slot, CVelaRTMPProtocol* protocol, uint32_t protocolId)
        : CVelaRTMPStream(ST_NEUTRAL, slot, std::string(), protocol, protocolId, 0) {}
};

}  // namespace vela_rtmp
