// palfit's dithers on pictures made here: error diffusion keeps each pixel
// among colours near its source, while it still carries the error that
// makes a gradient's local mean follow the source's, pixel for pixel as the
// published weights give it on flat colours; the ordered dither's matrix;
// and what every dither gives each tile's pixels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ciede2000_scorer.h"
#include "colour_difference.h"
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

unsigned grey(unsigned level) { return level | level << 3 | level << 6; }

PngRgb shown_rgb(unsigned number)
{
    const MdColour md = console_colour(number);
    return PngRgb{md_level(MdLevels::Console, MdMode::Normal, md.red), md_level(MdLevels::Console, MdMode::Normal, md.green),
                  md_level(MdLevels::Console, MdMode::Normal, md.blue)};
}

unsigned shown_number_of(const TileArt &art, std::size_t i)
{
    const FitPalette &palette = art.palettes[art.pixels[i] / MD_PALETTE_COLOURS];
    const unsigned entry = art.pixels[i] % MD_PALETTE_COLOURS;
    return entry == 0 ? palette.transparent : palette.colours.at(entry - 1);
}

scorer::Lab scorer_lab(unsigned number)
{
    const MdColour md = console_colour(number);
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

// --- Error diffusion against a reference ---

Lab console_lab(unsigned number)
{
    const MdColour md = console_colour(number);
    return lab_of_srgb(md_level(MdLevels::Console, MdMode::Normal, md.red),
                       md_level(MdLevels::Console, MdMode::Normal, md.green),
                       md_level(MdLevels::Console, MdMode::Normal, md.blue));
}

double squared(const Lab &x, const Lab &y)
{
    return (x.l - y.l) * (x.l - y.l) + (x.a - y.a) * (x.a - y.a) + (x.b - y.b) * (x.b - y.b);
}

// Floyd and Steinberg's error diffusion as published, in L*a*b*: rows in
// serpentine order (the even rows rightward, the odd ones leftward), each
// opaque pixel the entry of its tile's palette nearest its source plus the
// error carried to it (each channel clipped at 16), the error passed on
// 7/16 ahead, 3/16 below behind, 5/16 below and 1/16 below ahead.
// `allowed` gives the entries that pixel i may show, a bit each, entry 1 in bit 0.
std::vector<unsigned char> floyd_steinberg(const SourcePicture &p, const std::vector<std::size_t> &palette_of_tile,
                                           const std::vector<FitPalette> &palettes,
                                           const std::function<unsigned(std::size_t i)> &allowed)
{
    const int width = p.width, height = p.height;
    std::vector<unsigned char> pixels(p.rgb.size(), 0);
    std::vector<Lab> carried(p.rgb.size(), Lab{0, 0, 0});
    const auto pass = [&](int x, int y, const Lab &error, double share) {
        if (x < 0 || x >= width || y >= height)
            return;
        Lab &to = carried[static_cast<std::size_t>(y * width + x)];
        to.l += error.l * share;
        to.a += error.a * share;
        to.b += error.b * share;
    };
    for (int y = 0; y < height; ++y) {
        const int ahead = y % 2 == 0 ? 1 : -1;
        for (int step = 0; step < width; ++step) {
            const int x = ahead > 0 ? step : width - 1 - step;
            const std::size_t i = static_cast<std::size_t>(y * width + x);
            const std::size_t palette = palette_of_tile[static_cast<std::size_t>(y / 8 * (width / 8) + x / 8)];
            const std::vector<unsigned> &colours = palettes[palette].colours;
            pixels[i] = static_cast<unsigned char>(palette * 16);
            if (!p.opaque[i] || colours.empty())
                continue;
            const Lab source = lab_of_srgb(p.rgb[i].red, p.rgb[i].green, p.rgb[i].blue);
            const Lab &c = carried[i];
            const Lab want{source.l + std::clamp(c.l, -16.0, 16.0), source.a + std::clamp(c.a, -16.0, 16.0),
                           source.b + std::clamp(c.b, -16.0, 16.0)};
            const unsigned may = allowed(i);
            std::size_t best = colours.size();
            for (std::size_t e = 0; e < colours.size(); ++e)
                if ((may >> e & 1U) != 0 &&
                    (best == colours.size() || squared(want, console_lab(colours[e])) < squared(want, console_lab(colours[best]))))
                    best = e;
            pixels[i] = static_cast<unsigned char>(palette * 16 + best + 1);
            const Lab shown = console_lab(colours[best]);
            const Lab error{want.l - shown.l, want.a - shown.a, want.b - shown.b};
            pass(x + ahead, y, error, 7.0 / 16);
            pass(x - ahead, y + 1, error, 3.0 / 16);
            pass(x, y + 1, error, 5.0 / 16);
            pass(x + ahead, y + 1, error, 1.0 / 16);
        }
    }
    return pixels;
}

struct FlatCase {
    const char *what;
    PngRgb source;
    std::vector<std::vector<unsigned>> palettes;  // a picture of 4 x 2 tiles, tile t using palette t % count
    std::size_t transparent_every;                // 0 for none
};

// Over a flat colour, among palette colours around it, every pixel diffusion
// gives is the reference's: the share and place of each colour, the weights,
// the serpentine order, the clipped error of each channel, each tile's own
// palette and the transparent pixels, which take entry 0 and carry nothing.
TEST(PalfitDiffusion, AFlatColourIsFloydSteinbergInSerpentineOrder)
{
    const std::vector<FlatCase> cases = {
        {"a grey between two greys", {124, 124, 124}, {{grey(2), grey(4)}}, 0},
        {"a grey between black and white, its error clipped", {128, 128, 128}, {{0x000, 0x1FF}}, 0},
        // Greys 16 above and below the middle of two palette greys: the clipped error decides.
        {"a grey the clipped error leaves just above the middle", {122, 122, 122}, {{grey(0), grey(5)}}, 0},
        {"a grey the clipped error leaves just below the middle", {106, 106, 106}, {{grey(1), grey(7)}}, 0},
        {"a brown between two browns", {158, 102, 70}, {{0x09C, 0x055}}, 0},
        {"a blue between two blues", {70, 100, 190}, {{0x159, 0x192}}, 0},
        {"a brown among tiles of two palettes", {158, 102, 70}, {{0x09C, 0x055}, {0x054, 0x09D}}, 0},
        {"a grey with holes", {124, 124, 124}, {{grey(2), grey(4)}, {grey(3), grey(4)}}, 7},
        // Just past a palette grey: the next one up is mixed in, not a farther one.
        {"a grey just past a palette grey", {120, 120, 120}, {{grey(3), grey(4), grey(6)}}, 0},
        // Just past a palette colour on the line to the next, in colour.
        {"an olive just past a palette olive", {118, 87, 0}, {{0x013, 0x014}}, 0},
        {"a red just past a palette red", {150, 52, 0}, {{0x00D, 0x00C}}, 0},
    };
    for (const FlatCase &c : cases) {
        SourcePicture p;
        p.width = 32;
        p.height = 16;
        p.rgb.assign(512, c.source);
        p.opaque.assign(512, 1);
        if (c.transparent_every > 0)
            for (std::size_t i = 0; i < p.opaque.size(); i += c.transparent_every)
                p.opaque[i] = 0;
        TileArt art;
        std::vector<std::size_t> palette_of_tile(8);
        for (const std::vector<unsigned> &colours : c.palettes)
            art.palettes.push_back(FitPalette{0x124, colours});
        for (std::size_t t = 0; t < palette_of_tile.size(); ++t)
            palette_of_tile[t] = t % c.palettes.size();
        shade_picture(p, palette_of_tile, *dither_named("diffusion"), art);
        const std::vector<unsigned char> want =
            floyd_steinberg(p, palette_of_tile, art.palettes, [](std::size_t) { return 0xFFFFU; });
        ASSERT_EQ(art.pixels.size(), want.size()) << c.what;
        std::size_t differ = 0, first = want.size();
        for (std::size_t i = 0; i < want.size(); ++i)
            if (art.pixels[i] != want[i]) {
                ++differ;
                first = std::min(first, i);
            }
        EXPECT_EQ(differ, 0U) << c.what << ": first at " << first % 32 << "," << first / 32;
    }
}

// A flat region mixes the colours around its source, while a pixel next to
// another colour (among its eight neighbours, transparent ones aside) shows
// only its nearest: a grey with regions of a lighter grey at the picture's
// edges and inside it, each near one palette grey and far from the others,
// diffused as the reference does with those choices.
TEST(PalfitDiffusion, OnlyAFlatRegionMixesTheColoursAroundIt)
{
    const PngRgb dark{124, 124, 124}, light{200, 200, 200};
    SourcePicture p;
    p.width = 32;
    p.height = 16;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 32; ++x) {
            // Regions at the edges, inside, a strip along the bottom and single pixels at the left.
            const bool inside = (x <= 5 && y >= 4 && y <= 9) || (x >= 10 && x <= 21 && y >= 2 && y <= 7) ||
                                (x >= 24 && y >= 11) || (x >= 8 && x <= 15 && y == 15) || (x == 0 && (y == 0 || y == 2 || y == 12 || y == 14));
            p.rgb.push_back(inside ? light : dark);
            p.opaque.push_back((y * 32 + x) % 11 == 3 ? 0 : 1);
        }
    TileArt art;
    art.palettes = {FitPalette{0, {grey(3), grey(4), grey(6)}}, FitPalette{0, {grey(6), grey(3), grey(4)}}};
    const std::vector<std::size_t> palette_of_tile{0, 1, 0, 1, 1, 0, 1, 0};
    shade_picture(p, palette_of_tile, *dither_named("diffusion"), art);
    const auto entry_of = [&](std::size_t i, unsigned colour) {
        const std::vector<unsigned> &colours = art.palettes[palette_of_tile[i / 32 / 8 * 4 + i % 32 / 8]].colours;
        return 1U << (std::find(colours.begin(), colours.end(), colour) - colours.begin());
    };
    const auto flat = [&](std::size_t i) {
        const int x = static_cast<int>(i % 32), y = static_cast<int>(i / 32);
        for (int ny = std::max(0, y - 1); ny <= std::min(15, y + 1); ++ny)
            for (int nx = std::max(0, x - 1); nx <= std::min(31, x + 1); ++nx) {
                const std::size_t n = static_cast<std::size_t>(ny * 32 + nx);
                if (p.opaque[n] && p.rgb[n].red != p.rgb[i].red)
                    return false;
            }
        return true;
    };
    const auto allowed = [&](std::size_t i) {
        const bool is_light = p.rgb[i].red == light.red;
        const unsigned nearest = entry_of(i, is_light ? grey(6) : grey(3));
        return flat(i) ? nearest | entry_of(i, grey(4)) : nearest;
    };
    const std::vector<unsigned char> want = floyd_steinberg(p, palette_of_tile, art.palettes, allowed);
    std::size_t differ = 0, first = want.size(), mixed = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (art.pixels[i] != want[i]) {
            ++differ;
            first = std::min(first, i);
        }
        mixed += p.opaque[i] && shown_number_of(art, i) == grey(4) ? 1 : 0;
    }
    EXPECT_EQ(differ, 0U) << "first at " << first % 32 << "," << first / 32;
    EXPECT_GT(mixed, 0U);
}

