// palconv's choosing and splitting, its level tables end to end, and the
// format and level tables as the help, README and the manual list them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "mdcolour.h"
#include "palformats.h"
#include "test_support.h"

namespace {

// Runs the built palconv program in scratch folders and checks its exit status, its exact stderr
// and the bytes of the files it leaves. The cases that go from md to md expect plain slices of the
// shared kInput; a round trip through a format of colours is held against masked() input instead.
// Tests share no folder, but within a test a later run often reads what an earlier one wrote, so
// the order of runs matters there. The last test compares the help, README and manual with the
// tables the code itself uses.
std::string palconv_binary() { return PALCONV_BINARY; }
Bytes bytes_of(const std::string &text) { return Bytes(text.begin(), text.end()); }
std::string text_of(const std::string &path)
{
    const Bytes bytes = read_bytes(path);
    return std::string(bytes.begin(), bytes.end());
}
// The whole stderr of a run refused for its arguments. The cases here pair it with status 2;
// failures over files or their content exit with 1 and lack the second line.
std::string usage(const std::string &problem) { return "palconv: " + problem + "\nTry 'palconv --help'.\n"; }

// 40 words: two whole palettes and a short third.
const Bytes kInput = pattern_bytes(80);

struct OptionCase {
    // Becomes the end of the test's name, so it must be unique in the list and hold letters,
    // digits and underscores alone.
    const char *name;
    std::vector<std::string> args;
    int status;
    // All of stderr, compared exactly; "" also asserts that nothing was said.
    std::string err;
    std::vector<std::pair<std::string, std::string>> files;  // name, and the md words it must hold ("" for none)
};

// googletest finds this by argument-dependent lookup and uses it in its messages; without it a
// case would be shown as a dump of its raw bytes.
void PrintTo(const OptionCase &c, std::ostream *os) { *os << c.name; }

// Holds no state. The plain TEST of the same suite name does not clash with it, since instantiated
// cases are registered under the prefix "Cases/".
class ChoosingAndSplitting : public ::testing::TestWithParam<OptionCase> {};

// Words of kInput as they stand in the file, two bytes to a word: words(16, 24) is bytes 32 to 79,
// the second palette and the short third. first + count must stay within 40, or the iterators run
// past the end.
std::string words(std::size_t first, std::size_t count)
{
    return std::string(kInput.begin() + static_cast<std::ptrdiff_t>(2 * first),
                       kInput.begin() + static_cast<std::ptrdiff_t>(2 * (first + count)));
}

// Keeps the three component fields of big-endian words, 0000 BBB0 GGG0 RRR0, which is what a
// format of colours can carry: FF FF becomes 0E EE. Even positions count as high bytes, so the
// text must start on a word boundary.
std::string masked(std::string w)
{
    for (std::size_t i = 0; i < w.size(); ++i)
        w[i] = static_cast<char>(w[i] & (i % 2 == 0 ? 0x0E : 0xEE));
    return w;
}

TEST_P(ChoosingAndSplitting, TakeThePalettesAsked)
{
    const OptionCase c = GetParam();
    ScratchDir dir;
    write_bytes(dir.file("in.bin"), kInput);
    // A folder stands where part 1 of "p%02d.bin" would go, to make that one case fail. It is made
    // for the other cases too, so none of their outputs may be called p01.bin.
    ASSERT_EQ(make_folder(dir.file("p01.bin")), 0);
    const RunResult run = run_program(palconv_binary(), c.args, dir.path());
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
    // Starts at 1 for in.bin; the folder p01.bin is not a regular file and does not count.
    std::size_t expected_files = 1;
    for (const auto &[name, content] : c.files) {
        // The word struct is needed: stat is also the name of the function called below, which
        // hides the type.
        struct stat st {};
        if (content.empty()) {
            // A non-zero result means that the name does not exist, which is what an empty content
            // asks for.
            EXPECT_NE(stat(dir.file(name).c_str(), &st), 0) << name << " was written";
            continue;
        }
        ++expected_files;
        EXPECT_EQ(text_of(dir.file(name)), content) << name << ": md to md keeps whole words";
    }
    // Catches files that no case names, such as a leftover temporary. For a refused range with an
    // empty list, in.bin must be the one file there.
    EXPECT_EQ(regular_files(dir.path()).size(), expected_files);
}

// The 40 words make palette 0 (words 0 to 15), palette 1 (16 to 31) and palette 2 (32 to 39). So
// 1-2 takes 16 + 8 = 24 words, and 1-3 fails because 2 is the last. Split parts are numbered by
// their palette in the input, not from 0: with --palettes=1-2 the first part is q001.bin and no
// q000.bin may appear. When p01.bin fails, p00.bin must be missing too, although it comes earlier.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChoosingAndSplitting,
    ::testing::Values(
        OptionCase{"one_palette", {"--palettes=1", "in.bin", "out.bin"}, 0, "", {{"out.bin", words(16, 16)}}},
        OptionCase{"a_range_with_the_short_last", {"--palettes=1-2", "in.bin", "out.bin"}, 0, "",
                   {{"out.bin", words(16, 24)}}},
        OptionCase{"past_what_it_holds", {"--palettes=1-3", "in.bin", "out.bin"}, 1,
                   "palconv: in.bin: palettes 1 to 3 asked, and it holds 3 (0 to 2)\n", {{"out.bin", ""}}},
        OptionCase{"malformed_range", {"--palettes=2-1", "in.bin", "out.bin"}, 2,
                   usage("invalid --palettes '2-1': N or N-M, palettes counted from 0"), {}},
        OptionCase{"malformed_number", {"--palettes=x", "in.bin", "out.bin"}, 2,
                   usage("invalid --palettes 'x': N or N-M, palettes counted from 0"), {}},
        OptionCase{"split", {"--split", "in.bin", "pal%d.bin"}, 0, "",
                   {{"pal0.bin", words(0, 16)}, {"pal1.bin", words(16, 16)}, {"pal2.bin", words(32, 8)}}},
        OptionCase{"split_padded_and_chosen", {"--split", "--palettes=1-2", "in.bin", "q%03d.bin"}, 0, "",
                   {{"q001.bin", words(16, 16)}, {"q002.bin", words(32, 8)}, {"q000.bin", ""}}},
        OptionCase{"split_writes_no_part_when_one_fails", {"--split", "in.bin", "p%02d.bin"}, 1,
                   "palconv: cannot write p01.bin: Is a directory\n", {{"p00.bin", ""}, {"p02.bin", ""}}},
        OptionCase{"split_without_a_field", {"--split", "in.bin", "pal.bin"}, 2,
                   usage("with --split, OUTPUT holds exactly one %d or %0Nd field and no other %: 'pal.bin'"), {}},
        OptionCase{"split_with_two_fields", {"--split", "in.bin", "%d-%d.bin"}, 2,
                   usage("with --split, OUTPUT holds exactly one %d or %0Nd field and no other %: '%d-%d.bin'"), {}},
        OptionCase{"split_with_another_field", {"--split", "in.bin", "%s.bin"}, 2,
                   usage("with --split, OUTPUT holds exactly one %d or %0Nd field and no other %: '%s.bin'"), {}},
        OptionCase{"split_with_a_percent_sign", {"--split", "in.bin", "100%%-%d.bin"}, 2,
                   usage("with --split, OUTPUT holds exactly one %d or %0Nd field and no other %: '100%%-%d.bin'"), {}}),
    [](const ::testing::TestParamInfo<OptionCase> &info) { return std::string(info.param.name); });

