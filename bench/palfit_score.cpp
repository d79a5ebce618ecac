// Scores one output of palfit against its source, both as PAM pictures of
// red, green, blue and alpha (netpbm's pngtopam -alphapam), by the test's
// own CIEDE2000. Prints, tab-separated: the mean difference over the
// source's opaque pixels of what the console shows; the floor's (each pixel
// its nearest of the 512 console colours); the baseline's (console levels,
// then a median cut to 60 colours); whether every shown colour is the
// source's read by its top three bits; whether transparency is kept; with
// --bound, a lower bound on the mean of any output (else -).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "ciede2000_scorer.h"

namespace {

// Colours are packed into 24-bit keys, so maps can count them and remember each CIEDE2000 result
// per distinct colour. main reads both pictures and makes one pass over the pixels to sum the
// shown and floor differences and to count the source's snapped colours. The baseline needs a
// second pass, because its palette comes from median_cut over the finished counts. With --bound,
// lower_bound cuts the source into 8 by 8 tiles and tile_bound limits each from below. Alpha of
// 128 or more counts as opaque throughout.
const int LEVELS[8] = {0, 52, 87, 116, 144, 172, 206, 255};

struct Pam {
    int width = 0, height = 0;
    std::vector<unsigned char> rgba;
};

bool read_pam(const char *path, Pam &pam)
{
    std::FILE *f = std::fopen(path, "rb");
    if (f == nullptr)
        return false;
    char line[128];
    int depth = 0;
    // A sscanf that does not match leaves its variable alone, so each header line sets at most one
    // value and the header's order is free. The loop stops right after the ENDHDR line, where the
    // pixel bytes begin.
    while (std::fgets(line, sizeof line, f) != nullptr && std::strncmp(line, "ENDHDR", 6) != 0) {
        std::sscanf(line, "WIDTH %d", &pam.width);
        std::sscanf(line, "HEIGHT %d", &pam.height);
        std::sscanf(line, "DEPTH %d", &depth);
    }
    pam.rgba.resize(static_cast<std::size_t>(pam.width) * static_cast<std::size_t>(pam.height) * 4);
    // Any depth but 4 is refused, and so is a file with fewer pixel bytes than its header
    // announces.
    const bool whole = depth == 4 && std::fread(pam.rgba.data(), 1, pam.rgba.size(), f) == pam.rgba.size();
    std::fclose(f);
    return whole;
}

// Alpha is left out, so pixels that differ in alpha alone share a key. Red 52, green 87, blue 116
// gives 0x345774.
int key(const unsigned char *p) { return p[0] << 16 | p[1] << 8 | p[2]; }
scorer::Lab lab_of_key(int k) { return scorer::lab_of(k >> 16, k >> 8 & 255, k & 255); }
// Takes level indexes from 0 to 7, not 8-bit values, and packs the levels they stand for in the
// same layout as key.
int console_key(int r, int g, int b) { return LEVELS[r] << 16 | LEVELS[g] << 8 | LEVELS[b]; }

// Returns an index into LEVELS, ready for console_key. The strict comparison keeps the lower level
// on a tie: 26 is as far from 0 as from 52 and gives index 0, while 27 gives 1.
int nearest_level(int v)
{
    int best = 0;
    for (int c = 1; c < 8; ++c)
        if (std::abs(LEVELS[c] - v) < std::abs(LEVELS[best] - v))
            best = c;
    return best;
}

// The nearest of `palette` (keys) by CIEDE2000, and its difference.
double nearest_difference(int source, const std::vector<int> &palette)
{
    const scorer::Lab lab = lab_of_key(source);
    double best = std::numeric_limits<double>::max();
    for (int p : palette)
        best = std::min(best, scorer::ciede2000(lab, lab_of_key(p)));
    return best;
}

struct Box {
    std::vector<std::pair<int, int>> colours;  // key, count
};

// Median cut of the weighted colours into `count` boxes, each box's colour
// its weighted mean snapped to the console's levels.
std::vector<int> median_cut(const std::map<int, int> &weights, std::size_t count)
{
    std::vector<Box> boxes(1);
    for (const auto &w : weights)
        boxes[0].colours.push_back(w);
    // Each turn splits the box with the widest range in one channel, measured over all boxes
    // again. The palette can end up smaller than count when the colours run out.
    while (boxes.size() < count) {
        std::size_t widest = 0;
        int widest_range = -1, widest_channel = 0;
        for (std::size_t i = 0; i < boxes.size(); ++i) {
            // A box of one colour cannot be split, so it does not compete.
            if (boxes[i].colours.size() < 2)
                continue;
            for (int ch = 0; ch < 3; ++ch) {
                int lo = 255, hi = 0;
                for (const auto &c : boxes[i].colours) {
                    const int v = c.first >> (16 - 8 * ch) & 255;
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                }
                // A strict comparison keeps the first box found on a tie, and within a box red
                // before green before blue, so the result is the same on every run.
                if (hi - lo > widest_range) {
                    widest_range = hi - lo;
                    widest = i;
                    widest_channel = ch;
                }
            }
        }
        // The range is still -1 when every box was passed over for having fewer than two colours.
        // Nothing is left to split.
        if (widest_range <= 0)
            break;
        // This refers into boxes, and the push_back at the end of the turn may move its elements,
        // so c must not be used after that.
        std::vector<std::pair<int, int>> &c = boxes[widest].colours;
        const int shift = 16 - 8 * widest_channel;
        std::sort(c.begin(), c.end(), [shift](const auto &x, const auto &y) {
            return (x.first >> shift & 255) < (y.first >> shift & 255);
        });
        long total = 0, half = 0;
        for (const auto &e : c)
            total += e.second;
        std::size_t cut = 0;
        while (cut + 1 < c.size() && (half += c[cut].second) * 2 < total)
            ++cut;
        Box upper;
        upper.colours.assign(c.begin() + static_cast<long>(cut) + 1, c.end());
        c.resize(cut + 1);
        boxes.push_back(upper);
    }
    std::vector<int> palette;
    for (const Box &b : boxes) {
        double sum[3] = {0, 0, 0}, n = 0;
        for (const auto &c : b.colours) {
            for (int ch = 0; ch < 3; ++ch)
                sum[ch] += (c.first >> (16 - 8 * ch) & 255) * static_cast<double>(c.second);
            n += c.second;
        }
        // Adding 0.5 rounds the mean: 99.6 becomes 100, which snaps to level 87. Two boxes can
        // snap to the same colour; the repeat does not change the minimum that nearest_difference
        // takes.
        palette.push_back(console_key(nearest_level(static_cast<int>(sum[0] / n + 0.5)),
                                      nearest_level(static_cast<int>(sum[1] / n + 0.5)),
                                      nearest_level(static_cast<int>(sum[2] / n + 0.5))));
    }
    return palette;
}

// A lower bound on the mean difference of any output whose tiles each show
// at most 15 opaque colours of the 512: even a tile with 15 of its own
// cannot do better. Per tile this is the k-median problem, and for any
// multipliers u_i the Lagrangian sum_i u_i + (the 15 most negative of
// c_j = sum_i min(0, d_ij - u_i)) is below its optimum; u is moved by
// subgradient steps aimed at a swap local search's value, the best kept.
double tile_bound(const std::vector<double> &d, std::size_t m, std::size_t candidates, std::size_t k)
{
    // d holds m rows, one per opaque pixel, each with its difference to every candidate colour.
    const auto row = [&](std::size_t i) { return &d[i * candidates]; };
    std::vector<double> nearest(m);
    for (std::size_t i = 0; i < m; ++i)
        nearest[i] = *std::min_element(row(i), row(i) + candidates);
    double floor = 0;
    for (double v : nearest)
        floor += v;
    // With no more pixels than colours each pixel can have its own nearest, so the floor is the
    // exact optimum. A tile with 10 opaque pixels ends here.
    if (m <= k)
        return floor;
    const auto cost = [&](const std::vector<std::size_t> &chosen) {
        double sum = 0;
        for (std::size_t i = 0; i < m; ++i) {
            double best = std::numeric_limits<double>::max();
            for (std::size_t j : chosen)
                best = std::min(best, row(i)[j]);
            sum += best;
        }
        return sum;
    };
    // Greedy start: each turn adds the candidate that lowers the total most, given what the
    // colours chosen so far already serve. served keeps each pixel's best difference, so a trial
    // costs one pass over the pixels.
    std::vector<std::size_t> chosen;
    std::vector<double> served(m, std::numeric_limits<double>::max());
    while (chosen.size() < k) {
        std::size_t best = 0;
        double best_sum = std::numeric_limits<double>::max();
        for (std::size_t j = 0; j < candidates; ++j) {
            double sum = 0;
            for (std::size_t i = 0; i < m; ++i)
                sum += std::min(served[i], row(i)[j]);
            if (sum < best_sum) {
                best_sum = sum;
                best = j;
            }
        }
        chosen.push_back(best);
        for (std::size_t i = 0; i < m; ++i)
            served[i] = std::min(served[i], row(i)[best]);
    }
    // The cost of a real choice of k colours, so the optimum cannot be above it. It serves as the
    // target for the steps below and as the cap on the result.
    double upper = cost(chosen);
    // Tries every candidate in every place and takes an improvement at once, until a full sweep
    // finds none. The 1e-9 margin keeps rounding noise from passing as progress and looping
    // forever.
    for (bool better = true; better;) {
        better = false;
        for (std::size_t s = 0; s < k; ++s)
            for (std::size_t j = 0; j < candidates; ++j) {
                std::vector<std::size_t> swapped = chosen;
                swapped[s] = j;
                const double c = cost(swapped);
                if (c < upper - 1e-9) {
                    upper = c;
                    chosen = swapped;
                    better = true;
                }
            }
    }
    // Starting 1 above the nearest difference gives each pixel at least one candidate with a
    // negative term, so the first round already tells candidates apart.
    std::vector<double> u(m);
    for (std::size_t i = 0; i < m; ++i)
        u[i] = nearest[i] + 1;
    double bound = floor, step = 2.0;
    std::vector<std::pair<double, std::size_t>> c(candidates);
    std::vector<double> g(m);
    // Ends early once the bound meets the local search's cost to within 1e-6, which proves that
    // cost practically optimal.
    for (int round = 0; round < 3000 && bound < upper - 1e-6; ++round) {
        for (std::size_t j = 0; j < candidates; ++j) {
            double v = 0;
            for (std::size_t i = 0; i < m; ++i)
                v += std::min(0.0, row(i)[j] - u[i]);
            c[j] = {v, j};
        }
        // Only the k smallest sums need to be in order. Pairs compare by sum and then by index, so
        // ties fall the same way each time. k must not exceed candidates; here it is 15 of 512.
        std::partial_sort(c.begin(), c.begin() + static_cast<long>(k), c.end());
        double lagrangian = 0;
        for (std::size_t i = 0; i < m; ++i)
            lagrangian += u[i];
        for (std::size_t s = 0; s < k; ++s)
            lagrangian += c[s].first;
        // A step can lower the Lagrangian, but each round's value is a valid bound by itself, so
        // the largest is kept.
        bound = std::max(bound, lagrangian);
        // The gradient is 1 minus the number of picked colours that lie below the pixel's u. A
        // pixel with none gets 1 and its u rises; one with three gets -2 and its u falls.
        std::fill(g.begin(), g.end(), 1.0);
        for (std::size_t s = 0; s < k; ++s)
            for (std::size_t i = 0; i < m; ++i)
                if (row(i)[c[s].second] < u[i])
                    g[i] -= 1;
        double length = 0;
        for (double x : g)
            length += x * x;
        // Every pixel is served by exactly one picked colour, so the Lagrangian equals the cost of
        // that choice and cannot be raised further.
        if (length == 0)
            break;
        // The step grows with the gap still to close. With step 2, upper 30, lagrangian 24 and
        // length 12, t is 1.
        const double t = step * (upper - lagrangian) / length;
        for (std::size_t i = 0; i < m; ++i)
            u[i] += t * g[i];
        // Shrinks after every hundredth round, from 2.0 to 1.4 to 0.98, so that the multipliers
        // settle rather than swing around the optimum.
        if (round % 100 == 99)
            step *= 0.7;
    }
    // Rounding could carry the bound slightly past the cost of a real choice, so it is capped
    // there.
    return std::min(bound, upper);
}

// The mean over opaque pixels of the tiles' bounds.
double lower_bound(const Pam &source, const std::vector<int> &console_colours)
{
    std::vector<scorer::Lab> shown;
    for (int k : console_colours)
        shown.push_back(lab_of_key(k));
    const std::size_t candidates = shown.size();
    double sum = 0;
    long opaque = 0;
    std::vector<double> d;
    // Tiles start at the top left corner; those at the right and bottom edges are cut short when
    // the size is not a multiple of 8.
    for (int ty = 0; ty < source.height; ty += 8)
        for (int tx = 0; tx < source.width; tx += 8) {
            d.clear();
            std::size_t m = 0;
            for (int y = ty; y < std::min(ty + 8, source.height); ++y)
                for (int x = tx; x < std::min(tx + 8, source.width); ++x) {
                    const unsigned char *p = &source.rgba[4 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(source.width) + static_cast<std::size_t>(x))];
                    if (p[3] < 128)
                        continue;
                    const scorer::Lab lab = lab_of_key(key(p));
                    for (const scorer::Lab &s : shown)
                        d.push_back(scorer::ciede2000(lab, s));
                    ++m;
                }
            // A wholly transparent tile has no rows in d and adds nothing to the mean.
            if (m == 0)
                continue;
            // tile_bound gives a sum over the tile's pixels, not a mean, so dividing once by all
            // opaque pixels weights each tile by its opaque count.
            sum += tile_bound(d, m, candidates, 15);
            opaque += static_cast<long>(m);
        }
    return opaque > 0 ? sum / static_cast<double>(opaque) : 0.0;
}

} // namespace

