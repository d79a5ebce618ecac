// palfit's reading and fitting on any bytes as a PNG (each chunk's CRC made
// right), after two bytes of options: a picture refused with a message, or art that keeps to rescomp's
// rules: one palette a tile, at most the palettes asked for, index 16p for
// transparent pixels alone, colours by the rule where the fit is exact, the
// indices as drawn where the picture already was art, and the same art from
// a second fit.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "png_crcs.h"
#include "palfit.h"
#include "palfit_fit.h"
#include "png_file.h"

namespace {

// Turns two option bytes and a PNG into a fit request and a picture, fits the picture to console
// palettes, and aborts through fuzz_check at the first broken rule. The order is fixed: decode,
// pick the key colour, build the source of whole tiles, fit, check the art, then fit again to
// compare. A refusal by the decoder or by fit_source ends the run early, once its message and, for
// fit_source, its reason have been checked. Nothing is kept between runs, so an input alone
// decides the outcome.
void check(bool ok, const char *what) { fuzz_check(ok, "palfit", what); }

// Past this many pixels a fit is left out: it costs more than its news.
constexpr std::size_t MOST_PIXELS = 64 * 64;

// Options byte: palettes - 1 (bits 0-1), --pad (2), the dither (3-4), the
// rule (5-6), a key of the first pixel's colour (7); levels byte: the table.
FitRequest request_of(std::uint8_t options, std::uint8_t levels)
{
    // For example, options 0xA5 asks for 2 palettes with padding, dither row 0, rule row 1 and a
    // key colour. The remainders keep each index inside its table when that has fewer rows than
    // the bits can count. The key itself is filled in later, as it needs the decoded picture.
    FitRequest request;
    request.palettes = (options & 3U) + 1U;
    request.pad = (options & 4U) != 0;
    request.dither = &DITHERS[(options >> 3 & 3U) % std::size(DITHERS)];
    request.reading.rule = MD_RULES[(options >> 5 & 3U) % std::size(MD_RULES)].id;
    request.reading.levels = MD_LEVEL_TABLES[levels % std::size(MD_LEVEL_TABLES)].id;
    request.key_given = (options & 0x80U) != 0;
    return request;
}

PngRgb first_colour(const PngImage &image)
{
    // An indexed picture holds one palette index a pixel, any other three bytes of red, green and
    // blue.
    if (image.indexed)
        return image.palette[image.pixels[0]];
    return PngRgb{image.pixels[0], image.pixels[1], image.pixels[2]};
}

void check_art(const PngImage &image, const SourcePicture &source, const FitRequest &request, const TileArt &art,
               const char *how, bool exact)
{
    // This comes first because the loops below index the art's pixels and the source by these
    // sizes.
    check(art.width == source.width && art.height == source.height && art.pixels.size() == source.rgb.size(),
          "art of another size than the source");
    check(!art.palettes.empty() && art.palettes.size() <= request.palettes, "more palettes than asked for, or none");
    for (const FitPalette &p : art.palettes) {
        check(p.colours.size() <= PALETTE_OPAQUE_COLOURS, "a palette past 15 opaque colours");
        check(p.transparent < 512, "a transparent colour past the console's 512");
        for (unsigned n : p.colours)
            check(n < 512, "a colour past the console's 512");
    }
    const std::size_t width = static_cast<std::size_t>(art.width);
    for (std::size_t ty = 0; ty < static_cast<std::size_t>(art.height); ty += TILE_SIDE) {
        for (std::size_t tx = 0; tx < width; tx += TILE_SIDE) {
            // The tile's top left pixel names the palette that the other pixels must share. Index
            // 35 is palette 2, entry 3, which is colours[2], since entry 0 is the transparent one
            // and has no place in colours.
            const std::size_t palette = art.pixels[ty * width + tx] / std::size_t{MD_PALETTE_COLOURS};
            check(palette < art.palettes.size(), "a tile through a palette that is not there");
            for (std::size_t y = ty; y < ty + TILE_SIDE; ++y) {
                for (std::size_t x = tx; x < tx + TILE_SIDE; ++x) {
                    const std::size_t i = y * width + x;
                    check(art.pixels[i] / std::size_t{MD_PALETTE_COLOURS} == palette, "a tile that mixes palettes");
                    const std::size_t entry = art.pixels[i] % std::size_t{MD_PALETTE_COLOURS};
                    check((entry != 0) == (source.opaque[i] != 0), "transparency not kept");
                    // Must stay ahead of the exact check, which reads colours[entry - 1].
                    check(entry <= art.palettes[palette].colours.size(), "an entry past its palette's colours");
                    if (exact && entry != 0)
                        check(art.palettes[palette].colours[entry - 1] ==
                                  console_number(colour_by_rule(source.rgb[i], request.reading)),
                              "an exact fit that shows another colour than the rule's");
                }
            }
        }
    }
    // Compared as text, so this check applies only while fit_art returns exactly these words.
    if (std::string(how) == "kept as drawn")
        check(art.pixels == image.pixels, "art kept as drawn with other indices");
    const PngImage picture = art_picture(art, request.reading.levels);
    check(rescomp_takes(picture), "art that --check faults");
    std::string bytes, problem;
    check(png_encode(picture, bytes, problem), "art that cannot be written");
    PngImage again;
    check(png_decode(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), again, problem) &&
              again.pixels == picture.pixels && rescomp_takes(again),
          "art written that reads back another or faulted");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2)
        return 0;
    FitRequest request = request_of(data[0], data[1]);
    const std::string bytes = with_right_crcs(data + 2, size - 2);
    PngImage image;
    std::string problem;
    if (!png_decode(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), image, problem)) {
        check(!problem.empty(), "a refusal without a message");
        return 0;
    }
    if (request.key_given)
        request.key = first_colour(image);
    SourcePicture source;
    const bool whole = image.width % TILE_SIDE == 0 && image.height % TILE_SIDE == 0;
    if (!fit_source(image, request, "picture.png", source, problem)) {
        // Just two refusals are allowed: part tiles without padding, or a padded picture of more
        // than 1,048,576 pixels. One of 1024 x 1024 is not over that limit.
        check(!problem.empty() && ((!whole && !request.pad) || (request.pad && image.width * image.height > (1 << 20))),
              "a picture refused that has whole tiles or is padded");
        return 0;
    }
    check(whole || request.pad, "a picture of part tiles taken without --pad");
    // Padding adds less than one tile a side: with tiles of 8, a width of 13 becomes 16, and 16
    // stays 16.
    check(source.width % TILE_SIDE == 0 && source.height % TILE_SIDE == 0 && source.width >= image.width &&
              source.width < image.width + TILE_SIDE && source.height >= image.height &&
              source.height < image.height + TILE_SIDE,
          "a source that is not the picture made whole tiles");
    // Counted after padding, and placed here so that large pictures still have their reading and
    // padding checked.
    if (source.rgb.size() > MOST_PIXELS)
        return 0;
    TileArt art;
    bool exact = false;
    const char *how = fit_art(image, source, request, art, exact);
    check_art(image, source, request, art, how, exact);
    TileArt again;
    bool exact_again = false;
    fit_art(image, source, request, again, exact_again);
    check(again.pixels == art.pixels && again.palettes.size() == art.palettes.size() && exact_again == exact,
          "a second fit of the same picture that differs");
    // The equal palette counts checked just above keep this index in range for both fits.
    for (std::size_t p = 0; p < art.palettes.size(); ++p)
        check(again.palettes[p].colours == art.palettes[p].colours, "a second fit with other palettes");
    return 0;
}
