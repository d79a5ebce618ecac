// palfit's fit, step by step, where each step has one right answer: console
// numbers, each rule's reading, the exact fit's palettes and entries, the
// nearest console colour of each source colour, the nearest entry of a
// palette, a short palette's top-up, and which palettes the least-error fit
// keeps. Each is checked against a brute force here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "colour_difference.h"
#include "mdcolour.h"
#include "palfit_fit.h"

namespace {

class Draw {
public:
    explicit Draw(unsigned seed) : engine_(seed) {}
    unsigned below(unsigned n) { return static_cast<unsigned>(engine_() % n); }
    unsigned char byte() { return static_cast<unsigned char>(below(256)); }

private:
    std::mt19937 engine_;
};

// A picture of `across` x `down` tiles, every pixel opaque black.
SourcePicture blank_tiles(int across, int down)
{
    SourcePicture p;
    p.width = across * TILE_SIDE;
    p.height = down * TILE_SIDE;
    p.rgb.assign(static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height), PngRgb{0, 0, 0});
    p.opaque.assign(p.rgb.size(), 1);
    return p;
}

// The pixel offsets of tile t, row by row.
std::vector<std::size_t> tile_pixels(const SourcePicture &p, std::size_t t)
{
    const std::size_t across = static_cast<std::size_t>(p.width / TILE_SIDE);
    const std::size_t x0 = t % across * TILE_SIDE, y0 = t / across * TILE_SIDE;
    std::vector<std::size_t> out;
    for (std::size_t y = y0; y < y0 + TILE_SIDE; ++y)
        for (std::size_t x = x0; x < x0 + TILE_SIDE; ++x)
            out.push_back(y * static_cast<std::size_t>(p.width) + x);
    return out;
}

std::size_t tile_count(const SourcePicture &p) { return static_cast<std::size_t>(p.width / TILE_SIDE * (p.height / TILE_SIDE)); }

unsigned char level(unsigned component) { return md_level(MdLevels::Console, MdMode::Normal, component); }

// The screen colour of console number n, read from its bits: red low.
PngRgb shown(unsigned n) { return PngRgb{level(n & 7U), level(n >> 3 & 7U), level(n >> 6 & 7U)}; }

LabPoint point_of(const PngRgb &c) { return lab_point(lab_of_srgb(c.red, c.green, c.blue)); }

const std::vector<LabPoint> &console_points()
{
    static const std::vector<LabPoint> points = [] {
        std::vector<LabPoint> out;
        for (unsigned n = 0; n < 512; ++n)
            out.push_back(point_of(shown(n)));
        return out;
    }();
    return points;
}

// Of all 512 console colours, the nearest by the prepared difference; the
// lowest number where several tie.
unsigned brute_nearest(const PngRgb &c)
{
    const LabPoint p = point_of(c);
    unsigned best = 0;
    double least = ciede2000_near(p, console_points()[0]);
    for (unsigned n = 1; n < 512; ++n) {
        const double d = ciede2000_near(p, console_points()[n]);
        if (d < least) {
            least = d;
            best = n;
        }
    }
    return best;
}

unsigned entry_of(const TileArt &art, std::size_t i) { return art.pixels[i] % MD_PALETTE_COLOURS; }
std::size_t palette_index(const TileArt &art, std::size_t i) { return art.pixels[i] / MD_PALETTE_COLOURS; }

unsigned shown_number(const TileArt &art, std::size_t i)
{
    const FitPalette &p = art.palettes.at(palette_index(art, i));
    const unsigned entry = entry_of(art, i);
    return entry == 0 ? p.transparent : p.colours.at(entry - 1);
}

bool same_palettes(const std::vector<FitPalette> &x, const std::vector<FitPalette> &y)
{
    if (x.size() != y.size())
        return false;
    for (std::size_t p = 0; p < x.size(); ++p)
        if (x[p].transparent != y[p].transparent || x[p].colours != y[p].colours)
            return false;
    return true;
}

std::string text_of(const std::vector<FitPalette> &palettes)
{
    std::string s;
    for (const FitPalette &p : palettes) {
        s += "[" + std::to_string(p.transparent) + ":";
        for (unsigned n : p.colours)
            s += " " + std::to_string(n);
        s += "]";
    }
    return s;
}

// --- Console numbers and readings ---

// Red in the low bits, then green, then blue, so that the numbers sort as
// the colour words (0000 bbb0 ggg0 rrr0) do.
TEST(PalfitSteps, ConsoleNumbersAreRedGreenBlueFromTheLowBits)
{
    for (unsigned r = 0; r < 8; ++r)
        for (unsigned g = 0; g < 8; ++g)
            for (unsigned b = 0; b < 8; ++b) {
                const MdColour md{static_cast<unsigned char>(r), static_cast<unsigned char>(g), static_cast<unsigned char>(b)};
                const unsigned n = console_number(md);
                ASSERT_EQ(n, r + 8 * g + 64 * b) << r << g << b;
                const MdColour back = console_colour(n);
                ASSERT_EQ(back.red, r);
                ASSERT_EQ(back.green, g);
                ASSERT_EQ(back.blue, b);
                // The word's bits above a component never reach into the next.
                ASSERT_EQ(console_colour(n + 512).red, r);
                ASSERT_EQ(console_colour(n + 512).blue, b);
            }
    for (unsigned n = 1; n < 512; ++n) {
        const MdColour x = console_colour(n - 1), y = console_colour(n);
        const unsigned wx = unsigned{x.blue} << 9 | unsigned{x.green} << 5 | unsigned{x.red} << 1;
        const unsigned wy = unsigned{y.blue} << 9 | unsigned{y.green} << 5 | unsigned{y.red} << 1;
        ASSERT_LT(wx, wy) << n;
    }
}

