// palsheet: draws the palettes of a Mega Drive input as one picture of
// swatches, a row a palette (or three: normal, shadow, highlight), a block
// of rows a level table, as PNG or BMP.
#ifndef PALSHEET_H
#define PALSHEET_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "mdcolour.h"

struct SheetOptions {
    std::vector<MdLevels> levels{MdLevels::Console};  // a block each, left to right
    bool shadow_highlight = false;
    int swatch = 24;
    bool values = false;
    bool terminal = false;  // drawn on standard output with colour escape codes
};

// What the sheet says of its input: the title and the row labels.
struct SheetSource {
    std::string title;             // "in.bin  offset 0x20  levels console  big-endian"
    std::uint64_t first_offset;    // the offset shown for palette 0
};

// Where everything stands in the picture. Swatch (row r, colour c) of block
// b starts at swatch_x(b, c), swatch_y(r); the grid runs between and around
// each block's swatches.
struct SheetLayout {
    int swatch;
    int pitch;            // swatch + 1, or more where indices are wider than swatches
    int row_pitch;        // pitch, or more where labels are taller than swatches
    int text_scale;       // pixels a font dot, for the title, labels and indices
    int value_scale;      // the same for the values on the swatches
    int edge;             // background around everything
    int title_y;
    int heading_y;        // block headings, with more than one block
    int index_y;          // the colour indices over the columns
    int label_x;
    int label_width;
    int x0, y0;           // the first swatch of the first block
    int block_width;      // 16 pitches and the grid's closing line
    int block_gap;
    int group_gap;        // between the groups of shadow and highlight rows
    int blocks;
    int rows;
    int modes;            // rows a palette
    int width, height;

    int swatch_x(int block, int colour) const { return x0 + block * (block_width + block_gap) + colour * pitch; }
    int swatch_y(int row) const { return y0 + row * row_pitch + row / modes * group_gap; }
};

// "NN 0xOOOOOO", the label of palette p.
std::string sheet_row_label(std::size_t palette, const SheetSource &source);

SheetLayout sheet_layout(const SheetOptions &options, std::size_t palettes, const SheetSource &source);

// The picture, top row first, 3 bytes a pixel in red, green, blue order.
std::vector<unsigned char> draw_sheet(const MdPalettes &palettes, const SheetOptions &options,
                                      const SheetSource &source, const SheetLayout &layout);

// The colours a terminal is told: 24-bit, or the nearest of its 256.
enum class TerminalColours { Direct, Indexed };

// TerminalColours::Direct when COLORTERM says truecolor or 24bit.
TerminalColours terminal_colours(const char *colorterm);

// The sheet as lines of text: the title, labels and indices in text, each
// swatch three cells of its colour (the word on it with --values).
bool write_terminal_sheet(std::FILE *out, const MdPalettes &palettes, const SheetOptions &options,
                          const SheetSource &source, TerminalColours colours);

// The fixed colours of the sheet, none of which any level table gives.
struct SheetColour {
    unsigned char red, green, blue;
};
extern const SheetColour SHEET_BACKGROUND, SHEET_GRID, SHEET_TEXT, SHEET_HATCH;

// The whole command line of palsheet; returns the exit status.
int palsheet_main(int argc, char **argv);

#endif