// The colours taken keep the names of their palettes in the input.
TEST(ChoosingAndSplitting, ColoursAreNamedByTheirPalettesInTheInput)
{
    ScratchDir dir;
    write_bytes(dir.file("in.bin"), kInput);
    RunResult r = run_program(palconv_binary(), {"--palettes=1-2", "in.bin", "out.gpl"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream gpl(text_of(dir.file("out.gpl")));
    std::vector<std::string> lines;
    for (std::string line; std::getline(gpl, line);)
        lines.push_back(line);
    // Four header lines, then 16 colours of palette 1 and 8 of palette 2.
    ASSERT_EQ(lines.size(), 4U + 24U);
    EXPECT_EQ(lines[1], "Name: in.bin palettes 01-02");
    // The text before the first tab holds the colour's numbers, which are not the matter here, so
    // the comparison starts at the tab.
    EXPECT_EQ(lines[4].substr(lines[4].find('\t')), "\tpalette 01 colour 0");
    EXPECT_EQ(lines[27].substr(lines[27].find('\t')), "\tpalette 02 colour 7");

    r = run_program(palconv_binary(), {"--palettes=2", "in.bin", "out.asm"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string assembly = text_of(dir.file("out.asm"));
    EXPECT_NE(assembly.find("\t; palette 02\n"), std::string::npos) << assembly;

    r = run_program(palconv_binary(), {"--split", "in.bin", "p%d.gpl"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string second = text_of(dir.file("p1.gpl"));
    // One palette gives "palette 01" where a range gave "palettes 01-02". The text is cut at the
    // first '#', which opens the line after Columns.
    EXPECT_EQ(second.substr(0, second.find('#')), "GIMP Palette\nName: in.bin palette 01\nColumns: 16\n");
    // Colour numbers are hexadecimal digits, so F is the sixteenth and last of a whole palette.
    EXPECT_NE(second.find("\tpalette 01 colour F\n"), std::string::npos) << second;
}

// More parts than the files a run once held open at a time: 40 palettes.
constexpr std::size_t MANY_PARTS = 40;

// Must spell the names as the pattern "p%d.bin" in the test below does.
std::string part_name(std::size_t part) { return "p" + std::to_string(part) + ".bin"; }

// The parts are renamed together once all are whole: one that cannot be
// written leaves the parts already there as they were, and no new one.
TEST(SplitParts, ManyPartsAreAllWrittenOrNoneIs)
{
    ScratchDir dir;
    const Bytes input = pattern_bytes(2 * 16 * MANY_PARTS);
    write_bytes(dir.file("in.bin"), input);
    // Part 3 comes well before the failing part 30, so a program that put parts in place one by
    // one would already have replaced it.
    write_bytes(dir.file("p3.bin"), bytes_of("the old p3"));
    // A file cannot take the place of a folder whatever rights the user has, so this failure does
    // not depend on who runs the tests.
    ASSERT_EQ(make_folder(dir.file("p30.bin")), 0);
    RunResult r = run_program(palconv_binary(), {"--split", "in.bin", "p%d.bin"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "palconv: cannot write p30.bin: Is a directory\n");
    const std::map<std::string, Bytes> left = regular_files(dir.path());
    // in.bin and the old p3.bin.
    EXPECT_EQ(left.size(), 2U) << "a part was written";
    EXPECT_EQ(text_of(dir.file("p3.bin")), "the old p3");
    EXPECT_EQ(temporaries_in(dir.path()), std::vector<std::string>());

    // With the obstacle gone the same command must succeed, which shows that the failed run left
    // nothing in its way; it also replaces the old p3.bin.
    ASSERT_EQ(rmdir(dir.file("p30.bin").c_str()), 0);
    r = run_program(palconv_binary(), {"--split", "in.bin", "p%d.bin"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (std::size_t part = 0; part < MANY_PARTS; ++part) {
        // Part n is bytes 32n to 32n + 31 of the input: part 3 is bytes 96 to 127.
        const Bytes want(input.begin() + static_cast<std::ptrdiff_t>(32 * part),
                         input.begin() + static_cast<std::ptrdiff_t>(32 * (part + 1)));
        const std::string got = text_of(dir.file(part_name(part)));
        EXPECT_EQ(got, std::string(want.begin(), want.end())) << part_name(part);
    }
    EXPECT_EQ(regular_files(dir.path()).size(), MANY_PARTS + 1);
    EXPECT_EQ(temporaries_in(dir.path()), std::vector<std::string>());
}

// Two part names that are one file, through a link to a part or a linked
// folder, are refused before any part is written, in a message that names
// both; else the later part would take the earlier one's place.
struct LinkedPartCase {
    const char *name;
    std::vector<std::pair<std::string, std::string>> links;  // link, and what it leads to
    // The OUTPUT pattern given with --split; kInput has three palettes, so the field becomes 0, 1
    // and 2.
    std::string output;
    std::string err;
};

void PrintTo(const LinkedPartCase &c, std::ostream *os) { *os << c.name; }

class LinkedParts : public ::testing::TestWithParam<LinkedPartCase> {};

TEST_P(LinkedParts, AreRefusedBeforeAnyIsWritten)
{
    const LinkedPartCase &c = GetParam();
    ScratchDir dir;
    write_bytes(dir.file("in.bin"), kInput);
    write_bytes(dir.file("p0.bin"), bytes_of("the old p0"));
    ASSERT_EQ(make_folder(dir.file("d0")), 0);
    // symlink stores the target text as given, and it is resolved from the folder of the link, so
    // relative targets work wherever the test itself runs.
    for (const auto &[link, target] : c.links)
        ASSERT_EQ(symlink(target.c_str(), dir.file(link).c_str()), 0) << link;
    const RunResult r = run_program(palconv_binary(), {"--split", "in.bin", c.output}, dir.path());
    // Status 1, not 2: the pattern is well formed, and what the folder holds makes its names
    // clash.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(text_of(dir.file("p0.bin")), "the old p0");
    // in.bin and p0.bin; links are not counted as regular files.
    EXPECT_EQ(regular_files(dir.path()).size(), 2U);
    // In the folder cases the parts would land in d0, reached by its own name or through the link,
    // so it is looked into separately.
    EXPECT_EQ(regular_files(dir.file("d0")).size(), 0U);
    EXPECT_EQ(temporaries_in(dir.path()), std::vector<std::string>());
    EXPECT_EQ(temporaries_in(dir.file("d0")), std::vector<std::string>());
}

// In the two folder cases x.bin does not exist yet, so the clash has to be seen through the
// folders. The last case has no d1, yet the message is about d2: the clash is reported ahead of
// the missing folder of part 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinkedParts,
    ::testing::Values(
        LinkedPartCase{"a_part_links_to_another", {{"p1.bin", "p0.bin"}}, "p%d.bin",
                       "palconv: cannot write p1.bin: it names the same file as p0.bin, another output of this run\n"},
        LinkedPartCase{"a_new_part_through_a_linked_folder", {{"d1", "d0"}}, "d%d/x.bin",
                       "palconv: cannot write d1/x.bin: it names the same file as d0/x.bin, another output of this run\n"},
        LinkedPartCase{"a_new_part_through_a_link_by_another_spelling", {{"d2", "./d0/"}}, "d%d/x.bin",
                       "palconv: cannot write d2/x.bin: it names the same file as d0/x.bin, another output of this run\n"}),
    [](const ::testing::TestParamInfo<LinkedPartCase> &info) { return std::string(info.param.name); });

// Written with a table, read back without naming it: the same words.
TEST(LevelTablesEndToEnd, EveryTableComesBackWithoutBeingNamed)
{
    ScratchDir dir;
    write_bytes(dir.file("in.bin"), pattern_bytes(2 * 128));
    for (const MdLevelTable &table : MD_LEVEL_TABLES) {
        for (const char *format : {"hex", "gpl", "aco"}) {
            const std::string out = std::string("out.") + format;
            RunResult run = run_program(palconv_binary(), {std::string("--levels=") + table.name, "in.bin", out}, dir.path());
            ASSERT_EQ(run.status, 0) << run.err;
            // No --levels here: the table has to be recognised from the colours in the file.
            run = run_program(palconv_binary(), {out, "back.bin"}, dir.path());
            ASSERT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.err, "") << table.name;
            // These formats hold colours, so bits outside the components are lost on the way and
            // the input is masked before comparing.
            EXPECT_EQ(text_of(dir.file("back.bin")), masked(text_of(dir.file("in.bin")))) << table.name << " " << format;
        }
    }
}

// #444444 and #222222 keep different top bits; the nearest console level of both is 1.
TEST(LevelTablesEndToEnd, MergedColoursWarnOrWithStrictFail)
{
    ScratchDir dir;
    // By the top 3 bits, 0x44 (68) is 68 / 32 = 2 and 0x22 (34) is 1, so the colours stay apart as
    // 0444 and 0222.
    write_bytes(dir.file("in.hex"), bytes_of("444444\n222222\nffffff\n"));
    RunResult run = run_program(palconv_binary(), {"in.hex", "out.bin"}, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(read_bytes(dir.file("out.bin")), (Bytes{0x04, 0x44, 0x02, 0x22, 0x0E, 0xEE}));

    run = run_program(palconv_binary(), {"--rule=nearest", "in.hex", "near.bin"}, dir.path());
    EXPECT_EQ(run.status, 0);
    // 68 is 16 away from level 1 (52) and 19 from level 2 (87); 34 is 18 away from 52 and 34 from
    // 0. Both become component 1, and the file is still written.
    EXPECT_EQ(run.err, "palconv: warning: #444444 and #222222 both become 0222\n");
    EXPECT_EQ(read_bytes(dir.file("near.bin")), (Bytes{0x02, 0x22, 0x02, 0x22, 0x0E, 0xEE}));

    run = run_program(palconv_binary(), {"--strict", "--rule=nearest", "in.hex", "strict.bin"}, dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "palconv: in.hex: #444444 and #222222 both become 0222\n");
    struct stat st {};
    // With --strict the merge is an error, so no output may appear.
    EXPECT_NE(stat(dir.file("strict.bin").c_str(), &st), 0);

    run = run_program(palconv_binary(), {"--rule=top", "in.hex", "x.bin"}, dir.path());
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, usage("invalid --rule 'top': use truncate, round or nearest"));
}

// Four colours on no grid, one of them twice, among colours on the grids of
// step32, console and step34.
TEST(LevelTablesEndToEnd, ColoursOnNoGridAreNamedOrWithStrictFail)
{
    ScratchDir dir;
    write_bytes(dir.file("in.hex"), bytes_of("c86432\n202020\nff00ff\nc86432\n444444\n123456\n0a0b0c\n30c0f0\n"));
    RunResult run = run_program(palconv_binary(), {"in.hex", "out.bin"}, dir.path());
    EXPECT_EQ(run.status, 0);
    // The count is of distinct colours, so the second c86432 adds nothing. Three are spelled out,
    // and 30c0f0, the fourth, is behind the "...".
    EXPECT_EQ(run.err, "palconv: 4 colours are on no console grid, read by their top 3 bits: #C86432 -> 0x026C, "
                       "#123456 -> 0x0420, #0A0B0C -> 0x0000, ...\n");
    // c86432 is 200, 100, 50; divided by 32 that is 6, 3, 1, packed as 026C with blue highest.
    // Colours that lie on some grid are converted without being named.
    EXPECT_EQ(read_bytes(dir.file("out.bin")), (Bytes{0x02, 0x6C, 0x02, 0x22, 0x0E, 0x0E, 0x02, 0x6C, 0x04, 0x44,
                                                      0x04, 0x20, 0x00, 0x00, 0x0E, 0xC2}));

    write_bytes(dir.file("one.hex"), bytes_of("c86432\n202020\n"));
    run = run_program(palconv_binary(), {"--rule=round", "one.hex", "round.bin"}, dir.path());
    EXPECT_EQ(run.status, 0);
    // Rounding goes to the nearest multiple of 32: 200 to 192, 100 to 96 and 50 to 64, thus 6, 3,
    // 2 and 046C. Blue is where this differs from the top 3 bits.
    EXPECT_EQ(run.err, "palconv: 1 colour is on no console grid, read rounded to 3 bits: #C86432 -> 0x046C\n");
    EXPECT_EQ(read_bytes(dir.file("round.bin")), (Bytes{0x04, 0x6C, 0x02, 0x22}));

    run = run_program(palconv_binary(), {"--rule=nearest", "--levels=linear", "one.hex", "near.bin"}, dir.path());
    EXPECT_EQ(run.status, 0);
    // By nearest linear level 200 goes to level 5 (182) and 50 to level 1 (36), so red is A where
    // the top bits gave C.
    EXPECT_EQ(run.err, "palconv: 1 colour is on no console grid, read by the nearest linear level: #C86432 -> 0x026A\n");

    run = run_program(palconv_binary(), {"--strict", "in.hex", "strict.bin"}, dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "palconv: in.hex: 4 colours are on no console grid, read by their top 3 bits: #C86432 -> "
                       "0x026C, #123456 -> 0x0420, #0A0B0C -> 0x0000, ...\n");
    struct stat st {};
    EXPECT_NE(stat(dir.file("strict.bin").c_str(), &st), 0);
}

TEST(FormatNames, TxtIsToldByItsFirstLine)
{
    ScratchDir dir;
    write_bytes(dir.file("notes.txt"), bytes_of("hello\n"));
    write_bytes(dir.file("in.bin"), pattern_bytes(4));
    RunResult run = run_program(palconv_binary(), {"notes.txt", "out.bin"}, dir.path());
    // The name .txt does not settle the format of an input, and "hello" opens no known one; this
    // counts as a usage error because --from would answer it.
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, usage("cannot tell the format of 'notes.txt' from its content; give --from"));
    // For an output there is no content to look at, so the name decides, and it does so in
    // capitals too.
    run = run_program(palconv_binary(), {"in.bin", "out.TXT"}, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    run = run_program(palconv_binary(), {"out.TXT", "back.bin"}, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(text_of(dir.file("back.bin")), masked(text_of(dir.file("in.bin"))));
}

// Every row of the format table and every level table is in --help, in
// README's format table and in the manual.
TEST(FormatNames, HelpReadmeAndManualListEveryRow)
{
    ScratchDir dir;
    const RunResult help = run_program(palconv_binary(), {"--help"}, dir.path());
    ASSERT_EQ(help.status, 0);
    const std::string readme = text_of(std::string(ZELVORIN_SOURCE_DIR) + "/README.md");
    const std::string manual = text_of(std::string(ZELVORIN_SOURCE_DIR) + "/man/palconv.1.in");
    for (const PalFormatInfo &format : pal_formats()) {
        // The line start before the name and the space after it keep a short name from matching
        // inside another, as md would in md-le.
        EXPECT_NE(help.out.find(std::string("\n  ") + format.name + " "), std::string::npos) << format.name;
        EXPECT_NE(readme.find(std::string("`") + format.name + "`"), std::string::npos) << format.name;
        std::string roff = format.name;
        // The manual writes a hyphen as \-, so md-le is sought as md\-le. The search resumes at +
        // 2 because the replacement leaves the hyphen at at + 1; starting there would find it
        // again without end.
        for (std::size_t at = roff.find('-'); at != std::string::npos; at = roff.find('-', at + 2))
            roff.replace(at, 1, "\\-");
        // A tab and T{ open a text block in a table of the manual, so this matches a row and not a
        // mention in prose.
        EXPECT_NE(manual.find("\n" + roff + "\tT{"), std::string::npos) << format.name;
    }
    for (const MdRuleRow &rule : MD_RULES) {
        EXPECT_NE(help.out.find(std::string("\n  ") + rule.name + " "), std::string::npos) << rule.name;
        EXPECT_NE(help.out.find(rule.help), std::string::npos) << rule.name;
        // The line must end after the name, so a longer name that starts alike does not pass for
        // it.
        EXPECT_NE(manual.find(std::string(".B ") + rule.name + "\n"), std::string::npos) << rule.name;
    }
    for (const MdLevelTable &table : MD_LEVEL_TABLES) {
        EXPECT_NE(help.out.find(table.name), std::string::npos) << table.name;
        EXPECT_NE(manual.find(std::string(".B ") + table.name), std::string::npos) << table.name;
    }
}

} // namespace