// Each component read by the rule's own definition: the top 3 bits, the
// value plus 16 over 32 at most 7, or the nearest level (the lower on a tie).
unsigned read_component(MdRule rule, MdLevels levels, unsigned char v)
{
    switch (rule) {
    case MdRule::Truncate:
        return v / 32U;
    case MdRule::Round:
        return std::min((v + 16U) / 32U, 7U);
    case MdRule::Nearest:
        break;
    }
    unsigned best = 0;
    for (unsigned c = 1; c < 8; ++c) {
        const int d = std::abs(int{v} - int{md_level(levels, MdMode::Normal, c)});
        if (d < std::abs(int{v} - int{md_level(levels, MdMode::Normal, best)}))
            best = c;
    }
    return best;
}

const ColourReading READINGS[] = {
    {MdRule::Truncate, MdLevels::Console}, {MdRule::Round, MdLevels::Console},  {MdRule::Nearest, MdLevels::Console},
    {MdRule::Nearest, MdLevels::Linear},   {MdRule::Nearest, MdLevels::Step32},
};

unsigned read_number(const PngRgb &c, const ColourReading &reading)
{
    return read_component(reading.rule, reading.levels, c.red) |
           read_component(reading.rule, reading.levels, c.green) << 3 |
           read_component(reading.rule, reading.levels, c.blue) << 6;
}

TEST(PalfitSteps, EachRuleReadsEachComponentAlone)
{
    for (const ColourReading &reading : READINGS)
        for (unsigned v = 0; v < 256; ++v) {
            const unsigned char x = static_cast<unsigned char>(v), y = static_cast<unsigned char>(255 - v),
                                z = static_cast<unsigned char>(v * 7 + 3);
            const PngRgb c{x, y, z};
            ASSERT_EQ(console_number(colour_by_rule(c, reading)), read_number(c, reading))
                << "rule " << static_cast<int>(reading.rule) << ", levels " << static_cast<int>(reading.levels) << ", " << v;
        }
}

// --- The exact fit ---

// Tiles of random colours, each tile drawn from a few, some pixels
// transparent; a tile may take as many colours as `most`.
SourcePicture few_colour_tiles(Draw &draw, int across, int down, unsigned most)
{
    SourcePicture p = blank_tiles(across, down);
    for (std::size_t t = 0; t < tile_count(p); ++t) {
        std::vector<PngRgb> colours(1 + draw.below(most));
        for (PngRgb &c : colours)
            c = PngRgb{draw.byte(), draw.byte(), draw.byte()};
        for (std::size_t i : tile_pixels(p, t)) {
            p.rgb[i] = colours[draw.below(static_cast<unsigned>(colours.size()))];
            p.opaque[i] = draw.below(6) != 0;
        }
    }
    return p;
}

// What every exact fit must give: each opaque pixel its colour as the rule
// reads it, each transparent one entry 0, a tile in one palette, the new
// palettes in colour order with the transparent colour given, the fixed
// ones first word for word, and no palette past the most allowed.
void expect_exact(const SourcePicture &p, const ColourReading &reading, std::size_t most, unsigned transparent,
                  const std::vector<FitPalette> &fixed, const TileArt &art, const std::string &name)
{
    ASSERT_EQ(art.width, p.width) << name;
    ASSERT_EQ(art.height, p.height) << name;
    ASSERT_EQ(art.pixels.size(), p.rgb.size()) << name;
    ASSERT_LE(art.palettes.size(), most) << name;
    ASSERT_GE(art.palettes.size(), std::max<std::size_t>(fixed.size(), 1)) << name;
    for (std::size_t f = 0; f < fixed.size(); ++f) {
        EXPECT_EQ(art.palettes[f].transparent, fixed[f].transparent) << name << ", fixed " << f;
        EXPECT_EQ(art.palettes[f].colours, fixed[f].colours) << name << ", fixed " << f;
    }
    for (std::size_t q = fixed.size(); q < art.palettes.size(); ++q) {
        const std::vector<unsigned> &colours = art.palettes[q].colours;
        EXPECT_EQ(art.palettes[q].transparent, transparent) << name << ", palette " << q;
        EXPECT_LE(colours.size(), 15U) << name << ", palette " << q;
        EXPECT_TRUE(std::adjacent_find(colours.begin(), colours.end(), std::greater_equal<unsigned>()) == colours.end())
            << name << ", palette " << q << " not in colour order: " << text_of(art.palettes);
    }
    for (std::size_t t = 0; t < tile_count(p); ++t) {
        const std::vector<std::size_t> pixels = tile_pixels(p, t);
        const std::size_t palette = palette_index(art, pixels[0]);
        for (std::size_t i : pixels) {
            ASSERT_EQ(palette_index(art, i), palette) << name << ", tile " << t << " in two palettes";
            if (!p.opaque[i]) {
                ASSERT_EQ(entry_of(art, i), 0U) << name << ", pixel " << i;
                continue;
            }
            ASSERT_NE(entry_of(art, i), 0U) << name << ", pixel " << i;
            ASSERT_EQ(shown_number(art, i), read_number(p.rgb[i], reading)) << name << ", pixel " << i;
            // A colour given twice shows its first entry.
            const std::vector<unsigned> &colours = art.palettes[palette].colours;
            ASSERT_EQ(entry_of(art, i), static_cast<unsigned>(std::find(colours.begin(), colours.end(), shown_number(art, i)) -
                                                              colours.begin()) + 1)
                << name << ", pixel " << i;
        }
    }
}

