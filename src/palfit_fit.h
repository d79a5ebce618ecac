// Fitting a picture to the console's tiles: every 8 x 8 tile shown through
// one palette of 15 colours and a transparent one, the colours among the
// 512 the console shows.
#ifndef PALFIT_FIT_H
#define PALFIT_FIT_H

#include <cstddef>
#include <functional>
#include <vector>

#include "mdcolour.h"
#include "png_file.h"

constexpr int TILE_SIDE = 8;
constexpr int MAX_TILE_PALETTES = 4;
constexpr std::size_t PALETTE_OPAQUE_COLOURS = MD_PALETTE_COLOURS - 1;

// A console colour as one number, 0 to 511: red, then green, then blue in
// the high bits, so that numbers sort as colour words do.
unsigned console_number(MdColour colour);
MdColour console_colour(unsigned number);

// How a source colour becomes a console colour: each component by the
// rule, with the levels that the nearest rule goes by.
struct ColourReading {
    MdRule rule = MdRule::Truncate;
    MdLevels levels = MdLevels::Console;
};
MdColour colour_by_rule(const PngRgb &rgb, const ColourReading &reading);

struct SourcePicture {
    int width = 0, height = 0;  // multiples of TILE_SIDE
    std::vector<PngRgb> rgb;
    std::vector<unsigned char> opaque;
};

struct FitPalette {
    unsigned transparent = 0;      // the console number shown in entry 0
    std::vector<unsigned> colours;  // entries 1 on, at most 15
};

// A picture as the console shows it: pixel values 16p + entry.
struct TileArt {
    int width = 0, height = 0;
    std::vector<FitPalette> palettes;
    std::vector<unsigned char> pixels;
};

// Each tile's colours as read, packed into the fewest palettes, at most
// max_palettes; false when they do not fit. `fewest` says whether the
// search proved that no fewer would do. The `fixed` palettes come first,
// word for word, and a tile whose colours lie in one may use it.
bool fit_exact(const SourcePicture &picture, const ColourReading &reading, std::size_t max_palettes,
               unsigned transparent, TileArt &art, bool &fewest, const std::vector<FitPalette> &fixed = {});

// How each pixel takes a colour of its tile's palette, once the palettes
// and each tile's choice are made.
struct ShadeJob;
struct DitherInfo {
    const char *name;
    const char *help;
    void (*shade)(const ShadeJob &job);
};
extern const DitherInfo DITHERS[3];
const DitherInfo *dither_named(const char *name);

// How a fit runs: on how many threads (the result is the same for any
// count), and what it is told of how far the fit has come, 0 to 1.
struct FitControl {
    unsigned threads = 1;
    std::function<void(double done)> progress;
};

// Each pixel given an entry of its tile's palette, the palettes of `art`
// being chosen already.
void shade_picture(const SourcePicture &picture, const std::vector<std::size_t> &palette_of_tile,
                   const DitherInfo &dither, TileArt &art, const FitControl &control = FitControl{});

// Palettes and a palette a tile chosen for the least mean CIEDE2000 between
// each opaque pixel and the console colour shown for it. The `fixed`
// palettes come first and are never changed; tiles may choose them.
void fit_least_error(const SourcePicture &picture, std::size_t max_palettes, unsigned transparent, const DitherInfo &dither,
                     TileArt &art, const FitControl &control = FitControl{}, const std::vector<FitPalette> &fixed = {});

#endif
