// The sheet drawn in memory, read pixel by pixel: what the picture shows
// at sizes the netpbm runs do not reach.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "palsheet.h"

namespace {

// The rows of the label column, below the header, that hold any ink: runs
// of consecutive rows, as (first, count).
std::vector<std::pair<int, int>> label_runs(const std::vector<unsigned char> &pixels, const SheetLayout &l)
{
    const unsigned char *background = &pixels[0];
    std::vector<std::pair<int, int>> runs;
    bool in_run = false;
    for (int y = l.y0; y < l.height; ++y) {
        bool ink = false;
        for (int x = 0; x + 1 < l.x0 && !ink; ++x) {
            const unsigned char *p = &pixels[(static_cast<std::size_t>(y) * static_cast<std::size_t>(l.width) +
                                              static_cast<std::size_t>(x)) * 3];
            ink = std::memcmp(p, background, 3) != 0;
        }
        if (ink && !in_run)
            runs.push_back({y, 0});
        if (ink)
            ++runs.back().second;
        in_run = ink;
    }
    return runs;
}

// Each palette's label stands apart from the next one, at every swatch size.
TEST(SheetPixels, LabelsNeverRunTogether)
{
    static MdPalettes palettes;
    palettes.words = 3 * MD_PALETTE_COLOURS;
    for (std::size_t i = 0; i < palettes.words; ++i)
        palettes.colours[i] = MdColour{static_cast<unsigned char>(i % 8), 0, 0};
    for (int swatch = 4; swatch <= 64; ++swatch) {
        SheetOptions options;
        options.swatch = swatch;
        const SheetSource source{"in.bin  offset 0x0  levels console  big-endian", 0};
        const SheetLayout layout = sheet_layout(options, 3, source);
        const std::vector<unsigned char> pixels = draw_sheet(palettes, options, source, layout);
        ASSERT_EQ(pixels.size(), static_cast<std::size_t>(layout.width) * static_cast<std::size_t>(layout.height) * 3);
        const std::vector<std::pair<int, int>> runs = label_runs(pixels, layout);
        ASSERT_EQ(runs.size(), 3U) << "swatch " << swatch << ": the labels touch";
        for (const auto &run : runs)
            EXPECT_EQ(run.second, 5 * layout.text_scale) << "swatch " << swatch << ": a label is cut";
    }
}

} // namespace
