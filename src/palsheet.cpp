/*
 * Draws palettes as a chart of swatches, one row or three to a palette and one block to a level
 * table, either as a picture or as coloured text. palsheet_main parses the options, reads the
 * input into colours and builds the title and first offset that the row labels count from. For a
 * picture, sheet_layout turns those into pixel positions, the size is checked, draw_sheet paints
 * an RGB buffer and the chosen SheetFormat encodes it. For a terminal, write_terminal_sheet does
 * its own simpler layout in characters and skips all of that. Both routes share the labels, the
 * colour conversion and the ink choice, so a change to any of those shows in both.
 */
#include "palsheet.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "cli.h"
#include "native_path.h"
#include "output_file.h"
#include "palette_input.h"
#include "png_file.h"
#include "rom_image.h"
#include "states.h"
#include "tavcommn.h"

// No component of any of these is a level of any table, so neither the
// background nor the grid nor the text ever looks like a swatch.
const SheetColour SHEET_BACKGROUND{40, 44, 58};
const SheetColour SHEET_GRID{86, 92, 110};
const SheetColour SHEET_TEXT{242, 240, 232};
// Also the ink of the /// cells that stand for missing colours on a terminal.
const SheetColour SHEET_HATCH{120, 124, 140};

namespace {

// A sheet is drawn whole in memory: a whole ROM's worth of palettes would take gigabytes.
constexpr std::uint64_t SHEET_MAX_PIXELS = 1U << 26;

constexpr SheetColour INK_DARK{0, 0, 0};
constexpr SheetColour INK_LIGHT{255, 255, 255};

// A 5 x 7 font of printable ASCII: seven rows of five dots, '#' for ink,
// and two rows more below the line for the descenders of g, j, p, q and y.
// Any other byte is drawn as '?'.
struct Glyph {
    // Read by the compile-time check alone; lookup goes by position in FONT.
    char c;
    // Row by row from the top, so the dot at row r and column c is dots[r * 5 + c]. The string's
    // length gives the rows: 35 characters make 7 rows, 45 make 9.
    const char *dots;
};
// glyph_of indexes this by character code less 32, so an entry out of place would draw the wrong
// letter; font_in_order stops the build in that case.
constexpr Glyph FONT[] = {
    {' ', "..................................."},
    {'!', "..#....#....#....#....#.........#.."},
    {'"', ".#.#..#.#..#.#....................."},
    {'#', ".#.#..#.#.#####.#.#.#####.#.#..#.#."},
    {'$', "..#...#####.#...###...#.#####...#.."},
    {'%', "##...##..#...#...#...#...#..##...##"},
    {'&', ".##..#..#.#.#...#...#.#.##..#..##.#"},
    {'\'', "..#....#...#......................."},
    {'(', "...#...#...#....#....#.....#.....#."},
    {')', ".#.....#.....#....#....#...#...#..."},
    {'*', ".......#..#.#.#.###.#.#.#..#......."},
    {'+', ".......#....#..#####..#....#......."},
    {',', ".....................##....#...#..."},
    {'-', "...............#####..............."},
    {'.', "..........................##...##.."},
    {'/', ".........#...#...#...#...#........."},
    {'0', ".###.#...##..###.#.###..##...#.###."},
    {'1', "..#...##....#....#....#....#...###."},
    {'2', ".###.#...#....#...#...#...#...#####"},
    {'3', "#####...#...#.....#.....##...#.###."},
    {'4', "...#...##..#.#.#..#.#####...#....#."},
    {'5', "######....####.....#....##...#.###."},
    {'6', "..##..#...#....####.#...##...#.###."},
    {'7', "#####....#...#...#...#....#....#..."},
    {'8', ".###.#...##...#.###.#...##...#.###."},
    {'9', ".###.#...##...#.####....#...#..##.."},
    {':', "......##...##........##...##......."},
    {';', "......##...##........##....#...#..."},
    {'<', "...#...#...#...#.....#.....#.....#."},
    {'=', "..........#####.....#####.........."},
    {'>', ".#.....#.....#.....#...#...#...#..."},
    {'?', ".###.#...#....#...#...#.........#.."},
    {'@', ".###.#...#....#.##.##.#.##.#.#.###."},
    {'A', ".###.#...##...##...#######...##...#"},
    {'B', "####.#...##...#####.#...##...#####."},
    {'C', ".###.#...##....#....#....#...#.###."},
    {'D', "###..#..#.#...##...##...##..#.###.."},
    {'E', "######....#....####.#....#....#####"},
    {'F', "######....#....####.#....#....#...."},
    {'G', ".###.#...##....#.####...##...#.####"},
    {'H', "#...##...##...#######...##...##...#"},
    {'I', ".###...#....#....#....#....#...###."},
    {'J', "..###...#....#....#....#.#..#..##.."},
    {'K', "#...##..#.#.#..##...#.#..#..#.#...#"},
    {'L', "#....#....#....#....#....#....#####"},
    {'M', "#...###.###.#.##.#.##...##...##...#"},
    {'N', "#...##...###..##.#.##..###...##...#"},
    {'O', ".###.#...##...##...##...##...#.###."},
    {'P', "####.#...##...#####.#....#....#...."},
    {'Q', ".###.#...##...##...##.#.##..#..##.#"},
    {'R', "####.#...##...#####.#.#..#..#.#...#"},
    {'S', ".#####....#.....###.....#....#####."},
    {'T', "#####..#....#....#....#....#....#.."},
    {'U', "#...##...##...##...##...##...#.###."},
    {'V', "#...##...##...##...##...#.#.#...#.."},
    {'W', "#...##...##...##.#.##.#.##.#.#.#.#."},
    {'X', "#...##...#.#.#...#...#.#.#...##...#"},
    {'Y', "#...##...##...#.#.#...#....#....#.."},
    {'Z', "#####....#...#...#...#...#....#####"},
    {'[', ".###..#....#....#....#....#....###."},
    {'\\', ".....#.....#.....#.....#.....#....."},
    {']', ".###....#....#....#....#....#..###."},
    {'^', "..#...#.#.#...#...................."},
    {'_', "..............................#####"},
    {'`', ".#.....#.....#....................."},
    {'a', "...........###.....#.#####...#.####"},
    {'b', "#....#....#.##.##..##...##...#####."},
    {'c', "...........###.#....#....#...#.###."},
    {'d', "....#....#.##.##..###...##...#.####"},
    {'e', "...........###.#...#######.....###."},
    {'f', "..##..#..#.#...###...#....#....#..."},
    {'g', "...........#####...##...##...#.####....#.###."},
    {'h', "#....#....#.##.##..##...##...##...#"},
    {'i', "..#........##....#....#....#...###."},
    {'j', "...#........##....#....#....#....#.#..#..##.."},
    {'k', "#....#....#..#.#.#..##...#.#..#..#."},
    {'l', ".##....#....#....#....#....#...###."},
    {'m', "..........##.#.#.#.##.#.##...##...#"},
    {'n', "..........#.##.##..##...##...##...#"},
    {'o', "...........###.#...##...##...#.###."},
    {'p', "..........####.#...##...##...#####.#....#...."},
    {'q', "...........#####...##...##...#.####....#....#"},
    {'r', "..........#.##.##..##....#....#...."},
    {'s', "...........###.#.....###.....#####."},
    {'t', ".#....#...###...#....#....#..#..##."},
    {'u', "..........#...##...##...##..##.##.#"},
    {'v', "..........#...##...##...#.#.#...#.."},
    {'w', "..........#...##...##.#.##.#.#.#.#."},
    {'x', "..........#...#.#.#...#...#.#.#...#"},
    {'y', "..........#...##...##...##...#.####....#.###."},
    {'z', "..........#####...#...#...#...#####"},
    {'{', "...#...#....#...#.....#....#.....#."},
    {'|', "..#....#....#....#....#....#....#.."},
    {'}', ".#.....#....#.....#...#....#...#..."},
    {'~', "...........#...#.#.#...#..........."},
};
constexpr int GLYPH_WIDTH = 5;
constexpr int GLYPH_HEIGHT = 7;
constexpr int GLYPH_DESCENT = 2;
// One blank column parts a glyph from the next.
constexpr int GLYPH_ADVANCE = GLYPH_WIDTH + 1;

// A recursive length count that can run at compile time, which font_in_order needs; std::strlen is
// not constexpr in the standard library.
constexpr std::size_t dots_in(const char *dots) { return *dots == '\0' ? 0 : 1 + dots_in(dots + 1); }

constexpr bool font_in_order()
{
    for (std::size_t i = 0; i < sizeof FONT / sizeof FONT[0]; ++i) {
        const auto rows = static_cast<int>(dots_in(FONT[i].dots) / GLYPH_WIDTH);
        // Three tests on an entry: it holds the character its place calls for, its dots fill whole
        // rows of five, and it has 7 rows or 9. Entry 33, for instance, must be 'A', since 32 + 33
        // is 65.
        if (FONT[i].c != static_cast<char>(' ' + i) || dots_in(FONT[i].dots) % GLYPH_WIDTH != 0 ||
            (rows != GLYPH_HEIGHT && rows != GLYPH_HEIGHT + GLYPH_DESCENT))
            return false;
    }
    // Codes 32 to 126 make 95 characters. A table cut short at the end would pass the loop, and
    // glyph_of would then read past it.
    return sizeof FONT / sizeof FONT[0] == 95;
}
static_assert(font_in_order(), "one glyph for each of ' ' to '~', in order, of 7 rows or 9");

const Glyph &glyph_of(char c)
{
    // Through unsigned char, since a plain char may be signed and a byte such as 0xE9 would turn
    // into a huge number by way of a negative one.
    const unsigned code = static_cast<unsigned char>(c);
    return code >= 32 && code < 127 ? FONT[code - 32] : FONT['?' - 32];
}

// A UTF-8 continuation byte draws nothing: a character outside the font is
// one '?', however many bytes it takes.
bool draws_a_glyph(char c) { return (static_cast<unsigned char>(c) & 0xC0U) != 0x80U; }

// Counts what Canvas::text will draw, by the same test, so the width set aside for a title matches
// its ink. The two bytes C3 A9 count as one glyph.
std::size_t glyphs_in(const std::string &line)
{
    return static_cast<std::size_t>(std::count_if(line.begin(), line.end(), draws_a_glyph));
}

int text_width(std::size_t chars, int scale)
{
    // The blank column after the last glyph is left off, so that centring is even: three
    // characters at scale 1 take 3 * 6 - 1 = 17 pixels.
    return chars == 0 ? 0 : (static_cast<int>(chars) * GLYPH_ADVANCE - 1) * scale;
}

// An RGB picture in memory, three bytes a pixel, rows from the top with no padding between them.
// Drawing outside the edges is dropped, so callers may pass positions that are partly or wholly
// off the canvas.
class Canvas {
public:
    // Both sizes must be positive, as a negative one would become enormous in the cast. The buffer
    // starts zeroed, which is black, until the background is filled in.
    Canvas(int width, int height)
        : width_(width), height_(height),
          pixels_(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3)
    {
    }

