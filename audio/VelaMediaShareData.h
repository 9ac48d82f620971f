#pragma once
// PCM handed between the nodes of a path within one tick (timer thread only).
#include <cstdint>

namespace velamedia {

// PCM handed from one node to the next within a tick: either a buffer of its own or a view
// of at most two parts of someone else's ring (a locked capture region).
class CVelaMediaShareData {
public:
    CVelaMediaShareData() = default;
    explicit CVelaMediaShareData(uint32_t capacity);
    virtual ~CVelaMediaShareData();
    CVelaMediaShareData(const CVelaMediaShareData&) = delete;
    CVelaMediaShareData& operator=(const CVelaMediaShareData&) = delete;

    // Gives up an owned buffer and becomes a view of the two parts.
    void SetView(uint8_t* part1, uint32_t length1, uint8_t* part2, uint32_t length2);
    // Grows an owned buffer to at least capacity bytes (contents not kept); false for a view
    // that cannot be turned into a buffer.
    void Reserve(uint32_t capacity);
    // Copies up to n bytes from offset on; 0 when there is nothing there.
    uint32_t Read(uint32_t n, uint32_t offset, void* destination) const;
    // Bytes held: the length of the owned buffer, or both parts of a view.
    uint32_t Size() const { return owned_ != nullptr ? length_ : length1_ + length2_; }
    bool IsView() const { return owned_ == nullptr; }

    uint8_t* Data() { return owned_; }
    uint32_t Capacity() const { return capacity_; }
    uint32_t Length() const { return length_; }
    void SetLength(uint32_t length) { length_ = length <= capacity_ ? length : capacity_; }

private:
    uint8_t* owned_ = nullptr;
    uint32_t capacity_ = 0;
    uint32_t length_ = 0;
    uint8_t* part1_ = nullptr;
    uint8_t* part2_ = nullptr;
    uint32_t length1_ = 0;
    uint32_t length2_ = 0;
};

}  // namespace velamedia
