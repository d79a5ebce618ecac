// palfit's fit on pictures made here: how close its least-error path comes
// to the floor (each pixel its nearest console colour), the dithers'
// patterns, packing past the exact search's budget, and the prepared
// colour difference against the formula.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ciede2000_pairs.h"
#include "ciede2000_scorer.h"
#include "colour_difference.h"
#include "mdcolour.h"
#include "palette_packing.h"
#include "palfit_fit.h"

namespace {

constexpr double PI = 3.14159265358979323846;

// Draws from a fixed seed that every standard library gives alike.
class Draw {
public:
    explicit Draw(unsigned seed) : engine_(seed) {}
    unsigned below(unsigned n) { return static_cast<unsigned>(engine_() % n); }
    double unit() { return static_cast<double>(engine_()) / 4294967296.0; }
    double between(double low, double high) { return low + (high - low) * unit(); }

private:
    std::mt19937 engine_;
};

unsigned char clamped(double v) { return static_cast<unsigned char>(std::lround(std::clamp(v, 0.0, 255.0))); }

SourcePicture blank(int width, int height)
{
    SourcePicture p;
    p.width = width;
    p.height = height;
    p.rgb.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), PngRgb{0, 0, 0});
    p.opaque.assign(p.rgb.size(), 1);
    return p;
}

// Shaded discs with dark outlines on a gradient sky, their fills grained.
SourcePicture art_picture(unsigned seed)
{
    Draw draw(seed);
    SourcePicture p = blank(128, 96);
    double top[3], bottom[3];
    for (int k = 0; k < 3; ++k) {
        top[k] = draw.below(256);
        bottom[k] = draw.below(256);
    }
    for (int y = 0; y < p.height; ++y) {
        const double t = y / (p.height - 1.0);
        for (int x = 0; x < p.width; ++x)
            p.rgb[static_cast<std::size_t>(y * p.width + x)] =
                PngRgb{clamped(top[0] + (bottom[0] - top[0]) * t), clamped(top[1] + (bottom[1] - top[1]) * t),
                       clamped(top[2] + (bottom[2] - top[2]) * t)};
    }
    for (int disc = 0; disc < 12; ++disc) {
        const int cx = static_cast<int>(draw.below(128)), cy = static_cast<int>(draw.below(96));
        const int r = 8 + static_cast<int>(draw.below(20));
        const double base[3] = {double(draw.below(256)), double(draw.below(256)), double(draw.below(256))};
        for (int y = std::max(0, cy - r - 2); y < std::min(p.height, cy + r + 3); ++y) {
            for (int x = std::max(0, cx - r - 2); x < std::min(p.width, cx + r + 3); ++x) {
                const double d = std::hypot(x - cx, y - cy);
                PngRgb &c = p.rgb[static_cast<std::size_t>(y * p.width + x)];
                if (d <= r) {
                    const double shade = 0.55 + 0.45 * (1 - std::hypot(x - cx + r / 3.0, y - cy + r / 3.0) / (1.4 * r));
                    const double grain = draw.between(-10, 10);
                    c = PngRgb{clamped(base[0] * shade + 40 * (1 - shade) + grain),
                               clamped(base[1] * shade + 40 * (1 - shade) + grain),
                               clamped(base[2] * shade + 40 * (1 - shade) + grain)};
                } else if (d <= r + 1.5) {
                    c = PngRgb{20, 16, 24};
                }
            }
        }
    }
    return p;
}

// Slowly varying colour: sums of long waves.
SourcePicture smooth_picture(unsigned seed)
{
    Draw draw(seed);
    SourcePicture p = blank(128, 96);
    double wave[3][2][3], base[3];
    for (int k = 0; k < 3; ++k) {
        base[k] = draw.between(70, 190);
        for (int w = 0; w < 2; ++w) {
            wave[k][w][0] = draw.between(0.2, 1.0) * 2 * PI / p.width;
            wave[k][w][1] = draw.between(0.2, 1.0) * 2 * PI / p.height;
            wave[k][w][2] = draw.between(0, 6.3);
        }
    }
    for (int y = 0; y < p.height; ++y) {
        for (int x = 0; x < p.width; ++x) {
            double v[3];
            for (int k = 0; k < 3; ++k) {
                v[k] = base[k];
                for (const auto &w : wave[k])
                    v[k] += 45 * std::sin(w[0] * x + w[1] * y + w[2]);
            }
            p.rgb[static_cast<std::size_t>(y * p.width + x)] = PngRgb{clamped(v[0]), clamped(v[1]), clamped(v[2])};
        }
    }
    return p;
}

