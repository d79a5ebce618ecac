// palfit's dithers on pictures made here: error diffusion keeps each pixel
// among colours near its source, while it still carries the error that
// makes a gradient's local mean follow the source's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "ciede2000_scorer.h"
#include "mdcolour.h"
#include "palfit_fit.h"

namespace {

unsigned char clamped(double v) { return static_cast<unsigned char>(std::lround(std::clamp(v, 0.0, 255.0))); }

// A sky from blue to pink across, under a white cloud shaded to light grey
// at its rim.
SourcePicture sky_with_cloud()
{
    SourcePicture p;
    p.width = 96;
    p.height = 64;
    p.opaque.assign(static_cast<std::size_t>(p.width * p.height), 1);
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            const double t = x / (p.width - 1.0), u = y / (p.height - 1.0);
            double rgb[3] = {60 + 180 * t, 110 + 40 * u, 230 - 90 * t};
            const double d = std::hypot((x - 48) / 30.0, (y - 30) / 16.0);
            if (d < 1) {
                const double white = 255 - 40 * d * d;
                for (double &v : rgb)
                    v = white;
            }
            p.rgb.push_back(PngRgb{clamped(rgb[0]), clamped(rgb[1]), clamped(rgb[2])});
        }
    return p;
}

scorer::Lab shown_lab(const TileArt &art, std::size_t i)
{
    const FitPalette &palette = art.palettes[art.pixels[i] / MD_PALETTE_COLOURS];
    const unsigned entry = art.pixels[i] % MD_PALETTE_COLOURS;
    const MdColour md = console_colour(entry == 0 ? palette.transparent : palette.colours.at(entry - 1));
    return scorer::lab_of(md_level(MdLevels::Console, MdMode::Normal, md.red),
                          md_level(MdLevels::Console, MdMode::Normal, md.green),
                          md_level(MdLevels::Console, MdMode::Normal, md.blue));
}

struct Differences {
    double largest = 0;
    double blurred = 0;  // the mean over 4 x 4 blocks, each block's mean L*a*b* against the source's
};

Differences differences(const SourcePicture &p, const TileArt &art)
{
    Differences d;
    for (std::size_t i = 0; i < p.rgb.size(); ++i) {
        const scorer::Lab source = scorer::lab_of(p.rgb[i].red, p.rgb[i].green, p.rgb[i].blue);
        d.largest = std::max(d.largest, scorer::ciede2000(source, shown_lab(art, i)));
    }
    const std::size_t width = static_cast<std::size_t>(p.width);
    std::size_t blocks = 0;
    for (std::size_t by = 0; by + 4 <= static_cast<std::size_t>(p.height); by += 4)
        for (std::size_t bx = 0; bx + 4 <= width; bx += 4) {
            scorer::Lab source{0, 0, 0}, out{0, 0, 0};
            for (std::size_t y = by; y < by + 4; ++y)
                for (std::size_t x = bx; x < bx + 4; ++x) {
                    const PngRgb &c = p.rgb[y * width + x];
                    const scorer::Lab s = scorer::lab_of(c.red, c.green, c.blue), o = shown_lab(art, y * width + x);
                    source = scorer::Lab{source.l + s.l / 16, source.a + s.a / 16, source.b + s.b / 16};
                    out = scorer::Lab{out.l + o.l / 16, out.a + o.a / 16, out.b + o.b / 16};
                }
            d.blurred += scorer::ciede2000(source, out);
            ++blocks;
        }
    d.blurred /= static_cast<double>(blocks);
    return d;
}

// Diffusion's farthest pixel from its source is at most 1.2 times as far as
// the undithered picture's farthest, and its blocks' means are still nearer
// the source's than the undithered ones.
TEST(PalfitDiffusion, KeepsEachPixelNearItsSource)
{
    const SourcePicture p = sky_with_cloud();
    for (std::size_t palettes : {1U, 2U, 4U}) {
        TileArt none, diffusion;
        fit_least_error(p, palettes, 0, *dither_named("none"), none);
        fit_least_error(p, palettes, 0, *dither_named("diffusion"), diffusion);
        const Differences n = differences(p, none), d = differences(p, diffusion);
        EXPECT_LE(d.largest, 1.2 * n.largest) << palettes << " palettes";
        EXPECT_LT(d.blurred, n.blurred) << palettes << " palettes";
    }
}

} // namespace
