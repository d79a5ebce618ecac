// palfit's least-error fit spends every palette where it lowers the error:
// a flat sky of one colour over a band of art takes a palette that also
// serves art, and no palette is left short of colours or idle while the
// error stays above the floor (each pixel its nearest console colour).
// On a table of small pictures of many kinds, from one to four palettes,
// the mean difference stays within a small margin of what the fit reached
// when the table was made, and within the bench's multiple of the floor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ciede2000_scorer.h"
#include "mdcolour.h"
#include "palfit_fit.h"

namespace {

// score() converts the picture's pixels and the 512 console colours alike through here, so both
// sides of a difference lie in the same Lab space.
scorer::Lab lab_of(const PngRgb &c) { return scorer::lab_of(c.red, c.green, c.blue); }

// Turns a console number, 0 to 511, into the colour on screen. A pixel painted with the result is
// exactly a console colour, so its share of the floor is 0; the flat sky relies on this.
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
    // The standard fixes the numbers this engine gives for a seed, while its distributions may
    // differ between libraries. That is why `between` scales the raw number by hand.
    std::mt19937 engine(seed);
    const auto between = [&engine](double low, double high) {
        // The engine gives 0 to 2^32 - 1, so dividing by 2^32 keeps the result at `low` or above
        // and below `high`.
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
        // The three numbers are radians per pixel across, radians per pixel down, and a phase
        // taken 40 times. At 0.02 to 0.08 a wave is about 314 down to 79 pixels long, so colour
        // drifts slowly over many tiles.
        for (double &w : wave[k])
            w = between(0.02, 0.08);
    }
    // An even chance between two console numbers. The draw is made after the twelve for base and
    // wave, so moving it would change the field too.
    const PngRgb sky = shown(between(0, 512) < 256 ? 0x1D6 : 0x0E4);
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            PngRgb &c = p.rgb[static_cast<std::size_t>(y * p.width + x)];
            // Sky pixels draw nothing from the engine. The grain therefore starts at the first
            // field pixel, and another `sky_rows` gives a pixel of the field other grain.
            if (y < sky_rows) {
                c = sky;
                continue;
            }
            unsigned char v[3];
            // Grain is drawn for each component apart, so it shifts hue as well as brightness and
            // makes many distinct colours. The sum can run from 60 - 60 - 12 = -12 to 190 + 60 +
            // 12 = 262; without the clamp, 262 would wrap to 6 in the byte.
            for (int k = 0; k < 3; ++k)
                v[k] = static_cast<unsigned char>(std::lround(std::clamp(
                    base[k] + 60 * std::sin(wave[k][0] * x + wave[k][1] * y + wave[k][2] * 40) + between(-12, 12), 0.0,
                    255.0)));
            c = PngRgb{v[0], v[1], v[2]};
        }
    return p;
}

// Both fields hold sums while score() walks the pixels and become means at its end. `floor` is
// what unlimited palettes would reach, so the gap between the two is the price of the palettes.
struct Score {
    double mean = 0, floor = 0;
};