// A slow wave of hue under a strong grain.
SourcePicture noise_picture(unsigned seed)
{
    Draw draw(seed);
    SourcePicture p = blank(64, 64);
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            unsigned char v[3];
            for (int k = 0; k < 3; ++k)
                v[k] = clamped(128 + 100 * std::sin(x / 20.0 + k) + draw.between(-40, 40));
            p.rgb[static_cast<std::size_t>(y * p.width + x)] = PngRgb{v[0], v[1], v[2]};
        }
    return p;
}

PngRgb shown(unsigned number)
{
    const MdColour md = console_colour(number);
    return PngRgb{md_level(MdLevels::Console, MdMode::Normal, md.red),
                  md_level(MdLevels::Console, MdMode::Normal, md.green),
                  md_level(MdLevels::Console, MdMode::Normal, md.blue)};
}

scorer::Lab scorer_lab(const PngRgb &c) { return scorer::lab_of(c.red, c.green, c.blue); }

unsigned shown_number(const TileArt &art, std::size_t i)
{
    const FitPalette &p = art.palettes[art.pixels[i] / MD_PALETTE_COLOURS];
    const unsigned entry = art.pixels[i] % MD_PALETTE_COLOURS;
    return entry == 0 ? p.transparent : p.colours.at(entry - 1);
}

struct Score {
    double mean = 0, floor = 0;
};

// The scorer's mean CIEDE2000 of the opaque pixels, and the floor's.
Score score(const SourcePicture &picture, const TileArt &art)
{
    std::vector<scorer::Lab> console;
    for (unsigned n = 0; n < 512; ++n)
        console.push_back(scorer_lab(shown(n)));
    std::map<std::uint32_t, double> nearest;
    Score s;
    std::size_t opaque = 0;
    for (std::size_t i = 0; i < picture.rgb.size(); ++i) {
        if (!picture.opaque[i])
            continue;
        const PngRgb &c = picture.rgb[i];
        const scorer::Lab lab = scorer_lab(c);
        const std::uint32_t key = std::uint32_t{c.red} << 16 | std::uint32_t{c.green} << 8 | c.blue;
        auto found = nearest.find(key);
        if (found == nearest.end()) {
            // The nearest lies within two levels of each component's nearest.
            const unsigned char value[3] = {c.red, c.green, c.blue};
            int centre[3];
            for (int k = 0; k < 3; ++k)
                centre[k] = static_cast<int>(md_nearest_component(MdLevels::Console, value[k]));
            double least = 1e9;
            for (int b = std::max(0, centre[2] - 2); b <= std::min(7, centre[2] + 2); ++b)
                for (int g = std::max(0, centre[1] - 2); g <= std::min(7, centre[1] + 2); ++g)
                    for (int r = std::max(0, centre[0] - 2); r <= std::min(7, centre[0] + 2); ++r)
                        least = std::min(least,
                                         scorer::ciede2000(lab, console[static_cast<unsigned>(r | g << 3 | b << 6)]));
            found = nearest.emplace(key, least).first;
        }
        s.floor += found->second;
        s.mean += scorer::ciede2000(lab, console[shown_number(art, i)]);
        ++opaque;
    }
    s.mean /= static_cast<double>(opaque);
    s.floor /= static_cast<double>(opaque);
    return s;
}

TileArt fitted(const SourcePicture &picture, std::size_t palettes = 4, const char *dither = "none")
{
    TileArt art;
    fit_least_error(picture, palettes, 0, *dither_named(dither), art);
    return art;
}

// --- The least error ---

struct QualityCase {
    const char *name;
    std::function<SourcePicture()> make;
    double today;    // the mean this fit reached when the test was written
    double of_floor; // the bench's figure, as a multiple of the floor
};

TEST(PalfitQuality, MeanDifferenceHeldNearTodaysAndTheFloor)
{
    const QualityCase cases[] = {
        {"art", [] { return art_picture(3); }, 4.4518, 1.10},
        {"smooth", [] { return smooth_picture(4); }, 4.1073, 1.10},
        {"noise", [] { return noise_picture(5); }, 4.9684, 1.77},
    };
    for (const QualityCase &c : cases) {
        const SourcePicture picture = c.make();
        const Score s = score(picture, fitted(picture));
        EXPECT_LE(s.mean, c.today * 1.0005) << c.name << ": the floor is " << s.floor;
        EXPECT_LE(s.mean, c.of_floor * s.floor) << c.name;
    }
}

