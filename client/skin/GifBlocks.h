#pragma once
// The block walker of the animated picture: splits GIF data into its graphics (control
// extension, image descriptor or plain text, image data) with their frame fields. Every
// read is bounded by the data; a block that would end past it ends the walk.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace gifblocks {

enum class Block { Application, Comment, GraphicControl, PlainText, Image, Trailer, Unknown };

// The kind of block at pos (Unknown past the end).
Block BlockAt(const uint8_t* data, size_t size, size_t pos);
// Length of the block at pos, sub-blocks included; 0 when unrecognised or when it would
// end past the data.
size_t BlockLength(const uint8_t* data, size_t size, size_t pos);

struct Graphic {
    size_t begin = 0, end = 0;  // from the control extension (or descriptor) to the end of the image data
    int delay = -1;             // hundredths of a second; -1 without a control extension
    int disposal = 0;
    int left = 0, top = 0, width = 0, height = 0;
};

struct Layout {
    int width = 0, height = 0;  // logical screen
    size_t headerEnd = 0;       // 13 + global colour table: where the first block starts
};

// True when the data starts with "GIF".
bool IsGif(const uint8_t* data, size_t size);
// The logical screen and the end of the header and global colour table; false when they
// lie past the data.
bool ReadHeader(const uint8_t* data, size_t size, Layout& layout);
// Steps from pos to the next graphic; on success pos is its end.
bool NextGraphic(const uint8_t* data, size_t size, size_t& pos, Graphic& graphic);
// Every graphic from the first block on, until a step fails.
std::vector<Graphic> Graphics(const uint8_t* data, size_t size, const Layout& layout);

}  // namespace gifblocks
