// PNG pictures through the system's PNG library: libspng where there is
// one, the Windows Imaging Component on Windows. Chunks, filters and
// compression are the library's; this is the one door to it.
#ifndef PNG_FILE_H
#define PNG_FILE_H

#include <cstddef>
#include <string>
#include <vector>

struct PngRgb {
    unsigned char red, green, blue;
};

// A decoded picture, or one to encode: rows top first.
struct PngImage {
    int width = 0;
    int height = 0;
    bool indexed = false;
    // Indexed: the palette in index order (at most 256 entries) and one
    // index a pixel. Otherwise red, green, blue a pixel.
    std::vector<PngRgb> palette;
    std::vector<unsigned char> pixels;
    // Indexed: the opacity of each palette entry (empty: all opaque), kept
    // both ways. Otherwise, decoded: the opacity of each pixel.
    std::vector<unsigned char> alpha;
};

// The largest picture decoded, in bytes of RGBA pixels: a bigger one is
// refused before anything of that size is allocated.
constexpr std::size_t PNG_MAX_PIXEL_BYTES = std::size_t{64} << 20;

// Encodes an RGB picture, 8 bits a channel, or an indexed one (4 bits an
// index for a palette of up to 16 entries, else 8). Returns false with
// `problem` saying why.
bool png_encode(const PngImage &image, std::string &bytes, std::string &problem);

// Decodes any valid PNG: indexed ones keep their palette, its opacity and
// the indices, every other kind (grey, 16 bits a channel, alpha, interlaced)
// becomes RGB with an alpha a pixel. Returns false with `problem` saying why.
bool png_decode(const unsigned char *data, std::size_t size, PngImage &image, std::string &problem);

#endif