    void fill(int x, int y, int w, int h, SheetColour colour)
    {
        // Clipping the loop bounds keeps a large rectangle from walking pixels that are not there;
        // a width or height of zero or less paints nothing.
        for (int row = std::max(y, 0); row < std::min(y + h, height_); ++row) {
            for (int col = std::max(x, 0); col < std::min(x + w, width_); ++col)
                put(col, row, colour);
        }
    }

    // Diagonal stripes: a colour that is not there.
    void hatch(int x, int y, int w, int h, int stripe)
    {
        // The stripes follow canvas coordinates, not the rectangle's own, so they line up from one
        // swatch to the next. With stripe 4, pixels whose col + row is 0 to 3 take the hatch
        // colour, 4 to 7 the background, and so on. The stripe must not be zero.
        for (int row = y; row < y + h; ++row) {
            for (int col = x; col < x + w; ++col)
                put(col, row, (col + row) / stripe % 2 == 0 ? SHEET_HATCH : SHEET_BACKGROUND);
        }
    }

    // x and y are the top left corner of the first glyph, and a font dot becomes a square of scale
    // by scale pixels. Dots without ink are left as they were, so text can go over a swatch.
    void text(int x, int y, const std::string &line, int scale, SheetColour colour)
    {
        for (const char c : line) {
            if (!draws_a_glyph(c))
                continue;
            const char *dots = glyph_of(c).dots;
            // Seven rows or nine, so a descender reaches two rows below the line and the caller
            // has to leave room for it.
            const auto rows = static_cast<int>(std::strlen(dots)) / GLYPH_WIDTH;
            for (int row = 0; row < rows; ++row) {
                for (int col = 0; col < GLYPH_WIDTH; ++col) {
                    if (dots[row * GLYPH_WIDTH + col] == '#')
                        fill(x + col * scale, y + row * scale, scale, scale, colour);
                }
            }
            // Reached for drawn glyphs alone; the continuation bytes skipped above must not move
            // the pen, or the text would outgrow the width that glyphs_in gave it.
            x += GLYPH_ADVANCE * scale;
        }
    }