TEST(PalfitSteps, TheExactFitShowsEachTilesColoursAsTheRuleReadsThem)
{
    Draw draw(41);
    for (const ColourReading &reading : READINGS) {
        for (int round = 0; round < 3; ++round) {
            // Up to 6 colours a tile in 12 tiles, most of them read apart.
            const SourcePicture p = few_colour_tiles(draw, 4, 3, 6);
            for (unsigned transparent : {0U, 0x1C7U}) {
                const std::string name = "rule " + std::to_string(static_cast<int>(reading.rule)) + ", levels " +
                                         std::to_string(static_cast<int>(reading.levels)) + ", round " +
                                         std::to_string(round) + ", transparent " + std::to_string(transparent);
                TileArt art;
                bool fewest = false;
                ASSERT_TRUE(fit_exact(p, reading, 4, transparent, art, fewest)) << name;
                expect_exact(p, reading, 4, transparent, {}, art, name);
                // So few tiles are searched through.
                EXPECT_TRUE(fewest) << name;
            }
        }
    }
}

// Fifteen colours fit a tile and sixteen do not, however many palettes are
// allowed; and a picture that needs more palettes than allowed is refused.
TEST(PalfitSteps, TheExactFitRefusesWhatCannotFit)
{
    const ColourReading reading{MdRule::Truncate, MdLevels::Console};
    for (std::size_t colours : {15U, 16U}) {
        for (std::size_t tile : {0U, 2U}) {
            SourcePicture p = blank_tiles(3, 1);
            const std::vector<std::size_t> pixels = tile_pixels(p, tile);
            for (std::size_t k = 0; k < pixels.size(); ++k)
                p.rgb[pixels[k]] = shown(static_cast<unsigned>(k % colours * 33 + 5));
            TileArt art;
            bool fewest = false;
            const bool fits = fit_exact(p, reading, 4, 0, art, fewest);
            EXPECT_EQ(fits, colours <= 15) << colours << " colours in tile " << tile;
            if (fits)
                expect_exact(p, reading, 4, 0, {}, art, std::to_string(colours) + " colours");
        }
    }
    // Nor does a fixed palette that lists sixteen hold a tile of them: its
    // pixels would have no entry.
    {
        SourcePicture p = blank_tiles(1, 1);
        FitPalette sixteen{0, {}};
        for (std::size_t k = 0; k < p.rgb.size(); ++k)
            p.rgb[k] = shown(static_cast<unsigned>(k % 16 * 31 + 2));
        for (unsigned k = 0; k < 16; ++k)
            sixteen.colours.push_back(k * 31 + 2);
        TileArt art;
        bool fewest = false;
        EXPECT_FALSE(fit_exact(p, reading, 4, 0, art, fewest, {sixteen}));
    }
    // Five tiles of 15 colours, none shared: five palettes or none.
    SourcePicture p = blank_tiles(5, 1);
    for (std::size_t t = 0; t < 5; ++t) {
        const std::vector<std::size_t> pixels = tile_pixels(p, t);
        for (std::size_t k = 0; k < pixels.size(); ++k)
            p.rgb[pixels[k]] = shown(static_cast<unsigned>(t * 15 + k % 15));
    }
    for (std::size_t most = 1; most <= 5; ++most) {
        TileArt art;
        bool fewest = false;
        const bool fits = fit_exact(p, reading, most, 0, art, fewest);
        EXPECT_EQ(fits, most == 5) << most;
        if (fits) {
            expect_exact(p, reading, most, 0, {}, art, "five apart");
            EXPECT_EQ(art.palettes.size(), 5U);
            EXPECT_TRUE(fewest);
        }
    }
}

// Fixed palettes come first word for word, a colour given twice showing its
// first entry; a tile within one takes the first such, a tile outside them
// all a new palette after them, and refusal where no room is left.
TEST(PalfitSteps, TheExactFitKeepsFixedPalettesWordForWord)
{
    const ColourReading reading{MdRule::Truncate, MdLevels::Console};
    const std::vector<FitPalette> fixed = {
        FitPalette{0x1FF, {300, 5, 9, 5, 300, 12}},  // out of order, 5 and 300 twice
        FitPalette{0, {9, 77, 5, 400}},
        FitPalette{0x49, {}},
    };
    // Tile 0 within palette 0, tile 1 within palette 1 alone, tile 2 within
    // both (so the first), tile 3 outside them, tile 4 all transparent.
    const std::vector<std::vector<unsigned>> tiles = {{300, 5, 12}, {77, 400, 9}, {9, 5}, {5, 6, 7, 300}, {}};
    SourcePicture p = blank_tiles(static_cast<int>(tiles.size()), 1);
    for (std::size_t t = 0; t < tiles.size(); ++t) {
        const std::vector<std::size_t> pixels = tile_pixels(p, t);
        for (std::size_t k = 0; k < pixels.size(); ++k) {
            p.opaque[pixels[k]] = !tiles[t].empty() && k % 5 != 4;
            if (!tiles[t].empty())
                p.rgb[pixels[k]] = shown(tiles[t][k % tiles[t].size()]);
        }
    }
    for (std::size_t most : {3U, 4U, 5U}) {
        TileArt art;
        bool fewest = false;
        const bool fits = fit_exact(p, reading, most, 0x124, art, fewest, fixed);
        ASSERT_EQ(fits, most > 3) << most;
        if (!fits)
            continue;
        expect_exact(p, reading, most, 0x124, fixed, art, "fixed, " + std::to_string(most));
        EXPECT_EQ(art.palettes.size(), 4U) << text_of(art.palettes);
        const std::size_t expected[] = {0, 1, 0, 3};
        for (std::size_t t = 0; t < 4; ++t)
            EXPECT_EQ(palette_index(art, tile_pixels(p, t)[0]), expected[t]) << "tile " << t;
        EXPECT_EQ(art.palettes[3].colours, (std::vector<unsigned>{5, 6, 7, 300}));
        for (std::size_t i : tile_pixels(p, 4))
            EXPECT_EQ(art.pixels[i] % MD_PALETTE_COLOURS, 0U) << i;
    }
}

