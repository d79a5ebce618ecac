// palfit --fixed end to end: the game's palettes, read from each kind of
// input, come first in the art word for word, and the fit works around them.
#include <gtest/gtest.h>

#include <unistd.h>


#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "png_chunks.h"
#include "png_file.h"
#include "test_support.h"

namespace {

std::string palfit_binary() { return PALFIT_BINARY; }
const unsigned char kLevels[8] = {0, 52, 87, 116, 144, 172, 206, 255};

using Words = std::vector<std::uint16_t>;

// A palette as a game holds it: entry 0 not black, its colours in no order,
// one of them twice.
const Words kGame = {0x0262, 0x000E, 0x00E0, 0x0E00, 0x0EEE, 0x0888, 0x0A4C, 0x0024,
                     0x0C60, 0x0246, 0x08AE, 0x0E0E, 0x00EE, 0x0EE0, 0x0444, 0x0444};
// One that holds entry 0 alone, and one cut short: entry 0 and 8 colours.
const Words kEntryZero = {0x0ACE};
const Words kShort = {0x0ACE, 0x0002, 0x0026, 0x004A, 0x006E, 0x0820, 0x0A42, 0x0C64, 0x0E86};

struct Rgba {
    unsigned char r, g, b, a;
};

Rgba shown(std::uint16_t word)
{
    return Rgba{kLevels[word >> 1 & 7], kLevels[word >> 5 & 7], kLevels[word >> 9 & 7], 255};
}

Bytes words_bytes(const Words &words)
{
    Bytes bytes;
    for (std::uint16_t w : words) {
        bytes.push_back(static_cast<unsigned char>(w >> 8));
        bytes.push_back(static_cast<unsigned char>(w & 0xFF));
    }
    return bytes;
}

// The words a palette of the output holds: those given, then 0000 up to 16.
Bytes padded(const Words &words)
{
    Words whole = words;
    whole.resize(16, 0);
    return words_bytes(whole);
}

std::string gpl_of(const Words &words)
{
    std::string text = "GIMP Palette\nName: game\n#\n";
    for (std::uint16_t w : words) {
        const Rgba c = shown(w);
        text += std::to_string(c.r) + " " + std::to_string(c.g) + " " + std::to_string(c.b) + "\n";
    }
    return text;
}

struct Picture {
    int width, height;
    std::vector<Rgba> pixels;
};

Bytes png_of(const Picture &p)
{
    std::string rgba;
    for (const Rgba &c : p.pixels)
        rgba += std::string{static_cast<char>(c.r), static_cast<char>(c.g), static_cast<char>(c.b), static_cast<char>(c.a)};
    const std::string file = rgba_png(static_cast<std::uint32_t>(p.width), static_cast<std::uint32_t>(p.height), rgba);
    return Bytes(file.begin(), file.end());
}

// Tiles across the top row drawn from `words` (entries 1 on), the tiles
// below from `below` of a tile's own, a pixel in seven transparent.
Picture drawn_from(const Words &words, int tiles_across, unsigned seed, const std::vector<Rgba> &below)
{
    std::mt19937 random(seed);
    Picture p{tiles_across * 8, 16, {}};
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            if (random() % 7 == 0)
                p.pixels.push_back(Rgba{0, 0, 0, 0});
            else if (y < 8)
                p.pixels.push_back(shown(words[1 + random() % (words.size() - 1)]));
            else
                p.pixels.push_back(below[random() % below.size()]);
        }
    return p;
}

PngImage read_art(const std::string &path)
{
    const Bytes bytes = read_bytes(path);
    PngImage image;
    std::string problem;
    EXPECT_TRUE(png_decode(bytes.data(), bytes.size(), image, problem)) << path << ": " << problem;
    return image;
}

