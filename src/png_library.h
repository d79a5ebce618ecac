// The two PNG libraries behind png_file, for png_file's sources only: each
// encodes rows already in the PNG's own layout and decodes into one form,
// and png_file.cpp does the checks and the packing that both share.
#ifndef PNG_LIBRARY_H
#define PNG_LIBRARY_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "png_file.h"

// Rows as a PNG stores them, top first, `stride` bytes each: packed indices
// (`bits` an index, high bits first) or red, green, blue (and, decoded,
// alpha) a pixel.
struct PngRows {
    std::uint32_t width = 0, height = 0;
    bool indexed = false;
    unsigned bits = 8;
    std::vector<PngRgb> palette;
    std::vector<unsigned char> palette_alpha;  // empty: every entry opaque
    std::vector<unsigned char> bytes;
    std::size_t stride = 0;
};

// Encodes an RGB picture (bits 8) or an indexed one with its palette.
bool png_library_encode(const PngRows &rows, std::string &png, std::string &problem);

// Decodes a PNG whose signature has been checked: an indexed one as packed
// indices and its palette, any other as RGBA, 8 bits a channel. Calls
// png_size_allowed before anything of the picture's size is allocated.
bool png_library_decode(const unsigned char *data, std::size_t size, PngRows &rows, std::string &problem);

// Whether a picture of that size may be decoded; else `problem` says why.
bool png_size_allowed(std::uint64_t width, std::uint64_t height, std::string &problem);

#endif