// --- The nearest console colour ---

// The values a component is swept over: each end, each level, the values
// either side of each midway point between two levels, and a few between.
std::vector<unsigned char> swept_values()
{
    std::set<unsigned> values = {0, 1, 254, 255, 20, 70, 100, 130, 160, 190, 230};
    for (unsigned c = 0; c < 8; ++c) {
        values.insert(level(c));
        if (c < 7) {
            const unsigned low = level(c), high = level(c + 1);
            values.insert((low + high) / 2);
            values.insert((low + high + 1) / 2);
        }
    }
    return std::vector<unsigned char>(values.begin(), values.end());
}

// Fitted in one palette, each of up to 7 tiles of one colour (a few
// pixels transparent): the palette has room for each colour's nearest.
TileArt fitted_flat(const std::vector<PngRgb> &colours, unsigned threads, SourcePicture &p)
{
    p = blank_tiles(static_cast<int>(colours.size()), 1);
    for (std::size_t t = 0; t < colours.size(); ++t) {
        const std::vector<std::size_t> pixels = tile_pixels(p, t);
        for (std::size_t k = 0; k < pixels.size(); ++k) {
            p.rgb[pixels[k]] = colours[t];
            p.opaque[pixels[k]] = k % 9 != t;
        }
    }
    TileArt art;
    FitControl control;
    control.threads = threads;
    fit_least_error(p, 1, 0, DITHERS[0], art, control);
    return art;
}

// Every pixel of a picture whose palette has room shows the nearest of the
// 512 console colours, across the sweep of each component, on any count of
// threads.
TEST(PalfitSteps, EachPixelWithRoomShowsTheNearestConsoleColour)
{
    const std::vector<unsigned char> values = swept_values();
    std::vector<PngRgb> colours;
    Draw draw(7);
    // Every value of each component against the others at random, and the
    // greys and the corners.
    for (int k = 0; k < 3; ++k)
        for (unsigned char v : values)
            for (int n = 0; n < 3; ++n) {
                unsigned char c[3] = {values[draw.below(static_cast<unsigned>(values.size()))],
                                      values[draw.below(static_cast<unsigned>(values.size()))],
                                      values[draw.below(static_cast<unsigned>(values.size()))]};
                c[k] = v;
                colours.push_back(PngRgb{c[0], c[1], c[2]});
            }
    // Every grey, and colours a little off black and off white, where a
    // difference is mostly in L*.
    for (unsigned v = 0; v < 256; ++v)
        colours.push_back(PngRgb{static_cast<unsigned char>(v), static_cast<unsigned char>(v), static_cast<unsigned char>(v)});
    for (int n = 0; n < 40; ++n) {
        const int dark = static_cast<int>(draw.below(60)), light = 255 - static_cast<int>(draw.below(60));
        colours.push_back(PngRgb{static_cast<unsigned char>(dark), static_cast<unsigned char>(dark + draw.below(20)),
                                 static_cast<unsigned char>(std::max(0, dark - static_cast<int>(draw.below(20))))});
        colours.push_back(PngRgb{static_cast<unsigned char>(light), static_cast<unsigned char>(std::max(0, light - static_cast<int>(draw.below(20)))),
                                 static_cast<unsigned char>(std::min(255, light + static_cast<int>(draw.below(20))))});
    }
    // Colours whose nearest lies two levels or more from a component's nearest level.
    const PngRgb far[] = {{255, 231, 192}, {159, 231, 255}, {192, 231, 252}, {102, 222, 246}, {24, 180, 237},
                          {216, 195, 159}, {72, 156, 231},  {225, 72, 99},   {234, 72, 75},   {159, 192, 210},
                          {72, 162, 177},  {255, 189, 72},  {18, 228, 252},  {0, 162, 213}};
    colours.insert(colours.end(), std::begin(far), std::end(far));
    for (unsigned corner = 0; corner < 8; ++corner)
        colours.push_back(PngRgb{static_cast<unsigned char>(corner & 1 ? 255 : 0),
                                 static_cast<unsigned char>(corner & 2 ? 255 : 0),
                                 static_cast<unsigned char>(corner & 4 ? 255 : 0)});
    std::size_t wrong = 0;
    for (std::size_t first = 0; first < colours.size(); first += 7) {
        const std::vector<PngRgb> group(colours.begin() + static_cast<std::ptrdiff_t>(first),
                                        colours.begin() + static_cast<std::ptrdiff_t>(std::min(first + 7, colours.size())));
        SourcePicture p;
        const TileArt art = fitted_flat(group, 1, p);
        ASSERT_EQ(art.palettes.size(), 1U);
        if (first == 0) {
            // Threads share out the colours and the tiles, each part its own.
            for (unsigned threads : {2U, 5U}) {
                SourcePicture again;
                const TileArt shared = fitted_flat(group, threads, again);
                EXPECT_TRUE(same_palettes(shared.palettes, art.palettes)) << threads << " threads";
                EXPECT_EQ(shared.pixels, art.pixels) << threads << " threads";
            }
        }
        for (std::size_t t = 0; t < group.size(); ++t) {
            const unsigned nearest = brute_nearest(group[t]);
            for (std::size_t i : tile_pixels(p, t)) {
                if (!p.opaque[i]) {
                    ASSERT_EQ(art.pixels[i], 0U);
                } else if (shown_number(art, i) != nearest) {
                    if (++wrong <= 10)
                        ADD_FAILURE() << int{group[t].red} << "," << int{group[t].green} << "," << int{group[t].blue}
                                      << " shown as " << shown_number(art, i) << ", nearest " << nearest << "; palette "
                                      << text_of(art.palettes);
                    break;
                }
            }
        }
    }
    EXPECT_EQ(wrong, 0U);
}

// --- The nearest entry of a palette ---

