// libFuzzer entry: the animated picture's GIF block walker on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "client/skin/GifBlocks.h"
#include "fuzz/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    gifblocks::Layout layout;
    if (!gifblocks::ReadHeader(data, size, layout)) return 0;
    for (const gifblocks::Graphic& g : gifblocks::Graphics(data, size, layout)) {
        FUZZ_CHECK(g.begin >= layout.headerEnd && g.end <= size && g.begin < g.end, "every graphic lies inside the data");
    }
    return 0;
}
