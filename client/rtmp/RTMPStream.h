#pragma once
// The common part of every stream a connection holds in its stream table.
#include <cstdint>
#include <string>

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

}  // namespace vela_rtmp
