#include "palfit_fit.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <cmath>
#include <exception>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <numeric>
#include <string>
#include <system_error>
#include <thread>

#include "colour_difference.h"
#include "palette_packing.h"

namespace {

// Three components of eight levels each: 8 x 8 x 8.
constexpr unsigned CONSOLE_COLOURS = 512;
constexpr int REFINE_ROUNDS = 6;
// Bounds both the medoid rounds of quantize_group and the rounds of refine_palette; either stops
// sooner when nothing moves.
constexpr int MEDOID_ROUNDS = 3;
constexpr int SWAP_PASSES = 3;
constexpr unsigned CELL_BITS = 2;

// body(begin, end) over [0, n) in up to `threads` parts at once; each part
// writes only its own elements, so the result is the same for any count.
// A part whose thread cannot start is run here; a part's exception is
// thrown once every started thread is joined.
template <typename Body>
void in_parallel(std::size_t n, unsigned threads, Body body)
{
    const std::size_t parts = std::min<std::size_t>(threads, n);
    if (parts <= 1) {
        body(std::size_t{0}, n);
        return;
    }
    std::vector<std::exception_ptr> failures(parts);
    const auto part = [&](std::size_t k) {
        try {
            body(n * k / parts, n * (k + 1) / parts);
        } catch (...) {
            failures[k] = std::current_exception();
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(parts - 1);
    std::size_t started = 1;
    try {
        for (; started < parts; ++started)
            pool.emplace_back(part, started);
    } catch (const std::system_error &) {
    } catch (const std::bad_alloc &) {
    }
    part(0);
    for (std::size_t k = started; k < parts; ++k)
        part(k);
    for (std::thread &t : pool)
        t.join();
    for (const std::exception_ptr &failure : failures)
        if (failure)
            std::rethrow_exception(failure);
}

// The console colours as the screen shows them, and the CIEDE2000 between
// every two of them, on which the palettes are chosen.
struct Console {
    std::array<Lab, CONSOLE_COLOURS> lab;
    std::array<LabPoint, CONSOLE_COLOURS> point;
    std::vector<float> difference;  // CONSOLE_COLOURS x CONSOLE_COLOURS
    std::array<unsigned, CONSOLE_COLOURS> by_lightness;  // the numbers in order of L*
    float between(unsigned x, unsigned y) const { return difference[std::size_t{x} * CONSOLE_COLOURS + y]; }
};

const Console &console()
{
    static const std::unique_ptr<Console> table = [] {
        auto c = std::make_unique<Console>();
        for (unsigned n = 0; n < CONSOLE_COLOURS; ++n) {
            const MdColour md = console_colour(n);
            c->lab[n] = lab_of_srgb(md_level(MdLevels::Console, MdMode::Normal, md.red),
                                    md_level(MdLevels::Console, MdMode::Normal, md.green),
                                    md_level(MdLevels::Console, MdMode::Normal, md.blue));
            c->point[n] = lab_point(c->lab[n]);
        }
        std::iota(c->by_lightness.begin(), c->by_lightness.end(), 0U);
        std::stable_sort(c->by_lightness.begin(), c->by_lightness.end(),
                         [&c](unsigned x, unsigned y) { return c->lab[x].l < c->lab[y].l; });
        c->difference.assign(std::size_t{CONSOLE_COLOURS} * CONSOLE_COLOURS, 0);
        for (unsigned x = 0; x < CONSOLE_COLOURS; ++x) {
            for (unsigned y = x + 1; y < CONSOLE_COLOURS; ++y) {
                const auto d = static_cast<float>(ciede2000_near(c->point[x], c->point[y]));
                c->difference[std::size_t{x} * CONSOLE_COLOURS + y] = d;
                c->difference[std::size_t{y} * CONSOLE_COLOURS + x] = d;
            }
        }
        return c;
    }();
    return *table;
}

std::size_t tiles_across(const SourcePicture &p) { return static_cast<std::size_t>(p.width / TILE_SIDE); }
std::size_t tile_count(const SourcePicture &p) { return tiles_across(p) * static_cast<std::size_t>(p.height / TILE_SIDE); }

// The pixel offsets of tile t, row by row.
template <typename Visit>
void for_tile_pixels(const SourcePicture &p, std::size_t t, Visit visit)
{
    const std::size_t width = static_cast<std::size_t>(p.width);
    // With a width of 24 there are three tiles across, so tile 4 starts at 8,8 and its first
    // offset is 8 * 24 + 8 = 200. The picture must consist of whole tiles, or the offsets would
    // leave it.
    const std::size_t x0 = t % tiles_across(p) * TILE_SIDE, y0 = t / tiles_across(p) * TILE_SIDE;
    for (std::size_t y = y0; y < y0 + TILE_SIDE; ++y)
        for (std::size_t x = x0; x < x0 + TILE_SIDE; ++x)
            visit(y * width + x);
}

// A colour's key with its low `drop` bits of each component set to the
// middle of the range they leave.
std::uint32_t key_of(const PngRgb &c, unsigned drop = 0)
{
    // With drop 2, keep is 0xFC and middle is 2, so 12, 13, 14 and 15 all become 14. With drop 0
    // the colour passes unchanged.
    const unsigned keep = 0xFFU << drop & 0xFFU, middle = drop > 0 ? 1U << (drop - 1) : 0;
    return std::uint32_t{(c.red & keep) | middle} << 16 | std::uint32_t{(c.green & keep) | middle} << 8 |
           ((c.blue & keep) | middle);
}

// The different opaque colours of a picture, each with its L*a*b* and the
// console colour nearest it, and each pixel's colour among them.
struct SourceColours {
    std::vector<std::uint32_t> keys;
    std::vector<Lab> lab;
    std::vector<LabPoint> point;
    std::vector<unsigned> nearest;
    // Otherwise an index into keys, lab, point and nearest, which run side by side.
    std::vector<std::uint32_t> of_pixel;  // UINT32_MAX for a transparent pixel
};

// CIEDE2000's lightness term is the difference in L* over S_L, which is at
// most 1.75, so no colour further than this many times the best in L* is nearer.
constexpr double LIGHTNESS_REACH = 1.75;

// The nearest console colour, the first tried where several tie: every
// colour near enough in L* is tried, outwards from the source's L*.
unsigned nearest_console(const LabPoint &point)
{
    const Console &c = console();
    unsigned best = CONSOLE_COLOURS;
    double best_difference = std::numeric_limits<double>::infinity();
    const auto near = [&](unsigned n) {
        const double d = ciede2000_near_below(point, c.point[n], best_difference);
        if (d < best_difference) {
            best_difference = d;
            best = n;
        }
    };
    const auto lighter = std::partition_point(c.by_lightness.begin(), c.by_lightness.end(),
                                              [&](unsigned n) { return c.lab[n].l < point.lab.l; });
    for (auto up = lighter; up != c.by_lightness.end() && c.lab[*up].l - point.lab.l <= LIGHTNESS_REACH * best_difference; ++up)
        near(*up);
    for (auto down = lighter; down != c.by_lightness.begin() && point.lab.l - c.lab[*(down - 1)].l <= LIGHTNESS_REACH * best_difference; --down)
        near(*(down - 1));
    return best;
}

SourceColours source_colours(const SourcePicture &p, unsigned threads, unsigned drop = 0)
{
    SourceColours s;
    // A bit for each of the 2^24 colours that occurs, and the count of bits
    // before each word: a colour's number among them without a search.
    std::vector<std::uint64_t> present(std::size_t{1} << 18, 0);
    for (std::size_t i = 0; i < p.rgb.size(); ++i) {
        if (p.opaque[i]) {
            const std::uint32_t key = key_of(p.rgb[i], drop);
            present[key >> 6] |= std::uint64_t{1} << (key & 63U);
        }
    }
    std::vector<std::uint32_t> before(present.size());
    std::uint32_t count = 0;
    for (std::size_t w = 0; w < present.size(); ++w) {
        before[w] = count;
        for (std::uint64_t bits = present[w]; bits != 0; bits &= bits - 1) {
            s.keys.push_back(static_cast<std::uint32_t>(w << 6) + static_cast<std::uint32_t>(std::bitset<64>((bits & (~bits + 1)) - 1).count()));
            ++count;
        }
    }
    s.lab.resize(s.keys.size());
    s.point.resize(s.keys.size());
    s.nearest.resize(s.keys.size());
    in_parallel(s.keys.size(), threads, [&s](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
            const std::uint32_t key = s.keys[k];
            const PngRgb rgb{static_cast<unsigned char>(key >> 16), static_cast<unsigned char>(key >> 8),
                             static_cast<unsigned char>(key)};
            s.lab[k] = lab_of_srgb(rgb.red, rgb.green, rgb.blue);
            s.point[k] = lab_point(s.lab[k]);
            s.nearest[k] = nearest_console(s.point[k]);
        }
    });
    s.of_pixel.assign(p.rgb.size(), UINT32_MAX);
    in_parallel(p.rgb.size(), threads, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            if (p.opaque[i]) {
                const std::uint32_t key = key_of(p.rgb[i], drop);
                const std::uint64_t below = present[key >> 6] & ((std::uint64_t{1} << (key & 63U)) - 1);
                s.of_pixel[i] = before[key >> 6] + static_cast<std::uint32_t>(std::bitset<64>(below).count());
            }
        }
    });
    return s;
}