    // Hands the pixel buffer over without a copy. Call it last: the width and height stay as they
    // were, so drawing afterwards would index into a buffer that has been moved away.
    std::vector<unsigned char> take() { return std::move(pixels_); }

private:
    void put(int x, int y, SheetColour colour)
    {
        if (x < 0 || y < 0 || x >= width_ || y >= height_)
            return;
        // The product is formed in size_t, so it cannot overflow an int on a large canvas.
        unsigned char *p = &pixels_[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
                                     static_cast<std::size_t>(x)) * 3];
        p[0] = colour.red;
        p[1] = colour.green;
        p[2] = colour.blue;
    }

    int width_, height_;
    std::vector<unsigned char> pixels_;
};

// Looks up the three components separately, in the given level table and mode, to get the red,
// green and blue to paint.
SheetColour screen_colour(MdColour c, MdLevels levels, MdMode mode)
{
    return SheetColour{md_level(levels, mode, c.red), md_level(levels, mode, c.green), md_level(levels, mode, c.blue)};
}

// Black on light colours, white on dark ones.
SheetColour ink_on(SheetColour swatch)
{
    // The weights add up to 1000, so the threshold of 128 is scaled by 1000 too and no fractions
    // are needed. Full green gives 587 * 255 = 149685 and takes black ink; full red gives 76245
    // and takes white.
    const unsigned luma = 299U * swatch.red + 587U * swatch.green + 114U * swatch.blue;
    return luma >= 128U * 1000U ? INK_DARK : INK_LIGHT;
}

// In the order of the mode arrays in draw_sheet and write_terminal_sheet, which index this with
// the same number; change all three together.
constexpr const char MODE_MARKS[3] = {'N', 'S', 'H'};

} // namespace

// The palette's number and the offset of its first word, at two bytes a word. With sixteen colours
// a palette, palette 2 of a source that starts at 0x100 is "02 0x000140". The field widths are
// minimums, so a label can grow, from palette 100 on for instance, and both layouts measure the
// labels instead of assuming a length.
std::string sheet_row_label(std::size_t palette, const SheetSource &source)
{
    char text[40];
    std::snprintf(text, sizeof text, "%02u 0x%06llX", static_cast<unsigned>(palette),
                  static_cast<unsigned long long>(source.first_offset) +
                      static_cast<unsigned long long>(palette) * MD_PALETTE_COLOURS * 2);
    return text;
}