// Pixels of random colours shaded through given palettes: each takes the
// entry nearest it by the prepared difference, the first of equals, on
// any count of threads.
TEST(PalfitSteps, ShadingGivesEachPixelItsNearestEntryTheFirstOfEquals)
{
    Draw draw(19);
    SourcePicture p = blank_tiles(6, 4);
    for (std::size_t i = 0; i < p.rgb.size(); ++i) {
        // Half the pixels near a console colour, the others anywhere.
        const PngRgb near = shown(draw.below(512));
        p.rgb[i] = i % 2 ? PngRgb{draw.byte(), draw.byte(), draw.byte()}
                         : PngRgb{static_cast<unsigned char>(std::clamp(int{near.red} + int(draw.below(21)) - 10, 0, 255)),
                                  static_cast<unsigned char>(std::clamp(int{near.green} + int(draw.below(21)) - 10, 0, 255)),
                                  static_cast<unsigned char>(std::clamp(int{near.blue} + int(draw.below(21)) - 10, 0, 255))};
        p.opaque[i] = i % 11 != 3;
    }
    TileArt art;
    art.palettes = {
        FitPalette{0, {200}},                                             // one colour
        FitPalette{0x1FF, {0, 511, 0, 511, 0x124, 0x124}},               // each given twice
        FitPalette{5, {}},
        FitPalette{0, {7, 56, 448, 63, 455, 504, 73, 146, 292, 365, 438, 219, 1, 8, 64}},
        FitPalette{0, {}},
    };
    for (unsigned n = 0; n < 15; ++n)
        art.palettes[2].colours.push_back(draw.below(512));
    for (unsigned n = 0; n < 10; ++n)
        art.palettes[4].colours.push_back(draw.below(40) * 13 % 512);
    // Colours given twice, the second time later.
    art.palettes.push_back(FitPalette{0, {art.palettes[4].colours[3], 0x124, art.palettes[4].colours[3], 9, 9, 0x124}});
    std::vector<std::size_t> palette_of(tile_count(p));
    for (std::size_t t = 0; t < palette_of.size(); ++t)
        palette_of[t] = (t + 3) % art.palettes.size();
    TileArt first;
    for (unsigned threads : {1U, 3U, 8U}) {
        FitControl control;
        control.threads = threads;
        shade_picture(p, palette_of, DITHERS[0], art, control);
        ASSERT_EQ(art.width, p.width);
        ASSERT_EQ(art.pixels.size(), p.rgb.size());
        for (std::size_t t = 0; t < palette_of.size(); ++t) {
            const std::vector<unsigned> &colours = art.palettes[palette_of[t]].colours;
            for (std::size_t i : tile_pixels(p, t)) {
                ASSERT_EQ(palette_index(art, i), palette_of[t]) << i;
                if (!p.opaque[i]) {
                    ASSERT_EQ(entry_of(art, i), 0U) << i;
                    continue;
                }
                const LabPoint source = point_of(p.rgb[i]);
                std::size_t best = 0;
                for (std::size_t e = 1; e < colours.size(); ++e)
                    if (ciede2000_near(source, console_points()[colours[e]]) <
                        ciede2000_near(source, console_points()[colours[best]]))
                        best = e;
                ASSERT_EQ(entry_of(art, i), best + 1) << "pixel " << i << ", palette " << palette_of[t] << ", "
                                                      << threads << " threads";
            }
        }
        if (threads == 1)
            first = art;
        EXPECT_EQ(art.pixels, first.pixels) << threads << " threads";
    }
}

// --- The least-error fit's palettes ---

// Which palettes each tile with colour uses.
std::vector<std::size_t> used_palettes(const SourcePicture &p, const TileArt &art)
{
    std::vector<std::size_t> uses(art.palettes.size(), 0);
    for (std::size_t t = 0; t < tile_count(p); ++t) {
        const std::vector<std::size_t> pixels = tile_pixels(p, t);
        const std::size_t palette = palette_index(art, pixels[0]);
        bool coloured = false;
        for (std::size_t i : pixels) {
            EXPECT_EQ(palette_index(art, i), palette) << "tile " << t << " in two palettes";
            coloured = coloured || p.opaque[i];
        }
        if (!coloured) {
            for (std::size_t i : pixels)
                EXPECT_EQ(art.pixels[i], 0U) << "a tile without colour, pixel " << i;
        } else {
            EXPECT_LT(palette, art.palettes.size());
            if (palette < uses.size())
                ++uses[palette];
        }
    }
    return uses;
}

// What every least-error fit must give: the fixed palettes first word for
// word, at most the palettes allowed, the others each used by a tile with
// colour, of 15 colours at most none repeated, entry 0 the transparent
// colour given, and every pixel in its tile's palette; a tile without
// colour on palette 0.
void expect_kept(const SourcePicture &p, std::size_t most, unsigned transparent, const std::vector<FitPalette> &fixed,
                 const TileArt &art, const std::string &name)
{
    SCOPED_TRACE(name);
    ASSERT_EQ(art.pixels.size(), p.rgb.size());
    ASSERT_GE(art.palettes.size(), 1U);
    ASSERT_LE(art.palettes.size(), std::max(most, fixed.size())) << text_of(art.palettes);
    const std::size_t frozen = std::min(most, fixed.size());
    ASSERT_GE(art.palettes.size(), frozen);
    for (std::size_t f = 0; f < frozen; ++f) {
        EXPECT_EQ(art.palettes[f].transparent, fixed[f].transparent) << "fixed " << f;
        EXPECT_EQ(art.palettes[f].colours, fixed[f].colours) << "fixed " << f;
    }
    const std::vector<std::size_t> uses = used_palettes(p, art);
    for (std::size_t q = frozen; q < art.palettes.size(); ++q) {
        std::vector<unsigned> colours = art.palettes[q].colours;
        EXPECT_EQ(art.palettes[q].transparent, transparent) << "palette " << q;
        EXPECT_GT(uses[q], 0U) << "palette " << q << " used by no tile: " << text_of(art.palettes);
        EXPECT_LE(colours.size(), 15U);
        std::sort(colours.begin(), colours.end());
        EXPECT_TRUE(std::adjacent_find(colours.begin(), colours.end()) == colours.end()) << "palette " << q;
        for (unsigned n : colours)
            EXPECT_LT(n, 512U);
    }
    for (std::size_t i = 0; i < p.rgb.size(); ++i) {
        if (!p.opaque[i]) {
            ASSERT_EQ(entry_of(art, i), 0U) << i;
        } else {
            ASSERT_LE(entry_of(art, i), art.palettes[palette_index(art, i)].colours.size()) << i;
        }
    }
}

