// palconv names repeats without a flood: a line a word that several colours
// became, a few of them, then a count; and a note where a whole ROM of
// colour words goes into an editor's palette.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "palformats.h"
#include "test_support.h"

namespace {

void write_text(const std::string &path, const std::string &text) { write_bytes(path, Bytes(text.begin(), text.end())); }

// A last newline adds no empty line, so the size is the number of messages printed, and empty text
// gives no lines at all.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// `words` groups of `each` grey colours, a group's colours differing only in
// the bits truncate drops, so that each group becomes one word.
std::vector<PalColour> merging_greys(unsigned words, unsigned each)
{
    std::vector<PalColour> colours;
    for (unsigned w = 0; w < words; ++w) {
        for (unsigned c = 0; c < each; ++c) {
            // Truncation keeps the top three bits of a component, so a group starts every 32 and
            // `each` must stay at 32 or less. `words` must stay at 8 or less, or the cast wraps
            // and a later group repeats an earlier one. With w = 1 and c = 1 the grey is 33,
            // #212121, which becomes 0222.
            const auto v = static_cast<unsigned char>(w * 32 + c);
            colours.push_back(pal_from_rgb(v, v, v, MdLevels::Console));
        }
    }
    pal_set_components(colours, MdRule::Truncate, MdLevels::Console);
    return colours;
}

// One colour a line as six hex digits, zero padded; with the newline and the terminator that is 8
// bytes of the 16.
std::string hex_file(const std::vector<PalColour> &colours)
{
    std::string text;
    for (const PalColour &c : colours) {
        char line[16];
        std::snprintf(line, sizeof line, "%02x%02x%02x\n", c.rgb[0], c.rgb[1], c.rgb[2]);
        text += line;
    }
    return text;
}

// An empty `lines` expects that no merge is reported.
struct MergeCase {
    const char *name;
    unsigned words, each;
    std::vector<std::string> lines;  // pal_merged_colours
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of its type; a
// failure then shows the case's name instead of the struct's raw bytes.
void PrintTo(const MergeCase &c, std::ostream *os) { *os << c.name; }

class MergedColours : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergedColours, ALineAWord)
{
    EXPECT_EQ(pal_merged_colours(merging_greys(GetParam().words, GetParam().each)), GetParam().lines);
}

// Two colours read "both", more read "all". Four are still named in full, while six are cut to
// three and a count of the rest, 6 - 3 = 3. The case names become part of the test names, so they
// must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, MergedColours,
    ::testing::Values(MergeCase{"none", 3, 1, {}},
                      MergeCase{"three_colours", 1, 3, {"#000000, #010101 and #020202 all become 0000"}},
                      MergeCase{"four_colours", 1, 4, {"#000000, #010101, #020202 and #030303 all become 0000"}},
                      MergeCase{"six_colours", 1, 6, {"#000000, #010101, #020202 and 3 more all become 0000"}},
                      MergeCase{"pairs_of_two_words", 2, 2,
                                {"#000000 and #010101 both become 0000", "#202020 and #212121 both become 0222"}}),
    [](const ::testing::TestParamInfo<MergeCase> &info) { return std::string(info.param.name); });

