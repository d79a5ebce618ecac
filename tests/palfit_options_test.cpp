// palfit's options, operands and outputs end to end: what each option takes
// and refuses, what the help lists, what the report and the notes say of the
// art written, and where a full disk or a full standard output stops a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ciede2000_scorer.h"
#include "palfit.h"
#include "palfit_fit.h"
#include "png_chunks.h"
#include "png_file.h"
#include "test_support.h"

namespace {

std::string palfit_binary() { return PALFIT_BINARY; }
const unsigned char kLevels[8] = {0, 52, 87, 116, 144, 172, 206, 255};

std::string usage(const std::string &problem) { return "palfit: " + problem + "\nTry 'palfit --help'.\n"; }

struct Rgba {
    unsigned char r, g, b, a;
};

Rgba console(unsigned number) { return Rgba{kLevels[number & 7], kLevels[number >> 3 & 7], kLevels[number >> 6 & 7], 255}; }

Bytes bytes_of(const std::string &text) { return Bytes(text.begin(), text.end()); }

Bytes rgba_picture(int width, int height, const std::vector<Rgba> &pixels)
{
    std::string rgba;
    for (const Rgba &c : pixels)
        rgba += std::string{static_cast<char>(c.r), static_cast<char>(c.g), static_cast<char>(c.b), static_cast<char>(c.a)};
    return bytes_of(rgba_png(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), rgba));
}

// An indexed 8-bit PNG: PLTE of the palette, tRNS of its opacities.
Bytes indexed_picture(int width, int height, const std::vector<unsigned char> &indices, const std::vector<Rgba> &palette)
{
    std::string ihdr, raw, plte, trns;
    put_be32(ihdr, static_cast<std::uint32_t>(width));
    put_be32(ihdr, static_cast<std::uint32_t>(height));
    ihdr += std::string{8, 3, 0, 0, 0};
    for (int y = 0; y < height; ++y) {
        raw += '\0';
        for (int x = 0; x < width; ++x)
            raw += static_cast<char>(indices[static_cast<std::size_t>(y * width + x)]);
    }
    for (const Rgba &c : palette) {
        plte += std::string{static_cast<char>(c.r), static_cast<char>(c.g), static_cast<char>(c.b)};
        trns += static_cast<char>(c.a);
    }
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string z(size, '\0');
    compress(reinterpret_cast<Bytef *>(&z[0]), &size, reinterpret_cast<const Bytef *>(raw.data()),
             static_cast<uLong>(raw.size()));
    z.resize(size);
    return bytes_of("\x89PNG\r\n\x1a\n" + png_chunk("IHDR", ihdr) + png_chunk("PLTE", plte) + png_chunk("tRNS", trns) +
                    png_chunk("IDAT", z) + png_chunk("IEND", ""));
}

// Tiles of many colours each, off the grid: only the least-error fit takes them.
Bytes many_colours(int width, int height, unsigned seed)
{
    std::mt19937 random(seed);
    std::vector<Rgba> pixels;
    for (int i = 0; i < width * height; ++i)
        pixels.push_back(Rgba{static_cast<unsigned char>(random()), static_cast<unsigned char>(random()),
                              static_cast<unsigned char>(random()), 255});
    return rgba_picture(width, height, pixels);
}

Bytes one_colour(int width, int height, Rgba colour)
{
    return rgba_picture(width, height, std::vector<Rgba>(static_cast<std::size_t>(width * height), colour));
}

class PalfitOptions : public ::testing::Test {
protected:
    RunResult run(const std::vector<std::string> &args) { return run_program(palfit_binary(), args, dir.path()); }
    ScratchDir dir;
};

// --- The help ---------------------------------------------------------------------

// The lines of the help under a heading, up to the next line not indented.
std::vector<std::string> help_rows(const std::string &help, const std::string &heading)
{
    std::istringstream in(help);
    std::vector<std::string> rows;
    bool under = false;
    for (std::string line; std::getline(in, line);) {
        if (line == heading) {
            under = true;
            continue;
        }
        if (under && line.rfind("  ", 0) != 0)
            break;
        if (under)
            rows.push_back(line);
    }
    return rows;
}

