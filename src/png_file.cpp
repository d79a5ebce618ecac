#include "png_file.h"

#include <spng.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

struct ContextFree {
    void operator()(spng_ctx *ctx) const { spng_ctx_free(ctx); }
};
using Context = std::unique_ptr<spng_ctx, ContextFree>;

bool failed(int error, const char *what, std::string &problem)
{
    if (error == 0)
        return false;
    problem = std::string(what) + ": " + spng_strerror(error);
    return true;
}

// Indices packed as the PNG stores them: `bits` an index, high bits first,
// each row starting on a byte.
std::vector<unsigned char> packed_rows(const PngImage &image, int bits)
{
    const std::size_t width = static_cast<std::size_t>(image.width);
    const std::size_t row_bytes = (width * static_cast<std::size_t>(bits) + 7) / 8;
    std::vector<unsigned char> rows(row_bytes * static_cast<std::size_t>(image.height), 0);
    const int per_byte = 8 / bits;
    for (std::size_t y = 0; y < static_cast<std::size_t>(image.height); ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            const int shift = 8 - bits * (1 + static_cast<int>(x % static_cast<std::size_t>(per_byte)));
            rows[y * row_bytes + x / static_cast<std::size_t>(per_byte)] |=
                static_cast<unsigned char>(image.pixels[y * width + x] << shift);
        }
    }
    return rows;
}

} // namespace

bool png_encode(const PngImage &image, std::string &bytes, std::string &problem)
{
    if (image.width <= 0 || image.height <= 0) {
        problem = "a picture needs a width and a height";
        return false;
    }
    if (image.indexed && (image.palette.empty() || image.palette.size() > 256)) {
        problem = "an indexed picture holds 1 to 256 colours";
        return false;
    }
    Context ctx(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!ctx) {
        problem = "out of memory";
        return false;
    }
    const int bits = image.indexed && image.palette.size() <= 16 ? 4 : 8;
    spng_ihdr ihdr{};
    ihdr.width = static_cast<std::uint32_t>(image.width);
    ihdr.height = static_cast<std::uint32_t>(image.height);
    ihdr.bit_depth = static_cast<std::uint8_t>(bits);
    ihdr.color_type = image.indexed ? SPNG_COLOR_TYPE_INDEXED : SPNG_COLOR_TYPE_TRUECOLOR;
    // A sheet's rows mostly repeat the row above: the Up filter alone and a
    // fast zlib level keep it near the time of its BMP, still small.
    if (failed(spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1), "cannot encode PNG", problem) ||
        failed(spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_UP), "cannot encode PNG", problem) ||
        failed(spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 3), "cannot encode PNG", problem) ||
        failed(spng_set_ihdr(ctx.get(), &ihdr), "cannot encode PNG", problem))
        return false;
    std::vector<unsigned char> packed;
    const void *pixels = image.pixels.data();
    std::size_t size = image.pixels.size();
    if (image.indexed) {
        spng_plte plte{};
        plte.n_entries = static_cast<std::uint32_t>(image.palette.size());
        for (std::size_t i = 0; i < image.palette.size(); ++i)
            plte.entries[i] = spng_plte_entry{image.palette[i].red, image.palette[i].green, image.palette[i].blue, 255};
        if (failed(spng_set_plte(ctx.get(), &plte), "cannot encode PNG", problem))
            return false;
        if (bits == 4) {
            packed = packed_rows(image, bits);
            pixels = packed.data();
            size = packed.size();
        }
    }
    if (failed(spng_encode_image(ctx.get(), pixels, size, SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE), "cannot encode PNG",
               problem))
        return false;
    std::size_t length = 0;
    int error = 0;
    void *buffer = spng_get_png_buffer(ctx.get(), &length, &error);
    if (buffer == nullptr) {
        failed(error != 0 ? error : SPNG_EINTERNAL, "cannot encode PNG", problem);
        return false;
    }
    bytes.assign(static_cast<const char *>(buffer), length);
    std::free(buffer);
    return true;
}

bool png_decode(const unsigned char *data, std::size_t size, PngImage &image, std::string &problem)
{
    image = PngImage{};
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (size < sizeof signature || std::memcmp(data, signature, sizeof signature) != 0) {
        problem = "not a PNG picture: no PNG signature";
        return false;
    }
    Context ctx(spng_ctx_new(0));
    if (!ctx) {
        problem = "out of memory";
        return false;
    }
    spng_ihdr ihdr{};
    // Text and other side chunks past a few MiB are not a palette's.
    if (failed(spng_set_chunk_limits(ctx.get(), std::size_t{16} << 20, std::size_t{16} << 20), "not a PNG picture",
               problem) ||
        failed(spng_set_png_buffer(ctx.get(), data, size), "not a PNG picture", problem) ||
        failed(spng_get_ihdr(ctx.get(), &ihdr), "not a PNG picture", problem))
        return false;
    const std::uint64_t pixel_bytes = std::uint64_t{ihdr.width} * ihdr.height * 4;
    if (pixel_bytes > PNG_MAX_PIXEL_BYTES) {
        problem = "a picture of " + std::to_string(ihdr.width) + " x " + std::to_string(ihdr.height) +
                  " pixels is past the 64 MiB that are read";
        return false;
    }
    image.width = static_cast<int>(ihdr.width);
    image.height = static_cast<int>(ihdr.height);
    image.indexed = ihdr.color_type == SPNG_COLOR_TYPE_INDEXED;
    if (image.indexed) {
        spng_plte plte{};
        if (failed(spng_get_plte(ctx.get(), &plte), "a broken PNG picture", problem))
            return false;
        for (std::uint32_t i = 0; i < plte.n_entries; ++i)
            image.palette.push_back(PngRgb{plte.entries[i].red, plte.entries[i].green, plte.entries[i].blue});
    }
    const int format = image.indexed ? SPNG_FMT_PNG : SPNG_FMT_RGBA8;
    std::size_t decoded = 0;
    if (failed(spng_decoded_image_size(ctx.get(), format, &decoded), "a broken PNG picture", problem))
        return false;
    std::vector<unsigned char> rows(decoded);
    if (failed(spng_decode_image(ctx.get(), rows.data(), rows.size(), format, 0), "a broken PNG picture", problem))
        return false;
    const std::size_t width = ihdr.width, height = ihdr.height;
    if (image.indexed) {
        const unsigned bits = ihdr.bit_depth;
        const std::size_t row_bytes = decoded / height;
        image.pixels.resize(width * height);
        for (std::size_t y = 0; y < height; ++y) {
            for (std::size_t x = 0; x < width; ++x) {
                const std::size_t bit = x * bits;
                const unsigned byte = rows[y * row_bytes + bit / 8];
                const unsigned index = (byte >> (8 - bits - bit % 8)) & ((1U << bits) - 1);
                if (index >= image.palette.size()) {
                    problem = "a pixel's index " + std::to_string(index) + " is past the palette's " +
                              std::to_string(image.palette.size()) + " colours";
                    return false;
                }
                image.pixels[y * width + x] = static_cast<unsigned char>(index);
            }
        }
        return true;
    }
    image.pixels.resize(width * height * 3);
    for (std::size_t i = 0; i < width * height; ++i) {
        image.pixels[i * 3] = rows[i * 4];
        image.pixels[i * 3 + 1] = rows[i * 4 + 1];
        image.pixels[i * 3 + 2] = rows[i * 4 + 2];
    }
    return true;
}
