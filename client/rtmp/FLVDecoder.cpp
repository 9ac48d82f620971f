/*
 * Indexes an FLV file through positional reads on one descriptor. Open checks the header, then
 * ReadOneTag walks the file tag by tag from the header's data offset, recording offsets and sizes
 * until a read fails or a limit is reached. Playback then walks that index from current_, which
 * Seek and NextTagUpTo move, while ReadTagData and ReadWholeTag fetch bytes from the file only
 * when a tag is needed. Close resets the index, and Open calls it itself when a file is already
 * open.
 */
#include "client/rtmp/FLVDecoder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/ByteOrder.h"

namespace {

// Offsets and sizes are kept in 32 bits; a tag beyond that, or one whose whole size does not
// fit the 24 bits a tag size can carry, ends the index.
constexpr uint64_t kMaxOffset = 0xFFFFFFFFull;
// Example: a tag with 16,777,200 data bytes spans 11 + 16,777,200 + 4 = 16,777,215 bytes, exactly
// this limit; one more data byte ends the index.
constexpr uint64_t kMaxTagSpan = 0xFFFFFF;

}  // namespace

CVelaFLVDecoder::~CVelaFLVDecoder() { Close(); }

// pread may return fewer bytes than asked for, so the loop resumes where it stopped and retries on
// EINTR. An error or end of file (a zero return) gives false, so a truncated file fails instead of
// looping. pread leaves the file offset alone, so these const reads do not disturb one another.
bool CVelaFLVDecoder::ReadExact(uint64_t offset, void* into, size_t length) const {
    auto* p = static_cast<uint8_t*>(into);
    size_t done = 0;
    while (done < length) {
        const ssize_t n = pread(fd_, p + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool CVelaFLVDecoder::Open(const std::string& path) {
    if (open_ || fd_ >= 0) Close();
    if (path.empty()) return false;
    std::error_code error;
    const std::filesystem::path full = std::filesystem::absolute(path, error);
    if (error || !std::filesystem::is_regular_file(full, error)) return false;
    path_ = full.string();
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return false;
    open_ = true;
    if (!ReadExact(0, header_, sizeof header_)) {
        Close();
        return false;
    }
    // A wrong signature leaves the file open until Close, as a failed open always has.
    if (header_[0] != 'F' || header_[1] != 'L' || header_[2] != 'V' || header_[3] != 1) return false;
    hasAudio_ = (header_[4] & 4) != 0;
    hasVideo_ = (header_[4] & 1) != 0;
    // The first tag follows the header's big-endian data offset plus the 4-byte previous-tag-size
    // field before it; the usual offset 9 gives 9 + 4 = 13.
    readPosition_ = static_cast<uint64_t>(tav::GetBe32(header_ + 5)) + 4;
    tags_.clear();
    metadata_ = -1;
    // Indexing stops at the first tag that cannot be read whole or breaks a limit. A truncated
    // last tag is simply left out, and Open still succeeds.
    while (ReadOneTag()) {
    }
    // With no audio or video tag, firstMedia_ stays at TagCount(), so NextTagUpTo returns null at
    // once and Seek finds nothing.
    firstMedia_ = tags_.size();
    for (size_t i = 0; i < tags_.size(); ++i)
        if (tags_[i].tagType == 8 || tags_[i].tagType == 9) {
            firstMedia_ = i;
            break;
        }
    current_ = firstMedia_;
    return true;
}

bool CVelaFLVDecoder::ReadOneTag() {
    uint8_t head[11];
    // Checked before the cast below, because tag offsets are stored in 32 bits.
    if (readPosition_ > kMaxOffset || !ReadExact(readPosition_, head, sizeof head)) return false;
    FlvTagRecord tag;
    tag.tagType = head[0];
    tag.tagOffset = static_cast<uint32_t>(readPosition_);
    tag.dataSize = tav::GetBe24(head + 1);
    tag.timestamp = tav::GetBe24(head + 4);
    for (int i = 0; i < 4; ++i) tag.extensionAndStreamId[i] = head[7 + i];
    // Example: 100 data bytes give a span of 11 + 100 + 4 = 115, which is also tagSize. The second
    // test keeps the tag's end within the 32-bit offset range.
    const uint64_t span = 11ull + tag.dataSize + 4;
    if (span > kMaxTagSpan || readPosition_ + span > kMaxOffset + 1) return false;
    tag.dataOffset = static_cast<uint32_t>(readPosition_ + 11);
    uint8_t previous[4];
    // The previous-tag-size field is stored but not compared with tagSize; a missing field ends
    // the index like a short header does.
    if (!ReadExact(readPosition_ + 11 + tag.dataSize, previous, sizeof previous)) return false;
    tag.previousTagSize = tav::GetBe32(previous);
    tag.tagSize = tag.dataSize + 15;
    readPosition_ += span;
    // Only the first script-data tag becomes the metadata tag.
    if (tag.tagType == 18 && metadata_ < 0) metadata_ = static_cast<long>(tags_.size());
    tags_.push_back(tag);
    return true;
}

void CVelaFLVDecoder::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    open_ = false;
    tags_.clear();
    metadata_ = -1;
    readPosition_ = 0;
    firstMedia_ = current_ = 0;
}

// The comparison is strictly later, so a tag stamped exactly at positionMs is passed over. Tags
// before firstMedia_, such as metadata, are never chosen.
bool CVelaFLVDecoder::Seek(uint32_t positionMs) {
    for (size_t i = firstMedia_; i < tags_.size(); ++i)
        if (tags_[i].timestamp > positionMs) {
            current_ = i;
            return true;
        }
    return false;
}

// Hands out each due tag once, in file order. Timestamps are not sorted first, so a tag stamped
// later than the one after it holds that one back until its own time is reached.
const FlvTagRecord* CVelaFLVDecoder::NextTagUpTo(uint32_t positionMs) {
    if (!open_ || current_ >= tags_.size() || tags_[current_].timestamp > positionMs) return nullptr;
    return &tags_[current_++];
}

// data is resized before the read, so after a failed read it holds partial contents.
bool CVelaFLVDecoder::ReadTagData(const FlvTagRecord& tag, std::vector<uint8_t>& data) const {
    if (fd_ < 0) return false;
    data.resize(tag.dataSize);
    return ReadExact(tag.dataOffset, data.data(), data.size());
}

// tagSize covers the 11-byte header, the data and the 4-byte trailing field, so this is the tag
// exactly as it sits in the file.
bool CVelaFLVDecoder::ReadWholeTag(const FlvTagRecord& tag, std::vector<uint8_t>& bytes) const {
    if (fd_ < 0) return false;
    bytes.resize(tag.tagSize);
    return ReadExact(tag.tagOffset, bytes.data(), bytes.size());
}