// The art's palette p of 16 is `words` at the console's levels, then
// black, entry 0 transparent.
void expect_palette(const PngImage &art, std::size_t p, const Words &words)
{
    ASSERT_TRUE(art.indexed);
    ASSERT_GE(art.palette.size(), 16 * p + 16);
    for (std::size_t e = 0; e < 16; ++e) {
        const Rgba want = shown(e < words.size() ? words[e] : 0);
        const PngRgb &got = art.palette[16 * p + e];
        EXPECT_TRUE(got.red == want.r && got.green == want.g && got.blue == want.b) << "palette " << p << " entry " << e;
    }
    ASSERT_GT(art.alpha.size(), 16 * p);
    EXPECT_EQ(art.alpha[16 * p], 0);
}

// Each opaque pixel of the rows [top, bottom) shows its source colour, in
// the palette `palette` when one is named.
void expect_shown_exactly(const PngImage &art, const Picture &source, int top, int bottom, int palette = -1)
{
    for (int y = top; y < bottom; ++y)
        for (int x = 0; x < source.width; ++x) {
            const std::size_t i = static_cast<std::size_t>(y * source.width + x);
            const Rgba &want = source.pixels[i];
            if (want.a < 128)
                continue;
            const PngRgb &got = art.palette[art.pixels[i]];
            EXPECT_TRUE(got.red == want.r && got.green == want.g && got.blue == want.b) << "pixel " << x << "," << y;
            if (palette >= 0) {
                EXPECT_EQ(art.pixels[i] / 16, palette) << "pixel " << x << "," << y;
            }
        }
}

// The CIEDE2000 over all opaque pixels, from the report's mean and count.
double error_sum(const std::string &report)
{
    const std::size_t mean = report.find("CIEDE2000: mean "), count = report.find(" of ", report.find("pixels changed colour: "));
    if (mean == std::string::npos || count == std::string::npos)
        return -1;
    return std::strtod(report.c_str() + mean + 16, nullptr) * std::strtod(report.c_str() + count + 4, nullptr);
}

class PalfitFixed : public ::testing::Test {
protected:
    void SetUp() override
    {
        write_text("game.gpl", gpl_of(kGame));
        write_text("short.gpl", gpl_of(kShort));
        // A ROM with the game's palette at 0x1230, among bytes of anything.
        const std::string noise = random_bytes(0x2000, 7);
        Bytes rom(noise.begin(), noise.end());
        const Bytes words = words_bytes(kGame);
        std::copy(words.begin(), words.end(), rom.begin() + 0x1230);
        write_bytes(dir.file("game.bin"), rom);
        // A Gens save state with the game's palette in its palette memory, as palette 2.
        Bytes state(0x22478, 0);
        const std::string magic = "GST\x40\xE0";
        std::copy(magic.begin(), magic.end(), state.begin());
        for (std::size_t e = 0; e < 16; ++e) {
            state[0x112 + 64 + 2 * e] = static_cast<unsigned char>(kGame[e] & 0xFF);  // low byte first
            state[0x112 + 64 + 2 * e + 1] = static_cast<unsigned char>(kGame[e] >> 8);
        }
        write_bytes(dir.file("game.gs0"), state);
        // Four palettes of colour words: palette p's entry 1 is 0x0002 + 2p.
        Words four(64, 0x0EEE);
        for (std::size_t p = 0; p < 4; ++p)
            four[p * 16 + 1] = static_cast<std::uint16_t>(0x0002 + 2 * p);
        write_bytes(dir.file("pals.bin"), words_bytes(four));
        write_bytes(dir.file("one.bin"), words_bytes(kEntryZero));
        pals = four;
    }
    RunResult run(const std::vector<std::string> &args) { return run_program(palfit_binary(), args, dir.path()); }
    void write_text(const std::string &name, const std::string &text) { write_bytes(dir.file(name), Bytes(text.begin(), text.end())); }
    ScratchDir dir;
    Words pals;
};

// Colours that lie in no palette of the suite's: the free palettes' own.
const std::vector<Rgba> kOthers = {shown(0x0200), shown(0x0400), shown(0x0600), shown(0x0800), shown(0x0A00)};

