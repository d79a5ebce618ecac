// PNG through png_file and the png row: pictures built here from the
// format's public description (chunks, zlib, filters) are read, hostile ones
// refused with a reason, and what the row writes is taken apart by a reader
// written here from the same description.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "palformats.h"
#include "png_chunks.h"
#include "png_file.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Each byte goes through unsigned char first, since a plain char may be signed and 0x89 would then
// spread ones over the higher bits. The caller makes sure that four bytes follow `at`.
std::uint32_t be32(const std::string &s, std::size_t at)
{
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8 |
           static_cast<unsigned char>(s[at + 3]);
}

// compressBound gives room for the worst case; compress then sets size to the length really used,
// and the string is cut to it.
std::string deflated(const std::string &raw)
{
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string out(size, '\0');
    compress(reinterpret_cast<Bytef *>(&out[0]), &size, reinterpret_cast<const Bytef *>(raw.data()),
             static_cast<uLong>(raw.size()));
    out.resize(size);
    return out;
}

const std::string kSignature = "\x89PNG\r\n\x1a\n";

// A whole PNG: IHDR of the fields given, the chunks given, the scanlines
// (each with its filter byte) deflated as one IDAT, IEND.
std::string png(std::uint32_t width, std::uint32_t height, int depth, int colour_type, const std::string &scanlines,
                const std::string &before_data = "", int interlace = 0)
{
    // Nothing here checks that the fields, the chunks and the scanlines fit together. The refused
    // pictures below depend on that, for example one that claims 8192 x 8192 pixels and carries a
    // single byte.
    std::string ihdr;
    put_be32(ihdr, width);
    put_be32(ihdr, height);
    ihdr += static_cast<char>(depth);
    ihdr += static_cast<char>(colour_type);
    // Compression method and filter method, both 0, the only values PNG defines.
    ihdr += std::string(2, '\0');
    ihdr += static_cast<char>(interlace);
    return kSignature + png_chunk("IHDR", ihdr) + before_data + png_chunk("IDAT", deflated(scanlines)) + png_chunk("IEND", "");
}

// The number of entries is not limited, so that a palette of 300 can be built for the refused
// cases.
std::string plte(const std::vector<PngRgb> &entries)
{
    std::string data;
    for (const PngRgb &c : entries) {
        data += static_cast<char>(c.red);
        data += static_cast<char>(c.green);
        data += static_cast<char>(c.blue);
    }
    return png_chunk("PLTE", data);
}

// Takes ints so that values such as 0xA0 can be written without a cast in each place; each is cut
// to its low byte. The first byte of every scanline is its filter type.
std::string row(std::initializer_list<int> bytes)
{
    std::string out;
    for (const int b : bytes)
        out += static_cast<char>(b);
    return out;
}

bool same(const std::vector<PngRgb> &a, const std::vector<PngRgb> &b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].red != b[i].red || a[i].green != b[i].green || a[i].blue != b[i].blue)
            return false;
    }
    return true;
}

// For an indexed picture `indices` holds one palette index a pixel; for the others it stays empty
// and is not looked at.
struct ValidCase {
    const char *name;
    std::string file;
    bool indexed;
    std::vector<PngRgb> palette;  // the palette, or the RGB of each pixel
    Bytes indices;
};

// googletest finds this by the argument's namespace, so it must stay in the same one as the type.
// Without it a failure would print the parameter as raw bytes.
void PrintTo(const ValidCase &c, std::ostream *os) { *os << c.name; }

class ValidPngs : public ::testing::TestWithParam<ValidCase> {};

