// palfind and palpatch at their edges, end to end: which palette of a file
// is written, what is refused and what that leaves, ROMs of every size a
// read can end at, numbers as people type them, read and write failures,
// and IPS records around the offset that reads as "EOF".
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "cli.h"
#include "test_support.h"

namespace {

std::string palfind_binary() { return PALFIND_BINARY; }
std::string palpatch_binary() { return PALPATCH_BINARY; }

// A whole file as a string, zero bytes included, so that ROMs can be cut and patched with substr
// and replace.
std::string text_of(const std::string &path)
{
    const Bytes b = read_bytes(path);
    return std::string(b.begin(), b.end());
}
void write_text(const std::string &path, const std::string &text) { write_bytes(path, Bytes(text.begin(), text.end())); }
// lstat looks at the name itself, so a symbolic link counts as existing even when its target does
// not.
bool exists(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

std::string words_text(const std::vector<unsigned> &words)
{
    std::string text;
    // The braces make a string of exactly these two characters, so a zero byte is kept: 0x000E
    // becomes 00 0E. Appending a C string would stop at the zero.
    for (const unsigned w : words)
        text += std::string{static_cast<char>(w >> 8), static_cast<char>(w & 0xFF)};
    return text;
}

// 16 colour words, high byte first.
std::string palette_words(unsigned seed)
{
    // The standard fixes the sequence of mt19937, so one seed gives the same palette on each call.
    // Tests rely on this: they write palette_words(4) to a.bin and call it again to work out the
    // expected ROM.
    std::mt19937 random(seed);
    std::vector<unsigned> words;
    for (int i = 0; i < 16; ++i)
        words.push_back(random() & 0x0EEE);
    return words_text(words);
}

// The ROM with `words` written at `at` as the console reads colours: the
// bits outside 0x0EEE of each ROM word kept. Counts the words changed.
std::string written(std::string rom, std::size_t at, const std::string &words, std::size_t *changed = nullptr)
{
    // `words` must have an even length and fit in the ROM from `at` on; the indexing below does
    // not check.
    std::size_t count = 0;
    for (std::size_t i = 0; i < words.size(); i += 2) {
        const unsigned old = static_cast<unsigned char>(rom[at + i]) << 8 | static_cast<unsigned char>(rom[at + i + 1]);
        const unsigned w = static_cast<unsigned char>(words[i]) << 8 | static_cast<unsigned char>(words[i + 1]);
        // An old word 0xF3A5 keeps 0xF101, and with the colour 0x0246 becomes 0xF347.
        const unsigned now = (old & 0xF111U) | (w & 0x0EEEU);
        // A word that already held the colour is not counted, so the count may be lower than the
        // number of colours.
        count += now != old ? 1 : 0;
        rom[at + i] = static_cast<char>(now >> 8);
        rom[at + i + 1] = static_cast<char>(now & 0xFF);
    }
    // The count is assigned, not added, so calls that are nested or follow each other need a
    // counter each.
    if (changed != nullptr)
        *changed = count;
    return rom;
}

// "" when the two images are the same; else where they first differ, so
// that a failure names an offset rather than printing a whole ROM.
std::string difference(const std::string &got, const std::string &want)
{
    if (got == want)
        return "";
    std::size_t at = 0;
    // The loop stops at the end of the shorter image. When one is the beginning of the other, the
    // offset reported is the shorter one's size.
    while (at < got.size() && at < want.size() && got[at] == want[at])
        ++at;
    char text[96];
    std::snprintf(text, sizeof text, "%zu bytes, %zu wanted, the first difference at 0x%06zX", got.size(), want.size(), at);
    return text;
}

// The line palpatch prints for one patch. `changed` comes from written(), which works it out apart
// from the program under test.
std::string report_line(std::size_t at, std::size_t colours, std::size_t changed)
{
    char line[80];
    std::snprintf(line, sizeof line, "0x%06zX: %zu colours, %zu words changed\n", at, colours, changed);
    return line;
}

// Expected after the patch lines whenever the ROM is plain random bytes, as those of PalpatchEdges
// are.
const std::string kNoChecksum = "no checksum: no SEGA header at 0x100\n";
const std::string kTryPalpatch = "\nTry 'palpatch --help'.\n";

// GoogleTest builds a new fixture for each test, so every test starts with its own folder and no
// out.bin left by another.
class PalpatchEdges : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The ROM is kept in memory as well as on disk: the expected output is made from rom_,
        // never from a file that palpatch may have touched.
        rom_ = random_bytes(0x10000, 3);
        write_text(dir_.file("rom.bin"), rom_);
        std::string seventeen;
        // Palette p has the seed 100 + p, so a case can name what it expects: ":16" is
        // palette_words(116), bytes 512 to 543 of the file.
        for (unsigned p = 0; p < 17; ++p)
            seventeen += palette_words(100 + p);
        write_text(dir_.file("three.bin"), palette_words(1) + palette_words(2) + palette_words(3));
        write_text(dir_.file("seventeen.bin"), seventeen);
        write_text(dir_.file("a.bin"), palette_words(4));
        write_text(dir_.file("b.bin"), palette_words(5));
    }
    // Programs run in the scratch folder, which is why the tests pass bare names and the messages
    // show them without a path.
    RunResult run(const std::vector<std::string> &args) { return run_program(palpatch_binary(), args, dir_.path()); }
    ScratchDir dir_;
    std::string rom_;
};

