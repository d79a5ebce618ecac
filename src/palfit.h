// palfit: turns a picture into console-ready art: an indexed PNG whose
// 8 x 8 tiles each use one palette of 16, with the least colour error.
#ifndef PALFIT_H
#define PALFIT_H

#include <cstddef>
#include <string>
#include <vector>

#include "palfit_fit.h"
#include "png_file.h"

// The whole command line of palfit; returns the exit status.
int palfit_main(int argc, char **argv);

// The resource kinds of rescomp that --for names, with the rules of each.
struct ArtKindInfo {
    const char *name;
    std::size_t palettes;  // the most palettes art of the kind may use
    bool one_palette;      // one palette for the whole picture
    const char *help;
};
extern const ArtKindInfo ART_KINDS[3];
const ArtKindInfo *art_kind_named(const char *name);

// How a picture is read and fitted, as the options set it.
struct FitRequest {
    ColourReading reading;
    std::size_t palettes = MAX_TILE_PALETTES;
    bool pad = false;
    bool key_given = false;
    PngRgb key{0, 0, 0};
    const DitherInfo *dither = &DITHERS[0];
    bool opaque_zero = false;  // entries 16p of an indexed picture read by their opacity
    const ArtKindInfo *kind = &ART_KINDS[0];
    std::vector<FitPalette> fixed;  // --fixed: the first palettes, as given
};

// The picture as the fitting sees it: whole tiles, and which pixels show;
// false, with the problem, when its size is not whole tiles and not padded.
bool fit_source(const PngImage &image, const FitRequest &request, const std::string &name, SourcePicture &source,
                std::string &problem);

// The art of a picture: kept as drawn when it already is the console's, else
// its colours by the rule where they fit (`exact`), else of the least error.
// Returns how, as the report names it.
const char *fit_art(const PngImage &image, const SourcePicture &source, const FitRequest &request, TileArt &art,
                    bool &exact);

// The art as an indexed PNG, its colours at `levels`.
PngImage art_picture(const TileArt &art, MdLevels levels);

// The faults that rescomp finds in an indexed picture, counted by kind:
// each kind of fault is a row, with the test a tile is put to.
struct TileFacts;
struct CheckKindInfo {
    const char *name;
    const char *one, *many;  // after "1 tile " and "N tiles "
    bool (*in_tile)(const TileFacts &tile, std::string &example);
};
extern const CheckKindInfo CHECK_KINDS[5];

// How many places of each kind are named.
constexpr std::size_t CHECK_EXAMPLES = 4;

// One kind of fault found: how many tiles, and the first few of them; a
// fault of the whole picture has no kind and says itself in `line`.
struct CheckFinding {
    const CheckKindInfo *kind;
    std::size_t count;
    std::vector<std::string> first;
    std::string line;
};

// What rescomp refuses or changes in an indexed picture read as `kind`, by
// kind of fault in the order first met; with `first_only`, the first.
// Pixels of entry 0 of each palette are transparent and of no palette.
std::vector<CheckFinding> rescomp_check(const PngImage &image, const ArtKindInfo &kind, bool first_only);
// Whether rescomp takes the picture as it is: no fault at all.
bool rescomp_takes(const PngImage &image, const ArtKindInfo &kind = ART_KINDS[0]);
// What rescomp takes but changes without a word: the colours in use on no
// grid, "" when there are none.
std::string check_notes(const PngImage &image);
// One line a kind: the count and the first few places.
std::vector<std::string> check_lines(const std::vector<CheckFinding> &findings);

#endif