// The mean difference of the opaque pixels from what the art shows, and
// from their nearest console colours.
Score score(const SourcePicture &picture, const TileArt &art)
{
    std::vector<scorer::Lab> console;
    // Filled in number order, so a console number is its own index below.
    for (unsigned n = 0; n < 512; ++n)
        console.push_back(lab_of(shown(n)));
    // Keeps the least difference for each source colour already met. A flat sky of 30720 pixels
    // then costs one search instead of 30720.
    std::map<std::uint32_t, double> nearest;
    Score s;
    // Divides both sums at the end, so the picture needs at least one opaque pixel; with none,
    // both means would be 0/0.
    std::size_t opaque = 0;
    for (std::size_t i = 0; i < picture.rgb.size(); ++i) {
        if (!picture.opaque[i])
            continue;
        const PngRgb &c = picture.rgb[i];
        const scorer::Lab lab = lab_of(c);
        // Eight bits a component, so different colours never share a key: red 255, green 128, blue
        // 0 gives 0xFF8000.
        const std::uint32_t key = std::uint32_t{c.red} << 16 | std::uint32_t{c.green} << 8 | c.blue;
        auto found = nearest.find(key);
        if (found == nearest.end()) {
            // The nearest lies within two levels of each component's nearest.
            const unsigned char value[3] = {c.red, c.green, c.blue};
            // The search covers at most 5 levels a component, 125 colours instead of 512, and is
            // cut at the ends: centre 0 tries 0 to 2, centre 7 tries 5 to 7. Too narrow a window
            // would raise the floor and so loosen the checks made against it.
            int centre[3];
            for (int k = 0; k < 3; ++k)
                centre[k] = static_cast<int>(md_nearest_component(MdLevels::Console, value[k]));
            double least = 1e9;
            for (int b = std::max(0, centre[2] - 2); b <= std::min(7, centre[2] + 2); ++b)
                for (int g = std::max(0, centre[1] - 2); g <= std::min(7, centre[1] + 2); ++g)
                    for (int r = std::max(0, centre[0] - 2); r <= std::min(7, centre[0] + 2); ++r)
                        least = std::min(least, scorer::ciede2000(lab, console[static_cast<unsigned>(r | g << 3 | b << 6)]));
            found = nearest.emplace(key, least).first;
        }
        s.floor += found->second;
        // A pixel byte is palette times MD_PALETTE_COLOURS plus entry. So 2 * MD_PALETTE_COLOURS +
        // 5 means palette 2, entry 5, which is `colours[4]`, because entry 0 is the transparent
        // colour and is not in the list.
        const FitPalette &palette = art.palettes[art.pixels[i] / MD_PALETTE_COLOURS];
        const unsigned entry = art.pixels[i] % MD_PALETTE_COLOURS;
        // An opaque pixel put on entry 0 is charged the difference to the transparent colour
        // rather than skipped. `at` throws on an entry past a short palette's end, which fails the
        // test instead of reading stray memory.
        s.mean += scorer::ciede2000(lab, console[entry == 0 ? palette.transparent : palette.colours.at(entry - 1)]);
        ++opaque;
    }
    s.mean /= static_cast<double>(opaque);
    s.floor /= static_cast<double>(opaque);
    return s;
}

// Whatever share of the picture the sky takes, the art needs more colours
// than four palettes hold: every palette is used and full, the sky's colour
// sharing one with art.
TEST(PalfitPalettesEarnTheirPlace, ASkyOfOneColourSharesAPaletteWithArt)
{
    // With 120 of 128 rows, the sky holds 30720 of 32768 pixels, about 94%, so a fit that shared
    // out palettes by area would starve the art. 116 is no multiple of 8, so one row of tiles
    // holds sky and field together.
    const struct {
        unsigned seed;
        int sky_rows;
    } cases[] = {{5, 120}, {7, 120}, {9, 116}, {3, 104}};
    for (const auto &c : cases) {
        const SourcePicture p = sky_over_art(c.seed, c.sky_rows);
        TileArt art;
        // Without dither each pixel stands for itself, which is what score() measures; dither
        // trades error at single pixels for a better average. The result of dither_named is
        // dereferenced at once, so the name must be a known one.
        fit_least_error(p, 4, 0, *dither_named("none"), art);
        const Score s = score(p, art);
        // Guards the two checks below: if the mean were within 1% of the floor, a short or missing
        // palette would be no failing. Being an ASSERT, it ends the whole test, and later seeds do
        // not run.
        ASSERT_GT(s.mean, s.floor * 1.01) << "seed " << c.seed << ": the art fits; the case tests nothing";
        EXPECT_EQ(art.palettes.size(), 4U) << "seed " << c.seed << ": a palette left idle";
        // A palette serving the sky alone has use for one colour, so asking for a full list in
        // each palette is how the test sees that the sky's palette serves art as well.
        for (std::size_t q = 0; q < art.palettes.size(); ++q)
            EXPECT_EQ(art.palettes[q].colours.size(), PALETTE_OPAQUE_COLOURS)
                << "seed " << c.seed << ": palette " << q << " short of colours";
    }
}

