// palconv: the round trip and the nearest level as properties over every
// colour, the writers read back by readers written here (and GIMP palettes
// by Pillow's), and end-to-end runs of the program for its failures.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "mdcolour.h"
#include "palconv.h"
#include "reference_palette.h"
#include "test_support.h"

namespace {

// Checks the conversion first in process, then through the program. In process, pal_decode turns
// the bytes of a file into colours and pal_encode turns colours into a file; the tests chain the
// two, or hold either side against values worked out apart from them. The writer tests share a
// fixture of 40 pattern words with their decoded colours and expected RGB, index for index. The
// reader tests are a table of small files with the colours or the problem text each must give. The
// tests that start a child process are left out on Windows.
const MdLevels kTables[] = {MdLevels::Console, MdLevels::Linear};

// Every colour the console has, as words high byte first, with junk in the
// bits outside the components, which only the formats of words keep.
std::string every_word()
{
    std::string words;
    for (unsigned c = 0; c < 512; ++c) {
        // The nine bits of c are red (0 to 2), green (3 to 5) and blue (6 to 8), moved to bits 1,
        // 5 and 9 of the word. For c = 84 that is red 4, green 2, blue 1, or 0248; 84 divides by
        // 3, so the junk F011 is added and the word is F259. The junk touches no component bit.
        const unsigned word = (c & 7U) << 1 | ((c >> 3) & 7U) << 5 | ((c >> 6) & 7U) << 9 | (c % 3 == 0 ? 0xF011U : 0);
        words.push_back(static_cast<char>(word >> 8));
        words.push_back(static_cast<char>(word & 0xFF));
    }
    return words;
}

// What is left of big-endian words after a format of colours: F2 59 becomes 02 48. The bytes must
// come in pairs, high byte first.
std::string components_of(const std::string &words)
{
    std::string kept = words;
    for (std::size_t i = 0; i < kept.size(); i += 2) {
        kept[i] = static_cast<char>(kept[i] & 0x0E);
        kept[i + 1] = static_cast<char>(kept[i + 1] & 0xEE);
    }
    return kept;
}

// Decides what the round trip may expect: the whole word, or its components alone. A new format
// that stores words must be added here, or its words with junk bits will be compared with masked
// ones and fail.
bool keeps_words(PalFormat format)
{
    return format == PalFormat::Md || format == PalFormat::MdLe || format == PalFormat::Asm || format == PalFormat::C;
}

// Turns md bytes into md-le bytes and back, as swapping twice changes nothing. An odd last byte
// would stay where it is.
std::string swapped(const std::string &words)
{
    std::string out = words;
    for (std::size_t i = 0; i + 1 < out.size(); i += 2)
        std::swap(out[i], out[i + 1]);
    return out;
}

// md -> any format -> md gives back every word through a format of words and
// the components of every word through one of colours, with either table;
// the same from md-le. The colour table holds 256 colours,
// so it gets the words in two halves.
TEST(PalconvProperty, RoundTripKeepsEveryComponent)
{
    const std::string all = every_word();
    for (const MdLevels levels : kTables) {
        for (const PalFormatInfo &format : pal_formats()) {
            for (const bool little : {false, true}) {
                // A capacity of 0 stands for no limit, and then the loop runs once over the whole
                // text. With a capacity of 256 it takes 512 bytes at a time, so the 1024 bytes
                // make two rounds and no colour is skipped.
                for (std::size_t start = 0; start < all.size(); start += format.capacity ? 2 * format.capacity : all.size()) {
                    const std::size_t length = format.capacity ? 2 * format.capacity : all.size();
                    const std::string words = all.substr(start, length);
                    // The failures below come from one line inside four loops; this adds the
                    // format, byte order and level table to their messages.
                    SCOPED_TRACE(std::string(format.name) + (little ? " from md-le" : " from md") +
                                 (levels == MdLevels::Console ? ", console" : ", linear"));
                    std::vector<PalColour> colours, back;
                    std::string problem;
                    // For md-le the bytes are swapped first, so both byte orders describe the same
                    // colours and can share one expectation.
                    ASSERT_TRUE(pal_decode(little ? PalFormat::MdLe : PalFormat::Md, little ? swapped(words) : words,
                                           levels, colours, problem));
                    ASSERT_EQ(colours.size(), words.size() / 2);
                    const std::string file = pal_encode(format.id, colours, "all.bin");
                    // The file must be read with the levels its colours were made with, since the
                    // same RGB value can belong to another component in the other table.
                    ASSERT_TRUE(pal_decode(format.id, file, levels, back, problem)) << problem;
                    const std::string again = pal_encode(little ? PalFormat::MdLe : PalFormat::Md, back, "");
                    // Swapping back brings the md-le result to the byte order of words before the
                    // comparison.
                    EXPECT_EQ(little ? swapped(again) : again, keeps_words(format.id) ? words : components_of(words));
                }
            }
        }
    }
}

// Against a search over the 8 levels, for every 8-bit value: the nearest,
// the lower one on a tie.
TEST(PalconvProperty, NearestLevelOfEveryValue)
{
    for (const MdLevels levels : kTables) {
        for (unsigned value = 0; value < 256; ++value) {
            unsigned best = 0;
            for (unsigned c = 0; c < 8; ++c) {
                const int d = std::abs(static_cast<int>(value) - md_level(levels, MdMode::Normal, c));
                const int bd = std::abs(static_cast<int>(value) - md_level(levels, MdMode::Normal, best));
                // Strictly less: levels rise with c, so on a tie the lower one, met first, stays.
                if (d < bd)
                    best = c;
            }
            EXPECT_EQ(md_nearest_component(levels, static_cast<unsigned char>(value)), best) << value;
        }
    }
    // Spelled out: 26 lies halfway between 0 and 52 and goes down; 27 goes up.
    EXPECT_EQ(md_nearest_component(MdLevels::Console, 26), 0U);
    EXPECT_EQ(md_nearest_component(MdLevels::Console, 27), 1U);
    // The linear table's first step is 36, so 18 is its halfway point and goes down like 26 above.
    EXPECT_EQ(md_nearest_component(MdLevels::Linear, 18), 0U);
    EXPECT_EQ(md_nearest_component(MdLevels::Linear, 19), 1U);
}

// --- Writers, read back here ---------------------------------------------------

std::vector<std::string> split_lines(const std::string &text, const std::string &end)
{
    std::vector<std::string> lines;
    std::size_t start = 0, at;
    while ((at = text.find(end, start)) != std::string::npos) {
        lines.push_back(text.substr(start, at - start));
        start = at + end.size();
    }
    // Each line has to be closed by the end mark; a tail without one is not in the returned lines,
    // so it is reported here and not silently lost. Split by "\n" alone, a stray "\r" would stay
    // in its line and fail the comparison there.
    EXPECT_EQ(start, text.size()) << "the last line has no end";
    return lines;
}

// Plain ints, so that sscanf can fill them with %d and a value out of range shows as it is and is
// not wrapped into a byte.
struct Rgb {
    int r, g, b;
    bool operator==(const Rgb &o) const { return r == o.r && g == o.g && b == o.b; }
};

// Lets googletest print the colours of a failed comparison as "52,87,172".
std::ostream &operator<<(std::ostream &os, const Rgb &c) { return os << c.r << "," << c.g << "," << c.b; }

// Colours of the pattern words through the console table.
std::vector<Rgb> expected_rgb(const std::string &words, MdLevels levels)
{
    std::vector<Rgb> out;
    for (std::size_t i = 0; i + 1 < words.size(); i += 2) {
        unsigned char e[3];
        // The entry comes from the reference code and not from pal_decode, so an error in
        // unpacking words cannot hide on both sides of a comparison.
        reference_entry(static_cast<unsigned char>(words[i]), static_cast<unsigned char>(words[i + 1]), e);
        // An entry holds its component times 8: the word 0A42 gives 8, 16, 40, hence components 1,
        // 2, 5 and console levels 52, 87, 172.
        out.push_back({md_level(levels, MdMode::Normal, e[0] / 8U), md_level(levels, MdMode::Normal, e[1] / 8U),
                       md_level(levels, MdMode::Normal, e[2] / 8U)});
    }
    return out;
}

class PalconvWriters : public ::testing::Test {
protected:
    // Runs before each writer test. A failed ASSERT here keeps the test body from running on
    // colours that were never read.
    void SetUp() override
    {
        const Bytes pattern = pattern_bytes(2 * 40);
        words_.assign(pattern.begin(), pattern.end());
        std::string problem;
        ASSERT_TRUE(pal_decode(PalFormat::Md, words_, MdLevels::Console, colours_, problem));
        want_ = expected_rgb(words_, MdLevels::Console);
    }
    // 80 bytes, high byte first, with whatever the pattern has outside the component bits; the md
    // writers must give those bits back.
    std::string words_;
    // The words decoded by the code under test, as input to the writers.
    std::vector<PalColour> colours_;
    // The expected levels; want_[i] belongs to colours_[i].
    std::vector<Rgb> want_;
};

TEST_F(PalconvWriters, JascIsCrLfTextWithACount)
{
    const std::vector<std::string> lines = split_lines(pal_encode(PalFormat::Jasc, colours_, "x"), "\r\n");
    // Header, version and count come before the colours.
    ASSERT_EQ(lines.size(), 3 + want_.size());
    EXPECT_EQ(lines[0], "JASC-PAL");
    EXPECT_EQ(lines[1], "0100");
    EXPECT_EQ(lines[2], std::to_string(want_.size()));
    for (std::size_t i = 0; i < want_.size(); ++i) {
        Rgb got{};
        char rest = 0;
        // The %c is a guard: it matches if something follows the third number, and the result is
        // then 4 and not 3. A fourth number or a stray character thus fails the line.
        ASSERT_EQ(std::sscanf(lines[3 + i].c_str(), "%d %d %d%c", &got.r, &got.g, &got.b, &rest), 3) << lines[3 + i];
        EXPECT_EQ(got, want_[i]) << "colour " << i;
    }
}

TEST_F(PalconvWriters, GimpPaletteHasItsHeaderAndNamedLines)
{
    const std::vector<std::string> lines = split_lines(pal_encode(PalFormat::Gpl, colours_, "in.bin"), "\n");
    ASSERT_GE(lines.size(), 3U);
    EXPECT_EQ(lines[0], "GIMP Palette");
    EXPECT_EQ(lines[1], "Name: in.bin");
    EXPECT_EQ(lines[2], "Columns: 16");
    std::vector<Rgb> got;
    for (std::size_t i = 3; i < lines.size(); ++i) {
        // Blank lines and comments may stand among the colours; the whole list is compared after
        // the loop.
        if (lines[i].empty() || lines[i][0] == '#')
            continue;
        Rgb c{};
        int name_at = 0;
        // %n stores how far the scan came and does not count in the result, so 3 still means three
        // numbers. The offset is that of the character after blue, which must be the tab before
        // the colour's name.
        ASSERT_EQ(std::sscanf(lines[i].c_str(), "%d %d %d%n", &c.r, &c.g, &c.b, &name_at), 3) << lines[i];
        EXPECT_EQ(lines[i][static_cast<std::size_t>(name_at)], '\t') << lines[i];
        got.push_back(c);
    }
    EXPECT_EQ(got, want_);
}

TEST_F(PalconvWriters, HexIsOneLowerCaseColourALine)
{
    const std::vector<std::string> lines = split_lines(pal_encode(PalFormat::Hex, colours_, "x"), "\n");
    ASSERT_EQ(lines.size(), want_.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The exact length matters for what follows: six digits give at most FFFFFF, which fits a
        // long of 32 bits.
        ASSERT_EQ(lines[i].size(), 6U);
        EXPECT_EQ(lines[i].find_first_not_of("0123456789abcdef"), std::string::npos) << lines[i];
        const long v = std::strtol(lines[i].c_str(), nullptr, 16);
        // Red is the top byte of the 24 bits: 3457ac splits into 52, 87, 172.
        EXPECT_EQ((Rgb{static_cast<int>(v >> 16), static_cast<int>((v >> 8) & 0xFF), static_cast<int>(v & 0xFF)}),
                  want_[i]);
    }
}

TEST_F(PalconvWriters, ColourTableIsPaddedAndCounted)
{
    const std::string act = pal_encode(PalFormat::Act, colours_, "x");
    // 256 entries of 3 bytes are 768, and 4 more hold the count and the closing bytes.
    ASSERT_EQ(act.size(), 772U);
    for (std::size_t i = 0; i < 256; ++i) {
        // Through unsigned char first: where char is signed, a byte of 255 would otherwise become
        // -1.
        const Rgb got{static_cast<unsigned char>(act[3 * i]), static_cast<unsigned char>(act[3 * i + 1]),
                      static_cast<unsigned char>(act[3 * i + 2])};
        // Entries past the 40 colours must be black, so that the file does not carry stray bytes.
        EXPECT_EQ(got, (i < want_.size() ? want_[i] : Rgb{0, 0, 0})) << "entry " << i;
    }
    // The count is two bytes, high byte first: 0 and 40 here.
    EXPECT_EQ(static_cast<unsigned char>(act[768]), 0);
    EXPECT_EQ(static_cast<unsigned char>(act[769]), want_.size());
    EXPECT_EQ(static_cast<unsigned char>(act[770]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(act[771]), 0xFF);
}

TEST_F(PalconvWriters, MegpalKeepsTheComponentsAndMdTheWholeWords)
{
    const std::string megpal = pal_encode(PalFormat::Megpal, colours_, "x");
    ASSERT_EQ(megpal.size(), 3 * want_.size());
    for (std::size_t i = 0; i < want_.size(); ++i) {
        unsigned char e[3];
        reference_entry(static_cast<unsigned char>(words_[2 * i]), static_cast<unsigned char>(words_[2 * i + 1]), e);
        // The reference entry is in the very form the megpal file uses, so its three bytes are
        // compared as they are.
        EXPECT_EQ(megpal.substr(3 * i, 3), std::string(reinterpret_cast<const char *>(e), 3)) << "entry " << i;
    }
    // The colours carry their original word along, so the md writers return the bits that RGB
    // cannot hold.
    EXPECT_EQ(pal_encode(PalFormat::Md, colours_, "x"), words_);
    EXPECT_EQ(pal_encode(PalFormat::MdLe, colours_, "x"), swapped(words_));
}

#ifndef _WIN32  // Pillow runs in a child process (fork).
// Pillow's reader of GIMP palettes, from Debian's python3-pil.
TEST_F(PalconvWriters, GimpPaletteReadsBackInPillow)
{
    const std::string python = "/usr/bin/python3";
    // The && stops at a missing interpreter, so the trial import is run just where there is a
    // python3 to run it.
    const bool usable = access(python.c_str(), X_OK) == 0 &&
                        run_program(python, {"-c", "import PIL.GimpPaletteFile"}, "/").status == 0;
    REQUIRE_HELPER(usable, "Pillow (Debian's python3-pil)");
    ScratchDir dir;
    // The lambda is called on the spot, merely to turn the encoded text into the Bytes that
    // write_bytes takes.
    write_bytes(dir.file("p.gpl"), [&] {
        const std::string gpl = pal_encode(PalFormat::Gpl, colours_, "in.bin");
        return Bytes(gpl.begin(), gpl.end());
    }());
    // Pillow's palette comes back as bytes; the script prints them as decimal numbers with spaces
    // between, so they can be read from stdout with >>.
    const RunResult run = run_program(
        python,
        {"-c", "import sys\nfrom PIL.GimpPaletteFile import GimpPaletteFile\n"
               "p = GimpPaletteFile(open(sys.argv[1], 'rb')).getpalette()[0]\n"
               "print(' '.join(str(b) for b in p))",
         dir.file("p.gpl")},
        dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    std::istringstream in(run.out);
    std::vector<int> bytes;
    for (int b; in >> b;)
        bytes.push_back(b);
    // Pillow fills its palette to 256 entries of 3 bytes, whatever the file holds, so the size
    // says nothing of the 40 colours.
    ASSERT_EQ(bytes.size(), 768U);
    // This Pillow counts the skipped header lines as entries too; newer ones
    // do not. The colours must stand in order at one of the two places.
    bool found = false;
    for (const std::size_t first : {std::size_t{0}, std::size_t{3}}) {
        bool all = true;
        // With first = 3, colour 0 is sought at bytes 9 to 11. The highest entry looked at is 3 +
        // 39 = 42, well inside the 256.
        for (std::size_t i = 0; i < want_.size(); ++i)
            all = all && (Rgb{bytes[3 * (first + i)], bytes[3 * (first + i) + 1], bytes[3 * (first + i) + 2]}) == want_[i];
        found = found || all;
    }
    EXPECT_TRUE(found) << run.out;
}

#endif

// --- Readers ------------------------------------------------------------------

struct ReadCase {
    const char *name;
    PalFormat format;
    // The whole file as bytes; it may hold NULs, which is why some cases give the string's length.
    std::string file;
    bool ok;
    // Starts with ":line: " or ": " because the program puts the file's name right before it, as
    // in "cut.gpl:3: 256 is out of 0 to 255".
    std::string problem;         // when not ok
    std::vector<Rgb> colours;    // when ok
};

// Shows a case by its name in messages; the file in it may be binary.
void PrintTo(const ReadCase &c, std::ostream *os) { *os << c.name; }

class PalconvRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(PalconvRead, TakesWhatTheFormatAllows)
{
    const ReadCase c = GetParam();
    std::vector<PalColour> colours;
    std::string problem;
    ASSERT_EQ(pal_decode(c.format, c.file, MdLevels::Console, colours, problem), c.ok) << problem;
    if (!c.ok) {
        // The text is compared in full, so rewording a message means changing its case here as
        // well.
        EXPECT_EQ(problem, c.problem);
        return;
    }
    std::vector<Rgb> got;
    // The comparison is of RGB alone; the words a colour may carry are covered by the round trip.
    for (const PalColour &p : colours)
        got.push_back({p.rgb[0], p.rgb[1], p.rgb[2]});
    EXPECT_EQ(got, c.colours);
}

// A colour table that is black but for its first four bytes, which make (10, 20, 30) and the red
// of (40, 0, 0). The count is written for a size of 772 alone; for other sizes it is ignored. The
// size must be at least 4.
std::string act_file(std::size_t size, int count)
{
    std::string act(size, '\0');
    act[0] = 10, act[1] = 20, act[2] = 30, act[3] = 40;
    if (size == 772) {
        // High byte first, so a count of 2 is stored as 0, 2.
        act[768] = static_cast<char>(count >> 8);
        act[769] = static_cast<char>(count & 0xFF);
        act[770] = act[771] = static_cast<char>(0xFF);
    }
    return act;
}

// Text problems count lines from 1, binary ones count bytes from 0: in megpal_bad_byte the 9 is
// the fifth byte, byte 4. The megpal strings are built with a length, since a NUL would otherwise
// end them at once. Their valid bytes are multiples of 8 up to 56, so 8 is component 1 (52), 56 is
// component 7 (255), and both 9 and 64 are refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, PalconvRead,
    ::testing::Values(
        ReadCase{"jasc_lf", PalFormat::Jasc, "JASC-PAL\n0100\n2\n1 2 3\n255 0 9\n", true, "", {{1, 2, 3}, {255, 0, 9}}},
        ReadCase{"jasc_crlf_with_alpha", PalFormat::Jasc, "JASC-PAL\r\n0100\r\n1\r\n7 8 9 255\r\n", true, "", {{7, 8, 9}}},
        ReadCase{"jasc_no_header", PalFormat::Jasc, "JASC\n0100\n1\n1 2 3\n", false, ":1: missing the JASC-PAL header", {}},
        ReadCase{"jasc_bad_version", PalFormat::Jasc, "JASC-PAL\n0200\n1\n1 2 3\n", false,
                 ":2: missing the version line 0100", {}},
        ReadCase{"jasc_bad_count", PalFormat::Jasc, "JASC-PAL\n0100\nmany\n", false, ":3: missing the colour count", {}},
        ReadCase{"jasc_out_of_range", PalFormat::Jasc, "JASC-PAL\n0100\n2\n1 2 3\n1 256 3\n", false,
                 ":5: 256 is out of 0 to 255", {}},
        ReadCase{"jasc_too_few_numbers", PalFormat::Jasc, "JASC-PAL\n0100\n1\n1 2\n", false,
                 ":4: too few numbers, want R G B", {}},
        ReadCase{"jasc_not_a_number", PalFormat::Jasc, "JASC-PAL\n0100\n1\n1 -2 3\n", false, ":4: '-2' is not a number",
                 {}},
        ReadCase{"jasc_fewer_lines_than_the_count", PalFormat::Jasc, "JASC-PAL\n0100\n3\n1 2 3\n4 5 6\n", false,
                 ":5: the file ends after 2 colour lines, fewer than the count of 3", {}},
        ReadCase{"gpl_skips_comments_and_fields", PalFormat::Gpl,
                 "GIMP Palette\nName: x\nColumns: 4\nChannels: RGB\n# a comment\n\n 1   2   3\tone\n4 5 6 two words\n",
                 true, "", {{1, 2, 3}, {4, 5, 6}}},
        ReadCase{"gpl_no_header", PalFormat::Gpl, "Palette\n1 2 3\n", false, ":1: missing the GIMP Palette header", {}},
        ReadCase{"gpl_out_of_range", PalFormat::Gpl, "GIMP Palette\n1 2 300 x\n", false, ":2: 300 is out of 0 to 255", {}},
        ReadCase{"hex", PalFormat::Hex, "0a0b0c\nFFfe00\r\n\n", true, "", {{10, 11, 12}, {255, 254, 0}}},
        ReadCase{"hex_bad_line", PalFormat::Hex, "0a0b0c\n12345\n", false, ":2: '12345' is not a colour rrggbb", {}},
        ReadCase{"act_768", PalFormat::Act, act_file(768, 0), true, "",
                 [] {
                     // A file of 768 bytes has no count, so all 256 entries come back, the black
                     // ones included; act_772_counted stops after its 2.
                     std::vector<Rgb> v(256, Rgb{0, 0, 0});
                     v[0] = {10, 20, 30};
                     v[1] = {40, 0, 0};
                     return v;
                 }()},
        ReadCase{"act_772_counted", PalFormat::Act, act_file(772, 2), true, "", {{10, 20, 30}, {40, 0, 0}}},
        ReadCase{"act_count_zero", PalFormat::Act, act_file(772, 0), false, ": colour count 0 is out of 1 to 256", {}},
        ReadCase{"act_wrong_size", PalFormat::Act, act_file(100, 0), false,
                 ": 100 bytes; a colour table has 768 or 772", {}},
        ReadCase{"megpal", PalFormat::Megpal, std::string("\x00\x08\x38", 3), true, "", {{0, 52, 255}}},
        ReadCase{"megpal_bad_byte", PalFormat::Megpal, std::string("\x00\x08\x38\x00\x09\x00", 6), false,
                 ": byte 4 is 9, not a level of this format", {}},
        ReadCase{"megpal_too_high", PalFormat::Megpal, std::string("\x40\x00\x00", 3), false,
                 ": byte 0 is 64, not a level of this format", {}},
        ReadCase{"megpal_cut_entry", PalFormat::Megpal, std::string("\x00\x08\x38\x00", 4), false,
                 ": 4 bytes, not a whole number of 3-byte entries", {}}),
    [](const ::testing::TestParamInfo<ReadCase> &info) { return std::string(info.param.name); });

#ifndef _WIN32  // The program runs in a child process (fork); tests/windows/check.sh runs it on Windows.
std::string palconv_binary() { return PALCONV_BINARY; }

// --- The program ----------------------------------------------------------------

struct RunCase {
    const char *name;
    // Run with the scratch folder as the current one, so the names are relative to it and appear
    // like that in the messages.
    std::vector<std::string> args;
    // 2 for arguments that make no sense, 1 for a run that fails over a file or its content.
    int status;
    std::string err;
};

// Keeps messages to the case's name, as for the read cases.
void PrintTo(const RunCase &c, std::ostream *os) { *os << c.name; }

class PalconvFailure : public ::testing::TestWithParam<RunCase> {};

// A refused command line is answered in two lines, the second pointing to the help.
std::string usage(const std::string &problem) { return "palconv: " + problem + "\nTry 'palconv --help'.\n"; }

// In a folder with in.bin (40 words), in.gpl, bad.pal (a megpal byte of 9),
// cut.gpl (a number out of range), a folder and an earlier out.gpl:
// nothing may change but what the run is for.
TEST_P(PalconvFailure, SaysWhyAndLeavesTheOutputAsItWas)
{
    const RunCase c = GetParam();
    ScratchDir dir;
    write_bytes(dir.file("in.bin"), pattern_bytes(80));
    const std::string gpl = "GIMP Palette\n1 2 3\n";
    write_bytes(dir.file("in.gpl"), Bytes(gpl.begin(), gpl.end()));
    write_bytes(dir.file("bad.pal"), {0, 8, 9});
    const std::string cut = "GIMP Palette\n1 2 3\n4 5 256\n";
    write_bytes(dir.file("cut.gpl"), Bytes(cut.begin(), cut.end()));
    // 300 colours, more than the 256 a colour table can hold.
    write_bytes(dir.file("big.bin"), pattern_bytes(2 * 300));
    write_bytes(dir.file("empty.hex"), {});
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0755), 0);
    // The length of 7 keeps the four NULs; without it the string would end after "ff".
    const std::string zero = std::string("ff\0\0\0\0\n", 7);
    write_bytes(dir.file("zero.hex"), Bytes(zero.begin(), zero.end()));
    // An escape byte that a terminal would act on, in a word of 104 bytes. The message must show
    // it as \x1B and cut the word after 40 bytes: the four of the sequence and 36 x's.
    const std::string escape = "GIMP Palette\n1 2 \x1b[2J" + std::string(100, 'x') + "\n";
    write_bytes(dir.file("escape.gpl"), Bytes(escape.begin(), escape.end()));
    // The count alone must be refused, before the absence of colour lines is noticed.
    const std::string count = "JASC-PAL\n0100\n99999999\n";
    write_bytes(dir.file("count.pal"), Bytes(count.begin(), count.end()));
    const std::string blank = "JASC-PAL\n0100\n3\n1 2 3\n\n4 5 6\n";
    write_bytes(dir.file("blank.pal"), Bytes(blank.begin(), blank.end()));
    write_bytes(dir.file("words.pal"), pattern_bytes(32));
    const Bytes earlier = {'o', 'l', 'd'};
    // Earlier outputs under the names most cases write to, so that a file emptied or replaced by a
    // failing run is noticed.
    write_bytes(dir.file("out.gpl"), earlier);
    write_bytes(dir.file("out.act"), earlier);
    // Taken once the folder is complete; a file added after this line would look like one the
    // program had made.
    const auto before = regular_files(dir.path());

