// The picture row of the format table: PNG, through png_file.
#include <algorithm>
#include <iterator>
#include <stdexcept>

#include "palformats_rows.h"
#include "png_file.h"

namespace palrows {

namespace {

// Limits both ways of reading a picture without a palette: the number of swatches, and the number
// of different colours.
constexpr std::size_t MAX_PICTURE_COLOURS = 2048;
constexpr int SWATCH = 8;
constexpr int MAX_SWATCHES_A_ROW = 16;

// The colours of a picture of 8 x 8 swatches, at most 16 a row, tile by tile
// in rows, as palconv writes them and SGDK's resource compiler reads them;
// false for any other picture.
bool swatches_of(const PngImage &image, MdLevels levels, std::vector<PalColour> &colours)
{
    // Made size_t before the products below, so that these are not computed in int.
    const auto width = static_cast<std::size_t>(image.width), height = static_cast<std::size_t>(image.height);
    // Width 0 needs its own test, since 0 % 8 is 0 as well.
    if (width == 0 || width % SWATCH != 0 || height % SWATCH != 0 || width / SWATCH > MAX_SWATCHES_A_ROW ||
        width / SWATCH * (height / SWATCH) > MAX_PICTURE_COLOURS)
        return false;
    // Collected apart, so that a picture refused halfway leaves `colours` as it was for the count
    // in decode_png.
    std::vector<PalColour> tiles;
    for (std::size_t top = 0; top < height; top += SWATCH) {
        for (std::size_t left = 0; left < width; left += SWATCH) {
            const unsigned char *first = &image.pixels[3 * (top * width + left)];
            for (std::size_t y = top; y < top + SWATCH; ++y) {
                for (std::size_t x = left; x < left + SWATCH; ++x) {
                    // Every pixel must equal the top left one of its tile; a single different
                    // pixel makes it an ordinary picture.
                    if (!std::equal(first, first + 3, &image.pixels[3 * (y * width + x)]))
                        return false;
                }
            }
            tiles.push_back(pal_from_rgb(first[0], first[1], first[2], levels));
        }
    }
    colours.insert(colours.end(), tiles.begin(), tiles.end());
    return true;
}

} // namespace

bool decode_png(const std::string &bytes, MdLevels levels, std::vector<PalColour> &colours, std::string &problem)
{
    PngImage image;
    if (!png_decode(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), image, problem)) {
        problem = ": " + problem;
        return false;
    }
    // The palette is taken whole and in order, with repeated and unused entries; the pixels are
    // not looked at.
    if (image.indexed) {
        std::transform(image.palette.begin(), image.palette.end(), std::back_inserter(colours),
                       [levels](const PngRgb &c) { return pal_from_rgb(c.red, c.green, c.blue, levels); });
        return true;
    }
    // Tried before the count of different colours, because swatches keep repeated colours in their
    // places and the count below drops them.
    if (swatches_of(image, levels, colours))
        return true;
    // 2 to the 24th bits, about 2 MB, made only for pictures that get this far.
    std::vector<bool> seen(std::size_t{1} << 24);  // a bit for each 24-bit colour
    for (std::size_t i = 0; i + 2 < image.pixels.size(); i += 3) {
        const unsigned char *p = &image.pixels[i];
        const std::size_t key = std::size_t{p[0]} << 16 | std::size_t{p[1]} << 8 | p[2];
        if (seen[key])
            continue;
        seen[key] = true;
        // Tested before adding, so 2048 different colours pass and the next new one fails.
        if (colours.size() == MAX_PICTURE_COLOURS) {
            problem = ": more than " + std::to_string(MAX_PICTURE_COLOURS) +
                      " different colours; not a palette (an indexed PNG gives its palette)";
            return false;
        }
        colours.push_back(pal_from_rgb(p[0], p[1], p[2], levels));
    }
    return true;
}

std::string encode_png(const std::vector<PalColour> &colours, const PalNames &)
{
    PngImage image;
    image.indexed = true;
    for (const PalColour &c : colours)
        image.palette.push_back(PngRgb{c.rgb[0], c.rgb[1], c.rgb[2]});
    // A PNG palette may not be empty, so no colours are written as a single black entry.
    if (image.palette.empty())
        image.palette.push_back(PngRgb{0, 0, 0});
    // Rounds up to whole rows: at 16 a row, 17 colours give (17 + 15) / 16 = 2 rows, a height of
    // 16 pixels.
    const std::size_t rows = (colours.size() + MD_PALETTE_COLOURS - 1) / MD_PALETTE_COLOURS;
    image.width = MD_PALETTE_COLOURS * SWATCH;
    image.height = static_cast<int>(rows > 0 ? rows : 1) * SWATCH;
    image.pixels.assign(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height), 0);
    for (std::size_t y = 0; y < static_cast<std::size_t>(image.height); ++y) {
        for (std::size_t x = 0; x < static_cast<std::size_t>(image.width); ++x) {
            // Pixel x 20, y 9 lies in row 1, column 2, so its index is 16 + 2 = 18.
            const std::size_t index = y / SWATCH * MD_PALETTE_COLOURS + x / SWATCH;
            // Swatches past the last colour keep index 0 and show the first colour. The palette
            // does not grow by them.
            if (index < colours.size())
                image.pixels[y * static_cast<std::size_t>(image.width) + x] = static_cast<unsigned char>(index);
        }
    }
    std::string bytes, problem;
    // An encoder returns only its bytes and has no `problem` to fill, so a failure leaves as an
    // exception.
    if (!png_encode(image, bytes, problem))
        throw std::runtime_error(problem);
    return bytes;
}

} // namespace palrows