// The entry of `palette` nearest colour k of `s`, the first where several
// tie, and its difference. The entry nearest k's own console colour is
// tried first, so that most others stop at their lightness term.
struct NearestEntry {
    double difference;
    std::size_t entry;
};

NearestEntry nearest_entry(const SourceColours &s, std::size_t k, const std::vector<unsigned> &palette)
{
    const Console &c = console();
    if (palette.empty())
        return NearestEntry{std::numeric_limits<double>::max(), 0};
    const unsigned near = s.nearest[k];
    std::size_t guess = 0;
    for (std::size_t e = 1; e < palette.size(); ++e)
        if (c.between(near, palette[e]) < c.between(near, palette[guess]))
            guess = e;
    NearestEntry best{ciede2000_near(s.point[k], c.point[palette[guess]]), guess};
    for (std::size_t e = 0; e < palette.size(); ++e) {
        if (e == guess)
            continue;
        const double d = ciede2000_near_below(s.point[k], c.point[palette[e]], best.difference);
        if (d < best.difference || (d == best.difference && e < best.entry))
            best = NearestEntry{d, e};
    }
    return best;
}

// A colour and the number of pixels it stands for. The number is a console colour or an index into
// SourceColours, depending on which function built the histogram.
struct Weighted {
    unsigned colour;
    float weight;
};
using Histogram = std::vector<Weighted>;

// Each tile's opaque pixels as weights on the colours that `colour_of` gives
// their source colours.
template <typename ColourOf>
std::vector<Histogram> tile_weights(const SourcePicture &p, const SourceColours &s, unsigned threads, ColourOf colour_of)
{
    std::vector<Histogram> tiles(tile_count(p));
    in_parallel(tiles.size(), threads, [&](std::size_t first, std::size_t last) {
    for (std::size_t t = first; t < last; ++t) {
        std::vector<unsigned> colours;
        for_tile_pixels(p, t, [&](std::size_t i) {
            if (s.of_pixel[i] != UINT32_MAX)
                colours.push_back(colour_of(s.of_pixel[i]));
        });
        std::sort(colours.begin(), colours.end());
        for (std::size_t i = 0; i < colours.size();) {
            std::size_t j = i;
            while (j < colours.size() && colours[j] == colours[i])
                ++j;
            tiles[t].push_back(Weighted{colours[i], static_cast<float>(j - i)});
            i = j;
        }
    }
    });
    return tiles;
}

// On their nearest console colours.
std::vector<Histogram> tile_histograms(const SourcePicture &p, const SourceColours &s, unsigned threads)
{
    return tile_weights(p, s, threads, [&s](unsigned source) { return s.nearest[source]; });
}

// On their source colours.
std::vector<Histogram> tile_sources(const SourcePicture &p, const SourceColours &s, unsigned threads)
{
    return tile_weights(p, s, threads, [](unsigned source) { return source; });
}

// Each palette colour in turn swapped for the console colour that most
// lowers the group's cost with the others kept, while one does: a medoid
// moves only within its own members, a swap also takes others' members.
void swap_colours(const Histogram &h, std::vector<unsigned> &palette)
{
    const Console &c = console();
    std::vector<float> without(h.size());
    for (int pass = 0; pass < SWAP_PASSES; ++pass) {
        bool swapped = false;
        for (std::size_t s = 0; s < palette.size(); ++s) {
            double kept = 0;
            for (std::size_t i = 0; i < h.size(); ++i) {
                float d = std::numeric_limits<float>::max();
                for (std::size_t m = 0; m < palette.size(); ++m)
                    if (m != s)
                        d = std::min(d, c.between(h[i].colour, palette[m]));
                // The difference left when colour s is taken out. A candidate's cost then needs
                // one comparison for each entry of h and not a new search of the palette.
                without[i] = d;
                kept += h[i].weight * std::min(d, c.between(h[i].colour, palette[s]));
            }
            double best_cost = kept;
            unsigned best = palette[s];
            for (const Weighted &w : h) {
                const unsigned candidate = w.colour;
                double cost = 0;
                // Stops as soon as the candidate has reached the best cost; the partial sum then
                // fails the test below, so it is never taken by mistake.
                for (std::size_t i = 0; i < h.size() && cost < best_cost; ++i)
                    cost += h[i].weight * std::min(without[i], c.between(h[i].colour, candidate));
                // The margin keeps rounding noise from counting as a gain, and a colour that is
                // already in the palette would waste an entry.
                if (cost < best_cost - 1e-6 && std::find(palette.begin(), palette.end(), candidate) == palette.end()) {
                    best_cost = cost;
                    best = candidate;
                }
            }
            swapped = swapped || best != palette[s];
            palette[s] = best;
        }
        if (!swapped)
            break;
    }
}

// Up to 15 console colours for the weighted colours of a group of tiles:
// chosen one by one for the most gain, then each moved to the console
// colour that best serves the colours nearest it.
std::vector<unsigned> quantize_group(const Histogram &h)
{
    std::vector<unsigned> palette;
    // With 15 colours or fewer, each gets its own entry and nothing is lost. An empty group gives
    // an empty palette, which the callers allow for.
    if (h.size() <= PALETTE_OPAQUE_COLOURS) {
        std::transform(h.begin(), h.end(), std::back_inserter(palette), [](const Weighted &w) { return w.colour; });
        return palette;
    }
    const Console &c = console();
    std::vector<float> current(h.size(), 1e9F);
    while (palette.size() < PALETTE_OPAQUE_COLOURS) {
        // Starts below zero so that some candidate is always taken. A colour chosen earlier gains
        // exactly 0, as the differences in current are already no larger than its own.
        double best_gain = -1;
        unsigned best = 0;
        for (const Weighted &candidate : h) {
            double gain = 0;
            for (std::size_t i = 0; i < h.size(); ++i)
                gain += h[i].weight * std::max(0.0F, current[i] - c.between(h[i].colour, candidate.colour));
            if (gain > best_gain) {
                best_gain = gain;
                best = candidate.colour;
            }
        }
        palette.push_back(best);
        // Keeps each colour's difference from the nearest entry so far, so the next gain counts
        // only what a new entry adds.
        for (std::size_t i = 0; i < h.size(); ++i)
            current[i] = std::min(current[i], c.between(h[i].colour, best));
    }
    for (int round = 0; round < MEDOID_ROUNDS; ++round) {
        std::vector<std::vector<std::size_t>> members(palette.size());
        for (std::size_t i = 0; i < h.size(); ++i) {
            std::size_t nearest = 0;
            // The comparison is strict, so a tie goes to the earlier entry and each colour has a
            // single owner.
            for (std::size_t m = 1; m < palette.size(); ++m)
                if (c.between(h[i].colour, palette[m]) < c.between(h[i].colour, palette[nearest]))
                    nearest = m;
            members[nearest].push_back(i);
        }
        bool moved = false;
        for (std::size_t m = 0; m < palette.size(); ++m) {
            // Without members each candidate would cost 0 and the first, colour 0, would replace
            // the entry.
            if (members[m].empty())
                continue;
            double best_cost = std::numeric_limits<double>::max();
            unsigned best = palette[m];
            // All 512 colours are tried, also those that no pixel of the group has, since one
            // between the members may serve them better.
            for (unsigned candidate = 0; candidate < CONSOLE_COLOURS; ++candidate) {
                const double cost = std::accumulate(members[m].begin(), members[m].end(), 0.0,
                                                    [&](double sum, std::size_t i) {
                                                        return sum + h[i].weight * c.between(h[i].colour, candidate);
                                                    });
                if (cost < best_cost - 1e-9) {
                    best_cost = cost;
                    best = candidate;
                }
            }
            // Two entries may want the same colour; the later one stays where it is, so the
            // palette keeps its entries distinct.
            if (best != palette[m] && std::find(palette.begin(), palette.end(), best) == palette.end()) {
                palette[m] = best;
                moved = true;
            }
        }
        if (!moved)
            break;
    }
    std::sort(palette.begin(), palette.end());
    return palette;
}