    const RunResult run = run_program(palconv_binary(), c.args, dir.path());
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
    // Names and contents are compared, so the outputs must still hold "old" and no temporary may
    // remain.
    EXPECT_EQ(regular_files(dir.path()), before) << "a file changed or appeared";
    // The folder is itself the OUTPUT of one case, and nothing may have been put into it.
    EXPECT_TRUE(regular_files(dir.file("folder")).empty());
}

// Several cases sit right at a limit: --offset=80 is the first offset past the 80 bytes of in.bin,
// and 524289 is one over the highest --count. The md options are refused for a text input even
// when --offset=0 asks for nothing. --l is ambiguous because it begins both --levels and
// --little-endian.
INSTANTIATE_TEST_SUITE_P(
    Cases, PalconvFailure,
    ::testing::Values(
        RunCase{"unknown_option", {"--frob", "in.bin", "out.gpl"}, 2, usage("unknown option '--frob'")},
        RunCase{"unknown_format", {"--to=gif", "in.bin", "out.gpl"}, 2,
                usage("invalid --to 'gif': use md, md-le, megpal, jasc, riff, rgb, gpl, act, hex, asm, c, aco, ase, aseprite, txt or png")},
        RunCase{"ambiguous_option", {"--l", "in.bin", "out.gpl"}, 2,
                usage("ambiguous option '--l': it could be --levels, --little-endian")},
        RunCase{"md_options_at_their_defaults_on_text", {"--count=128", "--offset=0", "in.gpl", "out.hex"}, 2,
                usage("the md input options do not apply to gpl")},
        RunCase{"pal_of_no_known_content", {"words.pal", "out.gpl"}, 2,
                usage("cannot tell the format of 'words.pal' from its content; give --from")},
        RunCase{"hex_with_a_nul", {"zero.hex", "out.gpl"}, 1,
                "palconv: zero.hex:1: 'ff\\x00\\x00\\x00\\x00' is not a colour rrggbb\n"},
        RunCase{"escape_in_text_is_quoted", {"escape.gpl", "out.hex"}, 1,
                "palconv: escape.gpl:2: '\\x1B[2J" + std::string(36, 'x') + "'... is not a number\n"},
        RunCase{"jasc_count_over_the_limit", {"count.pal", "out.gpl"}, 1,
                "palconv: count.pal:3: a colour count of 99999999, over the limit of 1048576\n"},
        RunCase{"jasc_blank_line_in_the_body", {"blank.pal", "out.gpl"}, 1,
                "palconv: blank.pal:5: a blank line where colour 2 of 3 should be\n"},
        RunCase{"bad_count", {"--count=524289", "in.bin", "out.gpl"}, 2,
                usage("invalid --count '524289': from 1 to 524288")},
        RunCase{"no_names", {}, 2, usage("no INPUT and OUTPUT given")},
        RunCase{"no_output", {"in.bin"}, 2, usage("no OUTPUT given")},
        RunCase{"too_many", {"in.bin", "out.gpl", "more"}, 2, usage("too many arguments: 'more'")},
        RunCase{"output_format_unclear", {"in.bin", "out.doc"}, 2,
                usage("cannot tell the format of 'out.doc' from its name; give --to")},
        RunCase{"md_options_on_text", {"--offset=2", "in.gpl", "out.hex"}, 2,
                usage("the md input options do not apply to gpl")},
        RunCase{"md_options_on_named_format", {"--state", "--from=jasc", "in.gpl", "out.hex"}, 2,
                usage("the md input options do not apply to jasc")},
        RunCase{"missing_input", {"nothere.bin", "out.gpl"}, 1,
                "palconv: cannot open nothere.bin: No such file or directory\n"},
        RunCase{"folder_as_input", {"--from=gpl", "folder", "out.hex"}, 1, "palconv: cannot read folder: Is a directory\n"},
        RunCase{"empty_md", {"--offset=80", "in.bin", "out.gpl"}, 1, "palconv: no colour word at offset 80 of in.bin\n"},
        RunCase{"malformed_text", {"cut.gpl", "out.hex"}, 1, "palconv: cut.gpl:3: 256 is out of 0 to 255\n"},
        RunCase{"no_colour", {"--from=hex", "folder/../empty.hex", "out.gpl"}, 1,
                "palconv: folder/../empty.hex: no colour to convert\n"},
        RunCase{"bad_megpal_byte", {"--from=megpal", "bad.pal", "out.gpl"}, 1,
                "palconv: bad.pal: byte 2 is 9, not a level of this format\n"},
        RunCase{"too_many_for_act", {"big.bin", "out.act"}, 1, "palconv: out.act: 300 colours asked, and act holds 256; take fewer with --palettes, or one file a "
                "palette with --split\n"},
        RunCase{"output_is_a_folder", {"--to=gpl", "in.bin", "folder"}, 1, "palconv: cannot write folder: Is a directory\n"},
        RunCase{"output_folder_missing", {"in.bin", "no/such/out.gpl"}, 1,
                "palconv: cannot write no/such/out.gpl: No such file or directory\n"}),
    [](const ::testing::TestParamInfo<RunCase> &info) { return std::string(info.param.name); });

