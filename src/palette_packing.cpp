#include "palette_packing.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <climits>
#include <cstdint>
#include <numeric>
#include <random>

namespace {

// Steps of the exact search for each count of palettes tried, and moves of
// the search past it.
constexpr std::size_t SEARCH_BUDGET = std::size_t{1} << 20;
constexpr std::size_t OVERLOAD_MOVES = 400000;

// The sets that no other set holds, largest first; each set given maps to
// one of them that holds it.
std::vector<ColourSet> maximal_sets(const std::vector<ColourSet> &sets)
{
    std::vector<ColourSet> distinct;
    // Each different set once, largest first: the tiles of a picture repeat.
    std::vector<std::size_t> order(sets.size());
    std::iota(order.begin(), order.end(), 0);
    const auto words = [&sets](std::size_t i) {
        const ColourSet &s = sets[i];
        std::array<unsigned long long, 9> w{};
        w[0] = ~static_cast<unsigned long long>(s.count());
        for (std::size_t c = 0; c < 512; ++c)
            if (s.test(c))
                w[1 + c / 64] |= 1ULL << (c % 64);
        return w;
    };
    std::vector<std::array<unsigned long long, 9>> key(sets.size());
    for (std::size_t i = 0; i < sets.size(); ++i)
        key[i] = words(i);
    std::sort(order.begin(), order.end(), [&key](std::size_t x, std::size_t y) { return key[x] < key[y]; });
    order.erase(std::unique(order.begin(), order.end(), [&key](std::size_t x, std::size_t y) { return key[x] == key[y]; }),
                order.end());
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

// Overload and remove: each set starts where it adds the fewest colours, even
// past capacity; then, while a palette is overfull, one of its sets moves to
// the palette where the total overflow falls most (a set just moved waits a
// few moves before it moves again, and now and then a move is drawn at
// random, so that the search leaves a dead end), with restarts from other
// orders. Bounded by a count of moves, so the result is the same on every
// machine.
class OverloadSearch {
public:
    OverloadSearch(const std::vector<ColourSet> &sets, std::size_t palettes, std::size_t capacity)
        : sets_(sets), palettes_(palettes), capacity_(capacity), count_(palettes, std::vector<unsigned>(512, 0)),
          size_(palettes, 0), of_(sets.size(), 0), at_(sets.size(), 0),
          members_(palettes), last_moved_(sets.size(), 0),
          random_(0x5EED)  // NOLINT(cert-msc32-c,cert-msc51-cpp): the same moves, so the same packing, on every run
    {
        for (const ColourSet &set : sets)
            for (unsigned short c = 0; c < 512; ++c)
                if (set.test(c))
                    colours_.push_back(c);
        std::size_t at = 0;
        for (const ColourSet &set : sets) {
            first_.push_back(at);
            at += set.count();
        }
        first_.push_back(at);
    }

    bool run(std::size_t moves, std::vector<ColourSet> &out)
    {
        if (palettes_ < 2)
            return false;
        std::vector<std::size_t> order(sets_.size());
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(),
                         [this](std::size_t x, std::size_t y) { return sets_[x].count() > sets_[y].count(); });
        std::size_t spent = 0;
        for (int restart = 0; spent < moves; ++restart) {
            start(order);
            if (descend(std::min(moves - spent, RESTART_MOVES), spent)) {
                out.assign(palettes_, ColourSet{});
                for (std::size_t s = 0; s < sets_.size(); ++s)
                    out[of_[s]] |= sets_[s];
                out.erase(std::remove_if(out.begin(), out.end(), [](const ColourSet &p) { return p.none(); }), out.end());
                return true;
            }
            for (std::size_t i = order.size(); i > 1; --i)
                std::swap(order[i - 1], order[random_() % i]);
        }
        return false;
    }

private:
    static constexpr std::size_t RESTART_MOVES = 20000;
    static constexpr std::size_t WAIT = 3;

    std::size_t overflow(std::size_t p) const { return size_[p] > capacity_ ? size_[p] - capacity_ : 0; }
    // Colours the set adds to palette p, and colours it alone holds in its own.
    std::size_t added(std::size_t s, std::size_t p) const
    {
        std::size_t n = 0;
        for (std::size_t i = first_[s]; i < first_[s + 1]; ++i)
            n += count_[p][colours_[i]] == 0 ? 1U : 0U;
        return n;
    }
    std::size_t alone(std::size_t s) const
    {
        std::size_t n = 0;
        for (std::size_t i = first_[s]; i < first_[s + 1]; ++i)
            n += count_[of_[s]][colours_[i]] == 1 ? 1U : 0U;
        return n;
    }
    void put(std::size_t s, std::size_t p)
    {
        of_[s] = p;
        at_[s] = members_[p].size();
        members_[p].push_back(s);
        for (std::size_t i = first_[s]; i < first_[s + 1]; ++i)
            size_[p] += count_[p][colours_[i]]++ == 0 ? 1U : 0U;
    }
    void take(std::size_t s)
    {
        const std::size_t p = of_[s];
        members_[p][at_[s]] = members_[p].back();
        at_[members_[p].back()] = at_[s];
        members_[p].pop_back();
        for (std::size_t i = first_[s]; i < first_[s + 1]; ++i)
            size_[p] -= --count_[p][colours_[i]] == 0 ? 1U : 0U;
    }

    void start(const std::vector<std::size_t> &order)
    {
        for (std::vector<unsigned> &c : count_)
            std::fill(c.begin(), c.end(), 0);
        std::fill(size_.begin(), size_.end(), 0);
        for (std::vector<std::size_t> &m : members_)
            m.clear();
        for (std::size_t s : order) {
            std::size_t best = 0, best_size = SIZE_MAX;
            for (std::size_t p = 0; p < palettes_; ++p) {
                const std::size_t grown = size_[p] + added(s, p);
                if (grown < best_size || (grown == best_size && size_[p] < size_[best])) {
                    best_size = grown;
                    best = p;
                }
            }
            put(s, best);
        }
    }

    bool descend(std::size_t moves, std::size_t &spent)
    {
        for (std::size_t move = 1; move <= moves; ++move, ++spent) {
            std::vector<std::size_t> over;
            for (std::size_t p = 0; p < palettes_; ++p)
                if (overflow(p) > 0)
                    over.push_back(p);
            if (over.empty())
                return true;
            const std::size_t from = over[random_() % over.size()];
            const std::vector<std::size_t> &members = members_[from];
            std::size_t best_set = members[random_() % members.size()], best_to = (from + 1 + random_() % (palettes_ - 1)) % palettes_;
            if (random_() % 16 != 0) {
                long best_change = LONG_MAX;
                for (std::size_t s : members) {
                    if (last_moved_[s] + WAIT > spent && last_moved_[s] != 0)
                        continue;
                    const long freed = static_cast<long>(std::min(alone(s), overflow(from)));
                    for (std::size_t to = 0; to < palettes_; ++to) {
                        if (to == from)
                            continue;
                        const std::size_t grown = size_[to] + added(s, to);
                        const long change = static_cast<long>(grown > capacity_ ? grown - capacity_ : 0) -
                                            static_cast<long>(overflow(to)) - freed;
                        if (change < best_change || (change == best_change && random_() % 2 == 0)) {
                            best_change = change;
                            best_set = s;
                            best_to = to;
                        }
                    }
                }
            }
            take(best_set);
            put(best_set, best_to);  // members, a reference to the palette's list, is not read again
            last_moved_[best_set] = spent + 1;
        }
        return false;
    }

    const std::vector<ColourSet> &sets_;
    std::size_t palettes_, capacity_;
    std::vector<unsigned short> colours_;  // each set's colours, set after set
    std::vector<std::size_t> first_;
    std::vector<std::vector<unsigned>> count_;  // by palette and colour, the sets holding it
    std::vector<std::size_t> size_;
    std::vector<std::size_t> of_, at_;  // each set's palette and place in its members
    std::vector<std::vector<std::size_t>> members_;
    std::vector<std::size_t> last_moved_;
    std::mt19937 random_;
};

// A lower bound on the palettes needed: sets no two of which fit in one
// palette together each need their own.
std::size_t apart_bound(const std::vector<ColourSet> &sets, std::size_t capacity)
{
    std::vector<std::size_t> apart;
    for (std::size_t s = 0; s < sets.size(); ++s)
        if (std::all_of(apart.begin(), apart.end(),
                        [&](std::size_t a) { return (sets[a] | sets[s]).count() > capacity; }))
            apart.push_back(s);
    return apart.size();
}

} // namespace