// --- Pictures of many kinds, made without the platform's mathematics ---

class Draw {
public:
    // The picture depends on the seed and on the exact order of draws. Adding, dropping or moving
    // one draw in a generator changes everything drawn after it, and the means recorded in the
    // table no longer apply.
    explicit Draw(unsigned seed) : engine_(seed) {}
    // Gives 0 to n - 1; n must not be 0, as the remainder would be undefined.
    unsigned below(unsigned n) { return static_cast<unsigned>(engine_() % n); }
    double between(double low, double high) { return low + (high - low) * static_cast<double>(engine_()) / 4294967296.0; }
    // Braces evaluate their items from left to right, so red is drawn first on every compiler. A
    // call with parentheses would leave the order open and the pictures could differ.
    PngRgb colour() { return PngRgb{byte(), byte(), byte()}; }

private:
    unsigned char byte() { return static_cast<unsigned char>(engine_() % 256); }
    // Moves on with each draw. Helpers take Draw by reference for this reason: a copy would replay
    // the same numbers.
    std::mt19937 engine_;
};

// Clamps before rounding so that the cast cannot wrap: -3 gives 0, 127.5 gives 128, 300 gives 255.
unsigned char clamped(double v) { return static_cast<unsigned char>(std::lround(std::clamp(v, 0.0, 255.0))); }

// Black and wholly opaque, so whatever a generator leaves unpainted still counts in the score
// unless it clears `opaque` itself.
SourcePicture blank(int width, int height)
{
    SourcePicture p;
    p.width = width;
    p.height = height;
    p.rgb.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), PngRgb{0, 0, 0});
    p.opaque.assign(p.rgb.size(), 1);
    return p;
}

// No bounds check: an x past the width lands in the next row. Callers clip or choose their ranges
// first.
PngRgb &at(SourcePicture &p, int x, int y) { return p.rgb[static_cast<std::size_t>(y * p.width + x)]; }

// t = 0 gives x and t = 1 gives y; 20 to 220 at 0.25 gives 70. The bytes widen to int before the
// subtraction, so a falling component works too.
PngRgb mix(const PngRgb &x, const PngRgb &y, double t)
{
    return PngRgb{clamped(x.red + (y.red - x.red) * t), clamped(x.green + (y.green - x.green) * t),
                  clamped(x.blue + (y.blue - x.blue) * t)};
}

// One draw moves the three components together, which changes brightness and, away from the
// clamps, keeps their differences.
PngRgb grained(const PngRgb &c, Draw &draw, double grain)
{
    const double g = draw.between(-grain, grain);
    return PngRgb{clamped(c.red + g), clamped(c.green + g), clamped(c.blue + g)};
}

// Shaded discs with dark outlines on a gradient sky, their fills grained.
SourcePicture art(unsigned seed, int width, int height, int discs)
{
    Draw draw(seed);
    SourcePicture p = blank(width, height);
    const PngRgb top = draw.colour(), bottom = draw.colour();
    // Dividing by height - 1 makes the last row exactly `bottom`; the height must be over 1.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            at(p, x, y) = mix(top, bottom, y / (height - 1.0));
    for (int disc = 0; disc < discs; ++disc) {
        const int cx = static_cast<int>(draw.below(static_cast<unsigned>(width)));
        const int cy = static_cast<int>(draw.below(static_cast<unsigned>(height)));
        const int r = 4 + static_cast<int>(draw.below(10));
        const PngRgb base = draw.colour(), dark{20, 16, 24};
        // The box reaches r + 2 each way, clipped to the picture because a centre may lie near an
        // edge. The outline ends at a squared distance of r * r + 3r + 1, below (r + 2) squared:
        // for r = 4 that is 29 against 36, so no outline is cut off.
        for (int y = std::max(0, cy - r - 2); y < std::min(height, cy + r + 3); ++y)
            for (int x = std::max(0, cx - r - 2); x < std::min(width, cx + r + 3); ++x) {
                const int d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
                if (d2 <= r * r) {
                    // Moves the brightest point a third of the radius up and to the left. For r =
                    // 9 the shade is 1 at (cx - 3, cy - 3) and about 0.58 at (cx + 9, cy), so the
                    // fill never comes near the outline's `dark` unless its base does.
                    const int lx = x - cx + r / 3, ly = y - cy + r / 3;
                    const double shade = 0.55 + 0.45 * (1 - (lx * lx + ly * ly) / (2.0 * r * r));
                    at(p, x, y) = grained(mix(dark, base, shade), draw, 10);
                } else if (d2 <= (r + 1) * (r + 1) + r) {
                    at(p, x, y) = dark;
                }
            }
    }
    return p;
}

