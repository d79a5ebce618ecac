// End-to-end runs of palsheet: the picture is decoded by netpbm's bmptopnm,
// independent of this code, and every swatch is compared with the levels.
#include <gtest/gtest.h>

#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "palsheet.h"
#include "reference_palette.h"
#include "test_support.h"

namespace {

std::string palsheet_binary() { return PALSHEET_BINARY; }

// The levels of a 3-bit component by table and mode (normal, shadow, highlight).
const unsigned char kConsole[3][8] = {{0, 52, 87, 116, 144, 172, 206, 255},
                                      {0, 29, 52, 70, 87, 101, 116, 130},
                                      {130, 144, 158, 172, 187, 206, 228, 255}};

// The modes are three straight lines over c from 0 to 7: shadow covers the lower half of the
// range, highlight the upper half, and normal all of it. For c = 3 they give 109.3, 54.6 and
// 182.1, so 109, 55 and 182.
unsigned char linear_level(int mode, int c)
{
    // The 255.0 keeps the division in floating point. std::lround takes halves away from zero,
    // which settles the two values that fall on 127.5: shadow's c = 7 and highlight's c = 0 both
    // become 128.
    const double value = mode == 0 ? c * 255.0 / 7 : mode == 1 ? c * 255.0 / 14 : 127.5 + c * 255.0 / 14;
    return static_cast<unsigned char>(std::lround(value));
}

// Both tables are indexed alike: mode from 0 to 2 and c from 0 to 7. Neither is checked here, so a
// caller must bring a component down to three bits first.
unsigned char level(bool linear, int mode, int c) { return linear ? linear_level(mode, c) : kConsole[mode][c]; }

// The swatch tests take their expected linear levels from linear_level(), so the formula itself is
// held to numbers written out by hand. An error in the helper shows here and is not mistaken for a
// wrong picture.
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

// One run of the program and what it should draw. The options are what the command line gets; the
// other fields say the same thing again in the terms the test computes with, so the two must be
// changed together. A "--swatch=16" beside swatch 24, for instance, would make the test look for
// swatches in the wrong places.
struct SheetCase {
    // Becomes part of the googletest name, so it must be unique and made of letters, digits and
    // underscores. A name that begins with "state" also makes the test put a save state's header
    // on the input.
    const char *name;
    std::vector<std::string> options;
    std::size_t size;    // bytes of pattern input
    std::size_t offset;  // where the words start
    // Has to be given even when the options hold no --count, because the test computes the number
    // of rows from it. 128 is more than the small inputs reach, so it limits nothing there.
    std::size_t count;   // palettes taken at most
    bool little_endian;
    std::vector<bool> blocks;  // a block each, linear or console
    bool shadow_highlight;
    int swatch;
    // Handed to sheet_layout() along with first_offset, so it has to be the title that the program
    // itself gives the sheet.
    std::string title;
    std::uint64_t first_offset;  // the offset that palette 0's label shows
    // With this default the test passes no SHEET argument, so such a case also checks the name
    // that the program picks by itself.
    const char *sheet = "megpal.png";
};

// googletest finds this by argument-dependent lookup and prints the case's name with a failure,
// not a dump of the struct's bytes. It has to stay in the namespace of SheetCase to be found.
void PrintTo(const SheetCase &c, std::ostream *os) { *os << c.name; }

class PalsheetSwatches : public ::testing::TestWithParam<SheetCase> {
protected:
    // Runs before each case and asks for both decoders, although a single case needs just the one
    // that fits its sheet's format.
    void SetUp() override
    {
        REQUIRE_HELPER(!find_program("pngtopnm").empty(), "pngtopnm (Debian's netpbm)");
        REQUIRE_HELPER(!find_program("bmptopnm").empty(), "bmptopnm (Debian's netpbm)");
    }
};

// Goes by the last four characters, in lower case only: "s.bmp" goes to the BMP decoder and any
// other name to the PNG one. The length test comes first because compare() throws when its start
// lies past the end of the string, as the wrapped size() - 4 of a shorter name would.
Picture decode_sheet(const std::string &path)
{
    return path.size() > 4 && path.compare(path.size() - 4, 4, ".bmp") == 0 ? decode_bmp(path) : decode_png(path);
}

// p must point at three readable bytes in the order red, green, blue. The match is exact, with no
// tolerance.
bool is(const unsigned char *p, SheetColour c) { return p[0] == c.red && p[1] == c.green && p[2] == c.blue; }

// The picture decoded by netpbm, every swatch of every block compared with
// the level its word gives, where the layout puts it; the missing colours
// of a cut palette hatched; the grid around each swatch.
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
    // The sheet's name comes after the input because the arguments are positional: INPUT, then
    // SHEET.
    if (std::string(c.sheet) != "megpal.png")
        args.push_back(c.sheet);
    const RunResult run = run_program(palsheet_binary(), args, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");

    const Picture pic = decode_sheet(dir.file(c.sheet));
    ASSERT_FALSE(pic.rgb.empty());
    // The sizes are unsigned, so an offset past the end has to be caught before the subtraction,
    // which would otherwise wrap to a huge count.
    const std::size_t available = c.size > c.offset ? c.size - c.offset : 0;
    // The division drops an odd last byte, and the next line rounds up to whole palettes. The 107
    // bytes of kCut give 53 words and (53 + 15) / 16 = 4 palettes, the last with 5 colours and 11
    // hatched places. For offset_and_count, 127 bytes remain, which is 63 words, and the count of
    // 2 cuts them to 32.
    const std::size_t words = std::min(available / 2, c.count * 16);
    const std::size_t palettes = (words + 15) / 16;
    const int modes = c.shadow_highlight ? 3 : 1;
    SheetOptions options;
    // Empties whatever list the options start with, so that the levels are exactly the case's
    // blocks in their order. An extra table would widen the expected sheet and shift the block
    // numbers.
    options.levels.clear();
    for (const bool linear : c.blocks)
        options.levels.push_back(linear ? MdLevels::Linear : MdLevels::Console);
    options.shadow_highlight = c.shadow_highlight;
    options.swatch = c.swatch;
    // The places come from the same layout function that palsheet.h offers, so this test shows
    // that the picture agrees with the layout. Whether the layout itself still looks as it should
    // is held by the pinned pictures further down.
    const SheetLayout l = sheet_layout(options, palettes, SheetSource{c.title, c.first_offset});
    // Width and height have to stop the test when they differ, since the pixel reads below use
    // coordinates of the expected layout and could leave a smaller picture.
    ASSERT_EQ(pic.width, l.width);
    ASSERT_EQ(pic.height, l.height);
    // The first and last pixel rows must be plain background along the whole width, so a picture
    // that lost rows or was shifted up or down is noticed before any swatch is looked at.
    for (int x = 0; x < pic.width; ++x)
        ASSERT_TRUE(is(pic.at(x, 0), SHEET_BACKGROUND) && is(pic.at(x, pic.height - 1), SHEET_BACKGROUND)) << x;

    const int s = c.swatch;
    for (std::size_t b = 0; b < c.blocks.size(); ++b) {
        for (int r = 0; r < static_cast<int>(palettes) * modes; ++r) {
            for (int col = 0; col < 16; ++col) {
                // The modes of one palette lie in consecutive rows that share the same words. With
                // three modes, row 7 is palette 2 in mode 1 (shadow), and its column 3 shows word
                // 2 * 16 + 3 = 35.
                const std::size_t word = static_cast<std::size_t>(r / modes) * 16 + static_cast<std::size_t>(col);
                const int x = l.swatch_x(static_cast<int>(b), col), y = l.swatch_y(r);
                int wrong = 0, hatch = 0, background = 0;
                unsigned char want[3] = {0, 0, 0};
                if (word < words) {
                    unsigned char b0 = input[c.offset + 2 * word], b1 = input[c.offset + 2 * word + 1];
                    // reference_entry() is given the high byte first whatever the input's order,
                    // so words stored low byte first are turned round here.
                    if (c.little_endian)
                        std::swap(b0, b1);
                    unsigned char entry[3];
                    reference_entry(b0, b1, entry);
                    // Dividing by 8 brings the reference's component into the range 0 to 7 by
                    // which level() looks up its tables. The block picks the table and the row
                    // picks the mode.
                    for (int k = 0; k < 3; ++k)
                        want[k] = level(c.blocks[b], r % modes, entry[k] / 8);
                }
                // Pixels are counted rather than expected one by one, so a wrong swatch gives one
                // message and not up to 64 * 64 = 4096 of them.
                for (int dy = 0; dy < s; ++dy) {
                    for (int dx = 0; dx < s; ++dx) {
                        const unsigned char *p = pic.at(x + dx, y + dy);
                        if (word < words)
                            wrong += !std::equal(want, want + 3, p);
                        else if (is(p, SHEET_HATCH))
                            ++hatch;
                        else if (is(p, SHEET_BACKGROUND))
                            ++background;
                        else
                            ++wrong;
                    }
                }
                // The casts matter: an unsigned char sent to a stream prints as a character, not
                // as a number.
                EXPECT_EQ(wrong, 0) << "block " << b << " row " << r << " colour " << col << ": want "
                                    << int(want[0]) << " " << int(want[1]) << " " << int(want[2]);
                // A place without a word may hold two colours, hatch and background, and must hold
                // both. A swatch filled evenly with either of them has no wrong pixel, so the
                // check on `wrong` alone would let it pass.
                if (word >= words) {
                    EXPECT_TRUE(hatch > 0 && background > 0) << "row " << r << " colour " << col << " not hatched";
                }
                // The grid is sampled at three points: left of the middle row, above the middle
                // column, and diagonally beyond the lower right corner. A swatch drawn one pixel
                // too large, or a grid line out of place, changes at least one of them.
                EXPECT_TRUE(is(pic.at(x - 1, y + s / 2), SHEET_GRID)) << "row " << r << " colour " << col;
                EXPECT_TRUE(is(pic.at(x + s / 2, y - 1), SHEET_GRID)) << "row " << r << " colour " << col;
                EXPECT_TRUE(is(pic.at(x + s, y + s), SHEET_GRID)) << "row " << r << " colour " << col;
            }
        }
    }
}

const std::size_t kCut = 32 * 3 + 11;  // three palettes, five words and a half
// The title that goes with default options and an input named in.bin. Its parts are separated by
// two spaces, and cases that change the offset, the levels or the byte order spell out their own.
const std::string kPlain = "in.bin  offset 0x0  levels console  big-endian";

// The cases sit at the edges of the arithmetic. 64 bytes are exactly two palettes and must not
// start a third; 3 bytes are one word and a stray byte, so fifteen places are hatched; 130
// palettes without --count must all be drawn. state_told_by_its_header passes no --state, so the
// header alone has to bring about the offset, the byte order and the limit of four palettes.
INSTANTIATE_TEST_SUITE_P(
    Cases, PalsheetSwatches,
    ::testing::Values(
        SheetCase{"console", {}, kCut, 0, 128, false, {false}, false, 24, kPlain, 0},
        SheetCase{"console_bmp", {}, kCut, 0, 128, false, {false}, false, 24, kPlain, 0, "s.bmp"},
        SheetCase{"linear", {"--levels=linear", "--swatch=16"}, kCut, 0, 128, false, {true}, false, 16,
                  "in.bin  offset 0x0  levels linear  big-endian", 0},
        SheetCase{"console_shadow_highlight", {"--shadow-highlight", "--swatch=16"}, kCut, 0, 128, false, {false},
                  true, 16, kPlain, 0},
        SheetCase{"two_tables_side_by_side", {"--levels", "linear,console", "--shadow-highlight"}, kCut, 0, 128, false,
                  {true, false}, true, 24, "in.bin  offset 0x0  levels linear, console  big-endian", 0},
        SheetCase{"little_endian", {"--little-endian"}, kCut, 0, 128, true, {false}, false, 24,
                  "in.bin  offset 0x0  levels console  little-endian", 0},
        SheetCase{"offset_and_count", {"--offset=0x21", "--count", "2"}, 32 * 5, 0x21, 2, false, {false}, false, 24,
                  "in.bin  offset 0x21  levels console  big-endian", 0x21},
        SheetCase{"decimal_offset", {"--offset", "70", "--swatch=8"}, 32 * 4, 70, 128, false, {false}, false, 8,
                  "in.bin  offset 0x46  levels console  big-endian", 70},
        SheetCase{"state", {"--state"}, 0x112 + 32 * 6, 0x112, 4, true, {false}, false, 24,
                  "in.bin  palette memory of a GST save state  levels console", 0},
        SheetCase{"state_told_by_its_header", {"--levels=linear", "--swatch=4"}, 0x112 + 32 * 6, 0x112, 4, true,
                  {true}, false, 4, "in.bin  palette memory of a GST save state  levels linear", 0},
        SheetCase{"no_extra_palette_after_whole_ones", {}, 64, 0, 128, false, {false}, false, 24, kPlain, 0},
        SheetCase{"one_word", {}, 3, 0, 128, false, {false}, false, 24, kPlain, 0},
        SheetCase{"every_palette_past_128", {"--swatch=4"}, 32 * 130, 0, 130, false, {false}, false, 4, kPlain, 0},
        SheetCase{"largest_swatch", {"--swatch=64", "--shadow-highlight"}, 40, 0, 128, false, {false}, true, 64,
                  kPlain, 0}),
    [](const ::testing::TestParamInfo<SheetCase> &info) { return std::string(info.param.name); });

// The same picture, pixel for pixel, whichever format SHEET names.
TEST(PalsheetFormats, PngAndBmpHoldTheSamePicture)
{
    // Both formats are decoded in one test here, so both helpers are needed, unlike in the values
    // test below, which reads just a PNG.
    REQUIRE_HELPER(!find_program("pngtopnm").empty() && !find_program("bmptopnm").empty(),
                   "pngtopnm and bmptopnm (Debian's netpbm)");
    ScratchDir dir;
    write_bytes(dir.file("in.bin"), pattern_bytes(kCut));
    // The upper-case S.PNG checks that the format is told from the extension whatever its case.
    for (const char *name : {"s.png", "s.bmp", "S.PNG"})
        ASSERT_EQ(run_program(palsheet_binary(), {"--values", "--shadow-highlight", "in.bin", name}, dir.path()).status, 0);
    const Picture png = decode_png(dir.file("s.png")), bmp = decode_bmp(dir.file("s.bmp"));
    // Two pictures that both failed to decode would be equal, so the comparison means something
    // only once one of them is known to hold pixels.
    ASSERT_FALSE(png.rgb.empty());
    EXPECT_EQ(png.width, bmp.width);
    EXPECT_EQ(png.height, bmp.height);
    EXPECT_EQ(png.rgb, bmp.rgb);
    // Compared as files and not as pixels: the same input and options must give the same bytes,
    // whatever the sheet is called.
    EXPECT_EQ(read_bytes(dir.file("S.PNG")), read_bytes(dir.file("s.png")));
    const Bytes png_bytes = read_bytes(dir.file("s.png"));
    // Guards the next line, which would form an iterator past the end of a shorter file.
    ASSERT_GE(png_bytes.size(), 4U);
    EXPECT_EQ(Bytes(png_bytes.begin(), png_bytes.begin() + 4), (Bytes{0x89, 'P', 'N', 'G'}));
}

// Each swatch shows its word in black on light colours and white on dark
// ones, clear of the swatch's edge; equal words give the same marks.
TEST(PalsheetValues, StandOnTheirSwatchesWithAMargin)
{
    REQUIRE_HELPER(!find_program("pngtopnm").empty(), "pngtopnm (Debian's netpbm)");
    // 19 is the smallest swatch that --values accepts; the failure cases below have 18 refused. It
    // leaves the digits the least room, so it is the size most likely to break the margin.
    for (const int swatch : {19, 24, 40, 64}) {
        ScratchDir dir;
        // Words: white, black, white again, then red 2 (a dark colour).
        write_bytes(dir.file("in.bin"), {0x0E, 0xEE, 0x00, 0x00, 0x0E, 0xEE, 0x00, 0x04});
        ASSERT_EQ(run_program(palsheet_binary(), {"--values", "--swatch=" + std::to_string(swatch), "in.bin"}, dir.path())
                      .status,
                  0);
        const Picture pic = decode_png(dir.file("megpal.png"));
        ASSERT_FALSE(pic.rgb.empty());
        // The layout is computed from the same swatch and values settings as the run, since the
        // places of the swatches have to fit the picture just made. Four words make one palette,
        // hence the 1 below.
        SheetOptions options;
        options.swatch = swatch;
        options.values = true;
        const SheetLayout l = sheet_layout(options, 1, SheetSource{kPlain, 0});
        // The fills are console levels in normal mode. The word 0x0EEE has all three components at
        // 7, so 255 each; 0x0004 has red 2 and nothing else, and kConsole[0][2] is 87.
        const unsigned char white[3] = {255, 255, 255}, black[3] = {0, 0, 0}, red2[3] = {87, 0, 0};
        const unsigned char *fills[4] = {white, black, white, red2};
        std::vector<std::set<std::pair<int, int>>> values;
        for (int c = 0; c < 4; ++c) {
            // Marks are kept relative to the swatch's own corner, so the sets of two swatches can
            // be compared although they stand in different places.
            std::set<std::pair<int, int>> marks;
            std::set<std::vector<unsigned char>> inks;
            for (int dy = 0; dy < swatch; ++dy) {
                for (int dx = 0; dx < swatch; ++dx) {
                    const unsigned char *p = pic.at(l.swatch_x(0, c) + dx, l.swatch_y(0) + dy);
                    // Any pixel that differs from the swatch's fill counts as ink, whatever its
                    // colour. The colours are collected apart from the places, so a pixel of an
                    // unexpected shade shows up in `inks`.
                    if (std::equal(p, p + 3, fills[c]))
                        continue;
                    marks.insert({dx, dy});
                    inks.insert(std::vector<unsigned char>(p, p + 3));
                    EXPECT_TRUE(dx > 0 && dy > 0 && dx < swatch - 1 && dy < swatch - 1)
                        << "swatch " << swatch << " colour " << c << ": ink at its edge";
                }
            }
            EXPECT_FALSE(marks.empty()) << "no value on colour " << c;
            const std::vector<unsigned char> ink = c == 0 || c == 2 ? std::vector<unsigned char>{0, 0, 0}
                                                                    : std::vector<unsigned char>{255, 255, 255};
            // The set must hold exactly one colour, which also rules out blended edge pixels
            // around the digits.
            EXPECT_EQ(inks, (std::set<std::vector<unsigned char>>{ink})) << "colour " << c;
            values.push_back(marks);
        }
        // Words 0 and 2 are the same word in different columns. The two checks after it make sure
        // that the marks depend on the word: 0x0EEE against 0x0000, then 0x0000 against 0x0004,
        // which share their ink and differ in one digit.
        EXPECT_EQ(values[0], values[2]);
        EXPECT_NE(values[0], values[1]);
        EXPECT_NE(values[1], values[3]);
    }
}

// --- Bad input and failures -------------------------------------------------

struct FailureCase {
    // Becomes part of the test's name, under the same limits as the names of the swatch cases.
    const char *name;
    std::vector<std::string> args;
    std::size_t input_size;  // bytes of in.bin
    // 2 goes with a command line that is refused, together with the hint at --help from usage(); 1
    // goes with a run that failed over its input or its sheet.
    int status;
    // Compared whole, line end included, so any change to the wording of a message must be made
    // here as well.
    std::string err;
    std::string out;
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

class PalsheetFailure : public ::testing::TestWithParam<FailureCase> {};

// The two lines that a refused command line prints. Failures with status 1 print a single line
// without the hint, so their cases spell the text out in full.
std::string usage(const std::string &problem) { return "palsheet: " + problem + "\nTry 'palsheet --help'.\n"; }

// Nothing is written and an earlier picture stays as it was.
TEST_P(PalsheetFailure, SaysWhyAndLeavesNoPicture)
{
    const FailureCase c = GetParam();
    ScratchDir dir;
    // in.bin is there for each case, even those that name another input or none, so that a failure
    // comes from the arguments under test and the file count below is the same throughout.
    write_bytes(dir.file("in.bin"), pattern_bytes(c.input_size));
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0755), 0);
    const Bytes earlier = {'o', 'l', 'd'};
    // megpal.png is the name a sheet gets when none is given. Having old content under it shows
    // that a failing run neither truncates nor replaces the file.
    write_bytes(dir.file("megpal.png"), earlier);

