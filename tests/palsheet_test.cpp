// End-to-end runs of palsheet: the picture is decoded by netpbm's bmptopnm,
// independent of this code, and every swatch is compared with the levels.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "reference_palette.h"
#include "test_support.h"

namespace {

std::string palsheet_binary() { return PALSHEET_BINARY; }

// The levels of a 3-bit component by table and mode (normal, shadow, highlight).
const unsigned char kConsole[3][8] = {{0, 52, 87, 116, 144, 172, 206, 255},
                                      {0, 29, 52, 70, 87, 101, 116, 130},
                                      {130, 144, 158, 172, 187, 206, 228, 255}};

unsigned char linear_level(int mode, int c)
{
    const double value = mode == 0 ? c * 255.0 / 7 : mode == 1 ? c * 255.0 / 14 : 127.5 + c * 255.0 / 14;
    return static_cast<unsigned char>(std::lround(value));
}

unsigned char level(bool linear, int mode, int c) { return linear ? linear_level(mode, c) : kConsole[mode][c]; }

TEST(PalsheetLevels, LinearTableIsTheRoundedFormula)
{
    const unsigned char spelled[3][8] = {{0, 36, 73, 109, 146, 182, 219, 255},
                                         {0, 18, 36, 55, 73, 91, 109, 128},
                                         {128, 146, 164, 182, 200, 219, 237, 255}};
    for (int mode = 0; mode < 3; ++mode) {
        for (int c = 0; c < 8; ++c)
            EXPECT_EQ(linear_level(mode, c), spelled[mode][c]) << "mode " << mode << " component " << c;
    }
}

struct SheetCase {
    const char *name;
    std::vector<std::string> options;
    std::size_t size;    // bytes of pattern input
    std::size_t offset;  // where the words start
    std::size_t count;   // palettes taken at most
    bool little_endian;
    bool linear;
    bool shadow_highlight;
    int swatch;
};

void PrintTo(const SheetCase &c, std::ostream *os) { *os << c.name; }

class PalsheetSwatches : public ::testing::TestWithParam<SheetCase> {
protected:
    void SetUp() override
    {
        REQUIRE_HELPER(!find_program("bmptopnm").empty(), "bmptopnm (Debian's netpbm)");
    }
};

// The swatches of every row, the background where the input ends, and the
// grid, from the decoded picture alone: it ends with the grid, so x0 and y0
// follow from its size.
TEST_P(PalsheetSwatches, EverySwatchShowsItsLevel)
{
    const SheetCase c = GetParam();
    ScratchDir dir;
    Bytes input = pattern_bytes(c.size);
    // A Gens save state is told by its header: its 64 words stand at 0x112, low byte first.
    if (std::string(c.name).rfind("state", 0) == 0)
        std::copy_n("GST\x40\xE0", 5, input.begin());
    write_bytes(dir.file("in.bin"), input);
    std::vector<std::string> args = c.options;
    args.push_back("in.bin");
    const RunResult run = run_program(palsheet_binary(), args, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");

    const Picture pic = decode_bmp(dir.file("megpal.bmp"));
    ASSERT_FALSE(pic.rgb.empty());
    const std::size_t available = c.size > c.offset ? c.size - c.offset : 0;
    const std::size_t words = std::min(available / 2, c.count * 16);
    const std::size_t palettes = (words + 15) / 16;
    const int modes = c.shadow_highlight ? 3 : 1;
    const int s = c.swatch, pitch = s + 1;
    // Rows of single palettes stay far enough apart for their labels, 5 dots high and one apart.
    const int row_pitch = c.shadow_highlight ? pitch : std::max(pitch, 5 * std::max(1, s / 8) + 2);
    const int rows = static_cast<int>(palettes) * modes;
    const int x0 = pic.width - 16 * pitch;
    const int y0 = pic.height - rows * row_pitch;
    ASSERT_GT(x0, 0);
    ASSERT_GT(y0, 0);

    const unsigned char *grid = pic.at(x0 - 1, y0 - 1);
    EXPECT_TRUE(grid[0] == grid[1] && grid[1] == grid[2]) << "grid is not grey";
    const unsigned char *background = pic.at(0, pic.height - 1);
    for (int r = 0; r < rows; ++r) {
        for (int col = 0; col < 16; ++col) {
            const std::size_t word = static_cast<std::size_t>(r / modes) * 16 + static_cast<std::size_t>(col);
            const int mode = r % modes;
            unsigned char want[3];
            if (word < words) {
                unsigned char b0 = input[c.offset + 2 * word], b1 = input[c.offset + 2 * word + 1];
                if (c.little_endian)
                    std::swap(b0, b1);
                unsigned char entry[3];
                reference_entry(b0, b1, entry);
                for (int k = 0; k < 3; ++k)
                    want[k] = level(c.linear, mode, entry[k] / 8);
            } else {
                std::copy(background, background + 3, want);
            }
            const int x = x0 + col * pitch, y = y0 + r * row_pitch;
            int wrong = 0;
            for (int dy = 0; dy < s; ++dy) {
                for (int dx = 0; dx < s; ++dx)
                    wrong += !std::equal(want, want + 3, pic.at(x + dx, y + dy));
            }
            EXPECT_EQ(wrong, 0) << "row " << r << " colour " << col << ": want " << int(want[0]) << " "
                                << int(want[1]) << " " << int(want[2]) << ", top left is "
                                << int(pic.at(x, y)[0]) << " " << int(pic.at(x, y)[1]) << " "
                                << int(pic.at(x, y)[2]);
            // The grid line left of and above every swatch.
            EXPECT_TRUE(std::equal(grid, grid + 3, pic.at(x - 1, y + s / 2))) << "row " << r << " colour " << col;
            EXPECT_TRUE(std::equal(grid, grid + 3, pic.at(x + s / 2, y - 1))) << "row " << r << " colour " << col;
        }
        EXPECT_TRUE(std::equal(grid, grid + 3, pic.at(x0 + 16 * pitch - 1, y0 + r * row_pitch))) << "right edge";
    }
    EXPECT_TRUE(std::equal(grid, grid + 3, pic.at(x0, pic.height - 1))) << "bottom edge";
}

const std::size_t kCut = 32 * 3 + 11;  // three palettes, five words and a half

INSTANTIATE_TEST_SUITE_P(
    Cases, PalsheetSwatches,
    ::testing::Values(
        SheetCase{"console", {}, kCut, 0, 128, false, false, false, 16},
        SheetCase{"linear", {"--levels=linear"}, kCut, 0, 128, false, true, false, 16},
        SheetCase{"console_shadow_highlight", {"--shadow-highlight"}, kCut, 0, 128, false, false, true, 16},
        SheetCase{"linear_shadow_highlight", {"--levels", "linear", "--shadow-highlight"}, kCut, 0, 128, false, true,
                  true, 16},
        SheetCase{"little_endian", {"--little-endian"}, kCut, 0, 128, true, false, false, 16},
        SheetCase{"offset_and_count", {"--offset=0x21", "--count", "2"}, 32 * 5, 0x21, 2, false, false, false, 16},
        SheetCase{"decimal_offset", {"--offset", "70", "--swatch=8"}, 32 * 4, 70, 128, false, false, false, 8},
        SheetCase{"state", {"--state"}, 0x112 + 32 * 6, 0x112, 4, true, false, false, 16},
        SheetCase{"state_told_by_its_header", {"--levels=linear"}, 0x112 + 32 * 6, 0x112, 4, true, true, false, 16},
        SheetCase{"no_extra_palette_after_whole_ones", {}, 64, 0, 128, false, false, false, 16},
        SheetCase{"one_word", {}, 3, 0, 128, false, false, false, 16},
        SheetCase{"at_most_128", {"--swatch=4"}, 32 * 130, 0, 128, false, false, false, 4},
        SheetCase{"largest_swatch", {"--swatch=64", "--shadow-highlight"}, 40, 0, 128, false, false, true, 64}),
    [](const ::testing::TestParamInfo<SheetCase> &info) { return std::string(info.param.name); });

// --- Glyphs -----------------------------------------------------------------

class PalsheetGlyphs : public PalsheetSwatches {};

// Pixels that are neither `background` nor `fill` in the cell, as a pattern.
std::set<std::pair<int, int>> marks(const Picture &pic, int x, int y, int w, int h, const unsigned char *background,
                                    std::set<std::vector<unsigned char>> &inks)
{
    std::set<std::pair<int, int>> found;
    for (int dy = 0; dy < h; ++dy) {
        for (int dx = 0; dx < w; ++dx) {
            const unsigned char *p = pic.at(x + dx, y + dy);
            if (!std::equal(p, p + 3, background)) {
                found.insert({dx, dy});
                inks.insert(std::vector<unsigned char>(p, p + 3));
            }
        }
    }
    return found;
}

// Each label cell holds its number in one glyph colour; equal numbers look
// alike and different ones do not. The header has an index over each column.
TEST_F(PalsheetGlyphs, LabelsAndIndicesStandInTheirCells)
{
    ScratchDir dir;
    write_bytes(dir.file("in.bin"), pattern_bytes(32 * 128));
    ASSERT_EQ(run_program(palsheet_binary(), {"in.bin", "s.bmp"}, dir.path()).status, 0);
    const Picture pic = decode_bmp(dir.file("s.bmp"));
    ASSERT_FALSE(pic.rgb.empty());
    const int pitch = 17;
    const int x0 = pic.width - 16 * pitch, y0 = pic.height - 128 * pitch;
    const unsigned char *background = pic.at(0, 0);

    std::set<std::vector<unsigned char>> inks;
    std::vector<std::set<std::pair<int, int>>> labels;
    for (int r = 0; r < 128; ++r) {
        labels.push_back(marks(pic, 0, y0 + r * pitch, x0 - 1, 16, background, inks));
        EXPECT_FALSE(labels.back().empty()) << "no label on row " << r;
    }
    std::vector<std::set<std::pair<int, int>>> indices;
    for (int c = 0; c < 16; ++c) {
        indices.push_back(marks(pic, x0 + c * pitch, 0, 16, y0 - 1, background, inks));
        EXPECT_FALSE(indices.back().empty()) << "no index over colour " << c;
    }
    EXPECT_EQ(inks.size(), 1U) << "labels and indices in more than one colour";
    EXPECT_NE(labels[0], labels[1]);
    EXPECT_NE(labels[10], labels[100]);
    EXPECT_GT(labels[100].size(), labels[10].size()) << "three digits from 100 on";
    EXPECT_NE(indices[0], indices[10]);
    // Row 0 reads 00 and the header's colour 0 reads 0: the same glyph.
    std::set<std::pair<int, int>> first_zero, second_zero;
    const int mid = (x0 - 1) / 2;
    for (const auto &[x, y] : labels[0])
        (x < mid ? first_zero : second_zero).insert({x, y});
    ASSERT_FALSE(first_zero.empty());
    ASSERT_FALSE(second_zero.empty());
    const auto shape = [](const std::set<std::pair<int, int>> &dots) {
        std::set<std::pair<int, int>> moved;
        const int left = dots.begin()->first;
        int top = dots.begin()->second;
        for (const auto &d : dots)
            top = std::min(top, d.second);
        for (const auto &d : dots)
            moved.insert({d.first - left, d.second - top});
        return moved;
    };
    EXPECT_EQ(shape(first_zero), shape(second_zero));
    EXPECT_EQ(shape(first_zero), shape(indices[0]));
}

// Each swatch shows its word in black on light colours and white on dark
// ones; equal words give the same marks.
TEST_F(PalsheetGlyphs, ValuesStandOnTheirSwatches)
{
    ScratchDir dir;
    // Words: white, black, white again, then red 2 (a dark colour).
    write_bytes(dir.file("in.bin"), {0x0E, 0xEE, 0x00, 0x00, 0x0E, 0xEE, 0x00, 0x04});
    ASSERT_EQ(run_program(palsheet_binary(), {"--values", "--swatch=12", "in.bin"}, dir.path()).status, 0);
    const Picture pic = decode_bmp(dir.file("megpal.bmp"));
    ASSERT_FALSE(pic.rgb.empty());
    const int pitch = 13;
    const int x0 = pic.width - 16 * pitch, y0 = pic.height - pitch;
    const unsigned char white[3] = {255, 255, 255}, black[3] = {0, 0, 0}, red2[3] = {87, 0, 0};
    const unsigned char *fills[4] = {white, black, white, red2};
    std::vector<std::set<std::pair<int, int>>> values;
    for (int c = 0; c < 4; ++c) {
        std::set<std::vector<unsigned char>> inks;
        values.push_back(marks(pic, x0 + c * pitch, y0, 12, 12, fills[c], inks));
        EXPECT_FALSE(values.back().empty()) << "no value on swatch " << c;
        const std::vector<unsigned char> ink = c == 0 || c == 2 ? std::vector<unsigned char>{0, 0, 0}
                                                                : std::vector<unsigned char>{255, 255, 255};
        EXPECT_EQ(inks, (std::set<std::vector<unsigned char>>{ink})) << "swatch " << c;
    }
    EXPECT_EQ(values[0], values[2]);
    EXPECT_NE(values[0], values[1]);
    EXPECT_NE(values[1], values[3]);
}

// --- Bad input and failures -------------------------------------------------

struct FailureCase {
    const char *name;
    std::vector<std::string> args;
    std::size_t input_size;  // bytes of in.bin
    int status;
    std::string err;
    std::string out;
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

class PalsheetFailure : public ::testing::TestWithParam<FailureCase> {};

std::string usage(const std::string &problem) { return "palsheet: " + problem + "\nTry 'palsheet --help'.\n"; }

// Nothing is written and an earlier picture stays as it was.
TEST_P(PalsheetFailure, SaysWhyAndLeavesNoPicture)
{
    const FailureCase c = GetParam();
    ScratchDir dir;
    write_bytes(dir.file("in.bin"), pattern_bytes(c.input_size));
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0755), 0);
    const Bytes earlier = {'o', 'l', 'd'};
    write_bytes(dir.file("megpal.bmp"), earlier);

    const RunResult run = run_program(palsheet_binary(), c.args, dir.path());
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, c.out);
    const auto files = regular_files(dir.path());
    EXPECT_EQ(files.size(), 2U) << "a file appeared";
    EXPECT_EQ(files.at("megpal.bmp"), earlier);
    EXPECT_TRUE(regular_files(dir.file("folder")).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PalsheetFailure,
    ::testing::Values(
        FailureCase{"unknown_option", {"--frob", "in.bin"}, 64, 2, usage("unknown option '--frob'"), ""},
        FailureCase{"unknown_short_option", {"-x", "in.bin"}, 64, 2, usage("unknown option '-x'"), ""},
        FailureCase{"missing_value", {"in.bin", "--count"}, 64, 2, usage("option '--count' needs a value"), ""},
        FailureCase{"value_on_a_flag", {"--values=1", "in.bin"}, 64, 2, usage("option '--values' takes no value"), ""},
        FailureCase{"count_zero", {"--count=0", "in.bin"}, 64, 2, usage("invalid --count '0': from 1 to 128"), ""},
        FailureCase{"count_too_large", {"--count=129", "in.bin"}, 64, 2, usage("invalid --count '129': from 1 to 128"),
                    ""},
        FailureCase{"swatch_too_small", {"--swatch=3", "in.bin"}, 64, 2, usage("invalid --swatch '3': from 4 to 64"),
                    ""},
        FailureCase{"swatch_too_large", {"--swatch", "65", "in.bin"}, 64, 2,
                    usage("invalid --swatch '65': from 4 to 64"), ""},
        FailureCase{"negative_offset", {"--offset=-1", "in.bin"}, 64, 2,
                    usage("invalid --offset '-1': a number of bytes, decimal or 0x hexadecimal"), ""},
        FailureCase{"bare_hex_offset", {"--offset=0x", "in.bin"}, 64, 2,
                    usage("invalid --offset '0x': a number of bytes, decimal or 0x hexadecimal"), ""},
        FailureCase{"unknown_levels", {"--levels=pal", "in.bin"}, 64, 2,
                    usage("invalid --levels 'pal': use console, linear, blastem, step34 or step32"), ""},
        FailureCase{"values_on_small_swatches", {"--values", "--swatch=11", "in.bin"}, 64, 2,
                    usage("--values needs a swatch of at least 12"), ""},
        FailureCase{"no_input", {}, 64, 2, usage("no INPUT given"), ""},
        FailureCase{"too_many_arguments", {"in.bin", "a.bmp", "b.bmp"}, 64, 2,
                    usage("too many arguments: 'b.bmp'"), ""},
        FailureCase{"missing_input", {"nothere.bin"}, 64, 1,
                    "palsheet: cannot open nothere.bin: No such file or directory\n", ""},
        FailureCase{"folder_as_input", {"folder"}, 64, 1, "palsheet: cannot read folder: Is a directory\n", ""},
        FailureCase{"empty_input", {"in.bin"}, 0, 1, "palsheet: no colour word at offset 0 of in.bin\n", ""},
        FailureCase{"half_a_word", {"in.bin"}, 1, 1, "palsheet: no colour word at offset 0 of in.bin\n", ""},
        FailureCase{"offset_past_the_end", {"--offset=0x40", "in.bin"}, 64, 1,
                    "palsheet: no colour word at offset 64 of in.bin\n", ""},
        FailureCase{"sheet_taken_by_a_folder", {"in.bin", "folder"}, 64, 1,
                    "palsheet: cannot write folder: Is a directory\n", ""},
        FailureCase{"sheet_in_a_missing_folder", {"in.bin", "nodir/x.bmp"}, 64, 1,
                    "palsheet: cannot write nodir/x.bmp: No such file or directory\n", ""}),
    [](const ::testing::TestParamInfo<FailureCase> &info) { return std::string(info.param.name); });

TEST(Palsheet, HelpAndVersion)
{
    ScratchDir dir;
    const RunResult help = run_program(palsheet_binary(), {"--help"}, dir.path());
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: palsheet [OPTIONS] INPUT [SHEET]\n", 0), 0U) << help.out;
    for (const char *option : {"--levels=TABLE", "--shadow-highlight", "--offset=N", "--count=N", "--little-endian",
                               "--state", "--swatch=N", "--values", "--help", "--version"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    const RunResult version = run_program(palsheet_binary(), {"--version"}, dir.path());
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "palsheet (zelvorin) " ZELVORIN_VERSION "\n");
    EXPECT_TRUE(regular_files(dir.path()).empty());
}

// A pipe cannot seek: the bytes before the offset are read and dropped.
TEST(Palsheet, OffsetIntoAPipe)
{
    ScratchDir dir;
    Bytes input(5, 0xFF);
    const Bytes words = {0x0E, 0xEE, 0x00, 0x00};
    input.insert(input.end(), words.begin(), words.end());
    const RunResult piped = run_program_piped(palsheet_binary(), {"--offset=5", "/dev/stdin", "p.bmp"}, dir.path(), input);
    ASSERT_EQ(piped.status, 0) << piped.err;
    write_bytes(dir.file("words.bin"), words);
    ASSERT_EQ(run_program(palsheet_binary(), {"words.bin", "f.bmp"}, dir.path()).status, 0);
    EXPECT_EQ(read_bytes(dir.file("p.bmp")), read_bytes(dir.file("f.bmp")));
}

} // namespace

namespace {

// The pictures pinned, pixel for pixel: README's own example against the
// committed sample, and two small sheets (the smallest swatch; swatch 24
// with values and shadow and highlight) of a cut input against fixtures
// that were checked by eye when they were made. The font, every fixed
// colour, the grid and where labels, indices and values stand are all in them.
TEST(PalsheetPinned, PicturesAreAsCommitted)
{
    const std::string source = ZELVORIN_SOURCE_DIR;
    const struct {
        std::vector<std::string> args;
        bool sample;
        std::string committed;
    } cases[] = {
        {{"--shadow-highlight", "--values"}, true, source + "/examples/sample-sheet.bmp"},
        {{"--swatch=4"}, false, source + "/tests/fixtures/sheet-swatch4.bmp"},
        {{"--swatch=24", "--values", "--shadow-highlight"}, false, source + "/tests/fixtures/sheet-swatch24-values.bmp"},
    };
    for (const auto &c : cases) {
        ScratchDir dir;
        write_bytes(dir.file("in.bin"), c.sample ? read_bytes(source + "/examples/sample.bin") : pattern_bytes(32 * 3 + 11));
        std::vector<std::string> args = c.args;
        args.push_back("in.bin");
        args.push_back("sheet.bmp");
        const RunResult r = run_program(palsheet_binary(), args, dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_bytes(dir.file("sheet.bmp")), read_bytes(c.committed)) << c.committed;
    }
}

} // namespace
