#pragma once
// Reads an FLV file (version-1 header, tags with 11-byte headers and trailing previous-tag
// sizes): indexes every tag on opening, then hands out the tags that are due up to a music
// position. Tag data stays in the file and is read when a tag is sent.
#include <cstdint>
#include <string>
#include <vector>

struct FlvTagRecord {
    uint32_t previousTagSize = 0;  // the big-endian field after the tag's data
    uint8_t tagType = 0;           // 8 audio, 9 video, 18 script data
    uint32_t dataSize = 0;
    uint32_t timestamp = 0;        // 24 bits; the extension byte is not used
    uint8_t extensionAndStreamId[4] = {};
    uint32_t dataOffset = 0;       // tag start + 11
    uint32_t tagSize = 0;          // data size + 15
    uint32_t tagOffset = 0;
};

class CVelaFLVDecoder {
public:
    CVelaFLVDecoder() = default;
    virtual ~CVelaFLVDecoder();
    CVelaFLVDecoder(const CVelaFLVDecoder&) = delete;
    CVelaFLVDecoder& operator=(const CVelaFLVDecoder&) = delete;

    // True when the file exists, carries a version-1 FLV header and was indexed. The path
    // is taken literally (no wildcards).
    bool Open(const std::string& path);
    void Close();
    // Moves the current position to the first media tag later than the position; false
    // (position unchanged) when there is none.
    bool Seek(uint32_t positionMs);
    // The tag at the current position when it is due at the position (then moves on), or null.
    const FlvTagRecord* NextTagUpTo(uint32_t positionMs);
    // Reads a tag's data exactly; false when the file no longer holds all of it.
    bool ReadTagData(const FlvTagRecord& tag, std::vector<uint8_t>& data) const;
    // The tag's bytes as they stand in the file: header, data and previous-tag-size field.
    bool ReadWholeTag(const FlvTagRecord& tag, std::vector<uint8_t>& bytes) const;

    bool IsOpen() const { return open_; }
    bool HasAudio() const { return hasAudio_; }
    bool HasVideo() const { return hasVideo_; }
    const std::string& Path() const { return path_; }
    const uint8_t* HeaderBytes() const { return header_; }
    uint32_t TagCount() const { return static_cast<uint32_t>(tags_.size()); }
    const std::vector<FlvTagRecord>& Tags() const { return tags_; }
    const FlvTagRecord* MetadataTag() const { return metadata_ < 0 ? nullptr : &tags_[metadata_]; }
    const FlvTagRecord* LastTag() const { return tags_.empty() ? nullptr : &tags_.back(); }
    // Index of the first audio or video tag and of the next tag playback may take (both
    // TagCount() when there is none).
    size_t FirstMediaIndex() const { return firstMedia_; }
    size_t CurrentIndex() const { return current_; }

private:
    bool ReadExact(uint64_t offset, void* into, size_t length) const;
    bool ReadOneTag();

    std::string path_;
    int fd_ = -1;
    bool open_ = false;
    bool hasAudio_ = false;
    bool hasVideo_ = false;
    uint8_t header_[12] = {};
    uint64_t readPosition_ = 0;
    std::vector<FlvTagRecord> tags_;
    long metadata_ = -1;
    size_t firstMedia_ = 0;
    size_t current_ = 0;
};
