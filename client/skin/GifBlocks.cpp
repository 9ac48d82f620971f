/*
 * Walks GIF data block by block using the standard block layouts: BlockAt reads the introducer
 * bytes, BlockLength adds fixed parts and sub-block chains with every read checked against the
 * size, NextGraphic groups one optional control extension with its image or plain text, and
 * Graphics repeats that from the end of the header that ReadHeader finds.
 */
#include "client/skin/GifBlocks.h"

#include "common/ByteOrder.h"

namespace gifblocks {

namespace {

// Bytes of a colour table flagged in a packed byte.
size_t ColourTable(uint8_t packed) { return (packed & 0x80) ? 3u * (2u << (packed & 7)) : 0; }

// Length of a chain of sub-blocks at pos, every length byte and the terminator counted;
// 0 when the chain runs past the data.
size_t SubBlocks(const uint8_t* data, size_t size, size_t pos) {
    // A length byte of 3 followed by three bytes and the zero terminator gives 5; a length that
    // jumps past size leaves the loop and gives 0.
    size_t q = pos;
    while (q < size) {
        uint8_t n = data[q++];
        if (n == 0) return q - pos;
        q += n;
    }
    return 0;
}

// fixed + sub-blocks at pos + fixed, or 0 when any of it lies past the data.
size_t WithSubBlocks(const uint8_t* data, size_t size, size_t pos, size_t fixed) {
    // pos is below size here, since BlockAt found a block there, so size - pos cannot wrap.
    if (fixed > size - pos) return 0;
    size_t sub = SubBlocks(data, size, pos + fixed);
    return sub ? fixed + sub : 0;
}

}  // namespace

Block BlockAt(const uint8_t* data, size_t size, size_t pos) {
    if (pos >= size) return Block::Unknown;
    switch (data[pos]) {
        case 0x2C: return Block::Image;
        case 0x3B: return Block::Trailer;
        case 0x21:
            if (pos + 1 >= size) return Block::Unknown;
            switch (data[pos + 1]) {
                case 0xFF: return Block::Application;
                case 0xFE: return Block::Comment;
                case 0xF9: return Block::GraphicControl;
                case 0x01: return Block::PlainText;
                default: return Block::Unknown;
            }
        default: return Block::Unknown;
    }
}

size_t BlockLength(const uint8_t* data, size_t size, size_t pos) {
    switch (BlockAt(data, size, pos)) {
        // Fixed parts follow the standard layouts: introducer, label and block size plus the
        // 11-byte application identifier make 14, plain text's 3 plus 12 header bytes make 15, and
        // a control extension is 8 bytes including its terminator.
        case Block::Application: return WithSubBlocks(data, size, pos, 14);
        case Block::Comment: return WithSubBlocks(data, size, pos, 2);
        case Block::GraphicControl: return 8 <= size - pos ? 8 : 0;
        case Block::PlainText: return WithSubBlocks(data, size, pos, 15);
        case Block::Image: {
            if (10 > size - pos) return 0;
            // Ten descriptor bytes are checked before the packed byte at pos + 9 is read; the
            // local colour table and the code-size byte follow them, hence 11 + table.
            return WithSubBlocks(data, size, pos, 11 + ColourTable(data[pos + 9]));
        }
        case Block::Trailer: return 1;
        case Block::Unknown: return 0;
    }
    return 0;
}

bool IsGif(const uint8_t* data, size_t size) {
    return size >= 3 && data[0] == 'G' && data[1] == 'I' && data[2] == 'F';
}

bool ReadHeader(const uint8_t* data, size_t size, Layout& layout) {
    if (!IsGif(data, size) || size < 13) return false;
    layout.width = static_cast<int>(tav::GetLe16(data + 6));
    layout.height = static_cast<int>(tav::GetLe16(data + 8));
    layout.headerEnd = 13 + ColourTable(data[10]);
    return layout.headerEnd <= size;
}

bool NextGraphic(const uint8_t* data, size_t size, size_t& pos, Graphic& graphic) {
    Graphic g;
    size_t p = pos;
    // Up to the control extension or the graphic itself.
    for (;;) {
        Block b = BlockAt(data, size, p);
        if (b == Block::Application || b == Block::Comment) {
            size_t len = BlockLength(data, size, p);
            if (!len) return false;
            p += len;
            continue;
        }
        if (b == Block::Unknown || b == Block::Trailer) return false;
        break;
    }
    g.begin = p;
    if (BlockAt(data, size, p) == Block::GraphicControl) {
        size_t len = BlockLength(data, size, p);
        if (!len) return false;
        // Delay and packed byte lie within the 8 bytes BlockLength has just checked; disposal is
        // bits 2 to 4 of the packed byte.
        g.delay = static_cast<int>(tav::GetLe16(data + p + 4));
        g.disposal = (data[p + 3] >> 2) & 7;
        p += len;
        // Extensions between the control extension and its graphic are skipped.
        for (;;) {
            Block b = BlockAt(data, size, p);
            if (b == Block::Image || b == Block::PlainText) break;
            if (b == Block::Unknown || b == Block::Trailer) return false;
            size_t skip = BlockLength(data, size, p);
            if (!skip) return false;
            p += skip;
        }
    }
    size_t len = BlockLength(data, size, p);
    if (!len) return false;
    // For plain text the rectangle stays zero.
    if (BlockAt(data, size, p) == Block::Image) {
        g.left = static_cast<int>(tav::GetLe16(data + p + 1));
        g.top = static_cast<int>(tav::GetLe16(data + p + 3));
        g.width = static_cast<int>(tav::GetLe16(data + p + 5));
        g.height = static_cast<int>(tav::GetLe16(data + p + 7));
    }
    g.end = p + len;
    // pos moves only on success, so a failed step leaves it where it was.
    pos = g.end;
    graphic = g;
    return true;
}

std::vector<Graphic> Graphics(const uint8_t* data, size_t size, const Layout& layout) {
    std::vector<Graphic> out;
    size_t pos = layout.headerEnd;
    Graphic g;
    while (NextGraphic(data, size, pos, g)) out.push_back(g);
    return out;
}

}  // namespace gifblocks
