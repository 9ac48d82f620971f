#pragma once
// The fixed-size buffer that carries every received and sent byte of the local RTMP server.
#include <cstdint>

namespace vela_rtmp {

inline constexpr uint32_t kIOCPBufferSize = 8192;

class CIOCPBuffer {
public:
    // Where the next receive may write: the free tail of the buffer.
    struct ReceiveArea {
        uint32_t length = 0;
        uint8_t* pointer = nullptr;
    };

    CIOCPBuffer();
    virtual ~CIOCPBuffer();
    CIOCPBuffer(const CIOCPBuffer&) = delete;
    CIOCPBuffer& operator=(const CIOCPBuffer&) = delete;

    ReceiveArea SetupRead();
    const ReceiveArea& GetReceiveArea() const { return receiveArea_; }
    // Appends n bytes; false (nothing appended) when they do not fit.
    bool AddData(const void* bytes, uint32_t n);
    // Removes the first n bytes and moves the rest to the front.
    bool Flush(uint32_t n);
    // Empties the buffer and rewinds the read position.
    void Clear();

    uint8_t* Data() { return data_; }
    const uint8_t* Data() const { return data_; }
    uint32_t Used() const { return used_; }
    uint32_t Free() const { return kIOCPBufferSize - used_; }
    // Grows the held bytes after a receive wrote into the receive area.
    bool Commit(uint32_t n);

    // The parse cursor; it never passes Used().
    uint32_t ReadPos() const { return readPos_; }
    bool SetReadPos(uint32_t pos);
    uint32_t Unread() const { return used_ - readPos_; }
    const uint8_t* ReadPtr() const { return data_ + readPos_; }
    // Moves the read position forward by n; false (unchanged) when fewer are unread.
    bool Skip(uint32_t n);

    uint32_t sequence = 0;
    int32_t kind = -1;

private:
    uint32_t used_ = 0;
    uint32_t readPos_ = 0;
    uint8_t data_[kIOCPBufferSize];
    ReceiveArea receiveArea_;
};

}  // namespace vela_rtmp