// A palette left short of 15 colours had no colour left that would lower
// its tiles' error: each pixel of its tiles (shown without dither) is as
// near as its nearest console colour.
void expect_short_palettes_at_the_floor(const SourcePicture &p, const TileArt &art, std::size_t frozen,
                                        const std::string &name)
{
    for (std::size_t t = 0; t < tile_count(p); ++t) {
        for (std::size_t i : tile_pixels(p, t)) {
            const std::size_t q = palette_index(art, i);
            if (!p.opaque[i] || q < frozen || art.palettes[q].colours.size() >= 15)
                continue;
            const LabPoint source = point_of(p.rgb[i]);
            const double floor = ciede2000_near(source, console_points()[brute_nearest(p.rgb[i])]);
            ASSERT_LE(ciede2000_near(source, console_points()[shown_number(art, i)]), floor + 1e-9)
                << name << ": pixel " << i << " of palette " << q << " (" << art.palettes[q].colours.size()
                << " colours) not at its nearest: " << text_of(art.palettes);
        }
    }
}

// Pictures of tiles of random colours, a few a tile; the least-error fit
// in 1 to 4 palettes, with and without fixed palettes.
TEST(PalfitSteps, TheLeastErrorFitKeepsFixedPalettesAndOnlyPalettesInUse)
{
    Draw draw(23);
    const std::vector<FitPalette> fixed_sets[] = {
        {},
        {FitPalette{0x1FF, {0, 511, 0x124, 0x1B6}}},
        {FitPalette{0, {}}, FitPalette{0x49, {7, 56, 448, 7}}},
    };
    for (int round = 0; round < 3; ++round) {
        SourcePicture p = few_colour_tiles(draw, 4, 2, round == 0 ? 3 : 8);
        // A tile without colour, and one of the fixed colours alone.
        for (std::size_t i : tile_pixels(p, 5))
            p.opaque[i] = 0;
        for (std::size_t i : tile_pixels(p, 6))
            p.rgb[i] = shown(448);
        for (const std::vector<FitPalette> &fixed : fixed_sets)
            for (std::size_t most = std::max<std::size_t>(fixed.size(), 1); most <= 4; ++most) {
                const std::string name = "round " + std::to_string(round) + ", " + std::to_string(fixed.size()) +
                                         " fixed, " + std::to_string(most) + " palettes";
                TileArt art;
                fit_least_error(p, most, 0x92, DITHERS[0], art, FitControl{}, fixed);
                expect_kept(p, most, 0x92, fixed, art, name);
                expect_short_palettes_at_the_floor(p, art, fixed.size(), name);
            }
    }
}

// Tiles whose colours lie in the fixed palettes come back exactly when no
// other palette is allowed, and tiles of one colour set share one palette
// however many are allowed.
TEST(PalfitSteps, TheLeastErrorFitUsesTheFixedPalettesAndNoPaletteTwice)
{
    const std::vector<FitPalette> fixed = {FitPalette{0, {1, 2, 3, 300, 301}}, FitPalette{0x1FF, {100, 200, 400, 500}}};
    const std::vector<std::vector<unsigned>> tiles = {{100, 500}, {1, 301}, {200, 400, 500, 100}, {}, {3}};
    SourcePicture p = blank_tiles(static_cast<int>(tiles.size()), 1);
    for (std::size_t t = 0; t < tiles.size(); ++t) {
        const std::vector<std::size_t> pixels = tile_pixels(p, t);
        for (std::size_t k = 0; k < pixels.size(); ++k) {
            p.opaque[pixels[k]] = !tiles[t].empty() && k % 7 != 2;
            if (!tiles[t].empty())
                p.rgb[pixels[k]] = shown(tiles[t][k % tiles[t].size()]);
        }
    }
    for (std::size_t most : {2U, 3U, 4U}) {
        TileArt art;
        fit_least_error(p, most, 0, DITHERS[0], art, FitControl{}, fixed);
        const std::string name = std::to_string(most) + " palettes";
        expect_kept(p, most, 0, fixed, art, name);
        EXPECT_EQ(art.palettes.size(), 2U) << name << ": " << text_of(art.palettes);
        for (std::size_t i = 0; i < p.rgb.size(); ++i) {
            if (p.opaque[i]) {
                ASSERT_TRUE(art.pixels[i] / MD_PALETTE_COLOURS < 2 && shown_number(art, i) == brute_nearest(p.rgb[i]))
                    << name << ", pixel " << i;
            }
        }
    }
    // The same colours in every tile: one palette, whatever the count allowed;
    // and with a last tile of other colours, two, each tile shown exactly.
    SourcePicture same = blank_tiles(4, 2);
    for (std::size_t i = 0; i < same.rgb.size(); ++i)
        same.rgb[i] = shown(static_cast<unsigned>(i % 3 * 100 + 11));
    for (std::size_t most = 1; most <= 4; ++most) {
        TileArt art;
        fit_least_error(same, most, 0, DITHERS[0], art);
        expect_kept(same, most, 0, {}, art, "the same colours, " + std::to_string(most));
        EXPECT_EQ(art.palettes.size(), 1U) << most << ": " << text_of(art.palettes);
        EXPECT_EQ(art.palettes[0].colours, (std::vector<unsigned>{11, 111, 211})) << most;
    }
    SourcePicture other = same;
    for (std::size_t i : tile_pixels(other, 7))
        other.rgb[i] = shown(static_cast<unsigned>(i % 2 * 200 + 5));
    for (std::size_t most = 2; most <= 4; ++most) {
        TileArt art;
        fit_least_error(other, most, 0, DITHERS[0], art);
        const std::string name = "a last tile apart, " + std::to_string(most);
        expect_kept(other, most, 0, {}, art, name);
        ASSERT_EQ(art.palettes.size(), 2U) << name << ": " << text_of(art.palettes);
        for (std::size_t i = 0; i < other.rgb.size(); ++i) {
            ASSERT_EQ(shown(shown_number(art, i)).red, other.rgb[i].red) << name << ", pixel " << i;
            ASSERT_EQ(shown(shown_number(art, i)).blue, other.rgb[i].blue) << name << ", pixel " << i;
        }
    }
}

