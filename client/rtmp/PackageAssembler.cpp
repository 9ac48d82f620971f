/*
 * Cuts a connection's received bytes into packages of the requested size. It first completes a
 * package held from earlier reads, then delivers whole packages from one reused scratch buffer,
 * and keeps only a trailing incomplete package in its own buffer. packageSize is read through the
 * reference before each package, so a delivery can change the size of the next one.
 */
#include "client/rtmp/PackageAssembler.h"

#include <algorithm>

namespace vela_rtmp {

// Returns the same emptied buffer on every call, so a package delivered from it is valid only
// until the next package is taken.
CIOCPBuffer& PackageAssembler::Scratch() {
    if (!scratch_) scratch_ = std::make_unique<CIOCPBuffer>();
    scratch_->Clear();
    return *scratch_;
}

PackageAssembler::Result PackageAssembler::Feed(const uint8_t* data, uint32_t length, const uint32_t& packageSize,
                                                const Deliver& deliver) {
    if (partial_) {
        const uint32_t need = packageSize;
        // The size fell below what is already held or grew past one buffer, so the held bytes are
        // dropped.
        if (need > kIOCPBufferSize || need < partial_->Used()) {
            partial_.reset();
            return Result::SizeTooLarge;
        }
        const uint32_t missing = need - partial_->Used();
        if (length < missing) {
            partial_->AddData(data, length);
            return Result::Ok;
        }
        partial_->AddData(data, missing);
        data += missing;
        length -= missing;
        // partial_ is emptied before delivering, so the loop below starts with no held package,
        // and the finished one is freed when this block ends.
        std::unique_ptr<CIOCPBuffer> package = std::move(partial_);
        deliver(*package, need);
    }
    while (length > 0) {
        const uint32_t size = packageSize;
        // Checked again for each package, since deliver may have raised the size.
        if (size > kIOCPBufferSize) return Result::SizeTooLarge;
        // Example with size 100: 40 bytes left are held in partial_, exactly 100 are delivered
        // whole; with size 0, more than one buffer's worth goes out in buffer-sized pieces.
        if (size == 0 || length <= size) {
            if (size != 0 && length < size) {
                partial_ = std::make_unique<CIOCPBuffer>();
                partial_->AddData(data, length);
                return Result::Ok;
            }
            // Whatever arrived, at most one buffer at a time.
            const uint32_t n = std::min(length, kIOCPBufferSize);
            CIOCPBuffer& package = Scratch();
            package.AddData(data, n);
            deliver(package, n);
            data += n;
            length -= n;
            continue;
        }
        CIOCPBuffer& package = Scratch();
        package.AddData(data, size);
        deliver(package, size);
        data += size;
        length -= size;
    }
    return Result::Ok;
}

}  // namespace vela_rtmp