int main(int argc, char **argv)
{
    Pam source, output;
    const bool bound = argc == 4 && std::strcmp(argv[3], "--bound") == 0;
    // The argument count is tested first, so argv[1] and argv[2] are there when read. Equal sizes
    // let one index address the same pixel in both pictures below.
    if ((argc != 3 && !bound) || !read_pam(argv[1], source) || !read_pam(argv[2], output) || source.width != output.width ||
        source.height != output.height) {
        std::fprintf(stderr, "usage: palfit_score SOURCE.pam OUTPUT.pam [--bound] (two pictures of one size)\n");
        return 2;
    }
    std::vector<int> all_console;
    for (int b = 0; b < 8; ++b)
        for (int g = 0; g < 8; ++g)
            for (int r = 0; r < 8; ++r)
                all_console.push_back(console_key(r, g, b));
    std::map<int, int> snapped;  // the source snapped to the console's levels, weighted
    // A miss costs 512 CIEDE2000 evaluations, so the result is kept per source colour.
    std::map<int, double> floor_of;
    std::map<std::pair<int, int>, double> shown_difference;
    double shown = 0, floor = 0;
    long opaque = 0;
    bool exact = true, kept = true;
    const std::size_t pixels = source.rgba.size() / 4;
    for (std::size_t i = 0; i < pixels; ++i) {
        const unsigned char *s = &source.rgba[4 * i], *o = &output.rgba[4 * i];
        kept = kept && (s[3] >= 128) == (o[3] >= 128);
        // Transparent source pixels count for kept alone. Where the source is opaque, the output's
        // colour is scored whatever its alpha.
        if (s[3] < 128)
            continue;
        ++opaque;
        const int from = key(s);
        const int screen = console_key(o[0] >> 5, o[1] >> 5, o[2] >> 5);
        // The top three bits are not the nearest level: 30 reads as index 0, although 52 is nearer
        // to it than 0. A closer colour than the plain reading therefore still counts as changed.
        exact = exact && screen == console_key(s[0] >> 5, s[1] >> 5, s[2] >> 5);
        auto d = shown_difference.find({from, screen});
        if (d == shown_difference.end())
            d = shown_difference.emplace(std::make_pair(from, screen),
                                         scorer::ciede2000(lab_of_key(from), lab_of_key(screen))).first;
        shown += d->second;
        auto f = floor_of.find(from);
        if (f == floor_of.end())
            f = floor_of.emplace(from, nearest_difference(from, all_console)).first;
        floor += f->second;
        ++snapped[console_key(nearest_level(s[0]), nearest_level(s[1]), nearest_level(s[2]))];
    }
    const std::vector<int> cut = median_cut(snapped, 60);
    std::map<int, double> baseline_of;
    double baseline = 0;
    for (std::size_t i = 0; i < pixels; ++i) {
        const unsigned char *s = &source.rgba[4 * i];
        if (s[3] < 128)
            continue;
        auto b = baseline_of.find(key(s));
        if (b == baseline_of.end())
            b = baseline_of.emplace(key(s), nearest_difference(key(s), cut)).first;
        baseline += b->second;
    }
    const double n = opaque > 0 ? static_cast<double>(opaque) : 1.0;
    char bound_text[32] = "-";
    if (bound)
        std::snprintf(bound_text, sizeof bound_text, "%.4f", lower_bound(source, all_console));
    std::printf("%.4f\t%.4f\t%.4f\t%s\t%s\t%s\n", shown / n, floor / n, baseline / n, exact ? "exact" : "changed",
                kept ? "kept" : "lost", bound_text);
    return 0;
}