// One tile of 16 console colours in one palette: the best is to leave out
// the colour whose pixels cost least shown as their nearest other colour.
// Sets with black, white and colours one red level apart, whose
// differences the fit reads from its table of every two console colours.
TEST(PalfitSteps, SixteenColoursInOnePaletteLoseTheCheapest)
{
    Draw draw(31);
    for (int round = 0; round < 24; ++round) {
        std::set<unsigned> chosen = {round % 2 ? 0U : 511U};
        while (chosen.size() < 16) {
            const unsigned n = draw.below(512);
            chosen.insert(n);
            if (chosen.size() < 16 && (n & 7U) < 7 && draw.below(3) == 0)
                chosen.insert(n + 1);
        }
        const std::vector<unsigned> colours(chosen.begin(), chosen.end());
        SourcePicture p = blank_tiles(1, 1);
        std::vector<int> count(16);
        std::size_t at = 0;
        for (std::size_t k = 0; k < 16; ++k) {
            // Now and then the lowest colour a single pixel, black or not.
            count[k] = k == 0 && round % 3 == 0 ? 1 : 2 + static_cast<int>(draw.below(3));
            for (int c = 0; c < count[k]; ++c, ++at)
                p.rgb[at] = shown(colours[k]);
        }
        for (; at < p.rgb.size(); ++at)
            p.opaque[at] = 0;
        // Leaving out colour k costs its pixels the difference to the nearest other.
        double cheapest = 1e9;
        for (std::size_t k = 0; k < 16; ++k) {
            double nearest = 1e9;
            for (std::size_t o = 0; o < 16; ++o)
                if (o != k)
                    nearest = std::min(nearest, ciede2000_near(console_points()[colours[k]], console_points()[colours[o]]));
            cheapest = std::min(cheapest, count[k] * nearest);
        }
        TileArt art;
        fit_least_error(p, 1, 0, DITHERS[0], art);
        ASSERT_EQ(art.palettes.size(), 1U);
        double total = 0;
        for (std::size_t i = 0; i < p.rgb.size(); ++i)
            if (p.opaque[i])
                total += ciede2000_near(point_of(p.rgb[i]), console_points()[shown_number(art, i)]);
        // The fit's search need not find the best: within a half of it (a
        // third at worst when this test was written).
        EXPECT_LE(total, 1.5 * cheapest + 1e-6) << "round " << round << ": " << text_of(art.palettes);
    }
}

// Tiles within a fixed palette, and tiles of fifteen colours outside it,
// one free palette allowed: the free palette is those fifteen, and every
// tile comes back exactly.
TEST(PalfitSteps, TheFreePaletteServesTheTilesTheFixedOnesDoNot)
{
    const std::vector<FitPalette> fixed = {FitPalette{0, {3, 40, 77, 114, 151, 188, 225, 262}}};
    std::vector<unsigned> fifteen;
    for (unsigned k = 0; k < 15; ++k)
        fifteen.push_back(k * 13 + 300);
    const std::vector<std::vector<unsigned>> orders[] = {
        {{3, 40, 77, 114}, fifteen, {151, 188, 225, 262, 3}, fifteen, {77}},
        {fifteen, {77}, fifteen, {3, 40, 77, 114}},
    };
    for (const std::vector<std::vector<unsigned>> &tiles : orders) {
        SourcePicture p = blank_tiles(static_cast<int>(tiles.size()), 1);
        for (std::size_t t = 0; t < tiles.size(); ++t) {
            const std::vector<std::size_t> pixels = tile_pixels(p, t);
            for (std::size_t k = 0; k < pixels.size(); ++k)
                p.rgb[pixels[k]] = shown(tiles[t][k % tiles[t].size()]);
        }
        const std::string name = std::to_string(tiles.size()) + " tiles";
        TileArt art;
        fit_least_error(p, 2, 0, DITHERS[0], art, FitControl{}, fixed);
        expect_kept(p, 2, 0, fixed, art, name);
        ASSERT_EQ(art.palettes.size(), 2U) << name << ": " << text_of(art.palettes);
        EXPECT_EQ(art.palettes[1].colours, fifteen) << name << ": " << text_of(art.palettes);
        for (std::size_t i = 0; i < p.rgb.size(); ++i) {
            ASSERT_EQ(shown(shown_number(art, i)).red, p.rgb[i].red) << name << ", pixel " << i;
            ASSERT_EQ(shown(shown_number(art, i)).green, p.rgb[i].green) << name << ", pixel " << i;
            ASSERT_EQ(shown(shown_number(art, i)).blue, p.rgb[i].blue) << name << ", pixel " << i;
        }
    }
}