// One palette of a file, wherever it stands in the file, changes its own
// 32 bytes and no others.
TEST_F(PalpatchEdges, OnePaletteOfAFileWritesItsOwnWords)
{
    const struct {
        const char *patch;
        std::size_t at;
        std::string words;
    } cases[] = {
        {"0x1000=three.bin:0", 0x1000, palette_words(1)},
        {"0x2000=seventeen.bin:16", 0x2000, palette_words(116)},
        {"0x3000=seventeen.bin:9", 0x3000, palette_words(109)},
    };
    // Each run starts from the untouched rom.bin and replaces out.bin, so the cases do not add up.
    for (const auto &c : cases) {
        const RunResult r = run({"rom.bin", "out.bin", c.patch});
        ASSERT_EQ(r.status, 0) << c.patch << ": " << r.err;
        std::size_t changed = 0;
        // This call fills `changed`, so it has to come before the report is compared.
        const std::string want = written(rom_, c.at, c.words, &changed);
        EXPECT_EQ(difference(text_of(dir_.file("out.bin")), want), "") << c.patch;
        EXPECT_EQ(r.out, report_line(c.at, 16, changed) + kNoChecksum) << c.patch;
        EXPECT_EQ(r.err, "");
    }
}

// Refused before anything is written: no OUTPUT, and never the ROM copied
// unchanged with a status of success.
TEST_F(PalpatchEdges, RefusalsLeaveNoOutput)
{
    write_text(dir_.file("unknown.pal"), random_bytes(50, 9));
    // Status 1 is for a file that cannot be opened or read, status 2 for missing operands and a
    // format that cannot be told. Only the messages of status 2 end with the pointer to --help.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"rom.bin", "out.bin", "0x1000=missing.bin"}, 1, "palpatch: cannot open missing.bin: No such file or directory\n"},
        {{"rom.bin", "out.bin", "0x1000=unknown.pal"}, 2,
         "palpatch: cannot tell the format of 'unknown.pal' from its content; give --from" + kTryPalpatch},
        {{}, 2, "palpatch: no ROM, OUTPUT and patch given" + kTryPalpatch},
        {{"rom.bin"}, 2, "palpatch: no OUTPUT and patch given" + kTryPalpatch},
        {{"rom.bin", "out.bin"}, 2, "palpatch: no patch given" + kTryPalpatch},
        {{"missing.bin", "out.bin", "0x1000=a.bin"}, 1, "palpatch: cannot open missing.bin: No such file or directory\n"},
        {{".", "out.bin", "0x1000=a.bin"}, 1, "palpatch: cannot read .: Is a directory\n"},
    };
    for (const auto &c : cases) {
        // back() on an empty list is undefined, and one case has no operands at all.
        const std::string shown = c.args.empty() ? "no operand" : c.args.back();
        const RunResult r = run(c.args);
        EXPECT_EQ(r.status, c.status) << shown;
        EXPECT_EQ(r.err, c.err) << shown;
        EXPECT_EQ(r.out, "") << shown;
        // The cases share one folder, so this is checked after each of them; a file left by one
        // would otherwise be blamed on a later one.
        EXPECT_FALSE(exists(dir_.file("out.bin"))) << shown << ": an output was written";
    }
}

