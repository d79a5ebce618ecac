// png_file through libspng.
#include <spng.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "png_library.h"

namespace {

// Lets unique_ptr release the libspng context on every return path, including the early ones after
// a failed call.
struct ContextFree {
    void operator()(spng_ctx *ctx) const { spng_ctx_free(ctx); }
};
using Context = std::unique_ptr<spng_ctx, ContextFree>;

// Turns a libspng error code into a bool. Zero gives false and leaves `problem` untouched;
// anything else puts `what`, a colon and the library's own text there. Calls chained with ||
// therefore stop at the first error, and its message is the one kept.
bool failed(int error, const char *what, std::string &problem)
{
    if (error == 0)
        return false;
    problem = std::string(what) + ": " + spng_strerror(error);
    return true;
}

} // namespace

bool png_library_encode(const PngRows &rows, std::string &png, std::string &problem)
{
    Context ctx(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!ctx) {
        problem = "cannot encode PNG: out of memory";
        return false;
    }
    spng_ihdr ihdr{};
    ihdr.width = rows.width;
    ihdr.height = rows.height;
    ihdr.bit_depth = static_cast<std::uint8_t>(rows.bits);
    ihdr.color_type = rows.indexed ? SPNG_COLOR_TYPE_INDEXED : SPNG_COLOR_TYPE_TRUECOLOR;
    const char *what = "cannot encode PNG";
    // A sheet's rows mostly repeat the row above: the Up filter alone and a
    // fast zlib level keep it near the time of its BMP, still small.
    if (failed(spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1), what, problem) ||
        failed(spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_UP), what, problem) ||
        failed(spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 3), what, problem) ||
        failed(spng_set_ihdr(ctx.get(), &ihdr), what, problem))
        return false;
    if (rows.indexed) {
        spng_plte plte{};
        plte.n_entries = static_cast<std::uint32_t>(rows.palette.size());
        // plte.entries has room for 256 colours, so the palette must not be longer.
        for (std::size_t i = 0; i < rows.palette.size(); ++i)
            plte.entries[i] = spng_plte_entry{rows.palette[i].red, rows.palette[i].green, rows.palette[i].blue, 255};
        if (failed(spng_set_plte(ctx.get(), &plte), what, problem))
            return false;
        // With no alpha the tRNS chunk is left out, which in PNG means that all entries are
        // opaque.
        if (!rows.palette_alpha.empty()) {
            spng_trns trns{};
            trns.n_type3_entries = static_cast<std::uint32_t>(rows.palette_alpha.size());
            std::copy(rows.palette_alpha.begin(), rows.palette_alpha.end(), trns.type3_alpha);
            if (failed(spng_set_trns(ctx.get(), &trns), what, problem))
                return false;
        }
    }
    // SPNG_FMT_PNG means the rows are already laid out as the header says, so at 4 bits two
    // indices share a byte. Finalizing writes the end chunk, which must be there before the buffer
    // can be fetched.
    if (failed(spng_encode_image(ctx.get(), rows.bytes.data(), rows.bytes.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE),
               what, problem))
        return false;
    std::size_t length = 0;
    int error = 0;
    void *buffer = spng_get_png_buffer(ctx.get(), &length, &error);
    if (buffer == nullptr) {
        // Called only for its message. A zero code would leave `problem` unset, hence the stand-by
        // error.
        failed(error != 0 ? error : SPNG_EINTERNAL, what, problem);
        return false;
    }
    png.assign(static_cast<const char *>(buffer), length);
    // Fetching the buffer hands its ownership to the caller; freeing the context no longer
    // releases it.
    std::free(buffer);
    return true;
}

bool png_library_decode(const unsigned char *data, std::size_t size, PngRows &rows, std::string &problem)
{
    Context ctx(spng_ctx_new(0));
    if (!ctx) {
        problem = "out of memory";
        return false;
    }
    // The header is read and its size checked before the pixel buffer below is allocated.
    spng_ihdr ihdr{};
    // Text and other side chunks past a few MiB are not a palette's.
    if (failed(spng_set_chunk_limits(ctx.get(), std::size_t{16} << 20, std::size_t{16} << 20), "not a PNG picture",
               problem) ||
        failed(spng_set_png_buffer(ctx.get(), data, size), "not a PNG picture", problem) ||
        failed(spng_get_ihdr(ctx.get(), &ihdr), "not a PNG picture", problem) ||
        !png_size_allowed(ihdr.width, ihdr.height, problem))
        return false;
    rows.width = ihdr.width;
    rows.height = ihdr.height;
    rows.indexed = ihdr.color_type == SPNG_COLOR_TYPE_INDEXED;
    // Indices keep the file's depth, while other kinds are expanded to RGBA8, so 8 bits a channel
    // whatever the file had.
    rows.bits = rows.indexed ? ihdr.bit_depth : 8;
    if (rows.indexed) {
        spng_plte plte{};
        if (failed(spng_get_plte(ctx.get(), &plte), "a broken PNG picture", problem))
            return false;
        // Entries are appended, so the palette must come in empty.
        for (std::uint32_t i = 0; i < plte.n_entries; ++i)
            rows.palette.push_back(PngRgb{plte.entries[i].red, plte.entries[i].green, plte.entries[i].blue});
        spng_trns trns{};
        // A missing tRNS returns an error, which here just leaves the alpha empty. The list may be
        // shorter than the palette, and is cut to the palette's length if longer.
        if (spng_get_trns(ctx.get(), &trns) == 0)
            rows.palette_alpha.assign(trns.type3_alpha, trns.type3_alpha + std::min(trns.n_type3_entries, plte.n_entries));
    }
    const int format = rows.indexed ? SPNG_FMT_PNG : SPNG_FMT_RGBA8;
    std::size_t decoded = 0;
    if (failed(spng_decoded_image_size(ctx.get(), format, &decoded), "a broken PNG picture", problem))
        return false;
    rows.bytes.resize(decoded);
    // Bytes a row: 5 pixels take 3 at 4 bits an index, 20 as RGBA8. libspng refuses a header with
    // zero height, so the division holds.
    rows.stride = decoded / rows.height;
    // A grey or RGB picture's tRNS colour key makes its pixels transparent.
    const int flags = rows.indexed ? 0 : SPNG_DECODE_TRNS;
    return !failed(spng_decode_image(ctx.get(), rows.bytes.data(), rows.bytes.size(), format, flags),
                   "a broken PNG picture", problem);
}