// Four colours at the corners blended across, under a soft round bump.
SourcePicture smooth(unsigned seed, int width, int height, double brightest)
{
    Draw draw(seed);
    SourcePicture p = blank(width, height);
    PngRgb corner[4];
    // Mixing from black scales the colour: `brightest` 255 leaves it as drawn, 70 holds each
    // component to 70 at most.
    for (PngRgb &c : corner)
        c = mix(PngRgb{0, 0, 0}, draw.colour(), brightest / 255);
    const PngRgb bump = mix(PngRgb{0, 0, 0}, draw.colour(), brightest / 255);
    // The radius is a share of the width and is used in both directions, so the bump stays round
    // in a picture that is not square.
    const double bx = draw.between(0, width), by = draw.between(0, height), radius = draw.between(0.3, 0.7) * width;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const double u = x / (width - 1.0), v = y / (height - 1.0);
            const PngRgb across = mix(mix(corner[0], corner[1], u), mix(corner[2], corner[3], u), v);
            const double d2 = ((x - bx) * (x - bx) + (y - by) * (y - by)) / (radius * radius);
            // The weight is 0.8 at the centre, 0.6 at half the radius and 0 from the radius
            // outwards. Without the max, t would go negative out there and push colours away from
            // the bump's.
            at(p, x, y) = mix(across, bump, std::max(0.0, 1 - d2) * 0.8);
        }
    return p;
}

// Each component a ramp up and down across the picture, under a strong grain.
SourcePicture noise(unsigned seed, int width, int height, double grain)
{
    Draw draw(seed);
    SourcePicture p = blank(width, height);
    double phase[3];
    for (double &f : phase)
        f = draw.between(0, 1);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            unsigned char v[3];
            for (int k = 0; k < 3; ++k) {
                // The ramp depends on x alone, so rows differ just by their grain. The phase
                // shifts each component's ramp apart from the others, giving changing hues instead
                // of greys.
                const double t = x / static_cast<double>(width) + phase[k];
                const double tri = 2 * std::fabs(t - std::floor(t) - 0.5);  // 0 to 1 and back
                // The ramp spans 28 to 228. A grain of 20 stays within a byte, while 30 can reach
                // -2 or 258 and needs the clamp.
                v[k] = clamped(28 + 200 * tri + draw.between(-grain, grain));
            }
            at(p, x, y) = PngRgb{v[0], v[1], v[2]};
        }
    return p;
}

