// The level maps of the palfit map bench, made from a fixed seed and written
// as binary PPM: a plane of flat sky, gradients and outlined art in some
// 17,000 colours, and a plane of tiles drawn from six palettes of 15
// console colours (more colours than four palettes hold).
// Usage: palfit_maps art|tiles WIDTH HEIGHT > map.ppm
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <vector>

namespace {

const int LEVELS[8] = {0, 52, 87, 116, 144, 172, 206, 255};

struct Picture {
    int width, height;
    std::vector<unsigned char> rgb;
    unsigned char *at(int x, int y) { return &rgb[(static_cast<std::size_t>(y) * width + x) * 3]; }
};

unsigned char clamped(double v) { return static_cast<unsigned char>(std::lround(std::clamp(v, 0.0, 255.0))); }

// Sky in bands of flat colour, hills of gradient, and outlined blocks and
// discs with shaded fills, spread along the whole width.
void art(Picture &p, std::mt19937 &random)
{
    const auto draw = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    for (int y = 0; y < p.height; ++y) {
        const int band = y * 6 / p.height;
        for (int x = 0; x < p.width; ++x) {
            unsigned char *c = p.at(x, y);
            c[0] = static_cast<unsigned char>(60 + band * 12);
            c[1] = static_cast<unsigned char>(110 + band * 14);
            c[2] = static_cast<unsigned char>(200 + band * 8);
        }
    }
    // Hills: a gradient from their crest down, in three greens.
    for (int hill = 0; hill < 3; ++hill) {
        const double phase = draw(1000) / 100.0, base = p.height * (0.55 + 0.12 * hill);
        for (int x = 0; x < p.width; ++x) {
            const int top = static_cast<int>(base - 90 * std::sin(x / (180.0 + 70 * hill) + phase));
            for (int y = std::max(0, top); y < p.height; ++y) {
                const double t = (y - top) / static_cast<double>(p.height);
                unsigned char *c = p.at(x, y);
                c[0] = clamped(40 + 50 * hill + 120 * t);
                c[1] = clamped(150 - 30 * hill - 60 * t);
                c[2] = clamped(30 + 20 * hill + 40 * t);
            }
        }
    }
    // Outlined shapes: blocks with a shaded face and discs with a lit side.
    for (int shape = 0; shape < 1100; ++shape) {
        const int cx = draw(p.width), cy = draw(p.height), r = 6 + draw(40);
        const double base[3] = {double(draw(256)), double(draw(256)), double(draw(256))};
        const bool disc = draw(2) == 0;
        for (int y = std::max(0, cy - r - 2); y < std::min(p.height, cy + r + 3); ++y)
            for (int x = std::max(0, cx - r - 2); x < std::min(p.width, cx + r + 3); ++x) {
                const double d = disc ? std::hypot(x - cx, y - cy) : std::max(std::abs(x - cx), std::abs(y - cy));
                unsigned char *c = p.at(x, y);
                if (d <= r) {
                    // Shaded in steps, as an artist's ramp is.
                    const double lit = 1 - std::hypot(x - cx + r / 3.0, y - cy + r / 3.0) / (1.5 * r);
                    const double shade = 0.5 + 0.5 * std::floor(std::max(0.0, lit) * 16) / 16;
                    for (int k = 0; k < 3; ++k)
                        c[k] = clamped(base[k] * shade + 30 * (1 - shade));
                } else if (d <= r + 1.5) {
                    c[0] = 24;
                    c[1] = 16;
                    c[2] = 32;
                }
            }
    }
}

// Each tile 2 to 8 colours of one of six palettes of 15 console colours.
void tiles(Picture &p, std::mt19937 &random)
{
    std::set<int> taken;
    std::vector<std::vector<int>> palettes(6);
    for (std::vector<int> &palette : palettes)
        while (palette.size() < 15) {
            const int n = static_cast<int>(random() % 512);
            if (taken.insert(n).second)
                palette.push_back(n);
        }
    for (int ty = 0; ty < p.height / 8; ++ty)
        for (int tx = 0; tx < p.width / 8; ++tx) {
            // Runs of tiles from one palette, as a level's parts are.
            const std::vector<int> &palette = palettes[(tx / 24 + ty / 16 * 5 + random() % 2) % 6];
            const std::size_t count = 2 + random() % 7;
            std::vector<int> colours;
            for (std::size_t i = 0; i < count; ++i)
                colours.push_back(palette[random() % 15]);
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x) {
                    const int n = colours[((x / 2) + (y / 2) * 3 + tx) % count];
                    unsigned char *c = p.at(tx * 8 + x, ty * 8 + y);
                    c[0] = static_cast<unsigned char>(LEVELS[n & 7]);
                    c[1] = static_cast<unsigned char>(LEVELS[n >> 3 & 7]);
                    c[2] = static_cast<unsigned char>(LEVELS[n >> 6 & 7]);
                }
        }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4 || (std::strcmp(argv[1], "art") != 0 && std::strcmp(argv[1], "tiles") != 0)) {
        std::fprintf(stderr, "usage: palfit_maps art|tiles WIDTH HEIGHT > map.ppm\n");
        return 2;
    }
    Picture p{std::atoi(argv[2]), std::atoi(argv[3]), {}};
    if (p.width <= 0 || p.height <= 0 || p.width % 8 != 0 || p.height % 8 != 0) {
        std::fprintf(stderr, "palfit_maps: the size must be whole tiles of 8 x 8\n");
        return 2;
    }
    p.rgb.assign(static_cast<std::size_t>(p.width) * p.height * 3, 0);
    std::mt19937 random(35);
    if (std::strcmp(argv[1], "art") == 0)
        art(p, random);
    else
        tiles(p, random);
    std::printf("P6\n%d %d\n255\n", p.width, p.height);
    std::fwrite(p.rgb.data(), 1, p.rgb.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
