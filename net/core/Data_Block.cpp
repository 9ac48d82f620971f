/*
 * A block either owns a new[] buffer, views a parent block through a counted reference, or views
 * memory attached from outside. drop_contents frees or releases whichever applies, and detach then
 * resets every field to the empty state.
 */
#include "net/core/Data_Block.h"

#include <cstring>

Data_Block::Data_Block(int32_t size) {
    if (size > 0) {
        buffer_ = new uint8_t[size_t(size)];
        owns_ = true;
        length_ = capacity_ = size;
    }
}

Data_Block::Data_Block(Data_Block* parent, int32_t offset, int32_t length) {
    if (!parent) return;
    parent_ = parent;
    P2F_ADD_REF(parent_);
    // parent->data() already includes the parent's read offset, so offset counts from the parent's
    // unread bytes. Example: a parent of 10 bytes with 4 read, viewed at offset 2 with length -1,
    // sees 6 − 2 = 4 bytes.
    buffer_ = parent->data() ? parent->data() + offset : nullptr;
    length_ = capacity_ = (length == -1) ? parent->length() - offset : length;
}

Data_Block::~Data_Block() { drop_contents(); }

void Data_Block::drop_contents() {
    if (owns_) delete[] buffer_;
    P2F_RELEASE(parent_);
    detach();
}

int Data_Block::attach(void* memory, int32_t size) {
    if (buffer_) return -1;
    buffer_ = static_cast<uint8_t*>(memory);
    owns_ = false;
    offset_ = 0;
    length_ = capacity_ = size;
    return 0;
}

void Data_Block::detach() {
    buffer_ = nullptr;
    offset_ = length_ = capacity_ = 0;
    parent_ = nullptr;
    owns_ = false;
}

void Data_Block::assign(const void* bytes, int32_t count) {
    // The old buffer or parent is let go first. A count of 0 or less leaves the block empty, and
    // null bytes leave a new buffer uncleared.
    drop_contents();
    if (count > 0) {
        buffer_ = new uint8_t[size_t(count)];
        owns_ = true;
        if (bytes) std::memcpy(buffer_, bytes, size_t(count));
    }
    length_ = capacity_ = count > 0 ? count : 0;
}

Data_Block* Data_Block::clone() const {
    auto* copy = new Data_Block(length_);
    // Only the unread bytes from data() are copied, so the copy starts with read offset 0.
    if (length_ > 0) std::memcpy(copy->buffer_, data(), size_t(length_));
    return copy;
}

void Data_Block::write(int32_t position, const void* bytes, int32_t count) {
    if (count > 0) std::memcpy(data() + position, bytes, size_t(count));
}