// Each tile a scatter of `per_tile` colours drawn from a set of `colours`.
SourcePicture few_a_tile(unsigned seed, int width, int height, unsigned colours, unsigned per_tile)
{
    Draw draw(seed);
    SourcePicture p = blank(width, height);
    std::vector<PngRgb> set(colours);
    for (PngRgb &c : set)
        c = draw.colour();
    // Whole tiles are painted, so width and height should be multiples of TILE_SIDE; a remainder
    // would stay black.
    for (int ty = 0; ty < height / TILE_SIDE; ++ty)
        for (int tx = 0; tx < width / TILE_SIDE; ++tx) {
            std::vector<PngRgb> mine;
            // Drawn with repeats, so a tile may hold fewer than `per_tile` different colours,
            // never more.
            for (unsigned k = 0; k < per_tile; ++k)
                mine.push_back(set[draw.below(colours)]);
            for (int y = 0; y < TILE_SIDE; ++y)
                for (int x = 0; x < TILE_SIDE; ++x)
                    at(p, tx * TILE_SIDE + x, ty * TILE_SIDE + y) = mine[draw.below(per_tile)];
        }
    return p;
}

// A few patterns of tiles repeated, the first most often, and a few tiles
// of grain between them.
SourcePicture alike(unsigned seed, int width, int height, unsigned patterns)
{
    Draw draw(seed);
    SourcePicture p = blank(width, height);
    std::vector<std::vector<PngRgb>> pattern(patterns);
    for (std::vector<PngRgb> &tile : pattern) {
        PngRgb colours[6];
        for (PngRgb &c : colours)
            c = draw.colour();
        // The first colour on half the pixels, as a ground.
        for (int i = 0; i < TILE_SIDE * TILE_SIDE; ++i) {
            // Drawn even when the ground is chosen, so each pixel uses two draws. As `any` may
            // itself be 0, the ground takes 1/2 + 1/12 = 7/12 of the pixels on average.
            const unsigned any = draw.below(6);
            tile.push_back(colours[draw.below(2) == 0 ? 0 : any]);
        }
    }
    for (int ty = 0; ty < height / TILE_SIDE; ++ty)
        for (int tx = 0; tx < width / TILE_SIDE; ++tx) {
            // Two values beyond the patterns: the first falls back to pattern 0, the last means
            // grain. With 3 patterns, pattern 0 gets 2 chances in 5, and patterns 1 and 2 and
            // grain get 1 each.
            const unsigned pick = draw.below(patterns + 2);
            const bool grain = pick == patterns + 1;
            const std::vector<PngRgb> &tile = pattern[pick < patterns ? pick : 0];
            // A grain tile draws a fresh colour for each pixel, far more than a palette holds, so
            // such tiles compete with the repeated ones for palette colours.
            for (int i = 0; i < TILE_SIDE * TILE_SIDE; ++i)
                at(p, tx * TILE_SIDE + i % TILE_SIDE, ty * TILE_SIDE + i / TILE_SIDE) =
                    grain ? draw.colour() : tile[static_cast<std::size_t>(i)];
        }
    return p;
}

// Bands of rows, each a ramp across between two colours.
SourcePicture ramps(unsigned seed, int width, int height, int band)
{
    Draw draw(seed);
    SourcePicture p = blank(width, height);
    for (int y0 = 0; y0 < height; y0 += band) {
        const PngRgb from = draw.colour(), to = draw.colour();
        // Each row starts one step further along the ramp, so the shades run aslant. The divisor
        // is the largest x plus the largest row, (width - 1) + (band - 1): at width 48 and band 8
        // the last pixel gives 54 / 54 = 1, exactly `to`. The min cuts a last band that does not
        // fit.
        for (int y = y0; y < std::min(height, y0 + band); ++y)
            for (int x = 0; x < width; ++x)
                at(p, x, y) = mix(from, to, (x + (y - y0)) / (width + band - 2.0));
    }
    return p;
}