// Works out the positions from the top down and then from left to right, each from the one before,
// so the order of the steps matters. draw_sheet must be given the same options, palettes and
// source, since the label column, the width and the height are cut to fit them.
SheetLayout sheet_layout(const SheetOptions &options, std::size_t palettes, const SheetSource &source)
{
    SheetLayout l{};
    // The size of one font dot, from which the text and margins are scaled: a swatch of 24 gives
    // 2, and swatches below 24 give 1.
    const int u = std::max(1, options.swatch / 12);
    l.swatch = options.swatch;
    // A column is at least as wide as its index, a dot of background either side.
    l.pitch = std::max(l.swatch + 1, GLYPH_ADVANCE * u + 1);
    l.text_scale = u;
    // Three digits take 17 dots, and one more either side makes 19. A swatch of 24 thus writes its
    // values at scale 1, one of 38 at scale 2.
    l.value_scale = std::max(1, options.swatch / 19);
    l.modes = options.shadow_highlight ? 3 : 1;
    l.rows = static_cast<int>(palettes) * l.modes;
    l.blocks = static_cast<int>(options.levels.size());
    const int line = GLYPH_HEIGHT * u;
    l.edge = 3 * u;
    l.title_y = l.edge;
    // The title and the headings may have descenders (a table is "step34").
    const int descended_line = (GLYPH_HEIGHT + GLYPH_DESCENT) * u;
    int y = l.title_y + descended_line + 2 * u;
    l.heading_y = y;
    // Table names get a line of their own when there are several blocks to tell apart; draw_sheet
    // skips them under the same condition.
    if (l.blocks > 1)
        y += descended_line + 2 * u;
    l.index_y = y;
    // The last pixel is for the grid line, which draw_sheet starts one above the first swatch.
    l.y0 = l.index_y + line + 2 * u + 1;
    // The label of a row stands in its middle, a dot of background above and below.
    l.row_pitch = std::max(l.pitch, line + 2 * u);
    // Sets the three rows of one palette apart from the next palette's. In single-row sheets it is
    // 0, so neighbouring palettes share a grid line.
    l.group_gap = options.shadow_highlight ? std::max(3, l.swatch / 3) : 0;

    std::size_t label_chars = 0;
    for (std::size_t p = 0; p < palettes; ++p)
        label_chars = std::max(label_chars, sheet_row_label(p, source).size());
    // A blank and the letter N, S or H.
    if (options.shadow_highlight)
        label_chars += 2;
    l.label_x = l.edge;
    l.label_width = text_width(label_chars, u);
    // Each column brings its own grid line, and the one extra pixel closes the block on the other
    // side.
    l.block_width = MD_PALETTE_COLOURS * l.pitch + 1;
    l.block_gap = std::max(4 * u, l.swatch / 2);
    l.x0 = l.label_x + l.label_width + 3 * u + 1;
    // x0 is the first swatch, so x0 - 1 is the grid line before it. Gaps stand between blocks,
    // hence one fewer than the blocks.
    const int right = l.x0 - 1 + l.blocks * l.block_width + (l.blocks - 1) * l.block_gap;
    // A title longer than the swatches widens the sheet, as Canvas would otherwise clip it.
    l.width = std::max(right + l.edge, l.edge + text_width(glyphs_in(source.title), u) + l.edge);
    const int groups = static_cast<int>(palettes);
    l.height = l.y0 + l.rows * l.row_pitch + (groups - 1) * l.group_gap + l.edge;
    return l;
}

// Paints from back to front: background, text at the left, then for each palette a slab of grid
// colour with the swatches on top. The grid lines are what the swatches leave uncovered, so the
// slab has to come first. It takes all its positions from the layout and checks none of them.
std::vector<unsigned char> draw_sheet(const MdPalettes &palettes, const SheetOptions &options,
                                      const SheetSource &source, const SheetLayout &l)
{
    Canvas canvas(l.width, l.height);
    const int u = l.text_scale;
    const int line = GLYPH_HEIGHT * u;
    canvas.fill(0, 0, l.width, l.height, SHEET_BACKGROUND);
    canvas.text(l.edge, l.title_y, source.title, u, SHEET_TEXT);

    const MdMode modes[3] = {MdMode::Normal, MdMode::Shadow, MdMode::Highlight};
    const std::size_t count = md_palette_count(palettes);
    for (std::size_t p = 0; p < count; ++p) {
        for (int m = 0; m < l.modes; ++m) {
            const int row = static_cast<int>(p) * l.modes + m;
            // Centres the text on the swatch, even where the text is taller. A swatch of 4 with
            // text 7 high gives (4 - 7) / 2 = -1, one pixel above the swatch, and the wider row
            // pitch makes room for it.
            const int text_y = l.swatch_y(row) + (l.swatch - line) / 2;
            if (m == 0)
                canvas.text(l.label_x, text_y, sheet_row_label(p, source), u, SHEET_TEXT);
            // Set against the right edge of the label column, so the marks line up under one
            // another although the offset is written on the first row alone.
            if (l.modes > 1)
                canvas.text(l.label_x + l.label_width - text_width(1, u), text_y, std::string(1, MODE_MARKS[m]), u,
                            SHEET_TEXT);
        }
    }

    for (int b = 0; b < l.blocks; ++b) {
        const MdLevels levels = options.levels[static_cast<std::size_t>(b)];
        const int left = l.swatch_x(b, 0) - 1;
        if (l.blocks > 1)
            canvas.text(left + 1, l.heading_y, md_level_table_of(levels).name, u, SHEET_TEXT);
        for (int c = 0; c < MD_PALETTE_COLOURS; ++c) {
            const std::string digit(1, "0123456789ABCDEF"[c]);
            canvas.text(l.swatch_x(b, c) + (l.swatch - text_width(1, u)) / 2, l.index_y, digit, u, SHEET_TEXT);
        }
        for (std::size_t p = 0; p < count; ++p) {
            const int top = l.swatch_y(static_cast<int>(p) * l.modes) - 1;
            // Measured from the palette's last mode row, so one slab covers its three rows and the
            // grid runs unbroken between them.
            const int bottom = l.swatch_y(static_cast<int>(p) * l.modes + l.modes - 1) + l.row_pitch;
            canvas.fill(left, top, l.block_width, bottom - top, SHEET_GRID);
            for (int m = 0; m < l.modes; ++m) {
                const int y = l.swatch_y(static_cast<int>(p) * l.modes + m);
                for (int c = 0; c < MD_PALETTE_COLOURS; ++c) {
                    const std::size_t word = p * MD_PALETTE_COLOURS + static_cast<std::size_t>(c);
                    const int x = l.swatch_x(b, c);
                    // The last palette may have fewer colours than a full row. With sixteen to a
                    // row and 20 colours in all, places 4 to 15 of the second row are hatched
                    // instead of reading past the end.
                    if (word >= palettes.colours.size()) {
                        canvas.hatch(x, y, l.swatch, l.swatch, std::max(2, l.swatch / 6));
                        continue;
                    }
                    const SheetColour colour = screen_colour(palettes.colours[word], levels, modes[m]);
                    canvas.fill(x, y, l.swatch, l.swatch, colour);
                    if (options.values) {
                        char hex[8];
                        std::snprintf(hex, sizeof hex, "%03X", static_cast<unsigned>(md_word(palettes.colours[word])));
                        canvas.text(x + (l.swatch - text_width(3, l.value_scale)) / 2,
                                    y + (l.swatch - GLYPH_HEIGHT * l.value_scale) / 2, hex, l.value_scale,
                                    ink_on(colour));
                    }
                }
            }
        }
    }
    return canvas.take();
}