// Tiles of one colour each, their nearest console colours 60 at most: four
// palettes hold every one, so each pixel shows its nearest.
TEST(PalfitQuality, OneColourATileComesBackAtTheFloor)
{
    Draw draw(11);
    std::vector<PngRgb> centres;
    std::set<unsigned> taken;
    while (centres.size() < 56) {
        const unsigned n = draw.below(512);
        if (taken.insert(n).second)
            centres.push_back(shown(n));
    }
    SourcePicture p = blank(160, 96);
    for (int ty = 0; ty < p.height / TILE_SIDE; ++ty)
        for (int tx = 0; tx < p.width / TILE_SIDE; ++tx) {
            const PngRgb &centre = centres[draw.below(static_cast<unsigned>(centres.size()))];
            const auto off = [&](unsigned char v) { return clamped(v + draw.between(-3, 3)); };
            const PngRgb colour{off(centre.red), off(centre.green), off(centre.blue)};
            for (int y = 0; y < TILE_SIDE; ++y)
                for (int x = 0; x < TILE_SIDE; ++x)
                    p.rgb[static_cast<std::size_t>((ty * TILE_SIDE + y) * p.width + tx * TILE_SIDE + x)] = colour;
        }
    const Score s = score(p, fitted(p));
    EXPECT_LE(s.mean, s.floor * 1.001 + 1e-9);
}

// Random pictures of 8 x 56 pixels in 16 colours: every palette of the
// output is used by a tile, none repeats another, and a palette of fewer
// than 15 colours leaves no pixel of its tiles short of its nearest colour,
// which it could otherwise take.
TEST(PalfitQuality, EveryPaletteUsedNoneRepeatedNoneShort)
{
    Draw draw(34);
    std::size_t short_palettes = 0;
    for (int trial = 0; trial < 40; ++trial) {
        SourcePicture p = blank(8, 56);
        PngRgb colours[16];
        for (PngRgb &c : colours)
            c = PngRgb{static_cast<unsigned char>(draw.below(256)), static_cast<unsigned char>(draw.below(256)),
                       static_cast<unsigned char>(draw.below(256))};
        for (PngRgb &c : p.rgb)
            c = colours[draw.below(16)];
        const TileArt art = fitted(p);
        std::vector<std::size_t> tiles_of(art.palettes.size(), 0);
        for (int t = 0; t < 7; ++t)
            ++tiles_of[art.pixels[static_cast<std::size_t>(t * 64)] / MD_PALETTE_COLOURS];
        for (std::size_t q = 0; q < art.palettes.size(); ++q) {
            EXPECT_GT(tiles_of[q], 0U) << "trial " << trial << ": palette " << q << " unused";
            std::vector<unsigned> mine = art.palettes[q].colours;
            std::sort(mine.begin(), mine.end());
            for (std::size_t o = 0; o < q; ++o) {
                std::vector<unsigned> other = art.palettes[o].colours;
                std::sort(other.begin(), other.end());
                EXPECT_NE(mine, other) << "trial " << trial << ": palettes " << o << " and " << q << " alike";
            }
            if (mine.size() >= PALETTE_OPAQUE_COLOURS)
                continue;
            ++short_palettes;
            for (std::size_t i = 0; i < p.rgb.size(); ++i) {
                if (art.pixels[i] / MD_PALETTE_COLOURS != q)
                    continue;
                const scorer::Lab lab = scorer_lab(p.rgb[i]);
                double nearest = 1e9;
                for (unsigned n = 0; n < 512; ++n)
                    nearest = std::min(nearest, scorer::ciede2000(lab, scorer_lab(shown(n))));
                ASSERT_LE(scorer::ciede2000(lab, scorer_lab(shown(shown_number(art, i)))), nearest + 0.25)
                    << "trial " << trial << ": palette " << q << " of " << mine.size() << " colours";
            }
        }
    }
    EXPECT_GT(short_palettes, 0U) << "no palette was short of colours: that check went untried";
}

// White is a console level of its own: it stays white, in art among other
// colours as alone.
TEST(PalfitQuality, WhiteStaysWhite)
{
    SourcePicture p = art_picture(3);
    for (int y = 20; y < 44; ++y)
        for (int x = 40; x < 72; ++x)
            if ((x - 56) * (x - 56) / 2 + (y - 32) * (y - 32) < 130)
                p.rgb[static_cast<std::size_t>(y * p.width + x)] = PngRgb{255, 255, 255};
    for (std::size_t palettes : {1, 4}) {
        const TileArt art = fitted(p, palettes);
        std::size_t white = 0, kept = 0;
        for (std::size_t i = 0; i < p.rgb.size(); ++i) {
            if (p.rgb[i].red == 255 && p.rgb[i].green == 255 && p.rgb[i].blue == 255) {
                ++white;
                kept += shown_number(art, i) == 511 ? 1 : 0;
            }
        }
        ASSERT_GT(white, 300U);
        EXPECT_EQ(kept, white) << palettes << " palettes";
    }
}