// The dithers and the kinds of art, each a row of the help in the table's
// order, its name in a column and its help after it in the next.
TEST_F(PalfitOptions, TheHelpListsEachDitherAndKindOfArtInColumns)
{
    const RunResult help = run({"--help"});
    ASSERT_EQ(help.status, 0) << help.err;
    const auto expect_rows = [&help](const std::string &heading, const std::vector<std::pair<std::string, std::string>> &rows) {
        SCOPED_TRACE(heading);
        const std::vector<std::string> lines = help_rows(help.out, heading);
        ASSERT_EQ(lines.size(), rows.size()) << help.out;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(lines[i].substr(0, 2 + rows[i].first.size()), "  " + rows[i].first) << lines[i];
            EXPECT_EQ(lines[i].find_first_not_of(' ', 2 + rows[i].first.size()), 13U) << lines[i];
            EXPECT_EQ(lines[i].substr(13), rows[i].second);
        }
    };
    std::vector<std::pair<std::string, std::string>> dithers, kinds;
    for (const DitherInfo &d : DITHERS)
        dithers.emplace_back(d.name, d.help);
    for (const ArtKindInfo &k : ART_KINDS)
        kinds.emplace_back(k.name, k.help);
    expect_rows("Dithers:", dithers);
    expect_rows("Kinds of art (--for):", kinds);
    // An unknown name is refused with the names of the table, in its order.
    const std::string dither_list = std::string(DITHERS[0].name) + ", " + DITHERS[1].name + " or " + DITHERS[2].name;
    EXPECT_EQ(run({"--dither=x", "in.png", "out.png"}).err, usage("invalid --dither 'x': use " + dither_list));
    const std::string kind_list = std::string(ART_KINDS[0].name) + ", " + ART_KINDS[1].name + " or " + ART_KINDS[2].name;
    EXPECT_EQ(run({"--for=x", "in.png", "out.png"}).err, usage("invalid --for 'x': use " + kind_list));
}

// The options that say how palettes are read apply to the --fixed files
// alone, and their help says so; the colour rule and levels read PICTURE,
// as palconv's read its INPUT.
TEST_F(PalfitOptions, TheReadingOptionsOfFixedFilesSaySo)
{
    const RunResult help = run({"--help"});
    ASSERT_EQ(help.status, 0) << help.err;
    const RunResult palconv = run_program(PALCONV_BINARY, {"--help"}, dir.path());
    ASSERT_EQ(palconv.status, 0) << palconv.err;
    const auto row_in = [](const std::string &text, const std::string &option) {
        const std::vector<std::string> rows = help_rows(text, "Options:");
        const auto found = std::find_if(rows.begin(), rows.end(), [&option](const std::string &row) {
            return row.rfind("  --" + option + "=", 0) == 0 || row.rfind("  --" + option + " ", 0) == 0;
        });
        return found == rows.end() ? std::string() : *found;
    };
    const auto row_of = [&help, &row_in](const std::string &option) { return row_in(help.out, option); };
    for (const char *option : {"from", "offset", "count", "little-endian", "state"}) {
        const std::string row = row_of(option);
        ASSERT_FALSE(row.empty()) << option << ":\n" << help.out;
        EXPECT_NE(row.find("--fixed"), std::string::npos) << row;
        EXPECT_EQ(row.find("INPUT"), std::string::npos) << row;
    }
    for (const char *option : {"rule", "truncate", "levels"}) {
        const std::string row = row_of(option);
        ASSERT_FALSE(row.empty()) << option << ":\n" << help.out;
        EXPECT_EQ(row, row_in(palconv.out, option)) << "as palconv reads its INPUT";
    }
}

// --- The report -------------------------------------------------------------------------

// The figures of a report line, as the art read back gives them: CIEDE2000
// from each opaque pixel to its colour shown (the two formulas' rounding
// apart), the floor from each to the nearest of the 512 console colours, and the pixels whose colour shown is
// not the source's read by its top three bits.
struct Figures {
    double mean = 0, largest = 0, floor = 0;
    std::size_t changed = 0, opaque = 0;
};

unsigned level_of(unsigned char value) { return static_cast<unsigned>(std::find(kLevels, kLevels + 8, value) - kLevels); }

Figures figures_of(int width, const std::vector<Rgba> &source, const PngImage &art, int left = 0, int top = 0)
{
    static const std::vector<scorer::Lab> consoles = [] {
        std::vector<scorer::Lab> labs;
        for (unsigned n = 0; n < 512; ++n)
            labs.push_back(scorer::lab_of(console(n).r, console(n).g, console(n).b));
        return labs;
    }();
    Figures f;
    double sum = 0, floor = 0;
    for (std::size_t i = 0; i < source.size(); ++i) {
        const Rgba &s = source[i];
        if (s.a < 128)
            continue;
        const std::size_t x = i % static_cast<std::size_t>(width) + static_cast<std::size_t>(left);
        const std::size_t y = i / static_cast<std::size_t>(width) + static_cast<std::size_t>(top);
        const PngRgb &o = art.palette[art.pixels[y * static_cast<std::size_t>(art.width) + x]];
        const scorer::Lab lab = scorer::lab_of(s.r, s.g, s.b);
        const double d = scorer::ciede2000(lab, scorer::lab_of(o.red, o.green, o.blue));
        double best = 1e9;
        for (const scorer::Lab &c : consoles)
            best = std::min(best, scorer::ciede2000(lab, c));
        sum += d;
        floor += best;
        f.largest = std::max(f.largest, d);
        ++f.opaque;
        if (level_of(o.red) != s.r >> 5U || level_of(o.green) != s.g >> 5U || level_of(o.blue) != s.b >> 5U)
            ++f.changed;
    }
    f.mean = sum / static_cast<double>(f.opaque);
    f.floor = floor / static_cast<double>(f.opaque);
    return f;
}