// The console colours by their CIEDE2000 from a source colour, nearest first.
std::vector<unsigned> by_difference(const PngRgb &source)
{
    std::vector<unsigned> numbers(512);
    for (unsigned n = 0; n < 512; ++n)
        numbers[n] = n;
    const scorer::Lab lab = scorer::lab_of(source.red, source.green, source.blue);
    std::stable_sort(numbers.begin(), numbers.end(), [&](unsigned x, unsigned y) {
        return scorer::ciede2000(lab, scorer_lab(x)) < scorer::ciede2000(lab, scorer_lab(y));
    });
    return numbers;
}

// Diffusion shows no colour far past the nearest: console colours farther
// from every pixel's source than its nearest by well over a console level's
// step, and than the undithered picture's farthest pixel, change no pixel
// when added to the palette, though the carried error reaches towards
// them; on flat colours and on grained ones.
TEST(PalfitDiffusion, ColoursFarPastTheNearestChangeNothing)
{
    std::mt19937 draw(7);
    const PngRgb sources[] = {{158, 102, 70}, {200, 90, 150}, {60, 170, 120}, {124, 124, 124}};
    for (const PngRgb &source : sources) {
        for (int grain : {0, 12}) {
            SourcePicture p;
            p.width = 32;
            p.height = 16;
            for (int i = 0; i < 512; ++i) {
                const auto jitter = [&](unsigned char v) {
                    return clamped(v + (grain > 0 ? static_cast<int>(draw() % (2 * grain + 1)) - grain : 0));
                };
                p.rgb.push_back(PngRgb{jitter(source.red), jitter(source.green), jitter(source.blue)});
                p.opaque.push_back(1);
            }
            const std::vector<unsigned> order = by_difference(source);
            const std::vector<unsigned> near(order.begin(), order.begin() + 3);
            // Each pixel's nearest among `near`, and the farthest of those.
            double largest = 0;
            std::vector<double> nearest(p.rgb.size());
            for (std::size_t i = 0; i < p.rgb.size(); ++i) {
                const scorer::Lab lab = scorer::lab_of(p.rgb[i].red, p.rgb[i].green, p.rgb[i].blue);
                nearest[i] = 1e9;
                for (unsigned n : near)
                    nearest[i] = std::min(nearest[i], scorer::ciede2000(lab, scorer_lab(n)));
                largest = std::max(largest, nearest[i]);
            }
            std::vector<unsigned> far;
            for (unsigned n : order) {
                bool is_far = far.size() < 12;
                for (std::size_t i = 0; i < p.rgb.size() && is_far; ++i) {
                    const double d = scorer::ciede2000(scorer::lab_of(p.rgb[i].red, p.rgb[i].green, p.rgb[i].blue), scorer_lab(n));
                    is_far = d > nearest[i] + 11 && d > largest + 1;
                }
                if (is_far)
                    far.push_back(n);
            }
            ASSERT_EQ(far.size(), 12U);
            TileArt few, more;
            few.palettes = {FitPalette{0, near}};
            more.palettes = {FitPalette{0, near}};
            more.palettes[0].colours.insert(more.palettes[0].colours.end(), far.begin(), far.end());
            shade_picture(p, std::vector<std::size_t>(8, 0), *dither_named("diffusion"), few);
            shade_picture(p, std::vector<std::size_t>(8, 0), *dither_named("diffusion"), more);
            std::size_t differ = 0;
            for (std::size_t i = 0; i < p.rgb.size(); ++i)
                differ += few.pixels[i] != more.pixels[i] ? 1 : 0;
            EXPECT_EQ(differ, 0U) << int{source.red} << "," << int{source.green} << "," << int{source.blue} << " grain " << grain;
        }
    }
}