// The palette's colours moved, each to the console colour next to it that
// best serves the source colours nearest it, for a few rounds.
void refine_palette(const Histogram &sources, const SourceColours &s, std::vector<unsigned> &palette)
{
    const Console &c = console();
    for (int round = 0; round < MEDOID_ROUNDS && !palette.empty(); ++round) {
        std::vector<std::vector<Weighted>> members(palette.size());
        for (const Weighted &w : sources)
            members[nearest_entry(s, w.colour, palette).entry].push_back(w);
        bool moved = false;
        for (std::size_t m = 0; m < palette.size(); ++m) {
            if (members[m].empty())
                continue;
            const MdColour centre = console_colour(palette[m]);
            // A candidate's cost, its sum stopped once past `bound`.
            const auto cost_of = [&](unsigned candidate, double bound) {
                double cost = 0;
                for (std::size_t i = 0; i < members[m].size() && cost <= bound; ++i) {
                    const Weighted &w = members[m][i];
                    cost += w.weight * ciede2000_near_below(s.point[w.colour], c.point[candidate], (bound - cost) / w.weight);
                }
                return cost;
            };
            // None costing more than the colour kept is chosen.
            const double kept = cost_of(palette[m], std::numeric_limits<double>::max());
            double best_cost = std::numeric_limits<double>::max();
            unsigned best = palette[m];
            for (int db = -1; db <= 1; ++db)
                for (int dg = -1; dg <= 1; ++dg)
                    for (int dr = -1; dr <= 1; ++dr) {
                        const int r = centre.red + dr, g = centre.green + dg, b = centre.blue + db;
                        if (r < 0 || g < 0 || b < 0 || r > 7 || g > 7 || b > 7)
                            continue;
                        const unsigned candidate = static_cast<unsigned>(r | g << 3 | b << 6);
                        if (candidate != palette[m] &&
                            std::find(palette.begin(), palette.end(), candidate) != palette.end())
                            continue;
                        const double cost =
                            candidate == palette[m] ? kept : cost_of(candidate, std::min(best_cost, kept + 1e-9));
                        if (cost < best_cost - 1e-9) {
                            best_cost = cost;
                            best = candidate;
                        }
                    }
            moved = moved || best != palette[m];
            palette[m] = best;
        }
        if (!moved)
            break;
    }
    std::sort(palette.begin(), palette.end());
}

// The weighted difference of a group's source colours from the nearest
// colours of a palette.
double group_cost(const Histogram &sources, const SourceColours &s, const std::vector<unsigned> &palette)
{
    return std::accumulate(sources.begin(), sources.end(), 0.0, [&](double sum, const Weighted &w) {
        return sum + w.weight * nearest_entry(s, w.colour, palette).difference;
    });
}

// The weights of a group's tiles together, over colours 0 to colours - 1.
Histogram merged(const std::vector<Histogram> &tiles, const std::vector<std::size_t> &group_of, std::size_t group,
                 std::size_t colours)
{
    std::vector<float> weight(colours, 0);
    for (std::size_t t = 0; t < tiles.size(); ++t)
        if (group_of[t] == group)
            for (const Weighted &w : tiles[t])
                weight[w.colour] += w.weight;
    Histogram h;
    for (std::size_t n = 0; n < colours; ++n)
        if (weight[n] > 0)
            h.push_back(Weighted{static_cast<unsigned>(n), weight[n]});
    return h;
}

Lab mean_lab(const Histogram &h)
{
    const Console &c = console();
    Lab sum{0, 0, 0};
    double total = 0;
    for (const Weighted &w : h) {
        sum.l += w.weight * c.lab[w.colour].l;
        sum.a += w.weight * c.lab[w.colour].a;
        sum.b += w.weight * c.lab[w.colour].b;
        total += w.weight;
    }
    // An empty histogram gives zeros instead of a division by zero.
    return total > 0 ? Lab{sum.l / total, sum.a / total, sum.b / total} : sum;
}

double squared(const Lab &x, const Lab &y)
{
    return (x.l - y.l) * (x.l - y.l) + (x.a - y.a) * (x.a - y.a) + (x.b - y.b) * (x.b - y.b);
}

// A first grouping of the tiles with colours: their mean colours cut at
// the median of the widest axis, the group of most spread first, so that
// each group holds a like share of the picture.
std::vector<std::size_t> first_groups(const std::vector<Histogram> &tiles, const std::vector<std::size_t> &coloured,
                                      std::size_t groups)
{
    std::vector<Lab> means(tiles.size());
    for (std::size_t t : coloured)
        means[t] = mean_lab(tiles[t]);
    const auto axis_value = [&means](std::size_t t, int axis) {
        return axis == 0 ? means[t].l : axis == 1 ? means[t].a : means[t].b;
    };
    std::vector<std::vector<std::size_t>> cut{coloured};
    while (cut.size() < groups) {
        std::size_t widest = 0;
        int widest_axis = 0;
        double widest_spread = -1;
        for (std::size_t g = 0; g < cut.size(); ++g) {
            if (cut[g].size() < 2)
                continue;
            for (int axis = 0; axis < 3; ++axis) {
                double sum = 0, sum2 = 0;
                for (std::size_t t : cut[g]) {
                    sum += axis_value(t, axis);
                    sum2 += axis_value(t, axis) * axis_value(t, axis);
                }
                const double n = static_cast<double>(cut[g].size());
                const double spread = sum2 - sum * sum / n;  // the squared deviations, summed
                if (spread > widest_spread) {
                    widest_spread = spread;
                    widest = g;
                    widest_axis = axis;
                }
            }
        }
        if (widest_spread <= 0)
            break;
        std::vector<std::size_t> &group = cut[widest];
        std::sort(group.begin(), group.end(), [&](std::size_t x, std::size_t y) {
            return axis_value(x, widest_axis) < axis_value(y, widest_axis);
        });
        // At the median, or the nearest place to it where the value changes:
        // tiles alike stay in one group.
        std::size_t at = 0;
        for (std::size_t k = 1; k < group.size(); ++k) {
            const auto distance = [&group](std::size_t place) {
                return place > group.size() / 2 ? place - group.size() / 2 : group.size() / 2 - place;
            };
            if (axis_value(group[k - 1], widest_axis) != axis_value(group[k], widest_axis) &&
                (at == 0 || distance(k) < distance(at)))
                at = k;
        }
        const auto half = group.begin() + static_cast<std::ptrdiff_t>(at);
        std::vector<std::size_t> upper(half, group.end());
        group.erase(half, group.end());
        cut.push_back(std::move(upper));
    }
    std::vector<std::size_t> group_of(tiles.size(), 0);
    for (std::size_t g = 0; g < cut.size(); ++g)
        for (std::size_t t : cut[g])
            group_of[t] = g;
    return group_of;
}

} // namespace

// Packs red in the lowest three bits, then green, then blue: 2, 5, 7 gives 2 + 40 + 448 = 490. The
// masks hold the result within 0 to 511, so it can index the tables here.
unsigned console_number(MdColour colour)
{
    return (colour.red & 7U) | (colour.green & 7U) << 3 | (colour.blue & 7U) << 6;
}

MdColour console_colour(unsigned number)
{
    return MdColour{static_cast<unsigned char>(number & 7U), static_cast<unsigned char>(number >> 3 & 7U),
                    static_cast<unsigned char>(number >> 6 & 7U)};
}

// The rule's row supplies one function, applied to each component alone; the levels matter to
// rules that read against them.
MdColour colour_by_rule(const PngRgb &rgb, const ColourReading &reading)
{
    const MdRuleRow &row = md_rule_of(reading.rule);
    return MdColour{static_cast<unsigned char>(row.component(rgb.red, reading.levels)),
                    static_cast<unsigned char>(row.component(rgb.green, reading.levels)),
                    static_cast<unsigned char>(row.component(rgb.blue, reading.levels))};
}

bool fit_exact(const SourcePicture &picture, const ColourReading &reading, std::size_t max_palettes,
               unsigned transparent, TileArt &art, bool &fewest, const std::vector<FitPalette> &fixed)
{
    std::vector<ColourSet> sets(tile_count(picture));
    for (std::size_t t = 0; t < sets.size(); ++t) {
        for_tile_pixels(picture, t, [&](std::size_t i) {
            if (picture.opaque[i])
                sets[t].set(console_number(colour_by_rule(picture.rgb[i], reading)));
        });
        if (sets[t].count() > PALETTE_OPAQUE_COLOURS)
            return false;
    }
    std::vector<ColourSet> fixed_sets(fixed.size());
    for (std::size_t p = 0; p < fixed.size(); ++p)
        for (unsigned n : fixed[p].colours)
            fixed_sets[p].set(n);
    Packing packing;
    if (!pack_colour_sets(sets, fixed_sets, max_palettes, PALETTE_OPAQUE_COLOURS, packing))
        return false;
    fewest = packing.fewest;
    art = TileArt{picture.width, picture.height, fixed, std::vector<unsigned char>(picture.rgb.size(), 0)};
    std::vector<std::array<unsigned char, CONSOLE_COLOURS>> entry(packing.palettes.size());
    for (std::size_t p = 0; p < fixed.size(); ++p)
        for (std::size_t e = fixed[p].colours.size(); e > 0; --e)
            entry[p][fixed[p].colours[e - 1]] = static_cast<unsigned char>(e);  // the first entry of a colour given twice
    for (std::size_t p = fixed.size(); p < packing.palettes.size(); ++p) {
        FitPalette palette{transparent, {}};
        for (unsigned n = 0; n < CONSOLE_COLOURS; ++n) {
            if (packing.palettes[p].test(n)) {
                palette.colours.push_back(n);
                entry[p][n] = static_cast<unsigned char>(palette.colours.size());
            }
        }
        art.palettes.push_back(palette);
    }
    for (std::size_t t = 0; t < sets.size(); ++t) {
        const std::size_t p = packing.palette_of[t];
        for_tile_pixels(picture, t, [&](std::size_t i) {
            const unsigned char e =
                picture.opaque[i] ? entry[p][console_number(colour_by_rule(picture.rgb[i], reading))] : 0;
            art.pixels[i] = static_cast<unsigned char>(p * MD_PALETTE_COLOURS + e);
        });
    }
    return true;
}