// The output is the same for any count of threads, with every dither.
TEST(PalfitQuality, TheSameArtOnAnyCountOfThreads)
{
    SourcePicture p = art_picture(8);
    for (std::size_t i = 0; i < p.rgb.size(); i += 97)
        p.opaque[i] = 0;
    for (const DitherInfo &dither : DITHERS) {
        TileArt one;
        fit_least_error(p, 4, 0, dither, one, FitControl{1, nullptr});
        for (unsigned threads : {2U, 3U, 8U}) {
            TileArt many;
            std::vector<double> told;
            fit_least_error(p, 4, 0, dither, many, FitControl{threads, [&told](double done) { told.push_back(done); }});
            EXPECT_EQ(many.pixels, one.pixels) << dither.name << " on " << threads << " threads";
            ASSERT_EQ(many.palettes.size(), one.palettes.size()) << dither.name << " on " << threads << " threads";
            for (std::size_t q = 0; q < one.palettes.size(); ++q)
                EXPECT_EQ(many.palettes[q].colours, one.palettes[q].colours) << dither.name << ", palette " << q;
            ASSERT_FALSE(told.empty());
            EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
            EXPECT_EQ(told.back(), 1.0);
        }
    }
}

// --- Small pictures whose best answer is known ---

// A picture of 8 x 8 tiles, each tile's pixels in turn from its list of
// console colours, `count` pixels of each; pixels past the list transparent.
struct TileColours {
    std::vector<unsigned> colours;
    std::vector<int> count;  // pixels of each colour; 4 where left out
};

SourcePicture tiles_of(const std::vector<TileColours> &tiles)
{
    SourcePicture p = blank(TILE_SIDE * static_cast<int>(tiles.size()), TILE_SIDE);
    std::fill(p.opaque.begin(), p.opaque.end(), 0);
    for (std::size_t t = 0; t < tiles.size(); ++t) {
        std::size_t at = 0;
        for (std::size_t k = 0; k < tiles[t].colours.size(); ++k) {
            const int count = k < tiles[t].count.size() ? tiles[t].count[k] : 4;
            for (int n = 0; n < count; ++n, ++at) {
                const std::size_t i = at / TILE_SIDE * static_cast<std::size_t>(p.width) + t * TILE_SIDE + at % TILE_SIDE;
                p.rgb[i] = shown(tiles[t].colours[k]);
                p.opaque[i] = 1;
            }
        }
    }
    return p;
}

std::vector<unsigned> numbers(unsigned first, unsigned count, unsigned step)
{
    std::vector<unsigned> out;
    for (unsigned k = 0; k < count; ++k)
        out.push_back((first + k * step) % 512);
    return out;
}

// The least difference of a console colour from the others of a list.
double nearest_other(const std::vector<unsigned> &colours, std::size_t k)
{
    double least = 1e9;
    for (std::size_t o = 0; o < colours.size(); ++o)
        if (o != k)
            least = std::min(least, scorer::ciede2000(scorer_lab(shown(colours[k])), scorer_lab(shown(colours[o]))));
    return least;
}

// Tiles of console colours that some grouping into the palettes allowed
// shows exactly: each pixel comes back as it was, on every dither, in no
// more palettes than allowed, each palette used.
TEST(PalfitKnownAnswers, ColoursThatFitThePalettesComeBackExactly)
{
    struct Case {
        const char *name;
        std::vector<TileColours> tiles;
        std::size_t palettes;
    };
    const std::vector<unsigned> fifteen = numbers(3, 15, 37), other = numbers(200, 12, 41);
    const std::vector<unsigned> first_ten(fifteen.begin(), fifteen.begin() + 10), last_ten(fifteen.begin() + 5, fifteen.end());
    const Case cases[] = {
        {"one tile of 15 in one palette", {{fifteen, {}}}, 1},
        {"two tiles sharing five, and one apart, in four", {{first_ten, {}}, {other, {}}, {last_ten, {}}}, 4},
        {"one colour a tile, a tile transparent, in one", {{{0}, {64}}, {{}, {}}, {{511}, {64}}, {{7}, {3}}}, 1},
        {"white, black and a grey", {{{511, 0, 0x124}, {30, 30, 4}}}, 1},
    };
    for (const Case &c : cases) {
        const SourcePicture p = tiles_of(c.tiles);
        for (const DitherInfo &dither : DITHERS) {
            TileArt art;
            fit_least_error(p, c.palettes, 0, dither, art);
            ASSERT_LE(art.palettes.size(), c.palettes) << c.name;
            std::vector<bool> used(art.palettes.size(), false);
            for (std::size_t i = 0; i < p.rgb.size(); ++i) {
                ASSERT_LT(art.pixels[i] / MD_PALETTE_COLOURS, art.palettes.size()) << c.name;
                if (!p.opaque[i]) {
                    ASSERT_EQ(art.pixels[i] % MD_PALETTE_COLOURS, 0) << c.name << ", pixel " << i;
                    continue;
                }
                used[art.pixels[i] / MD_PALETTE_COLOURS] = true;
                const PngRgb shown_colour = shown(shown_number(art, i));
                ASSERT_TRUE(shown_colour.red == p.rgb[i].red && shown_colour.green == p.rgb[i].green &&
                            shown_colour.blue == p.rgb[i].blue)
                    << c.name << ", " << dither.name << ", pixel " << i;
            }
            EXPECT_EQ(std::count(used.begin(), used.end(), false), 0) << c.name << ": a palette no pixel shows";
        }
    }
}