// A grained region (no pixel flat) still mixes the palette colours within
// the picture's farthest difference: with one pixel of a colour the palette
// lacks, far from every entry, the region's mean L* shown is its source's.
TEST(PalfitDiffusion, AGrainedRegionMixesColoursWithinThePicturesFarthest)
{
    std::mt19937 draw(3);
    SourcePicture p;
    p.width = 32;
    p.height = 16;
    for (int i = 0; i < 512; ++i) {
        const auto v = static_cast<unsigned char>(118 + draw() % 11);
        p.rgb.push_back(PngRgb{v, v, v});
        p.opaque.push_back(1);
    }
    // Shown last (the bottom row runs leftward), so that its error goes nowhere.
    p.rgb[15 * 32] = PngRgb{255, 255, 0};
    TileArt art;
    art.palettes = {FitPalette{0, {grey(6), grey(3), grey(4)}}};
    shade_picture(p, std::vector<std::size_t>(8, 0), *dither_named("diffusion"), art);
    double source = 0, shown = 0;
    for (std::size_t i = 0; i < 512; ++i) {
        if (i == 15 * 32)
            continue;
        source += scorer::lab_of(p.rgb[i].red, p.rgb[i].green, p.rgb[i].blue).l / 511;
        shown += scorer_lab(shown_number_of(art, i)).l / 511;
    }
    const double undithered = scorer_lab(grey(3)).l;
    ASSERT_GT(source - undithered, 2.0);
    EXPECT_NEAR(shown, source, 0.3);
}