TEST_P(ValidPngs, AreRead)
{
    const ValidCase &c = GetParam();
    PngImage image;
    std::string problem;
    // An assertion, because the fields of the image are only worth comparing after a successful
    // read.
    ASSERT_TRUE(png_decode(reinterpret_cast<const unsigned char *>(c.file.data()), c.file.size(), image, problem))
        << problem;
    EXPECT_EQ(image.indexed, c.indexed);
    if (c.indexed) {
        EXPECT_TRUE(same(image.palette, c.palette));
        EXPECT_EQ(image.pixels, c.indices);
        return;
    }
    // A picture that is not indexed comes as three bytes a pixel, so the bytes are grouped into
    // colours before they are compared in scanline order.
    std::vector<PngRgb> pixels;
    for (std::size_t i = 0; i + 2 < image.pixels.size(); i += 3)
        pixels.push_back(PngRgb{image.pixels[i], image.pixels[i + 1], image.pixels[i + 2]});
    EXPECT_TRUE(same(pixels, c.palette));
}

const std::vector<PngRgb> kFour = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {10, 20, 30}};

// Expected values follow from the bytes. In the first case the second row uses filter 1 (add the
// byte one pixel to the left): 2 + 1 gives 3. The third uses filter 2 (add the byte above): 5 + 3
// gives 8. Packed indices start at the high bits: 0xA0 is 1, 0, 1 at one bit each, and 0x1B is 0,
// 1, 2, 3 at two bits. The case names become test names, so they must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidPngs,
    ::testing::Values(
        ValidCase{"rgb_with_every_filter",
                  png(2, 3, 8, 2,
                      row({0, 1, 2, 3, 4, 5, 6}) + row({1, 1, 1, 1, 2, 2, 2}) + row({2, 0, 0, 0, 5, 5, 5})),
                  false,
                  {{1, 2, 3}, {4, 5, 6}, {1, 1, 1}, {3, 3, 3}, {1, 1, 1}, {8, 8, 8}},
                  {}},
        ValidCase{"indexed_1_bit", png(3, 1, 1, 3, row({0, 0xA0}), plte({{9, 9, 9}, {200, 100, 50}})), true,
                  {{9, 9, 9}, {200, 100, 50}}, {1, 0, 1}},
        ValidCase{"indexed_2_bits", png(4, 1, 2, 3, row({0, 0x1B}), plte(kFour)), true, kFour, {0, 1, 2, 3}},
        ValidCase{"indexed_with_transparency", png(2, 1, 8, 3, row({0, 3, 1}), plte(kFour) + png_chunk("tRNS", "\x00\x80")),
                  true, kFour, {3, 1}},
        ValidCase{"grey_16_bits", png(3, 1, 16, 0, row({0, 0, 0, 0xFF, 0xFF, 0x80, 0x80})), false,
                  {{0, 0, 0}, {255, 255, 255}, {128, 128, 128}}, {}},
        ValidCase{"grey_with_transparency", png(2, 1, 8, 0, row({0, 7, 9}), png_chunk("tRNS", "\x00\x07")), false,
                  {{7, 7, 7}, {9, 9, 9}}, {}},
        ValidCase{"rgba_alpha_dropped", png(1, 1, 8, 6, row({0, 10, 20, 30, 0})), false, {{10, 20, 30}}, {}},
        ValidCase{"rgb_16_bits", png(1, 1, 16, 2, row({0, 0xFF, 0xFF, 0x80, 0x80, 0, 0})), false, {{255, 128, 0}}, {}},
        // Chunks that editors write before and after the palette.
        ValidCase{"indexed_with_editor_chunks",
                  png(2, 1, 8, 3, row({0, 1, 2}),
                      png_chunk("pHYs", row({0, 0, 0x0B, 0x13, 0, 0, 0x0B, 0x13, 1})) + png_chunk("gAMA", row({0, 0, 0xB1, 0x8F})) +
                          png_chunk("tEXt", std::string("Software\0GIMP 2.10", 18)) + plte(kFour) +
                          png_chunk("tEXt", std::string("Comment\0swatches", 16))),
                  true, kFour, {1, 2}},
        ValidCase{"rgb_with_editor_chunks",
                  png(2, 1, 8, 2, row({0, 10, 100, 200, 250, 128, 1}),
                      png_chunk("gAMA", row({0, 0, 0xB1, 0x8F})) + png_chunk("pHYs", row({0, 0, 0x0B, 0x13, 0, 0, 0x0B, 0x13, 1})) +
                          png_chunk("tEXt", std::string("Software\0paint.net 5", 20))),
                  false, {{10, 100, 200}, {250, 128, 1}}, {}},
        // Adam7 on 2 x 2: pass 1 holds (0,0), pass 6 (1,0), pass 7 the second row.
        ValidCase{"interlaced", png(2, 2, 8, 2, row({0, 1, 1, 1}) + row({0, 2, 2, 2}) + row({0, 3, 3, 3, 4, 4, 4}), "", 1),
                  false, {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}}, {}}),
    [](const ::testing::TestParamInfo<ValidCase> &info) { return std::string(info.param.name); });

