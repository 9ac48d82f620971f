/*
 * Keeps bytes in one fixed array: used_ counts the bytes held and readPos_ is a parse cursor
 * within them. A receive writes into the tail returned by SetupRead, and Commit then counts those
 * bytes. Flush drops a consumed prefix and pulls the cursor back by the same amount.
 */
#include "client/rtmp/IOCPBuffer.h"

#include <cstring>

namespace vela_rtmp {

CIOCPBuffer::CIOCPBuffer() { std::memset(data_, 0, sizeof data_); }

CIOCPBuffer::~CIOCPBuffer() { used_ = 0; }

CIOCPBuffer::ReceiveArea CIOCPBuffer::SetupRead() {
    receiveArea_.length = kIOCPBufferSize - used_;
    receiveArea_.pointer = data_ + used_;
    return receiveArea_;
}

bool CIOCPBuffer::AddData(const void* bytes, uint32_t n) {
    if (n > Free()) return false;
    if (n) std::memcpy(data_ + used_, bytes, n);
    used_ += n;
    return true;
}

bool CIOCPBuffer::Flush(uint32_t n) {
    if (n > kIOCPBufferSize || n > used_) return false;
    std::memmove(data_, data_ + n, used_ - n);
    used_ -= n;
    // Example: with readPos_ at 10, Flush(4) leaves the cursor at 6, and Flush(16) leaves it at 0.
    readPos_ = readPos_ > n ? readPos_ - n : 0;
    return true;
}

void CIOCPBuffer::Clear() {
    used_ = 0;
    readPos_ = 0;
}

bool CIOCPBuffer::Commit(uint32_t n) {
    if (n > Free()) return false;
    used_ += n;
    return true;
}

bool CIOCPBuffer::SetReadPos(uint32_t pos) {
    if (pos > used_) return false;
    readPos_ = pos;
    return true;
}

bool CIOCPBuffer::Skip(uint32_t n) {
    if (n > Unread()) return false;
    readPos_ += n;
    return true;
}

}  // namespace vela_rtmp
