// palfit on several pictures at once, end to end: one set of palettes for
// all, each art in a folder under its picture's name.
#include <gtest/gtest.h>


#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ciede2000_scorer.h"
#include "png_chunks.h"
#include "png_file.h"
#include "test_support.h"

namespace {

std::string palfit_binary() { return PALFIT_BINARY; }
// The brightness a channel shows at each of its eight console steps, darkest first. The steps are
// uneven, so tests that expect an exact fit must draw their pictures with these very bytes.
const unsigned char kLevels[8] = {0, 52, 87, 116, 144, 172, 206, 255};

struct Rgba {
    unsigned char r, g, b, a;
};

struct Rgbas {
    int width = 0, height = 0;
    std::vector<Rgba> pixels;
    // Pixels lie row by row from the top. Nothing checks x and y, so the caller keeps them within
    // width and height.
    Rgba &at(int x, int y) { return pixels[static_cast<std::size_t>(y * width + x)]; }
    const Rgba &at(int x, int y) const { return pixels[static_cast<std::size_t>(y * width + x)]; }
};

// An RGBA PNG of 8 bits a channel, filter 0 on every row.
Bytes png_of(const Rgbas &p)
{
    std::string rgba;
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            const Rgba &c = p.at(x, y);
            // An initializer list keeps a zero byte like any other, where a C string would end at
            // it. Its braces refuse to narrow unsigned char to char, hence the casts.
            rgba += std::string{static_cast<char>(c.r), static_cast<char>(c.g), static_cast<char>(c.b), static_cast<char>(c.a)};
        }
    const std::string file = rgba_png(static_cast<std::uint32_t>(p.width), static_cast<std::uint32_t>(p.height), rgba);
    return Bytes(file.begin(), file.end());
}

// Three bits a channel, red lowest: 0x007 is full red, 0x038 full green, 0x1C0 full blue and 0x1FF
// white. Bits above the ninth are masked away. The result is opaque; a test that wants a
// transparent pixel clears `a` afterwards.
Rgba console(unsigned number) { return Rgba{kLevels[number & 7], kLevels[number >> 3 & 7], kLevels[number >> 6 & 7], 255}; }

Rgbas filled(int width, int height, Rgba c) { return Rgbas{width, height, std::vector<Rgba>(static_cast<std::size_t>(width * height), c)}; }

// Tiles of the console colours `colours` (a palette of 15 from every 15),
// each tile from one palette of them, one pixel in 7 transparent.
Rgbas from_palettes(int width, int height, const std::vector<unsigned> &colours, unsigned seed)
{
    // The raw generator is used without a library distribution, so a seed gives the same picture
    // under every standard library. Adding, dropping or moving a draw changes everything drawn
    // after it.
    std::mt19937 random(seed);
    // Starting transparent means a skipped pixel needs no write. It also leaves transparent any
    // columns or rows past the last whole tile.
    Rgbas p = filled(width, height, Rgba{0, 0, 0, 0});
    for (int ty = 0; ty < height / 8; ++ty)
        for (int tx = 0; tx < width / 8; ++tx) {
            // `colours` must hold at least 15 entries, or this divides by zero; entries past the
            // last full 15 are never picked. With 30 colours the palette is 0 or 1, and palette 1
            // takes entries 15 to 29.
            const std::size_t palette = random() % (colours.size() / 15);
            for (int y = ty * 8; y < ty * 8 + 8; ++y)
                for (int x = tx * 8; x < tx * 8 + 8; ++x)
                    if (random() % 7 != 0)
                        p.at(x, y) = console(colours[palette * 15 + random() % 15]);
        }
    return p;
}

