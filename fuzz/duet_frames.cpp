// Bytes from the duet server as the duet session's reader takes them, cut into reads of
// varying size: the frames must come out the same as from one read, and whole.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "platform/DuetLink.h"

using namespace tav::duet;

namespace {

std::vector<FrameReader::Frame> ReadAll(const uint8_t* data, size_t size, size_t step, bool* broken) {
    FrameReader r;
    std::vector<FrameReader::Frame> out;
    for (size_t at = 0; at < size; at += step) {
        const size_t n = size - at < step ? size - at : step;
        r.Append(data + at, n);
        while (auto f = r.Next()) out.push_back(std::move(*f));
        if (r.Broken()) break;
    }
    *broken = r.Broken();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte chooses the read size; the rest is the stream.
    const size_t step = data[0] % 97 + 1;
    ++data;
    --size;
    bool brokenWhole = false, brokenCut = false;
    const auto whole = ReadAll(data, size, size ? size : 1, &brokenWhole);
    const auto cut = ReadAll(data, size, step, &brokenCut);
    FUZZ_CHECK(whole.size() == cut.size(), "read sizes do not change the frames");
    FUZZ_CHECK(brokenWhole == brokenCut, "read sizes do not change a broken stream");
    size_t at = 0;
    for (size_t i = 0; i < whole.size(); ++i) {
        FUZZ_CHECK(whole[i].type == cut[i].type && whole[i].body == cut[i].body, "same frame");
        FUZZ_CHECK(whole[i].body.size() < kMaxFrameLength, "a frame body fits the length limit");
        const std::string again = EncodeFrame(whole[i].type, whole[i].body);
        FUZZ_CHECK(at + again.size() <= size && again.compare(0, std::string::npos,
                                                              reinterpret_cast<const char*>(data + at),
                                                              again.size()) == 0,
                   "a frame encodes back to the bytes it came from");
        at += again.size();
    }
    return 0;
}