    const RunResult run = run_program(palsheet_binary(), c.args, dir.path());
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, c.out);
    const auto files = regular_files(dir.path());
    // The two are in.bin and megpal.png. A half-written sheet or a temporary file left behind by a
    // failed run would make a third.
    EXPECT_EQ(files.size(), 2U) << "a file appeared";
    EXPECT_EQ(files.at("megpal.png"), earlier);
    EXPECT_TRUE(regular_files(dir.file("folder")).empty());
}

// Limits are tried from just outside: --count with 0 and 524289, --swatch with 3 and 65. 32 * 5000
// bytes make 5000 palettes, whose 573 x 125053 sheet has 71655369 pixels, over the 67108864
// allowed. An offset of 0x40 is exactly the size of the 64-byte input, so the first byte to read
// is already missing. LINEAR repeats linear because names of tables match in any case.
INSTANTIATE_TEST_SUITE_P(
    Cases, PalsheetFailure,
    ::testing::Values(
        FailureCase{"unknown_option", {"--frob", "in.bin"}, 64, 2, usage("unknown option '--frob'"), ""},
        FailureCase{"unknown_short_option", {"-x", "in.bin"}, 64, 2, usage("unknown option '-x'"), ""},
        FailureCase{"missing_value", {"in.bin", "--count"}, 64, 2, usage("option '--count' needs a value"), ""},
        FailureCase{"value_on_a_flag", {"--values=1", "in.bin"}, 64, 2, usage("option '--values' takes no value"), ""},
        FailureCase{"count_zero", {"--count=0", "in.bin"}, 64, 2, usage("invalid --count '0': from 1 to 524288"), ""},
        FailureCase{"count_too_large", {"--count=524289", "in.bin"}, 64, 2,
                    usage("invalid --count '524289': from 1 to 524288"), ""},
        FailureCase{"sheet_over_the_pixel_limit", {"in.bin"}, 32 * 5000, 1,
                    "palsheet: in.bin: a sheet of 5000 palettes would be 573 x 125053 pixels, over 67108864; take "
                    "fewer with --count, or a smaller --swatch\n",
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
        FailureCase{"values_on_small_swatches", {"--values", "--swatch=18", "in.bin"}, 64, 2,
                    usage("--values needs a swatch of at least 19"), ""},
        FailureCase{"levels_in_a_list", {"--levels=console,pal", "in.bin"}, 64, 2,
                    usage("invalid --levels 'pal': use console, linear, blastem, step34 or step32"), ""},
        FailureCase{"levels_named_twice", {"--levels=linear,console,LINEAR", "in.bin"}, 64, 2,
                    usage("--levels names linear twice"), ""},
        FailureCase{"sheet_of_another_format", {"in.bin", "s.gif"}, 64, 2,
                    usage("cannot tell the picture format of 's.gif': name it .png or .bmp"), ""},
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
    // rfind with position 0 can match only at the very start, so this asks whether the help begins
    // with the usage line and does not search the rest.
    EXPECT_EQ(help.out.rfind("Usage: palsheet [OPTIONS] INPUT [SHEET]\n", 0), 0U) << help.out;
    for (const char *option : {"--levels=A,B,...", "--shadow-highlight", "--offset=N", "--count=N", "--little-endian",
                               "--state", "--swatch=N", "--values", "--help", "--version"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    const RunResult version = run_program(palsheet_binary(), {"--version"}, dir.path());
    EXPECT_EQ(version.status, 0);
    // The version macro is a string literal, joined to its neighbours when the test is compiled.
    // The program has to be built with the same version or this fails.
    EXPECT_EQ(version.out, "palsheet (zelvorin) " ZELVORIN_VERSION "\n");
    // Neither option may draw a sheet, so the folder must still be empty after both runs.
    EXPECT_TRUE(regular_files(dir.path()).empty());
}

// A pipe cannot seek: the bytes before the offset are read and dropped.
TEST(Palsheet, OffsetIntoAPipe)
{
    ScratchDir dir;
    // The five bytes to be dropped are an odd number, and they differ from the words. If a wrong
    // number of them were skipped, the words would be read from shifted bytes and the colours
    // would change.
    Bytes input(5, 0xFF);
    const Bytes words = {0x0E, 0xEE, 0x00, 0x00};
    input.insert(input.end(), words.begin(), words.end());
    const RunResult piped = run_program_piped(palsheet_binary(), {"--offset=5", "/dev/stdin", "p.bmp"}, dir.path(), input);
    ASSERT_EQ(piped.status, 0) << piped.err;
    // A file of the same name, so that the titles agree.
    ASSERT_EQ(mkdir(dir.file("dev").c_str(), 0755), 0);
    write_bytes(dir.file("dev/stdin"), input);
    ASSERT_EQ(run_program(palsheet_binary(), {"--offset=5", "dev/stdin", "f.bmp"}, dir.path()).status, 0);
    // Whole files are compared, so the titles count as well as the swatches. That works as long as
    // /dev/stdin and dev/stdin, which share their last part, are titled alike.
    EXPECT_EQ(read_bytes(dir.file("p.bmp")), read_bytes(dir.file("f.bmp")));
}

} // namespace

namespace {

// The pictures pinned, pixel for pixel, against PNG files committed
// after they were checked by eye, compared decoded (another zlib may pack
// the same pixels otherwise): README's own sample sheet, and two sheets of
// a cut input, the smallest swatch and swatch 24 with values, shadow and
// highlight and two tables. The font, every fixed colour, the grid and
// where the title, labels, indices and values stand are all in them.
TEST(PalsheetPinned, PicturesAreAsCommitted)
{
    REQUIRE_HELPER(!find_program("pngtopnm").empty(), "pngtopnm (Debian's netpbm)");
    const std::string source = ZELVORIN_SOURCE_DIR;
    const struct {
        std::vector<std::string> args;
        // True takes the committed sample.bin as input, false the generated pattern cut in the
        // middle of a word.
        bool sample;
        std::string committed;
    } cases[] = {
        {{"--shadow-highlight", "--values"}, true, source + "/examples/sample-sheet.png"},
        {{"--swatch=4"}, false, source + "/tests/fixtures/sheet-swatch4.png"},
        {{"--swatch=24", "--values", "--shadow-highlight", "--levels=console,step32"}, false,
         source + "/tests/fixtures/sheet-swatch24-values.png"},
    };
    for (const auto &c : cases) {
        ScratchDir dir;
        const std::string input = c.sample ? "sample.bin" : "in.bin";
        // The folder is new for each case, so the megpal.png read afterwards can only come from
        // this run. The length is the same 107 bytes as kCut: three whole palettes, five words and
        // a stray byte. An intended change in the sheet's look needs the committed pictures made
        // again from these same inputs and arguments.
        write_bytes(dir.file(input), c.sample ? read_bytes(source + "/examples/sample.bin") : pattern_bytes(32 * 3 + 11));
        std::vector<std::string> args = c.args;
        args.push_back(input);
        const RunResult r = run_program(palsheet_binary(), args, dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        const Picture made = decode_png(dir.file("megpal.png"));
        const Picture committed = decode_png(c.committed);
        // Keeps an empty decode from passing as equal to another empty one.
        ASSERT_FALSE(made.rgb.empty());
        EXPECT_EQ(made.width, committed.width) << c.committed;
        EXPECT_EQ(made.height, committed.height) << c.committed;
        // Written as a truth test so that a mismatch names the picture and does not print two long
        // lists of bytes.
        EXPECT_TRUE(made.rgb == committed.rgb) << c.committed;
    }
}

} // namespace

// --- The sheet in a terminal ----------------------------------------------------------

namespace {

// A run with COLORTERM set to `colorterm`, or unset when it is null.
RunResult run_with_colorterm(const char *colorterm, const std::vector<std::string> &args, const std::string &cwd)
{
    // The program is started through env, which takes either one argument, "COLORTERM=value", or
    // two, "-u" and "COLORTERM". The list is always built with two entries; when a value is given,
    // the second is a copy of the first and is taken off again below. Unsetting has to be
    // explicit, because the test's own environment may hold the variable.
    std::vector<std::string> env_args = {colorterm != nullptr ? std::string("COLORTERM=") + colorterm : "-u",
                                         colorterm != nullptr ? "COLORTERM=" + std::string(colorterm) : "COLORTERM"};
    if (colorterm != nullptr)
        env_args.pop_back();
    env_args.push_back(palsheet_binary());
    env_args.insert(env_args.end(), args.begin(), args.end());
    return run_program(find_program("env"), env_args, cwd);
}

// One swatch as the escape codes give it. The colours stay text, so expect_colour() can tell a
// 24-bit code from a 256-colour one.
struct Cell {
    std::string background;  // the codes after "48;", as "2;R;G;B" or "5;N"
    std::string ink;         // the codes after "38;", or ""
    std::string text;
};

// Each row of swatches in a terminal sheet: its label and its cells.
struct TerminalRow {
    // What stands before the first escape code, with its blanks, so a test can check the alignment
    // too.
    std::string label;
    std::vector<Cell> cells;
};

// The rows after the title and index lines; cells are read from the
// escape codes, so that a stray code or a missing reset shows.
std::vector<TerminalRow> terminal_rows(const std::string &out, std::vector<std::string> &plain)
{
    // A line without an escape code goes to `plain`, which collects the title, headings, indices
    // and blank lines in their order; any other line is a row of swatches. Failures are recorded
    // with EXPECT, since googletest's ASSERT macros cannot be used in a function that returns a
    // value.
    std::vector<TerminalRow> rows;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t first = line.find('\x1b');
        if (first == std::string::npos) {
            plain.push_back(line);
            continue;
        }
        TerminalRow row;
        row.label = line.substr(0, first);
        std::size_t at = first;
        // `at` stands on an escape code whenever the loop begins again. Each turn reads one cell:
        // codes up to 'm', text up to the reset, then the space before the next cell.
        while (at < line.size()) {
            Cell cell;
            EXPECT_EQ(line.compare(at, 2, "\x1b["), 0) << line.substr(at);
            const std::size_t m = line.find('m', at);
            const std::string codes = line.substr(at + 2, m - at - 2);
            const std::size_t ink = codes.find("38;");
            // The length takes off the leading "48;" and the semicolon before the ink. In
            // "48;2;87;0;0;38;2;255;255;255" the ink starts at 12, so 8 characters from position 3
            // give "2;87;0;0". A cell whose codes do not begin with "48;" keeps an empty
            // background, which is how the test knows a colour that is not there.
            if (codes.rfind("48;", 0) == 0)
                cell.background = codes.substr(3, ink == std::string::npos ? std::string::npos : ink - 4);
            if (ink != std::string::npos)
                cell.ink = codes.substr(ink + 3);
            const std::size_t reset = line.find("\x1b[0m", m);
            EXPECT_NE(reset, std::string::npos) << line;
            // Without a reset there is no end of the cell to go on from, so the rest of the line
            // is given up; the failure has been recorded already.
            if (reset == std::string::npos)
                break;
            cell.text = line.substr(m + 1, reset - m - 1);
            row.cells.push_back(cell);
            // Four is the length of the reset code.
            at = reset + 4;
            if (at < line.size()) {
                EXPECT_EQ(line[at], ' ') << "cells apart by a space: " << line;
                // A wider gap between two blocks is stepped over here as well, and trailing blanks
                // with no further code end the row.
                at = line.find('\x1b', at);
                if (at == std::string::npos)
                    at = line.size();
            }
        }
        rows.push_back(row);
    }
    return rows;
}

// xterm's colour N, 16 to 255: its 6 x 6 x 6 cube, then its grey ramp.
std::vector<int> xterm_rgb(int n)
{
    // The six steps are uneven: 95 first, then 40 at a time. Colour 196 is 180 past the cube's
    // start, and 180 = 5 * 36 + 0 * 6 + 0, so it is 255, 0, 0. The greys run from 8 at 232 to 238
    // at 255. Colours below 16 have no place in this arithmetic, so callers must check the range
    // first.
    static const int cube[6] = {0, 95, 135, 175, 215, 255};
    if (n >= 232)
        return {8 + 10 * (n - 232), 8 + 10 * (n - 232), 8 + 10 * (n - 232)};
    n -= 16;
    return {cube[n / 36], cube[n / 6 % 6], cube[n % 6]};
}

// The squared distance is enough because results are only compared with each other, and it keeps
// the sums whole numbers.
int distance(const std::vector<int> &a, const std::vector<int> &b)
{
    int sum = 0;
    for (int i = 0; i < 3; ++i)
        sum += (a[i] - b[i]) * (a[i] - b[i]);
    return sum;
}

// The background of a cell says `want`: exactly in 24 bits, or as the
// nearest of xterm's 240 colours in 256.
void expect_colour(const std::string &codes, const std::vector<int> &want, bool direct, const std::string &where)
{
    if (direct) {
        EXPECT_EQ(codes, "2;" + std::to_string(want[0]) + ";" + std::to_string(want[1]) + ";" + std::to_string(want[2]))
            << where;
        return;
    }
    // An ASSERT here leaves this helper alone; the calling test goes on with its next cell. The
    // prefix has to be right before the number after it is read.
    ASSERT_EQ(codes.rfind("5;", 0), 0U) << where << ": " << codes;
    const int n = std::stoi(codes.substr(2));
    ASSERT_GE(n, 16) << where;
    ASSERT_LE(n, 255) << where;
    // The chosen colour is compared with all 240, and a tie is accepted either way. For the level
    // 87, 0, 0 the nearest is 52, which is 95, 0, 0 at a distance of 64; black would be at 7569.
    for (int other = 16; other < 256; ++other)
        EXPECT_LE(distance(xterm_rgb(n), want), distance(xterm_rgb(other), want)) << where << ": " << n << " vs " << other;
}

// Reads the word high byte first and takes red from bits 1 to 3, green from bits 5 to 7 and blue
// from bits 9 to 11, always through the console table. The word 0x0004 in normal mode gives 87, 0,
// 0. The caller must make sure that both bytes of the word exist.
std::vector<int> level_rgb(const Bytes &input, std::size_t word, int mode)
{
    const unsigned w = static_cast<unsigned>(input[2 * word] << 8 | input[2 * word + 1]);
    return {kConsole[mode][w >> 1 & 7], kConsole[mode][w >> 5 & 7], kConsole[mode][w >> 9 & 7]};
}

struct TerminalCase {
    const char *name;
    const char *colorterm;  // null: unset
    // Which kind of colour code is expected. It has to go with colorterm: "truecolor" and "24bit"
    // call for direct colours, while another value or none calls for the 256-colour ones.
    bool direct;
    std::vector<std::string> options;
};

void PrintTo(const TerminalCase &c, std::ostream *os) { *os << c.name; }

class PalsheetTerminal : public ::testing::TestWithParam<TerminalCase> {};

// Two whole palettes and five words of a third, in every mode; each cell's
// colour against the levels of its word, its text and ink with --values.
TEST_P(PalsheetTerminal, EachSwatchIsItsColour)
{
    const TerminalCase c = GetParam();
    ScratchDir dir;
    // 75 bytes are 37 words and a stray byte, so the third palette has five colours and eleven
    // that are not there.
    const Bytes input = pattern_bytes(32 * 2 + 11);
    write_bytes(dir.file("in.bin"), input);
    std::vector<std::string> args = c.options;
    args.push_back("in.bin");
    const RunResult run = run_with_colorterm(c.colorterm, args, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // The input itself is left out of the listing by the second argument.
    EXPECT_TRUE(regular_files(dir.path(), "in.bin").empty()) << "no picture is written";

    const bool values = std::find(c.options.begin(), c.options.end(), "--values") != c.options.end();
    const bool modes3 = std::find(c.options.begin(), c.options.end(), "--shadow-highlight") != c.options.end();
    const int modes = modes3 ? 3 : 1;
    std::vector<std::string> plain;
    const std::vector<TerminalRow> rows = terminal_rows(run.out, plain);
    ASSERT_EQ(rows.size(), 3U * static_cast<std::size_t>(modes)) << run.out;
    // The index line is indented by the width of a row's label: 11 characters and a blank, or with
    // three modes 12 characters, the mode's letter and a blank.
    const std::string pad(modes3 ? 14 : 12, ' ');
    std::vector<std::string> want_plain = {
        "in.bin  offset 0x0  levels console  big-endian",
        pad + " 0   1   2   3   4   5   6   7   8   9   A   B   C   D   E   F"};
    // With three modes a blank line parts the palettes. Three palettes have two gaps, and these
    // lines land in `plain` after the title and the indices.
    if (modes3) {
        want_plain.push_back("");
        want_plain.push_back("");
    }
    EXPECT_EQ(plain, want_plain);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const std::size_t p = r / static_cast<std::size_t>(modes);
        const int mode = static_cast<int>(r % static_cast<std::size_t>(modes));
        // Adding runs from left to right on a std::string, so "024"[p] is appended as one
        // character. Palette 1 gives "01 0x000020", its byte offset 1 * 32 in hexadecimal. Only
        // the normal row carries it; the shadow and highlight rows are filled with blanks to the
        // same width.
        std::string label = mode == 0 ? "0" + std::to_string(p) + " 0x0000" + "024"[p] + "0" : "";
        label.resize(modes3 ? 12 : 11, ' ');
        if (modes3)
            label += "NSH"[mode];
        EXPECT_EQ(rows[r].label, label + " ") << r;
        ASSERT_EQ(rows[r].cells.size(), 16U) << r;
        for (std::size_t i = 0; i < 16; ++i) {
            const Cell &cell = rows[r].cells[i];
            const std::size_t word = p * 16 + i;
            const std::string where = "row " + std::to_string(r) + " colour " + std::to_string(i);
            // A word counts as present only when its second byte exists too. Word 36 ends at byte
            // 73 of 75 and is there; word 37 would need byte 75, so the stray byte at 74 does not
            // make a colour.
            if (2 * word + 1 >= input.size()) {
                EXPECT_EQ(cell.background, "") << where;
                EXPECT_EQ(cell.text, "///") << where << ": a colour that is not there";
                continue;
            }
            const std::vector<int> want = level_rgb(input, word, mode);
            expect_colour(cell.background, want, c.direct, where);
            if (!values) {
                EXPECT_EQ(cell.text, "   ") << where;
                EXPECT_EQ(cell.ink, "") << where;
                continue;
            }
            char hex[8];
            // The mask keeps the nine bits that carry colour, so the text is always three digits,
            // and other bits in the input do not show. The word 0x0004 reads "004".
            std::snprintf(hex, sizeof hex, "%03X", (input[2 * word] << 8 | input[2 * word + 1]) & 0x0EEE);
            EXPECT_EQ(cell.text, hex) << where;
            // The weights add up to 1000, so the limit is a brightness of 128. Red 87 alone comes
            // to 26013 and gets white ink, white comes to 255000 and gets black. The brightness is
            // taken from the exact level, even when the terminal shows the nearest of 256 colours.
            const bool light = 299 * want[0] + 587 * want[1] + 114 * want[2] >= 128000;
            const std::vector<int> ink = light ? std::vector<int>{0, 0, 0} : std::vector<int>{255, 255, 255};
            expect_colour(cell.ink, ink, c.direct, where + "'s ink");
        }
    }
}

// The two 256-colour runs without COLORTERM cover different ground: one has values and so checks
// the ink's nearest colour, the other checks the darker and lighter backgrounds of shadow and
// highlight.
INSTANTIATE_TEST_SUITE_P(
    Cases, PalsheetTerminal,
    ::testing::Values(TerminalCase{"truecolor", "truecolor", true, {"--terminal"}},
                      TerminalCase{"24bit_with_values", "24bit", true, {"--terminal", "--values"}},
                      TerminalCase{"no_colorterm_is_256", nullptr, false, {"--terminal", "--values"}},
                      TerminalCase{"another_colorterm_is_256", "yes", false, {"--terminal"}},
                      TerminalCase{"shadow_highlight", "truecolor", true, {"--terminal", "--shadow-highlight", "--values"}},
                      TerminalCase{"shadow_highlight_256", nullptr, false, {"--terminal", "--shadow-highlight"}}),
    [](const ::testing::TestParamInfo<TerminalCase> &info) { return std::string(info.param.name); });

TEST(PalsheetTerminalText, TwoTablesSideBySide)
{
    ScratchDir dir;
    write_bytes(dir.file("in.bin"), pattern_bytes(32));
    const RunResult run = run_with_colorterm("truecolor", {"--terminal", "--levels=console,linear", "in.bin"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> plain;
    const std::vector<TerminalRow> rows = terminal_rows(run.out, plain);
    ASSERT_EQ(plain.size(), 3U);
    // One block is 16 cells of 3 characters with 15 blanks between them, 63 columns. After the 12
    // of the label it ends at column 75, and three blanks later, at 78, the second heading begins:
    // 12 + 7 + 59.
    EXPECT_EQ(plain[1], std::string(12, ' ') + "console" + std::string(59, ' ') + "linear");
    ASSERT_EQ(rows.size(), 1U);
    ASSERT_EQ(rows[0].cells.size(), 32U);
    const Bytes input = pattern_bytes(32);
    // The cells of a row come in one list, the first 16 from the console block and the next 16
    // from the linear one. Both blocks show the same words.
    for (std::size_t i = 0; i < 16; ++i) {
        expect_colour(rows[0].cells[i].background, level_rgb(input, i, 0), true, "console " + std::to_string(i));
        const unsigned w = static_cast<unsigned>(input[2 * i] << 8 | input[2 * i + 1]);
        const std::vector<int> linear = {linear_level(0, w >> 1 & 7), linear_level(0, w >> 5 & 7),
                                         linear_level(0, w >> 9 & 7)};
        expect_colour(rows[0].cells[16 + i].background, linear, true, "linear " + std::to_string(i));
    }
    // The second block's first cell stands under its heading's first letter.
    const std::size_t second = run.out.find('\n', run.out.find('\n', run.out.find('\n') + 1) + 1) + 1;
    const std::string row = run.out.substr(second, run.out.find('\n', second) - second);
    std::size_t cells = 0, column = 0;
    // Counts the columns that can be seen up to the reset of the sixteenth cell. Escape codes take
    // no room on the screen, so they are jumped over as far as their 'm'. The count comes to 75,
    // and with the gap of three it must meet the heading.
    for (std::size_t i = 0; i < row.size() && cells < 16; ++i) {
        if (row[i] == '\x1b') {
            const std::size_t m = row.find('m', i);
            if (row.compare(i, 4, "\x1b[0m") == 0)
                ++cells;
            i = m;
            continue;
        }
        ++column;
    }
    EXPECT_EQ(column + 3, plain[1].find("linear")) << row;
}

// A name's control bytes reach the terminal as '?', not as its codes.
TEST(PalsheetTerminalText, ControlBytesOfANameAreShownAsQuestionMarks)
{
    ScratchDir dir;
    // ESC ] 0 ; starts the sequence by which terminals take a new window title, and BEL ends it.
    // The two control bytes must be replaced, while the printable characters between them stay as
    // they are.
    const std::string name = "a\x1b]0;x\x07.bin";
    write_bytes(dir.file(name), pattern_bytes(32));
    const RunResult run = run_with_colorterm("truecolor", {"--terminal", name}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.substr(0, run.out.find('\n')), "a?]0;x?.bin  offset 0x0  levels console  big-endian");
}

TEST(PalsheetTerminalText, WantsNoSheetButStandardOutput)
{
    ScratchDir dir;
    write_bytes(dir.file("in.bin"), pattern_bytes(32));
    const RunResult named = run_program(palsheet_binary(), {"--terminal", "in.bin", "s.png"}, dir.path());
    EXPECT_EQ(named.status, 2);
    EXPECT_EQ(named.err, "palsheet: --terminal draws on standard output, not into 's.png'\nTry 'palsheet --help'.\n");
    EXPECT_TRUE(regular_files(dir.path(), "in.bin").empty());
    // "-" names standard output, which is where --terminal draws anyway, so the two are allowed
    // together.
    const RunResult dash = run_with_colorterm("truecolor", {"--terminal", "in.bin", "-"}, dir.path());
    EXPECT_EQ(dash.status, 0);
    EXPECT_EQ(dash.out.rfind("in.bin  offset 0x0", 0), 0U);
}

// SHEET - on a terminal draws there; into a pipe it stays the PNG's bytes.
TEST(PalsheetTerminalText, StandardOutputOnATerminalGetsTheTextSheet)
{
    ScratchDir dir;
    write_bytes(dir.file("in.bin"), pattern_bytes(32));
    // The program has to see a real terminal on its standard output, and run_program() collects
    // the output for the test, so a pseudo-terminal and a child process are set up by hand here.
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0) << std::strerror(errno);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(master);
        // Standard output alone becomes the terminal; messages on standard error still go where
        // the test's own go.
        dup2(slave, 1);
        // The child leaves by _exit() so that the copied test process does not flush its buffers
        // or run its exit handlers a second time. The codes 126 and 127 tell a failed chdir from a
        // failed exec in the check of the status.
        if (chdir(dir.path().c_str()) != 0)
            _exit(126);
        setenv("COLORTERM", "truecolor", 1);
        execl(PALSHEET_BINARY, "palsheet", "in.bin", "-", static_cast<char *>(nullptr));
        _exit(127);
    }
    // The parent's copy has to be closed, or the terminal would keep an open end and the read loop
    // below would wait for ever after the child is gone.
    close(slave);
    std::string out;
    char buffer[4096];
    // On Linux, reading the master side fails with EIO once the last slave end is closed, so an
    // error is the usual end here and is not reported. The output must be drained before
    // waitpid(): a child blocked on a full terminal buffer would never exit.
    for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    close(master);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The terminal's own output processing turns each line feed into a carriage return and a line
    // feed, hence the "\r\n".
    EXPECT_EQ(out.rfind("in.bin  offset 0x0  levels console  big-endian\r\n", 0), 0U) << out;
    EXPECT_NE(out.find("\x1b[48;2;"), std::string::npos);

    const RunResult piped = run_program(palsheet_binary(), {"in.bin", "-"}, dir.path());
    ASSERT_EQ(piped.status, 0);
    // The eight bytes are the signature that begins a PNG file.
    EXPECT_EQ(piped.out.substr(0, 8), "\x89PNG\r\n\x1a\n");
}

} // namespace

namespace {

// The lowest row of ink of a title of one character, from the title's top.
int lowest_ink(char c)
{
    // Drawn in this process by draw_sheet(), without running the program or decoding a file. The
    // single black colour is there because a sheet needs a palette; the title is what gets
    // measured.
    static MdPalettes palettes;
    palettes.colours.assign(1, MdColour{0, 0, 0});
    const SheetSource source{std::string(1, c), 0};
    const SheetOptions options;
    const SheetLayout l = sheet_layout(options, 1, source);
    const std::vector<unsigned char> pixels = draw_sheet(palettes, options, source, l);
    int lowest = -1;
    // Looks from the title's top down to where the headings start, so labels and indices below
    // cannot count as the title's ink. The last row that holds a pixel of the text colour wins.
    for (int y = l.title_y; y < l.heading_y; ++y) {
        for (int x = 0; x < l.width; ++x) {
            if (is(&pixels[3 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(l.width) +
                                static_cast<std::size_t>(x))],
                   SHEET_TEXT))
                lowest = y - l.title_y;
        }
    }
    // Turns pixel rows into rows of the font. At a scale of 2, a dot in font row 6 covers pixel
    // rows 12 and 13, and 13 / 2 is 6 again.
    return lowest / l.text_scale;
}

// g, j, p, q and y drop two dots below the line the other letters stand
// on, so that "quicksave" does not read "9uicksave".
TEST(PalsheetFont, DescendersDropBelowTheLine)
{
    const int line = lowest_ink('x');
    // The letters have seven rows, 0 to 6, above the line. Fixing the number keeps the comparisons
    // below from passing when all letters move together.
    EXPECT_EQ(line, 6);
    for (const char c : std::string("gjpqy"))
        EXPECT_EQ(lowest_ink(c), line + 2) << c;
    for (const char c : std::string("abcdefhiklmnorstuvwxzQ0123456789"))
        EXPECT_EQ(lowest_ink(c), line) << c;
}

} // namespace
