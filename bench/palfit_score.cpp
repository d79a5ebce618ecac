// Scores one output of palfit against its source, both as PAM pictures of
// red, green, blue and alpha (netpbm's pngtopam -alphapam), by the test's
// own CIEDE2000. Prints, tab-separated: the mean difference over the
// source's opaque pixels of what the console shows; the floor's (each pixel
// its nearest of the 512 console colours); the baseline's (console levels,
// then a median cut to 60 colours); whether every shown colour is the
// source's read by its top three bits; whether transparency is kept.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "ciede2000_scorer.h"

namespace {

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
    while (std::fgets(line, sizeof line, f) != nullptr && std::strncmp(line, "ENDHDR", 6) != 0) {
        std::sscanf(line, "WIDTH %d", &pam.width);
        std::sscanf(line, "HEIGHT %d", &pam.height);
        std::sscanf(line, "DEPTH %d", &depth);
    }
    pam.rgba.resize(static_cast<std::size_t>(pam.width) * static_cast<std::size_t>(pam.height) * 4);
    const bool whole = depth == 4 && std::fread(pam.rgba.data(), 1, pam.rgba.size(), f) == pam.rgba.size();
    std::fclose(f);
    return whole;
}

int key(const unsigned char *p) { return p[0] << 16 | p[1] << 8 | p[2]; }
scorer::Lab lab_of_key(int k) { return scorer::lab_of(k >> 16, k >> 8 & 255, k & 255); }
int console_key(int r, int g, int b) { return LEVELS[r] << 16 | LEVELS[g] << 8 | LEVELS[b]; }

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
    while (boxes.size() < count) {
        std::size_t widest = 0;
        int widest_range = -1, widest_channel = 0;
        for (std::size_t i = 0; i < boxes.size(); ++i) {
            if (boxes[i].colours.size() < 2)
                continue;
            for (int ch = 0; ch < 3; ++ch) {
                int lo = 255, hi = 0;
                for (const auto &c : boxes[i].colours) {
                    const int v = c.first >> (16 - 8 * ch) & 255;
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                }
                if (hi - lo > widest_range) {
                    widest_range = hi - lo;
                    widest = i;
                    widest_channel = ch;
                }
            }
        }
        if (widest_range <= 0)
            break;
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
        palette.push_back(console_key(nearest_level(static_cast<int>(sum[0] / n + 0.5)),
                                      nearest_level(static_cast<int>(sum[1] / n + 0.5)),
                                      nearest_level(static_cast<int>(sum[2] / n + 0.5))));
    }
    return palette;
}

} // namespace

int main(int argc, char **argv)
{
    Pam source, output;
    if (argc != 3 || !read_pam(argv[1], source) || !read_pam(argv[2], output) || source.width != output.width ||
        source.height != output.height) {
        std::fprintf(stderr, "usage: palfit_score SOURCE.pam OUTPUT.pam (two pictures of one size)\n");
        return 2;
    }
    std::vector<int> all_console;
    for (int b = 0; b < 8; ++b)
        for (int g = 0; g < 8; ++g)
            for (int r = 0; r < 8; ++r)
                all_console.push_back(console_key(r, g, b));
    std::map<int, int> snapped;  // the source snapped to the console's levels, weighted
    std::map<int, double> floor_of;
    std::map<std::pair<int, int>, double> shown_difference;
    double shown = 0, floor = 0;
    long opaque = 0;
    bool exact = true, kept = true;
    const std::size_t pixels = source.rgba.size() / 4;
    for (std::size_t i = 0; i < pixels; ++i) {
        const unsigned char *s = &source.rgba[4 * i], *o = &output.rgba[4 * i];
        kept = kept && (s[3] >= 128) == (o[3] >= 128);
        if (s[3] < 128)
            continue;
        ++opaque;
        const int from = key(s);
        const int screen = console_key(o[0] >> 5, o[1] >> 5, o[2] >> 5);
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
    std::printf("%.4f\t%.4f\t%.4f\t%s\t%s\n", shown / n, floor / n, baseline / n, exact ? "exact" : "changed",
                kept ? "kept" : "lost");
    return 0;
}
