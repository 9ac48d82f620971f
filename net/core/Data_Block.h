#pragma once
// A counted byte buffer with a read position. A block owns its buffer, views
// part of a parent block (holding a reference on it), or views outside memory.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

#include "net/core/Object.h"

class Data_Block : public Object {
public:
    Data_Block() = default;
    // Owns a new, uncleared buffer of size bytes.
    explicit Data_Block(int32_t size);
    // Views the parent's unread bytes from offset on; length -1 = all the rest.
    Data_Block(Data_Block* parent, int32_t offset, int32_t length);
    ~Data_Block() override;

    // Views outside memory without owning it; -1 when a buffer is already there.
    int attach(void* memory, int32_t size);
    // Forgets everything without freeing it.
    void detach();
    // Drops the old contents and owns a copy of the bytes.
    void assign(const void* bytes, int32_t count);
    // A new owning block with a copy of the unread bytes.
    Data_Block* clone() const;

    uint8_t* data() const { return buffer_ ? buffer_ + offset_ : nullptr; }
    int32_t length() const { return length_; }
    void set_length(int32_t n) { length_ = n; }
    int32_t capacity() const { return capacity_; }
    int32_t read_offset() const { return offset_; }
    void advance(int32_t n) {
        offset_ += n;
        length_ -= n;
    }
    void retreat(int32_t n) {
        offset_ -= n;
        length_ += n;
    }
    // Copies count bytes to data() + position.
    void write(int32_t position, const void* bytes, int32_t count);
    Data_Block* parent() const { return parent_; }
    bool owns_buffer() const { return owns_; }

private:
    void drop_contents();

    uint8_t* buffer_ = nullptr;
    int32_t offset_ = 0;
    int32_t length_ = 0;
    int32_t capacity_ = 0;
    Data_Block* parent_ = nullptr;
    bool owns_ = false;
};

// Room for the block list of one send: on the stack for the usual few blocks.
class Block_Room {
public:
    explicit Block_Room(size_t count) {
        if (count > std::size(local_)) more_.resize(count);
    }
    Block_Room(const Block_Room&) = delete;
    Block_Room& operator=(const Block_Room&) = delete;
    Data_Block** data() { return more_.empty() ? local_ : more_.data(); }

private:
    Data_Block* local_[8];
    std::vector<Data_Block*> more_;
};