// Takes the value of COLORTERM, where null means that it is unset. The match is exact, so any
// other spelling falls back to the 256 colours.
TerminalColours terminal_colours(const char *colorterm)
{
    const std::string said = colorterm != nullptr ? colorterm : "";
    return said == "truecolor" || said == "24bit" ? TerminalColours::Direct : TerminalColours::Indexed;
}

namespace {

// The nearest of xterm's 256 colours beyond the first 16, which terminals
// change: its 6 x 6 x 6 cube (16 to 231) and its grey ramp (232 to 255).
int indexed_colour(SheetColour c)
{
    static const int cube[6] = {0, 95, 135, 175, 215, 255};
    // Squared distance in RGB. It is at most 3 * 255 * 255, well within an int, and no root is
    // needed just to compare.
    const auto distance = [&c](int r, int g, int b) {
        return (r - c.red) * (r - c.red) + (g - c.green) * (g - c.green) + (b - c.blue) * (b - c.blue);
    };
    // The squared distance is a sum over the components, so the nearest step of each one on its
    // own gives the nearest cube colour without trying all 216. A tie keeps the lower step.
    const auto nearest_step = [](int value) {
        int best = 0;
        for (int i = 1; i < 6; ++i) {
            if (std::abs(cube[i] - value) < std::abs(cube[best] - value))
                best = i;
        }
        return best;
    };
    const int r = nearest_step(c.red), g = nearest_step(c.green), b = nearest_step(c.blue);
    // Take 100, 100, 100: step 1 (95) in each component gives 16 + 36 + 6 + 1 = 59, at distance
    // 75. Below, grey 98 at i = 9 is at distance 12, so the result is 241.
    int best = 16 + 36 * r + 6 * g + b;
    int best_distance = distance(cube[r], cube[g], cube[b]);
    for (int i = 0; i < 24; ++i) {
        const int grey = 8 + 10 * i;
        // Strictly nearer, so a tie stays with the cube; black is 16, already exact.
        if (distance(grey, grey, grey) < best_distance) {
            best = 232 + i;
            best_distance = distance(grey, grey, grey);
        }
    }
    return best;
}

// "48;2;R;G;B" or "48;5;N" for a background, 38 for ink.
std::string terminal_colour(SheetColour c, bool background, TerminalColours colours)
{
    // Returns the parameters alone, without the opening escape or the closing m, so that a caller
    // can join a background and an ink into one sequence with a semicolon.
    char text[32];
    if (colours == TerminalColours::Direct)
        std::snprintf(text, sizeof text, "%d;2;%u;%u;%u", background ? 48 : 38, c.red, c.green, c.blue);
    else
        std::snprintf(text, sizeof text, "%d;5;%d", background ? 48 : 38, indexed_colour(c));
    return text;
}

// A name's control bytes would be read by the terminal as its own codes.
std::string printable(const std::string &text)
{
    std::string shown = text;
    // Bytes from 0x80 up are kept, so UTF-8 names come through whole. The cast matters: as a
    // signed char they would be negative and count as below 0x20.
    std::replace_if(
        shown.begin(), shown.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }, '?');
    return shown;
}

constexpr int CELL = 3;            // a swatch is as wide as a colour word's three digits
constexpr const char *RESET = "\x1b[0m";

} // namespace