// From a .gpl, a ROM at an offset, palfit's own art and a save state's
// palette memory, the game's palette
// is the art's palette 0 word for word, the tiles drawn from it use it, and
// the art is exact.
TEST_F(PalfitFixed, TheGamesPaletteComesFirstWordForWordFromEachInput)
{
    const Picture earlier = drawn_from(kGame, 2, 3, kOthers);
    write_bytes(dir.file("earlier.png"), png_of(earlier));
    ASSERT_EQ(run({"--fixed=game.gpl", "earlier.png", "palfit-art.png"}).status, 0);
    const Picture source = drawn_from(kGame, 4, 5, kOthers);
    write_bytes(dir.file("in.png"), png_of(source));
    const struct {
        std::vector<std::string> options;
        const char *named;
    } cases[] = {
        {{"--fixed=game.gpl"}, "palette 0 of game.gpl"},
        {{"--fixed=game.bin:1", "--offset=0x1210"}, "palette 1 of game.bin"},
        {{"--fixed=palfit-art.png:0"}, "palette 0 of palfit-art.png"},
        {{"--fixed=game.gs0:2"}, "palette 2 of game.gs0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options[0]);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"--palette-out=pal.bin", "in.png", "out.png"});
        const RunResult r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.substr(0, r.out.find("CIEDE2000")),
                  "in.png: 32 x 16 pixels, 8 tiles, 2 palettes, exact, fewest\n"
                  "palette 0 (fixed, " + std::string(c.named) + "): 15 colours, 4 tiles: 000E 00E0 0E00 0EEE 0888 0A4C 0024 0C60 0246 08AE 0E0E 00EE 0EE0 0444 0444\n"
                  "palette 1: 5 colours, 4 tiles: 0200 0400 0600 0800 0A00\n");
        const Bytes out = read_bytes(dir.file("pal.bin"));
        ASSERT_EQ(out.size(), 64U);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 32), words_bytes(kGame));
        const PngImage art = read_art(dir.file("out.png"));
        expect_palette(art, 0, kGame);
        expect_shown_exactly(art, source, 0, 8, 0);
        expect_shown_exactly(art, source, 8, 16, 1);
    }
    // Indexed art that rescomp takes is fitted anew, not kept as drawn with its own palettes.
    const RunResult again = run({"--fixed=short.gpl", "palfit-art.png", "again.png"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find(", 3 palettes, exact, fewest\npalette 0 (fixed, palette 0 of short.gpl): "), std::string::npos)
        << again.out;
    expect_palette(read_art(dir.file("again.png")), 0, kShort);
}

