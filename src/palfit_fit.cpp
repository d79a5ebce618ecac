#include "palfit_fit.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <string>

#include "colour_difference.h"
#include "palette_packing.h"

namespace {

constexpr unsigned CONSOLE_COLOURS = 512;
constexpr int REFINE_ROUNDS = 6;
constexpr int MEDOID_ROUNDS = 3;
constexpr int SWAP_PASSES = 3;
constexpr unsigned CELL_BITS = 2;

// The console colours as the screen shows them, and the CIEDE2000 between
// every two of them, on which the palettes are chosen.
struct Console {
    std::array<Lab, CONSOLE_COLOURS> lab;
    std::array<LabPoint, CONSOLE_COLOURS> point;
    std::vector<float> difference;  // CONSOLE_COLOURS x CONSOLE_COLOURS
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
    const std::size_t x0 = t % tiles_across(p) * TILE_SIDE, y0 = t / tiles_across(p) * TILE_SIDE;
    for (std::size_t y = y0; y < y0 + TILE_SIDE; ++y)
        for (std::size_t x = x0; x < x0 + TILE_SIDE; ++x)
            visit(y * width + x);
}

// A colour's key with its low `drop` bits of each component set to the
// middle of the range they leave.
std::uint32_t key_of(const PngRgb &c, unsigned drop = 0)
{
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
    std::vector<std::uint32_t> of_pixel;  // UINT32_MAX for a transparent pixel
};

// The nearest console colour lies among the levels next to the nearest of
// each component.
unsigned nearest_console(const LabPoint &point, const PngRgb &rgb)
{
    const Console &c = console();
    const unsigned char values[3] = {rgb.red, rgb.green, rgb.blue};
    unsigned low[3], high[3];
    for (int k = 0; k < 3; ++k) {
        const unsigned centre = md_nearest_component(MdLevels::Console, values[k]);
        low[k] = centre > 0 ? centre - 1 : 0;
        high[k] = std::min(centre + 1, 7U);
    }
    unsigned best = 0;
    double best_difference = std::numeric_limits<double>::max();
    for (unsigned b = low[2]; b <= high[2]; ++b)
        for (unsigned g = low[1]; g <= high[1]; ++g)
            for (unsigned r = low[0]; r <= high[0]; ++r) {
                const unsigned n = r | g << 3 | b << 6;
                const double d = ciede2000_near(point, c.point[n]);
                if (d < best_difference) {
                    best_difference = d;
                    best = n;
                }
            }
    return best;
}

SourceColours source_colours(const SourcePicture &p, unsigned drop = 0)
{
    SourceColours s;
    for (std::size_t i = 0; i < p.rgb.size(); ++i)
        if (p.opaque[i])
            s.keys.push_back(key_of(p.rgb[i], drop));
    std::sort(s.keys.begin(), s.keys.end());
    s.keys.erase(std::unique(s.keys.begin(), s.keys.end()), s.keys.end());
    for (std::uint32_t key : s.keys) {
        const PngRgb rgb{static_cast<unsigned char>(key >> 16), static_cast<unsigned char>(key >> 8),
                         static_cast<unsigned char>(key)};
        s.lab.push_back(lab_of_srgb(rgb.red, rgb.green, rgb.blue));
        s.point.push_back(lab_point(s.lab.back()));
        s.nearest.push_back(nearest_console(s.point.back(), rgb));
    }
    s.of_pixel.assign(p.rgb.size(), UINT32_MAX);
    for (std::size_t i = 0; i < p.rgb.size(); ++i)
        if (p.opaque[i])
            s.of_pixel[i] = static_cast<std::uint32_t>(
                std::lower_bound(s.keys.begin(), s.keys.end(), key_of(p.rgb[i], drop)) - s.keys.begin());
    return s;
}

struct Weighted {
    unsigned colour;
    float weight;
};
using Histogram = std::vector<Weighted>;

// Each tile's opaque pixels as weights on the colours that `colour_of` gives
// their source colours.
template <typename ColourOf>
std::vector<Histogram> tile_weights(const SourcePicture &p, const SourceColours &s, ColourOf colour_of)
{
    std::vector<Histogram> tiles(tile_count(p));
    for (std::size_t t = 0; t < tiles.size(); ++t) {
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
    return tiles;
}

// On their nearest console colours.
std::vector<Histogram> tile_histograms(const SourcePicture &p, const SourceColours &s)
{
    return tile_weights(p, s, [&s](unsigned source) { return s.nearest[source]; });
}

// On their source colours.
std::vector<Histogram> tile_sources(const SourcePicture &p, const SourceColours &s)
{
    return tile_weights(p, s, [](unsigned source) { return source; });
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
                without[i] = d;
                kept += h[i].weight * std::min(d, c.between(h[i].colour, palette[s]));
            }
            double best_cost = kept;
            unsigned best = palette[s];
            for (const Weighted &w : h) {
                const unsigned candidate = w.colour;
                double cost = 0;
                for (std::size_t i = 0; i < h.size() && cost < best_cost; ++i)
                    cost += h[i].weight * std::min(without[i], c.between(h[i].colour, candidate));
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
    if (h.size() <= PALETTE_OPAQUE_COLOURS) {
        std::transform(h.begin(), h.end(), std::back_inserter(palette), [](const Weighted &w) { return w.colour; });
        return palette;
    }
    const Console &c = console();
    std::vector<float> current(h.size(), 1e9F);
    while (palette.size() < PALETTE_OPAQUE_COLOURS) {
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
        for (std::size_t i = 0; i < h.size(); ++i)
            current[i] = std::min(current[i], c.between(h[i].colour, best));
    }
    for (int round = 0; round < MEDOID_ROUNDS; ++round) {
        std::vector<std::vector<std::size_t>> members(palette.size());
        for (std::size_t i = 0; i < h.size(); ++i) {
            std::size_t nearest = 0;
            for (std::size_t m = 1; m < palette.size(); ++m)
                if (c.between(h[i].colour, palette[m]) < c.between(h[i].colour, palette[nearest]))
                    nearest = m;
            members[nearest].push_back(i);
        }
        bool moved = false;
        for (std::size_t m = 0; m < palette.size(); ++m) {
            if (members[m].empty())
                continue;
            double best_cost = std::numeric_limits<double>::max();
            unsigned best = palette[m];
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
        for (const Weighted &w : sources) {
            std::size_t nearest = 0;
            double best = std::numeric_limits<double>::max();
            for (std::size_t m = 0; m < palette.size(); ++m) {
                const double d = ciede2000_near(s.point[w.colour], c.point[palette[m]]);
                if (d < best) {
                    best = d;
                    nearest = m;
                }
            }
            members[nearest].push_back(w);
        }
        bool moved = false;
        for (std::size_t m = 0; m < palette.size(); ++m) {
            if (members[m].empty())
                continue;
            const MdColour centre = console_colour(palette[m]);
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
                        const double cost = std::accumulate(
                            members[m].begin(), members[m].end(), 0.0, [&](double sum, const Weighted &w) {
                                return sum + w.weight * ciede2000_near(s.point[w.colour], c.point[candidate]);
                            });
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
    const Console &c = console();
    double cost = 0;
    for (const Weighted &w : sources) {
        double best = std::numeric_limits<double>::max();
        for (unsigned n : palette)
            best = std::min(best, ciede2000_near(s.point[w.colour], c.point[n]));
        cost += w.weight * best;
    }
    return cost;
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
        const auto half = group.begin() + static_cast<std::ptrdiff_t>(group.size() / 2);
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

unsigned console_number(MdColour colour)
{
    return (colour.red & 7U) | (colour.green & 7U) << 3 | (colour.blue & 7U) << 6;
}

MdColour console_colour(unsigned number)
{
    return MdColour{static_cast<unsigned char>(number & 7U), static_cast<unsigned char>(number >> 3 & 7U),
                    static_cast<unsigned char>(number >> 6 & 7U)};
}

MdColour colour_by_rule(const PngRgb &rgb, const ColourReading &reading)
{
    const MdRuleRow &row = md_rule_of(reading.rule);
    return MdColour{static_cast<unsigned char>(row.component(rgb.red, reading.levels)),
                    static_cast<unsigned char>(row.component(rgb.green, reading.levels)),
                    static_cast<unsigned char>(row.component(rgb.blue, reading.levels))};
}

bool fit_exact(const SourcePicture &picture, const ColourReading &reading, std::size_t max_palettes,
               unsigned transparent, TileArt &art, bool &fewest)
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
    Packing packing;
    if (!pack_colour_sets(sets, max_palettes, PALETTE_OPAQUE_COLOURS, packing))
        return false;
    fewest = packing.fewest;
    art = TileArt{picture.width, picture.height, {}, std::vector<unsigned char>(picture.rgb.size(), 0)};
    std::vector<std::array<unsigned char, CONSOLE_COLOURS>> entry(packing.palettes.size());
    for (std::size_t p = 0; p < packing.palettes.size(); ++p) {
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

private:
    void settle(std::uint32_t colour, std::size_t p)
    {
        const std::size_t at = colour * palettes_ + p;
        if (difference_[at] >= 0)
            return;
        const Console &c = console();
        double best = std::numeric_limits<double>::max();
        const std::vector<unsigned> &palette = art_.palettes[p].colours;
        for (std::size_t e = 0; e < palette.size(); ++e) {
            const double d = ciede2000_near(colours_.point[colour], c.point[palette[e]]);
            if (d < best) {
                best = d;
                entry_[at] = static_cast<unsigned char>(e + 1);
            }
        }
        difference_[at] = static_cast<float>(best);
    }

    const SourceColours &colours_;
    const TileArt &art_;
    std::size_t palettes_;
    std::vector<float> difference_;
    std::vector<unsigned char> entry_;
};

template <typename Choose>
void shade_each(const ShadeJob &job, Choose choose)
{
    const SourcePicture &p = job.picture;
    for (std::size_t t = 0; t < job.palette_of_tile.size(); ++t) {
        const std::size_t palette = job.palette_of_tile[t];
        for_tile_pixels(p, t, [&](std::size_t i) {
            const unsigned char e = p.opaque[i] ? choose(i, palette) : 0;
            job.art.pixels[i] = static_cast<unsigned char>(palette * MD_PALETTE_COLOURS + e);
        });
    }
}

void shade_nearest(const ShadeJob &job)
{
    NearestEntries nearest(job.colours, job.art);
    shade_each(job, [&](std::size_t i, std::size_t palette) { return nearest.entry(job.colours.of_pixel[i], palette); });
}

unsigned char nearest_to_lab(const Lab &lab, const std::vector<unsigned> &palette)
{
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
    shade_each(job, [&](std::size_t i, std::size_t palette) {
        const double threshold = (bayer[i / width % 4][i % width % 4] + 0.5) / 16.0 - 0.5;
        const PngRgb &rgb = job.picture.rgb[i];
        const auto shift = [&](unsigned char v) {
            return static_cast<unsigned char>(std::lround(std::clamp(v + threshold * spread, 0.0, 255.0)));
        };
        return nearest_to_lab(lab_of_srgb(shift(rgb.red), shift(rgb.green), shift(rgb.blue)),
                              job.art.palettes[palette].colours);
    });
}

// Floyd and Steinberg's weights, carried in L*a*b* across the whole picture
// in reading order, each pixel choosing within its own tile's palette.
void shade_diffusion(const ShadeJob &job)
{
    const Console &c = console();
    const SourcePicture &p = job.picture;
    const std::size_t width = static_cast<std::size_t>(p.width), height = static_cast<std::size_t>(p.height);
    std::vector<Lab> carried(width * height, Lab{0, 0, 0});
    constexpr double most = 24.0;  // a carried error past this is clipped, so that no streak runs on
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            const std::size_t i = y * width + x;
            const std::size_t tile = y / TILE_SIDE * tiles_across(p) + x / TILE_SIDE;
            const std::size_t palette = job.palette_of_tile[tile];
            if (!p.opaque[i]) {
                job.art.pixels[i] = static_cast<unsigned char>(palette * MD_PALETTE_COLOURS);
                continue;
            }
            const Lab &source = job.colours.lab[job.colours.of_pixel[i]];
            const Lab want{source.l + std::clamp(carried[i].l, -most, most), source.a + std::clamp(carried[i].a, -most, most),
                           source.b + std::clamp(carried[i].b, -most, most)};
            const unsigned char e = nearest_to_lab(want, job.art.palettes[palette].colours);
            job.art.pixels[i] = static_cast<unsigned char>(palette * MD_PALETTE_COLOURS + e);
            const Lab &shown = c.lab[job.art.palettes[palette].colours[e - 1U]];
            const Lab error{want.l - shown.l, want.a - shown.a, want.b - shown.b};
            const auto spread = [&](std::size_t to, double share) {
                carried[to].l += error.l * share;
                carried[to].a += error.a * share;
                carried[to].b += error.b * share;
            };
            if (x + 1 < width)
                spread(i + 1, 7.0 / 16);
            if (y + 1 < height) {
                if (x > 0)
                    spread(i + width - 1, 3.0 / 16);
                spread(i + width, 5.0 / 16);
                if (x + 1 < width)
                    spread(i + width + 1, 1.0 / 16);
            }
        }
    }
}

} // namespace

const DitherInfo DITHERS[3] = {
    {"none", "each pixel the nearest colour of its tile's palette", shade_nearest},
    {"ordered", "a 4 x 4 ordered pattern within each tile's palette", shade_ordered},
    {"diffusion", "the error of each pixel carried to the next ones", shade_diffusion},
};

const DitherInfo *dither_named(const char *name)
{
    const auto named = std::find_if(std::begin(DITHERS), std::end(DITHERS),
                                    [name](const DitherInfo &d) { return std::string(name) == d.name; });
    return named != std::end(DITHERS) ? named : nullptr;
}

void shade_picture(const SourcePicture &picture, const std::vector<std::size_t> &palette_of_tile,
                   const DitherInfo &dither, TileArt &art)
{
    const SourceColours colours = source_colours(picture);
    art.width = picture.width;
    art.height = picture.height;
    art.pixels.assign(picture.rgb.size(), 0);
    ShadeJob job{picture, colours, palette_of_tile, art};
    dither.shade(job);
}

void fit_least_error(const SourcePicture &picture, std::size_t max_palettes, unsigned transparent,
                     const DitherInfo &dither, TileArt &art)
{
    const SourceColours colours = source_colours(picture);
    // The palettes are chosen on colours a little coarser than the source's,
    // four values a step, and the pixels then mapped from their own.
    const SourceColours cells = source_colours(picture, CELL_BITS);
    const std::vector<Histogram> tiles = tile_histograms(picture, cells);
    std::vector<std::size_t> coloured;
    for (std::size_t t = 0; t < tiles.size(); ++t)
        if (!tiles[t].empty())
            coloured.push_back(t);
    art = TileArt{picture.width, picture.height, {}, std::vector<unsigned char>(picture.rgb.size(), 0)};
    std::vector<std::size_t> palette_of(tiles.size(), 0);
    if (coloured.empty()) {
        art.palettes.push_back(FitPalette{transparent, {}});
        ShadeJob job{picture, colours, palette_of, art};
        dither.shade(job);
        return;
    }
    const std::size_t groups = std::min(max_palettes, coloured.size());
    const std::vector<Histogram> sources = tile_sources(picture, cells);
    const std::size_t distinct = cells.keys.size();
    const Console &console_colours = console();
    palette_of = first_groups(tiles, coloured, groups);
    std::vector<std::vector<unsigned>> palettes(groups);
    std::vector<float> served(distinct * groups);  // by source colour, then group
    for (int round = 0; round < REFINE_ROUNDS; ++round) {
        for (std::size_t g = 0; g < groups; ++g) {
            palettes[g] = quantize_group(merged(tiles, palette_of, g, CONSOLE_COLOURS));
            refine_palette(merged(sources, palette_of, g, distinct), cells, palettes[g]);
        }
        for (std::size_t colour = 0; colour < distinct; ++colour) {
            for (std::size_t g = 0; g < groups; ++g) {
                double best = palettes[g].empty() ? 1e9 : std::numeric_limits<double>::max();
                for (unsigned n : palettes[g])
                    best = std::min(best, ciede2000_near(cells.point[colour], console_colours.point[n]));
                served[colour * groups + g] = static_cast<float>(best);
            }
        }
        bool moved = false;
        std::vector<double> cost(tiles.size(), 0);
        for (std::size_t t : coloured) {
            const auto cost_in = [&](std::size_t g) {
                return std::accumulate(sources[t].begin(), sources[t].end(), 0.0, [&](double sum, const Weighted &w) {
                    return sum + w.weight * served[w.colour * groups + g];
                });
            };
            std::size_t best = palette_of[t];
            double best_cost = cost_in(best);
            for (std::size_t g = 0; g < groups; ++g) {
                const double c = cost_in(g);
                if (c < best_cost - 1e-6) {
                    best_cost = c;
                    best = g;
                }
            }
            moved = moved || best != palette_of[t];
            palette_of[t] = best;
            cost[t] = best_cost;
        }
        // A group left without tiles takes the tile that its palette serves worst.
        for (std::size_t g = 0; g < groups; ++g) {
            if (std::find(palette_of.begin(), palette_of.end(), g) != palette_of.end())
                continue;
            const std::size_t worst = *std::max_element(coloured.begin(), coloured.end(),
                                                        [&cost](std::size_t x, std::size_t y) { return cost[x] < cost[y]; });
            if (cost[worst] <= 0)
                break;
            palette_of[worst] = g;
            cost[worst] = 0;
            moved = true;
        }
        if (!moved)
            break;
    }
    // Swaps lower the cost on the nearest console colours, not always on the
    // source's: each group's palette takes them only where they lower that.
    for (std::size_t g = 0; g < groups; ++g) {
        std::vector<unsigned> swapped = palettes[g];
        swap_colours(merged(tiles, palette_of, g, CONSOLE_COLOURS), swapped);
        if (swapped == palettes[g])
            continue;
        const Histogram group_sources = merged(sources, palette_of, g, distinct);
        refine_palette(group_sources, cells, swapped);
        if (group_cost(group_sources, cells, swapped) < group_cost(group_sources, cells, palettes[g]))
            palettes[g] = swapped;
    }
    std::vector<std::size_t> kept;  // groups in use, in order
    for (std::size_t g = 0; g < groups; ++g)
        if (std::find(palette_of.begin(), palette_of.end(), g) != palette_of.end() && !palettes[g].empty())
            kept.push_back(g);
    for (std::size_t g : kept)
        art.palettes.push_back(FitPalette{transparent, palettes[g]});
    // The final choice of each tile's palette by the difference of its own pixels.
    NearestEntries nearest(colours, art);
    for (std::size_t t = 0; t < tiles.size(); ++t) {
        std::size_t best = 0;
        double best_cost = std::numeric_limits<double>::max();
        for (std::size_t p = 0; p < art.palettes.size() && !tiles[t].empty(); ++p) {
            double c = 0;
            for_tile_pixels(picture, t, [&](std::size_t i) {
                if (colours.of_pixel[i] != UINT32_MAX)
                    c += nearest.difference(colours.of_pixel[i], p);
            });
            if (c < best_cost) {
                best_cost = c;
                best = p;
            }
        }
        palette_of[t] = best;
    }
    ShadeJob job{picture, colours, palette_of, art};
    dither.shade(job);
}
