/*
 * Packs colour sets by trying palette counts upward from the least that could hold the colours.
 * Sets that lie inside others are dropped first; ExactSearch then either finds a packing, proves
 * the count too small or runs out of steps, in which case overload_and_remove tries the same count
 * by heuristics. Last, each set given is looked up in the palettes found, which brings the dropped
 * ones back.
 */
#include "palette_packing.h"

#include <algorithm>
#include <cstddef>
#include <numeric>

namespace {

// Steps of the exact search for each count of palettes tried.
constexpr std::size_t SEARCH_BUDGET = std::size_t{1} << 20;

// The sets that no other set holds, largest first; each set given maps to
// one of them that holds it.
std::vector<ColourSet> maximal_sets(const std::vector<ColourSet> &sets)
{
    std::vector<ColourSet> distinct;
    std::vector<std::size_t> order(sets.size());
    std::iota(order.begin(), order.end(), 0);
    // A set can only lie inside one with at least as many colours, so with the largest first its
    // holder is already in `distinct`. Equal sets collapse to the first of them.
    std::stable_sort(order.begin(), order.end(),
                     [&sets](std::size_t x, std::size_t y) { return sets[x].count() > sets[y].count(); });
    for (std::size_t i : order) {
        const ColourSet &set = sets[i];
        if (set.none())
            continue;
        if (std::none_of(distinct.begin(), distinct.end(), [&set](const ColourSet &d) { return (set & ~d).none(); }))
            distinct.push_back(set);
    }
    return distinct;
}

// Backtracks over the sets in order: each goes into an open bin that has room or opens the next
// one. Bins below `used` are open, the rest empty. It refers to the caller's sets and keeps its
// step count, so one object serves one run.
class ExactSearch {
public:
    ExactSearch(const std::vector<ColourSet> &sets, std::size_t palettes, std::size_t capacity)
        : sets_(sets), bins_(palettes), capacity_(capacity)
    {
    }

    // 1 found, 0 proven impossible, -1 out of budget.
    int run()
    {
        const bool found = place(0, 0);
        if (found)
            return 1;
        // place returns false both when nothing fits and when the budget ends; the step count
        // tells which.
        return steps_ > SEARCH_BUDGET ? -1 : 0;
    }
    std::vector<ColourSet> palettes() const { return std::vector<ColourSet>(bins_.begin(), bins_.begin() + static_cast<std::ptrdiff_t>(used_)); }

private:
    bool place(std::size_t set, std::size_t used)
    {
        if (set == sets_.size()) {
            used_ = used;
            return true;
        }
        if (++steps_ > SEARCH_BUDGET)
            return false;
        const ColourSet &colours = sets_[set];
        // Bins where the set adds fewest new colours first.
        std::vector<std::pair<std::size_t, std::size_t>> fits;
        for (std::size_t b = 0; b < used; ++b) {
            // Bin {1,2,3} and set {2,3,4} make a total of 4, so the set adds 1; sorting puts the
            // least added first, then the lowest bin.
            const std::size_t total = (bins_[b] | colours).count();
            if (total <= capacity_)
                fits.emplace_back(total - bins_[b].count(), b);
        }
        std::sort(fits.begin(), fits.end());
        for (const auto &fit : fits) {
            const ColourSet before = bins_[fit.second];
            bins_[fit.second] |= colours;
            if (place(set + 1, used))
                return true;
            bins_[fit.second] = before;
            if (steps_ > SEARCH_BUDGET)
                return false;
            // A set that fits wholly in a bin loses nothing by going there.
            if (fit.first == 0)
                return false;
        }
        // Empty bins are alike, so opening just the next one covers them all. No capacity check is
        // needed: pack_colour_sets has turned away larger sets.
        if (used < bins_.size()) {
            bins_[used] = colours;
            if (place(set + 1, used + 1))
                return true;
            bins_[used].reset();
        }
        return false;
    }