// :N takes palette N and :N-M palettes N to M, counted from 0; each
// --fixed adds its palettes after those before it.
TEST_F(PalfitFixed, RangesTakeThosePalettesInOrder)
{
    write_bytes(dir.file("in.png"), png_of(Picture{8, 8, std::vector<Rgba>(64, shown(0x0C00))}));
    const struct {
        std::vector<std::string> fixed;
        std::vector<std::size_t> palettes;
    } cases[] = {
        {{"--fixed=pals.bin:2"}, {2}},
        {{"--fixed=pals.bin:1-2"}, {1, 2}},
        {{"--fixed=pals.bin:3", "--fixed=pals.bin:0-1"}, {3, 0, 1}},
        {{"--fixed=pals.bin:0-0"}, {0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fixed.back());
        std::vector<std::string> args = c.fixed;
        args.insert(args.end(), {"--palette-out=pal.bin", "in.png", "out.png"});
        const RunResult r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        Bytes want;
        for (std::size_t p : c.palettes) {
            const Bytes words = words_bytes(Words(pals.begin() + static_cast<std::ptrdiff_t>(p * 16),
                                                  pals.begin() + static_cast<std::ptrdiff_t>(p * 16 + 16)));
            want.insert(want.end(), words.begin(), words.end());
            EXPECT_NE(r.out.find("(fixed, palette " + std::to_string(p) + " of pals.bin)"), std::string::npos) << r.out;
        }
        want.insert(want.end(), {0x00, 0x00, 0x0C, 0x00});  // the free palette for the picture's one colour
        want.resize(want.size() + 28, 0);
        EXPECT_EQ(read_bytes(dir.file("pal.bin")), want);
    }
}

TEST_F(PalfitFixed, RefusalsSayWhyAndWriteNothing)
{
    write_bytes(dir.file("in.png"), png_of(Picture{8, 8, std::vector<Rgba>(64, shown(0x0C00))}));
    const std::string try_help = "Try 'palfit --help'.\n", gpl = gpl_of(kGame);
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"--fixed=pals.bin:3-4"}, 1, "palfit: --fixed=pals.bin:3-4: pals.bin holds 4 palettes (0 to 3)\n"},
        {{"--fixed=game.gpl:1"}, 1, "palfit: --fixed=game.gpl:1: game.gpl holds 1 palette (0)\n"},
        {{"--fixed=pals.bin:0-2", "--palettes=2"}, 2,
         "palfit: --fixed gives 3 palettes, and --palettes allows 2: raise --palettes, or take fewer with "
         "--fixed=FILE:N or FILE:N-M\n" + try_help},
        {{"--fixed=pals.bin", "--fixed=game.gpl"}, 2,
         "palfit: --fixed gives 5 palettes, and --palettes allows 4: take fewer with --fixed=FILE:N or FILE:N-M\n" + try_help},
        {{"--for=sprite", "--fixed=pals.bin:1-2"}, 2,
         "palfit: --for=sprite takes one palette, and --fixed gives 2: take one with --fixed=FILE:N\n" + try_help},
        {{"--fixed=missing.gpl"}, 1, "palfit: cannot open missing.gpl: No such file or directory\n"},
        {{"--for=sprite", "--fixed=one.bin"}, 2,
         "palfit: the --fixed palettes hold no colour past entry 0 and leave no free palette: give one that holds colours\n" +
             try_help},
        {{"--fixed=pals.bin:2-1"}, 2, "palfit: invalid --fixed 'pals.bin:2-1': FILE, FILE:N or FILE:N-M, palettes counted from 0\n" + try_help},
        {{"--fixed=game.gpl", "--palette-out=game.gpl"}, 1,
         "palfit: cannot write game.gpl: it is the --fixed file game.gpl, an input of this run, so nothing was written\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"in.png", "out.png"});
        const RunResult r = run(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_bytes(dir.file("game.gpl")), Bytes(gpl.begin(), gpl.end()));
        std::FILE *written = std::fopen(dir.file("out.png").c_str(), "rb");
        EXPECT_EQ(written, nullptr);
        if (written != nullptr)
            std::fclose(written);
    }
}