bool pack_colour_sets(const std::vector<ColourSet> &sets, std::size_t max_palettes, std::size_t capacity,
                      Packing &packing)
{
    packing = Packing{};
    // More colours than the palettes hold cannot fit: said before any search.
    ColourSet every;
    for (const ColourSet &s : sets)
        every |= s;
    if (every.count() > max_palettes * capacity)
        return false;
    const std::vector<ColourSet> distinct = maximal_sets(sets);
    if (std::any_of(distinct.begin(), distinct.end(), [capacity](const ColourSet &s) { return s.count() > capacity; }))
        return false;
    ColourSet all;
    for (const ColourSet &s : distinct)
        all |= s;
    const std::size_t least =
        std::max<std::size_t>({1, (all.count() + capacity - 1) / capacity, apart_bound(distinct, capacity)});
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
            OverloadSearch overload(distinct, palettes, capacity);
            found = overload.run(OVERLOAD_MOVES, packing.palettes);
            packing.fewest = found && palettes == least;
            exhausted_below = false;
        }
    }
    if (distinct.empty()) {
        packing.palettes.assign(1, ColourSet{});
        packing.fewest = true;
        found = true;
    }
    if (!found)
        return false;
    for (const ColourSet &set : sets) {
        std::size_t p = 0;
        while (p + 1 < packing.palettes.size() && (set & ~packing.palettes[p]).any())
            ++p;
        packing.palette_of.push_back(p);
    }
    // A palette whose sets all lie in an earlier one is left out.
    std::vector<std::size_t> renumber(packing.palettes.size(), SIZE_MAX);
    for (std::size_t p : packing.palette_of)
        renumber[p] = 0;
    std::vector<ColourSet> used;
    for (std::size_t p = 0; p < packing.palettes.size(); ++p) {
        if (renumber[p] != SIZE_MAX) {
            renumber[p] = used.size();
            used.push_back(packing.palettes[p]);
        }
    }
    std::transform(packing.palette_of.begin(), packing.palette_of.end(), packing.palette_of.begin(),
                   [&renumber](std::size_t p) { return renumber[p]; });
    packing.palettes = std::move(used);
    return true;
}

