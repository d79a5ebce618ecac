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
// at (x0 + c * pitch, y0 + r * row_pitch); the grid runs between and
// around the swatches; labels sit left of x0, the colour indices above y0.
// pitch is swatch + 1; so is row_pitch, unless the rows are too low for
// their labels.
struct SheetLayout {
    int swatch;
    int pitch, row_pitch;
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