// As text, so that expected files can be written as string literals.
std::string text_of(const std::string &path)
{
    const Bytes bytes = read_bytes(path);
    return std::string(bytes.begin(), bytes.end());
}

// The format is taken from --from, the first line, the name, else md; the
// output's from --to or its name.
TEST(Palconv, FormatsAreFoundAndTheRunIsSilent)
{
    ScratchDir dir;
    // White, black and one colour with three different components, so that swapped channels or
    // bytes would show.
    const Bytes words = {0x0E, 0xEE, 0x00, 0x00, 0x0A, 0x42};
    write_bytes(dir.file("in.bin"), words);
    // Each step must succeed in silence. The steps form a chain in which most read the file an
    // earlier one wrote, so the first failure is the one to look at.
    const auto run = [&](const std::vector<std::string> &args) {
        const RunResult r = run_program(palconv_binary(), args, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    };
    run({"in.bin", "a.hex"});
    // 0A 42 is red 1, green 2, blue 5.
    EXPECT_EQ(text_of(dir.file("a.hex")), "ffffff\n000000\n3457ac\n");
    run({"a.hex", "b.gpl"});
    // Options may stand between the names. --to is given because .pal is the name of several
    // formats here.
    run({"b.gpl", "--to=jasc", "c.pal"});
    run({"c.pal", "--to=md", "d.bin"});       // found by its first line
    EXPECT_EQ(read_bytes(dir.file("d.bin")), words);
    run({"--from=md", "--to=megpal", "d.bin", "e.pal"});
    // Components times 8, red first: 1, 2, 5 become 8, 16, 40.
    EXPECT_EQ(read_bytes(dir.file("e.pal")), (Bytes{56, 56, 56, 0, 0, 0, 8, 16, 40}));
    // Megpal has no first line to be known by, so --from has to name it.
    run({"--from=megpal", "e.pal", "--to=md-le", "f.le"});
    EXPECT_EQ(read_bytes(dir.file("f.le")), (Bytes{0xEE, 0x0E, 0x00, 0x00, 0x42, 0x0A}));
    // The value of an option may also follow as an argument of its own.
    run({"--little-endian", "f.le", "--to", "md", "g.bin"});
    EXPECT_EQ(read_bytes(dir.file("g.bin")), words);
    // The offset is in bytes: 2 skips the white word, and black and 0A42 remain.
    run({"--from=md-le", "--count=1", "--offset=2", "f.le", "h.act"});
    const Bytes act = read_bytes(dir.file("h.act"));
    ASSERT_EQ(act.size(), 772U);
    EXPECT_EQ(Bytes(act.begin(), act.begin() + 6), (Bytes{0, 0, 0, 52, 87, 172}));
    // The count of 2, high byte first, then the two closing bytes.
    EXPECT_EQ(Bytes(act.begin() + 768, act.end()), (Bytes{0, 2, 0xFF, 0xFF}));
    run({"h.act", "i.hex"});
    // Two lines and not 256: the count in the file keeps the padding out.
    EXPECT_EQ(text_of(dir.file("i.hex")), "000000\n3457ac\n");
    run({"--levels=linear", "in.bin", "j.hex"});
    // In the linear table components 1, 2 and 5 are 36, 73 and 182, or 24, 49 and b6.
    EXPECT_EQ(text_of(dir.file("j.hex")), "ffffff\n000000\n2449b6\n");
}

// A whole new file replaces the old one, through a link to its target too.
TEST(Palconv, ReplacesAnEarlierOutputWhole)
{
    ScratchDir dir;
    write_bytes(dir.file("in.bin"), {0x0E, 0xEE});
    // Far longer than the 7 bytes of the new text, so writing over it without cutting it would
    // leave x's at the end.
    write_bytes(dir.file("out.hex"), Bytes(500, 'x'));
    // The new file has to take over the mode of the one it replaces; the check is at the end.
    ASSERT_EQ(chmod(dir.file("out.hex").c_str(), 0640), 0);
    write_bytes(dir.file("target.hex"), Bytes(10, 'y'));
    ASSERT_EQ(symlink("target.hex", dir.file("link.hex").c_str()), 0);
    ASSERT_EQ(run_program(palconv_binary(), {"in.bin", "out.hex"}, dir.path()).status, 0);
    ASSERT_EQ(run_program(palconv_binary(), {"in.bin", "link.hex"}, dir.path()).status, 0);
    EXPECT_EQ(text_of(dir.file("out.hex")), "ffffff\n");
    EXPECT_EQ(text_of(dir.file("target.hex")), "ffffff\n");
    struct stat st {};
    // lstat looks at the link itself, where stat would follow it. It must still be a link, with
    // the new text in its target.
    ASSERT_EQ(lstat(dir.file("link.hex").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(dir.file("out.hex").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640U);
    // in.bin, out.hex and target.hex; the link does not count.
    EXPECT_EQ(regular_files(dir.path()).size(), 3U) << "a temporary file was left";
}

TEST(Palconv, HelpAndVersion)
{
    ScratchDir dir;
    const RunResult help = run_program(palconv_binary(), {"--help"}, dir.path());
    EXPECT_EQ(help.status, 0);
    // rfind from position 0 can match nowhere but at the start, so the help must open with this
    // line.
    EXPECT_EQ(help.out.rfind("Usage: palconv [OPTIONS] INPUT OUTPUT\n", 0), 0U) << help.out;
    for (const PalFormatInfo &format : pal_formats())
        EXPECT_NE(help.out.find(std::string("  ") + format.name + " "), std::string::npos) << format.name;
    const RunResult version = run_program(palconv_binary(), {"--version"}, dir.path());
    // ZELVORIN_VERSION is a string literal that the compiler joins with its neighbours, so the
    // program must report the version the tests were built with.
    EXPECT_EQ(version.out, "palconv (zelvorin) " ZELVORIN_VERSION "\n");
}

#endif

} // namespace
