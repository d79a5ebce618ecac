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

// How a picture is read and fitted, as the options set it.
struct FitRequest {
    ColourReading reading;
    std::size_t palettes = MAX_TILE_PALETTES;
    bool pad = false;
    bool key_given = false;
    PngRgb key{0, 0, 0};
    const DitherInfo *dither = &DITHERS[0];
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

// The faults that rescomp finds in an indexed picture, one a line.
std::vector<std::string> rescomp_faults(const PngImage &image);

#endif