// The palettes and tiles chosen, and the pixels to give their entries.
struct ShadeJob {
    const SourcePicture &picture;
    const SourceColours &colours;
    const std::vector<std::size_t> &palette_of_tile;
    TileArt &art;
    unsigned threads;
};

namespace {

// The entry of palette p nearest a source colour by CIEDE2000 (as
// ciede2000_near gives it), with the difference; remembered for each colour
// and palette.
class NearestEntries {
public:
    NearestEntries(const SourceColours &colours, const TileArt &art)
        : colours_(colours), art_(art), palettes_(art.palettes.size()),
          difference_(colours.keys.size() * palettes_, -1.0F), entry_(difference_.size(), 0)
    {
    }

    float difference(std::uint32_t colour, std::size_t p)
    {
        settle(colour, p);
        return difference_[colour * palettes_ + p];
    }
    unsigned char entry(std::uint32_t colour, std::size_t p)
    {
        settle(colour, p);
        return entry_[colour * palettes_ + p];
    }
    // Every colour and palette at once, so that threads may then read them.
    void settle_all(unsigned threads)
    {
        in_parallel(colours_.keys.size(), threads, [this](std::size_t begin, std::size_t end) {
            for (std::size_t colour = begin; colour < end; ++colour)
                for (std::size_t p = 0; p < palettes_; ++p)
                    settle(static_cast<std::uint32_t>(colour), p);
        });
    }

private:
    void settle(std::uint32_t colour, std::size_t p)
    {
        const std::size_t at = colour * palettes_ + p;
        if (difference_[at] >= 0)
            return;
        const std::vector<unsigned> &palette = art_.palettes[p].colours;
        const NearestEntry nearest = nearest_entry(colours_, colour, palette);
        if (!palette.empty())
            entry_[at] = static_cast<unsigned char>(nearest.entry + 1);
        difference_[at] = static_cast<float>(nearest.difference);
    }

    const SourceColours &colours_;
    const TileArt &art_;
    // Members are initialised in the order they are declared, and difference_ and entry_ are sized
    // from this one, so it must stay ahead of them.
    std::size_t palettes_;
    std::vector<float> difference_;
    std::vector<unsigned char> entry_;
};

template <typename Choose>
void shade_each(const ShadeJob &job, unsigned threads, Choose choose)
{
    const SourcePicture &p = job.picture;
    in_parallel(job.palette_of_tile.size(), threads, [&](std::size_t first, std::size_t last) {
        for (std::size_t t = first; t < last; ++t) {
            const std::size_t palette = job.palette_of_tile[t];
            for_tile_pixels(p, t, [&](std::size_t i) {
                const unsigned char e = p.opaque[i] ? choose(i, palette) : 0;
                job.art.pixels[i] = static_cast<unsigned char>(palette * MD_PALETTE_COLOURS + e);
            });
        }
    });
}

void shade_nearest(const ShadeJob &job)
{
    NearestEntries nearest(job.colours, job.art);
    nearest.settle_all(job.threads);
    shade_each(job, job.threads,
               [&](std::size_t i, std::size_t palette) { return nearest.entry(job.colours.of_pixel[i], palette); });
}

unsigned char nearest_to_lab(const Lab &lab, const std::vector<unsigned> &palette)
{
    if (palette.empty())
        return 0;  // no colour to show: entry 0, as the other dithers give
    const Console &c = console();
    std::size_t best = 0;
    for (std::size_t e = 1; e < palette.size(); ++e)
        if (squared(lab, c.lab[palette[e]]) < squared(lab, c.lab[palette[best]]))
            best = e;
    return static_cast<unsigned char>(best + 1);
}

void shade_ordered(const ShadeJob &job)
{
    static const int bayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
    // About half the step between two console levels either way.
    constexpr double spread = 40.0;
    const std::size_t width = static_cast<std::size_t>(job.picture.width);
    shade_each(job, job.threads, [&](std::size_t i, std::size_t palette) {
        const double threshold = (bayer[i / width % 4][i % width % 4] + 0.5) / 16.0 - 0.5;
        const PngRgb &rgb = job.picture.rgb[i];
        const auto shift = [&](unsigned char v) {
            return static_cast<unsigned char>(std::lround(std::clamp(v + threshold * spread, 0.0, 255.0)));
        };
        return nearest_to_lab(lab_of_srgb(shift(rgb.red), shift(rgb.green), shift(rgb.blue)),
                              job.art.palettes[palette].colours);
    });
}

// For each source colour and palette, the entries that error diffusion may
// show: those within the undithered picture's largest difference of the
// colour and not far past its nearest, so that no far colour is scattered
// over a region; and where the source is flat, the colours around it and the
// second nearest where the colour lies between it and the nearest, whose mix
// keeps a flat region's mean.
class DiffusionChoices {
public:
    DiffusionChoices(const SourceColours &colours, const TileArt &art, NearestEntries &nearest, double largest,
                     unsigned threads)
        : palettes_(art.palettes.size()), near_(colours.keys.size() * palettes_, 0), flat_(near_.size(), 0)
    {
        // About a console level's step: a picture whose worst pixel is far
        // does not open every pixel to far colours.
        constexpr double past_nearest = 10.0;
        constexpr double off_line = 0.1;  // of the colour's difference from the nearest
        // Where the source is flat, the colours around it: its mean is a mix of them.
        constexpr double FLAT_SPREAD = 2.5, FLAT_SLACK = 0.5;
        const Console &c = console();
        in_parallel(colours.keys.size(), threads, [&](std::size_t begin, std::size_t end) {
            for (std::size_t colour = begin; colour < end; ++colour) {
                for (std::size_t p = 0; p < palettes_; ++p) {
                    const auto key = static_cast<std::uint32_t>(colour);
                    const unsigned char first = nearest.entry(key, p);
                    if (first == 0)
                        continue;
                    const std::vector<unsigned> &palette = art.palettes[p].colours;
                    const double limit = std::min(largest, nearest.difference(key, p) + past_nearest);
                    const double around = std::min(FLAT_SPREAD * nearest.difference(key, p) + FLAT_SLACK,
                                                   nearest.difference(key, p) + past_nearest);
                    std::uint16_t near = static_cast<std::uint16_t>(1U << (first - 1U)), flat = near;
                    std::size_t second = palette.size();
                    double second_difference = std::numeric_limits<double>::max();
                    for (std::size_t e = 0; e < palette.size(); ++e) {
                        if (e + 1 == first)
                            continue;
                        const double d = ciede2000_near(colours.point[colour], c.point[palette[e]]);
                        if (d <= limit)
                            near = static_cast<std::uint16_t>(near | 1U << e);
                        if (d <= around)
                            flat = static_cast<std::uint16_t>(flat | 1U << e);
                        if (d < second_difference) {
                            second_difference = d;
                            second = e;
                        }
                    }
                    const std::size_t at = colour * palettes_ + p;
                    near_[at] = near;
                    flat_[at] = static_cast<std::uint16_t>(near | flat);
                    if (second < palette.size() &&
                        on_segment(colours.lab[colour], c.lab[palette[first - 1U]], c.lab[palette[second]], off_line))
                        flat_[at] = static_cast<std::uint16_t>(flat_[at] | 1U << second);
                }
            }
        });
    }

    // The entries allowed, a bit each, entry 1 in bit 0.
    std::uint16_t near(std::uint32_t colour, std::size_t p) const { return near_[colour * palettes_ + p]; }
    // The entries allowed where the source is flat: also those around the
    // colour that its mean is mixed from.
    std::uint16_t flat(std::uint32_t colour, std::size_t p) const { return flat_[colour * palettes_ + p]; }

private:
    // Whether `source` lies between `from` and `to`, within `slack` of its
    // distance from `from`.
    static bool on_segment(const Lab &source, const Lab &from, const Lab &to, double slack)
    {
        const Lab u{to.l - from.l, to.a - from.a, to.b - from.b}, v{source.l - from.l, source.a - from.a, source.b - from.b};
        const double length = u.l * u.l + u.a * u.a + u.b * u.b;
        if (length <= 0)
            return false;
        const double t = (u.l * v.l + u.a * v.a + u.b * v.b) / length;
        if (t <= 0 || t > 1)
            return false;
        const Lab on{from.l + t * u.l, from.a + t * u.a, from.b + t * u.b};
        return squared(source, on) <= slack * slack * squared(source, from);
    }