// --- What every dither gives each pixel ---

// Grained colours over 8 tiles, every fifth pixel transparent, the tiles
// sharing four palettes of 15, 3, no and 1 colours.
struct TiledPicture {
    SourcePicture picture;
    std::vector<std::size_t> palette_of_tile{0, 1, 2, 3, 3, 2, 1, 0};
    std::vector<FitPalette> palettes;
};

TiledPicture tiled_picture()
{
    std::mt19937 draw(38);
    TiledPicture t;
    SourcePicture &p = t.picture;
    p.width = 32;
    p.height = 16;
    for (std::size_t i = 0; i < 512; ++i) {
        const double x = static_cast<double>(i % 32), y = static_cast<double>(i / 32);
        p.rgb.push_back(PngRgb{clamped(40 + 6 * x + static_cast<double>(draw() % 40)), clamped(200 - 9 * y + static_cast<double>(draw() % 40)),
                               clamped(90 + 3 * (x + y) + static_cast<double>(draw() % 40))});
        p.opaque.push_back(i % 5 == 2 ? 0 : 1);
    }
    const std::size_t sizes[] = {15, 3, 0, 1};
    for (std::size_t size : sizes) {
        FitPalette palette{0x0E0, {}};
        while (palette.colours.size() < size)
            palette.colours.push_back(static_cast<unsigned>(draw() % 512));
        t.palettes.push_back(palette);
    }
    return t;
}