// The figures of "CIEDE2000: mean M, largest L; floor F" and "pixels
// changed colour: C of O opaque" in `line`.
void expect_figures(const std::string &line, const Figures &want)
{
    SCOPED_TRACE(line);
    const std::size_t mean = line.find("CIEDE2000: mean "), largest = line.find(", largest "), floor = line.find("; floor ");
    const std::size_t changed = line.find("pixels changed colour: "), of = line.find(" of ", changed);
    ASSERT_TRUE(mean != std::string::npos && largest != std::string::npos && floor != std::string::npos &&
                changed != std::string::npos && of != std::string::npos);
    EXPECT_NEAR(std::stod(line.substr(mean + 16)), want.mean, 2e-4);
    EXPECT_NEAR(std::stod(line.substr(largest + 10)), want.largest, 2e-3);
    // The floor is sought among the console colours near each source colour,
    // so it may lie a little above the least over all 512; never below.
    const double reported_floor = std::stod(line.substr(floor + 8));
    EXPECT_GE(reported_floor, want.floor - 2e-4);
    EXPECT_LE(reported_floor, want.floor * 1.01);
    EXPECT_EQ(std::stoul(line.substr(changed + 23)), want.changed);
    EXPECT_EQ(std::stoul(line.substr(of + 4)), want.opaque);
    EXPECT_LT(want.floor, want.mean) << "the palettes cost: the floor is no longer hidden by the colours shown";
}

// Colours of every kind, some pixels transparent: more than a palette holds.
std::vector<Rgba> field(int width, int height, unsigned seed)
{
    std::mt19937 random(seed);
    std::vector<Rgba> pixels;
    for (int i = 0; i < width * height; ++i)
        pixels.push_back(Rgba{static_cast<unsigned char>(random()), static_cast<unsigned char>(random()),
                              static_cast<unsigned char>(random()), static_cast<unsigned char>(random() % 5 == 0 ? 100 : 255)});
    return pixels;
}

PngImage decoded(const std::string &path)
{
    const Bytes bytes = read_bytes(path);
    PngImage image;
    std::string problem;
    EXPECT_TRUE(png_decode(bytes.data(), bytes.size(), image, problem)) << path << ": " << problem;
    return image;
}