    std::size_t palettes_;
    std::vector<std::uint16_t> near_, flat_;
};

// Whether pixel (x, y) and its opaque neighbours are one colour.
bool flat_at(const SourcePicture &p, const SourceColours &colours, std::size_t x, std::size_t y)
{
    const std::size_t width = static_cast<std::size_t>(p.width), height = static_cast<std::size_t>(p.height);
    const std::uint32_t colour = colours.of_pixel[y * width + x];
    for (std::size_t ny = y > 0 ? y - 1 : 0; ny <= std::min(y + 1, height - 1); ++ny)
        for (std::size_t nx = x > 0 ? x - 1 : 0; nx <= std::min(x + 1, width - 1); ++nx)
            if (p.opaque[ny * width + nx] && colours.of_pixel[ny * width + nx] != colour)
                return false;
    return true;
}

// Floyd and Steinberg's weights, carried in L*a*b* across the whole picture
// in serpentine order, each pixel choosing among the near entries of its own
// tile's palette (and, where the source is flat, the colours it mixes); the error
// is kept for this row and the next only.
void shade_diffusion(const ShadeJob &job)
{
    const Console &c = console();
    const SourcePicture &p = job.picture;
    const std::size_t width = static_cast<std::size_t>(p.width), height = static_cast<std::size_t>(p.height);
    constexpr double most = 16.0;  // a carried error past this is clipped, so that no streak runs on
    NearestEntries nearest(job.colours, job.art);
    nearest.settle_all(job.threads);
    double largest = 0;  // the undithered picture's largest difference
    for (std::size_t i = 0; i < p.rgb.size(); ++i) {
        const std::size_t palette = job.palette_of_tile[i / width / TILE_SIDE * tiles_across(p) + i % width / TILE_SIDE];
        if (p.opaque[i] && nearest.entry(job.colours.of_pixel[i], palette) != 0)
            largest = std::max<double>(largest, nearest.difference(job.colours.of_pixel[i], palette));
    }
    const DiffusionChoices choices(job.colours, job.art, nearest, largest, job.threads);
    // Columns one to the right, so that x - 1 and x + 1 exist.
    std::vector<Lab> row(width + 2, Lab{0, 0, 0}), below(width + 2, Lab{0, 0, 0});
    for (std::size_t y = 0; y < height; ++y) {
        const bool leftward = y % 2 == 1;
        for (std::size_t step = 0; step < width; ++step) {
            const std::size_t x = leftward ? width - 1 - step : step;
            const std::size_t i = y * width + x;
            const std::size_t tile = y / TILE_SIDE * tiles_across(p) + x / TILE_SIDE;
            const std::size_t palette = job.palette_of_tile[tile];
            const std::vector<unsigned> &colours = job.art.palettes[palette].colours;
            const std::uint32_t colour = job.colours.of_pixel[i];
            if (!p.opaque[i] || colours.empty()) {
                job.art.pixels[i] = static_cast<unsigned char>(palette * MD_PALETTE_COLOURS);
                continue;
            }
            const Lab &source = job.colours.lab[colour];
            const Lab &carried = row[x + 1];
            const Lab want{source.l + std::clamp(carried.l, -most, most), source.a + std::clamp(carried.a, -most, most),
                           source.b + std::clamp(carried.b, -most, most)};
            const unsigned allowed = flat_at(p, job.colours, x, y) ? choices.flat(colour, palette) : choices.near(colour, palette);
            std::size_t best = 0;
            double best_distance = std::numeric_limits<double>::max();
            for (std::size_t e = 0; e < colours.size(); ++e) {
                if ((allowed >> e & 1U) != 0 && squared(want, c.lab[colours[e]]) < best_distance) {
                    best_distance = squared(want, c.lab[colours[e]]);
                    best = e;
                }
            }
            job.art.pixels[i] = static_cast<unsigned char>(palette * MD_PALETTE_COLOURS + best + 1);
            const Lab &shown = c.lab[colours[best]];
            const Lab error{want.l - shown.l, want.a - shown.a, want.b - shown.b};
            const auto spread = [&error](Lab &to, double share) {
                to.l += error.l * share;
                to.a += error.a * share;
                to.b += error.b * share;
            };
            // Ahead and behind in this row's direction, as columns of `row`.
            const bool has_ahead = leftward ? x > 0 : x + 1 < width;
            const bool has_behind = leftward ? x + 1 < width : x > 0;
            const std::size_t ahead = leftward ? x : x + 2, behind = leftward ? x + 2 : x;
            if (has_ahead)
                spread(row[ahead], 7.0 / 16);
            if (y + 1 < height) {
                if (has_behind)
                    spread(below[behind], 3.0 / 16);
                spread(below[x + 1], 5.0 / 16);
                if (has_ahead)
                    spread(below[ahead], 1.0 / 16);
            }
        }
        std::swap(row, below);
        std::fill(below.begin(), below.end(), Lab{0, 0, 0});
    }
}

} // namespace

const DitherInfo DITHERS[3] = {
    {"none", "each pixel the nearest colour of its tile's palette", shade_nearest},
    {"ordered", "a 4 x 4 ordered pattern within each tile's palette", shade_ordered},
    {"diffusion", "the error of each pixel carried on, among colours near its source", shade_diffusion},
};

// The name must match exactly, upper and lower case included; null means that there is no such
// dither.
const DitherInfo *dither_named(const char *name)
{
    const auto named = std::find_if(std::begin(DITHERS), std::end(DITHERS),
                                    [name](const DitherInfo &d) { return std::string(name) == d.name; });
    return named != std::end(DITHERS) ? named : nullptr;
}

void shade_picture(const SourcePicture &picture, const std::vector<std::size_t> &palette_of_tile,
                   const DitherInfo &dither, TileArt &art, const FitControl &control)
{
    const unsigned threads = std::max(1U, control.threads);
    const SourceColours colours = source_colours(picture, threads);
    art.width = picture.width;
    art.height = picture.height;
    art.pixels.assign(picture.rgb.size(), 0);
    ShadeJob job{picture, colours, palette_of_tile, art, threads};
    dither.shade(job);
}

