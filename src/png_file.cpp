/*
 * Turns pictures in memory into PNG bytes and back, converting between one index a byte and the
 * packed rows that png_library_encode and png_library_decode exchange. Encoding checks the image
 * first, since the packing loop trusts its sizes, then fills a PngRows and hands it over. Decoding
 * matches the signature, walks the chunks, calls the library and only then unpacks its rows into
 * the image. A failed decode leaves the image empty and the reason in `problem`.
 */
#include "png_file.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <zlib.h>

#include "png_library.h"
#include "quoted_bytes.h"

namespace {

// PNG stores its numbers high byte first, so 00 00 01 02 reads as 258 on any machine.
std::uint32_t be32(const unsigned char *p)
{
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

std::string hex(std::size_t value)
{
    // The prefix, at most 16 digits and the closing null take 19 characters.
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

// Every chunk up to IEND, each with its CRC: a library stops reading at the
// last image data and would take a picture whose end is cut or broken.
bool png_chunks_whole(const unsigned char *data, std::size_t size, std::string &problem)
{
    constexpr std::size_t around = 12;  // length, type and CRC
    // Starts after the 8-byte signature, which png_decode has matched, so `size - at` cannot wrap
    // below zero.
    for (std::size_t at = 8;;) {
        if (size - at < around) {
            problem = "a broken PNG picture: it ends at byte " + std::to_string(size) + " with no IEND chunk";
            return false;
        }
        const std::uint32_t length = be32(data + at);
        const std::string type(reinterpret_cast<const char *>(data + at + 4), 4);
        // Subtracting avoids a sum that could overflow. In a file of 100 bytes, a chunk at 60 may
        // claim at most 100 - 60 - 12 = 28. This must pass before the CRC reads that many bytes.
        if (length > 0x7FFFFFFFU || length > size - at - around) {
            problem = "a broken PNG picture: its chunk " + quoted_bytes(type) + " at " + hex(at) + " claims " +
                      std::to_string(length) + " bytes, past the end of the file";
            return false;
        }
        // The CRC covers the type and the data but not the length, hence the start at byte 4 and
        // the 4 extra bytes.
        const uLong crc = crc32(crc32(0L, Z_NULL, 0), data + at + 4, static_cast<uInt>(4 + length));
        if (crc != be32(data + at + 8 + length)) {
            problem = "a broken PNG picture: its chunk " + quoted_bytes(type) + " at " + hex(at) + " fails its CRC";
            return false;
        }
        // Bytes after IEND are not looked at.
        if (type == "IEND")
            return true;
        at += around + length;
    }
}

} // namespace

// Both library decoders call this before sizing their buffers. At 4 bytes a pixel, 4096 x 4096 is
// exactly the limit and still passes; a zero side is refused, which also keeps later divisions by
// the height valid.
bool png_size_allowed(std::uint64_t width, std::uint64_t height, std::string &problem)
{
    if (width != 0 && height != 0 && width * height * 4 <= PNG_MAX_PIXEL_BYTES)
        return true;
    problem = "a picture of " + std::to_string(width) + " x " + std::to_string(height) +
              " pixels is past the 64 MiB that are read";
    return false;
}

bool png_encode(const PngImage &image, std::string &bytes, std::string &problem)
{
    if (image.width <= 0 || image.height <= 0) {
        problem = "a picture needs a width and a height";
        return false;
    }
    const std::size_t width = static_cast<std::size_t>(image.width), height = static_cast<std::size_t>(image.height);
    // The loops below index pixels by y * width + x, so the count must match exactly.
    if (image.pixels.size() != width * height * (image.indexed ? 1 : 3)) {
        problem = "the pixels do not fill the picture";
        return false;
    }
    PngRows rows;
    rows.width = static_cast<std::uint32_t>(width);
    rows.height = static_cast<std::uint32_t>(height);
    rows.indexed = image.indexed;
    if (!image.indexed) {
        rows.stride = width * 3;
        rows.bytes = image.pixels;
        return png_library_encode(rows, bytes, problem);
    }
    if (image.palette.empty() || image.palette.size() > 256) {
        problem = "an indexed picture holds 1 to 256 colours";
        return false;
    }
    const std::size_t colours = image.palette.size();
    if (std::any_of(image.pixels.begin(), image.pixels.end(), [colours](unsigned char i) { return i >= colours; })) {
        problem = "a pixel's index is past the palette";
        return false;
    }
    // Fewer opacities than colours are fine: the entries without one are opaque.
    if (image.alpha.size() > image.palette.size()) {
        problem = "more opacities than palette entries";
        return false;
    }
    rows.palette = image.palette;
    rows.palette_alpha = image.alpha;
    rows.bits = image.palette.size() <= 16 ? 4 : 8;
    // Each row is rounded up to whole bytes: 5 pixels of 4 bits need (20 + 7) / 8 = 3 bytes.
    rows.stride = (width * rows.bits + 7) / 8;
    rows.bytes.assign(rows.stride * height, 0);
    const std::size_t per_byte = 8 / rows.bits;
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            // The leftmost pixel takes the high bits: at 4 bits, x = 0 shifts by 4 and x = 1 by 0;
            // at 8 bits the shift is 0. The |= relies on the rows starting as zeros.
            const unsigned shift = 8 - rows.bits * static_cast<unsigned>(1 + x % per_byte);
            rows.bytes[y * rows.stride + x / per_byte] |= static_cast<unsigned char>(image.pixels[y * width + x] << shift);
        }
    }
    return png_library_encode(rows, bytes, problem);
}

