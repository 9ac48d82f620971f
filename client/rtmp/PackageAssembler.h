#pragma once
// Turns the bytes of a connection's reads into packages of the size the upper layer asks
// for: a package size N > 0 delivers exactly N bytes, 0 delivers whatever has arrived. The
// size is read again after every delivery, because the receiver changes it (handshake
// sizes, the rest of a split chunk). A size above one buffer ends the connection.
#include <cstdint>
#include <functional>
#include <memory>

#include "client/rtmp/IOCPBuffer.h"

namespace vela_rtmp {

class PackageAssembler {
public:
    // Called with a buffer holding the package from its read position and the package size
    // (the byte count for size 0).
    using Deliver = std::function<void(CIOCPBuffer& package, uint32_t size)>;

    enum class Result { Ok, SizeTooLarge };

    // packageSize is read before every package; deliver may change it.
    Result Feed(const uint8_t* data, uint32_t length, const uint32_t& packageSize, const Deliver& deliver);

    // Bytes held of an incomplete package.
    uint32_t Held() const { return partial_ ? partial_->Used() : 0; }
    void Reset() { partial_.reset(); }

private:
    CIOCPBuffer& Scratch();

    std::unique_ptr<CIOCPBuffer> partial_;
    std::unique_ptr<CIOCPBuffer> scratch_;  // reused for every package taken from a read
};

}  // namespace vela_rtmp