// True colour: a gradient of its own, and noise.
Rgbas true_colour(int width, int height, unsigned seed)
{
    std::mt19937 random(seed);
    Rgbas p = filled(width, height, Rgba{0, 0, 0, 255});
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // The draw becomes an int before 20 is taken off, since an unsigned subtraction would
            // wrap for draws below 20. The noise runs from -20 to 20, and the clamp keeps a base
            // near 0 or 255 from wrapping in the cast.
            const auto value = [&](int base) { return static_cast<unsigned char>(std::clamp(base + static_cast<int>(random() % 41) - 20, 0, 255)); };
            // Braces evaluate left to right, so red, green and blue take their draws in a fixed
            // order; the arguments of a function call would not promise that. Blue has one base
            // for the whole picture: seed 1 gives 60, seed 5 gives 300 % 256 = 44.
            p.at(x, y) = Rgba{value(x * 255 / width), value(y * 255 / height), value(static_cast<int>(seed * 60 % 256)), 255};
        }
    return p;
}

bool same_colours(const PngImage &one, const PngImage &two)
{
    // std::equal gets both ends of both palettes, so palettes of different lengths are unequal and
    // neither is read past its end. Order counts too: the same colours in other slots do not
    // match.
    return one.alpha == two.alpha &&
           std::equal(one.palette.begin(), one.palette.end(), two.palette.begin(), two.palette.end(),
                      [](const PngRgb &x, const PngRgb &y) { return x.red == y.red && x.green == y.green && x.blue == y.blue; });
}

PngImage decoded(const Bytes &bytes)
{
    PngImage image;
    std::string problem;
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns one. After a failed decode the caller still gets an image and the test
    // goes on, already marked as failed.
    EXPECT_TRUE(png_decode(bytes.data(), bytes.size(), image, problem)) << problem;
    return image;
}

// Pictures one under the other from the left, `gap` rows between two,
// transparent around them.
Rgbas stacked(const std::vector<Rgbas> &pictures, int gap = 0)
{
    // Starting at minus one gap cancels the gap that the loop adds after the last picture. Two
    // pictures of 16 rows with a gap of 8 give -8 + 24 + 24 = 40 rows.
    int width = 0, height = -gap;
    for (const Rgbas &p : pictures) {
        width = std::max(width, p.width);
        height += p.height + gap;
    }
    Rgbas all = filled(width, height, Rgba{0, 0, 0, 0});
    int top = 0;
    for (const Rgbas &p : pictures) {
        for (int y = 0; y < p.height; ++y)
            for (int x = 0; x < p.width; ++x)
                all.at(x, top + y) = p.at(x, y);
        top += p.height + gap;
    }
    return all;
}

// The CIEDE2000 between each opaque source pixel and the art's colour for it.
struct Score {
    double sum = 0;
    std::size_t pixels = 0;
    void add(const Rgbas &source, const PngImage &art)
    {
        // These guard the lookups below, which need palette indexes and equal sizes. A failed
        // ASSERT leaves only add(): the calling test runs on with this picture missing from the
        // sum, which is one reason to compare `pixels` before the means.
        ASSERT_TRUE(art.indexed);
        ASSERT_EQ(art.width, source.width);
        ASSERT_EQ(art.height, source.height);
        for (int y = 0; y < source.height; ++y)
            for (int x = 0; x < source.width; ++x) {
                const Rgba &from = source.at(x, y);
                // The tests count alpha below 128 as transparent. Such pixels have no colour to be
                // judged by, and skipping them also drops the padding that stacked() puts beside
                // narrower pictures.
                if (from.a < 128)
                    continue;
                const PngRgb &to = art.palette[art.pixels[static_cast<std::size_t>(y * art.width + x)]];
                sum += scorer::ciede2000(scorer::lab_of(from.r, from.g, from.b), scorer::lab_of(to.red, to.green, to.blue));
                ++pixels;
            }
    }
    // Needs at least one opaque pixel added; with none it is 0 / 0, which is not a number and
    // fails any comparison.
    double mean() const { return sum / static_cast<double>(pixels); }
};