// Where the colours do not fit, the fixed palettes stay as given (one cut
// short, one that no tile can use); the tiles drawn from one are shown
// exactly, and the error is no more than the free palettes give the other
// tiles alone: no step of the fit took a fixed palette for a free one.
TEST_F(PalfitFixed, TheLeastErrorFitKeepsFixedPalettesAsGiven)
{
    std::vector<Rgba> smooth;
    for (int i = 0; i < 64; ++i)
        smooth.push_back(Rgba{static_cast<unsigned char>(i * 4), static_cast<unsigned char>(255 - i * 3),
                              static_cast<unsigned char>(i * i % 256), 255});
    const Picture source = drawn_from(kShort, 8, 9, smooth);
    write_bytes(dir.file("in.png"), png_of(source));
    const Picture rest{source.width, 8, std::vector<Rgba>(source.pixels.begin() + source.width * 8, source.pixels.end())};
    write_bytes(dir.file("rest.png"), png_of(rest));
    // The other tiles fitted alone in 1 and in 2 palettes.
    std::vector<RunResult> alone;
    for (const char *free : {"--palettes=1", "--palettes=2"}) {
        alone.push_back(run({free, "rest.png", "rest-out.png"}));
        ASSERT_EQ(alone.back().status, 0) << alone.back().err;
        ASSERT_NE(alone.back().out.find(", least error\n"), std::string::npos) << alone.back().out;
    }
    const struct {
        std::vector<std::string> options;
        std::vector<std::pair<const char *, Words>> fixed;
        const char *picture;
        bool exact_top;      // the tiles drawn from the fixed palette shown exactly
        std::size_t free;    // the free palettes, where the error is held to theirs alone
    } cases[] = {
        {{"--palettes=3", "--fixed=short.gpl"}, {{"short.gpl", kShort}}, "in.png", true, 2},
        {{"--palettes=2", "--fixed=short.gpl"}, {{"short.gpl", kShort}}, "in.png", true, 1},
        {{"--palettes=3", "--fixed=short.gpl", "--dither=ordered"}, {{"short.gpl", kShort}}, "in.png", false, 0},
        {{"--palettes=3", "--fixed=short.gpl", "--dither=diffusion"}, {{"short.gpl", kShort}}, "in.png", false, 0},
        {{"--for=sprite", "--fixed=short.gpl"}, {{"short.gpl", kShort}}, "in.png", true, 0},
        {{"--fixed=one.bin", "--fixed=short.gpl"}, {{"one.bin", kEntryZero}, {"short.gpl", kShort}}, "in.png", true, 2},
        // A fixed palette that the picture has no use for costs nothing.
        {{"--palettes=3", "--fixed=short.gpl"}, {{"short.gpl", kShort}}, "rest.png", false, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options[0] + " " + c.options.back() + " " + c.picture);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"--palette-out=pal.bin", c.picture, "out.png"});
        const RunResult r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(", least error\n"), std::string::npos) << r.out;
        const PngImage art = read_art(dir.file("out.png"));
        Bytes words;
        for (std::size_t p = 0; p < c.fixed.size(); ++p) {
            EXPECT_NE(r.out.find("\npalette " + std::to_string(p) + " (fixed, palette 0 of " + c.fixed[p].first + "): "),
                      std::string::npos) << r.out;
            expect_palette(art, p, c.fixed[p].second);
            const Bytes palette = padded(c.fixed[p].second);
            words.insert(words.end(), palette.begin(), palette.end());
        }
        const Bytes out = read_bytes(dir.file("pal.bin"));
        ASSERT_GE(out.size(), words.size());
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(words.size())), words);
        if (c.exact_top)
            expect_shown_exactly(art, source, 0, 8);
        if (c.free > 0) {
            // The report's means have four decimals: 0.1 is more than they can be off by here.
            EXPECT_LE(error_sum(r.out), error_sum(alone[c.free - 1].out) + 0.1) << r.out << alone[c.free - 1].out;
        }
    }
}

// Standard output open on an input (`>> input`) writes into that input: refused
// as a file of that name is, the input left as it was.
TEST_F(PalfitFixed, StandardOutputOnAnInputIsRefused)
{
    write_bytes(dir.file("in.png"), png_of(Picture{8, 8, std::vector<Rgba>(64, shown(0x0C00))}));
    const Bytes picture = read_bytes(dir.file("in.png")), gpl = read_bytes(dir.file("game.gpl"));
    const std::string palfit = "'" + palfit_binary() + "' ";
    const struct {
        std::string command;
        std::string err;
    } cases[] = {
        {palfit + "--fixed=game.gpl in.png - >> game.gpl",
         "palfit: cannot write -: it is the --fixed file game.gpl, an input of this run, so nothing was written\n"},
        {palfit + "--fixed=game.gpl --palette-out=- --palette-format=md in.png out.png >> game.gpl",
         "palfit: cannot write -: it is the --fixed file game.gpl, an input of this run, so nothing was written\n"},
        {palfit + "in.png - >> in.png",
         "palfit: cannot write -: it is the PICTURE in.png, an input of this run, so nothing was written\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        const RunResult r = run_program("/bin/sh", {"-c", c.command}, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(read_bytes(dir.file("in.png")), picture);
        EXPECT_EQ(read_bytes(dir.file("game.gpl")), gpl);
        EXPECT_NE(access(dir.file("out.png").c_str(), F_OK), 0);
    }
}

} // namespace