// Tiles of console colours in two sets of ten, which no one palette holds:
// each set comes back exactly in a palette of its own, and a palette takes
// no colour that its tiles do not show, as none could lower their error.
TEST(PalfitSteps, APaletteTakesNoColourItsTilesDoNotShow)
{
    std::vector<unsigned> first, second;
    for (unsigned k = 0; k < 10; ++k) {
        first.push_back(k * 51 % 512);
        second.push_back((k * 51 + 300) % 512);
    }
    const std::vector<std::vector<unsigned>> tiles = {first, second, first, {}, second, {first[0], first[5]}};
    SourcePicture p = blank_tiles(static_cast<int>(tiles.size()), 1);
    for (std::size_t t = 0; t < tiles.size(); ++t) {
        const std::vector<std::size_t> pixels = tile_pixels(p, t);
        for (std::size_t k = 0; k < pixels.size(); ++k) {
            p.opaque[pixels[k]] = !tiles[t].empty() && k % 13 != 6;
            if (!tiles[t].empty())
                p.rgb[pixels[k]] = shown(tiles[t][k % tiles[t].size()]);
        }
    }
    for (std::size_t most = 2; most <= 4; ++most) {
        for (const DitherInfo &dither : DITHERS) {
            const std::string name = std::to_string(most) + " palettes, " + dither.name;
            TileArt art;
            fit_least_error(p, most, 0, dither, art);
            expect_kept(p, most, 0, {}, art, name);
            ASSERT_EQ(art.palettes.size(), 2U) << name << ": " << text_of(art.palettes);
            std::vector<std::set<unsigned>> shown_in(art.palettes.size());
            for (std::size_t i = 0; i < p.rgb.size(); ++i) {
                if (!p.opaque[i])
                    continue;
                ASSERT_EQ(shown(shown_number(art, i)).red, p.rgb[i].red) << name << ", pixel " << i;
                ASSERT_EQ(shown(shown_number(art, i)).green, p.rgb[i].green) << name << ", pixel " << i;
                ASSERT_EQ(shown(shown_number(art, i)).blue, p.rgb[i].blue) << name << ", pixel " << i;
                shown_in[palette_index(art, i)].insert(shown_number(art, i));
            }
            for (std::size_t q = 0; q < art.palettes.size(); ++q) {
                const std::set<unsigned> colours(art.palettes[q].colours.begin(), art.palettes[q].colours.end());
                EXPECT_EQ(colours, shown_in[q]) << name << ", palette " << q << ": " << text_of(art.palettes);
            }
        }
    }
}

// A picture without an opaque pixel gives one empty palette, or the fixed
// palettes as given, every pixel entry 0 of palette 0; and so does any tile
// without colour in the exact fit.
TEST(PalfitSteps, APictureWithoutColourTakesPaletteZeroEntryZero)
{
    SourcePicture p = blank_tiles(3, 2);
    std::fill(p.opaque.begin(), p.opaque.end(), 0);
    for (std::size_t i = 0; i < p.rgb.size(); ++i)
        p.rgb[i] = shown(static_cast<unsigned>(i % 512));
    const std::vector<FitPalette> fixed = {FitPalette{0x1FF, {5, 6}}, FitPalette{0, {}}};
    for (const DitherInfo &dither : DITHERS) {
        for (unsigned transparent : {0U, 0x124U}) {
            TileArt art;
            fit_least_error(p, 4, transparent, dither, art);
            ASSERT_EQ(art.palettes.size(), 1U) << dither.name;
            EXPECT_EQ(art.palettes[0].transparent, transparent) << dither.name;
            EXPECT_TRUE(art.palettes[0].colours.empty()) << dither.name;
            EXPECT_EQ(art.width, p.width);
            EXPECT_EQ(art.pixels, std::vector<unsigned char>(p.rgb.size(), 0)) << dither.name;
            TileArt kept;
            fit_least_error(p, 4, transparent, dither, kept, FitControl{}, fixed);
            EXPECT_TRUE(same_palettes(kept.palettes, fixed)) << text_of(kept.palettes);
            EXPECT_EQ(kept.pixels, std::vector<unsigned char>(p.rgb.size(), 0)) << dither.name;
        }
    }
    for (const ColourReading &reading : READINGS) {
        TileArt art;
        bool fewest = false;
        ASSERT_TRUE(fit_exact(p, reading, 1, 0x124, art, fewest));
        ASSERT_EQ(art.palettes.size(), 1U);
        EXPECT_EQ(art.palettes[0].transparent, 0x124U);
        EXPECT_TRUE(art.palettes[0].colours.empty());
        EXPECT_EQ(art.pixels, std::vector<unsigned char>(p.rgb.size(), 0));
    }
}

// One palette allowed: every tile in it, at most 15 colours, none repeated,
// on a picture of many colours; a fixed palette given then is that one.
TEST(PalfitSteps, OnePaletteAllowedHoldsEveryTile)
{
    Draw draw(3);
    SourcePicture p = few_colour_tiles(draw, 4, 3, 12);
    TileArt art;
    fit_least_error(p, 1, 0, DITHERS[0], art);
    expect_kept(p, 1, 0, {}, art, "one palette");
    ASSERT_EQ(art.palettes.size(), 1U);
    EXPECT_EQ(art.palettes[0].colours.size(), 15U);
    const std::vector<FitPalette> fixed = {FitPalette{0x1FF, {1, 2, 3}}};
    TileArt kept;
    fit_least_error(p, 1, 0, DITHERS[0], kept, FitControl{}, fixed);
    expect_kept(p, 1, 0, fixed, kept, "one fixed palette");
    EXPECT_TRUE(same_palettes(kept.palettes, fixed)) << text_of(kept.palettes);
}

} // namespace