namespace {

constexpr int SETTLE_ROUNDS = 3;
constexpr int RESEED_TRIES = 2;
constexpr std::size_t FILL_CANDIDATES = 64;
constexpr std::size_t FEW_COLOURS = 3;
constexpr int POLISH_ROUNDS = 2;
constexpr int POLISH_PASSES = 2;
constexpr std::size_t RESPLIT_TILES = 2048;

// What the least-error fit works on: each tile's weights on the nearest
// console colours and on the picture's coarse colours.
struct FitData {
    const SourceColours &cells;
    const std::vector<Histogram> &tiles;
    const std::vector<Histogram> &sources;
    const std::vector<std::size_t> &coloured;
    unsigned threads;
    std::size_t frozen = 0;  // the first groups, whose palettes are fixed
};

struct FitState {
    std::vector<std::vector<unsigned>> palettes;  // by group
    std::vector<std::size_t> palette_of;          // by tile
    double cost = 0;                              // each tile in the group that serves it best
    // served_by of the palettes `served_for`, kept for the groups whose palette stays.
    std::vector<float> served;
    std::vector<unsigned short> served_colour;  // the console colour nearest, CONSOLE_COLOURS for none
    std::vector<std::vector<unsigned>> served_for;
};

// By cell colour, then group: the least difference from the group's palette.
const std::vector<float> &served_by(const FitData &d, FitState &s)
{
    const Console &c = console();
    const std::vector<std::vector<unsigned>> &palettes = s.palettes;
    const std::size_t groups = palettes.size();
    std::vector<std::size_t> changed;
    if (s.served_for.size() != groups) {
        s.served.assign(d.cells.keys.size() * groups, 0);
        s.served_colour.assign(s.served.size(), CONSOLE_COLOURS);
        s.served_for.assign(groups, {});
        for (std::size_t g = 0; g < groups; ++g)
            changed.push_back(g);
    } else {
        for (std::size_t g = 0; g < groups; ++g)
            if (s.served_for[g] != palettes[g] || palettes[g].empty())
                changed.push_back(g);
    }
    // A colour whose nearest stays in the palette need only be tried on the
    // colours added to it.
    std::vector<std::bitset<CONSOLE_COLOURS>> kept(groups);
    std::vector<std::vector<unsigned>> added(groups);
    for (std::size_t g : changed) {
        std::bitset<CONSOLE_COLOURS> before;
        for (unsigned n : s.served_for[g])
            before.set(n);
        for (unsigned n : palettes[g]) {
            kept[g].set(n);
            if (!before.test(n))
                added[g].push_back(n);
        }
    }
    std::vector<float> &served = s.served;
    std::vector<unsigned short> &nearest = s.served_colour;
    in_parallel(d.cells.keys.size(), d.threads, [&](std::size_t begin, std::size_t end) {
        for (std::size_t colour = begin; colour < end; ++colour) {
            for (std::size_t g : changed) {
                const std::size_t at = colour * groups + g;
                if (palettes[g].empty()) {
                    served[at] = 1e9F;
                    nearest[at] = CONSOLE_COLOURS;
                } else if (nearest[at] < CONSOLE_COLOURS && kept[g].test(nearest[at])) {
                    double best = served[at];
                    for (unsigned n : added[g]) {
                        const double diff = ciede2000_near_below(d.cells.point[colour], c.point[n], best);
                        if (diff < best) {
                            best = diff;
                            nearest[at] = static_cast<unsigned short>(n);
                        }
                    }
                    served[at] = static_cast<float>(best);
                } else {
                    const NearestEntry e = nearest_entry(d.cells, colour, palettes[g]);
                    served[at] = static_cast<float>(e.difference);
                    nearest[at] = static_cast<unsigned short>(palettes[g][e.entry]);
                }
            }
        }
    });
    s.served_for = palettes;
    return served;
}

double cost_in(const FitData &d, const std::vector<float> &served, std::size_t groups, std::size_t t, std::size_t g)
{
    return std::accumulate(d.sources[t].begin(), d.sources[t].end(), 0.0,
                           [&](double sum, const Weighted &w) { return sum + w.weight * served[w.colour * groups + g]; });
}

// Each tile to the group that serves it best, a tile staying where no other
// is better; the cost of each, and whether any moved.
bool assign_tiles(const FitData &d, const std::vector<float> &served, FitState &s, std::vector<double> &cost)
{
    const std::size_t groups = s.palettes.size();
    cost.assign(d.tiles.size(), 0);
    std::vector<unsigned char> moved(d.coloured.size(), 0);
    in_parallel(d.coloured.size(), d.threads, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
            const std::size_t t = d.coloured[k];
            std::size_t best = s.palette_of[t];
            double best_cost = cost_in(d, served, groups, t, best);
            for (std::size_t g = 0; g < groups; ++g) {
                const double c = cost_in(d, served, groups, t, g);
                if (c < best_cost - 1e-6) {
                    best_cost = c;
                    best = g;
                }
            }
            moved[k] = best != s.palette_of[t] ? 1 : 0;
            s.palette_of[t] = best;
            cost[t] = best_cost;
        }
    });
    s.cost = 0;
    for (std::size_t t : d.coloured)
        s.cost += cost[t];
    return std::find(moved.begin(), moved.end(), 1) != moved.end();
}

// Rounds of: each group's palette made for its tiles, then each tile to the
// palette that serves it best, until no tile moves.
void settle(const FitData &d, FitState &s, int rounds)
{
    const std::size_t groups = s.palettes.size(), distinct = d.cells.keys.size();
    std::vector<double> cost;
    std::vector<std::size_t> made_from;  // the tiles' groups when the palettes were last made
    for (int round = 0; round < rounds; ++round) {
        // A group whose tiles are those its palette was made for keeps it.
        std::vector<unsigned char> remake(groups, round == 0 ? 1 : 0);
        for (std::size_t t = 0; t < made_from.size(); ++t) {
            if (made_from[t] != s.palette_of[t]) {
                remake[made_from[t]] = 1;
                remake[s.palette_of[t]] = 1;
            }
        }
        in_parallel(groups, d.threads, [&](std::size_t begin, std::size_t end) {
            for (std::size_t g = begin; g < end; ++g) {
                if (remake[g] == 0 || g < d.frozen)
                    continue;
                s.palettes[g] = quantize_group(merged(d.tiles, s.palette_of, g, CONSOLE_COLOURS));
                refine_palette(merged(d.sources, s.palette_of, g, distinct), d.cells, s.palettes[g]);
            }
        });
        made_from = s.palette_of;
        bool moved = assign_tiles(d, served_by(d, s), s, cost);
        if (round + 1 == rounds)
            break;
        // A group left without tiles takes the tile that its palette serves worst.
        for (std::size_t g = d.frozen; g < groups; ++g) {
            if (std::find(s.palette_of.begin(), s.palette_of.end(), g) != s.palette_of.end())
                continue;
            const std::size_t worst = *std::max_element(
                d.coloured.begin(), d.coloured.end(), [&cost](std::size_t x, std::size_t y) { return cost[x] < cost[y]; });
            if (cost[worst] <= 0)
                break;
            s.palette_of[worst] = g;
            cost[worst] = 0;
            moved = true;
        }
        if (!moved)
            break;
    }
}

// Swaps lower the cost on the nearest console colours, not always on the
// source's: each group's palette takes them only where they lower that.
void swap_step(const FitData &d, FitState &s)
{
    const std::size_t distinct = d.cells.keys.size();
    std::vector<std::vector<unsigned>> chosen = s.palettes;
    in_parallel(s.palettes.size(), d.threads, [&](std::size_t begin, std::size_t end) {
        for (std::size_t g = std::max(begin, d.frozen); g < end; ++g) {
            std::vector<unsigned> swapped = s.palettes[g];
            swap_colours(merged(d.tiles, s.palette_of, g, CONSOLE_COLOURS), swapped);
            if (swapped == s.palettes[g])
                continue;
            const Histogram group_sources = merged(d.sources, s.palette_of, g, distinct);
            refine_palette(group_sources, d.cells, swapped);
            if (group_cost(group_sources, d.cells, swapped) < group_cost(group_sources, d.cells, s.palettes[g]))
                chosen[g] = swapped;
        }
    });
    s.palettes = std::move(chosen);
    std::vector<double> cost;
    assign_tiles(d, served_by(d, s), s, cost);
}

// A palette of fewer than 15 colours takes, one by one, the console colour
// that most lowers the error of the tiles that would then choose it.
void fill_spare(const FitData &d, FitState &s)
{
    const Console &c = console();
    const std::size_t groups = s.palettes.size();
    for (std::size_t g = d.frozen; g < groups; ++g) {
        while (s.palettes[g].size() < PALETTE_OPAQUE_COLOURS) {
            // Each tile's cost on its nearest colours in its best palette, and in g by colour.
            std::vector<double> best(d.tiles.size(), 0);
            std::vector<std::vector<float>> in_g(d.tiles.size());
            std::vector<double> under(CONSOLE_COLOURS, 0);  // weight times difference left, by colour
            for (std::size_t t : d.coloured) {
                const Histogram &h = d.tiles[t];
                best[t] = std::numeric_limits<double>::max();
                std::vector<float> least(h.size());
                for (std::size_t p = 0; p < groups; ++p) {
                    double cost = 0;
                    for (std::size_t i = 0; i < h.size(); ++i) {
                        float m = 1e9F;
                        for (unsigned n : s.palettes[p])
                            m = std::min(m, c.between(h[i].colour, n));
                        cost += h[i].weight * m;
                        if (p == g)
                            in_g[t].push_back(m);
                        least[i] = p == 0 ? m : std::min(least[i], m);
                    }
                    best[t] = std::min(best[t], cost);
                }
                for (std::size_t i = 0; i < h.size(); ++i)
                    under[h[i].colour] += h[i].weight * least[i];
            }
            std::vector<unsigned> candidates;
            for (unsigned n = 0; n < CONSOLE_COLOURS; ++n)
                if (under[n] > 0 && std::find(s.palettes[g].begin(), s.palettes[g].end(), n) == s.palettes[g].end())
                    candidates.push_back(n);
            if (candidates.empty())
                break;
            const std::size_t keep = std::min(candidates.size(), FILL_CANDIDATES);
            std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(keep), candidates.end(),
                              [&under](unsigned x, unsigned y) { return under[x] != under[y] ? under[x] > under[y] : x < y; });
            candidates.resize(keep);
            std::vector<double> gains(candidates.size(), 0);
            in_parallel(candidates.size(), d.threads, [&](std::size_t begin, std::size_t end) {
                for (std::size_t k = begin; k < end; ++k) {
                    for (std::size_t t : d.coloured) {
                        const Histogram &h = d.tiles[t];
                        double cost = 0;
                        for (std::size_t i = 0; i < h.size(); ++i)
                            cost += h[i].weight * std::min(in_g[t][i], c.between(h[i].colour, candidates[k]));
                        gains[k] += std::max(0.0, best[t] - cost);
                    }
                }
            });
            double best_gain = 1e-6;
            unsigned chosen = CONSOLE_COLOURS;
            for (std::size_t k = 0; k < candidates.size(); ++k) {
                if (gains[k] > best_gain) {
                    best_gain = gains[k];
                    chosen = candidates[k];
                }
            }
            if (chosen == CONSOLE_COLOURS)
                break;
            s.palettes[g].push_back(chosen);
            std::sort(s.palettes[g].begin(), s.palettes[g].end());
        }
    }
    std::vector<double> cost;
    assign_tiles(d, served_by(d, s), s, cost);
}