// One tile of 16 console colours in one palette: the best is to leave out
// the colour that costs least to show as its nearest other, a colour of
// one pixel; every other pixel comes back as it was.
TEST(PalfitKnownAnswers, SixteenColoursInOnePaletteLoseTheCheapest)
{
    for (unsigned first : {5U, 70U, 300U}) {
        const std::vector<unsigned> colours = numbers(first, 16, 29);
        for (std::size_t lone = 0; lone < colours.size(); lone += 5) {
            std::vector<int> count(16, 4);
            count[lone] = 1;
            const SourcePicture p = tiles_of({{colours, count}});
            const TileArt art = fitted(p, 1);
            const Score s = score(p, art);
            const double opaque = 61;
            EXPECT_LE(s.mean, nearest_other(colours, lone) / opaque + 1e-9) << "from " << first << ", lone " << lone;
            std::size_t exact = 0;
            for (std::size_t i = 0; i < p.rgb.size(); ++i) {
                if (!p.opaque[i])
                    continue;
                const PngRgb c = shown(shown_number(art, i));
                exact += c.red == p.rgb[i].red && c.green == p.rgb[i].green && c.blue == p.rgb[i].blue ? 1 : 0;
            }
            EXPECT_EQ(exact, 60U) << "from " << first << ", lone " << lone;
        }
    }
}

// Single pixels whose nearest console colour is not the nearest of the
// coarser colour the palettes are chosen on: a palette with room takes
// each one's own nearest, so that the tile comes back at the floor.
TEST(PalfitKnownAnswers, ALonePixelWithRoomShowsItsNearest)
{
    const PngRgb lone[] = {{0, 35, 44}, {0, 140, 187}, {3, 84, 99}, {0, 63, 44}, {6, 147, 132}};
    for (std::size_t palettes : {1, 4}) {
        SourcePicture p = blank(16, 8);
        std::fill(p.rgb.begin(), p.rgb.end(), shown(0x124));
        for (std::size_t k = 0; k < std::size(lone); ++k)
            p.rgb[k * 9] = lone[k];
        const Score s = score(p, fitted(p, palettes));
        EXPECT_LE(s.mean, s.floor + 1e-9) << palettes << " palettes";
    }
}

// Each palette of the fits shows the transparent colour given in entry 0,
// and a transparent pixel takes entry 0 of its tile's palette.
TEST(PalfitKnownAnswers, EntryZeroIsTheTransparentColourGiven)
{
    SourcePicture p = art_picture(12);
    p = SourcePicture{32, 16, std::vector<PngRgb>(p.rgb.begin(), p.rgb.begin() + 512), std::vector<unsigned char>(512, 1)};
    for (std::size_t i = 0; i < p.rgb.size(); i += 7)
        p.opaque[i] = 0;
    for (unsigned transparent : {0U, 0x124U, 511U}) {
        TileArt least;
        fit_least_error(p, 4, transparent, DITHERS[0], least);
        TileArt exact;
        bool fewest = false;
        SourcePicture few = tiles_of({{numbers(1, 6, 3), {}}, {numbers(9, 15, 5), {}}, {numbers(9, 3, 5), {}}});
        ASSERT_TRUE(fit_exact(few, ColourReading{MdRule::Nearest, MdLevels::Console}, 4, transparent, exact, fewest));
        for (const TileArt *art : {&least, &exact}) {
            ASSERT_FALSE(art->palettes.empty());
            for (const FitPalette &palette : art->palettes)
                EXPECT_EQ(palette.transparent, transparent);
        }
        for (std::size_t i = 0; i < p.rgb.size(); ++i) {
            if (!p.opaque[i]) {
                ASSERT_EQ(least.pixels[i] % MD_PALETTE_COLOURS, 0) << i;
            }
        }
        for (std::size_t i = 0; i < few.rgb.size(); ++i) {
            if (!few.opaque[i]) {
                ASSERT_EQ(exact.pixels[i] % MD_PALETTE_COLOURS, 0) << "exact, " << i;
            }
        }
    }
}

// --- Dithers ---

