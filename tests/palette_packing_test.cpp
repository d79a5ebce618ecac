// Packing tile colour sets into palettes, checked against what the sets
// themselves show: every set lies within its palette, no palette is over
// capacity, the sets of K hidden palettes come back in K, "fewest" is what
// trying every grouping finds, and fixed palettes are kept and used.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "packing_trial.h"
#include "palette_packing.h"

namespace {

constexpr std::size_t CAPACITY = 15;

ColourSet set_of(std::initializer_list<unsigned> colours)
{
    ColourSet s;
    for (unsigned c : colours)
        s.set(c);
    return s;
}

ColourSet run_of(unsigned from, unsigned count)
{
    ColourSet s;
    for (unsigned c = from; c < from + count; ++c)
        s.set(c);
    return s;
}

// What a caller relies on: one palette for each set, holding it; no palette
// over capacity; each palette holding some set; the fixed ones first, as given.
void expect_packing(const std::vector<ColourSet> &sets, const std::vector<ColourSet> &fixed, std::size_t capacity,
                    const Packing &packing, const std::string &what)
{
    ASSERT_EQ(packing.palette_of.size(), sets.size()) << what;
    ASSERT_GE(packing.palettes.size(), fixed.size()) << what;
    for (std::size_t f = 0; f < fixed.size(); ++f)
        EXPECT_EQ(packing.palettes[f], fixed[f]) << what << ": fixed palette " << f << " changed";
    for (std::size_t p = fixed.size(); p < packing.palettes.size(); ++p) {
        EXPECT_LE(packing.palettes[p].count(), capacity) << what << ", palette " << p;
        EXPECT_NE(std::find(packing.palette_of.begin(), packing.palette_of.end(), p), packing.palette_of.end())
            << what << ": palette " << p << " holds no set";
    }
    for (std::size_t i = 0; i < sets.size(); ++i) {
        ASSERT_LT(packing.palette_of[i], packing.palettes.size()) << what << ", set " << i;
        ASSERT_TRUE((sets[i] & ~packing.palettes[packing.palette_of[i]]).none())
            << what << ": set " << i << " is not within its palette " << packing.palette_of[i];
    }
}

// Sets drawn from k hidden palettes of 15 colours each, every colour of
// each used by some set. Palette p takes `shared` colours of a pool of 10
// from the pool's place 4p on, and colours of its own for the rest: the
// shared colours, as outlines and shadows are in pictures, make the sets of
// different palettes look alike; white and black are among them. The sets
// are shuffled so that the hidden palettes show in no order.
std::vector<ColourSet> hidden_sets(std::mt19937 &random, std::size_t k, std::size_t shared, std::size_t count,
                                   std::size_t smallest, std::size_t largest)
{
    std::vector<unsigned> colours(512);
    for (unsigned c = 0; c < 512; ++c)
        colours[c] = c;
    for (unsigned c = 511; c > 0; --c)
        std::swap(colours[c], colours[random() % (c + 1)]);
    // White and black, the last console colour and the first, shared.
    std::swap(colours[0], *std::find(colours.begin(), colours.end(), 511U));
    std::swap(colours[1], *std::find(colours.begin(), colours.end(), 0U));
    const std::size_t pool = 10;
    std::vector<std::vector<unsigned>> palettes(k);
    std::size_t own = pool;
    for (std::size_t p = 0; p < k; ++p) {
        for (std::size_t c = 0; c < shared; ++c)
            palettes[p].push_back(colours[(4 * p + c) % pool]);
        while (palettes[p].size() < CAPACITY)
            palettes[p].push_back(colours[own++]);
    }
    std::vector<ColourSet> sets;
    for (std::size_t p = 0; p < k; ++p)
        for (std::size_t first = 0; first < CAPACITY; first += smallest) {
            ColourSet s;
            for (std::size_t c = first; c < first + smallest; ++c)
                s.set(palettes[p][c % CAPACITY]);
            sets.push_back(s);
        }
    while (sets.size() < count) {
        const std::size_t p = random() % k, size = smallest + random() % (largest - smallest + 1);
        ColourSet s;
        while (s.count() < size)
            s.set(palettes[p][random() % CAPACITY]);
        sets.push_back(s);
    }
    for (std::size_t i = sets.size() - 1; i > 0; --i)
        std::swap(sets[i], sets[random() % (i + 1)]);
    return sets;
}

// --- The exact search on small cases ------------------------------------------

// Small random cases with palettes fixed beforehand: the sets a fixed palette
// holds take the first that does; the rest take the fewest free palettes
// that trying every grouping finds, claimed as the fewest; where they need
// more than are free the packing is refused.
TEST(PalettePackingExact, FixedPalettesAndTheFewestOfTheRest)
{
    std::mt19937 random(52);
    std::size_t refused = 0, held_by_fixed = 0, loose = 0;
    Packing packing;  // filled again on every call, whatever it held
    for (int trial = 0; trial < 1200; ++trial) {
        const std::size_t capacity = 3 + random() % 4, colours = capacity + random() % 10;
        std::vector<ColourSet> fixed(random() % 3);
        for (ColourSet &f : fixed) {
            const std::size_t size = 1 + random() % capacity;
            while (f.count() < size)
                f.set(100 + random() % colours);
        }
        std::vector<ColourSet> sets(2 + random() % 7);
        for (ColourSet &s : sets) {
            const std::size_t size = random() % 5 == 0 ? 0 : 1 + random() % capacity;
            while (s.count() < size)
                s.set(100 + random() % colours);
        }
        std::vector<ColourSet> rest;
        for (const ColourSet &s : sets)
            if (std::none_of(fixed.begin(), fixed.end(), [&s](const ColourSet &f) { return (s & ~f).none(); }))
                rest.push_back(s);
        held_by_fixed += sets.size() - rest.size();
        const std::size_t needed = fixed.empty() ? std::max<std::size_t>(1, fewest_by_trial(rest, capacity))
                                                 : fixed.size() + fewest_by_trial(rest, capacity);
        const std::size_t allowed = 1 + random() % 4;
        const std::string what = "trial " + std::to_string(trial);
        const bool packed = fixed.empty() && random() % 2 == 0 ? pack_colour_sets(sets, allowed, capacity, packing)
                                                                : pack_colour_sets(sets, fixed, allowed, capacity, packing);
        if (needed > allowed) {
            ++refused;
            EXPECT_FALSE(packed) << what << ": " << needed << " palettes needed, " << allowed << " allowed";
            continue;
        }
        ASSERT_TRUE(packed) << what;
        expect_packing(sets, fixed, capacity, packing, what);
        EXPECT_EQ(packing.palettes.size(), needed) << what;
        EXPECT_TRUE(packing.fewest) << what;
        for (std::size_t i = 0; i < sets.size(); ++i) {
            const auto holder = std::find_if(fixed.begin(), fixed.end(),
                                             [&](const ColourSet &f) { return (sets[i] & ~f).none(); });
            if (holder != fixed.end())
                EXPECT_EQ(packing.palette_of[i], static_cast<std::size_t>(holder - fixed.begin()))
                    << what << ": set " << i << " is held by a fixed palette it does not take";
            else
                ++loose;
        }
    }
    EXPECT_GT(refused, 200U);
    EXPECT_GT(held_by_fixed, 200U);
    EXPECT_GT(loose, 2000U);
}

// Fixed palettes at the edges: as many as allowed, more than allowed, every
// set held by them (then no other palette is added), none of the sets held.
TEST(PalettePackingExact, FixedPalettesAtTheEdges)
{
    const ColourSet low = run_of(0, 15), high = run_of(200, 15);
    struct Case {
        const char *name;
        std::vector<ColourSet> sets, fixed;
        std::size_t max_palettes;
        bool fits;
        std::size_t palettes;
    };
    const Case cases[] = {
        {"all held by the one fixed", {run_of(0, 4), run_of(5, 10), ColourSet{}}, {low}, 1, true, 1},
        {"all held by two fixed, four allowed", {run_of(200, 3), run_of(2, 3)}, {low, high}, 4, true, 2},
        {"more fixed than allowed", {run_of(0, 4)}, {low, high}, 1, false, 0},
        {"fixed fill the allowed, one set outside", {run_of(0, 4), set_of({300})}, {low, high}, 2, false, 0},
        {"one free palette for the rest", {run_of(0, 4), set_of({300}), set_of({301, 14})}, {low, high}, 3, true, 3},
        {"the rest need two", {run_of(300, 10), run_of(320, 10), run_of(200, 15)}, {high}, 3, true, 3},
        {"the rest need two, one free", {run_of(300, 10), run_of(320, 10)}, {high}, 2, false, 0},
        {"no fixed palette", {run_of(300, 10), run_of(320, 10)}, {}, 2, true, 2},
        {"no sets", {}, {low}, 4, true, 1},
    };
    for (const Case &c : cases) {
        Packing packing;
        ASSERT_EQ(pack_colour_sets(c.sets, c.fixed, c.max_palettes, CAPACITY, packing), c.fits) << c.name;
        if (!c.fits)
            continue;
        expect_packing(c.sets, c.fixed, CAPACITY, packing, c.name);
        EXPECT_EQ(packing.palettes.size(), c.palettes) << c.name;
        EXPECT_TRUE(packing.fewest) << c.name;
    }
}

// Four palettes of 15 that share 5 colours, 45 colours in all, so that
// their count would allow three; but four tiles of them are such that no
// two fit in one palette: four are the fewest, and the packing says so in
// whatever order the tiles come: shuffled, smallest first, or first a tile
// of one shared colour, which fits beside any. The four are either whole
// palettes, or each 8 colours of a palette's own 10 while the largest tiles,
// the shared 5 and 5 more, fit two by two, and tiles of 9 come between.
TEST(PalettePackingExact, SetsThatNoTwoShareProveTheFewest)
{
    std::mt19937 random(54);
    for (int trial = 0; trial < 4; ++trial) {
        std::vector<unsigned> colours(512);
        for (unsigned c = 0; c < 512; ++c)
            colours[c] = c;
        for (unsigned c = 511; c > 0; --c)
            std::swap(colours[c], colours[random() % (c + 1)]);
        // Palette p: the shared colours[0..5) and its own colours[5 + 10p ..).
        const auto colour = [&colours](std::size_t p, std::size_t c) { return colours[c < 5 ? c : 5 + p * 10 + c - 5]; };
        std::vector<ColourSet> palettes(4), apart(4), sets;
        for (std::size_t p = 0; p < 4; ++p) {
            ColourSet large;
            for (std::size_t c = 0; c < CAPACITY; ++c) {
                palettes[p].set(colour(p, c));
                if (trial % 2 == 0 || (c >= 7 && c < 15))
                    apart[p].set(colour(p, c));
                if (c < 10)
                    large.set(colour(p, c));
            }
            sets.push_back(apart[p]);
            if (trial % 2 == 1) {
                sets.push_back(large);
                // Tiles of 9 colours, the shared 5 and 4 of its own, which
                // a search by size meets between the largest and the four.
                for (int n = 0; n < 3; ++n) {
                    ColourSet medium;
                    for (std::size_t c = 0; c < 5; ++c)
                        medium.set(colour(p, c));
                    while (medium.count() < 9)
                        medium.set(colour(p, 5 + random() % 10));
                    sets.push_back(medium);
                }
            }
        }
        for (std::size_t p = 0; p < 4; ++p)
            for (std::size_t q = 0; q < p; ++q)
                ASSERT_GT((apart[p] | apart[q]).count(), CAPACITY);
        while (sets.size() < 120) {
            const std::size_t p = random() % 4, size = 2 + random() % 3;
            ColourSet s;
            while (s.count() < size)
                s.set(colour(p, random() % CAPACITY));
            sets.push_back(s);
        }
        for (std::size_t i = sets.size() - 1; i > 0; --i)
            std::swap(sets[i], sets[random() % (i + 1)]);
        std::vector<ColourSet> smallest_first = sets;
        std::stable_sort(smallest_first.begin(), smallest_first.end(),
                         [](const ColourSet &x, const ColourSet &y) { return x.count() < y.count(); });
        std::vector<ColourSet> backdrop_first = sets;
        backdrop_first.insert(backdrop_first.begin(), set_of({colours[0]}));
        ColourSet all;
        for (const ColourSet &s : sets)
            all |= s;
        ASSERT_EQ(all.count(), 45U);
        for (const std::vector<ColourSet> *order : {&sets, &smallest_first, &backdrop_first}) {
            const std::string what = "trial " + std::to_string(trial) + ", order " +
                                     (order == &sets ? "shuffled" : order == &smallest_first ? "smallest first" : "backdrop first");
            Packing packing;
            ASSERT_TRUE(pack_colour_sets(*order, 4, CAPACITY, packing)) << what;
            expect_packing(*order, {}, CAPACITY, packing, what);
            EXPECT_EQ(packing.palettes.size(), 4U) << what;
            EXPECT_TRUE(packing.fewest) << what;
        }
    }
}

// --- Past the exact search's budget ---------------------------------------------

// Many distinct sets drawn from k hidden palettes of 15 that share some
// colours, yet have more colours in all than k - 1 palettes hold: far more
// groupings than the exact search may try, so the overload search packs
// them, and it must find the k palettes that the count of colours proves
// are the fewest. An empty set (a tile of the backdrop alone) and a repeat
// among them change nothing.
TEST(PalettePackingPastBudget, SetsOfKHiddenPalettesComeBackInK)
{
    struct Kind {
        std::size_t k, shared, count, smallest, largest;
    };
    const Kind kinds[] = {{4, 6, 200, 3, 3}, {4, 6, 300, 2, 4}, {3, 8, 150, 3, 4}};
    std::mt19937 random(53);
    for (const Kind &kind : kinds) {
        std::vector<ColourSet> sets = hidden_sets(random, kind.k, kind.shared, kind.count, kind.smallest, kind.largest);
        sets.insert(sets.begin() + static_cast<std::ptrdiff_t>(random() % sets.size()), ColourSet{});
        sets.push_back(sets[random() % sets.size()]);
        ColourSet all;
        for (const ColourSet &s : sets)
            all |= s;
        const std::string what = std::to_string(kind.count) + " sets from " + std::to_string(kind.k) + " palettes sharing " +
                                 std::to_string(kind.shared) + " colours";
        ASSERT_GT(all.count(), (kind.k - 1) * CAPACITY) << what;
        Packing packing;
        ASSERT_TRUE(pack_colour_sets(sets, 4, CAPACITY, packing)) << what;
        expect_packing(sets, {}, CAPACITY, packing, what);
        EXPECT_EQ(packing.palettes.size(), kind.k) << what;
        EXPECT_TRUE(packing.fewest) << what;
    }
}

// Sets of four hidden palettes that share so many colours that the count
// of colours allows three. Three palettes would then each be full, no colour
// in two of them, so the colours that sets join (two colours of one set,
// one after another) would have to lie in one palette; here they all join,
// 42 colours, so four are needed and four are found. Whether three would do
// is what the exact search alone could settle, and past its budget it has
// not: four are not claimed as the fewest.
TEST(PalettePackingPastBudget, FewestNotClaimedWhereNoSearchSettledIt)
{
    std::mt19937 random(55);
    const std::vector<ColourSet> sets = hidden_sets(random, 4, 7, 30, 3, 3);
    ColourSet all;
    for (const ColourSet &s : sets)
        all |= s;
    ASSERT_LE(all.count(), 3 * CAPACITY);
    // The colours joined to the first one through the sets.
    ColourSet joined;
    for (std::size_t c = 0; joined.none(); ++c)
        if (all.test(c))
            joined.set(c);
    for (bool grew = true; grew;) {
        grew = false;
        for (const ColourSet &s : sets)
            if ((s & joined).any() && (s & ~joined).any()) {
                joined |= s;
                grew = true;
            }
    }
    ASSERT_EQ(joined, all) << "three palettes could hold the sets";
    Packing packing;
    ASSERT_TRUE(pack_colour_sets(sets, 4, CAPACITY, packing));
    expect_packing(sets, {}, CAPACITY, packing, "four palettes sharing 7 colours");
    EXPECT_EQ(packing.palettes.size(), 4U);
    EXPECT_FALSE(packing.fewest);
}

} // namespace
