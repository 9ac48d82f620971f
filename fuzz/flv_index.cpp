// The FLV index and tag reads on an arbitrary file.
// Promise: the index covers the file from the first tag on, tag after tag, each tag exactly its
// declared length, and written back from its record (header, data, previous-tag size) gives the
// file's bytes; what follows the last tag is no whole tag; playback hands every tag from the
// seek on once and in order.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/rtmp/FLVDecoder.h"
#include "fuzz/FuzzCheck.h"

namespace {

std::vector<uint8_t> WriteTag(const FlvTagRecord& tag, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out = {tag.tagType,
                                uint8_t(tag.dataSize >> 16), uint8_t(tag.dataSize >> 8), uint8_t(tag.dataSize),
                                uint8_t(tag.timestamp >> 16), uint8_t(tag.timestamp >> 8), uint8_t(tag.timestamp)};
    out.insert(out.end(), tag.extensionAndStreamId, tag.extensionAndStreamId + 4);
    out.insert(out.end(), data.begin(), data.end());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(tag.previousTagSize >> shift));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = memfd_create("flv", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return 0;
    }
    CVelaFLVDecoder decoder;
    if (decoder.Open("/proc/self/fd/" + std::to_string(fd))) {
        const std::vector<FlvTagRecord>& tags = decoder.Tags();
        size_t at = tags.empty() ? size : tags.front().tagOffset;
        std::vector<uint8_t> bytes, whole;
        for (const FlvTagRecord& tag : tags) {
            FUZZ_CHECK(tag.tagOffset == at && tag.dataOffset == at + 11 && tag.tagSize == tag.dataSize + 15,
                       "each tag starts where the one before ends");
            FUZZ_CHECK(tag.tagSize <= size - at, "a tag lies inside the file");
            FUZZ_CHECK(decoder.ReadTagData(tag, bytes) && decoder.ReadWholeTag(tag, whole),
                       "an indexed tag reads");
            FUZZ_CHECK(bytes.size() == tag.dataSize && WriteTag(tag, bytes) == whole &&
                           std::memcmp(whole.data(), data + at, whole.size()) == 0,
                       "a tag written back from its record gives the file's bytes");
            at += tag.tagSize;
        }
        if (!tags.empty() && size - at >= 11) {
            const size_t declared = 15 + (size_t(data[at + 1]) << 16 | data[at + 2] << 8 | data[at + 3]);
            FUZZ_CHECK(declared > size - at || declared > 0xFFFFFF, "no whole tag is left out of the index");
        }

        const size_t from = decoder.Seek(size > 0 ? data[0] * 40u : 0) ? decoder.CurrentIndex() : decoder.FirstMediaIndex();
        FUZZ_CHECK(from >= decoder.FirstMediaIndex(), "playback starts at a media tag or later");
        size_t next = from;
        while (const FlvTagRecord* tag = decoder.NextTagUpTo(0xFFFFFFFF)) {
            FUZZ_CHECK(tag == &tags[next], "tags are handed once and in order");
            ++next;
        }
        FUZZ_CHECK(next == tags.size(), "every tag after the seek is handed");
    }
    close(fd);
    return 0;
}
