/*
 * Holds the PCM one node passes to the next, in one of two modes: an owned zero-filled buffer
 * sized by Reserve, or a view over up to two outside parts set by SetView. Read copies from
 * whichever mode is active and treats the two parts of a view as one run. Switching to a view
 * frees the owned buffer, and Reserve drops any view.
 */
#include "audio/VelaMediaShareData.h"

#include <algorithm>
#include <cstring>

namespace velamedia {

CVelaMediaShareData::CVelaMediaShareData(uint32_t capacity) { Reserve(capacity); }

CVelaMediaShareData::~CVelaMediaShareData() { delete[] owned_; }

void CVelaMediaShareData::SetView(uint8_t* part1, uint32_t length1, uint8_t* part2, uint32_t length2) {
    delete[] owned_;
    owned_ = nullptr;
    capacity_ = length_ = 0;
    part1_ = part1;
    length1_ = part1 != nullptr ? length1 : 0;
    part2_ = part2;
    length2_ = part2 != nullptr ? length2 : 0;
}

void CVelaMediaShareData::Reserve(uint32_t capacity) {
    // A large enough buffer is kept along with its length. For example, Reserve(100) followed by
    // Reserve(50) keeps the 100-byte buffer.
    if (owned_ != nullptr && capacity_ >= capacity) return;
    delete[] owned_;
    // At least one byte is allocated so owned_ is non-null even for capacity 0, which keeps the
    // object in buffer mode. The () zero-fills the new bytes.
    owned_ = new uint8_t[capacity > 0 ? capacity : 1]();
    capacity_ = capacity;
    length_ = 0;
    part1_ = part2_ = nullptr;
    length1_ = length2_ = 0;
}

uint32_t CVelaMediaShareData::Read(uint32_t n, uint32_t offset, void* destination) const {
    if (destination == nullptr || n == 0) return 0;
    auto* out = static_cast<uint8_t*>(destination);
    if (owned_ != nullptr) {
        if (offset >= length_) return 0;
        uint32_t count = std::min(n, length_ - offset);
        std::memcpy(out, owned_ + offset, count);
        return count;
    }
    // With part1 of 6 bytes and part2 of 4, Read(5, 4, out) copies bytes 4 and 5 of part1, moves
    // offset to 6, so from is 0, then takes 3 bytes of part2 and returns 5.
    if (part1_ == nullptr || offset >= length1_ + length2_) return 0;
    uint32_t copied = 0;
    if (offset < length1_) {
        uint32_t count = std::min(n, length1_ - offset);
        std::memcpy(out, part1_ + offset, count);
        copied = count;
        offset = length1_;
    }
    if (copied < n && part2_ != nullptr) {
        uint32_t from = offset - length1_;
        uint32_t count = std::min(n - copied, length2_ - from);
        std::memcpy(out + copied, part2_ + from, count);
        copied += count;
    }
    return copied;
}

}  // namespace velamedia