// The weakest palette, the one whose tiles lose least by going elsewhere,
// given over to half the tiles of the most loaded, for a few tries, keeping
// the best fit seen.
void reseed(const FitData &d, FitState &best)
{
    const std::size_t groups = best.palettes.size();
    if (groups < 2)
        return;
    std::vector<bool> tried(groups, false);
    // Every palette of a few colours is tried, beyond the tries' count.
    const auto short_ones = static_cast<int>(std::count_if(best.palettes.begin(), best.palettes.end(),
                                                    [](const std::vector<unsigned> &p) { return p.size() <= FEW_COLOURS; }));
    for (int attempt = 0; attempt < RESEED_TRIES + short_ones; ++attempt) {
        const std::vector<float> served = served_by(d, best);
        std::vector<double> loss(groups, 0), load(groups, 0);
        for (std::size_t t : d.coloured) {
            const std::size_t g = best.palette_of[t];
            const double here = cost_in(d, served, groups, t, g);
            double elsewhere = std::numeric_limits<double>::max();
            for (std::size_t o = 0; o < groups; ++o)
                if (o != g)
                    elsewhere = std::min(elsewhere, cost_in(d, served, groups, t, o));
            loss[g] += elsewhere - here;
            load[g] += here;
        }
        // A palette of a few colours first, whatever its loss: its colours may
        // join another palette, which a split of tiles cannot foresee.
        const auto weaker = [&](std::size_t g, std::size_t than) {
            const bool few = best.palettes[g].size() <= FEW_COLOURS, few_than = best.palettes[than].size() <= FEW_COLOURS;
            return few != few_than ? few : loss[g] < loss[than];
        };
        std::size_t weakest = groups, loaded = 0;
        for (std::size_t g = d.frozen; g < groups; ++g)
            if (!tried[g] && (weakest == groups || weaker(g, weakest)))
                weakest = g;
        if (weakest == groups)
            break;
        for (std::size_t g = 0; g < groups; ++g)
            if (g != weakest && (loaded == weakest || load[g] > load[loaded]))
                loaded = g;
        tried[weakest] = true;
        if (best.palettes[weakest].size() > FEW_COLOURS && loss[weakest] >= load[loaded] / 2)
            continue;  // no split of the loaded palette's tiles can gain what the weakest one's loss costs
        FitState candidate = best;
        std::vector<std::size_t> members;
        for (std::size_t t : d.coloured) {
            if (candidate.palette_of[t] == loaded)
                members.push_back(t);
            if (candidate.palette_of[t] == weakest) {
                std::size_t to = loaded;
                for (std::size_t o = 0; o < groups; ++o)
                    if (o != weakest && cost_in(d, served, groups, t, o) < cost_in(d, served, groups, t, to))
                        to = o;
                candidate.palette_of[t] = to;
            }
        }
        if (members.size() < 2)
            continue;
        const std::vector<std::size_t> halves = first_groups(d.tiles, members, 2);
        for (std::size_t t : members)
            if (halves[t] == 1)
                candidate.palette_of[t] = weakest;
        settle(d, candidate, SETTLE_ROUNDS);
        fill_spare(d, candidate);
        if (candidate.cost < best.cost - 1e-6) {
            best = std::move(candidate);
            std::fill(tried.begin(), tried.end(), false);
        }
    }
}

// A group's palette polished on its own cells: each colour in turn swapped
// for the candidate (a console colour nearest one of the cells) that most
// lowers the group's difference, and a palette short of 15 colours given
// the one that most lowers it, while one does. Differences are found as
// the search needs them, each stopped once it cannot count.
class PalettePolish {
public:
    PalettePolish(const Histogram &cells, const SourceColours &s, const std::vector<unsigned> &palette)
        : cells_(cells), s_(s)
    {
        std::vector<unsigned char> listed(CONSOLE_COLOURS, 0);
        const auto list = [&](unsigned n) {
            if (listed[n] == 0) {
                listed[n] = 1;
                candidates_.push_back(n);
            }
        };
        for (unsigned n : palette)
            list(n);
        for (const Weighted &w : cells)
            list(s.nearest[w.colour]);
        known_.assign(candidates_.size() * cells.size(), std::numeric_limits<float>::quiet_NaN());
        for (std::size_t k = 0; k < palette.size(); ++k)
            chosen_.push_back(k);
    }

    // Passes over the palette while one changes it; the palette, sorted.
    std::vector<unsigned> run(int passes)
    {
        const std::size_t n = cells_.size();
        std::vector<float> without(n);
        for (int pass = 0; pass < passes; ++pass) {
            bool changed = false;
            while (chosen_.size() < PALETTE_OPAQUE_COLOURS) {
                for (std::size_t i = 0; i < n; ++i)
                    without[i] = nearest_chosen(i, chosen_.size());
                const std::size_t added = best_candidate(without, total(without) - 1e-6);
                if (added == SIZE_MAX)
                    break;
                chosen_.push_back(added);
                changed = true;
            }
            for (std::size_t slot = 0; slot < chosen_.size(); ++slot) {
                double kept = 0;
                for (std::size_t i = 0; i < n; ++i) {
                    without[i] = nearest_chosen(i, slot);
                    kept += cells_[i].weight * std::min(without[i], exact(chosen_[slot], i));
                }
                const std::size_t swapped = best_candidate(without, kept - 1e-6);
                if (swapped != SIZE_MAX) {
                    chosen_[slot] = swapped;
                    changed = true;
                }
            }
            if (!changed)
                break;
        }
        std::vector<unsigned> palette(chosen_.size());
        std::transform(chosen_.begin(), chosen_.end(), palette.begin(), [this](std::size_t k) { return candidates_[k]; });
        std::sort(palette.begin(), palette.end());
        return palette;
    }

private:
    double total(const std::vector<float> &shown) const
    {
        double sum = 0;
        for (std::size_t i = 0; i < cells_.size(); ++i)
            sum += cells_[i].weight * shown[i];
        return sum;
    }

    // The least difference of cell i from the chosen colours but `skip`.
    float nearest_chosen(std::size_t i, std::size_t skip)
    {
        float least = 1e9F;
        for (std::size_t m = 0; m < chosen_.size(); ++m)
            if (m != skip)
                least = std::min(least, exact(chosen_[m], i));
        return least;
    }

    float exact(std::size_t k, std::size_t i)
    {
        float &v = known_[k * cells_.size() + i];
        if (!(v >= 0))
            v = static_cast<float>(ciede2000_near(s_.point[cells_[i].colour], console().point[candidates_[k]]));
        return v;
    }

    // min(limit, the difference of cell i from candidate k): a stored
    // difference, or one found now; a negative value stored is a bound that
    // the difference passes.
    float capped(std::size_t k, std::size_t i, float limit)
    {
        float &v = known_[k * cells_.size() + i];
        if (v >= 0)
            return std::min(v, limit);
        if (v < 0 && -v >= limit)
            return limit;
        const double d = ciede2000_near_below(s_.point[cells_[i].colour], console().point[candidates_[k]], limit);
        if (d <= limit) {
            v = static_cast<float>(d);
            return v;
        }
        v = -static_cast<float>(d);
        return limit;
    }

    // The candidate not chosen that brings the cost below `below`, the
    // least such, or SIZE_MAX.
    std::size_t best_candidate(const std::vector<float> &without, double below)
    {
        std::size_t best = SIZE_MAX;
        for (std::size_t k = 0; k < candidates_.size(); ++k) {
            if (std::find(chosen_.begin(), chosen_.end(), k) != chosen_.end())
                continue;
            double cost = 0;
            for (std::size_t i = 0; i < cells_.size() && cost < below; ++i)
                cost += cells_[i].weight * capped(k, i, without[i]);
            if (cost < below) {
                below = cost;
                best = k;
            }
        }
        return best;
    }

    const Histogram &cells_;
    const SourceColours &s_;
    std::vector<unsigned> candidates_;
    std::vector<float> known_;  // by candidate, then cell; NaN until found
    std::vector<std::size_t> chosen_;
};