// Patches that touch, and one that ends at the ROM's last byte, are taken.
TEST_F(PalpatchEdges, TouchingPatchesAndTheLastBytesAreTaken)
{
    // The higher offset is given first on purpose: the report is expected in the order of the
    // command line, not of the ROM. The patches touch without overlapping, as 0x1000 + 32 is
    // 0x1020.
    RunResult r = run({"rom.bin", "out.bin", "0x1020=b.bin", "0x1000=a.bin"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::size_t changed_a = 0, changed_b = 0;
    // Each call has its own counter, since the two report lines give their counts separately.
    const std::string both = written(written(rom_, 0x1000, palette_words(4), &changed_a), 0x1020, palette_words(5), &changed_b);
    EXPECT_EQ(difference(text_of(dir_.file("out.bin")), both), "");
    EXPECT_EQ(r.out, report_line(0x1020, 16, changed_b) + report_line(0x1000, 16, changed_a) + kNoChecksum);

    // 0xFFE0 + 32 is 0x10000, exactly the size of the ROM.
    r = run({"rom.bin", "out.bin", "0xFFE0=a.bin"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(difference(text_of(dir_.file("out.bin")), written(rom_, 0xFFE0, palette_words(4))), "");
}

// How the PALETTE files are read is the palette-input options' to say.
TEST_F(PalpatchEdges, ThePaletteInputOptionsReachThePatches)
{
    const std::string le = words_text({0x2A0C, 0xEE0E});  // 0x0C2A and 0x0EEE, low byte first
    // Each option must change the outcome to be seen. The same two hex colours give 0x0000 and
    // 0x0222 with no rule named, 0x0222 twice by nearest, and 0x0222 and 0x0444 by round. With
    // --offset=2 the first of three words is skipped. Each file yields two colours, so only four
    // bytes of the ROM are written.
    const struct {
        const char *option;
        const char *file;
        std::string content;
        std::string words;
    } cases[] = {
        {"--little-endian", "le.bin", le, words_text({0x0C2A, 0x0EEE})},
        {"--from=md-le", "le.bin", le, words_text({0x0C2A, 0x0EEE})},
        {"--from=hex", "colours.txt", "1f1f1f\n303030\n", words_text({0x0000, 0x0222})},
        {"--rule=nearest", "colours.hex", "1f1f1f\n303030\n", words_text({0x0222, 0x0222})},
        {"--rule=round", "colours.hex", "1f1f1f\n303030\n", words_text({0x0222, 0x0444})},
        {"--offset=2", "three.bin", palette_words(1).substr(0, 6), palette_words(1).substr(2, 4)},
    };
    for (const auto &c : cases) {
        // The file is written anew for each case, and the last case replaces the three.bin of
        // SetUp with six bytes.
        write_text(dir_.file(c.file), c.content);
        const RunResult r = run({c.option, "rom.bin", "out.bin", std::string("0x1000=") + c.file});
        ASSERT_EQ(r.status, 0) << c.option << ": " << r.err;
        EXPECT_EQ(difference(text_of(dir_.file("out.bin")), written(rom_, 0x1000, c.words)), "") << c.option;
    }
}

// The rest of a stream is read to its last byte, whatever size the last
// read has, from a file and from a pipe.
TEST(PalpatchRomSizes, EveryByteOfTheRomIsRead)
{
    // The sizes lie on both sides of 64 KiB, one byte past twice that, and at a single byte, so
    // the last read may be full, one short or a lone byte.
    for (const std::size_t size : {std::size_t{1}, std::size_t{65535}, std::size_t{65536}, std::size_t{65537},
                                   std::size_t{131073}}) {
        ScratchDir dir;
        const std::string rom = random_bytes(size, static_cast<unsigned>(size));
        write_text(dir.file("rom.bin"), rom);
        write_text(dir.file("a.bin"), palette_words(4));
        for (const bool piped : {false, true}) {
            // As the ROM operand "-" stands for standard input, and the messages about the patch
            // stay the same.
            const std::vector<std::string> args = {piped ? "-" : "rom.bin", "out.bin", "0x200=a.bin"};
            const RunResult r = piped ? run_program_piped(palpatch_binary(), args, dir.path(), Bytes(rom.begin(), rom.end()))
                                      : run_program(palpatch_binary(), args, dir.path());
            SCOPED_TRACE(std::to_string(size) + (piped ? " bytes from a pipe" : " bytes from a file"));
            // The patch covers 0x200 to 0x21F, so a ROM needs 0x220 bytes to hold it. Of the sizes
            // above only the single byte falls short.
            if (size < 0x220) {
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.err, "palpatch: 0x200=a.bin: 16 colours at 0x000200 pass the end of the ROM (" +
                                     std::to_string(size) + " bytes)\n");
                continue;
            }
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(difference(text_of(dir.file("out.bin")), written(rom, 0x200, palette_words(4))), "");
        }
    }
}

// Numbers in lowercase hex are numbers; a level table no row names is not.
TEST(CommandLineNumbers, HexInEitherCaseWithinTheLimit)
{
    // `max` is inclusive: with a limit of 0x1F000 that number is taken and 0x1f001 is not. The
    // last text is 2 to the 64th, which would wrap to 0 if the overflow went unnoticed. `value`
    // means nothing where `ok` is false.
    const struct {
        const char *text;
        std::uint64_t max;
        bool ok;
        std::uint64_t value;
    } cases[] = {
        {"0xff", 1000, true, 255},         {"0XFF", 1000, true, 255},       {"0x1f000", 1U << 20, true, 0x1F000},
        {"0x1F000", 0x1F000, true, 0x1F000}, {"0x1f001", 0x1F000, false, 0}, {"255", 255, true, 255},
        {"256", 255, false, 0},            {"0x", 1000, false, 0},          {"", 1000, false, 0},
        {"0xfg", 1000, false, 0},          {"1f", 1000, false, 0},          {"-1", 1000, false, 0},
        {"18446744073709551615", UINT64_MAX, true, UINT64_MAX},             {"18446744073709551616", UINT64_MAX, false, 0},
    };
    for (const auto &c : cases) {
        // No case expects 12345, so a parser that reports success without storing the number is
        // caught.
        std::uint64_t value = 12345;
        EXPECT_EQ(cli_parse_number(c.text, c.max, value), c.ok) << c.text;
        // Only a success is checked for its value; what a refusal leaves in `value` is not tested.
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

TEST(CommandLineNumbers, ReachThePrograms)
{
    ScratchDir dir;
    const std::string rom = random_bytes(0x20000, 5);
    write_text(dir.file("rom.bin"), rom);
    write_text(dir.file("a.bin"), palette_words(4));
    RunResult r = run_program(palpatch_binary(), {"rom.bin", "out.bin", "0x1f000=a.bin"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(difference(text_of(dir.file("out.bin")), written(rom, 0x1F000, palette_words(4))), "");

    // Here the words replace the ROM's bytes whole, without keeping the bits outside 0x0EEE as
    // written() does.
    write_text(dir.file("found.bin"), std::string(rom).replace(0x1F000, 32, palette_words(4)));
    // Both limits are in hex: 0x10 is sixteen, the length of the whole line planted above.
    r = run_program(palfind_binary(), {"--max=0xff", "--min=0x10", "found.bin", "a.bin"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "a.bin palette 00: 0x01F000 colours 0-15\n");

    // Both programs get the same operands, though to palfind the last two are PALETTE files and
    // "0x1000=a.bin" does not exist. The option's message is expected all the same, so options
    // have to be checked before files are opened.
    for (const std::string &program : {palpatch_binary(), palfind_binary()}) {
        // With no slash in the path rfind gives npos, and adding 1 wraps to 0, so the whole string
        // is the name.
        const std::string name = program.substr(program.rfind('/') + 1);
        r = run_program(program, {"--levels=bright", "rom.bin", "out.bin", "0x1000=a.bin"}, dir.path());
        EXPECT_EQ(r.status, 2) << name;
        EXPECT_EQ(r.err, name + ": invalid --levels 'bright': use console, linear, blastem, step34 or step32\nTry '" +
                             name + " --help'.\n");
    }
}

// --- palfind and lines whose colours repeat ------------------------------------------

struct RepeatCase {
    const char *name;
    std::vector<unsigned> line;     // the PALETTE file's 16 colours
    // An index into `line`. Colours before it are not planted, so a value above 0 makes the hit a
    // partial one.
    std::size_t first;              // the colours planted: line[first] on
    std::string out;                // palfind's whole output
    int status;
    // The default lets cases that need no --all leave this field out.
    bool plain = false;             // of fewer than three colours: searched with --all
};

// Shows a failing case by its name in GoogleTest's output.
void PrintTo(const RepeatCase &c, std::ostream *os) { *os << c.name; }

class RepeatedColours : public ::testing::TestWithParam<RepeatCase> {};

// Planted at 0x1000 and at the ROM's very end, each after a word that is
// none of the line's colours. A partial hit names where its palette starts.
TEST_P(RepeatedColours, AreFoundWhereTheyStand)
{
    const RepeatCase &c = GetParam();
    ScratchDir dir;
    std::string rom = random_bytes(0x4000, 11);
    const std::string planted = words_text(std::vector<unsigned>(c.line.begin() + static_cast<std::ptrdiff_t>(c.first),
                                                                 c.line.end()));
    // The second offset puts the last planted word on the ROM's last two bytes. Every replacement
    // below has the length of what it replaces, so the size the offset came from stays true.
    for (const std::size_t at : {std::size_t{0x1000}, rom.size() - planted.size()}) {
        // 0x0CCC is in none of the lines, so a hit cannot stretch backwards by chance. A line
        // added to the cases must not contain it either.
        rom.replace(at - 2, 2, words_text({0x0CCC}));
        rom.replace(at, planted.size(), planted);
    }
    write_text(dir.file("rom.bin"), rom);
    write_text(dir.file("line.bin"), words_text(c.line));
    std::vector<std::string> args = {"rom.bin", "line.bin"};
    // The option goes before the operands.
    if (c.plain)
        args.insert(args.begin(), "--all");
    const RunResult r = run_program(palfind_binary(), args, dir.path());
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.status);
}

// Two different colours only, so the case that uses this line has to set `plain`.
std::vector<unsigned> fifteen_and_one()
{
    std::vector<unsigned> line(16, 0x0444);
    line.back() = 0x0EEE;
    return line;
}

// `word` the given number of times, then a fixed series up to sixteen: 0x0202, 0x0424, 0x0646,
// 0x0868 and on. The series comes round again after eight words, so later colours repeat too.
std::vector<unsigned> starting_with(unsigned word, std::size_t repeated)
{
    std::vector<unsigned> line(repeated, word);
    for (unsigned i = 0; line.size() < 16; ++i)
        line.push_back((0x0202U * (i + 1) + 0x0020U * i) & 0x0EEEU);
    return line;
}

// Status 0 goes with the whole line found, status 1 with a part of it. Sixteen colours end the
// 0x4000-byte ROM from 0x3FE0. Colours 3 to 15 are thirteen words, 26 bytes, so they start at
// 0x3FE6; the palette would start three words earlier, again at 0x3FE0. For the copy at 0x1000 the
// same step back gives 0x0FFA.
INSTANTIATE_TEST_SUITE_P(
    Cases, RepeatedColours,
    ::testing::Values(
        RepeatCase{"fifteen_equal_and_one_other", fifteen_and_one(), 0,
                   "line.bin palette 00: 0x001000 colours 0-15\nline.bin palette 00: 0x003FE0 colours 0-15\n", 0, true},
        RepeatCase{"one_other_then_fifteen_equal", {0x0EEE, 0x0444, 0x0444, 0x0444, 0x0444, 0x0444, 0x0444, 0x0444, 0x0444,
                                                    0x0444, 0x0444, 0x0444, 0x0444, 0x0444, 0x0444, 0x0444},
                   0, "line.bin palette 00: 0x001000 colours 0-15\nline.bin palette 00: 0x003FE0 colours 0-15\n", 0, true},
        RepeatCase{"four_equal_first", starting_with(0x0222, 4), 0,
                   "line.bin palette 00: 0x001000 colours 0-15\nline.bin palette 00: 0x003FE0 colours 0-15\n", 0},
        RepeatCase{"a_run_right_after_a_repeated_colour", starting_with(0x0A0A, 2), 1,
                   "line.bin palette 00: 0x001000 colours 1-15 (palette at 0x000FFE)\n"
                   "line.bin palette 00: 0x003FE2 colours 1-15 (palette at 0x003FE0)\n",
                   1},
        RepeatCase{"a_run_after_four_equal", starting_with(0x0A0A, 4), 3,
                   "line.bin palette 00: 0x001000 colours 3-15 (palette at 0x000FFA)\n"
                   "line.bin palette 00: 0x003FE6 colours 3-15 (palette at 0x003FE0)\n",
                   1}),
    [](const ::testing::TestParamInfo<RepeatCase> &info) { return std::string(info.param.name); });

// A line of one colour, searched with --all, is found where that colour
// fills 16 words or more, each run once: the ROM's first 32 bytes, black,
// and 17 white words.
TEST(UniformLines, AreFoundAtTheRomsStart)
{
    ScratchDir dir;
    std::string rom = random_bytes(0x4000, 12);
    rom.replace(0, 32, std::string(32, '\0'));
    // A white word ends the black run at exactly sixteen words.
    rom.replace(32, 2, words_text({0x0EEE}));
    // Eighteen white words are made and the first is turned black, so the white run starts at
    // 0x3000 and not at 0x2FFE.
    rom.replace(0x2FFE, 36, words_text(std::vector<unsigned>(18, 0x0EEE)).replace(0, 2, words_text({0x0000})));
    // The black word after the run fixes its end: 0x3000 to 0x3021 is 34 bytes, seventeen words.
    rom.replace(0x3022, 2, words_text({0x0000}));
    write_text(dir.file("rom.bin"), rom);
    write_text(dir.file("black.bin"), std::string(32, '\0'));
    write_text(dir.file("white.bin"), words_text(std::vector<unsigned>(16, 0x0EEE)));
    // The sixteen-colour line fits the white run at both 0x3000 and 0x3002, yet a single hit is
    // expected, with the length of the run beside it.
    const RunResult r = run_program(palfind_binary(), {"--all", "rom.bin", "black.bin", "white.bin"}, dir.path());
    EXPECT_EQ(r.out, "black.bin palette 00: 0x000000 colours 0-15 (a run of 16 words)\n"
                     "white.bin palette 00: 0x003000 colours 0-15 (a run of 17 words)\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// Runs are listed as whole lines are: at most --max, the rest counted.
TEST(PalfindRuns, MaxKeepsTheLongestAndCountsTheRest)
{
    ScratchDir dir;
    std::string rom = random_bytes(0x4000, 13);
    const std::string line = palette_words(20);
    rom.replace(0x1000, 20, line.substr(0, 20));   // colours 0-9
    // Byte 8 of the line is colour 4, and 24 bytes are twelve colours, which makes this the
    // longest of the three runs.
    rom.replace(0x2000, 24, line.substr(8, 24));   // colours 4-15
    rom.replace(0x3000, 20, line.substr(12, 20));  // colours 6-15
    write_text(dir.file("rom.bin"), rom);
    write_text(dir.file("line.bin"), line);
    // The twelve-colour run comes first though it stands later in the ROM. The other two are ten
    // colours each, and the one at the lower offset is kept. The palette of the first would start
    // four words before 0x2000, at 0x1FF8.
    RunResult r = run_program(palfind_binary(), {"--max=2", "rom.bin", "line.bin"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "line.bin palette 00: 0x002000 colours 4-15 (palette at 0x001FF8)\n"
                     "line.bin palette 00: 0x001000 colours 0-9\nline.bin palette 00: 1 more\n");
    EXPECT_EQ(r.err, "");
    r = run_program(palfind_binary(), {"--max=2", "--tsv", "rom.bin", "line.bin"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "line.bin\t0\t4\t12\t0x002000\t0x001FF8\t0\t-\nline.bin\t0\t0\t10\t0x001000\t0x001000\t0\t-\n");
    // With --tsv the count of the rest goes to standard error, so that standard output holds rows
    // alone.
    EXPECT_EQ(r.err, "line.bin palette 00: 1 more\n");
}

// --- palpatch's report --------------------------------------------------------------

std::string be16_text(unsigned value) { return words_text({value}); }

// The classic checksum: the big-endian words from 0x200 on, added and cut to 16 bits, so 0x1234
// and 0xFFFF give 0x1233. The header lies below 0x200, so neither storing a checksum nor changing
// the ROM end alters this sum.
unsigned sum_from_0x200(const std::string &rom)
{
    unsigned sum = 0;
    for (std::size_t i = 0x200; i < rom.size(); i += 2)
        sum += static_cast<unsigned char>(rom[i]) * 256U + static_cast<unsigned char>(rom[i + 1]);
    return sum & 0xFFFF;
}

// Four digits at least, in capitals as in the messages. The buffer fits values up to 0xFFFF, which
// both checksum functions keep to.
std::string hex4(unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", value);
    return text;
}

// SGDK's rule: the ROM's big-endian longs combined by exclusive or, the
// checksum word taken as zero, the halves of the result combined again.
unsigned sgdk_sum(std::string rom)
{
    // Done on a copy, so the result is the same whatever checksum the ROM holds.
    rom.replace(0x18E, 2, std::string(2, '\0'));
    std::uint32_t combined = 0;
    for (std::size_t i = 0; i < rom.size(); i += 4) {
        std::uint32_t value = 0;
        // Bytes past the end count as zero, so a last long that is incomplete is still combined.
        for (std::size_t k = 0; k < 4; ++k)
            value = value << 8 | (i + k < rom.size() ? static_cast<unsigned char>(rom[i + k]) : 0U);
        combined ^= value;
    }
    // A combined value of 0x12345678 gives 0x1234 ^ 0x5678, which is 0x444C.
    return (combined >> 16 ^ combined) & 0xFFFF;
}

// A ROM with a header whose checksum is right by one rule or by none, and
// the report of each --checksum choice, standard output and error whole.
TEST(PalpatchReport, SaysWhatBecameOfTheChecksum)
{
    ScratchDir dir;
    std::string rom = random_bytes(0x8000, 14);
    // The text is exactly sixteen characters, so nothing after it moves.
    rom.replace(0x100, 16, "SEGA MEGA DRIVE ");
    // The ROM end, 0x00007FFF, is the last byte of this 0x8000-byte image. It is set before any
    // checksum is taken, because SGDK's rule covers the header as well.
    rom.replace(0x1A4, 4, words_text({0x0000, 0x7FFF}));
    const std::string classic_right = std::string(rom).replace(0x18E, 2, be16_text(sum_from_0x200(rom)));
    const std::string sgdk_right = std::string(rom).replace(0x18E, 2, be16_text(sgdk_sum(rom)));
    // `wrong` differs from both right values as long as neither of them is 0x1111. A new seed for
    // the ROM has to keep that true.
    const unsigned classic = sum_from_0x200(rom), sgdk = sgdk_sum(rom), wrong = classic ^ sgdk ^ 0x1111;
    const std::string wrong_rom = std::string(rom).replace(0x18E, 2, be16_text(wrong));
    // Past the end and wrong by every rule, the image looks cut; past the end as SGDK writes it, right, it does not.
    const std::string past_end = std::string(wrong_rom).replace(0x1A4, 4, words_text({0x0000, 0x8000}));
    // classic_right can have its ROM end changed and still be right, since the classic sum leaves
    // the header out.
    const std::string sgdk_end = std::string(classic_right).replace(0x1A4, 4, words_text({0x000F, 0xFFFF}));
    // An end before the image's own is no reason for a warning, and the sum expected afterwards
    // still runs over the whole image.
    const std::string short_end = std::string(classic_right).replace(0x1A4, 4, words_text({0x0000, 0x3FFF}));
    write_text(dir.file("classic.bin"), classic_right);
    write_text(dir.file("sgdk.bin"), sgdk_right);
    write_text(dir.file("wrong.bin"), wrong_rom);
    write_text(dir.file("past_end.bin"), past_end);
    write_text(dir.file("short_end.bin"), short_end);
    write_text(dir.file("sgdk_end.bin"), sgdk_end);
    write_text(dir.file("a.bin"), palette_words(4));
    std::size_t changed = 0;
    const std::string patched = written(rom, 0x1000, palette_words(4), &changed);
    // These values serve several cases. The SGDK one holds only for inputs whose header matches
    // that of `rom` apart from the checksum; the past_end case therefore works out its own with
    // sgdk_sum(past_end).
    const unsigned classic_after = sum_from_0x200(patched), sgdk_after = sgdk_sum(patched);
    const std::string line = report_line(0x1000, 16, changed);
    const std::string by_classic = " -> " + hex4(classic_after) + " by the classic sum\n";
    const std::string by_sgdk = " -> " + hex4(sgdk_after) + " by SGDK's rule\n";
    const struct {
        std::vector<std::string> args;
        // A reference to one of the images above, which all outlive the table.
        const std::string &input;
        std::string out, err;
        unsigned stored;  // the checksum OUTPUT holds
    } cases[] = {
        {{"classic.bin"}, classic_right, line + "checksum " + hex4(classic) + by_classic, "", classic_after},
        {{"sgdk.bin"}, sgdk_right, line + "checksum " + hex4(sgdk) + by_sgdk, "", sgdk_after},
        {{"--checksum=keep", "classic.bin"}, classic_right,
         line + "checksum " + hex4(classic) + " kept, as --checksum=keep asks\n", "", classic},
        {{"wrong.bin"}, wrong_rom, line + "checksum " + hex4(wrong) + " kept: it was wrong before the patch\n",
         "palpatch: warning: wrong.bin: the checksum " + hex4(wrong) + " was wrong (the classic sum gives " + hex4(classic) +
             ", SGDK's rule gives " + hex4(sgdk) + "), so it is left as it was; --checksum=fix or --checksum=sgdk sets it\n",
         wrong},
        {{"--checksum=fix", "wrong.bin"}, wrong_rom, line + "checksum " + hex4(wrong) + by_classic, "", classic_after},
        {{"--checksum=sgdk", "wrong.bin"}, wrong_rom, line + "checksum " + hex4(wrong) + by_sgdk, "", sgdk_after},
        {{"past_end.bin"}, past_end, line + "checksum " + hex4(wrong) + " kept: it was wrong before the patch\n",
         "palpatch: warning: past_end.bin: the header's ROM end 0x008000 lies past the image's last byte, 0x007FFF: a "
         "cut image?\npalpatch: warning: past_end.bin: the checksum " + hex4(wrong) + " was wrong (the classic sum gives " +
             hex4(classic) + ", SGDK's rule gives " + hex4(sgdk_sum(past_end)) +
             "), so it is left as it was; --checksum=fix or --checksum=sgdk sets it\n",
         wrong},
        {{"sgdk_end.bin"}, sgdk_end, line + "checksum " + hex4(classic) + by_classic, "", classic_after},
        {{"short_end.bin"}, short_end, line + "checksum " + hex4(classic) + by_classic, "", classic_after},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = c.args;
        // OUTPUT and the patch are the same for every case, so the table lists only the options
        // and the ROM.
        args.insert(args.end(), {"out.bin", "0x1000=a.bin"});
        const RunResult r = run_program(palpatch_binary(), args, dir.path());
        SCOPED_TRACE(c.args.front() + " " + c.args.back());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        // The checksum is put in after the patch. For the cases that keep it, this writes back the
        // value the input already had.
        const std::string want = written(c.input, 0x1000, palette_words(4)).replace(0x18E, 2, be16_text(c.stored));
        EXPECT_EQ(difference(text_of(dir.file("out.bin")), want), "");
    }
}

// --- palfind's status -------------------------------------------------------------

TEST(PalfindStatus, HelpIsSuccess)
{
    ScratchDir dir;
    RunResult r = run_program(palfind_binary(), {"--help"}, dir.path());
    EXPECT_EQ(r.status, 0);
    // Only the first line is compared, so the list of options can grow without touching this test.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "Usage: palfind [OPTIONS] ROM PALETTE...");
    EXPECT_EQ(r.err, "");
}

TEST(PalfindStatus, AFullStandardOutputIsTrouble)
{
    REQUIRE_PRIVATE_DEV();
    ScratchDir dir;
    const std::string rom = written(random_bytes(0x4000, 6), 0x1000, palette_words(4));
    write_text(dir.file("rom.bin"), rom);
    write_text(dir.file("a.bin"), palette_words(4));
    // On Linux every write to /dev/full fails with "No space left on device", the reason expected
    // in the message below.
    ASSERT_EQ(symlink("/dev/full", dir.file("full").c_str()), 0);
    ChildSetup setup;
    setup.private_dev = true;
    setup.append_path = dir.file("full");
    // Both runs would otherwise end well, one with a palette that stands in the ROM and one with
    // the help text, so status 2 can only come from the output that failed.
    for (const std::vector<std::string> &args : {std::vector<std::string>{"rom.bin", "a.bin"},
                                                 std::vector<std::string>{"--help"}}) {
        const RunResult r = run_program_with(palfind_binary(), args, dir.path(), setup);
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_EQ(r.err, "palfind: cannot write to standard output: No space left on device\n") << args[0];
    }
}

// --- Read failures ----------------------------------------------------------------

TEST(RomReadFailures, AreFailures)
{
    ScratchDir dir;
    write_text(dir.file("a.bin"), palette_words(4));
    // A folder can be opened for reading on Linux and fails at the first read, hence "cannot read"
    // here and "cannot open" for the missing file.
    ASSERT_EQ(make_folder(dir.file("folder.bin")), 0);
    // The same failure is status 2 from palfind and 1 from palpatch: palfind uses 1 for a line
    // that it did not find whole.
    const struct {
        std::string program;
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {palfind_binary(), {"folder.bin", "a.bin"}, 2, "palfind: cannot read folder.bin: Is a directory\n"},
        {palfind_binary(), {"missing.bin", "a.bin"}, 2, "palfind: cannot open missing.bin: No such file or directory\n"},
        {palpatch_binary(), {"folder.bin", "out.bin", "0x1000=a.bin"}, 1, "palpatch: cannot read folder.bin: Is a directory\n"},
    };
    for (const auto &c : cases) {
        const RunResult r = run_program(c.program, c.args, dir.path());
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
        EXPECT_EQ(r.out, "") << c.args[0];
    }
    EXPECT_FALSE(exists(dir.file("out.bin")));
}

TEST(RomReadFailures, AnIpsChangePast16MiBIsRefused)
{
    ScratchDir dir;
    // The ROM reaches 0x1000 bytes past 16 MiB, so each patch lies inside it and the refusal comes
    // from the IPS format, whose offsets have three bytes.
    write_text(dir.file("rom.bin"), std::string((16U << 20) + 0x1000, '\0'));
    // Both bytes of 0x0EEE differ from the zeros of the ROM, so the change starts exactly at the
    // patch's offset, the one the message has to name.
    write_text(dir.file("a.bin"), words_text(std::vector<unsigned>(16, 0x0EEE)));
    // The record that would reach past the line is named by where it starts.
    const struct {
        const char *patch;
        const char *at;
    } refused[] = {{"0x1000000=a.bin", "0x1000000"}, {"0xFFFFF0=a.bin", "0xFFFFF0"}};
    for (const auto &c : refused) {
        const RunResult r = run_program(palpatch_binary(), {"rom.bin", "out.ips", c.patch}, dir.path());
        EXPECT_EQ(r.status, 1) << c.patch;
        EXPECT_EQ(r.err, std::string("palpatch: out.ips: an IPS patch reaches 16 MiB at most, and a change stands at ") +
                             c.at + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(exists(dir.file("out.ips"))) << c.patch;
    }
    // 0xFFFFE0 + 32 is 0x1000000, so the last byte changed is the last one below the line.
    const RunResult r = run_program(palpatch_binary(), {"rom.bin", "out.ips", "0xFFFFE0=a.bin"}, dir.path());
    EXPECT_EQ(r.status, 0) << "a change that ends at the 16 MiB line: " << r.err;
}

// --- Outputs through links and IPS records ------------------------------------------

TEST(PatchOutputs, ThroughLinks)
{
    ScratchDir dir;
    const std::string rom = random_bytes(0x4000, 7);
    write_text(dir.file("rom.bin"), rom);
    write_text(dir.file("a.bin"), palette_words(4));
    const std::string want = written(rom, 0x1000, palette_words(4));
    // A relative link is read from the folder it stands in.
    ASSERT_EQ(make_folder(dir.file("sub")), 0);
    write_text(dir.file("sub/target.bin"), "old");
    // The target is given relative to sub, while palpatch runs one folder above it.
    ASSERT_EQ(symlink("target.bin", dir.file("sub/out.bin").c_str()), 0);
    RunResult r = run_program(palpatch_binary(), {"rom.bin", "sub/out.bin", "0x1000=a.bin"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(difference(text_of(dir.file("sub/target.bin")), want), "");
    // This file would appear if the link's target were taken from the working folder.
    EXPECT_FALSE(exists(dir.file("target.bin")));
    char target[32] = {};
    // readlink adds no terminator. The zeroed array and the byte held back supply it for the
    // comparison that follows.
    EXPECT_GT(readlink(dir.file("sub/out.bin").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "target.bin") << "the link stays";

    // 40 links are followed; a 41st is one too many.
    for (const int links : {40, 41}) {
        ScratchDir chain;
        write_text(chain.file("rom.bin"), rom);
        write_text(chain.file("a.bin"), palette_words(4));
        write_text(chain.file("end.bin"), "old");
        // link1 points to link2 and so on, and the last link to end.bin, so opening link1 follows
        // exactly `links` links.
        for (int i = 1; i <= links; ++i)
            ASSERT_EQ(symlink(i == links ? "end.bin" : ("link" + std::to_string(i + 1)).c_str(),
                              chain.file("link" + std::to_string(i)).c_str()),
                      0);
        r = run_program(palpatch_binary(), {"rom.bin", "link1", "0x1000=a.bin"}, chain.path());
        if (links == 40) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(difference(text_of(chain.file("end.bin")), want), "");
        } else {
            EXPECT_EQ(r.status, 1);
            // The message names the link the user gave, not the one at which the following
            // stopped.
            EXPECT_EQ(r.err, "palpatch: cannot write link1: Too many levels of symbolic links\n");
            EXPECT_EQ(text_of(chain.file("end.bin")), "old");
        }
    }
}

// IPS records: offset (3 bytes), size (2), the bytes; "EOF" ends the file.
std::string apply_ips(std::string rom, const std::string &patch, std::vector<std::size_t> &offsets)
{
    // The cast through unsigned char keeps bytes from 0x80 up from turning negative, and at()
    // throws on a patch that is cut short instead of reading past it.
    const auto byte = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(patch.at(i))); };
    // Skips the five bytes of "PATCH", which the caller checks itself.
    std::size_t at = 5;
    // "EOF" is looked for only where a record would start. The letters read as an offset are
    // 0x454F46, so a record starting there would end the patch early; the bytes left over then
    // make the result "".
    while (patch.compare(at, 3, "EOF") != 0) {
        const std::size_t offset = byte(at) << 16 | byte(at + 1) << 8 | byte(at + 2);
        const std::size_t size = byte(at + 3) << 8 | byte(at + 4);
        offsets.push_back(offset);
        if (size == 0)
            return "";  // no record of this writer is a run of one byte
        // The same number of bytes goes out and in, so a record inside the ROM does not change its
        // size.
        rom.replace(offset, size, patch.substr(at + 5, size));
        at += 5 + size;
    }
    // Anything after "EOF" makes the result empty, which no caller can mistake for the patched
    // ROM.
    return at + 3 == patch.size() ? rom : "";
}

TEST(PatchOutputs, NoIpsRecordStartsWhereItsOffsetReadsEof)
{
    ScratchDir dir;
    // All zeros, so the bytes that change are exactly the nonzero ones of the palette.
    const std::string rom(0x460000, '\0');
    write_text(dir.file("rom.bin"), rom);
    // Patched at 0x454F28, its last word falls on 0x454F46: 0x0E changes that byte, and the 00
    // after it changes nothing.
    std::vector<unsigned> up_to(16, 0x0EEE);
    up_to.back() = 0x0E00;  // its low byte stays 0: the change ends on 0x454F46
    write_text(dir.file("up_to.bin"), words_text(up_to));
    write_text(dir.file("full.bin"), words_text(std::vector<unsigned>(16, 0x0EEE)));
    // Only the first byte differs from the ROM. Patched at 0x454F46, the whole change is that one
    // byte, so its record has to begin earlier and carry a byte that stays the same.
    std::vector<unsigned> one(16, 0x0000);
    one[0] = 0x0E00;
    write_text(dir.file("one.bin"), words_text(one));
    // In order: a change that ends on the offset, one that starts on it, one that runs across it,
    // and one that is that byte alone.
    const char *cases[] = {"0x454F28=up_to.bin", "0x454F46=full.bin", "0x454F40=full.bin", "0x454F46=one.bin"};
    for (const char *patch : cases) {
        // The same patch written as a whole ROM gives the image that the IPS file must lead to.
        ASSERT_EQ(run_program(palpatch_binary(), {"rom.bin", "out.bin", patch}, dir.path()).status, 0) << patch;
        const RunResult r = run_program(palpatch_binary(), {"rom.bin", "out.ips", patch}, dir.path());
        ASSERT_EQ(r.status, 0) << patch << ": " << r.err;
        const std::string ips = text_of(dir.file("out.ips"));
        ASSERT_EQ(ips.substr(0, 5), "PATCH") << patch;
        std::vector<std::size_t> offsets;
        EXPECT_EQ(apply_ips(rom, ips, offsets), text_of(dir.file("out.bin"))) << patch;
        EXPECT_EQ(std::count(offsets.begin(), offsets.end(), std::size_t{0x454F46}), 0) << patch;
    }
}

} // namespace