struct HostileCase {
    const char *name;
    std::string file;
    const char *says;  // a part of the message, where both libraries give it
};

void PrintTo(const HostileCase &c, std::ostream *os) { *os << c.name; }

class HostilePngs : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostilePngs, AreRefusedWithAReason)
{
    const HostileCase &c = GetParam();
    PngImage image;
    // Starts empty, so a text found in it afterwards was put there by png_decode.
    std::string problem;
    // An expectation and not an assertion, so that the reason and the emptied image are still
    // checked when a picture is wrongly accepted.
    EXPECT_FALSE(png_decode(reinterpret_cast<const unsigned char *>(c.file.data()), c.file.size(), image, problem));
    EXPECT_NE(problem, "");
#ifndef _WIN32
    // The imaging component of Windows gives codes of its own, and may refuse
    // a picture before its size is asked.
    EXPECT_NE(problem.find(c.says), std::string::npos) << problem;
#endif
    EXPECT_TRUE(image.pixels.empty() && image.palette.empty()) << "a refused picture leaves nothing behind";
}

// The damaged files are cut and changed by fixed offsets into this one: the signature takes bytes
// 0 to 7, IHDR the 25 bytes from 0x8, IDAT starts at 0x21, and IEND is the last 12 bytes. Another
// chunk or another order here would move those places and the offsets in the expected messages.
std::string good() { return png(2, 1, 8, 2, row({0, 1, 2, 3, 4, 5, 6})); }

// The zlib stream's checksum of the scanlines, its last four bytes, wrong.
std::string with_bad_adler32()
{
    std::string data = deflated(row({0, 1, 2, 3, 4, 5, 6}));
    // Changed before png_chunk computes the CRC, so the chunk itself is sound and only the check
    // inside the zlib stream can find the damage.
    data.back() = static_cast<char>(data.back() ^ 1);
    std::string ihdr;
    put_be32(ihdr, 2);
    put_be32(ihdr, 1);
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);
    return kSignature + png_chunk("IHDR", ihdr) + png_chunk("IDAT", data) + png_chunk("IEND", "");
}

std::string with_bad_crc()
{
    std::string file = good();
    // 8 bytes of signature, 8 of length and type and 13 of data put the CRC at byte 29. The data
    // stay as they were, so only the CRC check can object.
    file[8 + 8 + 13] ^= 1;  // the first byte of IHDR's CRC
    return file;
}

// The last chunks of a good picture: its IDAT, then IEND.
std::string with_the_last_idat_crc_broken()
{
    std::string file = good();
    // IEND is 12 bytes long, with no data, so the 13th byte from the end is the last one before
    // it.
    file[file.size() - 13] ^= 1;  // the last byte of IDAT's CRC
    return file;
}

std::string with_a_broken_chunk_after_the_image()
{
    const std::string file = good();
    // The type holds an escape character, which the message must show as the text \x1B and not
    // send raw to a terminal.
    std::string side = png_chunk("t\x1BXt", "x");
    side.back() ^= 1;
    // Put between IDAT and IEND, where a reader that stops once it has all pixels would not notice
    // the broken CRC.
    return file.substr(0, file.size() - 12) + side + file.substr(file.size() - 12);
}