// Whatever the dither, each pixel takes its own tile's palette, a
// transparent pixel or one whose palette has no colour its entry 0, any
// other an entry that holds a colour; without dithering, the entry nearest
// its source by CIEDE2000.
TEST(PalfitDither, EachPixelTakesAnEntryOfItsOwnTilesPalette)
{
    const TiledPicture t = tiled_picture();
    const SourcePicture &p = t.picture;
    for (const DitherInfo &dither : DITHERS) {
        for (unsigned threads : {1U, 3U}) {
            TileArt art;
            art.palettes = t.palettes;
            FitControl control;
            control.threads = threads;
            shade_picture(p, t.palette_of_tile, dither, art, control);
            ASSERT_EQ(art.width, p.width) << dither.name;
            ASSERT_EQ(art.height, p.height) << dither.name;
            ASSERT_EQ(art.pixels.size(), p.rgb.size()) << dither.name;
            for (std::size_t i = 0; i < p.rgb.size(); ++i) {
                const std::size_t x = i % 32, y = i / 32;
                const std::size_t palette = t.palette_of_tile[y / 8 * 4 + x / 8];
                const std::vector<unsigned> &colours = t.palettes[palette].colours;
                const unsigned entry = art.pixels[i] % MD_PALETTE_COLOURS;
                ASSERT_EQ(art.pixels[i] / MD_PALETTE_COLOURS, palette) << dither.name << " at " << x << "," << y;
                if (p.opaque[i] == 0 || colours.empty()) {
                    ASSERT_EQ(entry, 0U) << dither.name << " at " << x << "," << y;
                    continue;
                }
                ASSERT_GE(entry, 1U) << dither.name << " at " << x << "," << y;
                ASSERT_LE(entry, colours.size()) << dither.name << " at " << x << "," << y;
                if (std::string(dither.name) != "none")
                    continue;
                const scorer::Lab source = scorer::lab_of(p.rgb[i].red, p.rgb[i].green, p.rgb[i].blue);
                double nearest = 1e9;
                for (unsigned n : colours)
                    nearest = std::min(nearest, scorer::ciede2000(source, scorer_lab(n)));
                ASSERT_LE(scorer::ciede2000(source, scorer_lab(colours[entry - 1])), nearest + 0.05)
                    << "at " << x << "," << y;
            }
        }
    }
}

// --- The ordered dither ---

// The share of the lighter of two palette greys that the ordered dither
// gives a flat grey, over one 4 x 4 block of a picture of 8 x 8.
int ordered_share(int value, unsigned low, unsigned high)
{
    SourcePicture p;
    p.width = p.height = 8;
    p.rgb.assign(64, PngRgb{clamped(value), clamped(value), clamped(value)});
    p.opaque.assign(64, 1);
    TileArt art;
    art.palettes.push_back(FitPalette{0, {low, high}});
    shade_picture(p, {0}, *dither_named("ordered"), art);
    int lighter = 0;
    for (std::size_t i = 0; i < 64; ++i)
        if (i % 8 < 4 && i / 8 < 4)
            lighter += art.pixels[i] == 2 ? 1 : 0;
    return lighter;
}

// The matrix's thresholds lie evenly either side of zero: greys as far
// above the one where the two palette greys are equally near as below it
// take shares of the lighter that add up to the whole block, for pairs of
// greys far and near.
TEST(PalfitDither, OrderedSharesAreEvenAboutTheMiddle)
{
    const unsigned pairs[][2] = {{grey(3), grey(4)}, {grey(0), grey(1)}, {grey(5), grey(7)}};
    for (const auto &pair : pairs) {
        const PngRgb low = shown_rgb(pair[0]), high = shown_rgb(pair[1]);
        const double middle_l = (scorer::lab_of(low.red, low.red, low.red).l + scorer::lab_of(high.red, high.red, high.red).l) / 2;
        // The first grey nearer the lighter.
        int first = low.red;
        while (scorer::lab_of(first, first, first).l < middle_l)
            ++first;
        int sum_of_shares = 0;
        for (int j = 0; j < 24; ++j) {
            const int below = first - 1 - j, above = first + j;
            if (below < 0 || above > 255)
                break;
            const int up = ordered_share(above, pair[0], pair[1]), down = ordered_share(below, pair[0], pair[1]);
            EXPECT_EQ(up + down, 16) << "greys " << above << " and " << below << " between " << int{low.red} << " and "
                                     << int{high.red};
            sum_of_shares += up;
        }
        EXPECT_GT(sum_of_shares, 0);
    }
}

} // namespace