// Outlined sprites in shades of their own colour on a transparent field.
SourcePicture sprites(unsigned seed, int width, int height, int count)
{
    Draw draw(seed);
    SourcePicture p = blank(width, height);
    // Sprites set their own pixels opaque again; the rest go to neither mean in score().
    std::fill(p.opaque.begin(), p.opaque.end(), 0);
    for (int sprite = 0; sprite < count; ++sprite) {
        const PngRgb base = draw.colour(), light = mix(base, PngRgb{255, 255, 255}, 0.6), outline{8, 8, 16};
        // Sides are 6 to 19 pixels, so the picture must be wider and taller than 19 for the two
        // draws below to have a range. A sprite then always lies inside, and its loops need no
        // clipping.
        const int w = 6 + static_cast<int>(draw.below(14)), h = 6 + static_cast<int>(draw.below(14));
        const int x0 = static_cast<int>(draw.below(static_cast<unsigned>(width - w)));
        const int y0 = static_cast<int>(draw.below(static_cast<unsigned>(height - h)));
        for (int y = y0; y < y0 + h; ++y)
            for (int x = x0; x < x0 + w; ++x) {
                const std::size_t i = static_cast<std::size_t>(y * width + x);
                const bool edge = x == x0 || y == y0 || x == x0 + w - 1 || y == y0 + h - 1;
                // Shade runs from the top left, nearest `light`, to `base` at the bottom right,
                // equal along each diagonal. Later sprites cover earlier ones.
                p.rgb[i] = edge ? outline : mix(light, base, (x - x0 + y - y0) / double(w + h - 2));
                p.opaque[i] = 1;
            }
    }
    return p;
}

// Quarters of the picture each in a scheme of its own colours and a few
// colours that every scheme shares: a palette of each scheme must hold the
// shared ones too.
SourcePicture shared(unsigned seed, int width, int height, unsigned own, unsigned common)
{
    Draw draw(seed);
    SourcePicture p = blank(width, height);
    std::vector<PngRgb> everyone(common);
    for (PngRgb &c : everyone)
        c = draw.colour();
    std::vector<PngRgb> scheme[4];
    for (std::vector<PngRgb> &s : scheme) {
        // Each scheme begins with the same common colours and adds its own. With 10 own and 5
        // common a quarter has 15 source colours, just a palette's worth; with 12 and 4 it has 16,
        // one too many unless two read as one console colour.
        s = everyone;
        for (unsigned k = 0; k < own; ++k)
            s.push_back(draw.colour());
    }
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Multiplying before the integer division gives halves: at width 32, x = 15 gives 0
            // and x = 16 gives 1. Scheme 3 is the bottom right quarter.
            const std::vector<PngRgb> &s = scheme[(y * 2 / height) * 2 + x * 2 / width];
            at(p, x, y) = s[draw.below(static_cast<unsigned>(s.size()))];
        }
    return p;
}

// Works on its own copy of the picture. White covers the middle half across and the second quarter
// down, an eighth of the pixels; at width 48 its sides fall at 12 and 36, inside 8-pixel tiles, so
// some tiles mix white with the picture.
SourcePicture with_white(SourcePicture p)
{
    for (int y = p.height / 4; y < p.height / 2; ++y)
        for (int x = p.width / 4; x < p.width * 3 / 4; ++x)
            at(p, x, y) = PngRgb{255, 255, 255};
    return p;
}

// Palettes given to the fit, which it keeps: console colours spread over
// the cube, `count` palettes of 15.
std::vector<FitPalette> given(std::size_t count)
{
    // A count of 0 gives an empty list, which leaves every palette to the fit.
    std::vector<FitPalette> palettes(count);
    for (std::size_t q = 0; q < count; ++q)
        for (unsigned k = 0; k < PALETTE_OPAQUE_COLOURS; ++k)
            palettes[q].colours.push_back(static_cast<unsigned>((q * 200 + 3 + k * 37) % 512));
    // The step 37 is odd, so no number repeats within a palette: palette 0 runs 3, 40, 77 and so
    // on to 484, then wraps from 521 to 9. Palette 1 starts at 203.
    return palettes;
}

// How far past today's mean a case may come: the platforms' mathematics
// move a mean by less.
constexpr double MARGIN = 1.0005;

struct TableCase {
    const char *name;
    // A function, so a picture is made when its case runs.
    std::function<SourcePicture()> make;
    // `palettes` counts the fixed ones too: 4 with 2 fixed leaves the fit two of its own.
    std::size_t palettes, fixed;
    double today;     // the mean this fit reached when the table was made
    // Zero means no promise, and the check against the floor is skipped.
    double of_floor;  // the bench's multiple of the floor, where it promises one
};