// Rounds of: each group's palette polished on its cells, then each tile to
// the palette that serves it best, while a tile moves.
void polish(const FitData &d, FitState &s, int rounds)
{
    const std::size_t distinct = d.cells.keys.size();
    std::vector<double> cost;
    for (int round = 0; round < rounds; ++round) {
        in_parallel(s.palettes.size(), d.threads, [&](std::size_t begin, std::size_t end) {
            for (std::size_t g = begin; g < end; ++g) {
                const Histogram cells = merged(d.sources, s.palette_of, g, distinct);
                if (!cells.empty() && g >= d.frozen)
                    s.palettes[g] = PalettePolish(cells, d.cells, s.palettes[g]).run(POLISH_PASSES);
            }
        });
        if (!assign_tiles(d, served_by(d, s), s, cost))
            break;
    }
}

// Two palettes' tiles cut again at the median of their mean colours, the
// fit settled and polished from there, for each two palettes in turn while
// the picture is small enough that the tries cost little; the best fit
// seen kept.
void resplit(const FitData &d, FitState &best)
{
    const std::size_t groups = best.palettes.size();
    if (d.coloured.size() * groups * (groups - 1) / 2 > RESPLIT_TILES)
        return;
    for (std::size_t g = 0; g < groups; ++g)
        for (std::size_t h = g + 1; h < groups; ++h) {
            FitState candidate = best;
            std::vector<std::size_t> members;
            std::copy_if(d.coloured.begin(), d.coloured.end(), std::back_inserter(members), [&](std::size_t t) {
                return candidate.palette_of[t] == g || candidate.palette_of[t] == h;
            });
            if (members.size() < 2)
                continue;
            const std::vector<std::size_t> halves = first_groups(d.tiles, members, 2);
            for (std::size_t t : members)
                candidate.palette_of[t] = halves[t] == 0 ? g : h;
            settle(d, candidate, SETTLE_ROUNDS);
            polish(d, candidate, POLISH_ROUNDS);
            if (candidate.cost < best.cost - 1e-6)
                best = std::move(candidate);
        }
}

// A palette of fewer than 15 colours takes the nearest console colours of
// its tiles' own pixels, on the pixels' full colours, while one lowers the
// error of those tiles.
void top_up(const SourcePicture &picture, const SourceColours &colours, const std::vector<std::size_t> &palette_of,
            const std::vector<std::size_t> &coloured, std::size_t frozen, TileArt &art)
{
    const Console &c = console();
    for (std::size_t q = frozen; q < art.palettes.size(); ++q) {
        std::vector<double> weight(colours.keys.size(), 0);  // pixels of each colour in q's tiles
        for (std::size_t t : coloured)
            if (palette_of[t] == q)
                for_tile_pixels(picture, t, [&](std::size_t i) {
                    if (colours.of_pixel[i] != UINT32_MAX)
                        weight[colours.of_pixel[i]] += 1;
                });
        std::vector<unsigned> &palette = art.palettes[q].colours;
        while (palette.size() < PALETTE_OPAQUE_COLOURS) {
            std::vector<double> gain(CONSOLE_COLOURS, 0);
            for (std::size_t k = 0; k < weight.size(); ++k) {
                if (weight[k] == 0)
                    continue;
                const double shown = nearest_entry(colours, k, palette).difference;
                const unsigned want = colours.nearest[k];
                gain[want] += weight[k] * std::max(0.0, shown - ciede2000_near(colours.point[k], c.point[want]));
            }
            const auto best = std::max_element(gain.begin(), gain.end());
            if (*best <= 1e-9)
                break;
            palette.push_back(static_cast<unsigned>(best - gain.begin()));
        }
        std::sort(palette.begin(), palette.end());
    }
}

} // namespace

void fit_least_error(const SourcePicture &picture, std::size_t max_palettes, unsigned transparent,
                     const DitherInfo &dither, TileArt &art, const FitControl &control, const std::vector<FitPalette> &fixed)
{
    const unsigned threads = std::max(1U, control.threads);
    const auto done = [&control](double part) {
        if (control.progress)
            control.progress(part);
    };
    const SourceColours colours = source_colours(picture, threads);
    done(0.1);
    // The palettes are chosen on colours a little coarser than the source's,
    // four values a step, and the pixels then mapped from their own.
    SourceColours cells = source_colours(picture, threads, CELL_BITS);
    const std::vector<Histogram> tiles = tile_histograms(picture, cells, threads);
    const std::vector<Histogram> sources = tile_sources(picture, cells, threads);
    done(0.2);
    std::vector<std::uint32_t>().swap(cells.of_pixel);  // each tile's weights hold what the fit needs of it
    std::vector<std::size_t> coloured;
    for (std::size_t t = 0; t < tiles.size(); ++t)
        if (!tiles[t].empty())
            coloured.push_back(t);
    art = TileArt{picture.width, picture.height, {}, std::vector<unsigned char>(picture.rgb.size(), 0)};
    std::vector<std::size_t> palette_of(tiles.size(), 0);
    if (coloured.empty()) {
        art.palettes = fixed.empty() ? std::vector<FitPalette>{FitPalette{transparent, {}}} : fixed;
        ShadeJob job{picture, colours, palette_of, art, threads};
        dither.shade(job);
        done(1);
        return;
    }
    const std::size_t frozen = std::min(fixed.size(), max_palettes);
    const std::size_t loose = std::min(max_palettes - frozen, coloured.size()), groups = frozen + loose;
    const FitData data{cells, tiles, sources, coloured, threads, frozen};
    FitState fit;
    fit.palettes.assign(groups, {});
    for (std::size_t g = 0; g < frozen; ++g)
        fit.palettes[g] = fixed[g].colours;
    // A tile whose nearest colours all lie in a fixed palette starts there, so
    // that the free groups start from the other tiles alone.
    std::vector<std::size_t> held(tiles.size(), SIZE_MAX), open;
    for (std::size_t t : coloured) {
        for (std::size_t g = 0; g < frozen && held[t] == SIZE_MAX; ++g)
            if (std::all_of(tiles[t].begin(), tiles[t].end(), [&](const Weighted &w) {
                    return std::find(fixed[g].colours.begin(), fixed[g].colours.end(), w.colour) != fixed[g].colours.end();
                }))
                held[t] = g;
        if (held[t] == SIZE_MAX)
            open.push_back(t);
    }
    fit.palette_of = first_groups(tiles, open, std::max<std::size_t>(loose, 1));
    for (std::size_t t = 0; t < tiles.size(); ++t)
        fit.palette_of[t] = held[t] != SIZE_MAX ? held[t] : loose > 0 ? fit.palette_of[t] + frozen : 0;
    settle(data, fit, REFINE_ROUNDS);
    done(0.45);
    swap_step(data, fit);
    fill_spare(data, fit);
    done(0.5);
    reseed(data, fit);
    polish(data, fit, POLISH_ROUNDS);
    resplit(data, fit);
    done(0.85);
    // Each tile to the palette that serves its colours best, on the fit's
    // own differences; a palette equal to an earlier one is never chosen.
    // The fixed palettes come first as given.
    const std::vector<float> &served = served_by(data, fit);
    std::vector<std::size_t> art_index(groups, SIZE_MAX);
    art.palettes.assign(fixed.begin(), fixed.begin() + static_cast<std::ptrdiff_t>(frozen));
    for (std::size_t g = 0; g < groups; ++g) {
        if (fit.palettes[g].empty())
            continue;
        if (g < frozen) {
            art_index[g] = g;
        } else {
            art_index[g] = art.palettes.size();
            art.palettes.push_back(FitPalette{transparent, fit.palettes[g]});
        }
    }
    in_parallel(coloured.size(), threads, [&](std::size_t first, std::size_t last) {
        for (std::size_t k = first; k < last; ++k) {
            const std::size_t t = coloured[k];
            std::size_t best = 0;
            double best_cost = std::numeric_limits<double>::max();
            for (std::size_t g = 0; g < groups; ++g) {
                if (art_index[g] == SIZE_MAX)
                    continue;
                const double c = cost_in(data, served, groups, t, g);
                if (c < best_cost) {
                    best_cost = c;
                    best = art_index[g];
                }
            }
            palette_of[t] = best;
        }
    });
    done(0.9);
    top_up(picture, colours, palette_of, coloured, frozen, art);
    // Only the palettes that some tile with colours uses, in order, and every fixed one.
    std::vector<std::size_t> renumber(art.palettes.size(), SIZE_MAX);
    std::fill_n(renumber.begin(), frozen, 0);
    for (std::size_t t : coloured)
        renumber[palette_of[t]] = 0;
    std::vector<FitPalette> used;
    for (std::size_t p = 0; p < art.palettes.size(); ++p) {
        if (renumber[p] == SIZE_MAX)
            continue;
        renumber[p] = used.size();
        used.push_back(art.palettes[p]);
    }
    for (std::size_t t = 0; t < tiles.size(); ++t)
        palette_of[t] = tiles[t].empty() ? 0 : renumber[palette_of[t]];
    art.palettes = std::move(used);
    ShadeJob job{picture, colours, palette_of, art, threads};
    dither.shade(job);
    done(1);
}