// Returns false as soon as a write falls short, leaving the lines already written in place. The
// swatch size plays no part here, as a cell is always CELL characters wide.
bool write_terminal_sheet(std::FILE *out, const MdPalettes &palettes, const SheetOptions &options,
                          const SheetSource &source, TerminalColours colours)
{
    const std::size_t count = md_palette_count(palettes);
    const int modes = options.shadow_highlight ? 3 : 1;
    std::size_t label_width = 0;
    for (std::size_t p = 0; p < count; ++p)
        label_width = std::max(label_width, sheet_row_label(p, source).size());
    if (options.shadow_highlight)
        label_width += 2;
    // As wide as a row's label and the space after it, so headings and indices start where the
    // swatches do.
    const std::string gap(label_width + 1, ' ');
    // A cell and the space after it, less the space after the last: 63 characters for sixteen
    // colours.
    const std::size_t block_width = MD_PALETTE_COLOURS * (CELL + 1) - 1;

    std::string text = printable(source.title) + "\n";
    if (options.levels.size() > 1) {
        std::string headings = gap;
        for (const MdLevels levels : options.levels) {
            std::string name = md_level_table_of(levels).name;
            // Pads the name to a block and the three spaces that follow it, so the next name
            // starts over its own block. A name longer than that would be cut.
            name.resize(block_width + 3, ' ');
            headings += name;
        }
        // Drops the padding after the last name.
        while (headings.back() == ' ')
            headings.pop_back();
        text += headings + "\n";
    }
    std::string indices = gap;
    for (std::size_t b = 0; b < options.levels.size(); ++b) {
        for (int c = 0; c < MD_PALETTE_COLOURS; ++c)
            indices += std::string(" ") + "0123456789ABCDEF"[c] + (c + 1 < MD_PALETTE_COLOURS ? "  " : "");
        if (b + 1 < options.levels.size())
            indices += "   ";
    }
    text += indices + "\n";

    const MdMode mode_of[3] = {MdMode::Normal, MdMode::Shadow, MdMode::Highlight};
    for (std::size_t p = 0; p < count; ++p) {
        if (p > 0 && modes > 1)
            text += "\n";
        for (int m = 0; m < modes; ++m) {
            std::string label = m == 0 ? sheet_row_label(p, source) : "";
            // With modes on, label_width includes a blank and the mark, so padding stops one short
            // and the mark takes the last place. The label "00 0x000000" has 11 characters, is
            // padded to 12, and its N is the 13th.
            label.resize(label_width - (modes > 1 ? 1 : 0), ' ');
            if (modes > 1)
                label += MODE_MARKS[m];
            text += label + " ";
            for (std::size_t b = 0; b < options.levels.size(); ++b) {
                for (int c = 0; c < MD_PALETTE_COLOURS; ++c) {
                    const std::size_t word = p * MD_PALETTE_COLOURS + static_cast<std::size_t>(c);
                    // Past the last colour there is no swatch: three slashes in the hatch colour
                    // stand on the terminal's own background.
                    if (word >= palettes.colours.size()) {
                        text += "\x1b[" + terminal_colour(SHEET_HATCH, false, colours) + "m///" + RESET;
                    } else {
                        const SheetColour colour = screen_colour(palettes.colours[word], options.levels[b], mode_of[m]);
                        // The sequence is left open here. Either branch below must close it with
                        // m, the first after adding an ink for the digits.
                        text += "\x1b[" + terminal_colour(colour, true, colours);
                        if (options.values) {
                            char hex[8];
                            std::snprintf(hex, sizeof hex, "%03X",
                                          static_cast<unsigned>(md_word(palettes.colours[word])));
                            text += ";" + terminal_colour(ink_on(colour), false, colours) + "m" + hex;
                        } else {
                            text += "m   ";
                        }
                        // Resetting after every swatch keeps its colour out of the gap that
                        // follows and off the rest of the line.
                        text += RESET;
                    }
                    if (c + 1 < MD_PALETTE_COLOURS)
                        text += " ";
                }
                if (b + 1 < options.levels.size())
                    text += "   ";
            }
            text += "\n";
        }
        // A line at a time: a whole ROM's sheet is never held.
        if (std::fwrite(text.data(), 1, text.size(), out) != text.size())
            return false;
        // What was sent must go before the next palette is added. The title and index lines leave
        // together with the first palette.
        text.clear();
    }
    // Sends the title and index lines when there are no palettes at all. Otherwise the buffer is
    // empty by now and zero bytes written equals zero wanted, which is a success.
    return std::fwrite(text.data(), 1, text.size(), out) == text.size();
}

