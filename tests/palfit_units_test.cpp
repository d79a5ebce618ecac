// palfit's parts: the scorer's CIEDE2000 on the published test pairs, the
// program's own colour difference against it, and the packing of tile
// colour sets into palettes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "ciede2000_pairs.h"
#include "ciede2000_scorer.h"
#include "colour_difference.h"
#include "packing_trial.h"
#include "palette_packing.h"

namespace {

TEST(Ciede2000Scorer, GivesThePublishedDifferenceOfEveryTestPair)
{
    // An index rather than a range-for, so that a failure names the pair by its row number,
    // counted from 1.
    for (std::size_t i = 0; i < std::size(kSharmaPairs); ++i) {
        const PublishedPair &p = kSharmaPairs[i];
        const scorer::Lab one{p.l1, p.a1, p.b1}, two{p.l2, p.a2, p.b2};
        // The table prints four decimals, so half a unit of the last one, 0.00005, is the closest
        // agreement it can vouch for.
        EXPECT_NEAR(scorer::ciede2000(one, two), p.difference, 0.00005) << "pair " << i + 1;
        // The difference must not depend on which colour comes first, so every pair is scored both
        // ways against the same figure.
        EXPECT_NEAR(scorer::ciede2000(two, one), p.difference, 0.00005) << "pair " << i + 1 << ", turned round";
    }
}

TEST(Ciede2000Scorer, ReadsSrgbAsItsDefinitionGives)
{
    // White is L* 100 with no chroma under D65; black is 0; the sRGB red
    // primary is L* 53.24, a* 80.09, b* 67.20.
    const scorer::Lab white = scorer::lab_of(255, 255, 255), black = scorer::lab_of(0, 0, 0);
    const scorer::Lab red = scorer::lab_of(255, 0, 0);
    EXPECT_NEAR(white.l, 100, 0.01);
    EXPECT_NEAR(white.a, 0, 0.02);
    EXPECT_NEAR(white.b, 0, 0.02);
    // With all three levels at 0 no sum has anything to round, so black is held far tighter than
    // white and red, whose tolerances follow figures given to two decimals.
    EXPECT_NEAR(black.l, 0, 1e-9);
    EXPECT_NEAR(red.l, 53.24, 0.02);
    EXPECT_NEAR(red.a, 80.09, 0.05);
    EXPECT_NEAR(red.b, 67.20, 0.05);
}

// The program's own difference agrees with the scorer on colours of every
// kind, and its prepared form, on which palettes are chosen, stays close.
TEST(ColourDifference, AgreesWithTheScorer)
{
    // A fixed seed repeats the same pairs on each run with the same standard library, so a failure
    // can be reproduced.
    std::mt19937 random(26);
    // The second colour lies at most 24 levels from the first in each component, which keeps the
    // differences small. Clamping may shrink the step: 250 + 20 becomes 255.
    std::uniform_int_distribution<int> level(0, 255), step(-24, 24);
    double prepared_error = 0;
    const int pairs = 20000;
    for (int i = 0; i < pairs; ++i) {
        const int r = level(random), g = level(random), b = level(random);
        const int r2 = std::clamp(r + step(random), 0, 255), g2 = std::clamp(g + step(random), 0, 255),
                  b2 = std::clamp(b + step(random), 0, 255);
        // Lab and ciede2000 without a prefix are the program's own; those under scorer:: are the
        // reference. Each side converts from sRGB itself, so the comparison covers the conversion
        // as well as the formula.
        const Lab x = lab_of_srgb(static_cast<unsigned char>(r), static_cast<unsigned char>(g),
                                  static_cast<unsigned char>(b));
        const Lab y = lab_of_srgb(static_cast<unsigned char>(r2), static_cast<unsigned char>(g2),
                                  static_cast<unsigned char>(b2));
        const double expected = scorer::ciede2000(scorer::lab_of(r, g, b), scorer::lab_of(r2, g2, b2));
        // ASSERT ends the test at the first bad pair, where EXPECT could print up to 20000
        // messages.
        ASSERT_NEAR(ciede2000(x, y), expected, 0.01) << r << "," << g << "," << b << " to " << r2 << "," << g2 << "," << b2;
        // Errors of the prepared form are only added up here, so a single pair may stray further
        // than the mean allows.
        prepared_error += std::fabs(ciede2000_near(lab_point(x), lab_point(y)) - expected);
    }
    // A mean under 0.02 over 20000 pairs means a total error under 400.
    EXPECT_LT(prepared_error / pairs, 0.02);
    // The published pairs go in as Lab values, past the sRGB conversion, so the formula alone is
    // held to the table's precision instead of the 0.01 allowed above.
    for (const PublishedPair &p : kSharmaPairs)
        EXPECT_NEAR(ciede2000(Lab{p.l1, p.a1, p.b1}, Lab{p.l2, p.a2, p.b2}), p.difference, 0.00005);
}

// --- Packing --------------------------------------------------------------------

ColourSet set_of(std::initializer_list<unsigned> colours)
{
    ColourSet s;
    // A colour listed twice is simply marked again, so it counts once.
    for (unsigned c : colours)
        s.set(c);
    return s;
}

// Two disjoint palettes of 15 (colours 0-14 and 100-114); each tile takes a
// run of 4 of one or the other, alternately.
std::vector<ColourSet> greedy_trap()
{
    std::vector<ColourSet> sets;
    for (unsigned i = 0; i < 12; ++i) {
        // Integer division pairs the tiles: i = 4 and 5 both give start 4, so they take 4-7 and
        // 104-107. The last pair starts at 10, so each side uses 14 different colours, 0-13 and
        // 100-113, and fits one palette.
        const unsigned base = i % 2 == 0 ? 0 : 100, start = i / 2 * 2 % 12;
        sets.push_back(set_of({base + start, base + start + 1, base + start + 2, base + start + 3}));
    }
    return sets;
}

// The greedy merge of other tools: each set into the first palette it fits.
std::size_t first_fit_palettes(const std::vector<ColourSet> &sets)
{
    std::vector<ColourSet> palettes;
    for (const ColourSet &s : sets) {
        // The limit applies to the union, so shared colours cost nothing. On the trap the first
        // palette reaches 14 colours (0-7 and 100-105); the next set, 104-107, would make it 16
        // and opens a second palette.
        auto fit = std::find_if(palettes.begin(), palettes.end(), [&s](const ColourSet &p) { return (p | s).count() <= 15; });
        if (fit == palettes.end())
            palettes.push_back(s);
        else
            *fit |= s;
    }
    // For greedy_trap() the result is 3: the run 10-13 fits neither of the two mixed palettes.
    return palettes.size();
}

void expect_holds_every_set(const std::vector<ColourSet> &sets, const Packing &packing)
{
    // ASSERT returns from this helper only, not from the calling test. It keeps the loop below
    // from indexing past the end of palette_of.
    ASSERT_EQ(packing.palette_of.size(), sets.size());
    for (const ColourSet &p : packing.palettes)
        EXPECT_LE(p.count(), 15U);
    // Removing the assigned palette's colours from a set must leave nothing; any remainder is a
    // colour the tile could not show.
    for (std::size_t i = 0; i < sets.size(); ++i)
        EXPECT_TRUE((sets[i] & ~packing.palettes[packing.palette_of[i]]).none()) << "set " << i;
}

TEST(PalettePacking, TwoDisjointPalettesWhereTheGreedyMergeNeedsThree)
{
    const std::vector<ColourSet> sets = greedy_trap();
    // If first fit managed with two palettes, the checks below would no longer tell a better
    // packer from a greedy one.
    ASSERT_EQ(first_fit_palettes(sets), 3U) << "the trap no longer catches a greedy merge";
    Packing packing;
    // The arguments allow at most 4 palettes of at most 15 colours each.
    ASSERT_TRUE(pack_colour_sets(sets, 4, 15, packing));
    // Two is the least possible, as 28 different colours cannot share one palette of 15, so fewest
    // must be set too.
    EXPECT_EQ(packing.palettes.size(), 2U);
    EXPECT_TRUE(packing.fewest);
    expect_holds_every_set(sets, packing);
}

// Tiles drawn from K hidden palettes never need more than K.
TEST(PalettePacking, KHiddenPalettesNeedNoMoreThanK)
{
    std::mt19937 random(7);
    for (std::size_t k = 1; k <= 4; ++k) {
        for (int trial = 0; trial < 20; ++trial) {
            std::vector<unsigned> colours(512);
            for (unsigned c = 0; c < 512; ++c)
                colours[c] = c;
            // After the shuffle, hidden palette p owns slots p * 15 to p * 15 + 14. The palettes
            // are therefore disjoint, and four of them use the first 60 of the 512 slots.
            std::shuffle(colours.begin(), colours.end(), random);
            std::vector<ColourSet> sets;
            for (int tile = 0; tile < 60; ++tile) {
                const std::size_t palette = random() % k;
                ColourSet s;
                // The six draws may repeat, so a tile holds from one to six colours.
                for (int n = 0; n < 6; ++n)
                    s.set(colours[palette * 15 + random() % 15]);
                sets.push_back(s);
            }
            Packing packing;
            ASSERT_TRUE(pack_colour_sets(sets, 4, 15, packing));
            // At most k, not exactly k: the draws may leave a hidden palette partly or wholly
            // unused, and fewer palettes may then do.
            EXPECT_LE(packing.palettes.size(), k) << "trial " << trial;
            expect_holds_every_set(sets, packing);
        }
    }
}

TEST(PalettePacking, RefusesWhatCannotFit)
{
    Packing packing;
    ColourSet sixteen;
    for (unsigned c = 0; c < 16; ++c)
        sixteen.set(c);
    // A single set over the limit fits no palette, however many are allowed.
    EXPECT_FALSE(pack_colour_sets({sixteen}, 4, 15, packing));
    // Five disjoint sets of 15 in four palettes.
    std::vector<ColourSet> five(5);
    // Set s takes colours s * 15 to s * 15 + 14, so the last one holds 60-74 and no two share a
    // colour.
    for (unsigned s = 0; s < 5; ++s)
        for (unsigned c = 0; c < 15; ++c)
            five[s].set(s * 15 + c);
    EXPECT_FALSE(pack_colour_sets(five, 4, 15, packing));
    // With room for 30 colours two sets fill one palette, so five sets need three: 30, 30 and 15.
    EXPECT_TRUE(pack_colour_sets(five, 4, 15 * 2, packing));
    EXPECT_EQ(packing.palettes.size(), 3U);
}

void expect_a_packing_of(const std::vector<ColourSet> &sets, std::size_t capacity, const Packing &packing,
                         const std::string &what)
{
    ASSERT_EQ(packing.palette_of.size(), sets.size()) << what;
    for (std::size_t p = 0; p < packing.palettes.size(); ++p) {
        EXPECT_LE(packing.palettes[p].count(), capacity) << what << ", palette " << p;
        EXPECT_NE(std::find(packing.palette_of.begin(), packing.palette_of.end(), p), packing.palette_of.end())
            << what << ": palette " << p << " holds no set";
    }
    for (std::size_t i = 0; i < sets.size(); ++i)
        ASSERT_TRUE((sets[i] & ~packing.palettes.at(packing.palette_of[i])).none()) << what << ", set " << i;
}

// Small random cases, palettes of 3 to 6 colours: the search finds the
// fewest palettes that trying every grouping finds, says that no fewer
// would do, and refuses where the palettes allowed are too few.
TEST(PalettePacking, FindsTheFewestThatTryingEveryGroupingFinds)
{
    std::mt19937 random(41);
    std::size_t refused = 0, beyond_the_bounds = 0;
    for (int trial = 0; trial < 1500; ++trial) {
        const std::size_t capacity = 3 + random() % 4, count = 3 + random() % 6, colours = capacity + random() % 9;
        std::vector<ColourSet> sets(count);
        for (ColourSet &s : sets) {
            const std::size_t size = 1 + random() % capacity;
            while (s.count() < size)
                s.set(200 + random() % colours);
        }
        const std::size_t fewest = fewest_by_trial(sets, capacity);
        ColourSet all;
        for (const ColourSet &s : sets)
            all |= s;
        beyond_the_bounds += fewest > (all.count() + capacity - 1) / capacity ? 1 : 0;
        const std::size_t allowed = 1 + random() % 4;
        Packing packing;
        const std::string what = "trial " + std::to_string(trial);
        if (fewest > allowed) {
            ++refused;
            EXPECT_FALSE(pack_colour_sets(sets, allowed, capacity, packing)) << what;
            continue;
        }
        ASSERT_TRUE(pack_colour_sets(sets, allowed, capacity, packing)) << what;
        expect_a_packing_of(sets, capacity, packing, what);
        EXPECT_EQ(packing.palettes.size(), fewest) << what;
        EXPECT_TRUE(packing.fewest) << what;
    }
    EXPECT_GT(refused, 100U);
    EXPECT_GT(beyond_the_bounds, 100U) << "too few cases needed more palettes than their colours fill";
}

// At the edges of the room: as many colours as the palettes hold fit, one
// more does not; a set of all 15 fits one palette; sets that no two can
// share a palette are refused though their colours would fit.
TEST(PalettePacking, TheRoomOfThePalettesExactly)
{
    const auto run = [](unsigned from, unsigned sets, unsigned size) {
        std::vector<ColourSet> out(sets);
        for (unsigned s = 0; s < sets; ++s)
            for (unsigned c = 0; c < size; ++c)
                out[s].set(from + s * size + c);
        return out;
    };
    struct Case {
        const char *name;
        std::vector<ColourSet> sets;
        std::size_t max_palettes;
        bool fits;
        std::size_t palettes;
    };
    std::vector<ColourSet> sixty_one = run(0, 4, 15);
    sixty_one.push_back(set_of({300}));
    const Case cases[] = {
        {"four sets of 15 in four", run(0, 4, 15), 4, true, 4},
        {"61 colours in four", sixty_one, 4, false, 0},
        {"one set of 15 in one", run(497, 1, 15), 1, true, 1},
        {"three sets of 5 in one", run(10, 3, 5), 1, true, 1},
        {"two sets of 8 in one", run(0, 2, 8), 1, false, 0},
        {"five sets of 10 in four", run(0, 5, 10), 4, false, 0},
        {"five sets of 10 in five", run(0, 5, 10), 5, true, 5},
    };
    for (const Case &c : cases) {
        Packing packing;
        ASSERT_EQ(pack_colour_sets(c.sets, c.max_palettes, 15, packing), c.fits) << c.name;
        if (!c.fits)
            continue;
        expect_a_packing_of(c.sets, 15, packing, c.name);
        EXPECT_EQ(packing.palettes.size(), c.palettes) << c.name;
        EXPECT_TRUE(packing.fewest) << c.name;
    }
}

// Sets are counted once only when they are the same: two sets that differ
// in one colour, next to each other or a word of 64 apart, each held.
TEST(PalettePacking, SetsOneColourApartAreEachHeld)
{
    for (unsigned c = 0; c < 512; ++c)
        for (unsigned apart : {1U, 63U, 64U, 65U, 128U}) {
            if (c + apart >= 512)
                continue;
            const std::vector<ColourSet> sets = {set_of({c}), set_of({c + apart}), set_of({c}), set_of({c + apart})};
            Packing packing;
            ASSERT_TRUE(pack_colour_sets(sets, 1, 15, packing));
            ASSERT_EQ(packing.palettes.size(), 1U);
            ASSERT_TRUE(packing.palettes[0].test(c) && packing.palettes[0].test(c + apart)) << c << " and " << c + apart;
        }
}

TEST(PalettePacking, TilesWithNoColourTakeTheFirstPalette)
{
    Packing packing;
    // Empty sets need no colours, yet each tile still needs a valid palette index, so one palette
    // must exist even though nothing fills it.
    ASSERT_TRUE(pack_colour_sets({ColourSet{}, ColourSet{}}, 4, 15, packing));
    EXPECT_EQ(packing.palettes.size(), 1U);
    EXPECT_EQ(packing.palette_of, (std::vector<std::size_t>{0, 0}));
}

} // namespace