// The cuts rest on the layout of good(): 12 bytes off the end remove exactly IEND, while the first
// 50 bytes end inside IDAT's data, so its length claims more than is left. 8192 x 8192 pixels of
// three bytes are 192 MiB, well past the 64 MiB limit, though the file itself is tiny. The index 5
// points past a palette of four entries.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostilePngs,
    ::testing::Values(
        HostileCase{"garbage", "garbage, no picture", "not a PNG picture"},
        HostileCase{"empty", "", "not a PNG picture"},
        HostileCase{"cut", good().substr(0, good().size() - 20), ""},
        HostileCase{"bad_crc", with_bad_crc(), "a broken PNG picture: its chunk 'IHDR' at 0x8 fails its CRC"},
        HostileCase{"bad_adler32", with_bad_adler32(), ""},
        HostileCase{"last_idat_bad_crc", with_the_last_idat_crc_broken(), "its chunk 'IDAT' at 0x21 fails its CRC"},
        HostileCase{"broken_chunk_after_the_image", with_a_broken_chunk_after_the_image(),
                    "its chunk 't\\x1BXt' at 0x"},
        HostileCase{"no_iend", good().substr(0, good().size() - 12), "with no IEND chunk"},
        HostileCase{"chunk_past_the_end", good().substr(0, 50), "its chunk 'IDAT' at 0x21 claims"},
        HostileCase{"pixels_past_64_mib", png(8192, 8192, 8, 2, row({0})), "64 MiB"},
        HostileCase{"palette_of_300", png(1, 1, 8, 3, row({0, 0}), plte(std::vector<PngRgb>(300, PngRgb{1, 2, 3}))), ""},
        HostileCase{"no_palette", png(1, 1, 8, 3, row({0, 0})), ""},
        HostileCase{"index_past_the_palette", png(1, 1, 8, 3, row({0, 5}), plte(kFour)), ""},
        HostileCase{"no_image_data", kSignature + good().substr(8, 25) + png_chunk("IEND", ""), ""}),
    [](const ::testing::TestParamInfo<HostileCase> &info) { return std::string(info.param.name); });

// --- The png row's pictures, taken apart here ---------------------------------

struct Parsed {
    std::uint32_t width = 0, height = 0;
    int depth = 0, colour_type = 0;
    // The data of PLTE as stored, three bytes an entry.
    std::string palette;
    Bytes indices;  // one a pixel
};