namespace {

// Three digits at scale 1 are 17 pixels wide, and this leaves one of swatch on either side. It
// goes with the divisor of value_scale in sheet_layout.
constexpr int VALUES_MIN_SWATCH = 19;

// The picture formats of SHEET, by extension.
struct SheetFormat {
    // With its dot and in lower case, because sheet_format_of lowers the name before comparing.
    const char *extension;
    // Gets rows of RGB from the top, as Canvas lays them out, and returns false if the picture
    // could not be written in full.
    bool (*write)(std::FILE *out, const SheetLayout &layout, const std::vector<unsigned char> &rgb);
};

bool write_png_sheet(std::FILE *out, const SheetLayout &layout, const std::vector<unsigned char> &rgb)
{
    PngImage image;
    image.width = layout.width;
    image.height = layout.height;
    image.pixels = rgb;
    std::string bytes, problem;
    // The library fails only for want of memory on a picture this code made.
    if (!png_encode(image, bytes, problem)) {
        // The encoder's message goes no further than this function, so errno carries the cause
        // along with the false.
        errno = ENOMEM;
        return false;
    }
    return std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
}

bool write_bmp_sheet(std::FILE *out, const SheetLayout &layout, const std::vector<unsigned char> &rgb)
{
    // A copy, as the caller's pixels are const and BMP wants blue first: swapping bytes 0 and 2 of
    // each pixel turns red, green, blue into blue, green, red.
    std::vector<unsigned char> bgr(rgb);
    for (std::size_t i = 0; i + 2 < bgr.size(); i += 3)
        std::swap(bgr[i], bgr[i + 2]);
    return write_bmp_24b_file(out, layout.width, layout.height, bgr.data()) == 0;
}

// The first entry doubles as the default for names without an extension, so keep PNG there. A new
// format also needs its extension added to the help and to the error message in palsheet_main.
const SheetFormat SHEET_FORMATS[] = {
    {".png", write_png_sheet},
    {".bmp", write_bmp_sheet},
};

// A name without an extension, as - or /dev/stdout, is the first format's.
const SheetFormat *sheet_format_of(const std::string &name)
{
    // Looks at the last part of the path alone, so a dot in a directory name is not taken for an
    // extension.
    const std::string base = filename_from_path(name.c_str());
    const std::size_t dot = base.rfind('.');
    // A dot in front makes a hidden file's name, not an extension, so a file called just ".bmp" is
    // written as PNG.
    if (dot == std::string::npos || dot == 0)
        return &SHEET_FORMATS[0];
    std::string extension = base.substr(dot);
    for (char &c : extension)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto found = std::find_if(std::begin(SHEET_FORMATS), std::end(SHEET_FORMATS),
                                    [&extension](const SheetFormat &format) { return extension == format.extension; });
    // Null for an extension that is not in the table; palsheet_main turns that into a usage error
    // unless it draws on a terminal.
    return found != std::end(SHEET_FORMATS) ? found : nullptr;
}

// The handlers keep references to options, which must therefore outlive the returned rows. They
// store values as they are parsed; conditions that span several options, such as --values with a
// small swatch, wait until palsheet_main has them all.
std::vector<CliOption> sheet_options(SheetOptions &options, PaletteRequest &request)
{
    std::vector<CliOption> rows = {
        {"levels", "A,B,...", "the level tables, a block each, side by side: console\n"
                              "                       (the default), linear, blastem, step34, step32",
         [&options](const char *value, std::string &problem) {
             // The value replaces the whole list, default included, so "--levels linear" gives one
             // block and not two.
             options.levels.clear();
             std::string list = value;
             std::size_t start = 0;
             while (true) {
                 // Without another comma, find gives npos and min turns it into the end of the
                 // list, so the last name takes the same path as the others.
                 const std::size_t comma = std::min(list.find(',', start), list.size());
                 const std::string name = list.substr(start, comma - start);
                 const MdLevelTable *table = md_level_table(name.c_str());
                 if (table == nullptr) {
                     problem = "invalid --levels '" + name + "': use " + md_level_table_names();
                     return false;
                 }
                 // Compared by table id, not by the text typed. The message uses the table's own
                 // name for the same reason.
                 if (std::find(options.levels.begin(), options.levels.end(), table->id) != options.levels.end()) {
                     problem = "--levels names " + std::string(table->name) + " twice";
                     return false;
                 }
                 options.levels.push_back(table->id);
                 if (comma == list.size())
                     return true;
                 start = comma + 1;
             }
         }},
        {"shadow-highlight", nullptr, "three rows a palette: N normal, S shadow, H highlight",
         [&options](const char *, std::string &) {
             options.shadow_highlight = true;
             return true;
         }},
        {"swatch", "N", "swatch size in pixels, 4 to 64 (default 24)",
         [&options](const char *value, std::string &problem) {
             std::uint64_t number = 0;
             // The upper bound goes to the parser and the lower one is checked here.
             if (cli_parse_number(value, 64, number) && number >= 4) {
                 options.swatch = static_cast<int>(number);
                 return true;
             }
             problem = std::string("invalid --swatch '") + value + "': from 4 to 64";
             return false;
         }},
        {"values", nullptr, "each colour word on its swatch, as EEE (swatch 19 up)",
         [&options](const char *, std::string &) {
             options.values = true;
             return true;
         }},
        {"terminal", nullptr, "draw the sheet on standard output in colour escape codes",
         [&options](const char *, std::string &) {
             options.terminal = true;
             return true;
         }},
    };
    // INPUT is read as every program reads palettes; --levels is the sheet's own.
    for (CliOption &shared : cli_palette_input_options(request, "INPUT's")) {
        // Leaves out the shared row of that name, or the option would be listed twice with two
        // different handlers.
        if (std::strcmp(shared.name, "levels") != 0)
            rows.push_back(std::move(shared));
    }
    return rows;
}

// Not padded, unlike the offsets in the row labels; it is for the title.
std::string hex_offset(std::uint64_t offset)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(offset));
    return text;
}

std::string levels_names(const std::vector<MdLevels> &levels)
{
    std::string names;
    for (const MdLevels id : levels)
        names += (names.empty() ? "" : ", ") + std::string(md_level_table_of(id).name);
    return names;
}

} // namespace