// 1,024 colours that become 64 words: four lines, then a count.
TEST(PalconvFloods, MergesAreNamedAFewThenCounted)
{
    ScratchDir dir;
    std::vector<PalColour> colours;
    for (unsigned w = 0; w < 64; ++w) {
        for (unsigned c = 0; c < 16; ++c) {
            // The low three bits of w pick red's step and the high three pick green's, so the 64
            // values of w give 64 different words. At w = 3 red starts at 0x60 and green at 0, the
            // group that becomes 0006. The largest component is 7 * 32 + 15 = 239, so nothing
            // wraps.
            const auto r = static_cast<unsigned char>((w & 7) * 32 + c), g = static_cast<unsigned char>((w >> 3) * 32 + c);
            colours.push_back(pal_from_rgb(r, g, 0, MdLevels::Console));
        }
    }
    write_text(dir.file("many.hex"), hex_file(colours));
    const RunResult r = run_program(PALCONV_BINARY, {"many.hex", "many.bin"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = lines_of(r.err);
    // Four named words, the count of the other 64 - 4 = 60, and the grid line. This is an ASSERT
    // because the checks below index into the lines.
    ASSERT_EQ(lines.size(), 6U) << r.err;
    EXPECT_EQ(lines[0], "palconv: warning: #000000, #010100, #020200 and 13 more all become 0000");
    EXPECT_EQ(lines[3], "palconv: warning: #600000, #610100, #620200 and 13 more all become 0006");
    EXPECT_EQ(lines[4], "palconv: warning: 60 more words that several colours become");
    EXPECT_NE(lines[5].find(" colours are on no console grid"), std::string::npos) << lines[5];

    // With --strict the same merges end the run with status 1, and the messages name the input
    // file in place of "warning:".
    const RunResult strict = run_program(PALCONV_BINARY, {"--strict", "many.hex", "strict.bin"}, dir.path());
    EXPECT_EQ(strict.status, 1);
    const std::vector<std::string> refused = lines_of(strict.err);
    ASSERT_EQ(refused.size(), 6U) << strict.err;
    EXPECT_EQ(refused[4], "palconv: many.hex: 60 more words that several colours become");
}

// Five words are named whole: a count would take the fifth's line anyway.
TEST(PalconvFloods, FiveWordsAreNamedEach)
{
    ScratchDir dir;
    write_text(dir.file("five.hex"), hex_file(merging_greys(5, 2)));
    const RunResult r = run_program(PALCONV_BINARY, {"five.hex", "five.bin"}, dir.path());
    const std::vector<std::string> lines = lines_of(r.err);
    ASSERT_EQ(lines.size(), 6U) << r.err;
    // The fifth group starts at 4 * 32 = 128, or 0x80, so its own line stands where a count would
    // otherwise be.
    EXPECT_EQ(lines[4], "palconv: warning: #808080 and #818181 both become 0888");
}

// `err` is the whole of the expected error output, compared exactly, so an empty one demands
// silence.
struct ManyCase {
    const char *name;
    std::size_t bytes;
    std::vector<std::string> args;
    std::string err;
};

void PrintTo(const ManyCase &c, std::ostream *os) { *os << c.name; }

class ManyPalettes : public ::testing::TestWithParam<ManyCase> {};

TEST_P(ManyPalettes, ANoteWhereAWholeRomGoesIntoAnEditorsPalette)
{
    ScratchDir dir;
    write_text(dir.file("rom.bin"), random_bytes(GetParam().bytes, 9));
    const RunResult r = run_program(PALCONV_BINARY, GetParam().args, dir.path());
    // The note is only advice: the run succeeds with or without it.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, GetParam().err);
}

// A palette is 16 words of two bytes, 32 bytes, so 0x10000 bytes make 2048 palettes. The 64 and 65
// cases pin both sides of the limit. A words output stays silent at any size tried here, and so
// does a range picked with --palettes, even though 0-99 is 100 palettes and above the limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, ManyPalettes,
    ::testing::Values(ManyCase{"rom_to_gpl", 0x10000, {"rom.bin", "hero.gpl"},
                               "palconv: rom.bin: 2048 palettes (32768 colours) of colour words went into hero.gpl; "
                               "--palettes N-M, or --offset and --count, take some\n"},
                      ManyCase{"sixty_four_palettes", 64 * 32, {"rom.bin", "hero.gpl"}, ""},
                      ManyCase{"sixty_five_palettes_to_hex", 65 * 32, {"rom.bin", "hero.hex"},
                               "palconv: rom.bin: 65 palettes (1040 colours) of colour words went into hero.hex; "
                               "--palettes N-M, or --offset and --count, take some\n"},
                      ManyCase{"rom_to_words", 0x10000, {"rom.bin", "words.s"}, ""},
                      ManyCase{"some_palettes_taken", 0x10000, {"--palettes=0-99", "rom.bin", "hero.gpl"}, ""}),
    [](const ::testing::TestParamInfo<ManyCase> &info) { return std::string(info.param.name); });

} // namespace