// Chunks, the IDAT stream inflated, each scanline unfiltered (bpp 1, since
// these pictures are indexed), and the indices unpacked.
Parsed parse_indexed(const std::string &file)
{
    Parsed p;
    EXPECT_EQ(file.compare(0, 8, kSignature), 0);
    std::string idat;
    // A chunk takes at least 12 bytes: length, type and CRC around its data. Fewer bytes than that
    // at the end stop the loop.
    for (std::size_t at = 8; at + 12 <= file.size();) {
        const std::uint32_t length = be32(file, at);
        const std::string type = file.substr(at + 4, 4), data = file.substr(at + 8, length);
        if (type == "IHDR") {
            p.width = be32(data, 0);
            p.height = be32(data, 4);
            p.depth = static_cast<unsigned char>(data[8]);
            p.colour_type = static_cast<unsigned char>(data[9]);
        } else if (type == "PLTE") {
            p.palette = data;
        } else if (type == "IDAT") {
            // Appended, since PNG lets one zlib stream be spread over several IDAT chunks; it can
            // be inflated only once they are joined.
            idat += data;
        }
        at += 12 + length;
    }
    // Bytes of one scanline without its filter byte, rounded up to whole bytes: 128 pixels take 64
    // bytes at 4 bits and 128 at 8 bits.
    const std::size_t stride = (p.width * static_cast<std::size_t>(p.depth) + 7) / 8;
    // Room for exactly the scanlines that IHDR announces; a stream that inflates to more makes
    // uncompress return an error instead of Z_OK.
    std::string raw((stride + 1) * p.height, '\0');
    uLongf size = static_cast<uLongf>(raw.size());
    EXPECT_EQ(uncompress(reinterpret_cast<Bytef *>(&raw[0]), &size, reinterpret_cast<const Bytef *>(idat.data()),
                         static_cast<uLong>(idat.size())),
              Z_OK);
    // The row above the first one counts as zeros, as PNG defines it.
    Bytes previous(stride, 0), line(stride);
    for (std::size_t y = 0; y < p.height; ++y) {
        const int filter = static_cast<unsigned char>(raw[y * (stride + 1)]);
        for (std::size_t x = 0; x < stride; ++x) {
            // The neighbours to the left, above, and above left. They are bytes already restored,
            // not the filtered ones, so x must run upwards and `line` must be filled as it goes.
            // Outside the picture they count as 0.
            const int a = x > 0 ? line[x - 1] : 0, b = previous[x], c = x > 0 ? previous[x - 1] : 0;
            int predictor = 0;
            if (filter == 1) predictor = a;
            if (filter == 2) predictor = b;
            if (filter == 3) predictor = (a + b) / 2;
            if (filter == 4) {
                // The Paeth choice: the neighbour nearest to a + b - c, with ties going to a, then
                // b. With a 10, b 20 and c 10 the estimate is 20, the distances are 10, 0 and 10,
                // and b is taken.
                const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
                predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            }
            // The cast keeps the sum modulo 256, which undoes the filter's subtraction: 250 + 10
            // gives 4.
            line[x] = static_cast<unsigned char>(static_cast<unsigned char>(raw[y * (stride + 1) + 1 + x]) + predictor);
        }
        for (std::size_t x = 0; x < p.width; ++x) {
            const std::size_t bit = x * static_cast<std::size_t>(p.depth);
            // The leftmost pixel sits in the high bits. At 4 bits, pixel 0 is shifted down by 4
            // and pixel 1 by 0; at 8 bits the shift is 0 and the mask keeps the whole byte.
            p.indices.push_back(static_cast<unsigned char>((line[bit / 8] >> (8 - p.depth - bit % 8)) &
                                                           ((1 << p.depth) - 1)));
        }
        // Only after the whole row is restored, since the next row's filters refer to these bytes.
        previous = line;
    }
    return p;
}

// 8 x 8 swatches, 16 a row, one row a palette; the palette in order; 4 bits
// up to 16 colours, else 8; index 0 after the last colour.
TEST(PngRow, IsSwatchesOfEightByEightSixteenARow)
{
    // 16 and 17 stand on either side of the step from 4 to 8 bits, 17 and 40 leave a row partly
    // filled, and 256 is the most a PNG palette holds.
    for (const std::size_t count : {1U, 16U, 17U, 40U, 256U}) {
        std::vector<PalColour> colours;
        // The components are the base-8 digits of i, so no two colours are equal and a swapped
        // entry shows: 17 gives 1, 2, 0.
        for (std::size_t i = 0; i < count; ++i)
            colours.push_back(pal_from_md(MdColour{static_cast<unsigned char>(i % 8), static_cast<unsigned char>(i / 8 % 8),
                                                   static_cast<unsigned char>(i / 64 % 8)},
                                          MdLevels::Console));
        const Parsed p = parse_indexed(pal_encode(PalFormat::Png, colours, "out.png"));
        // Rounded up, so 17 colours take two rows (16 pixels high) and 40 take three (24 pixels).
        const std::size_t rows = (count + 15) / 16;
        EXPECT_EQ(p.colour_type, 3) << count;
        EXPECT_EQ(p.depth, count <= 16 ? 4 : 8) << count;
        EXPECT_EQ(p.width, 128U) << count;
        EXPECT_EQ(p.height, 8 * rows) << count;
        // The palette must have no filler entries after the last colour. As an assertion it also
        // keeps the loop below inside the string.
        ASSERT_EQ(p.palette.size(), 3 * count);
        for (std::size_t i = 0; i < count; ++i) {
            for (std::size_t k = 0; k < 3; ++k)
                EXPECT_EQ(static_cast<unsigned char>(p.palette[3 * i + k]), colours[i].rgb[k]) << count << " " << i;
        }
        ASSERT_EQ(p.indices.size(), std::size_t{p.width} * p.height);
        for (std::size_t y = 0; y < p.height; ++y) {
            for (std::size_t x = 0; x < p.width; ++x) {
                // Pixel (9, 10) lies in swatch 1 of row 1, which is colour 17. With 40 colours it
                // has index 17; with only 17 colours that slot is past the end and has index 0.
                const std::size_t colour = y / 8 * 16 + x / 8;
                ASSERT_EQ(p.indices[y * p.width + x], colour < count ? colour : 0) << count << " at " << x << "," << y;
            }
        }
    }
}

