// palfit end to end: pictures written here as PNG, the built program run in
// a fresh folder, and its art read back and held to rescomp's rules.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "ciede2000_scorer.h"
#include "png_chunks.h"
#include "palformats.h"
#include "png_file.h"
#include "test_support.h"

namespace {

// Drives the palfit program as a child process and judges it by exit status, by the exact text on
// both streams and by the files it leaves. A TestPicture becomes PNG bytes through png_of, the
// fixture writes those into its scratch folder and runs the program there, and read_art with shown
// turns the result back into pixels to compare. The path run is PALFIT_BINARY, a macro the build
// has to define. Console colours are made by console from nine-bit numbers, and rebuild reads
// tiles, map and palette words without help from palfit's own code.
std::string palfit_binary() { return PALFIT_BINARY; }
// Brightness of the eight steps a console colour component can take, indexed by its 3-bit value.
// Both console and rebuild look colours up here, so a change moves the pictures drawn and the
// colours expected together.
const unsigned char kLevels[8] = {0, 52, 87, 116, 144, 172, 206, 255};

// Equality includes opacity, so two transparent pixels of different colour are unequal. For
// transparent pixels the tests therefore compare a < 128 and leave the colour alone.
struct Rgba {
    unsigned char r, g, b, a;
    bool operator==(const Rgba &o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
};

// A picture to write: RGBA pixels, or indices into a palette with opacities.
struct TestPicture {
    // The tests fill this struct by position in braces, so the order of the fields matters.
    // Nothing checks that width times height matches the length of pixels or indices; png_of reads
    // that many elements from whichever one it uses.
    int width = 0, height = 0;
    std::vector<Rgba> pixels;
    std::vector<unsigned char> indices;
    std::vector<Rgba> palette;
    bool trns = true;  // indexed: a tRNS chunk of the palette's opacities
};

// A PNG as its description lays it out: RGBA 8 bits, or indexed 8 bits with
// PLTE and tRNS; filter 0 on every row.
Bytes png_of(const TestPicture &p)
{
    // A palette, not the presence of indices, decides the format: with one entry or more the
    // picture is written as indexed and pixels is ignored.
    const bool indexed = !p.palette.empty();
    std::string ihdr, raw, plte, trns;
    put_be32(ihdr, static_cast<std::uint32_t>(p.width));
    put_be32(ihdr, static_cast<std::uint32_t>(p.height));
    // Braces choose the constructor from a list of characters, so the 8 is a byte holding the bit
    // depth and not a repeat count. With the two sizes this makes the 13 bytes of IHDR: depth,
    // colour type (3 indexed, 6 RGBA), then compression, filter and interlace at 0.
    ihdr += std::string{8, static_cast<char>(indexed ? 3 : 6), 0, 0, 0};
    for (int y = 0; y < p.height; ++y) {
        // PNG puts a filter byte before each row, so raw holds height * (1 + width * bytes a
        // pixel) bytes. An 8 x 8 RGBA picture gives 8 * 33 = 264.
        raw += '\0';
        for (int x = 0; x < p.width; ++x) {
            const std::size_t i = static_cast<std::size_t>(y * p.width + x);
            if (indexed) {
                raw += static_cast<char>(p.indices[i]);
            } else {
                const Rgba &c = p.pixels[i];
                raw += std::string{static_cast<char>(c.r), static_cast<char>(c.g), static_cast<char>(c.b),
                                   static_cast<char>(c.a)};
            }
        }
    }
    // For an RGBA picture the palette is empty and both strings stay empty. Opacities are gathered
    // even when trns is false; the choice to leave them out is made when the chunks are joined.
    for (const Rgba &c : p.palette) {
        plte += std::string{static_cast<char>(c.r), static_cast<char>(c.g), static_cast<char>(c.b)};
        trns += static_cast<char>(c.a);
    }
    // compressBound gives the largest size the packed data can have, and compress then overwrites
    // size with the length it really used. Without the resize below, IDAT would carry the unused
    // tail of the buffer as well.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string z(size, '\0');
    compress(reinterpret_cast<Bytef *>(&z[0]), &size, reinterpret_cast<const Bytef *>(raw.data()),
             static_cast<uLong>(raw.size()));
    z.resize(size);
    std::string file = "\x89PNG\r\n\x1a\n" + png_chunk("IHDR", ihdr);
    // PNG wants PLTE before tRNS and both before IDAT, so the order of these appends matters.
    if (indexed)
        file += png_chunk("PLTE", plte) + (p.trns ? png_chunk("tRNS", trns) : "");
    file += png_chunk("IDAT", z) + png_chunk("IEND", "");
    return Bytes(file.begin(), file.end());
}

// Bits 0 to 2 are red, 3 to 5 green and 6 to 8 blue. For 0x1D1 that is red 1, green 2 and blue 7,
// giving 52, 87, 255. Bits above the ninth are dropped, so 512 would be black again; callers keep
// their numbers below 512.
Rgba console(unsigned number) { return Rgba{kLevels[number & 7], kLevels[number >> 3 & 7], kLevels[number >> 6 & 7], 255}; }

// Tiles drawn from K hidden palettes of 15 console colours each, some
// pixels transparent.
TestPicture hidden_palettes(std::size_t k, int tiles_across, int tiles_down, unsigned seed)
{
    // A fixed seed draws the same picture on each run with one standard library. std::shuffle may
    // order things differently in another library, so tests should rest on how the picture is
    // built and not on particular colours in it.
    std::mt19937 random(seed);
    std::vector<unsigned> colours(512);
    for (unsigned c = 0; c < 512; ++c)
        colours[c] = c;
    // Palette n is the slice of 15 from n * 15 in the shuffled list. The slices do not overlap, so
    // no colour belongs to two hidden palettes; 512 colours give room for k up to 34.
    std::shuffle(colours.begin(), colours.end(), random);
    TestPicture p{tiles_across * 8, tiles_down * 8, {}, {}, {}};
    p.pixels.resize(static_cast<std::size_t>(p.width * p.height));
    for (int t = 0; t < tiles_across * tiles_down; ++t) {
        // The first k tiles take palettes 0 to k - 1 in turn, so each palette is used at least
        // once as long as there are k tiles or more. The later tiles pick at random.
        const std::size_t palette = static_cast<std::size_t>(t) < k ? static_cast<std::size_t>(t) : random() % k;
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) {
                // The tile's row and column are scaled to pixels before x and y are added. With 6
                // tiles across, tile 7 starts at row 8, column 8, which is 8 * 48 + 8 = 392.
                const std::size_t at = static_cast<std::size_t>((t / tiles_across * 8 + y) * p.width + t % tiles_across * 8 + x);
                // About one pixel in seven is transparent. Fifteen colours and not sixteen,
                // because entry 0 of a console palette is the transparent one.
                p.pixels[at] = random() % 7 == 0 ? Rgba{0, 0, 0, 0} : console(colours[palette * 15 + random() % 15]);
            }
    }
    return p;
}

// image is meaningful when read is true, so tests assert read before they look at a pixel.
struct Art {
    PngImage image;
    bool read = false;
};

Art read_art(const std::string &path)
{
    const Bytes bytes = read_bytes(path);
    Art art;
    std::string problem;
    art.read = png_decode(bytes.data(), bytes.size(), art.image, problem);
    return art;
}

// For indexed pictures. A tRNS chunk may be shorter than the palette, and entries past its end are
// opaque, hence the 255. The index itself is not checked against the palette, so the picture must
// have been decoded with indices that its palette holds.
Rgba shown(const PngImage &image, std::size_t i)
{
    const unsigned index = image.pixels[i];
    const PngRgb &c = image.palette[index];
    const unsigned char alpha = index < image.alpha.size() ? image.alpha[index] : 255;
    return Rgba{c.red, c.green, c.blue, alpha};
}

// Every tile of one block of 16, index 16p for transparent pixels alone,
// at most `palettes` blocks, 4 bits a pixel for one.
void expect_rescomp_art(const PngImage &image, std::size_t palettes)
{
    // An ASSERT in a helper returns from the helper and not from the test that called it, so the
    // caller's later lines still run after this fails.
    ASSERT_TRUE(image.indexed);
    EXPECT_LE(image.palette.size(), palettes * 16);
    // Palettes come in whole blocks of 16, so art of two palettes has 32 entries even where fewer
    // colours are in use.
    EXPECT_EQ(image.palette.size() % 16, 0U);
    // Whole tiles are visited; for a size that is no multiple of 8 the division would leave the
    // last columns or rows unvisited.
    for (int ty = 0; ty < image.height / 8; ++ty)
        for (int tx = 0; tx < image.width / 8; ++tx) {
            std::set<unsigned> blocks;
            for (int y = ty * 8; y < ty * 8 + 8; ++y)
                for (int x = tx * 8; x < tx * 8 + 8; ++x) {
                    const std::size_t i = static_cast<std::size_t>(y * image.width + x);
                    // Transparent pixels count towards the block too. In a tile drawn with 17 a
                    // transparent pixel has to be 16, since a 0 there would add block 0 and make
                    // two.
                    blocks.insert(image.pixels[i] / 16U);
                    // The comparison holds both ways: an index of 16p must be transparent, and an
                    // index that is not a multiple of 16 must be opaque.
                    EXPECT_EQ(image.pixels[i] % 16 == 0, shown(image, i).a < 128) << "pixel " << x << "," << y;
                }
            EXPECT_EQ(blocks.size(), 1U) << "tile " << tx << "," << ty;
        }
}

// GoogleTest makes a new fixture object for each test, so each test starts with its own folder.
// Within one test the folder is shared, and loops that reuse in.png and out.png overwrite what the
// last round left.
class PalfitRun : public ::testing::Test {
protected:
    // The scratch folder is the working folder of the child, which is why the tests pass bare file
    // names and can expect those same names in messages.
    RunResult run(const std::vector<std::string> &args) { return run_program(palfit_binary(), args, dir.path()); }
    void write(const std::string &name, const TestPicture &p) { write_bytes(dir.file(name), png_of(p)); }
    ScratchDir dir;
};

// --- Exact where the colours fit ------------------------------------------------

TEST_F(PalfitRun, TilesOfKHiddenPalettesComeBackExactInNoMoreThanK)
{
    // The seed changes with k, so each round draws a different picture of 48 x 32 pixels.
    for (std::size_t k = 1; k <= 4; ++k) {
        SCOPED_TRACE("K = " + std::to_string(k));
        const TestPicture source = hidden_palettes(k, 6, 4, static_cast<unsigned>(k));
        write("in.png", source);
        const RunResult r = run({"in.png", "out.png"});
        ASSERT_EQ(r.status, 0) << r.err;
        const Art art = read_art(dir.file("out.png"));
        ASSERT_TRUE(art.read);
        expect_rescomp_art(art.image, k);
        for (std::size_t i = 0; i < source.pixels.size(); ++i) {
            const Rgba out = shown(art.image, i);
            // The colour under a transparent pixel is left open; its opacity alone is held to the
            // source.
            if (source.pixels[i].a < 128)
                EXPECT_LT(out.a, 128);
            else
                EXPECT_TRUE(out == source.pixels[i]) << "pixel " << i;
        }
        // An equivalence, so it also demands more than one block for k from 2 up. The hidden
        // palettes share no colours, so their tiles together use more than 15 colours and one
        // palette cannot show them exactly.
        EXPECT_EQ(art.image.palette.size() <= 16, k == 1);
        EXPECT_EQ(run({"--check", "out.png"}).status, 0);
    }
}

TEST_F(PalfitRun, ReportsItsPalettesAndTheirTiles)
{
    // 0x1FF has all nine bits set, which is white and the word 0EEE.
    TestPicture p{16, 8, std::vector<Rgba>(128, console(0x1FF)), {}, {}};
    // Column 0 becomes transparent, which leaves 128 - 8 = 120 opaque pixels, the count in the
    // last line of the report. Column 9 is column 1 of the second tile and brings in red 7, the
    // word 000E.
    for (int y = 0; y < 8; ++y) {
        p.pixels[static_cast<std::size_t>(y * 16)] = Rgba{0, 0, 0, 0};
        p.pixels[static_cast<std::size_t>(y * 16 + 9)] = console(0x007);
    }
    // 250 >> 5 is 7 and 10 >> 5 is 0, so this pixel reads as the red already in the other tile and
    // the palette stays at two colours.
    p.pixels[3] = Rgba{250, 10, 10, 255};  // off the grid: read as 000E
    write("in.png", p);
    const RunResult r = run({"in.png", "out.png"});
    EXPECT_EQ(r.status, 0);
    // The notice about colours off the grid goes to standard error while the run still ends with 0
    // and the report goes to standard output.
    EXPECT_EQ(r.err, "palfit: in.png: 1 colour is on no console grid, read by its top 3 bits: #FA0A0A -> 0x000E\n");
    // The one pixel off the grid is the sole source of error: 1.1990 / 120 is 0.00999, printed as
    // a mean of 0.0100. It does not count as changed, because the output shows the colour it was
    // read as.
    EXPECT_EQ(r.out, "in.png: 16 x 8 pixels, 2 tiles, 1 palette, exact, fewest\n"
                     "palette 0: 2 colours, 2 tiles: 000E 0EEE\n"
                     "CIEDE2000: mean 0.0100, largest 1.1990; floor 0.0100, each pixel its nearest console colour\n"
                     "(a CIEDE2000 of about 1 is the smallest difference a person sees; 2 to 10 show at a glance)\n"
                     "pixels changed colour: 0 of 120 opaque\n");
}

// Art that already follows the rules comes back byte for byte.
TEST_F(PalfitRun, ItsOwnArtComesBackTheSame)
{
    // The first run makes art that follows the rules, and the second is given that art as its
    // input. The wording "kept as drawn" shows which path was taken; the equal bytes alone would
    // not tell it from a fresh fit.
    write("in.png", hidden_palettes(3, 5, 3, 11));
    ASSERT_EQ(run({"in.png", "once.png"}).status, 0);
    const RunResult again = run({"once.png", "twice.png"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find(", kept as drawn\n"), std::string::npos) << again.out;
    EXPECT_EQ(read_bytes(dir.file("twice.png")), read_bytes(dir.file("once.png")));
}

// Indexed art that rescomp takes but that has a transparent entry past 16p
// is fitted, not kept: kept, its transparent pixels would show.
TEST_F(PalfitRun, ArtWithATransparentEntryKeepsItsTransparentPixels)
{
    // Sixteen entries of the same red with all 64 pixels on entry 1. Entry 5 is then made
    // transparent and used by pixel 9 alone, so one pixel in the middle of the tile must come out
    // transparent.
    TestPicture p{8, 8, {}, std::vector<unsigned char>(64, 1), std::vector<Rgba>(16, console(0x007))};
    p.palette[0].a = 0;
    p.palette[5] = Rgba{0, 0, 0, 0};
    p.indices[9] = 5;
    write("in.png", p);
    const RunResult r = run({"in.png", "out.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    // A fitted palette lists the colours in use, so the repeated red entries shrink to one colour.
    // The 63 opaque pixels are the 64 less the pixel of entry 5.
    EXPECT_EQ(r.out, "in.png: 8 x 8 pixels, 1 tile, 1 palette, exact, fewest\n"
                     "palette 0: 1 colour, 1 tile: 000E\n"
                     "CIEDE2000: mean 0.0000, largest 0.0000; floor 0.0000, each pixel its nearest console colour\n"
                     "(a CIEDE2000 of about 1 is the smallest difference a person sees; 2 to 10 show at a glance)\n"
                     "pixels changed colour: 0 of 63 opaque\n");
    const Art art = read_art(dir.file("out.png"));
    ASSERT_TRUE(art.read);
    expect_rescomp_art(art.image, 1);
    EXPECT_LT(shown(art.image, 9).a, 128);
}

TEST_F(PalfitRun, PalettesOutAsColourWords)
{
    // Pixel 0 is green and the rest red, yet red is expected as entry 1 and green as entry 2, so
    // the expected order is not that of first appearance.
    TestPicture p{8, 8, std::vector<Rgba>(64, console(0x007)), {}, {}};
    p.pixels[0] = console(0x038);
    write("in.png", p);
    ASSERT_EQ(run({"--palette-out=pal.bin", "in.png", "out.png"}).status, 0);
    // Sixteen words of two bytes, high byte first, so entry n sits at bytes 2n and 2n + 1. Red as
    // entry 1 puts its 0E in byte 3, and the unused entries are expected to be 0.
    Bytes words(32, 0);
    words[3] = 0x0E;  // entry 1: 000E (red 7)
    words[4] = 0x00;
    words[5] = 0xE0;  // entry 2: 00E0 (green 7)
    EXPECT_EQ(read_bytes(dir.file("pal.bin")), words);
}

// The colour rule decides the words of colours off the grid: #1E0000 is 0
// by its top three bits and 1 by the nearest console level.
TEST_F(PalfitRun, ColoursAreReadByTheRule)
{
    write("in.png", TestPicture{8, 8, std::vector<Rgba>(64, Rgba{30, 0, 0, 255}), {}, {}});
    // make_pair turns the string literals into pointers. The pairs then share one type although
    // the literals differ in length, which the braced list needs for its type to be deduced.
    for (const auto &rule : {std::make_pair("--rule=truncate", 0x00), std::make_pair("--rule=nearest", 0x02),
                             std::make_pair("--truncate", 0x00)}) {
        SCOPED_TRACE(rule.first);
        const RunResult r = run({rule.first, "--palette-out=pal.bin", "in.png", "out.png"});
        ASSERT_EQ(r.status, 0) << r.err;
        const Bytes words = read_bytes(dir.file("pal.bin"));
        ASSERT_EQ(words.size(), 32U);
        // Byte 3 is the low byte of entry 1, where red sits in bits 1 to 3. Red 30 gives 30 >> 5 =
        // 0, so 0x00; by distance, 52 is 22 away and 0 is 30 away, so level 1 and 0x02.
        EXPECT_EQ(words[3], rule.second);
        // "Exact" is measured against the colours as the rule reads them, so a picture off the
        // grid can still be exact.
        EXPECT_NE(r.out.find(", exact, fewest\n"), std::string::npos);
    }
}

// A palette holds 15 opaque colours: a tile of 15 is kept exact, one of 16
// is fitted, still art that rescomp takes.
TEST_F(PalfitRun, ATileOfMoreThan15ColoursIsFitted)
{
    // 15 is the last count that fits one tile and 16 the first that does not; 40 is well past it.
    // A tile has 64 pixels, so all 40 colours really occur.
    for (const unsigned colours : {15U, 16U, 40U}) {
        SCOPED_TRACE(std::to_string(colours) + " colours");
        TestPicture p{16, 8, {}, {}, {}};
        // The left tile cycles through `colours` different numbers: the remainder is taken first,
        // then multiplied by 11, and 39 * 11 = 429 stays under 512, so no two fall together. The
        // right tile is one flat colour.
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 16; ++x)
                p.pixels.push_back(x < 8 ? console(static_cast<unsigned>(y * 8 + x) % colours * 11 % 512) : console(0x0C0));
        write("in.png", p);
        const RunResult r = run({"in.png", "out.png"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(colours <= 15 ? ", exact, fewest\n" : ", least error\n"), std::string::npos) << r.out;
        const Art art = read_art(dir.file("out.png"));
        ASSERT_TRUE(art.read);
        expect_rescomp_art(art.image, 4);
        // Holds palette indices, not colours, from the left tile: i % 16 < 8 picks the first eight
        // of the sixteen columns.
        std::set<unsigned> shown_colours;
        for (std::size_t i = 0; i < 128; ++i)
            if (i % 16 < 8)
                shown_colours.insert(art.image.pixels[i]);
        // With 16 or 40 colours the fit must still use all 15 entries; a fit that left entries
        // idle would pass the format checks and fail here.
        EXPECT_EQ(shown_colours.size(), std::min(colours, 15U));
        EXPECT_EQ(run({"--check", "out.png"}).status, 0);
    }
}

// Every count that --palettes allows is taken, and the art keeps to it.
TEST_F(PalfitRun, EachPaletteCountIsTaken)
{
    // The four hidden palettes share no colours, so the rounds with fewer palettes have to merge
    // them, while the last can keep them apart.
    write("in.png", hidden_palettes(4, 6, 4, 17));
    for (std::size_t n = 1; n <= 4; ++n) {
        SCOPED_TRACE(n);
        const RunResult r = run({"--palettes=" + std::to_string(n), "in.png", "out.png"});
        ASSERT_EQ(r.status, 0) << r.err;
        // The singular form has to be matched apart. The leading space keeps the count from
        // matching the tail of a longer number.
        EXPECT_NE(r.out.find(n == 1 ? " 1 palette, " : " " + std::to_string(n) + " palettes, "), std::string::npos) << r.out;
        const Art art = read_art(dir.file("out.png"));
        ASSERT_TRUE(art.read);
        expect_rescomp_art(art.image, n);
        // Stricter than the helper above, which allows fewer: here exactly n blocks must be
        // written.
        EXPECT_EQ(art.image.palette.size(), 16 * n);
    }
    EXPECT_EQ(run({"--palettes=0", "in.png", "out.png"}).status, 2);
}

// Opacity from alpha: 128 and up is opaque, below it transparent; the key
// by all three of its components.
TEST_F(PalfitRun, AlphaFrom128AndTheKeyByEachComponent)
{
    TestPicture p{8, 8, std::vector<Rgba>(64, console(0x007)), {}, {}};
    // 128 is the lowest opaque alpha and 127 the highest transparent one. Both pixels have the
    // same colour, so opacity alone separates them.
    p.pixels[1] = Rgba{0, 0, 255, 128};
    p.pixels[2] = Rgba{0, 0, 255, 127};
    p.pixels[3] = Rgba{0x12, 0xAB, 0x34, 255};  // the key
    p.pixels[4] = Rgba{0x12, 0xAC, 0x34, 255};  // its green one off
    // Together with the pixel before and the one after, this is one step off the key in green, red
    // or blue, so a comparison that skipped a component would make one of the three transparent.
    p.pixels[5] = Rgba{0x13, 0xAB, 0x34, 255};
    p.pixels[6] = Rgba{0x12, 0xAB, 0x35, 255};
    write("in.png", p);
    const RunResult r = run({"--key=#12AB34", "in.png", "out.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Art art = read_art(dir.file("out.png"));
    ASSERT_TRUE(art.read);
    // All eight pixels of row 0 are checked, so the plain ones around the special cases must stay
    // opaque too.
    for (std::size_t i = 0; i < 8; ++i)
        EXPECT_EQ(shown(art.image, i).a < 128, i == 2 || i == 3) << "pixel " << i;
    // The source pixel had alpha 128 and the output has 255: opacity is rounded to opaque, not
    // carried over.
    EXPECT_TRUE(shown(art.image, 1) == console(0x1C0));
}

// --- The least error ------------------------------------------------------------

double mean_difference(const TestPicture &source, const PngImage &art)
{
    // The mean CIEDE2000 over opaque source pixels, measured from the colours as drawn and not as
    // the rule reads them. The source must be an RGBA picture the size of the art, with at least
    // one opaque pixel, or the division is by zero.
    double sum = 0;
    int opaque = 0;
    for (std::size_t i = 0; i < source.pixels.size(); ++i) {
        if (source.pixels[i].a < 128)
            continue;
        const Rgba s = source.pixels[i], o = shown(art, i);
        sum += scorer::ciede2000(scorer::lab_of(s.r, s.g, s.b), scorer::lab_of(o.r, o.g, o.b));
        ++opaque;
    }
    return sum / opaque;
}

// The report's floor: each pixel at its nearest of the 512 console colours,
// as the formula measures, below the mean wherever the palettes cost.
TEST_F(PalfitRun, TheReportGivesTheFloorWithNoPaletteLimit)
{
    // Four colours off the grid, one flat tile each, so each tile weighs a quarter in the mean.
    const Rgba colours[] = {{30, 0, 0, 255}, {200, 120, 40, 255}, {90, 160, 230, 255}, {20, 240, 140, 255}};
    TestPicture p{32, 8, {}, {}, {}};
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 32; ++x)
            p.pixels.push_back(colours[x / 8]);
    write("in.png", p);
    double want = 0;
    for (const Rgba &c : colours) {
        // The expected floor comes from trying all 512 console colours with the scorer from the
        // test headers, so it does not lean on palfit's own search.
        double best = 1e9;
        for (unsigned n = 0; n < 512; ++n) {
            const Rgba o = console(n);
            best = std::min(best, scorer::ciede2000(scorer::lab_of(c.r, c.g, c.b), scorer::lab_of(o.r, o.g, o.b)));
        }
        want += best / 4;
    }
    const RunResult r = run({"in.png", "out.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::size_t at = r.out.find("; floor ");
    ASSERT_NE(at, std::string::npos) << r.out;
    // The 8 is the length of "; floor " and the 16 below that of "CIEDE2000: mean "; both must
    // follow if the wording of the report changes. stod stops at the first character that cannot
    // belong to the number.
    const double floor = std::stod(r.out.substr(at + 8));
    const double mean = std::stod(r.out.substr(r.out.find("CIEDE2000: mean ") + 16));
    // The report prints four decimals, so the comparison allows for rounding.
    EXPECT_NEAR(floor, want, 1e-3);
    // Shows that the colours chosen really lie off the grid; with a floor of 0 the next comparison
    // would say nothing.
    EXPECT_GT(floor, 0.5);
    EXPECT_GE(mean, floor);
    EXPECT_NE(r.out.find("\n(a CIEDE2000 of about 1 is the smallest difference a person sees; 2 to 10 show at a glance)\n"),
              std::string::npos);
}

// A field of true colour, too many colours a tile: every dither gives art
// that rescomp takes, each pixel of a console colour, near the source.
TEST_F(PalfitRun, TrueColourGivesArtForEveryDither)
{
    // Red rises across and green rises down, and blue is random from 128 to 191, so the 64 pixels
    // of a tile all differ in the source.
    TestPicture p{32, 24, {}, {}, {}};
    std::mt19937 random(3);
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x)
            p.pixels.push_back(Rgba{static_cast<unsigned char>(x * 8), static_cast<unsigned char>(y * 10),
                                    static_cast<unsigned char>(128 + random() % 64), 255});
    write("in.png", p);
    for (const char *dither : {"none", "ordered", "diffusion"}) {
        SCOPED_TRACE(dither);
        const RunResult r = run({std::string("--dither=") + dither, "in.png", "out.png"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(", least error\n"), std::string::npos);
        const Art art = read_art(dir.file("out.png"));
        ASSERT_TRUE(art.read);
        expect_rescomp_art(art.image, 4);
        // Goes over the whole palette, entry 0 and unused entries included, so no entry may hold a
        // value off the console levels.
        for (const PngRgb &c : art.image.palette)
            EXPECT_TRUE(std::count(kLevels, kLevels + 8, c.red) && std::count(kLevels, kLevels + 8, c.green) &&
                        std::count(kLevels, kLevels + 8, c.blue));
        EXPECT_EQ(run({"--check", "out.png"}).status, 0);
        // Dithering gives up accuracy in single pixels for a better average over an area, so its
        // bound for the mean of single pixels is looser.
        EXPECT_LT(mean_difference(p, art.image), std::string(dither) == "none" ? 5.0 : 8.0);
    }
}

// --- --check --------------------------------------------------------------------

TEST_F(PalfitRun, CheckListsEachKindOfFaultOnce)
{
    // Three tiles side by side, with 80 palette entries, five blocks, so that index 70 is valid in
    // the PNG and breaks the limit of 64 alone.
    TestPicture p{24, 8, {}, std::vector<unsigned char>(192, 1), std::vector<Rgba>(80, Rgba{0, 0, 0, 255})};
    p.palette[2] = Rgba{10, 20, 30, 255};
    p.palette[5].a = 0;
    p.indices[5] = 17;       // tile 0 mixes palettes 0 and 1
    // The picture is 24 wide, so 8 + 24 is column 8 of row 1, inside tile 1. Index 70 gives two
    // findings: 70 / 16 = 4 mixes palette 4 with palette 0, and it is past 63.
    p.indices[8 + 24] = 70;  // past 63, in tile 1, of palette 4
    p.indices[9 + 24] = 16;  // entry 0 of palettes 1 and 2 in tile 1
    p.indices[10 + 24] = 32;
    p.indices[16] = 0;       // entry 0 beside palette 0: no fault
    p.indices[17] = 5;       // tRNS makes it transparent; rescomp shows it
    p.indices[18] = 2;       // colour 2 is on no grid
    write("bad.png", p);
    const RunResult r = run({"--check", "bad.png"});
    // Faults make the status 1 and are listed on standard output, with standard error empty, so a
    // picture with faults can be told from a failed read.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    // One line a kind, with a count of tiles. The kind with two tiles names both, and the
    // coordinates are given in tiles and then in pixels, so tile 2,0 is pixel 16,0.
    EXPECT_EQ(r.out, "bad.png: 2 tiles mix palettes in their opaque pixels: tile 0,0 (pixel 0,0): palettes 0 and 1; "
                     "tile 1,0 (pixel 8,0): palettes 0 and 4\n"
                     "bad.png: 1 tile mixes palettes in its pixels of entry 0: tile 1,0 (pixel 8,0): entry 0 of palettes 1 "
                     "and 2\n"
                     "bad.png: 1 tile holds an index past 63: tile 1,0 (pixel 8,0): index 70\n"
                     "bad.png: 1 tile holds an entry that tRNS makes transparent and rescomp shows opaque: tile 2,0 "
                     "(pixel 16,0): index 5\n"
                     "bad.png: note: 1 colour in use on no grid, which rescomp takes by their top 3 bits: colour 2 "
                     "#0A141E\n");
}

// Art as SGDK's samples draw it: no tRNS, entry 0 of palette 0 a backdrop
// colour in tiles whose other pixels are of palette 1. rescomp takes it;
// so does --check, and palfit keeps it index for index, entry 0 its colour.
TEST_F(PalfitRun, EntryZeroIsTransparentAsRescompTakesIt)
{
    // Both tiles are drawn with entry 17, and each third pixel from 0 is then set to entry 0 of
    // the other palette. That is 43 pixels, which leaves the 85 opaque ones of the report.
    TestPicture p{16, 8, {}, std::vector<unsigned char>(128, 17), std::vector<Rgba>(32, console(0x038))};
    p.trns = false;
    // The two entries 0 get different colours, so the words written later show whether each
    // palette kept its own.
    p.palette[0] = console(0x1C0);   // the backdrop: 0E00
    p.palette[16] = console(0x007);  // 000E
    for (std::size_t i = 0; i < 128; i += 3)
        p.indices[i] = 0;
    write("sgdk.png", p);
    const RunResult check = run({"--check", "sgdk.png"});
    EXPECT_EQ(check.status, 0) << check.out;
    // A picture that passes prints nothing at all.
    EXPECT_EQ(check.out, "");
    const RunResult r = run({"--palette-out=pal.bin", "sgdk.png", "out.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Tiles are counted by their opaque pixels, so palette 0 has none although its entry 0 is in
    // use. Art that is kept lists all 15 entries, repeated colours included, unlike a fitted
    // palette.
    EXPECT_EQ(r.out, "sgdk.png: 16 x 8 pixels, 2 tiles, 2 palettes, kept as drawn\n"
                     "palette 0: 15 colours, 0 tiles: 00E0 00E0 00E0 00E0 00E0 00E0 00E0 00E0 00E0 00E0 00E0 00E0 00E0 00E0 "
                     "00E0\n"
                     "palette 1: 15 colours, 2 tiles: 00E0 00E0 00E0 00E0 00E0 00E0 00E0 00E0 00E0 00E0 00E0 00E0 00E0 00E0 "
                     "00E0\n"
                     "CIEDE2000: mean 0.0000, largest 0.0000; floor 0.0000, each pixel its nearest console colour\n"
                     "(a CIEDE2000 of about 1 is the smallest difference a person sees; 2 to 10 show at a glance)\n"
                     "pixels changed colour: 0 of 85 opaque\n");
    const Art art = read_art(dir.file("out.png"));
    ASSERT_TRUE(art.read);
    EXPECT_EQ(art.image.pixels, p.indices);
    // The input had no tRNS chunk, yet the output must mark entry 0 as transparent.
    for (std::size_t i = 0; i < 128; ++i)
        EXPECT_EQ(shown(art.image, i).a < 128, i % 3 == 0) << "pixel " << i;
    const Bytes words = read_bytes(dir.file("pal.bin"));
    ASSERT_EQ(words.size(), 64U);
    // Bytes are joined high byte first. Blue 7 is the word 0E00, and entry 16 starts at byte 2 *
    // 16 = 32, checked below.
    EXPECT_EQ(words[0] << 8 | words[1], 0x0E00) << "entry 0 keeps the backdrop colour";
    EXPECT_TRUE((Rgba{art.image.palette[0].red, art.image.palette[0].green, art.image.palette[0].blue, 255}) ==
                console(0x1C0));
    EXPECT_EQ(words[32] << 8 | words[33], 0x000E);
    // Fitted, because an index is past 63, entry 0 keeps the backdrop too.
    TestPicture past = p;
    // resize adds entries 32 to 79 and leaves the first 32 as they were, so index 65 exists in the
    // palette while being past 63. That one pixel rules out keeping the art as drawn.
    past.palette.resize(80, console(0x038));
    past.indices[1] = 65;
    write("past.png", past);
    ASSERT_EQ(run({"--palette-out=past.bin", "past.png", "out.png"}).status, 0);
    const Bytes past_words = read_bytes(dir.file("past.bin"));
    ASSERT_GE(past_words.size(), 2U);
    EXPECT_EQ(past_words[0] << 8 | past_words[1], 0x0E00) << "entry 0 keeps the backdrop colour";
    // Drawn otherwise, entry 0 shows by its opacity: here opaque, and fitted.
    const RunResult opaque = run({"--opaque-zero", "sgdk.png", "out.png"});
    ASSERT_EQ(opaque.status, 0) << opaque.err;
    // With --opaque-zero the 43 pixels of entry 0 count as opaque as well, so all 128 do.
    EXPECT_NE(opaque.out.find("pixels changed colour: 0 of 128 opaque\n"), std::string::npos) << opaque.out;
    const Art fitted = read_art(dir.file("out.png"));
    ASSERT_TRUE(fitted.read);
    // The blue and the green now fit in one palette, since no pixel is transparent and the split
    // of the source is not kept.
    expect_rescomp_art(fitted.image, 1);
    for (std::size_t i = 0; i < 128; ++i)
        EXPECT_TRUE(shown(fitted.image, i) == (i % 3 == 0 ? console(0x1C0) : console(0x038))) << "pixel " << i;
}

// Two hex digits make one byte, so "0E00" gives 0x0E, 0x00. A last single digit is ignored, empty
// text gives no bytes, and stoi throws on a pair that does not start as a number.
std::string bytes_of_hex(const std::string &hex)
{
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// SGDK's own pictures' palettes, each entry drawn as a tile: what rescomp
// takes is kept as drawn, and the words palfit writes are rescomp's, entry
// 0 of each palette included.
TEST_F(PalfitRun, SgdkPalettesAreKeptAsRescompTakesThem)
{
    const std::string tsv = std::string(ZELVORIN_SOURCE_DIR) + "/../shared/peers/sgdk-rescomp-palettes.tsv";
    std::ifstream in(tsv);
    // FAIL and GTEST_SKIP both return from the test. A missing table is thus an error in CI and a
    // visible skip elsewhere, and never a pass with nothing read.
    if (!in.good()) {
        if (running_in_ci())
            FAIL() << tsv << " is needed in CI";
        GTEST_SKIP() << tsv << " is not here";
    }
    std::string line;
    std::size_t pictures = 0, kept = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> c;
        std::istringstream fields(line);
        // Fields are split at tabs. The test uses the first as the name, the third as PLTE, the
        // fourth as tRNS and the fifth as the expected words, the last three in hex.
        for (std::string f; std::getline(fields, f, '\t');)
            c.push_back(f);
        // getline yields no field after a final tab, so a line whose last column is empty comes
        // out short. The padding lets c[2] to c[4] be read regardless.
        c.resize(5);
        SCOPED_TRACE(c[0]);
        ++pictures;
        const std::string plte = bytes_of_hex(c[2]), trns = bytes_of_hex(c[3]), rescomp = bytes_of_hex(c[4]);
        // At most 64 entries are drawn, the most that four palettes hold. The palette itself is
        // written whole, with the entries past 64 unused.
        const std::size_t entries = std::min<std::size_t>(plte.size() / 3, 64);
        TestPicture p{static_cast<int>(8 * entries), 8, {}, {}, {}};
        // tRNS may stop before the palette does, and the remaining entries are opaque.
        for (std::size_t e = 0; e < plte.size() / 3; ++e)
            p.palette.push_back(Rgba{static_cast<unsigned char>(plte[3 * e]), static_cast<unsigned char>(plte[3 * e + 1]),
                                     static_cast<unsigned char>(plte[3 * e + 2]),
                                     e < trns.size() ? static_cast<unsigned char>(trns[e]) : static_cast<unsigned char>(255)});
        // With no opacities in the table the chunk is left out altogether, so the picture
        // exercises the rule that entry 0 is transparent by its place.
        p.trns = !trns.empty();
        for (int y = 0; y < 8; ++y)
            for (std::size_t x = 0; x < 8 * entries; ++x)
                p.indices.push_back(static_cast<unsigned char>(x / 8));
        write("in.png", p);
        // Looks for a transparent entry among those drawn that is not the first of its block. Such
        // art is a fault for --check and is fitted, not kept. The lambda finds the entry's number
        // from its address, which works because a vector's elements lie side by side.
        const bool see_through = std::any_of(p.palette.begin(), p.palette.begin() + static_cast<std::ptrdiff_t>(entries),
                                             [&p](const Rgba &e) { return &e - &p.palette[0] != 0 && (&e - &p.palette[0]) % 16 != 0 && e.a < 128; });
        EXPECT_EQ(run({"--check", "in.png"}).status, see_through ? 1 : 0);
        const RunResult r = run({"--palette-out=pal.bin", "in.png", "out.png"});
        ASSERT_EQ(r.status, 0) << r.err;
        // Fitted art has its palettes made anew, so there are no words to compare; that the run
        // succeeded is all that is asked of it.
        if (see_through)
            continue;
        ++kept;
        EXPECT_NE(r.out.find(", kept as drawn\n"), std::string::npos) << r.out;
        const Bytes words = read_bytes(dir.file("pal.bin"));
        // The two lists may differ in length, so the part they have in common is compared, at most
        // two bytes for each entry drawn.
        const std::size_t both = std::min({words.size(), rescomp.size(), 2 * entries});
        EXPECT_EQ(std::string(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(both)), rescomp.substr(0, both));
    }
    // Ties the test to the table: adding or removing a picture there means changing this number.
    EXPECT_EQ(pictures, 95U);
    // Pictures that skip the comparison do not reach kept, so this stops the test from passing
    // with next to nothing compared.
    EXPECT_GT(kept, 80U);
}

// SPRITE takes one palette for the whole sprite: art of two palettes is an
// IMAGE, not a SPRITE; fitted --for=sprite, it comes in one palette.
TEST_F(PalfitRun, ForSpriteChecksAndFitsOnePalette)
{
    // Entry 1 is red and entry 17 is made green, so the two tiles differ in palette and in colour,
    // and each tile by itself keeps to one palette.
    TestPicture p{16, 8, {}, std::vector<unsigned char>(128, 1), std::vector<Rgba>(32, console(0x007))};
    p.palette[0].a = 0;
    p.palette[16].a = 0;
    p.palette[17] = console(0x038);
    for (std::size_t y = 0; y < 8; ++y)
        for (std::size_t x = 8; x < 16; ++x)
            p.indices[y * 16 + x] = 17;
    p.indices[0] = 0;
    write("two.png", p);
    EXPECT_EQ(run({"--check", "two.png"}).status, 0);
    EXPECT_EQ(run({"--check", "--for=tileset", "two.png"}).status, 0);
    const RunResult sprite = run({"--check", "--for=sprite", "two.png"});
    EXPECT_EQ(sprite.status, 1);
    // The sprite's first tile sets the palette, and the other tile is reported against it.
    EXPECT_EQ(sprite.out, "two.png: 1 tile uses another palette than the sprite's first: tile 1,0 (pixel 8,0): palette 1, not 0\n");
    const RunResult r = run({"--for=sprite", "two.png", "out.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    // rfind with position 0 can match at the start alone, so this reads as "begins with". Two
    // colours fit one palette, so the fit loses nothing.
    EXPECT_EQ(r.out.rfind("two.png: 16 x 8 pixels, 2 tiles, 1 palette, exact", 0), 0U) << r.out;
    const Art art = read_art(dir.file("out.png"));
    ASSERT_TRUE(art.read);
    expect_rescomp_art(art.image, 1);
    EXPECT_EQ(run({"--check", "--for=sprite", "out.png"}).status, 0);
    EXPECT_EQ(run({"--for=ship", "two.png", "out.png"}).err,
              "palfit: invalid --for 'ship': use image, sprite or tileset\nTry 'palfit --help'.\n");
}

// An RGB picture gets the verdict on its colours: whether, read by the
// rule, they fit the kind's palettes as they are.
TEST_F(PalfitRun, CheckOfAnRgbPictureJudgesItsColours)
{
    // Two hidden palettes with no colours in common hold more than 15 colours together, so the
    // picture passes as an image with four palettes and fails as a sprite with one.
    TestPicture fits = hidden_palettes(2, 3, 2, 7);
    write("fits.png", fits);
    const RunResult ok = run({"--check", "fits.png"});
    EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
    EXPECT_EQ(ok.out, "");
    const RunResult sprite = run({"--check", "--for=sprite", "fits.png"});
    EXPECT_EQ(sprite.status, 1);
    EXPECT_EQ(sprite.out, "fits.png: its colours, read by the rule, do not fit in 1 palette of 15 colours a tile; palfit "
                          "fits them\n");
    // One tile of 64 different colours: 63 * 7 = 441 stays under 512, so none repeats. More
    // palettes cannot help, since a tile draws from one.
    TestPicture many{8, 8, {}, {}, {}};
    for (unsigned i = 0; i < 64; ++i)
        many.pixels.push_back(console(i * 7 % 512));
    write("many.png", many);
    const RunResult r = run({"--check", "many.png"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "many.png: its colours, read by the rule, do not fit in 4 palettes of 15 colours a tile; palfit "
                     "fits them\n");
}

#ifndef _WIN32
// A run whose peak memory is measured: the child's own resource usage.
struct MeasuredRun {
    // Stays at -1 when the child could not be started or waited for, or when a signal ended it.
    int status = -1;
    std::string out, err;
    long peak_kib = 0;
};

// Runs palfit by hand with fork, execv and wait4 in place of run_program, because wait4 also
// returns the resource usage of that one child. Both streams go to files in cwd, which stay there
// afterwards.
MeasuredRun run_measured(const std::vector<std::string> &args, const std::string &cwd)
{
    const std::string out_path = cwd + "/measured.out", err_path = cwd + "/measured.err";
    // words owns the text that argv points into, so it must not change once the pointers are
    // taken. All of this is built before the fork, which leaves the child with little more than
    // system calls to make.
    std::vector<std::string> words{palfit_binary()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(&w[0]);
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        // The files are opened before chdir, so a relative cwd would still name the right place.
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // 126 tells a failed setup from 127 for a failed execv. _exit ends the child at once,
        // without flushing output buffers copied from the test process or running its exit
        // handlers.
        if (in < 0 || out < 0 || err < 0 || chdir(cwd.c_str()) != 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
            dup2(err, 2) < 0)
            _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    MeasuredRun run;
    int status = 0;
    struct rusage usage {};
    // The usage comes from this wait alone, so earlier and larger children do not raise the
    // figure. The streams are read after it, once the child has finished writing.
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid)
        return run;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Linux gives ru_maxrss in KiB, the unit that the limits in the tests are written in.
    run.peak_kib = usage.ru_maxrss;
    const Bytes out = read_bytes(out_path), err = read_bytes(err_path);
    run.out.assign(out.begin(), out.end());
    run.err.assign(err.begin(), err.end());
    return run;
}

// Counts newline characters, so text after the last newline would not count as a line.
std::size_t lines_of(const std::string &text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// 4096 x 4096 pixels, every tile mixing palettes through one pixel: one
// line of the kind, and memory of a few bytes a pixel, not a line a pixel.
TEST_F(PalfitRun, CheckOfAHugePictureIsOneLineInBoundedMemory)
{
    constexpr int side = 4096;
    // std::size_t{side} makes the product a size_t: 4096 * 4096 = 16,777,216 pixels.
    TestPicture p{side, side, {}, std::vector<unsigned char>(std::size_t{side} * side, 1), std::vector<Rgba>(32, console(7))};
    p.palette[0].a = 0;
    p.palette[16].a = 0;
    // Sets the top left pixel of each tile to palette 1 while the others stay in palette 0. That
    // makes 512 * 512 = 262,144 tiles with a fault, the count expected in the message.
    for (std::size_t y = 0; y < side; y += 8)
        for (std::size_t x = 0; x < side; x += 8)
            p.indices[y * side + x] = 17;
    write("big.png", p);
    const MeasuredRun r = run_measured({"--check", "big.png"}, dir.path());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(lines_of(r.out), 1U) << r.out.substr(0, 400);
    EXPECT_EQ(r.out.rfind("big.png: 262144 tiles mix palettes in their opaque pixels: tile 0,0 (pixel 0,0): palettes 0 and 1; ", 0), 0U)
        << r.out.substr(0, 400);
    // 512 MiB over 16,777,216 pixels is 32 bytes a pixel for the whole process; the fit further
    // down is allowed 64.
    EXPECT_LT(r.peak_kib, 512L * 1024) << "peak memory in KiB";
    // Entry 0 in every pixel, with no tRNS, as art is drawn for rescomp.
    write("zero.png", TestPicture{side, side, {}, std::vector<unsigned char>(std::size_t{side} * side, 0),
                                  std::vector<Rgba>(16, console(0))});
    const MeasuredRun zero = run_measured({"--check", "zero.png"}, dir.path());
    EXPECT_EQ(zero.status, 0);
    EXPECT_EQ(lines_of(zero.out), 0U) << zero.out.substr(0, 400);
    EXPECT_LT(zero.peak_kib, 512L * 1024) << "peak memory in KiB";
    const MeasuredRun fit = run_measured({"big.png", "out.png"}, dir.path());
    EXPECT_EQ(fit.status, 0) << fit.err;
    EXPECT_LT(fit.peak_kib, 1024L * 1024) << "peak memory in KiB";
}
#endif

// --pad makes a picture larger: past the limit of a picture read, refused
// before anything of that size is made.
TEST_F(PalfitRun, PaddingObeysTheLimitOfAPictureRead)
{
    // 4097 x 4095 is one pixel short of 4096 x 4096 and 16777216 x 1 is the same number of pixels,
    // so it is the padding that takes both past the limit. The second also shows how far a thin
    // picture grows: from 1 row to 8.
    const struct {
        int width, height;
        const char *padded;
    } cases[] = {{4097, 4095, "4104 x 4096"}, {16777216, 1, "16777216 x 8"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.padded);
        write("big.png", TestPicture{c.width, c.height, {},
                                     std::vector<unsigned char>(static_cast<std::size_t>(c.width) * c.height, 1),
                                     std::vector<Rgba>(2, console(7))});
        const RunResult r = run({"--pad", "big.png", "out.png"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "palfit: big.png padded to " + std::string(c.padded) +
                             " pixels is past the 64 MiB that are read\n");
        EXPECT_EQ(regular_files(dir.path()).count("out.png"), 0U);
    }
}

// --- Tiles, map and preview ------------------------------------------------------

// Tiles drawn from five patterns of entries, each laid flipped or not and
// through one of two palettes, as art that is kept as drawn.
struct PatternArt {
    // The two sets give the number of distinct tiles to expect: patterns when flipped copies are
    // shared, laid when they are not.
    TestPicture picture;
    std::set<std::size_t> patterns;                  // the patterns used
    std::set<std::pair<std::size_t, unsigned>> laid;  // and their flips
};

PatternArt pattern_art(unsigned seed)
{
    std::mt19937 random(seed);
    unsigned char patterns[5][64];
    // Each pattern is 64 random entries, so a match with its own or another's mirror image is
    // vanishingly unlikely. A symmetrical pattern would look the same under two flips, and laid
    // would then count more tiles than there are.
    for (auto &pattern : patterns)
        for (unsigned char &e : pattern)
            e = static_cast<unsigned char>(random() % 16);
    PatternArt art;
    TestPicture &p = art.picture;
    p = TestPicture{48, 32, {}, std::vector<unsigned char>(48 * 32), {}};
    // Entry 0 of each block is transparent and the others get colours of their own: 37 is odd, so
    // c * 37 % 512 gives no repeats for 32 entries.
    for (unsigned c = 0; c < 32; ++c)
        p.palette.push_back(c % 16 == 0 ? Rgba{0, 0, 0, 0} : console(c * 37 % 512));
    for (std::size_t t = 0; t < 24; ++t) {
        const std::size_t b = random() % 5;
        const unsigned flip = random() % 4, palette = random() % 2;
        art.patterns.insert(b);
        art.laid.insert({b, flip});
        for (std::size_t y = 0; y < 8; ++y)
            for (std::size_t x = 0; x < 8; ++x) {
                // Bit 1 of flip mirrors top to bottom and bit 0 left to right, by reading the
                // pattern from the far end: for flip 1, x = 0 takes entry 7 of the row.
                const unsigned e = patterns[b][((flip & 2U) ? 7 - y : y) * 8 + ((flip & 1U) ? 7 - x : x)];
                // The palette is added on top of the entry, so one pattern in two palettes still
                // has the same tile data and differs in its map word alone.
                p.indices[(t / 6 * 8 + y) * 48 + t % 6 * 8 + x] = static_cast<unsigned char>(16 * palette + e);
            }
    }
    return art;
}

// The console's own reading of tiles, a map and palettes, from the VDP's
// published layout: a map word holds the palette (bits 14-13), the flips
// (12 vertical, 11 horizontal) and the tile index (10-0); a tile is 32
// bytes, 4 bytes a row, the left pixel in the high nibble; a colour word
// is 0000 BBB0 GGG0 RRR0.
struct Rebuilt {
    std::vector<unsigned> index;  // 16 p + entry a pixel
    std::vector<Rgba> colour;     // opaque pixels; alpha 0 for entry 0
};

Rebuilt rebuild(const Bytes &tiles, const Bytes &map, const Bytes &words, int width, int height, unsigned base)
{
    Rebuilt out;
    out.index.resize(static_cast<std::size_t>(width * height));
    out.colour.resize(out.index.size());
    for (int ty = 0; ty < height / 8; ++ty)
        for (int tx = 0; tx < width / 8; ++tx) {
            const std::size_t at = 2 * static_cast<std::size_t>(ty * (width / 8) + tx);
            // Words are stored high byte first. The at calls throw on a file that is too short, so
            // a truncated output fails the test instead of being read past its end.
            const unsigned word = static_cast<unsigned>(map.at(at) << 8 | map.at(at + 1));
            EXPECT_EQ(word >> 15, 0U) << "priority";
            const unsigned palette = word >> 13 & 3, vflip = word >> 12 & 1, hflip = word >> 11 & 1;
            // The map counts from --tile-base, while the tile file starts at 0. An index below the
            // base wraps round to a huge number, which at rejects below.
            const std::size_t tile = (word & 0x7FF) - base;
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x) {
                    const int sx = hflip ? 7 - x : x, sy = vflip ? 7 - y : y;
                    // Two pixels share a byte. For tile 2, row 3, column 5 that is byte 2 * 32 + 3
                    // * 4 + 2 = 78, and column 5 is odd, so its low nibble.
                    const unsigned byte = tiles.at(tile * 32 + static_cast<std::size_t>(sy * 4 + sx / 2));
                    const unsigned entry = sx % 2 == 0 ? byte >> 4 : byte & 0xF;
                    const std::size_t i = static_cast<std::size_t>((ty * 8 + y) * width + tx * 8 + x);
                    out.index[i] = 16 * palette + entry;
                    const std::size_t w = 2 * (16 * palette + entry);
                    const unsigned c = static_cast<unsigned>(words.at(w) << 8 | words.at(w + 1));
                    // Each component has three bits with an empty bit under them, hence the shifts
                    // of 1, 5 and 9: 0x0E00 >> 9 is 7, full blue.
                    out.colour[i] = entry == 0 ? Rgba{0, 0, 0, 0}
                                               : Rgba{kLevels[c >> 1 & 7], kLevels[c >> 5 & 7], kLevels[c >> 9 & 7], 255};
                }
        }
    return out;
}

TEST_F(PalfitRun, TilesMapAndPalettesRebuildTheArt)
{
    const PatternArt drawn = pattern_art(21);
    write("in.png", drawn.picture);
    for (const bool flips : {true, false}) {
        SCOPED_TRACE(flips ? "flips" : "--no-flip");
        std::vector<std::string> args{"--tiles=tiles.bin", "--map=map.bin", "--palette-out=pal.bin", "--tile-base=100",
                                      "--preview=preview.png", "in.png", "out.png"};
        // Goes in at the front to stay among the options, ahead of the two file names.
        if (!flips)
            args.insert(args.begin(), "--no-flip");
        const RunResult r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(", kept as drawn\n"), std::string::npos) << r.out;
        // The report counts each tile under the palette of its opaque pixels.
        std::size_t of_palette[2] = {0, 0};
        // Works out each tile's palette from its first opaque pixel and then breaks, so a tile is
        // counted once. One opaque pixel is enough, as pattern_art draws a whole tile from one
        // palette.
        for (std::size_t t = 0; t < 24; ++t)
            for (std::size_t i = 0; i < 64; ++i) {
                const unsigned index = drawn.picture.indices[(t / 6 * 8 + i / 8) * 48 + t % 6 * 8 + i % 8];
                if (index % 16 != 0) {
                    ++of_palette[index / 16];
                    break;
                }
            }
        for (std::size_t p = 0; p < 2; ++p)
            EXPECT_NE(r.out.find("palette " + std::to_string(p) + ": 15 colours, " + std::to_string(of_palette[p]) + " tiles:"),
                      std::string::npos)
                << r.out;
        const Bytes tiles = read_bytes(dir.file("tiles.bin")), map = read_bytes(dir.file("map.bin"));
        // A tile takes 32 bytes, 64 pixels at 4 bits. With flips allowed, mirrored copies share
        // one; with --no-flip each pattern and flip that occurs needs its own.
        EXPECT_EQ(tiles.size(), 32 * (flips ? drawn.patterns.size() : drawn.laid.size()));
        ASSERT_EQ(map.size(), 2U * 24);
        const Art art = read_art(dir.file("out.png"));
        ASSERT_TRUE(art.read);
        // The last argument has to match the --tile-base given above, or the tiles looked up are
        // the wrong ones.
        const Rebuilt rebuilt = rebuild(tiles, map, read_bytes(dir.file("pal.bin")), 48, 32, 100);
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < rebuilt.index.size(); ++i) {
            const Rgba out = shown(art.image, i);
            // For a transparent pixel any entry 0 will do, whichever block the picture wrote it
            // from. An opaque pixel must agree in block, entry and colour.
            const bool same = rebuilt.index[i] % 16 == 0 ? art.image.pixels[i] % 16 == 0 && out.a < 128
                                                         : rebuilt.index[i] == art.image.pixels[i] && out == rebuilt.colour[i];
            wrong += same ? 0 : 1;
        }
        EXPECT_EQ(wrong, 0U);
        // The preview: each opaque pixel's colour, the backdrop elsewhere.
        const Bytes preview = read_bytes(dir.file("preview.png"));
        PngImage seen;
        std::string problem;
        ASSERT_TRUE(png_decode(preview.data(), preview.size(), seen, problem)) << problem;
        ASSERT_FALSE(seen.indexed);
        // The preview is RGB, three bytes a pixel, so pixels holds 3 * 48 * 32 values here and not
        // one index a pixel.
        ASSERT_EQ(seen.pixels.size(), 3U * 48 * 32);
        std::size_t off = 0;
        for (std::size_t i = 0; i < rebuilt.index.size(); ++i) {
            // No --key is given in this run, and the backdrop expected is then black.
            const Rgba want = rebuilt.index[i] % 16 == 0 ? Rgba{0, 0, 0, 255} : rebuilt.colour[i];
            off += Rgba{seen.pixels[3 * i], seen.pixels[3 * i + 1], seen.pixels[3 * i + 2], 255} == want ? 0 : 1;
        }
        EXPECT_EQ(off, 0U);
    }
}

// The preview at the levels asked for: linear ones, round(c * 255 / 7).
TEST_F(PalfitRun, PreviewAtTheLevelsAskedFor)
{
    TestPicture p{8, 8, std::vector<Rgba>(64, console(0x1D1)), {}, {}};  // red 1, green 2, blue 7
    p.pixels[0] = Rgba{0, 0, 0, 0};
    write("in.png", p);
    // Pixel 0 is already transparent by its alpha, so the key serves here to set the backdrop
    // colour.
    ASSERT_EQ(run({"--levels=linear", "--key=#102030", "--preview=seen.png", "in.png", "out.png"}).status, 0);
    const Bytes bytes = read_bytes(dir.file("seen.png"));
    PngImage seen;
    std::string problem;
    ASSERT_TRUE(png_decode(bytes.data(), bytes.size(), seen, problem)) << problem;
    ASSERT_EQ(seen.pixels.size(), 3U * 64);
    // Values 3 to 5 are the second pixel, the first opaque one. Levels 1, 2 and 7 give 36.4, 72.9
    // and 255, rounded to 36, 73 and 255; the default levels would give 52, 87 and 255.
    EXPECT_EQ(std::vector<unsigned>(seen.pixels.begin() + 3, seen.pixels.begin() + 6), (std::vector<unsigned>{36, 73, 255}));
    // The backdrop: the key's colour, by the rule (0x102030: 0, 1, 1).
    EXPECT_EQ(std::vector<unsigned>(seen.pixels.begin(), seen.pixels.begin() + 3), (std::vector<unsigned>{0, 36, 36}));
}

// Least-error art too: the map and tiles show exactly the output picture.
TEST_F(PalfitRun, TilesAndMapOfFittedArt)
{
    TestPicture p{32, 24, {}, {}, {}};
    std::mt19937 random(9);
    // About one pixel in nine is transparent; the others take the low eight bits of a random
    // number for each component, far more colours in a tile than a palette holds.
    for (int i = 0; i < 32 * 24; ++i)
        p.pixels.push_back(random() % 9 == 0 ? Rgba{0, 0, 0, 0}
                                             : Rgba{static_cast<unsigned char>(random()), static_cast<unsigned char>(random()),
                                                    static_cast<unsigned char>(random()), 255});
    write("in.png", p);
    const RunResult r = run({"--tiles=t.bin", "--map=m.bin", "--palette-out=p.bin", "in.png", "out.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Art art = read_art(dir.file("out.png"));
    ASSERT_TRUE(art.read);
    const Rebuilt rebuilt =
        rebuild(read_bytes(dir.file("t.bin")), read_bytes(dir.file("m.bin")), read_bytes(dir.file("p.bin")), 32, 24, 0);
    // Compares whole indices, so transparent pixels must also lie in the block that their tile's
    // map word names.
    EXPECT_EQ(rebuilt.index, std::vector<unsigned>(art.image.pixels.begin(), art.image.pixels.end()));
}

// A map word holds indices up to 2047: past it, the run fails, naming how
// many tiles there are, and writes nothing.
TEST_F(PalfitRun, TileIndicesPast2047AreRefused)
{
    const PatternArt drawn = pattern_art(21);
    write("in.png", drawn.picture);
    // The highest base at which the last tile still gets index 2047. With five patterns that is
    // 2043, for tiles 2043 to 2047.
    const unsigned last = static_cast<unsigned>(2048 - drawn.patterns.size());
    ASSERT_EQ(run({"--tiles=t.bin", "--map=m.bin", "--tile-base=" + std::to_string(last), "in.png", "out.png"}).status, 0);
    const Bytes map = read_bytes(dir.file("m.bin"));
    unsigned highest = 0;
    // Masks off palette and flip bits, leaving the tile index. Reaching exactly 2047 shows that
    // the base was applied and the limit itself is usable.
    for (std::size_t i = 0; i < map.size(); i += 2)
        highest = std::max(highest, static_cast<unsigned>((map[i] << 8 | map[i + 1]) & 0x7FF));
    EXPECT_EQ(highest, 2047U);
    // A second folder, because the run above has already left its outputs in the fixture's one and
    // the count of files below would not show that nothing was written.
    ScratchDir fresh;
    write_bytes(fresh.file("in.png"), png_of(drawn.picture));
    // One higher, and with --map alone: the limit applies although no tile file is asked for.
    const RunResult r = run_program(palfit_binary(), {"--map=m.bin", "--tile-base=" + std::to_string(last + 1), "in.png", "out.png"},
                                    fresh.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "palfit: in.png: " + std::to_string(drawn.patterns.size()) + " tiles from index " +
                         std::to_string(last + 1) + " go past 2047, the last index a map word holds\n");
    EXPECT_EQ(regular_files(fresh.path()).size(), 1U);
    // A base past 2047 can be refused from the option itself, as a usage message, with no count of
    // tiles in it.
    EXPECT_EQ(run({"--tile-base=2048", "in.png", "out.png"}).err,
              "palfit: invalid --tile-base '2048': from 0 to 2047\nTry 'palfit --help'.\n");
}

// --- Usage and failures ---------------------------------------------------------

struct RefusalCase {
    // Also becomes part of the test's name, so it must be unique in the table and made of letters,
    // digits and underscores.
    const char *name;
    std::vector<std::string> args;
    // 2 for a mistake in how the program was called, 1 for a file that could not be read or used.
    int status;
    std::string err;
};

// GoogleTest finds this by argument type, so it has to stay in the namespace of RefusalCase.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

class PalfitRefusal : public ::testing::TestWithParam<RefusalCase> {};

std::string usage(const std::string &problem) { return "palfit: " + problem + "\nTry 'palfit --help'.\n"; }

TEST_P(PalfitRefusal, SaysWhyAndWritesNothing)
{
    const RefusalCase &c = GetParam();
    ScratchDir dir;
    // The same set of files is made for each case, and a case uses the few it names. This one is
    // 12 wide, not a multiple of 8.
    write_bytes(dir.file("odd.png"), png_of(TestPicture{12, 8, std::vector<Rgba>(96, Rgba{9, 9, 9, 255}), {}, {}}));
    write_bytes(dir.file("in.png"), png_of(TestPicture{8, 8, std::vector<Rgba>(64, Rgba{9, 9, 9, 255}), {}, {}}));
    write_bytes(dir.file("garbage.png"), Bytes{'n', 'o', 't', ' ', 'a', ' ', 'P', 'N', 'G'});
    Bytes cut = png_of(TestPicture{8, 8, std::vector<Rgba>(64, Rgba{9, 9, 9, 255}), {}, {}});
    // IEND takes the last 12 bytes, so dropping 30 removes it and reaches into the IDAT chunk.
    cut.resize(cut.size() - 30);
    write_bytes(dir.file("cut.png"), cut);
    write_bytes(dir.file("empty.png"), Bytes{});
    ASSERT_EQ(make_folder(dir.file("out")), 0);
    ASSERT_EQ(make_folder(dir.file("sub")), 0);
    write_bytes(dir.file("sub/in.png"), png_of(TestPicture{8, 8, std::vector<Rgba>(64, Rgba{9, 9, 9, 255}), {}, {}}));
    // Compared again after the run, names and contents both, so a new file as well as a changed
    // input shows up.
    const std::map<std::string, Bytes> before = regular_files(dir.path());
    const RunResult r = run_program(palfit_binary(), c.args, dir.path());
    EXPECT_EQ(r.status, c.status);
    // How the cut is described depends on where decoding stops, so that case fixes the start of
    // the message and the others the whole text.
    if (std::string(c.name) != "cut")
        EXPECT_EQ(r.err, c.err);
    else
        EXPECT_EQ(r.err.rfind(c.err, 0), 0U) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(regular_files(dir.path()), before);
    EXPECT_TRUE(regular_files(dir.file("out")).empty());
}

// Each row gives the test's name, the arguments, the exit status and the text expected on standard
// error. A row can use the files that the test body makes; none.png is deliberately not among
// them. The lambda at the end names the tests after their rows.
INSTANTIATE_TEST_SUITE_P(
    Cases, PalfitRefusal,
    ::testing::Values(
        RefusalCase{"no_operands", {}, 2, usage("no PICTURE and OUTPUT given")},
        RefusalCase{"no_output", {"in.png"}, 2, usage("no OUTPUT given")},
        RefusalCase{"no_folder", {"in.png", "out.png", "x"}, 2,
                    usage("with several pictures the last argument is the folder for their art: make the folder 'x' "
                          "first (mkdir x)")},
        RefusalCase{"not_whole_tiles", {"odd.png", "out.png"}, 2,
                    usage("odd.png is 12 x 8 pixels: the width and the height must be multiples of 8 (--pad adds "
                          "transparent pixels)")},
        RefusalCase{"one_of_several_not_whole_tiles", {"in.png", "odd.png", "out"}, 2,
                    usage("odd.png is 12 x 8 pixels: the width and the height must be multiples of 8 (--pad adds "
                          "transparent pixels)")},
        RefusalCase{"same_names_in_a_folder_named_with_its_slash", {"in.png", "sub/in.png", "out/"}, 2,
                    usage("'in.png' and 'sub/in.png' have the same name: their art would both be out/in.png; rename one")},
        RefusalCase{"five_palettes", {"--palettes=5", "in.png", "out.png"}, 2, usage("invalid --palettes '5': from 1 to 4")},
        RefusalCase{"no_such_dither", {"--dither=random", "in.png", "out.png"}, 2,
                    usage("invalid --dither 'random': use none, ordered or diffusion")},
        RefusalCase{"bad_key", {"--key=red", "in.png", "out.png"}, 2, usage("invalid --key 'red': a colour as #RRGGBB")},
        RefusalCase{"palette_out_unknown", {"--palette-out=pal.xyz", "in.png", "out.png"}, 2,
                    usage("cannot tell the format of 'pal.xyz' from its name")},
        RefusalCase{"missing", {"none.png", "out.png"}, 1, "palfit: cannot open none.png: No such file or directory\n"},
        RefusalCase{"garbage", {"garbage.png", "out.png"}, 1, "palfit: garbage.png: not a PNG picture: no PNG signature\n"},
        RefusalCase{"empty", {"empty.png", "out.png"}, 1, "palfit: empty.png: not a PNG picture: no PNG signature\n"},
        RefusalCase{"cut", {"cut.png", "out.png"}, 1, "palfit: cut.png: "},
        RefusalCase{"empty_output", {"in.png", ""}, 2, usage("an empty name for OUTPUT")},
        RefusalCase{"empty_picture", {"", "out.png"}, 2, usage("an empty name for PICTURE")},
        RefusalCase{"empty_tiles", {"--tiles=", "in.png", "out.png"}, 2, usage("an empty name for --tiles")},
        RefusalCase{"empty_palette_out", {"--palette-out=", "in.png", "out.png"}, 2,
                    usage("an empty name for --palette-out")},
        RefusalCase{"palette_out_to_stdout_unnamed", {"--palette-out=-", "in.png", "out.png"}, 2,
                    usage("--palette-out=- has no name to tell its format by: give it with --palette-format")},
        RefusalCase{"no_such_palette_format", {"--palette-format=xyz", "--palette-out=-", "in.png", "out.png"}, 2,
                    usage("invalid --palette-format 'xyz': use " + pal_format_names())},
        RefusalCase{"check_of_missing", {"--check", "none.png"}, 1,
                    "palfit: cannot open none.png: No such file or directory\n"},
        RefusalCase{"check_of_garbage", {"--check", "garbage.png"}, 1,
                    "palfit: garbage.png: not a PNG picture: no PNG signature\n"},
        RefusalCase{"check_of_a_folder", {"--check", "."}, 1, "palfit: cannot read .: Is a directory\n"}),
    [](const ::testing::TestParamInfo<RefusalCase> &info) { return std::string(info.param.name); });

// A grey or RGB PNG of `depth` bits a sample with a tRNS colour key:
// samples a pixel (one for grey, three for RGB), filter 0 on every row.
Bytes keyed_png(int width, int height, int depth, bool grey, const std::vector<std::uint16_t> &samples,
                const std::vector<std::uint16_t> &key)
{
    std::string ihdr, raw, trns;
    put_be32(ihdr, static_cast<std::uint32_t>(width));
    put_be32(ihdr, static_cast<std::uint32_t>(height));
    // Colour type 0 is grey and 2 is RGB, the two that can carry a tRNS colour key without a
    // palette.
    ihdr += std::string{static_cast<char>(depth), static_cast<char>(grey ? 0 : 2), 0, 0, 0};
    const std::size_t per_pixel = grey ? 1 : 3;
    for (int y = 0; y < height; ++y) {
        raw += '\0';
        for (std::size_t i = 0; i < static_cast<std::size_t>(width) * per_pixel; ++i) {
            // samples is one flat list, row by row with the components of a pixel side by side,
            // and must hold width * height * per_pixel values.
            const std::uint16_t v = samples[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * per_pixel + i];
            // PNG stores 16-bit samples high byte first; at 8 bits the low byte alone is written.
            if (depth == 16)
                raw += static_cast<char>(v >> 8);
            raw += static_cast<char>(v & 0xFF);
        }
    }
    // The key takes two bytes a sample at either depth, so the 8-bit grey key 0x24 is stored as 00
    // 24.
    for (std::uint16_t v : key)
        trns += std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string z(size, '\0');
    compress(reinterpret_cast<Bytef *>(&z[0]), &size, reinterpret_cast<const Bytef *>(raw.data()),
             static_cast<uLong>(raw.size()));
    z.resize(size);
    const std::string file = "\x89PNG\r\n\x1a\n" + png_chunk("IHDR", ihdr) + png_chunk("tRNS", trns) +
                             png_chunk("IDAT", z) + png_chunk("IEND", "");
    return Bytes(file.begin(), file.end());
}

// The tRNS key of an RGB or grey PNG: its pixels are transparent, compared
// in the picture's own depth (a 16-bit sample one off the key stays).
TEST_F(PalfitRun, TheColourKeyOfAPngIsTransparent)
{
    const struct {
        const char *name;
        int depth;
        bool grey;
        // In the 16-bit cases key and near have the same high bytes, so a reader that cut the
        // samples to 8 bits before comparing would make near transparent too.
        std::vector<std::uint16_t> shown, key, near;
    } cases[] = {{"rgb8", 8, false, {0, 0, 0xE0}, {0xFF, 0, 0xFF}, {0xFE, 0, 0xFF}},
                 {"rgb16", 16, false, {0, 0, 0xE0E0}, {0x1234, 0x5678, 0x9ABC}, {0x1235, 0x5678, 0x9ABC}},
                 {"grey8", 8, true, {0xFF}, {0x24}, {0x25}},
                 {"grey16", 16, true, {0xFFFF}, {0x2424}, {0x2425}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint16_t> samples;
        for (int i = 0; i < 64; ++i) {
            // Pixels 1, 5, 9 and so on carry the key, 16 in all, which leaves the 48 opaque pixels
            // of the report. Pixel 2 alone is the near miss.
            const std::vector<std::uint16_t> &pixel = i % 4 == 1 ? c.key : i == 2 ? c.near : c.shown;
            samples.insert(samples.end(), pixel.begin(), pixel.end());
        }
        write_bytes(dir.file("in.png"), keyed_png(8, 8, c.depth, c.grey, samples, c.key));
        const RunResult r = run({"in.png", "out.png"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("pixels changed colour: 0 of 48 opaque\n"), std::string::npos) << r.out;
        const Art art = read_art(dir.file("out.png"));
        ASSERT_TRUE(art.read);
        for (std::size_t i = 0; i < 64; ++i)
            EXPECT_EQ(shown(art.image, i).a < 128, i % 4 == 1) << "pixel " << i;
#ifndef _WIN32  // Pillow runs in a child process (fork).
        // Debian's own reader takes the same pixels for transparent; this
        // Pillow drops the key of 16-bit pictures, so at 8 bits alone.
        if (c.depth != 8)
            continue;
        const std::string python = "/usr/bin/python3";
        // Both the interpreter and the Pillow import have to work before the comparison is worth
        // running.
        const bool usable = access(python.c_str(), X_OK) == 0 &&
                            run_program(python, {"-c", "import PIL.Image"}, "/").status == 0;
        REQUIRE_HELPER(usable, "Pillow (Debian's python3-pil)");
        // The script prints one letter a pixel, t below 128 and o from there up, the same limit as
        // the tests use; print adds the newline expected at the end.
        const RunResult pil = run_program(
            python, {"-c", "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1]).convert('RGBA')\n"
                           "print(''.join('t' if a < 128 else 'o' for a in im.getchannel('A').getdata()))",
                     "in.png"},
            dir.path());
        ASSERT_EQ(pil.status, 0) << pil.err;
        std::string want;
        for (int i = 0; i < 64; ++i)
            want += i % 4 == 1 ? 't' : 'o';
        EXPECT_EQ(pil.out, want + "\n");
#endif
    }
}

// No output replaces the picture of the run, by its name, another
// spelling, another link or standard input; refused before anything is written.
TEST_F(PalfitRun, NoOutputReplacesThePicture)
{
    write("hero.png", hidden_palettes(2, 2, 2, 3));
    const Bytes hero = read_bytes(dir.file("hero.png"));
#ifndef _WIN32
    // A hard link is another name for the same file, so comparing paths as text would not reveal
    // that link.png is the picture.
    ASSERT_EQ(link(dir.file("hero.png").c_str(), dir.file("link.png").c_str()), 0);
#endif
    // replaced is the output's name as typed, which the message must repeat, ./ included.
    // stdin_path matters for the case whose PICTURE is -, where the file is reached through
    // standard input.
    const struct {
        std::vector<std::string> args;
        const char *replaced;
        std::string stdin_path;
    } cases[] = {
        {{"--palette-out=hero.png", "hero.png", "art.png"}, "hero.png", "/dev/null"},
        {{"--palette-out=./hero.png", "hero.png", "art.png"}, "./hero.png", "/dev/null"},
        {{"hero.png", "hero.png"}, "hero.png", "/dev/null"},
        {{"--tiles=hero.png", "hero.png", "art.png"}, "hero.png", "/dev/null"},
        {{"--preview=hero.png", "hero.png", "art.png"}, "hero.png", "/dev/null"},
#ifndef _WIN32
        {{"hero.png", "link.png"}, "link.png", "/dev/null"},
        {{"-", "hero.png"}, "hero.png", dir.file("hero.png")},
#endif
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const RunResult r = run_program(palfit_binary(), c.args, dir.path(), c.stdin_path);
        EXPECT_EQ(r.status, 1);
        // The PICTURE is the argument before the last in each case, whatever options come first.
        const std::string input = c.args[c.args.size() - 2];
        EXPECT_EQ(r.err, "palfit: cannot write " + std::string(c.replaced) + ": it is the PICTURE " + input +
                             ", an input of this run, so nothing was written\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_bytes(dir.file("hero.png")), hero);
        // art.png would have been a harmless output by itself, but one refused output stops the
        // whole run.
        EXPECT_EQ(regular_files(dir.path()).count("art.png"), 0U);
    }
}

// The art and its palettes land together: with --palette-out unwritable,
// the art already there is not replaced either, and no temporary is left.
TEST_F(PalfitRun, OutputsLandTogetherOrNotAtAll)
{
    write("in.png", hidden_palettes(2, 2, 2, 4));
    write_bytes(dir.file("out.png"), Bytes{'o', 'l', 'd'});
    // The folder nowhere does not exist, so the palettes cannot be written, while the tiles and
    // the art could have been.
    const RunResult r = run({"--palette-out=nowhere/pal.bin", "--tiles=tiles.bin", "in.png", "out.png"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("palfit: cannot write nowhere/pal.bin: ", 0), 0U) << r.err;
    EXPECT_EQ(r.out, "");
    const std::map<std::string, Bytes> files = regular_files(dir.path());
    // A tiles.bin or a leftover temporary file would raise the count.
    EXPECT_EQ(files.size(), 2U) << "only in.png and out.png";
    EXPECT_EQ(files.at("out.png"), (Bytes{'o', 'l', 'd'}));
    // Palettes on standard output in the format named: data alone there.
    const RunResult piped = run({"--palette-out=-", "--palette-format=hex", "in.png", "out.png"});
    // The format is named on the command line here and taken from the file name pal.hex in the
    // next run; both must yield the same bytes.
    ASSERT_EQ(piped.status, 0) << piped.err;
    ASSERT_EQ(run({"--palette-out=pal.hex", "in.png", "again.png"}).status, 0);
    const Bytes hex = read_bytes(dir.file("pal.hex"));
    EXPECT_EQ(piped.out, std::string(hex.begin(), hex.end()));
    // With data on standard output the report moves to standard error.
    EXPECT_EQ(piped.err.rfind("in.png: 16 x 16 pixels, 4 tiles, 2 palettes, exact", 0), 0U) << piped.err;
    EXPECT_EQ(read_bytes(dir.file("out.png")), read_bytes(dir.file("again.png")));
}

TEST_F(PalfitRun, PadAndKeyMakeTransparentPixels)
{
    // 12 x 6 has to grow on both sides to reach 16 x 8.
    TestPicture p{12, 6, std::vector<Rgba>(72, console(0x1C0)), {}, {}};
    p.pixels[0] = Rgba{255, 0, 255, 255};
    write("in.png", p);
    ASSERT_EQ(run({"--pad", "--key=#FF00FF", "in.png", "out.png"}).status, 0);
    const Art art = read_art(dir.file("out.png"));
    ASSERT_TRUE(art.read);
    ASSERT_EQ(art.image.width, 16);
    ASSERT_EQ(art.image.height, 8);
    expect_rescomp_art(art.image, 1);
    // Pixel 0 is the one of the key's colour. The two below are column 12 of row 0 and column 0 of
    // row 7, so padding is added at the right and at the bottom and the drawing keeps its place.
    EXPECT_LT(shown(art.image, 0).a, 128);
    EXPECT_LT(shown(art.image, 12).a, 128) << "padding";
    EXPECT_LT(shown(art.image, 16 * 7).a, 128) << "padding";
    EXPECT_TRUE(shown(art.image, 1) == console(0x1C0));
}

TEST_F(PalfitRun, StandardInputAndOutput)
{
    const TestPicture p = hidden_palettes(2, 2, 2, 5);
    // A - stands for standard input as PICTURE and for standard output as OUTPUT.
    const RunResult piped = run_program_piped(palfit_binary(), {"-", "-"}, dir.path(), png_of(p));
    ASSERT_EQ(piped.status, 0) << piped.err;
    // The report names the picture as it was given, here -, and goes to standard error because the
    // art is on standard output.
    EXPECT_EQ(piped.err.rfind("-: 16 x 16 pixels, 4 tiles, 2 palettes, exact", 0), 0U) << piped.err;
    write("in.png", p);
    ASSERT_EQ(run({"in.png", "out.png"}).status, 0);
    // The same picture by way of files must give the same bytes, so nothing else may be mixed into
    // the art on standard output.
    EXPECT_EQ(Bytes(piped.out.begin(), piped.out.end()), read_bytes(dir.file("out.png")));
}

} // namespace
