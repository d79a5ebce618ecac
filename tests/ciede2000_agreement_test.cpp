// The colour difference against the scorer written from the published
// definitions: the formula on pairs of every two hues (the wrap of the hue
// difference and of the mean hue, the blue region where the rotation term
// counts), a grey's lightness, and the prepared form where it has nothing
// to approximate but its tables: colours of one chroma, beyond the tables
// too, and the search's limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "ciede2000_scorer.h"
#include "colour_difference.h"

namespace {

const double DEGREE = std::acos(-1.0) / 180;

Lab polar(double l, double chroma, double hue) { return Lab{l, chroma * std::cos(hue * DEGREE), chroma * std::sin(hue * DEGREE)}; }

scorer::Lab scored(const Lab &c) { return scorer::Lab{c.l, c.a, c.b}; }

// Where the pair's two hues (of a') lie half a turn apart, or lie more than
// that apart and add up to a whole turn, to the last bits, the formula's
// mean hue is either of two: its value jumps there, as the published notes
// say, and a rounding decides.
bool on_a_jump(const Lab &x, const Lab &y)
{
    const double c = (std::hypot(x.a, x.b) + std::hypot(y.a, y.b)) / 2, c7 = std::pow(c, 7);
    const double g = 0.5 * (1 - std::sqrt(c7 / (c7 + std::pow(25.0, 7))));
    const auto hue = [g](const Lab &lab) {
        const double h = std::atan2(lab.b, (1 + g) * lab.a) / DEGREE;
        return h < 0 ? h + 360 : h;
    };
    const double h1 = hue(x), h2 = hue(y), apart = std::fabs(h1 - h2);
    return std::fabs(apart - 180) < 1e-6 || (apart > 180 && std::fabs(h1 + h2 - 360) < 1e-6);
}

// Hue offsets that cross 180 degrees each way, and the near and far ones between.
const double HUE_OFFSETS[] = {0.5, 10, 60, 120, 179.3, 179.8, 180.2, 180.7, 181.5, 200, 270, 359.5};

TEST(Ciede2000Formula, AgreesWithTheScorerOnEveryPairOfHues)
{
    const double chromas[][2] = {{3, 3}, {20, 45}, {45, 20}, {60, 62}, {80, 15}, {110, 100}};
    const double lightness[][2] = {{50, 50}, {30, 70}, {85, 40}};
    double largest = 0;
    std::size_t pairs = 0;
    for (double h = 0; h < 360; h += 0.75)
        for (const double offset : HUE_OFFSETS)
            for (const auto &c : chromas)
                for (const auto &l : lightness) {
                    const Lab x = polar(l[0], c[0], h), y = polar(l[1], c[1], h + offset);
                    if (on_a_jump(x, y))
                        continue;
                    const double want = scorer::ciede2000(scored(x), scored(y));
                    largest = std::max(largest, std::fabs(ciede2000(x, y) - want));
                    largest = std::max(largest, std::fabs(ciede2000(y, x) - want));
                    ++pairs;
                }
    ASSERT_GT(pairs, 10000U);
    EXPECT_LT(largest, 1e-6);
}

// A grey has no hue; its L* is the definition's from the sRGB curve at every level.
TEST(Ciede2000Formula, GivesEveryGreyTheLightnessOfItsDefinition)
{
    for (int v = 0; v < 256; ++v) {
        const unsigned char level = static_cast<unsigned char>(v);
        const Lab lab = lab_of_srgb(level, level, level);
        const scorer::Lab want = scorer::lab_of(v, v, v);
        EXPECT_NEAR(lab.l, want.l, 1e-4) << v;
        EXPECT_NEAR(lab.a, 0, 1e-4) << v;
        EXPECT_NEAR(lab.b, 0, 1e-4) << v;
    }
}

// A prepared colour: its chroma, and its hue from 0 to 360 degrees taken
// at its own chroma, a' = (1 + G) a.
TEST(PreparedCiede2000, TakesEachColoursHueAtItsOwnChroma)
{
    for (double h = 0; h < 360; h += 0.3)
        for (const double chroma : {0.5, 12.0, 25.0, 70.0, 140.0}) {
            const Lab lab = polar(60, chroma, h);
            const LabPoint p = lab_point(lab);
            const double c7 = std::pow(chroma, 7);
            const double g = 0.5 * (1 - std::sqrt(c7 / (c7 + std::pow(25.0, 7))));
            double hue = std::atan2(lab.b, (1 + g) * lab.a) / DEGREE;
            if (hue < 0)
                hue += 360;
            EXPECT_NEAR(p.chroma, chroma, 1e-9) << h;
            EXPECT_GE(p.hue, 0) << h << ", chroma " << chroma;
            EXPECT_LT(p.hue, 360) << h << ", chroma " << chroma;
            EXPECT_NEAR(p.hue, hue, 1e-9) << h << ", chroma " << chroma;
        }
}

// Two colours of one chroma share the pair's G, so their own hues are the
// formula's: what is left is the tables' tenth of a degree, well under a
// half per cent. The lightness and chroma reach past the tables' 100 and
// 200, and below 0, where the terms are worked out whole.
TEST(PreparedCiede2000, EqualsTheFormulaForColoursOfOneChroma)
{
    const double chromas[] = {4, 19.3, 25, 33.7, 58, 96, 131, 199.95, 200.2, 230, 320};
    const double lightness[][2] = {{50, 50}, {20, 74}, {96, 100}, {-4, 3}, {101, 109}, {130, 150}};
    double largest = 0;
    for (double h = 0.05; h < 360; h += 1.1)
        for (const double offset : HUE_OFFSETS)
            for (const double chroma : chromas)
                for (const auto &l : lightness) {
                    const Lab x = polar(l[0], chroma, h), y = polar(l[1], chroma, h + offset);
                    const double want = ciede2000(x, y);
                    const double got = ciede2000_near(lab_point(x), lab_point(y));
                    largest = std::max(largest, std::fabs(got - want) / want);
                    ASSERT_NEAR(got, want, 0.005 * want) << "hue " << h << " + " << offset << ", chroma " << chroma
                                                         << ", lightness " << l[0] << " and " << l[1];
                }
    EXPECT_LT(largest, 0.002);
}

// A difference at most the limit is the prepared difference itself;
// past it, some value past it. The limit is taken exactly at the lightness
// term, which the difference of two colours of one lightness less apart
// shows alone.
TEST(PreparedCiede2000, BelowALimitGivesTheDifferenceOrAValuePastIt)
{
    for (double h = 0; h < 360; h += 7.5)
        for (const double dl : {0.5, 3.0, 12.0}) {
            const Lab x = polar(40, 30, h), y = polar(40 + dl, 36, h + 5);
            const LabPoint px = lab_point(x), py = lab_point(y);
            const double whole = ciede2000_near(px, py);
            const double lightness_alone = ciede2000_near(lab_point(Lab{40, 0, 0}), lab_point(Lab{40 + dl, 0, 0}));
            ASSERT_GT(whole, lightness_alone);
            for (const double limit : {lightness_alone / 2, lightness_alone, (lightness_alone + whole) / 2, whole,
                                       whole * 2}) {
                const double below = ciede2000_near_below(px, py, limit);
                if (whole <= limit)
                    EXPECT_EQ(below, whole) << "hue " << h << ", limit " << limit;
                else
                    EXPECT_GT(below, limit) << "hue " << h << ", limit " << limit << ", difference " << whole;
            }
        }
}

} // namespace