// A flat picture in one palette of two greys.
TileArt shaded_flat(unsigned char value, unsigned low, unsigned high, const char *dither, SourcePicture &p)
{
    p = blank(64, 64);
    std::fill(p.rgb.begin(), p.rgb.end(), PngRgb{value, value, value});
    TileArt art;
    art.palettes.push_back(FitPalette{0, {low, high}});
    shade_picture(p, std::vector<std::size_t>(64, 0), *dither_named(dither), art);
    return art;
}

unsigned grey(unsigned level) { return level | level << 3 | level << 6; }

// The ordered dither on a flat grey between two palette greys: the lighter
// grey's share grows with the source, and the pixels that take it are the
// highest thresholds of the 4 x 4 Bayer matrix, its pattern repeating over
// the whole picture; at the middle it is the matrix's checkerboard.
TEST(PalfitDither, OrderedGivesTheBayerPatternBetweenTwoColours)
{
    static const int bayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
    const unsigned low = grey(3), high = grey(4); // 116 and 144 on the screen
    // The grey whose L* lies halfway between the two.
    const double low_l = scorer::lab_of(116, 116, 116).l, high_l = scorer::lab_of(144, 144, 144).l;
    int middle = 116;
    while (scorer::lab_of(middle + 1, middle + 1, middle + 1).l <= (low_l + high_l) / 2)
        ++middle;
    int previous_share = -1, first_share = -1;
    std::set<int> shares;
    for (int value = 100; value <= 160; ++value) {
        SourcePicture p;
        const TileArt art = shaded_flat(static_cast<unsigned char>(value), low, high, "ordered", p);
        int lighter = 0;
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                lighter += shown_number(art, static_cast<std::size_t>(y * p.width + x)) == high ? 1 : 0;
        for (std::size_t i = 0; i < p.rgb.size(); ++i) {
            const std::size_t x = i % static_cast<std::size_t>(p.width), y = i / static_cast<std::size_t>(p.width);
            const bool expect_high = bayer[y % 4][x % 4] >= 16 - lighter;
            ASSERT_EQ(shown_number(art, i), expect_high ? high : low) << "grey " << value << " at " << x << "," << y;
        }
        EXPECT_GE(lighter, previous_share) << "grey " << value;
        shares.insert(lighter);
        if (first_share < 0)
            first_share = lighter;
        previous_share = lighter;
        if (value == middle || value == middle + 1) {
            EXPECT_NEAR(lighter, 8, 1) << "grey " << value;
        }
    }
    EXPECT_EQ(first_share, 0);
    EXPECT_EQ(previous_share, 16);
    // Sixteen thresholds, each its own: every share from none to all is met.
    EXPECT_EQ(shares.size(), 17U);
    SourcePicture p;
    const TileArt at_middle = shaded_flat(static_cast<unsigned char>(middle), low, high, "ordered", p);
    int checker = 0;
    for (std::size_t i = 0; i < p.rgb.size(); ++i)
        checker += (shown_number(at_middle, i) == high) == ((i % 64 + i / 64) % 2 == 1) ? 1 : 0;
    EXPECT_TRUE(checker == 4096 || checker == 0) << checker;
}

// Error diffusion keeps a flat region's mean: over a flat grey between two
// palette greys, the mean L* shown equals the source's.
TEST(PalfitDither, DiffusionKeepsAFlatRegionsMean)
{
    for (unsigned char value : {92, 100, 109, 118, 124, 132, 139}) {
        SourcePicture p;
        const TileArt art = shaded_flat(value, grey(2), grey(4), "diffusion", p);
        double sum = 0;
        std::size_t count = 0;
        // The first rows and columns, where the carried error builds up, left out.
        for (int y = 4; y < p.height; ++y)
            for (int x = 4; x < p.width - 4; ++x) {
                sum += scorer_lab(shown(shown_number(art, static_cast<std::size_t>(y * p.width + x)))).l;
                ++count;
            }
        EXPECT_NEAR(sum / static_cast<double>(count), scorer::lab_of(value, value, value).l, 0.12) << int{value};
    }
}