// An RGB picture gives its colours in the order first met, each once, at
// any scale; past 2048 colours it is no palette.
TEST(PngRow, RgbPicturesGiveTheirColoursInOrder)
{
    // Three equal rows of four pixels: 9, 9, red 200, 9. The grey comes back after the red and
    // again in later rows, but must be listed once.
    std::string scanlines;
    for (int y = 0; y < 3; ++y)
        scanlines += row({0, 9, 9, 9, 9, 9, 9, 200, 0, 0, 9, 9, 9});
    std::vector<PalColour> colours;
    std::string problem;
    ASSERT_TRUE(pal_decode(PalFormat::Png, png(4, 3, 8, 2, scanlines), MdLevels::Console, colours, problem)) << problem;
    ASSERT_EQ(colours.size(), 2U);
    EXPECT_EQ(colours[0].rgb[0], 9);
    EXPECT_EQ(colours[1].rgb[0], 200);

    // Colours that differ in one component only are two colours, whichever it is.
    for (int component = 0; component < 3; ++component) {
        std::string two = row({0, 40, 80, 120, 40, 80, 120});
        // The filter byte and the first pixel take four bytes, so this raises one component of the
        // second pixel by one.
        two[4 + component] = static_cast<char>(two[4 + component] + 1);
        // Emptied before each read, so that the count that follows is of this picture's colours
        // alone.
        colours.clear();
        ASSERT_TRUE(pal_decode(PalFormat::Png, png(2, 1, 8, 2, two), MdLevels::Console, colours, problem)) << problem;
        ASSERT_EQ(colours.size(), 2U) << "component " << component;
        EXPECT_EQ(colours[1].rgb[component], colours[0].rgb[component] + 1) << "component " << component;
    }

    // The low byte of i goes to red and the rest to green, which makes all 2049 pixels differ. The
    // next picture has 2048 and must still pass, so both sides of the limit are held.
    std::string many = row({0});
    for (int i = 0; i < 2049; ++i)
        many += row({i & 0xFF, i >> 8, 0});
    colours.clear();
    EXPECT_FALSE(pal_decode(PalFormat::Png, png(2049, 1, 8, 2, many), MdLevels::Console, colours, problem));
    EXPECT_EQ(problem, ": more than 2048 different colours; not a palette (an indexed PNG gives its palette)");
    std::string just = row({0});
    for (int i = 0; i < 2048; ++i)
        just += row({i & 0xFF, i >> 8, 0});
    colours.clear();
    EXPECT_TRUE(pal_decode(PalFormat::Png, png(2048, 1, 8, 2, just), MdLevels::Console, colours, problem)) << problem;
    EXPECT_EQ(colours.size(), 2048U);
}