TEST(PalfitQualityTable, EachPictureHeldNearTodaysAndTheFloor)
{
    // Some pictures appear more than once with other counts, which shows what a palette is worth:
    // few_a_tile 31 rises from 5.1306 to 6.1410 when two of its four palettes are given. A change
    // to a generator calls for new means here.
    const TableCase cases[] = {
        {"art", [] { return art(3, 64, 48, 8); }, 4, 0, 3.8329, 1.10},
        {"art", [] { return art(3, 64, 48, 8); }, 2, 0, 3.8737, 0},
        {"art", [] { return art(4, 48, 48, 6); }, 1, 0, 4.1599, 0},
        {"art", [] { return art(21, 32, 32, 6); }, 1, 0, 4.6356, 0},
        {"art", [] { return art(22, 32, 32, 6); }, 2, 0, 4.2728, 0},
        {"art", [] { return art(24, 48, 32, 10); }, 3, 0, 4.2603, 0},
        {"art", [] { return art(24, 48, 32, 10); }, 3, 1, 4.3122, 0},
        {"smooth", [] { return smooth(4, 64, 48, 255); }, 4, 0, 4.9584, 1.10},
        {"smooth", [] { return smooth(5, 48, 48, 255); }, 1, 0, 4.9936, 0},
        {"smooth", [] { return smooth(26, 32, 32, 255); }, 2, 0, 4.7580, 0},
        {"smooth dark", [] { return smooth(6, 48, 32, 70); }, 2, 0, 8.9172, 0},
        {"noise", [] { return noise(6, 32, 32, 20); }, 2, 0, 4.4847, 0},
        {"noise", [] { return noise(28, 32, 16, 30); }, 4, 0, 3.7735, 0},
        {"noise", [] { return noise(29, 32, 16, 30); }, 3, 0, 4.5920, 0},
        {"noise", [] { return noise(30, 32, 16, 10); }, 1, 0, 4.1321, 0},
        {"few a tile", [] { return few_a_tile(7, 48, 48, 60, 3); }, 4, 0, 4.2592, 0},
        {"few a tile", [] { return few_a_tile(8, 48, 32, 40, 4); }, 3, 0, 4.1572, 0},
        {"few a tile", [] { return few_a_tile(9, 32, 32, 24, 2); }, 1, 0, 3.7716, 0},
        {"few a tile", [] { return few_a_tile(31, 48, 32, 80, 5); }, 4, 0, 5.1306, 0},
        {"few a tile", [] { return few_a_tile(31, 48, 32, 80, 5); }, 4, 2, 6.1410, 0},
        {"few a tile", [] { return few_a_tile(32, 32, 32, 30, 4); }, 2, 0, 3.4952, 0},
        {"few a tile", [] { return few_a_tile(42, 176, 128, 50, 3); }, 4, 0, 5.3085, 0},
        {"alike", [] { return alike(10, 32, 32, 5); }, 4, 0, 4.8218, 0},
        {"alike", [] { return alike(11, 48, 48, 4); }, 2, 0, 4.1373, 0},
        {"alike", [] { return alike(33, 32, 32, 4); }, 3, 0, 3.2861, 0},
        {"alike", [] { return alike(34, 32, 32, 3); }, 1, 0, 5.6754, 0},
        {"ramps", [] { return ramps(12, 48, 48, 8); }, 3, 0, 3.7030, 0},
        {"ramps", [] { return ramps(13, 64, 32, 16); }, 4, 0, 3.9238, 0},
        {"ramps", [] { return ramps(35, 32, 32, 8); }, 1, 0, 3.2797, 0},
        {"ramps", [] { return ramps(36, 48, 32, 8); }, 2, 0, 4.3494, 0},
        {"sprites", [] { return sprites(14, 64, 48, 6); }, 4, 0, 4.1247, 0},
        {"sprites", [] { return sprites(15, 48, 48, 5); }, 2, 0, 3.5249, 0},
        {"sprites", [] { return sprites(37, 48, 32, 8); }, 1, 0, 4.3964, 0},
        {"sprites", [] { return sprites(38, 64, 48, 12); }, 3, 0, 4.3252, 0},
        {"shared", [] { return shared(16, 32, 32, 10, 5); }, 4, 0, 4.0509, 0},
        {"shared", [] { return shared(17, 32, 32, 12, 4); }, 3, 0, 4.6168, 0},
        {"shared", [] { return shared(18, 32, 32, 8, 6); }, 2, 0, 4.8897, 0},
        {"shared", [] { return shared(39, 32, 32, 11, 5); }, 4, 0, 3.9777, 0},
        {"shared", [] { return shared(40, 32, 32, 6, 3); }, 1, 0, 4.9227, 0},
        {"white", [] { return with_white(art(19, 48, 32, 5)); }, 1, 0, 3.7072, 0},
        {"white", [] { return with_white(smooth(41, 32, 32, 255)); }, 2, 0, 3.8674, 0},
        {"shared", [] { return shared(119, 32, 32, 9, 5); }, 2, 0, 4.8087, 0},
        {"alike", [] { return alike(314, 48, 32, 3); }, 4, 0, 5.7355, 0},
        {"noise", [] { return noise(224, 32, 24, 14); }, 4, 2, 6.7018, 0},
        {"few a tile", [] { return few_a_tile(225, 48, 32, 77, 4); }, 4, 2, 5.1063, 0},
        {"white", [] { return with_white(art(187, 32, 32, 4)); }, 4, 0, 3.4483, 0},
        {"smooth", [] { return smooth(299, 32, 24, 255); }, 3, 0, 4.9794, 0},
        {"alike", [] { return alike(237, 48, 32, 3); }, 1, 0, 5.3476, 0},
        {"alike", [] { return alike(127, 32, 24, 3); }, 3, 0, 4.2925, 0},
        {"alike", [] { return alike(226, 48, 32, 4); }, 4, 1, 5.4281, 0},
        {"alike", [] { return alike(303, 32, 32, 3); }, 3, 0, 4.3966, 0},
        {"shared", [] { return shared(141, 32, 32, 10, 5); }, 4, 0, 3.9269, 0},
        {"shared", [] { return shared(229, 32, 32, 10, 6); }, 4, 2, 5.0745, 0},
        {"art", [] { return art(177, 32, 24, 7); }, 4, 0, 4.2779, 0},
        {"art", [] { return art(22, 32, 32, 6); }, 2, 1, 4.3224, 0},
        {"few a tile", [] { return few_a_tile(43, 160, 120, 50, 3); }, 4, 0, 5.2987, 0},
        {"alike", [] { return alike(270, 32, 32, 3); }, 4, 0, 4.8125, 0},
        {"few a tile", [] { return few_a_tile(313, 48, 32, 73, 3); }, 4, 0, 3.8731, 0},
    };
    for (const TableCase &c : cases) {
        const SourcePicture picture = c.make();
        TileArt fit;
        fit_least_error(picture, c.palettes, 0, *dither_named("none"), fit, FitControl{}, given(c.fixed));
        const Score s = score(picture, fit);
        // Rows can share name and both counts; the limit printed by a failed comparison then tells
        // which one it was.
        const std::string name = std::string(c.name) + " in " + std::to_string(c.palettes) + ", " +
                                 std::to_string(c.fixed) + " given";
        // One-sided: 3.8329 may rise to about 3.8348, while a better fit passes at any distance
        // and leaves the recorded mean as it is.
        EXPECT_LE(s.mean, c.today * MARGIN) << name << ": the floor is " << s.floor;
        if (c.of_floor > 0) {
            EXPECT_LE(s.mean, c.of_floor * s.floor) << name;
        }
    }
}

} // namespace