bool pack_colour_sets(const std::vector<ColourSet> &sets, const std::vector<ColourSet> &fixed,
                      std::size_t max_palettes, std::size_t capacity, Packing &packing)
{
    packing = Packing{};
    if (fixed.size() > max_palettes)
        return false;
    // A fixed palette cannot grow, so a set it holds costs nothing there and
    // the rest are a packing of their own into the free palettes.
    std::vector<std::size_t> in_fixed(sets.size(), SIZE_MAX);
    std::vector<ColourSet> rest;
    for (std::size_t s = 0; s < sets.size(); ++s) {
        const auto holder = std::find_if(fixed.begin(), fixed.end(),
                                         [&](const ColourSet &f) { return (sets[s] & ~f).none(); });
        if (holder != fixed.end())
            in_fixed[s] = static_cast<std::size_t>(holder - fixed.begin());
        else
            rest.push_back(sets[s]);
    }
    Packing loose;
    loose.fewest = true;
    if (fixed.empty() || !rest.empty()) {
        if (!pack_colour_sets(rest, max_palettes - fixed.size(), capacity, loose))
            return false;
    }
    packing.palettes = fixed;
    packing.palettes.insert(packing.palettes.end(), loose.palettes.begin(), loose.palettes.end());
    packing.fewest = loose.fewest;
    std::size_t next = 0;
    for (std::size_t s = 0; s < sets.size(); ++s)
        packing.palette_of.push_back(in_fixed[s] != SIZE_MAX ? in_fixed[s] : fixed.size() + loose.palette_of[next++]);
    return true;
}
