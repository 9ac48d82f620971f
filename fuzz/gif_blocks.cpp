// The animated picture's GIF block walker on arbitrary bytes.
// Promise: the graphics lie inside the data after the header, in file order without overlap,
// each starting at a control extension, an image descriptor or a plain-text block, with frame
// fields of 16 bits; the walk stops at the first block it cannot read.
#include <cstddef>
#include <cstdint>

#include "client/skin/GifBlocks.h"
#include "fuzz/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    gifblocks::Layout layout;
    if (!gifblocks::ReadHeader(data, size, layout)) return 0;
    size_t previousEnd = layout.headerEnd;
    for (const gifblocks::Graphic& g : gifblocks::Graphics(data, size, layout)) {
        FUZZ_CHECK(g.begin >= previousEnd && g.end <= size && g.begin < g.end,
                   "every graphic lies inside the data, after the one before");
        const gifblocks::Block kind = gifblocks::BlockAt(data, size, g.begin);
        FUZZ_CHECK(kind == gifblocks::Block::GraphicControl || kind == gifblocks::Block::Image ||
                       kind == gifblocks::Block::PlainText,
                   "a graphic starts at a control extension, an image or plain text");
        FUZZ_CHECK(g.left >= 0 && g.left <= 0xFFFF && g.top >= 0 && g.top <= 0xFFFF && g.width >= 0 &&
                       g.width <= 0xFFFF && g.height >= 0 && g.height <= 0xFFFF && g.delay >= -1 && g.delay <= 0xFFFF,
                   "frame fields are the file's 16-bit numbers");
        previousEnd = g.end;
    }
    return 0;
}
