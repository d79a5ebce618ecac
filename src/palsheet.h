// palsheet: draws the palettes of a Mega Drive input as one BMP picture of
// swatches, a row a palette (or three: normal, shadow, highlight).
#ifndef PALSHEET_H
#define PALSHEET_H

#include <cstddef>
#include <vector>

#include "mdcolour.h"

struct SheetOptions {
    MdLevels levels = MdLevels::Console;
    bool shadow_highlight = false;
    int swatch = 16;
    bool values = false;
};

// Where everything stands in the picture. Swatch (row r, colour c) starts
// at (x0 + c * (swatch + 1), y0 + r * (swatch + 1)); a 1-pixel grid runs
// between and around the swatches; labels sit left of x0, the colour
// indices above y0.
struct SheetLayout {
    int swatch;
    int text_scale;   // pixels a font dot, for labels and indices
    int value_scale;  // the same for the values on the swatches
    int label_width;
    int header_height;
    int x0, y0;
    int width, height;
    int rows;
};

SheetLayout sheet_layout(const SheetOptions &options, std::size_t palettes);

// The picture, top row first, 3 bytes a pixel in blue, green, red order.
std::vector<unsigned char> draw_sheet(const MdPalettes &palettes, const SheetOptions &options,
                                      const SheetLayout &layout);

// The whole command line of palsheet; returns the exit status.
int palsheet_main(int argc, char **argv);

#endif