    const std::vector<ColourSet> &sets_;
    std::vector<ColourSet> bins_;
    std::size_t capacity_;
    std::size_t steps_ = 0;
    std::size_t used_ = 0;
};

// Overload and remove: each set goes where it adds the fewest colours, even
// past capacity; an overfull palette then gives back the set whose leaving
// frees the most colours, which is placed again elsewhere.
bool overload_and_remove(const std::vector<ColourSet> &sets, std::size_t palettes, std::size_t capacity,
                         std::vector<ColourSet> &out)
{
    std::vector<std::vector<std::size_t>> members(palettes);
    std::vector<std::size_t> queue(sets.size());
    std::iota(queue.begin(), queue.end(), 0);
    const auto union_of = [&sets](const std::vector<std::size_t> &in, std::size_t without) {
        ColourSet u;
        for (std::size_t s : in)
            if (s != without)
                u |= sets[s];
        return u;
    };
    std::vector<std::size_t> moves(sets.size(), 0);
    while (!queue.empty()) {
        // Taken from the back, so the smallest sets go first; removed ones wait at the front.
        const std::size_t s = queue.back();
        queue.pop_back();
        // Ends the shuffling: with 4 palettes, a set's 17th placement gives up.
        if (++moves[s] > palettes * 4)
            return false;
        std::size_t best = 0, best_added = SIZE_MAX;
        for (std::size_t p = 0; p < palettes; ++p) {
            const ColourSet u = union_of(members[p], SIZE_MAX);
            const std::size_t added = (u | sets[s]).count() - u.count();
            if (added < best_added) {
                best_added = added;
                best = p;
            }
        }
        members[best].push_back(s);
        while (union_of(members[best], SIZE_MAX).count() > capacity) {
            std::size_t out_set = 0, freed = 0;
            const std::size_t total = union_of(members[best], SIZE_MAX).count();
            for (std::size_t m : members[best]) {
                const std::size_t left = union_of(members[best], m).count();
                if (total - left >= freed && m != s) {
                    freed = total - left;
                    out_set = m;
                }
            }
            // No other set frees a colour by itself, so the new one leaves. That also replaces the
            // initial 0 in out_set, which need not be a member here.
            if (freed == 0)
                out_set = s;
            members[best].erase(std::find(members[best].begin(), members[best].end(), out_set));
            queue.insert(queue.begin(), out_set);
            if (out_set == s)
                break;
        }
    }
    out.clear();
    for (const std::vector<std::size_t> &in : members)
        if (!in.empty())
            out.push_back(union_of(in, SIZE_MAX));
    return true;
}

} // namespace

bool pack_colour_sets(const std::vector<ColourSet> &sets, std::size_t max_palettes, std::size_t capacity,
                      Packing &packing)
{
    packing = Packing{};
    const std::vector<ColourSet> distinct = maximal_sets(sets);
    if (std::any_of(distinct.begin(), distinct.end(), [capacity](const ColourSet &s) { return s.count() > capacity; }))
        return false;
    ColourSet all;
    for (const ColourSet &s : distinct)
        all |= s;
    // Rounded up: 40 colours at 15 a palette give (40 + 14) / 15 = 3. Smaller counts cannot work,
    // so skipping them keeps `fewest` provable.
    std::size_t least = std::max<std::size_t>(1, (all.count() + capacity - 1) / capacity);
    bool exhausted_below = true;
    bool found = false;
    for (std::size_t palettes = least; palettes <= max_palettes && !found; ++palettes) {
        ExactSearch search(distinct, palettes, capacity);
        const int result = search.run();
        if (result == 1) {
            packing.palettes = search.palettes();
            packing.fewest = exhausted_below;
            found = true;
        } else if (result < 0) {
            found = overload_and_remove(distinct, palettes, capacity, packing.palettes);
            // From here on a smaller count was left undecided, so later exact successes do not
            // claim `fewest`.
            exhausted_below = false;
        }
    }
    // No set, or only empty ones: one empty palette gives palette_of a valid index 0.
    if (distinct.empty()) {
        packing.palettes.assign(1, ColourSet{});
        packing.fewest = true;
        found = true;
    }
    if (!found)
        return false;
    for (const ColourSet &set : sets) {
        std::size_t p = 0;
        // The last palette is taken untested: a packing holds each set, so if the others do not,
        // it does.
        while (p + 1 < packing.palettes.size() && (set & ~packing.palettes[p]).any())
            ++p;
        packing.palette_of.push_back(p);
    }
    return true;
}