bool png_decode(const unsigned char *data, std::size_t size, PngImage &image, std::string &problem)
{
    image = PngImage{};
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (size < sizeof signature || std::memcmp(data, signature, sizeof signature) != 0) {
        problem = "not a PNG picture: no PNG signature";
        return false;
    }
    PngRows rows;
    if (!png_chunks_whole(data, size, problem) || !png_library_decode(data, size, rows, problem))
        return false;
    const std::size_t width = rows.width, height = rows.height;
    // Guards the reads below, whatever stride the library chose: a row must hold the width at the
    // index depth, or 32 bits a pixel for RGBA.
    if (rows.bytes.size() < rows.stride * height || rows.stride < (width * (rows.indexed ? rows.bits : 32) + 7) / 8) {
        problem = "a broken PNG picture: fewer pixels than its size";
        return false;
    }
    image.width = static_cast<int>(width);
    image.height = static_cast<int>(height);
    image.indexed = rows.indexed;
    if (!rows.indexed) {
        image.pixels.resize(width * height * 3);
        image.alpha.resize(width * height);
        for (std::size_t y = 0; y < height; ++y) {
            for (std::size_t x = 0; x < width; ++x) {
                std::memcpy(&image.pixels[(y * width + x) * 3], &rows.bytes[y * rows.stride + x * 4], 3);
                image.alpha[y * width + x] = rows.bytes[y * rows.stride + x * 4 + 3];
            }
        }
        return true;
    }
    image.palette = rows.palette;
    image.alpha = rows.palette_alpha;
    image.pixels.resize(width * height);
    const unsigned bits = rows.bits;
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            const std::size_t bit = x * bits;
            const unsigned byte = rows.bytes[y * rows.stride + bit / 8];
            // Works for 1, 2, 4 and 8 bits. With 2 bits, x = 5 starts at bit 10: byte 1, shifted
            // right by 8 - 2 - 2 = 4, masked with 3.
            const unsigned index = (byte >> (8 - bits - bit % 8)) & ((1U << bits) - 1);
            if (index >= image.palette.size()) {
                problem = "a pixel's index " + std::to_string(index) + " is past the palette's " +
                          std::to_string(image.palette.size()) + " colours";
                // Drops the half-filled picture, so no caller sees it after a failure.
                image = PngImage{};
                return false;
            }
            image.pixels[y * width + x] = static_cast<unsigned char>(index);
        }
    }
    return true;
}