// The report's figures are those of the art written, for one picture and
// for each of several.
TEST_F(PalfitOptions, TheReportsFiguresAreThoseOfTheArt)
{
    const std::vector<Rgba> one = field(16, 8, 7), two = field(8, 16, 8);
    write_bytes(dir.file("one.png"), rgba_picture(16, 8, one));
    write_bytes(dir.file("two.png"), rgba_picture(8, 16, two));
    const RunResult r = run({"--palettes=1", "one.png", "art.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    const PngImage art = decoded(dir.file("art.png"));
    ASSERT_EQ(art.width, 16);
    expect_figures(r.out, figures_of(16, one, art));
    ASSERT_EQ(make_folder(dir.file("out")), 0);
    const RunResult both = run({"--palettes=2", "one.png", "two.png", "out"});
    ASSERT_EQ(both.status, 0) << both.err;
    std::istringstream lines(both.out);
    std::string line;
    std::vector<std::string> picture_lines;
    while (std::getline(lines, line))
        if (line.rfind("one.png: ", 0) == 0 || line.rfind("two.png: ", 0) == 0)
            picture_lines.push_back(line);
    ASSERT_EQ(picture_lines.size(), 2U) << both.out;
    EXPECT_EQ(picture_lines[0].rfind("one.png: 16 x 8 pixels, 2 tiles; ", 0), 0U);
    EXPECT_EQ(picture_lines[1].rfind("two.png: 8 x 16 pixels, 2 tiles; ", 0), 0U);
    expect_figures(picture_lines[0], figures_of(16, one, decoded(dir.file("out/one.png"))));
    expect_figures(picture_lines[1], figures_of(8, two, decoded(dir.file("out/two.png"))));
}

// The note of colours on no grid names the opaque colours of a picture kept
// exact, each once: not a transparent pixel's, not the key's, and none where
// the colours were fitted for the least error; with several pictures, each
// picture's own.
TEST_F(PalfitOptions, TheOffGridNoteNamesTheOpaqueColoursOfExactArt)
{
    std::vector<Rgba> pixels(64, console(0x007));
    pixels[1] = pixels[2] = Rgba{250, 10, 10, 255};  // read as 000E
    pixels[3] = Rgba{1, 2, 3, 127};                 // transparent
    pixels[4] = Rgba{0x12, 0x34, 0x56, 255};        // the key
    write_bytes(dir.file("in.png"), rgba_picture(8, 8, pixels));
    write_bytes(dir.file("grid.png"), one_colour(8, 8, console(0x038)));
    const std::string note = "1 colour is on no console grid, read by its top 3 bits: #FA0A0A -> 0x000E\n";
    const RunResult r = run({"--key=#123456", "in.png", "out.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(", exact, fewest\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "palfit: in.png: " + note);
    ASSERT_EQ(make_folder(dir.file("out")), 0);
    const RunResult both = run({"--key=#123456", "grid.png", "in.png", "out"});
    ASSERT_EQ(both.status, 0) << both.err;
    EXPECT_EQ(both.err, "palfit: in.png: " + note);
    std::vector<Rgba> field_off_grid;
    std::mt19937 random(5);
    for (int i = 0; i < 64; ++i)
        field_off_grid.push_back(Rgba{static_cast<unsigned char>(random() | 1), static_cast<unsigned char>(random() | 1),
                                      static_cast<unsigned char>(random() | 1), 255});
    write_bytes(dir.file("fitted.png"), rgba_picture(8, 8, field_off_grid));
    const RunResult fitted = run({"fitted.png", "fitted-art.png"});
    ASSERT_EQ(fitted.status, 0) << fitted.err;
    EXPECT_NE(fitted.out.find(", least error\n"), std::string::npos) << fitted.out;
    EXPECT_EQ(fitted.err, "");
    const RunResult fitted_both = run({"grid.png", "fitted.png", "out"});
    ASSERT_EQ(fitted_both.status, 0) << fitted_both.err;
    EXPECT_EQ(fitted_both.err, "");
}

// A palette file that carries a name is named by the picture's file, or
// with several pictures by its own file's name, without their folders.
TEST_F(PalfitOptions, APaletteFileIsNamedByItsPictureOrByItselfForSeveral)
{
    ASSERT_EQ(make_folder(dir.file("art")), 0);
    ASSERT_EQ(make_folder(dir.file("out")), 0);
    write_bytes(dir.file("art/hero.png"), one_colour(8, 8, console(0x007)));
    write_bytes(dir.file("b.png"), one_colour(8, 8, console(0x038)));
    ASSERT_EQ(run({"--palette-out=out/one.gpl", "art/hero.png", "hero-art.png"}).status, 0);
    const Bytes one = read_bytes(dir.file("out/one.gpl"));
    EXPECT_EQ(std::string(one.begin(), one.end()).rfind("GIMP Palette\nName: hero.png\n", 0), 0U);
    ASSERT_EQ(run({"--palette-out=out/both.gpl", "art/hero.png", "b.png", "out"}).status, 0);
    const Bytes both = read_bytes(dir.file("out/both.gpl"));
    EXPECT_EQ(std::string(both.begin(), both.end()).rfind("GIMP Palette\nName: both.gpl\n", 0), 0U);
}

// A --fixed name that ends in no range after its last colon is a name
// whole, an empty range too; a colour of a --fixed file on no grid is
// noted, by the file's name.
TEST_F(PalfitOptions, AFixedFileMayHaveAColonInItsName)
{
    write_bytes(dir.file("in.png"), one_colour(8, 8, console(0x007)));
    write_bytes(dir.file("my:pal.gpl"),
                bytes_of("GIMP Palette\nName: x\n#\n  0   0   0\tzero\n250  10  10\toff\n  0 255   0\tgreen\n"));
    write_bytes(dir.file("raw:"), Bytes{0x00, 0x00, 0x0E, 0x00});
    const std::string note = "palfit: my:pal.gpl: 1 colour is on no console grid, read by its top 3 bits: #FA0A0A -> 0x000E\n";
    const struct {
        const char *fixed;
        std::string err;
        Bytes words;  // the first palette's words, 16 of them
    } cases[] = {
        {"my:pal.gpl", note, {0x00, 0x00, 0x00, 0x0E, 0x00, 0xE0}},
        {"my:pal.gpl:0", note, {0x00, 0x00, 0x00, 0x0E, 0x00, 0xE0}},
        {"raw:", "", {0x00, 0x00, 0x0E, 0x00}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fixed);
        const RunResult r = run({std::string("--fixed=") + c.fixed, "--palette-out=pal.bin", "in.png", "out.png"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, c.err);
        Bytes words = c.words;
        words.resize(32, 0);
        const Bytes written = read_bytes(dir.file("pal.bin"));
        ASSERT_GE(written.size(), 32U);
        EXPECT_EQ(Bytes(written.begin(), written.begin() + 32), words);
    }
}

// Several indexed pictures are kept as drawn only on one palette, its
// colours and its opacities: on two that differ in a colour, or in an
// entry's opacity alone, they are fitted, each art showing its own pixels,
// entry 0 the first picture's backdrop.
TEST_F(PalfitOptions, IndexedPicturesOnPalettesThatDifferAreFitted)
{
    ASSERT_EQ(make_folder(dir.file("out")), 0);
    std::vector<Rgba> palette(16, console(0x038));
    palette[0].a = 0;
    palette[1] = console(0x007);
    std::vector<unsigned char> indices(64, 1);
    indices[9] = 2;
    write_bytes(dir.file("a.png"), indexed_picture(8, 8, indices, palette));
    std::vector<Rgba> other_colour = palette, other_opacity = palette;
    other_colour[1] = console(0x1C0);
    other_colour[0] = Rgba{255, 255, 255, 0};  // entry 0 its own too: the first picture's is the backdrop
    other_opacity[1].a = 0;
    const struct {
        const char *name;
        std::vector<Rgba> palette;
        Rgba shown;  // index 1 of b.png
    } cases[] = {{"same", palette, console(0x007)}, {"colour", other_colour, console(0x1C0)}, {"opacity", other_opacity, Rgba{0, 0, 0, 0}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(dir.file("b.png"), indexed_picture(8, 8, indices, c.palette));
        const RunResult r = run({"--palette-out=pal.bin", "a.png", "b.png", "out"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.find(", kept as drawn\n") != std::string::npos, std::string(c.name) == "same") << r.out;
        const Bytes words = read_bytes(dir.file("pal.bin"));
        ASSERT_GE(words.size(), 2U);
        EXPECT_EQ(words[0] << 8 | words[1], 0x00E0) << "entry 0 is the first picture's backdrop";
        const PngImage b = decoded(dir.file("out/b.png"));
        ASSERT_EQ(b.pixels.size(), 64U);
        const unsigned index = b.pixels[0];
        const unsigned char alpha = index < b.alpha.size() ? b.alpha[index] : 255;
        if (c.shown.a == 0) {
            EXPECT_LT(alpha, 128);
            continue;
        }
        EXPECT_EQ(alpha, 255);
        EXPECT_EQ(b.palette[index].red, c.shown.r);
        EXPECT_EQ(b.palette[index].green, c.shown.g);
        EXPECT_EQ(b.palette[index].blue, c.shown.b);
    }
}

// --- Numbers each option takes ------------------------------------------------------

// A count of threads from 1 to 64 is taken, and the art is that of one
// thread; 0 and 65 are refused. (64 threads start on an exact fit, which
// uses none, so that the test stays quick.)
TEST_F(PalfitOptions, ThreadsFrom1To64AreTaken)
{
    write_bytes(dir.file("in.png"), many_colours(8, 8, 3));
    const RunResult one = run({"--threads=1", "in.png", "one.png"});
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_NE(one.out.find(", least error\n"), std::string::npos) << one.out;
    for (const char *threads : {"--threads=2", "--quiet"}) {
        SCOPED_TRACE(threads);
        const RunResult r = run({threads, "in.png", "many.png"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, one.out);
        EXPECT_EQ(read_bytes(dir.file("many.png")), read_bytes(dir.file("one.png")));
    }
    write_bytes(dir.file("exact.png"), one_colour(8, 8, console(0x007)));
    const RunResult most = run({"--threads=64", "exact.png", "most.png"});
    EXPECT_EQ(most.status, 0) << most.err;
    EXPECT_EQ(most.err, "");
    for (const char *threads : {"0", "65", "4x"}) {
        SCOPED_TRACE(threads);
        const RunResult r = run({std::string("--threads=") + threads, "in.png", "refused.png"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, usage(std::string("invalid --threads '") + threads + "': from 1 to 64"));
        EXPECT_EQ(regular_files(dir.path()).count("refused.png"), 0U);
    }
}

// --tile-base bounds the map's indices: with no map nor tiles asked for,
// it bounds nothing, however many tiles there are past it.
TEST_F(PalfitOptions, ATileBaseWithNoMapBoundsNothing)
{
    std::vector<Rgba> pixels(128, console(0x007));
    pixels[70] = console(0x038);  // the second tile is another pattern
    write_bytes(dir.file("in.png"), rgba_picture(16, 8, pixels));
    const RunResult r = run({"--tile-base=2047", "in.png", "out.png"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(run({"--tile-base=2047", "--map=m.bin", "in.png", "again.png"}).status, 1);
}

// --- A full disk, a full standard output ------------------------------------------------

RunResult run_full(const std::vector<std::string> &args, const std::string &cwd, bool stdout_full)
{
    ChildSetup setup;
    setup.private_dev = true;
    if (stdout_full)
        setup.append_path = "/dev/full";
    return run_program_with(palfit_binary(), args, cwd, setup);
}

// What palfit writes on a full disk, or a report to a full standard output,
// fails with status 1 and says why; nothing is left half written.
TEST_F(PalfitOptions, AFullDiskOrAFullStandardOutputFails)
{
    REQUIRE_PRIVATE_DEV();
    write_bytes(dir.file("in.png"), one_colour(8, 8, console(0x007)));
    write_bytes(dir.file("b.png"), one_colour(8, 8, console(0x038)));
    write_bytes(dir.file("odd.png"), one_colour(12, 8, console(0x038)));
    ASSERT_EQ(make_folder(dir.file("out")), 0);
    const std::string full = "No space left on device\n";
    const struct {
        const char *name;
        std::vector<std::string> args;
        bool stdout_full;
        std::string err;
    } cases[] = {
        {"art", {"in.png", "/dev/full"}, false, "palfit: cannot write /dev/full: " + full},
        {"palettes", {"--palette-out=/dev/full", "--palette-format=md", "in.png", "art.png"}, false,
         "palfit: cannot write /dev/full: " + full},
        {"report", {"in.png", "art.png"}, true, "palfit: cannot write to standard output: " + full},
        {"report_of_several", {"in.png", "b.png", "out"}, true, "palfit: cannot write to standard output: " + full},
        {"check", {"--check", "odd.png"}, true, "palfit: cannot write to standard output: " + full},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = run_full(c.args, dir.path(), c.stdout_full);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(temporaries_in(dir.path()).empty());
    }
}

// --palette-out on a descriptor, standard input's too, has no name to tell
// its format by: a usage error that names the option to give it with.
TEST_F(PalfitOptions, APaletteOutOnADescriptorNeedsItsFormat)
{
    REQUIRE_PRIVATE_DEV();
    write_bytes(dir.file("in.png"), one_colour(8, 8, console(0x007)));
    for (const char *name : {"/dev/stdin", "/dev/fd/0", "/dev/stdout", "/dev/fd/2"}) {
        SCOPED_TRACE(name);
        const RunResult r = run_full({std::string("--palette-out=") + name, "in.png", "art.png"}, dir.path(), false);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, usage(std::string("--palette-out=") + name +
                               " has no name to tell its format by: give it with --palette-format"));
        EXPECT_EQ(regular_files(dir.path()).count("art.png"), 0U);
    }
}

// Indexed art that rescomp takes is kept as drawn where it uses no more
// palettes than --palettes or --for allow, up to exactly as many; with one
// fewer allowed, it is fitted.
TEST_F(PalfitOptions, ArtIsKeptAsDrawnOnAsManyPalettesAsAllowed)
{
    std::vector<Rgba> palette;
    for (unsigned e = 0; e < 64; ++e)
        palette.push_back(e % 16 == 0 ? Rgba{0, 0, 0, 0} : console(e * 7));
    for (int k = 1; k <= 4; ++k) {
        SCOPED_TRACE(std::to_string(k) + " palettes");
        std::vector<unsigned char> indices;
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8 * k; ++x)
                indices.push_back(static_cast<unsigned char>(x / 8 * 16 + 1 + (x + y) % 2));
        write_bytes(dir.file("art.png"), indexed_picture(8 * k, 8, indices, palette));
        // --palettes=K; the default of 4; --for=sprite, which allows one.
        std::vector<std::vector<std::string>> allowed = {{"--palettes=" + std::to_string(k)}};
        if (k == 4)
            allowed.push_back({});
        if (k == 1)
            allowed.push_back({"--for=sprite"});
        for (std::vector<std::string> args : allowed) {
            SCOPED_TRACE(args.empty() ? "by default" : args[0]);
            args.insert(args.end(), {"art.png", "out.png"});
            const RunResult kept = run(args);
            ASSERT_EQ(kept.status, 0) << kept.err;
            EXPECT_NE(kept.out.find(", kept as drawn\n"), std::string::npos) << kept.out;
            EXPECT_EQ(decoded(dir.file("out.png")).pixels, indices);
        }
        if (k == 1)
            continue;
        const RunResult fitted = run({"--palettes=" + std::to_string(k - 1), "art.png", "out.png"});
        ASSERT_EQ(fitted.status, 0) << fitted.err;
        EXPECT_NE(fitted.out.find(", exact"), std::string::npos) << fitted.out;
        EXPECT_LE(decoded(dir.file("out.png")).palette.size(), static_cast<std::size_t>(16 * (k - 1)));
    }
}

// A tile of transparent pixels alone is of the palette its entry 0 is of,
// in the map's palette bits and in the report's count of tiles.
TEST_F(PalfitOptions, ATransparentTileIsOfThePaletteOfItsEntryZero)
{
    std::vector<Rgba> palette(32, console(0x038));
    palette[0].a = palette[16].a = 0;
    palette[17] = console(0x007);
    std::vector<unsigned char> clear(128, 1);
    std::fill(clear.begin() + 64, clear.end(), 16);  // tile 0,1: entry 0 of palette 1 alone
    write_bytes(dir.file("clear.png"), indexed_picture(8, 16, clear, palette));
    const RunResult r = run({"--map=m.bin", "clear.png", "out.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(", kept as drawn\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\npalette 0: 15 colours, 1 tile:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\npalette 1: 15 colours, 1 tile:"), std::string::npos) << r.out;
    const Bytes map = read_bytes(dir.file("m.bin"));
    ASSERT_EQ(map.size(), 4U);
    EXPECT_EQ(map[0] >> 5 & 3, 0);
    EXPECT_EQ(map[2] >> 5 & 3, 1) << "the transparent tile's palette";
}

// Three pictures laid out: the first in a row of its own, the other two
// side by side under it where together, with the gap between them, they are
// exactly as wide; past the limit, the size said is that of this layout.
TEST_F(PalfitOptions, PicturesThatFillARowExactlyShareIt)
{
    // Indexed, a byte a pixel, so that the large one is quick to make.
    const std::vector<Rgba> palette = {Rgba{0, 0, 0, 0}, console(0x007)};
    write_bytes(dir.file("wide.png"), indexed_picture(4096, 4088, std::vector<unsigned char>(4096 * 4088, 1), palette));
    write_bytes(dir.file("left.png"), indexed_picture(2040, 8, std::vector<unsigned char>(2040 * 8, 1), palette));
    write_bytes(dir.file("right.png"), indexed_picture(2048, 8, std::vector<unsigned char>(2048 * 8, 1), palette));
    ASSERT_EQ(make_folder(dir.file("out")), 0);
    const RunResult r = run({"wide.png", "left.png", "right.png", "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "palfit: the pictures, laid out to be fitted together, take 4096 x " + std::to_string(4088 + 8 + 8) +
                         " pixels, past the 64 MiB that are read: fit fewer at once\n");
    EXPECT_TRUE(regular_files(dir.file("out")).empty());
}

// --- --check ------------------------------------------------------------------------------

// A sprite's palette is that of its first opaque pixel, not of its first
// pixel: entry 0 of another palette before it changes nothing.
TEST_F(PalfitOptions, ASpritesPaletteIsThatOfItsFirstOpaquePixel)
{
    std::vector<Rgba> palette(32, console(0x038));
    palette[0].a = palette[16].a = 0;
    std::vector<unsigned char> indices(128, 17);
    indices[0] = 0;  // entry 0 of palette 0, transparent
    write_bytes(dir.file("sprite.png"), indexed_picture(16, 8, indices, palette));
    const RunResult r = run({"--check", "--for=sprite", "sprite.png"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    // Its first opaque pixel in palette 0, the sprite's other pixels are
    // of another palette.
    indices[0] = 1;
    write_bytes(dir.file("first.png"), indexed_picture(16, 8, indices, palette));
    const RunResult first = run({"--check", "--for=sprite", "first.png"});
    EXPECT_EQ(first.status, 1);
    EXPECT_NE(first.out.find("first.png: 2 tiles use another palette than the sprite's first: tile 0,0 (pixel 0,0): "
                             "palette 1, not 0; tile 1,0 (pixel 8,0): palette 1, not 0\n"),
              std::string::npos)
        << first.out;
}

// A picture not of whole tiles is one line of --check, whichever side is
// short, RGB or indexed; and a tile of the last of the 16 palettes an index
// can name says so by its number.
TEST_F(PalfitOptions, CheckSaysWhatIsNotWholeTilesAndNamesEveryPalette)
{
    std::vector<Rgba> palette(256, console(0x038));
    for (std::size_t e = 0; e < palette.size(); e += 16)
        palette[e].a = 0;
    const struct {
        const char *name;
        int width, height;
        bool indexed;
    } shapes[] = {{"wide", 12, 8, false}, {"tall", 8, 12, false}, {"both", 12, 12, false}, {"tall_indexed", 8, 12, true}};
    for (const auto &shape : shapes) {
        SCOPED_TRACE(shape.name);
        const std::size_t pixels = static_cast<std::size_t>(shape.width * shape.height);
        write_bytes(dir.file("in.png"), shape.indexed
                                            ? indexed_picture(shape.width, shape.height, std::vector<unsigned char>(pixels, 1), palette)
                                            : one_colour(shape.width, shape.height, console(0x038)));
        const RunResult r = run({"--check", "in.png"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "in.png: " + std::to_string(shape.width) + " x " + std::to_string(shape.height) +
                             " pixels: not whole tiles of 8 x 8\n");
    }
    std::vector<unsigned char> indices(128, 1);
    indices[8] = 255;  // tile 1: palettes 0 and 15
    indices[9] = 241;
    write_bytes(dir.file("last.png"), indexed_picture(16, 8, indices, palette));
    const RunResult last = run({"--check", "last.png"});
    EXPECT_EQ(last.status, 1);
    EXPECT_EQ(last.out, "last.png: 1 tile mixes palettes in its opaque pixels: tile 1,0 (pixel 8,0): palettes 0 and 15\n"
                        "last.png: 1 tile holds an index past 63: tile 1,0 (pixel 8,0): index 255\n");
}

// --check's note names the colours in use that lie on no grid, the first
// four of them, and counts them all; a colour off the grid in no pixel is
// not named.
TEST_F(PalfitOptions, CheckNotesTheFirstFourColoursInUseOffTheGrid)
{
    std::vector<Rgba> palette(16, console(0x038));
    palette[0].a = 0;
    for (std::size_t e = 1; e <= 7; ++e)
        palette[e] = Rgba{static_cast<unsigned char>(10 * e), 20, 30, 255};  // on no grid
    const std::string hex[] = {"", "#0A141E", "#14141E", "#1E141E", "#28141E", "#32141E", "#3C141E"};
    for (std::size_t used : {1U, 4U, 6U}) {
        SCOPED_TRACE(std::to_string(used) + " in use");
        std::vector<unsigned char> indices(64, 8);
        for (std::size_t e = 1; e <= used; ++e)
            indices[e] = static_cast<unsigned char>(e);
        write_bytes(dir.file("in.png"), indexed_picture(8, 8, indices, palette));
        std::string named;
        for (std::size_t e = 1; e <= std::min<std::size_t>(used, 4); ++e)
            named += (e == 1 ? "" : ", ") + std::string("colour ") + std::to_string(e) + " " + hex[e];
        const RunResult r = run({"--check", "in.png"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "in.png: note: " + std::to_string(used) + (used == 1 ? " colour" : " colours") +
                             " in use on no grid, which rescomp takes by their top 3 bits: " + named +
                             (used > 4 ? ", ..." : "") + "\n");
    }
}

// The art's palette is the one --palette-out writes, entry for entry at the
// console's levels, the unused entries too; entry 0 of each palette wholly
// transparent, every other entry wholly opaque.
TEST_F(PalfitOptions, TheArtsPaletteIsThePaletteOutWordForWord)
{
    std::vector<Rgba> pixels;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x)
            pixels.push_back(y == 0 && x == 3 ? Rgba{0, 0, 0, 0}
                                              : console(static_cast<unsigned>(x < 8 ? 1 + (x + y) % 10 : 100 + (x + y) % 10) * 5));
    write_bytes(dir.file("in.png"), rgba_picture(16, 8, pixels));
    const RunResult r = run({"--palette-out=pal.bin", "in.png", "art.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_NE(r.out.find(" 2 palettes, exact, fewest\n"), std::string::npos) << r.out;
    const Bytes words = read_bytes(dir.file("pal.bin"));
    const PngImage art = decoded(dir.file("art.png"));
    ASSERT_EQ(words.size(), 64U);
    ASSERT_EQ(art.palette.size(), 32U);
    ASSERT_EQ(art.alpha.size(), 32U);
    for (std::size_t e = 0; e < 32; ++e) {
        SCOPED_TRACE("entry " + std::to_string(e));
        const unsigned word = static_cast<unsigned>(words[2 * e] << 8 | words[2 * e + 1]);
        const Rgba want = console((word >> 9 & 7U) << 6 | (word >> 5 & 7U) << 3 | (word >> 1 & 7U));
        EXPECT_EQ(art.palette[e].red, want.r);
        EXPECT_EQ(art.palette[e].green, want.g);
        EXPECT_EQ(art.palette[e].blue, want.b);
        EXPECT_EQ(art.alpha[e], e % 16 == 0 ? 0 : 255);
    }
}

// A picture of no opaque pixel: nothing to differ, no division by none.
TEST_F(PalfitOptions, AReportOfNoOpaquePixel)
{
    write_bytes(dir.file("clear.png"), one_colour(8, 8, Rgba{9, 9, 9, 0}));
    const RunResult r = run({"clear.png", "out.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "clear.png: 8 x 8 pixels, 1 tile, 1 palette, exact, fewest\n"
                     "palette 0: 0 colours, 1 tile:\n"
                     "CIEDE2000: mean 0.0000, largest 0.0000; floor 0.0000, each pixel its nearest console colour\n"
                     "(a CIEDE2000 of about 1 is the smallest difference a person sees; 2 to 10 show at a glance)\n"
                     "pixels changed colour: 0 of 0 opaque\n");
}

} // namespace
