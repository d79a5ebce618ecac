// The sheet drawn in memory, read pixel by pixel: what the picture shows
// at every size, beyond the cases the end-to-end runs decode.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "palsheet.h"

namespace {

using Pixels = std::vector<unsigned char>;

bool ink_at(const Pixels &pixels, const SheetLayout &l, int x, int y)
{
    const unsigned char *p =
        &pixels[(static_cast<std::size_t>(y) * static_cast<std::size_t>(l.width) + static_cast<std::size_t>(x)) * 3];
    return !(p[0] == SHEET_BACKGROUND.red && p[1] == SHEET_BACKGROUND.green && p[2] == SHEET_BACKGROUND.blue);
}

// Runs of consecutive picture rows with ink between x0 and x1, as (first, count).
std::vector<std::pair<int, int>> ink_runs(const Pixels &pixels, const SheetLayout &l, int x0, int x1, int y0, int y1)
{
    std::vector<std::pair<int, int>> runs;
    bool in_run = false;
    for (int y = y0; y < y1; ++y) {
        bool ink = false;
        for (int x = x0; x < x1 && !ink; ++x)
            ink = ink_at(pixels, l, x, y);
        if (ink && !in_run)
            runs.push_back({y, 0});
        if (ink)
            ++runs.back().second;
        in_run = ink;
    }
    return runs;
}

MdPalettes &three_palettes()
{
    static MdPalettes palettes;
    palettes.colours.resize(3 * MD_PALETTE_COLOURS - 5);
    for (std::size_t i = 0; i < palettes.colours.size(); ++i)
        palettes.colours[i] = MdColour{static_cast<unsigned char>(i % 8), 0, 0};
    return palettes;
}

// At every swatch size, with and without shadow and highlight rows and with
// several blocks: each row's label stands apart from the next, nothing
// touches the picture's edge, and the column indices stand apart.
TEST(SheetPixels, LabelsNeverTouchEachOtherOrTheEdge)
{
    const SheetSource source{"in.bin  offset 0x0  levels console, linear  big-endian", 0};
    for (const bool shadow_highlight : {false, true}) {
        for (int swatch = 4; swatch <= 64; ++swatch) {
            SheetOptions options;
            options.swatch = swatch;
            options.shadow_highlight = shadow_highlight;
            options.levels = {MdLevels::Console, MdLevels::Linear};
            const SheetLayout l = sheet_layout(options, 3, source);
            const Pixels pixels = draw_sheet(three_palettes(), options, source, l);
            ASSERT_EQ(pixels.size(), static_cast<std::size_t>(l.width) * static_cast<std::size_t>(l.height) * 3);
            const std::string at = "swatch " + std::to_string(swatch) + (shadow_highlight ? " with S and H" : "");
            const int rows = 3 * (shadow_highlight ? 3 : 1);
            const auto labels = ink_runs(pixels, l, 0, l.x0 - 1, l.y0, l.height);
            ASSERT_EQ(labels.size(), static_cast<std::size_t>(rows)) << at << ": labels touch";
            for (int x = 0; x < l.width; ++x) {
                for (const int y : {0, l.height - 1})
                    ASSERT_FALSE(ink_at(pixels, l, x, y)) << at << ": ink on the edge at " << x << "," << y;
            }
            for (int y = 0; y < l.height; ++y) {
                for (const int x : {0, l.width - 1})
                    ASSERT_FALSE(ink_at(pixels, l, x, y)) << at << ": ink on the edge at " << x << "," << y;
            }
            // Between two neighbouring indices a column of background.
            for (int c = 0; c + 1 < MD_PALETTE_COLOURS; ++c) {
                bool gap = false;
                for (int x = l.swatch_x(0, c); x < l.swatch_x(0, c + 1) + 1 && !gap; ++x) {
                    bool column_ink = false;
                    for (int y = l.index_y; y < l.y0 - 1; ++y)
                        column_ink = column_ink || ink_at(pixels, l, x, y);
                    gap = !column_ink;
                }
                EXPECT_TRUE(gap) << at << ": indices " << c << " and " << c + 1 << " touch";
            }
            // The title, the headings and the indices are lines of their own.
            const auto lines = ink_runs(pixels, l, 0, l.width, 0, l.y0 - 1);
            EXPECT_EQ(lines.size(), 3U) << at;
        }
    }
}

// Characters that look alike in small fonts are told apart: each is drawn
// alone as the title and its dots compared.
TEST(SheetPixels, LookalikeCharactersDiffer)
{
    static MdPalettes palettes;
    palettes.colours.assign(1, MdColour{0, 0, 0});
    const auto dots = [](char c) {
        const SheetSource source{std::string(1, c), 0};
        SheetOptions options;
        const SheetLayout l = sheet_layout(options, 1, source);
        const Pixels pixels = draw_sheet(palettes, options, source, l);
        std::set<std::pair<int, int>> found;
        for (int y = l.title_y; y < l.index_y; ++y) {
            for (int x = 0; x < l.width; ++x) {
                if (ink_at(pixels, l, x, y))
                    found.insert({x, y});
            }
        }
        return found;
    };
    const std::string pairs[] = {"B8", "0O", "0D", "1l", "1I", "5S", "2Z", "6G", "8S", "xX", "a@", "il"};
    for (const std::string &pair : pairs) {
        const auto first = dots(pair[0]), second = dots(pair[1]);
        EXPECT_FALSE(first.empty()) << pair[0];
        EXPECT_NE(first, second) << pair;
    }
    EXPECT_EQ(dots('\x01'), dots('?')) << "a byte the font lacks is a question mark";
    // A character of several UTF-8 bytes is one question mark, and the
    // picture is as wide as the glyphs drawn.
    std::string wide, narrow;
    for (int i = 0; i < 40; ++i) {
        wide += "\xE6\x97\xA5";
        narrow += "?";
    }
    const SheetSource source{wide + ".bin", 0}, ascii{narrow + ".bin", 0};
    SheetOptions options;
    options.swatch = 4;
    EXPECT_EQ(draw_sheet(palettes, options, source, sheet_layout(options, 1, source)),
              draw_sheet(palettes, options, ascii, sheet_layout(options, 1, ascii)));
}

// No level of any table, in any mode, gives the background, the grid, the
// text or the hatching, so none of them can pass for a colour.
TEST(SheetPixels, FixedColoursAreNoTablesColour)
{
    for (const MdLevelTable &table : MD_LEVEL_TABLES) {
        for (const auto &mode : table.levels) {
            const std::set<unsigned> levels(mode, mode + 8);
            for (const SheetColour c : {SHEET_BACKGROUND, SHEET_GRID, SHEET_TEXT, SHEET_HATCH}) {
                EXPECT_FALSE(levels.count(c.red) && levels.count(c.green) && levels.count(c.blue))
                    << table.name << ": " << int(c.red) << " " << int(c.green) << " " << int(c.blue);
            }
        }
    }
}

} // namespace