// An RGB picture of swatches, `across` tiles of 8 x 8 a row, tile t of the
// grey level levels[t]; `spoiled` sets one pixel of the last tile apart.
std::string rgb_swatches(std::size_t across, const std::vector<int> &levels, bool spoiled = false)
{
    // Rounded up to whole rows of tiles: 20 levels at 16 across give 2 rows and 32 tiles, at 3
    // across 7 rows and 21 tiles.
    const std::size_t rows = (levels.size() + across - 1) / across;
    std::string scanlines;
    for (std::size_t y = 0; y < 8 * rows; ++y) {
        scanlines += '\0';
        for (std::size_t x = 0; x < 8 * across; ++x) {
            const std::size_t tile = y / 8 * across + x / 8;
            // Tiles after the last level are black, which a reader cannot tell from a black
            // swatch.
            int v = tile < levels.size() ? levels[tile] : 0;
            // The bottom right pixel of the last tile changes by one level, 87 to 86, so that tile
            // is no longer of one colour and the picture no longer a set of swatches.
            if (spoiled && tile + 1 == levels.size() && x % 8 == 7 && y % 8 == 7)
                v ^= 1;
            scanlines += std::string(3, static_cast<char>(v));
        }
    }
    return png(static_cast<std::uint32_t>(8 * across), static_cast<std::uint32_t>(8 * rows), 8, 2, scanlines);
}

// One component is enough, because rgb_swatches writes the same value to all three.
std::vector<int> grey_levels(const std::vector<PalColour> &colours)
{
    std::vector<int> levels;
    for (const PalColour &c : colours)
        levels.push_back(c.rgb[0]);
    return levels;
}

// Swatches are read by position, duplicates kept in their slots and the
// last row's tiles past the colours read as the black they are; a picture
// that is not swatches of 8 x 8, at most 16 a row, gives its distinct colours.
TEST(PngRow, RgbSwatchesAreReadByPosition)
{
    // Has repeats side by side (32, 32), further apart (0, 255, 87), and at the end, so reading by
    // position and collecting distinct colours give clearly different lists.
    const std::vector<int> twenty = {0, 32, 32, 64, 0, 96, 128, 160, 192, 224, 255, 0, 32, 36, 52, 87, 0, 0, 255, 87};
    // What reading by position returns: the twenty levels, then a 0 for each black tile that fills
    // the last row, up to the number of tiles given.
    const auto padded = [&twenty](std::size_t size) {
        std::vector<int> levels = twenty;
        levels.resize(size, 0);
        return levels;
    };
    // The same levels in the order a scan first meets them, with the repeats left out: 12 of the
    // 20.
    const std::vector<int> distinct = {0, 32, 64, 96, 128, 160, 192, 224, 255, 36, 52, 87};
    std::vector<int> spoiled = distinct;
    // The spoiled pixel lies in the last scanline, after every other level has been met, so its 86
    // comes last.
    spoiled.push_back(86);
    struct Layout {
        std::size_t across;
        bool spoiled;
        std::vector<int> want;
    };
    // 16, 3 and 1 across are read by position and need 32, 21 and 20 tiles. 17 across is one more
    // than a row of swatches may have, and the spoiled picture has a tile of two colours, so both
    // fall back to the distinct colours.
    for (const Layout &layout : {Layout{16, false, padded(32)}, Layout{3, false, padded(21)},
                                 Layout{1, false, twenty}, Layout{17, false, distinct}, Layout{16, true, spoiled}}) {
        std::vector<PalColour> colours;
        std::string problem;
        ASSERT_TRUE(pal_decode(PalFormat::Png, rgb_swatches(layout.across, twenty, layout.spoiled), MdLevels::Console,
                               colours, problem))
            << problem;
        EXPECT_EQ(grey_levels(colours), layout.want) << layout.across << (layout.spoiled ? " spoiled" : "");
    }
}

} // namespace
