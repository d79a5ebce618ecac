// palfit's least-error fit spends every palette where it lowers the error:
// a flat sky of one colour over a band of art takes a palette that also
// serves art, and no palette is left short of colours or idle while the
// error stays above the floor (each pixel its nearest console colour).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <vector>

#include "ciede2000_scorer.h"
#include "mdcolour.h"
#include "palfit_fit.h"

namespace {

scorer::Lab lab_of(const PngRgb &c) { return scorer::lab_of(c.red, c.green, c.blue); }

PngRgb shown(unsigned number)
{
    const MdColour md = console_colour(number);
    return PngRgb{md_level(MdLevels::Console, MdMode::Normal, md.red),
                  md_level(MdLevels::Console, MdMode::Normal, md.green),
                  md_level(MdLevels::Console, MdMode::Normal, md.blue)};
}

// A sky of one console colour over `sky_rows` rows, then a grained field
// of long waves of colour.
SourcePicture sky_over_art(unsigned seed, int sky_rows)
{
    std::mt19937 engine(seed);
    const auto between = [&engine](double low, double high) {
        return low + (high - low) * static_cast<double>(engine()) / 4294967296.0;
    };
    SourcePicture p;
    p.width = 256;
    p.height = 128;
    p.rgb.resize(static_cast<std::size_t>(p.width * p.height));
    p.opaque.assign(p.rgb.size(), 1);
    double base[3], wave[3][3];
    for (int k = 0; k < 3; ++k) {
        base[k] = between(60, 190);
        for (double &w : wave[k])
            w = between(0.02, 0.08);
    }
    const PngRgb sky = shown(between(0, 512) < 256 ? 0x1D6 : 0x0E4);
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            PngRgb &c = p.rgb[static_cast<std::size_t>(y * p.width + x)];
            if (y < sky_rows) {
                c = sky;
                continue;
            }
            unsigned char v[3];
            for (int k = 0; k < 3; ++k)
                v[k] = static_cast<unsigned char>(std::lround(std::clamp(
                    base[k] + 60 * std::sin(wave[k][0] * x + wave[k][1] * y + wave[k][2] * 40) + between(-12, 12), 0.0,
                    255.0)));
            c = PngRgb{v[0], v[1], v[2]};
        }
    return p;
}

struct Score {
    double mean = 0, floor = 0;
};

Score score(const SourcePicture &picture, const TileArt &art)
{
    std::vector<scorer::Lab> console;
    for (unsigned n = 0; n < 512; ++n)
        console.push_back(lab_of(shown(n)));
    std::map<std::uint32_t, double> nearest;
    Score s;
    for (std::size_t i = 0; i < picture.rgb.size(); ++i) {
        const PngRgb &c = picture.rgb[i];
        const scorer::Lab lab = lab_of(c);
        const std::uint32_t key = std::uint32_t{c.red} << 16 | std::uint32_t{c.green} << 8 | c.blue;
        auto found = nearest.find(key);
        if (found == nearest.end()) {
            double least = 1e9;
            for (const scorer::Lab &n : console)
                least = std::min(least, scorer::ciede2000(lab, n));
            found = nearest.emplace(key, least).first;
        }
        s.floor += found->second;
        const FitPalette &palette = art.palettes[art.pixels[i] / MD_PALETTE_COLOURS];
        const unsigned entry = art.pixels[i] % MD_PALETTE_COLOURS;
        s.mean += scorer::ciede2000(lab, console[entry == 0 ? palette.transparent : palette.colours.at(entry - 1)]);
    }
    s.mean /= static_cast<double>(picture.rgb.size());
    s.floor /= static_cast<double>(picture.rgb.size());
    return s;
}

// Whatever share of the picture the sky takes, the art needs more colours
// than four palettes hold: every palette is used and full, the sky's colour
// sharing one with art.
TEST(PalfitPalettesEarnTheirPlace, ASkyOfOneColourSharesAPaletteWithArt)
{
    const struct {
        unsigned seed;
        int sky_rows;
    } cases[] = {{5, 120}, {7, 120}, {9, 116}, {3, 104}};
    for (const auto &c : cases) {
        const SourcePicture p = sky_over_art(c.seed, c.sky_rows);
        TileArt art;
        fit_least_error(p, 4, 0, *dither_named("none"), art);
        const Score s = score(p, art);
        ASSERT_GT(s.mean, s.floor * 1.01) << "seed " << c.seed << ": the art fits; the case tests nothing";
        EXPECT_EQ(art.palettes.size(), 4U) << "seed " << c.seed << ": a palette left idle";
        for (std::size_t q = 0; q < art.palettes.size(); ++q)
            EXPECT_EQ(art.palettes[q].colours.size(), PALETTE_OPAQUE_COLOURS)
                << "seed " << c.seed << ": palette " << q << " short of colours";
    }
}

} // namespace
