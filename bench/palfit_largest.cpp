// The largest CIEDE2000, by the test's own scorer, between a source's
// opaque pixels and what the console shows of an output of palfit, both as
// PAM pictures of red, green, blue and alpha (pngtopam -alphapam).
// Usage: palfit_largest SOURCE.pam OUTPUT.pam
#include <algorithm>
#include <cstdio>
#include <vector>

#include "ciede2000_scorer.h"

namespace {

const int LEVELS[8] = {0, 52, 87, 116, 144, 172, 206, 255};

// The header as pngtopam -alphapam writes it, then the samples.
bool read_rgba(const char *path, int &width, int &height, std::vector<unsigned char> &rgba)
{
    std::FILE *f = std::fopen(path, "rb");
    if (f == nullptr)
        return false;
    bool whole = std::fscanf(f, "P7 WIDTH %d HEIGHT %d DEPTH 4 MAXVAL 255 TUPLTYPE RGB_ALPHA ENDHDR", &width, &height) == 2 &&
                 std::fgetc(f) == '\n' && width > 0 && height > 0;
    if (whole) {
        rgba.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
        whole = std::fread(rgba.data(), 1, rgba.size(), f) == rgba.size();
    }
    std::fclose(f);
    return whole;
}

} // namespace

int main(int argc, char **argv)
{
    int sw = 0, sh = 0, ow = 0, oh = 0;
    std::vector<unsigned char> source, output;
    if (argc != 3 || !read_rgba(argv[1], sw, sh, source) || !read_rgba(argv[2], ow, oh, output) || sw != ow || sh != oh) {
        std::fprintf(stderr, "usage: palfit_largest SOURCE.pam OUTPUT.pam (two pictures of one size)\n");
        return 2;
    }
    double largest = 0;
    for (std::size_t i = 0; i < source.size(); i += 4) {
        if (source[i + 3] < 128)
            continue;
        const scorer::Lab shown =
            scorer::lab_of(LEVELS[output[i] >> 5], LEVELS[output[i + 1] >> 5], LEVELS[output[i + 2] >> 5]);
        largest = std::max(largest, scorer::ciede2000(scorer::lab_of(source[i], source[i + 1], source[i + 2]), shown));
    }
    std::printf("%.4f\n", largest);
    return 0;
}