// The same in colour: over a flat colour among palette colours around it,
// the mean L*, a* and b* shown each equal the source's.
TEST(PalfitDither, DiffusionKeepsAFlatRegionsMeanColour)
{
    const std::vector<unsigned> around = {0x09B, 0x0DC, 0x11A, 0x0DA, 0x0DB, 0x124, 0x0E4, 0x123, 0x11B, 0x09C, 0x0DD, 0x163};
    const PngRgb sources[] = {{128, 124, 118}, {122, 126, 130}, {136, 128, 120}, {118, 122, 116}, {130, 132, 140}};
    for (const PngRgb &source : sources) {
        SourcePicture p = blank(64, 64);
        std::fill(p.rgb.begin(), p.rgb.end(), source);
        TileArt art;
        art.palettes.push_back(FitPalette{0, around});
        shade_picture(p, std::vector<std::size_t>(64, 0), *dither_named("diffusion"), art);
        double sum[3] = {0, 0, 0};
        std::size_t count = 0;
        for (int y = 4; y < p.height; ++y)
            for (int x = 4; x < p.width - 4; ++x) {
                const scorer::Lab lab = scorer_lab(shown(shown_number(art, static_cast<std::size_t>(y * p.width + x))));
                sum[0] += lab.l;
                sum[1] += lab.a;
                sum[2] += lab.b;
                ++count;
            }
        const scorer::Lab want = scorer_lab(source);
        const double n = static_cast<double>(count);
        const std::string what = std::to_string(source.red) + "," + std::to_string(source.green) + "," + std::to_string(source.blue);
        EXPECT_NEAR(sum[0] / n, want.l, 0.15) << what;
        EXPECT_NEAR(sum[1] / n, want.a, 0.15) << what;
        EXPECT_NEAR(sum[2] / n, want.b, 0.15) << what;
    }
}

// --- Packing past the exact search's budget ---

void expect_holds_every_set(const std::vector<ColourSet> &sets, const Packing &packing)
{
    ASSERT_EQ(packing.palette_of.size(), sets.size());
    for (std::size_t p = 0; p < packing.palettes.size(); ++p)
        EXPECT_NE(std::find(packing.palette_of.begin(), packing.palette_of.end(), p), packing.palette_of.end())
            << "palette " << p << " holds no set";
    for (const ColourSet &p : packing.palettes)
        EXPECT_LE(p.count(), 15U);
    for (std::size_t i = 0; i < sets.size(); ++i)
        ASSERT_TRUE((sets[i] & ~packing.palettes.at(packing.palette_of[i])).none()) << "set " << i;
}

// Sets of `per_set` colours, each drawn from one of k hidden palettes of 15.
std::vector<ColourSet> hidden_sets(Draw &draw, std::size_t k, std::size_t count, std::size_t per_set)
{
    std::vector<unsigned> colours(512);
    for (unsigned c = 0; c < 512; ++c)
        colours[c] = c;
    for (unsigned c = 511; c > 0; --c)
        std::swap(colours[c], colours[draw.below(c + 1)]);
    std::vector<ColourSet> sets;
    while (sets.size() < count) {
        const std::size_t palette = draw.below(static_cast<unsigned>(k));
        ColourSet s;
        while (s.count() < per_set)
            s.set(colours[palette * 15 + draw.below(15)]);
        sets.push_back(s);
    }
    return sets;
}

TEST(PalettePackingBudget, ManyDistinctSetsPackedWholeWithinTheirPalettes)
{
    Draw draw(35);
    for (int trial = 0; trial < 6; ++trial) {
        const std::vector<ColourSet> sets = hidden_sets(draw, 3, 90, 3);
        ColourSet all;
        for (const ColourSet &s : sets)
            all |= s;
        Packing packing;
        ASSERT_TRUE(pack_colour_sets(sets, 4, 15, packing)) << "trial " << trial;
        expect_holds_every_set(sets, packing);
        EXPECT_LE(packing.palettes.size(), 3U) << "trial " << trial;
        // Past the budget nothing is proven but what the count of colours
        // shows, and that is claimed.
        EXPECT_EQ(packing.fewest, packing.palettes.size() == (all.count() + 14) / 15) << "trial " << trial;
    }
}

// Sets that differ only in colours far apart within the 512 are told apart
// when repeated sets are counted once: each is held by its palette.
TEST(PalettePackingBudget, DistinctSetsAreNotTakenForRepeats)
{
    std::vector<ColourSet> sets;
    for (unsigned c : {0U, 63U, 64U, 127U, 448U, 511U}) {
        ColourSet s;
        s.set(c);
        sets.push_back(s);
        sets.push_back(s);
    }
    Packing packing;
    ASSERT_TRUE(pack_colour_sets(sets, 4, 15, packing));
    expect_holds_every_set(sets, packing);
    EXPECT_EQ(packing.palettes.size(), 1U);
}

// Sets drawn from k palettes come back in at most k, however many distinct
// sets there are: well past the exact search's budget too.
TEST(PalettePackingBudget, SetsFromKPalettesPackedInK)
{
    struct Kind {
        std::size_t k, count, per_set;
    };
    const Kind kinds[] = {{2, 60, 3}, {3, 90, 3}, {3, 120, 4}, {4, 120, 3}, {4, 160, 5}};
    Draw draw(36);
    for (const Kind &kind : kinds) {
        for (int trial = 0; trial < 4; ++trial) {
            const std::vector<ColourSet> sets = hidden_sets(draw, kind.k, kind.count, kind.per_set);
            Packing packing;
            ASSERT_TRUE(pack_colour_sets(sets, 4, 15, packing)) << kind.k << " palettes, trial " << trial;
            expect_holds_every_set(sets, packing);
            EXPECT_LE(packing.palettes.size(), kind.k)
                << kind.count << " sets of " << kind.per_set << ", trial " << trial;
        }
    }
}