// The order is deliberate in effect: everything that can be refused from the command line alone is
// refused before the input is read, and the picture is complete in memory before the output is
// asked for.
int palsheet_main(int argc, char **argv)
{
    const CliProgram program{"palsheet", "[OPTIONS] INPUT [SHEET]",
                             "Draws the Mega Drive palettes of INPUT as a picture of swatches, one row\n"
                             "a palette, into SHEET (default megpal.png): PNG for a .png name (or one\n"
                             "without an extension), BMP for a .bmp name. INPUT is read as palconv\n"
                             "reads it: colour words (a ROM, an .smd dump), a save state, or a palette\n"
                             "file of any of its formats, such as a PNG; zipped or compressed too.\n"
                             "- is standard input or output.\n" +
                                 state_kinds_help() +
                                 "\nWith --terminal, or SHEET - on a terminal, the sheet is drawn there in\n"
                                 "colour escape codes: 24-bit where COLORTERM is truecolor or 24bit, else\n"
                                 "the nearest of 256 colours.",
                             {"palsheet --shadow-highlight --values palettes.bin sheet.png  # each word shown",
                              "palsheet quicksave.gs0            # the palettes on screen, into megpal.png",
                              "palsheet --terminal palettes.bin  # a quick look, over ssh too"}};
    SheetOptions options;
    PaletteRequest request;
    // A reference and not a copy, so it shows what cli_parse stores in the request further down.
    const MdInputOptions &md = request.md;
    const std::vector<CliOption> rows = sheet_options(options, request);
    std::vector<std::string> operands;
    // Zero or more is an exit status and ends the program here; a negative value means carry on.
    const int done = cli_parse(program, rows, argc, argv, operands);
    if (done >= 0)
        return done;
    if (options.values && options.swatch < VALUES_MIN_SWATCH)
        return cli_usage_error(program, "--values needs a swatch of at least " + std::to_string(VALUES_MIN_SWATCH));
    if (operands.empty())
        return cli_usage_error(program, "no INPUT given");
    if (operands.size() > 2)
        return cli_usage_error(program, "too many arguments: '" + operands[2] + "'");
    const std::string &name = operands[0];
    const std::string sheet = operands.size() > 1 ? operands[1] : "megpal.png";
    // An explicit - agrees with --terminal and is let through, as is leaving SHEET out, although
    // the default name is then megpal.png.
    if (options.terminal && sheet != "-" && operands.size() > 1)
        return cli_usage_error(program, "--terminal draws on standard output, not into '" + sheet + "'");
    // A picture's bytes mean nothing on a terminal: the sheet is drawn there.
    if (options.terminal || sheet == "-")
        options.terminal = native_terminal_for_escapes(stdout) || options.terminal;
    // For - this is PNG, which is what standard output gets when it is not a terminal.
    const SheetFormat *format = sheet_format_of(sheet);
    if (format == nullptr && !options.terminal)
        return cli_usage_error(program, "cannot tell the picture format of '" + sheet + "': name it .png or .bmp");
    if (!output_replaces_input(sheet, {name}).empty())
        return cli_failure(program, "cannot write " + sheet + ": it is the INPUT " + name + ", so nothing was written");

    PaletteInput input;
    std::string problem;
    const PaletteRead read = palette_read(name, request, input, problem);
    // A request that makes no sense is reported as a usage error, an input that cannot be read as
    // a plain failure.
    if (read == PaletteRead::Usage)
        return cli_usage_error(program, problem);
    if (read == PaletteRead::Failed)
        return cli_failure(program, problem);
    if (input.archive)
        cli_note(program, archive_note(name, input.member));
    if (input.smd)
        cli_note(program, name + ": " + SMD_NOTE);
    static MdPalettes palettes;
    // The vector is static and would still hold the colours of an earlier call in the same
    // process.
    palettes.colours.clear();
    for (const PalColour &colour : input.colours)
        palettes.colours.push_back(colour.md);

    // The title grows from the file's name without its directories, and the first offset is the
    // input's own unless a branch below replaces it.
    SheetSource source{std::string(filename_from_path(name.c_str())), md.input.offset};
    const StateKindInfo *state = input.state;
    if (state != nullptr && md.ram) {
        // Work RAM is shown at its address on the console. The mask lets the offset be given
        // either way: 0xFB00 and 0xFFFB00 both become 0xFFFB00.
        source.first_offset = 0xFF0000 + (md.input.offset & 0xFFFF);
        source.title += "  work RAM of " + std::string(state->name);
    } else if (state != nullptr) {
        // Colours from a state's palette memory have no place in the file worth showing, so the
        // labels count from 0 within that memory.
        source.first_offset = 0;
        source.title += "  palette memory of " + std::string(state->name);
    } else if (!input.format->words) {
        source.first_offset = 0;
        source.title += "  " + std::string(input.format->name);
    } else {
        source.title += "  offset " + hex_offset(md.input.offset);
    }
    source.title += "  levels " + levels_names(options.levels);
    // Reads input.format for every kind of input, save states included, so it must be set whenever
    // palette_read succeeds.
    const bool little_endian = md.input.little_endian || input.format->id == PalFormat::MdLe;
    // Byte order is told for colour words read from a file or from work RAM, and left out for
    // palette memory and for formats that do not hold words.
    if (input.format->words && (state == nullptr || md.ram))
        source.title += little_endian ? "  little-endian" : "  big-endian";

    std::string reason;
    // Taken before any layout, so the pixel limit does not apply to a sheet drawn as text.
    if (options.terminal) {
        const TerminalColours colours = terminal_colours(std::getenv("COLORTERM"));
        if (!output_write(
                "-", [&](std::FILE *out) { return write_terminal_sheet(out, palettes, options, source, colours); },
                reason))
            return cli_failure(program, "cannot write to standard output: " + reason);
        return 0;
    }
    const SheetLayout layout = sheet_layout(options, md_palette_count(palettes), source);
    // Multiplied in 64 bits, where two ints cannot overflow. The check has to precede draw_sheet,
    // which allocates three bytes a pixel: the limit of 67108864 pixels is already 192 MiB.
    const auto pixels_wanted = static_cast<std::uint64_t>(layout.width) * static_cast<std::uint64_t>(layout.height);
    if (pixels_wanted > SHEET_MAX_PIXELS) {
        return cli_failure(program, name + ": a sheet of " + std::to_string(md_palette_count(palettes)) +
                                        " palettes would be " + std::to_string(layout.width) + " x " +
                                        std::to_string(layout.height) + " pixels, over " +
                                        std::to_string(SHEET_MAX_PIXELS) +
                                        "; take fewer with --count, or a smaller --swatch");
    }
    const std::vector<unsigned char> pixels = draw_sheet(palettes, options, source, layout);
    // format is not null here: an unknown extension has returned above unless the sheet went to a
    // terminal, and that branch has returned too.
    const bool stored = output_write(
        sheet, [&](std::FILE *out) { return format->write(out, layout, pixels); }, reason);
    if (!stored)
        return cli_failure(program, "cannot write " + sheet + ": " + reason);
    return 0;
}