class PalfitPictures : public ::testing::Test {
protected:
    // palfit refuses several pictures when the folder for their art does not exist, so it is made
    // before each test.
    void SetUp() override { ASSERT_EQ(make_folder(dir.file("out")), 0); }
    RunResult run(const std::vector<std::string> &args) { return run_program(palfit_binary(), args, dir.path()); }
    void write(const std::string &name, const Rgbas &p) { write_bytes(dir.file(name), png_of(p)); }
    std::map<std::string, Bytes> out() const { return regular_files(dir.file("out")); }
    // GoogleTest builds a new fixture for each test, so no test sees the files of another. Names
    // given to run() and write() are relative to this folder.
    ScratchDir dir;
};

TEST_F(PalfitPictures, OnePaletteSetForAllAndALineAPicture)
{
    // Four colours over three pictures: `a` is red and green, b blue, and `c` red over white. Red
    // is in both `a` and `c` but must be counted once, and no single picture holds the whole
    // palette.
    Rgbas a = filled(16, 8, console(0x007));
    for (int y = 0; y < 8; ++y)
        for (int x = 8; x < 16; ++x)
            a.at(x, y) = console(0x038);
    // One transparent pixel makes the report say 127 opaque pixels for 16 x 8 = 128, and lets the
    // test see index 0 in the art.
    a.at(0, 0).a = 0;
    Rgbas c = filled(8, 16, console(0x007));
    for (int y = 8; y < 16; ++y)
        for (int x = 0; x < 8; ++x)
            c.at(x, y) = console(0x1FF);
    write("a.png", a);
    ASSERT_EQ(make_folder(dir.file("frames")), 0);
    // The art takes only the last part of the picture's name: this one comes out as out/b.png,
    // while the report keeps frames/b.png.
    write("frames/b.png", filled(8, 8, console(0x1C0)));
    write("c.png", c);
    const RunResult r = run({"--palette-out=pal.bin", "a.png", "frames/b.png", "c.png", "out"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "3 pictures, 5 tiles, 1 palette, exact, fewest\n"
                     "palette 0: 4 colours, 5 tiles: 000E 00E0 0E00 0EEE\n"
                     "a.png: 16 x 8 pixels, 2 tiles; CIEDE2000: mean 0.0000, largest 0.0000; floor 0.0000; pixels "
                     "changed colour: 0 of 127 opaque\n"
                     "frames/b.png: 8 x 8 pixels, 1 tile; CIEDE2000: mean 0.0000, largest 0.0000; floor 0.0000; pixels "
                     "changed colour: 0 of 64 opaque\n"
                     "c.png: 8 x 16 pixels, 2 tiles; CIEDE2000: mean 0.0000, largest 0.0000; floor 0.0000; pixels "
                     "changed colour: 0 of 128 opaque\n"
                     "(a CIEDE2000 of about 1 is the smallest difference a person sees; 2 to 10 show at a glance)\n");
    const std::map<std::string, Bytes> files = out();
    ASSERT_EQ(files.size(), 3U);
    // Two bytes a colour, high byte first: 0x00, 0x0E is the 000E of the report. Slot 0 is the
    // transparent one and stays zero, the four colours follow, and zeros fill the 16 slots, hence
    // 32 bytes.
    Bytes words = {0, 0, 0x00, 0x0E, 0x00, 0xE0, 0x0E, 0x00, 0x0E, 0xEE};
    words.resize(32, 0);
    EXPECT_EQ(read_bytes(dir.file("pal.bin")), words);
    // Each art is its picture alone, on the same palette; again together,
    // they are kept as drawn, byte for byte.
    const PngImage art_a = decoded(files.at("a.png")), art_c = decoded(files.at("c.png"));
    EXPECT_EQ(art_a.width, 16);
    EXPECT_EQ(art_a.height, 8);
    EXPECT_EQ(art_c.height, 16);
    // Indexes follow the reported order of the palette: 0 transparent, 1 red, 2 green, 3 blue, 4
    // white. Picture `a` therefore skips 3 and `c` skips 2 and 3, which shows that the palette is
    // not packed anew for each picture. Pixel 8 * 8 of `c` is the first of its ninth row, where
    // white starts.
    EXPECT_EQ(art_a.pixels[0], 0);
    EXPECT_EQ(art_a.pixels[1], 1);
    EXPECT_EQ(art_a.pixels[8], 2);
    EXPECT_EQ(art_c.pixels[8 * 8], 4);
    EXPECT_EQ(decoded(files.at("b.png")).pixels, std::vector<unsigned char>(64, 3));
    ASSERT_EQ(make_folder(dir.file("again")), 0);
    const RunResult again = run({"out/a.png", "out/b.png", "out/c.png", "again"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out.substr(0, again.out.find('\n')), "3 pictures, 5 tiles, 1 palette, kept as drawn");
    EXPECT_EQ(regular_files(dir.file("again")), files);
}

// Tiles of three pictures drawn from the same two palettes come back
// exact, every art with the same PLTE and tRNS.
TEST_F(PalfitPictures, PicturesOfSharedPalettesComeBackExact)
{
    std::vector<unsigned> colours(512);
    for (unsigned n = 0; n < 512; ++n)
        colours[n] = n;
    // Shuffling the numbers 0 to 511 and keeping 30 gives distinct colours, so the two groups of
    // 15 share none. Which colours they are may differ between standard libraries; the checks
    // don't depend on it.
    std::shuffle(colours.begin(), colours.end(), std::mt19937(7));
    colours.resize(30);
    const std::vector<Rgbas> pictures = {from_palettes(32, 16, colours, 1), from_palettes(16, 40, colours, 2),
                                         from_palettes(8, 8, colours, 3)};
    const char *names[] = {"a.png", "b.png", "c.png"};
    for (std::size_t i = 0; i < pictures.size(); ++i)
        write(names[i], pictures[i]);
    const RunResult r = run({"a.png", "b.png", "c.png", "out"});
    ASSERT_EQ(r.status, 0) << r.err;
    // 32 x 16 is 8 tiles, 16 x 40 is 10 and 8 x 8 is 1, together 19.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "3 pictures, 19 tiles, 2 palettes, exact, fewest");
    const std::map<std::string, Bytes> files = out();
    ASSERT_EQ(files.size(), 3U);
    const PngImage first = decoded(files.at("a.png"));
    // Two palettes of 16 slots, the first slot of each being transparent. The test on `index % 16`
    // below relies on this layout: 0 and 16 are both transparent.
    ASSERT_EQ(first.palette.size(), 32U);
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        SCOPED_TRACE(names[i]);
        const PngImage art = decoded(files.at(names[i]));
        ASSERT_EQ(art.width, pictures[i].width);
        ASSERT_EQ(art.height, pictures[i].height);
        EXPECT_TRUE(same_colours(art, first));
        // Mismatches are counted and checked once a picture, so a bad fit gives one failure and
        // not one for each pixel.
        std::size_t wrong = 0;
        for (int y = 0; y < art.height; ++y)
            for (int x = 0; x < art.width; ++x) {
                const Rgba &from = pictures[i].at(x, y);
                const unsigned index = art.pixels[static_cast<std::size_t>(y * art.width + x)];
                const PngRgb &to = art.palette[index];
                const bool transparent = index % 16 == 0;
                if (transparent != (from.a < 128) || (!transparent && (to.red != from.r || to.green != from.g || to.blue != from.b)))
                    ++wrong;
            }
        EXPECT_EQ(wrong, 0U);
    }
}

// Fitted together, the pictures are as close to their colours as one
// picture made by stacking them, fitted alone: the same mean within 2 %.
TEST_F(PalfitPictures, TheJointFitIsAsGoodAsTheStackedPicture)
{
    // 24, 20 and 9 tiles make the 53 of the report. Widths and heights are whole tiles, so
    // stacking without a gap keeps every tile on the grid and both runs see the same tiles.
    const std::vector<Rgbas> pictures = {true_colour(48, 32, 1), true_colour(32, 40, 2), true_colour(24, 24, 3)};
    const char *names[] = {"a.png", "b.png", "c.png"};
    for (std::size_t i = 0; i < pictures.size(); ++i)
        write(names[i], pictures[i]);
    write("stacked.png", stacked(pictures));
    const RunResult joint = run({"a.png", "b.png", "c.png", "out"});
    ASSERT_EQ(joint.status, 0) << joint.err;
    const std::string first = joint.out.substr(0, joint.out.find('\n'));
    // rfind from position 0 asks whether the line starts with this text. The text has 22
    // characters, so once this passes, `first.size() - 22` below cannot wrap. The number of
    // palettes between the two parts is left open.
    ASSERT_EQ(first.rfind("3 pictures, 53 tiles, ", 0), 0U) << first;
    EXPECT_EQ(first.substr(first.size() - 22), " palettes, least error") << first;
    const RunResult alone = run({"stacked.png", "stacked-art.png"});
    ASSERT_EQ(alone.status, 0) << alone.err;
    Score together, one;
    for (std::size_t i = 0; i < pictures.size(); ++i)
        together.add(pictures[i], decoded(read_bytes(dir.file("out/" + std::string(names[i])))));
    one.add(stacked(pictures), decoded(read_bytes(dir.file("stacked-art.png"))));
    // The means can be compared only over the same pixels: 1536 + 1280 + 576 = 3392 opaque ones on
    // each side.
    ASSERT_EQ(together.pixels, one.pixels);
    EXPECT_LE(together.mean(), one.mean() * 1.02) << together.mean() << " against " << one.mean();
}

// Each art is its picture's rows of the art of the pictures stacked with a
// row of transparent tiles between two, index for index, for every dither:
// no error diffused from one picture reaches the next.
TEST_F(PalfitPictures, EachArtIsItsRowsOfThePicturesStacked)
{
    const std::vector<Rgbas> pictures = {true_colour(24, 16, 4), true_colour(16, 16, 5)};
    write("a.png", pictures[0]);
    write("b.png", pictures[1]);
    // The gap is one whole row of tiles, which keeps the second picture on the tile grid. The
    // stack is 24 x 40 pixels, and b.png starts at row 24.
    write("stacked.png", stacked(pictures, 8));
    for (const char *dither : {"--dither=none", "--dither=ordered", "--dither=diffusion"}) {
        SCOPED_TRACE(dither);
        const RunResult joint = run({dither, "a.png", "b.png", "out"});
        ASSERT_EQ(joint.status, 0) << joint.err;
        ASSERT_EQ(run({dither, "stacked.png", "stacked-art.png"}).status, 0);
        const PngImage all = decoded(read_bytes(dir.file("stacked-art.png")));
        int top = 0;
        for (const char *name : {"a.png", "b.png"}) {
            const PngImage art = decoded(read_bytes(dir.file("out/" + std::string(name))));
            EXPECT_TRUE(same_colours(art, all));
            // Only the first `art.width` columns are taken: b.png is 16 wide in a stack of 24, and
            // the rest is padding.
            std::vector<unsigned char> rows;
            for (int y = top; y < top + art.height; ++y)
                for (int x = 0; x < art.width; ++x)
                    rows.push_back(all.pixels[static_cast<std::size_t>(y * all.width + x)]);
            EXPECT_EQ(art.pixels, rows) << name;
            // Steps over the picture and its gap, and must match the gap given to stacked() above.
            top += art.height + 8;
        }
    }
}

// With two arguments OUTPUT is a file unless it is a folder; the art of
// standard input goes to standard output, and the report to standard error.
TEST_F(PalfitPictures, OnePictureIntoAFolderAndStandardInput)
{
    write("a.png", filled(8, 8, console(0x007)));
    const RunResult r = run({"a.png", "out"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "a.png: 8 x 8 pixels, 1 tile, 1 palette, exact, fewest\n"
                     "palette 0: 1 colour, 1 tile: 000E\n"
                     "CIEDE2000: mean 0.0000, largest 0.0000; floor 0.0000, each pixel its nearest console colour\n"
                     "(a CIEDE2000 of about 1 is the smallest difference a person sees; 2 to 10 show at a glance)\n"
                     "pixels changed colour: 0 of 64 opaque\n");
    ASSERT_EQ(out().size(), 1U);
    ASSERT_EQ(run({"a.png", "alone.png"}).status, 0);
    // This has to come before the piped run, which writes out/a.png again with a palette of two
    // colours.
    EXPECT_EQ(out().at("a.png"), read_bytes(dir.file("alone.png")));

    // The picture on standard input is blue and a.png is red. Its art fills standard output, so
    // the report is looked for in `err`.
    const RunResult piped = run_program_piped(palfit_binary(), {"a.png", "-", "out"}, dir.path(), png_of(filled(8, 8, console(0x1C0))));
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.err.substr(0, piped.err.find('\n')), "2 pictures, 2 tiles, 1 palette, exact, fewest");
    const PngImage from_stdin = decoded(Bytes(piped.out.begin(), piped.out.end()));
    // 000E comes before 0E00 in the shared palette, so red has index 1 and blue index 2.
    EXPECT_EQ(from_stdin.pixels, std::vector<unsigned char>(64, 2));
    EXPECT_TRUE(same_colours(decoded(out().at("a.png")), from_stdin));
}

// --check takes each picture in turn; status 1 when any fails.
TEST_F(PalfitPictures, CheckOfSeveralChecksEach)
{
    write("good.png", filled(8, 8, console(0x007)));
    write("odd.png", filled(12, 8, console(0x007)));
    // Under --check the last argument is a picture too and not a folder. Bad ones stand between
    // two good ones, to show that a failure does not end the run. A file that cannot be opened is
    // reported on standard error, a picture that breaks a rule on standard output, and a good one
    // says nothing.
    const RunResult r = run({"--check", "good.png", "none.png", "odd.png", "good.png"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "odd.png: 12 x 8 pixels: not whole tiles of 8 x 8\n");
    EXPECT_EQ(r.err, "palfit: cannot open none.png: No such file or directory\n");
    const RunResult good = run({"--check", "good.png", "good.png"});
    EXPECT_EQ(good.status, 0);
    EXPECT_EQ(good.out, "");
}

// Stacked, the pictures obey the limit of one picture read.
TEST_F(PalfitPictures, ThePicturesStackedObeyTheLimitOfOnePicture)
{
    // At four bytes a pixel these two make 4096 x 4096 x 4 bytes, exactly 64 MiB. Only the 8
    // transparent rows between them, 2048 + 8 + 2048 = 4104, go past the limit.
    write("a.png", filled(4096, 2048, console(0x007)));
    write("b.png", filled(4096, 2048, console(0x038)));
    const RunResult r = run({"a.png", "b.png", "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "palfit: the pictures, laid out to be fitted together, take 4096 x 4104 pixels, past the "
                     "64 MiB that are read: fit fewer at once\n");
    EXPECT_TRUE(out().empty());
    // A third picture makes 3 x 8388608 = 25165824 pixels, too many even without gaps. This
    // message counts pixels and names the picture that passed the limit, where the one above gives
    // the size of the layout.
    write("c.png", filled(4096, 2048, console(0x1C0)));
    const RunResult more = run({"a.png", "b.png", "c.png", "out"});
    EXPECT_EQ(more.status, 1);
    EXPECT_EQ(more.err, "palfit: the pictures up to c.png hold 25165824 pixels in whole tiles, past the 64 MiB that are "
                        "read: fit fewer at once\n");
    EXPECT_TRUE(out().empty());
}

// A wide plane and many small frames: the frames go side by side under the
// plane, not each in a row of the plane's width, and each art is its own
// picture's.
TEST_F(PalfitPictures, SmallPicturesGoSideBySideUnderAWideOne)
{
    std::vector<std::string> args = {"wide.png"};
    write("wide.png", filled(4096, 8, console(0x007)));
    std::vector<unsigned> colours;
    // Fifty distinct colours, 0 to 441 in steps of 9, so the remainder by 512 changes none of
    // them. They cannot fit one palette of 15, so frames depend on different palettes.
    for (unsigned n = 0; colours.size() < 50; n += 9)
        colours.push_back(n % 512);
    // Heights go 8, 16, 24 and average 16. One under the other at the plane's width, the frames
    // would take 4096 x 19200 pixels, far past the 64 MiB limit, so success shows that they share
    // rows.
    for (std::size_t i = 0; i < 1200; ++i) {
        args.push_back("f" + std::to_string(i) + ".png");
        write(args.back(), filled(8, 8 + static_cast<int>(i % 3) * 8, console(colours[i % colours.size()])));
    }
    args.emplace_back("out");
    const RunResult r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::map<std::string, Bytes> art = out();
    ASSERT_EQ(art.size(), 1201U);
    for (std::size_t i = 0; i < 1200; ++i) {
        const PngImage frame = decoded(art.at("f" + std::to_string(i) + ".png"));
        const Rgba want = console(colours[i % colours.size()]);
        ASSERT_EQ(frame.height, 8 + static_cast<int>(i % 3) * 8) << i;
        // Compares the colour shown and not the index, since the test does not fix which palette
        // or slot a frame gets. ASSERT stops at the first bad frame.
        for (unsigned char index : frame.pixels) {
            const PngRgb &shown = frame.palette[index];
            ASSERT_TRUE(shown.red == want.r && shown.green == want.g && shown.blue == want.b) << i;
        }
    }
}

// A command line that palfit must turn down, with the exit status and the whole of standard error
// it must give. In these cases 2 goes with a usage message and 1 with a file that cannot be read
// or must not be written.
struct Refusal {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string err;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Refusal.
// Without it a failure would print the raw bytes of the struct.
void PrintTo(const Refusal &c, std::ostream *os) { *os << c.name; }

std::vector<std::string> pictures_and_folder(std::size_t count)
{
    std::vector<std::string> args;
    for (std::size_t i = 0; i < count; ++i)
        args.push_back("p" + std::to_string(i) + ".png");
    args.emplace_back("out");
    return args;
}

// Every output of the run is written together, however many there are.
TEST_F(PalfitPictures, FortyPicturesAreWrittenTogether)
{
    const std::vector<std::string> args = pictures_and_folder(40);
    // Stops before the last argument, which is the folder. The eight colours repeat and fit one
    // palette, though no picture holds more than one of them.
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        write(args[i], filled(8, 8, console(static_cast<unsigned>(i % 8) * 2)));
    const RunResult r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::map<std::string, Bytes> art = out();
    ASSERT_EQ(art.size(), 40U);
    const PngImage first = decoded(art.begin()->second);
    for (const auto &a : art)
        EXPECT_TRUE(same_colours(decoded(a.second), first)) << a.first;
}

class PalfitPicturesRefusal : public ::testing::TestWithParam<Refusal> {};

std::string usage(const std::string &problem) { return "palfit: " + problem + "\nTry 'palfit --help'.\n"; }


// Nothing is written, and the art already in the folder stays as it was.
TEST_P(PalfitPicturesRefusal, SaysWhyAndWritesNothing)
{
    const Refusal &c = GetParam();
    ScratchDir dir;
    ASSERT_EQ(make_folder(dir.file("out")), 0);
    ASSERT_EQ(make_folder(dir.file("sub")), 0);
    // sub/a.png shares its last name with a.png, and out/c.png lies where its own art would go,
    // for the cases on clashing names and replaced inputs.
    for (const char *name : {"a.png", "b.png", "sub/a.png", "out/c.png"})
        write_bytes(dir.file(name), png_of(filled(8, 8, console(0x007))));
    // Not a picture but a marker: any art written for a.png would replace these three bytes.
    write_bytes(dir.file("out/a.png"), Bytes{'o', 'l', 'd'});
    write_bytes(dir.file("garbage.png"), Bytes{'n', 'o', 't'});
    // Taken after the last setup write and before the run, so any difference later is palfit's
    // doing. The scratch folder is compared as well as `out`, to catch a palette or tiles file
    // left beside the pictures.
    const std::map<std::string, Bytes> before = regular_files(dir.file("out")), top = regular_files(dir.path());
    const RunResult r = run_program(palfit_binary(), c.args, dir.path());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(regular_files(dir.file("out")), before);
    EXPECT_EQ(regular_files(dir.path()), top);
}

// To add a case, give it a name of its own made of letters, digits and underscores, because the
// name becomes part of the test's name. Arguments may use only the files set up in the test body,
// or names meant to be missing, such as none.png and the folder art. Where one picture of several
// is bad, good ones come before it, so the case also shows that their art is not written early.
INSTANTIATE_TEST_SUITE_P(
    Cases, PalfitPicturesRefusal,
    ::testing::Values(
        Refusal{"no_folder", {"a.png", "b.png", "art"}, 2,
                usage("with several pictures the last argument is the folder for their art: make the folder 'art' first "
                      "(mkdir art)")},
        Refusal{"empty_folder", {"a.png", "b.png", ""}, 2, usage("an empty name for FOLDER")},
        Refusal{"folder_is_standard_output", {"a.png", "b.png", "-"}, 2,
                usage("with several pictures the last argument is the folder for their art, and standard output (-) "
                      "takes the art of one picture: give a folder")},
        Refusal{"two_on_standard_output", {"--palette-out=-", "--palette-format=md", "-", "out"}, 2,
                usage("OUTPUT and --palette-out both write to standard output: give each its own")},
        Refusal{"palette_on_an_art", {"--palette-out=out/b.png", "a.png", "b.png", "out"}, 2,
                usage("OUTPUT and --palette-out both write out/b.png: give each its own")},
        Refusal{"folder_is_a_file", {"a.png", "b.png", "garbage.png"}, 2,
                usage("with several pictures the last argument is the folder for their art, and 'garbage.png' is not a "
                      "folder")},
        Refusal{"same_names", {"a.png", "b.png", "sub/a.png", "out"}, 2,
                usage("'a.png' and 'sub/a.png' have the same name: their art would both be out/a.png; rename one")},
        Refusal{"art_replaces_a_picture", {"b.png", "out/c.png", "out"}, 1,
                "palfit: cannot write out/c.png: it is the PICTURE out/c.png, an input of this run, so nothing was "
                "written\n"},
        Refusal{"palette_replaces_a_picture", {"--palette-out=b.png", "a.png", "b.png", "out"}, 1,
                "palfit: cannot write b.png: it is the PICTURE b.png, an input of this run, so nothing was written\n"},
        Refusal{"tiles_of_several", {"--tiles=t.bin", "a.png", "b.png", "out"}, 2,
                usage("--tiles is for one picture: write the shared palettes with --palette-out=PAL, then run palfit "
                      "--fixed=PAL --tiles=FILE on each picture")},
        Refusal{"standard_input_twice", {"-", "a.png", "-", "out"}, 2,
                usage("'-' (standard input) is given as PICTURE twice: it can be read once")},
        Refusal{"one_cannot_be_read", {"a.png", "garbage.png", "b.png", "out"}, 1,
                "palfit: garbage.png: not a PNG picture: no PNG signature\n"},
        Refusal{"one_is_missing", {"a.png", "b.png", "none.png", "out"}, 1,
                "palfit: cannot open none.png: No such file or directory\n"}),
    [](const ::testing::TestParamInfo<Refusal> &info) { return std::string(info.param.name); });

} // namespace