// Pictures of 90 tiles of 3 colours, drawn from 3 palettes of 15: exact, in 3.
TEST(PalettePackingBudget, PicturesFromThreePalettesComeBackExactInThree)
{
    Draw draw(37);
    for (int trial = 0; trial < 8; ++trial) {
        std::vector<std::vector<PngRgb>> hidden(3);
        std::set<unsigned> taken;
        for (std::vector<PngRgb> &palette : hidden)
            while (palette.size() < 15) {
                const unsigned n = draw.below(512);
                if (taken.insert(n).second)
                    palette.push_back(shown(n));
            }
        SourcePicture p = blank(80, 72);
        for (int t = 0; t < 90; ++t) {
            const std::vector<PngRgb> &palette = hidden[draw.below(3)];
            const PngRgb colours[3] = {palette[draw.below(15)], palette[draw.below(15)], palette[draw.below(15)]};
            for (int y = 0; y < TILE_SIDE; ++y)
                for (int x = 0; x < TILE_SIDE; ++x)
                    p.rgb[static_cast<std::size_t>((t / 10 * TILE_SIDE + y) * p.width + t % 10 * TILE_SIDE + x)] =
                        colours[(x + y) % 3];
        }
        TileArt art;
        bool fewest = false;
        ASSERT_TRUE(fit_exact(p, ColourReading{MdRule::Nearest, MdLevels::Console}, 4, 0, art, fewest));
        EXPECT_LE(art.palettes.size(), 3U) << "trial " << trial;
        for (std::size_t i = 0; i < p.rgb.size(); ++i) {
            const PngRgb c = shown(shown_number(art, i));
            ASSERT_TRUE(c.red == p.rgb[i].red && c.green == p.rgb[i].green && c.blue == p.rgb[i].blue) << "pixel " << i;
        }
    }
}

// --- The prepared CIEDE2000 ---

double prepared(const Lab &x, const Lab &y) { return ciede2000_near(lab_point(x), lab_point(y)); }

// The published pairs test the hue's wrap at 0 and 180 degrees, greys, and
// the blue region where the rotation term is at its largest.
TEST(PreparedCiede2000, StaysNearThePublishedPairs)
{
    for (std::size_t i = 0; i < std::size(kSharmaPairs); ++i) {
        const PublishedPair &p = kSharmaPairs[i];
        const Lab x{p.l1, p.a1, p.b1}, y{p.l2, p.a2, p.b2};
        const double within = 0.002 + 0.0035 * p.difference;
        EXPECT_NEAR(prepared(x, y), p.difference, within) << "pair " << i + 1;
        EXPECT_NEAR(prepared(y, x), p.difference, within) << "pair " << i + 1 << ", turned round";
    }
}

// Every two console colours as the screen shows them: the prepared form
// against the formula, largest difference bounded where the nearest colour
// is chosen (pairs within 10 of each other), as in the blue region where the
// rotation term counts most, and the mean over all pairs.
TEST(PreparedCiede2000, StaysNearTheFormulaOnEveryTwoConsoleColours)
{
    std::vector<Lab> lab;
    for (unsigned n = 0; n < 512; ++n) {
        const PngRgb c = shown(n);
        lab.push_back(lab_of_srgb(c.red, c.green, c.blue));
    }
    double near_largest = 0, blue_largest = 0, sum = 0;
    std::size_t blue_pairs = 0;
    for (unsigned x = 0; x < 512; ++x)
        for (unsigned y = 0; y < 512; ++y) {
            const double exact = ciede2000(lab[x], lab[y]), off = std::fabs(prepared(lab[x], lab[y]) - exact);
            sum += off;
            if (exact >= 10)
                continue;
            near_largest = std::max(near_largest, off);
            const LabPoint px = lab_point(lab[x]), py = lab_point(lab[y]);
            if (px.hue > 250 && px.hue < 300 && py.hue > 250 && py.hue < 300 && px.chroma > 20 && py.chroma > 20) {
                ++blue_pairs;
                blue_largest = std::max(blue_largest, off);
            }
        }
    ASSERT_GT(blue_pairs, 100U);
    EXPECT_LT(near_largest, 0.3);
    EXPECT_LT(blue_largest, 0.2);
    EXPECT_LT(sum / 512 / 512, 0.09);
}

} // namespace
