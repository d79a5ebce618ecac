// What a new user meets first: the examples at the end of each program's
// --help and README's commands, run as written beside sample inputs, and
// the bash completion.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "mdcolour.h"
#include "palformats.h"
#include "png_file.h"
#include "search_kernels.h"
#include "test_support.h"

namespace {

// The name does three jobs: it is the suffix of the test's own name, the word each help example
// must start with, and the command whose completion is asked for. The binary is the full path that
// gets run.
struct Program {
    const char *name;
    std::string binary;
};

// The list is built on the first call and handed out by reference, so the parameterised help test
// and the completion loops below go over the same programs. A program added here is covered by all
// of them.
const std::vector<Program> &companions()
{
    static const std::vector<Program> programs = {{"palsheet", PALSHEET_BINARY}, {"palconv", PALCONV_BINARY},
                                                  {"palfind", PALFIND_BINARY},   {"palpatch", PALPATCH_BINARY},
                                                  {"palfit", PALFIT_BINARY}};
    return programs;
}

// GoogleTest finds this overload by the argument's type and uses it to print a parameter, so a
// failure shows the program's name instead of the struct's raw bytes.
void PrintTo(const Program &program, std::ostream *os) { *os << program.name; }

// The path must hold a slash: without one rfind gives npos and the whole path comes back as its
// own folder. "/a/b/palfit" gives "/a/b".
std::string folder_of(const std::string &path) { return path.substr(0, path.rfind('/')); }

constexpr std::size_t ROM_SIZE = 0x20000;
// The four palettes take 128 bytes from here, up to 0x1A340, which is inside the ROM and past
// 0x200, so they count in the checksum.
constexpr std::size_t PALETTES_AT = 0x01A2C0;

// Four palettes of distinct colour words, high byte first.
Bytes sample_palettes()
{
    Bytes words;
    for (unsigned p = 0; p < 4; ++p) {
        for (unsigned c = 0; c < 16; ++c) {
            // Three 3-bit components go to bits 1-3, 5-7 and 9-11. For p = 1, c = 2 they are 3, 7
            // and 4, which makes 0x08E6. Colours c and c + 8 of one palette agree in the first two
            // components and differ by 4 in the third, and two palettes cannot agree in all three,
            // so the 64 words are distinct.
            const unsigned word = ((c + p) % 8) << 1 | ((c * 3 + p) % 8) << 5 | ((c / 2 + p * 3) % 8) << 9;
            words.push_back(static_cast<unsigned char>(word >> 8));
            words.push_back(static_cast<unsigned char>(word & 0xFF));
        }
    }
    return words;
}

// A ROM with a SEGA header and a right checksum, the palettes at PALETTES_AT.
Bytes sample_rom(const Bytes &palettes)
{
    // Filler covers the whole ROM first, and each later step overwrites its own part of it. The
    // header and palettes would be lost if this came after them.
    const std::string filler = random_bytes(ROM_SIZE, 36);
    Bytes rom(filler.begin(), filler.end());
    const std::string system = "SEGA MEGA DRIVE ";
    std::copy(system.begin(), system.end(), rom.begin() + 0x100);
    // The header's ROM start and end addresses, four bytes each, high byte first. The start stays
    // 0 and the end is the last byte's address, 0x1FFFF, written below as 01 FF FF after a zero.
    for (int i = 0; i < 8; ++i)
        rom[0x1A0 + static_cast<std::size_t>(i)] = 0;
    rom[0x1A5] = static_cast<unsigned char>((ROM_SIZE - 1) >> 16);
    rom[0x1A6] = 0xFF;
    rom[0x1A7] = 0xFF;
    std::copy(palettes.begin(), palettes.end(), rom.begin() + PALETTES_AT);
    // The checksum adds the big-endian words from 0x200 to the end, so it has to be taken after
    // the palettes are in place. The header lies below 0x200, so storing the result there does not
    // change the sum.
    unsigned sum = 0;
    for (std::size_t i = 0x200; i < ROM_SIZE; i += 2)
        sum += static_cast<unsigned>(rom[i] << 8 | rom[i + 1]);
    // Only the low 16 bits of the sum are kept, high byte first.
    rom[0x18E] = static_cast<unsigned char>(sum >> 8 & 0xFF);
    rom[0x18F] = static_cast<unsigned char>(sum & 0xFF);
    return rom;
}

// A Gens state whose palette memory holds the palettes, low byte first.
Bytes sample_state(const Bytes &palettes)
{
    Bytes state(0x22478, 0);
    const std::string magic = "GST\x40\xE0";
    std::copy(magic.begin(), magic.end(), state.begin());
    // Each word's two bytes change places: 0x08E6 is 08 E6 in the palettes and E6 08 here. The
    // loop reads bytes in pairs, so the palettes must have an even size.
    for (std::size_t i = 0; i < palettes.size(); i += 2) {
        state[0x112 + i] = palettes[i + 1];
        state[0x112 + i + 1] = palettes[i];
    }
    return state;
}

// The console's 8-bit level of component c of colour i of the palettes.
unsigned char level_of(const Bytes &palettes, std::size_t i, int shift)
{
    static const unsigned char levels[8] = {0, 52, 87, 116, 144, 172, 206, 255};
    // Shift is 0, 4 or 8 for red, green or blue, and one more bit is skipped because each
    // component starts at an odd bit. For 0x08E6 the three indexes are 3, 7 and 4, giving 116, 255
    // and 144.
    const unsigned word = static_cast<unsigned>(palettes[2 * i] << 8 | palettes[2 * i + 1]);
    return levels[word >> (shift + 1) & 7];
}

std::string encoded(const PngImage &image)
{
    std::string bytes, problem;
    // An EXPECT, since a function that returns a value cannot use ASSERT. After a failed encode
    // the caller still gets whatever the string holds.
    EXPECT_TRUE(png_encode(image, bytes, problem)) << problem;
    return bytes;
}

// The inputs the help examples name: palettes.bin, game.bin, quicksave.gs0,
// hero.gpl, hero.png (an artist's picture) and res/images/level.png (a
// game's indexed art in the colours of its palette 00).
void make_samples(const ScratchDir &dir)
{
    // One set of palettes feeds every sample, so the ROM, the state, the palette file and the
    // pictures agree on their colours.
    const Bytes palettes = sample_palettes();
    write_bytes(dir.file("palettes.bin"), palettes);
    write_bytes(dir.file("game.bin"), sample_rom(palettes));
    write_bytes(dir.file("quicksave.gs0"), sample_state(palettes));

    std::ostringstream gpl;
    gpl << "GIMP Palette\nName: hero\n#\n";
    // Colours 16 to 31 are palette 01. The first entry takes its green from colour 0, which is
    // level 0 where colour 16 has 52, so hero.gpl differs from the ROM's palette 01 in exactly
    // that one component.
    for (std::size_t i = 16; i < 32; ++i) {
        // The int{} is needed because a stream writes an unsigned char as a character, not as a
        // number.
        gpl << int{level_of(palettes, i, 0)} << ' ' << int{level_of(palettes, i == 16 ? 0 : i, 4)} << ' '
            << int{level_of(palettes, i, 8)} << "\tcolour\n";
    }
    const std::string text = gpl.str();
    write_bytes(dir.file("hero.gpl"), Bytes(text.begin(), text.end()));

    PngImage hero;
    hero.width = 16;
    hero.height = 16;
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            // Blocks of 4 by 4 pixels, numbered 0 to 15 along the rows and taken modulo 6, so the
            // picture uses colours 0 to 5 of palette 00. The pixel at x = 5, y = 9 is in block 1 +
            // 2 * 4 = 9 and gets colour 3.
            const std::size_t i = static_cast<std::size_t>((x / 4 + y / 4 * 4) % 6);
            hero.pixels.insert(hero.pixels.end(),
                               {level_of(palettes, i, 0), level_of(palettes, i, 4), level_of(palettes, i, 8)});
        }
    }
    const std::string hero_png = encoded(hero);
    write_bytes(dir.file("hero.png"), Bytes(hero_png.begin(), hero_png.end()));

    PngImage level;
    level.width = 8;
    level.height = 8;
    level.indexed = true;
    for (std::size_t i = 0; i < 16; ++i)
        level.palette.push_back({level_of(palettes, i, 0), level_of(palettes, i, 4), level_of(palettes, i, 8)});
    // Rows alternate between indexes 0-7 and 8-15, so each of the sixteen palette entries is used
    // four times.
    for (int i = 0; i < 64; ++i)
        level.pixels.push_back(static_cast<unsigned char>(i % 16));
    const std::string level_png = encoded(level);
    // The outer folder is made before the inner one, and both before the picture is written into
    // them.
    ASSERT_EQ(make_folder(dir.file("res")), 0);
    ASSERT_EQ(make_folder(dir.file("res/images")), 0);
    write_bytes(dir.file("res/images/level.png"), Bytes(level_png.begin(), level_png.end()));
}

// The lines after "Examples:" in a help text, without their indent.
std::vector<std::string> examples_in(const std::string &help)
{
    std::vector<std::string> lines;
    // The heading is searched for with its line breaks, so the word inside a sentence does not
    // match. The 11 added below is the length of this search text.
    const std::size_t start = help.find("\nExamples:\n");
    if (start == std::string::npos)
        return lines;
    std::istringstream rest(help.substr(start + 11));
    std::string line;
    // The list ends at the first line without the two-space indent, or at the end of the help.
    while (std::getline(rest, line) && line.rfind("  ", 0) == 0)
        lines.push_back(line.substr(2));
    return lines;
}

// It holds no state; it only gives the suite its parameter, one Program per test.
class HelpExamples : public ::testing::TestWithParam<Program> {};

TEST_P(HelpExamples, RunAsWrittenBesideSamples)
{
    const Program program = GetParam();
    ScratchDir help_dir;
    const RunResult help = run_program(program.binary, {"--help"}, help_dir.path());
    ASSERT_EQ(help.status, 0) << help.err;
    const std::vector<std::string> examples = examples_in(help.out);
    // This stops the test when the heading is missing or the indent has changed; otherwise the
    // loop below would pass without running anything.
    ASSERT_GE(examples.size(), 2U) << help.out;
    EXPECT_LE(examples.size(), 3U) << help.out;
    EXPECT_EQ(help.out.substr(help.out.size() - 1), "\n");
    // Each example takes its own length plus 3 characters in the help: two of indent and the line
    // break. Examples of 20 and 30 characters must therefore end 56 characters after the heading,
    // exactly where the help ends, so any text after them fails here.
    EXPECT_EQ(help.out.find("\nExamples:\n") + 11 + [&examples] {
        std::size_t size = 0;
        for (const std::string &example : examples)
            size += example.size() + 3;
        return size;
    }(), help.out.size()) << "the examples end the help";

    // One folder serves all of a program's examples, run in the order printed, so a later example
    // can read what an earlier one wrote.
    ScratchDir dir;
    make_samples(dir);
    // The program's folder goes first on PATH so that the bare name in an example finds the build
    // under test, not an installed copy. It is in single quotes so that a space in it does no
    // harm, while "$PATH" is left for the shell to expand.
    const std::string path = "PATH='" + folder_of(program.binary) + "':\"$PATH\"; export PATH; ";
    for (const std::string &example : examples) {
        EXPECT_EQ(example.rfind(std::string(program.name) + " ", 0), 0U) << example;
        const RunResult run = run_program("/bin/sh", {"-c", path + example}, dir.path());
        EXPECT_EQ(run.status, 0) << example << "\n" << run.out << run.err;
    }
}

// The lambda names each test after its program. GoogleTest wants such names unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Programs, HelpExamples, ::testing::ValuesIn(companions()),
                         [](const ::testing::TestParamInfo<Program> &info) { return std::string(info.param.name); });

// --- README ---------------------------------------------------------------------------

struct Block {
    // What follows the opening fence on its line, such as "sh"; empty for a plain fence.
    std::string language;
    std::vector<std::string> lines;
};

std::vector<Block> blocks_of(const std::string &markdown)
{
    std::vector<Block> blocks;
    std::istringstream lines(markdown);
    std::string line;
    bool inside = false;
    while (std::getline(lines, line)) {
        // A fence opens a block or closes the current one, and only an opening fence adds to the
        // list. It must start its line: an indented fence is read as ordinary text. A block that
        // is never closed keeps every line to the end.
        if (line.rfind("```", 0) == 0) {
            if (!inside)
                blocks.push_back(Block{line.substr(3), {}});
            inside = !inside;
        } else if (inside) {
            blocks.back().lines.push_back(line);
        }
    }
    return blocks;
}

// A line without a space is returned whole, and an empty line gives an empty word.
std::string first_word(const std::string &line) { return line.substr(0, line.find(' ')); }

// Every command of README's sh blocks, in order, in one folder that holds
// the samples the examples name, the build as build/ and the shipped
// examples/ and completions/, the build on PATH; and each "$ command"
// block's output as README shows it. Left out are what needs root, the
// network or a build of its own: make, sudo and cmake.
TEST(Readme, CommandsRunAsWritten)
{
    const std::string source = ZELVORIN_SOURCE_DIR;
    const Bytes readme = read_bytes(source + "/README.md");
    const std::vector<Block> blocks = blocks_of(std::string(readme.begin(), readme.end()));
    ScratchDir dir;
    make_samples(dir);
    // Commands written with a path such as build/palsheet resolve through this link, and bare
    // names through PATH below.
    ASSERT_EQ(symlink(folder_of(PALSHEET_BINARY).c_str(), dir.file("build").c_str()), 0);
    for (const char *shipped : {"examples", "completions"})
        ASSERT_EQ(symlink((source + "/" + shipped).c_str(), dir.file(shipped).c_str()), 0);
    const std::string path = "PATH='" + folder_of(PALSHEET_BINARY) + "':\"$PATH\"; export PATH; ";
    int run_commands = 0;
    for (const Block &block : blocks) {
        if (block.language == "sh") {
            for (const std::string &line : block.lines) {
                const std::string command = first_word(line);
                // Only the first word decides, so a line that reaches make later on, after a cd
                // for instance, would be run.
                if (line.empty() || command == "make" || command == "sudo" || command == "cmake")
                    continue;
                if (command == "man" && find_program("man").empty())
                    continue;
                // Each line gets a shell of its own: a cd or a variable does not last to the next
                // line, and a command split over two lines would not work. Files do last, since
                // the folder is the same.
                const RunResult run = run_program("/bin/sh", {"-c", path + line}, dir.path());
                EXPECT_EQ(run.status, 0) << line << "\n" << run.out << run.err;
                ++run_commands;
            }
        } else if (block.language.empty() && !block.lines.empty() && block.lines[0].rfind("$ ", 0) == 0) {
            // The lines below the command are the output README promises, compared exactly, with a
            // line break after each one.
            std::string shown;
            for (std::size_t i = 1; i < block.lines.size(); ++i)
                shown += block.lines[i] + "\n";
            // A new folder with only examples/ in it, so that the output shown cannot depend on
            // the samples or on files left by the commands before.
            ScratchDir fresh;
            ASSERT_EQ(symlink((source + "/examples").c_str(), fresh.file("examples").c_str()), 0);
            const RunResult run = run_program("/bin/sh", {"-c", path + block.lines[0].substr(2)}, fresh.path());
            EXPECT_EQ(run.status, 0) << block.lines[0];
            EXPECT_EQ(run.out, shown) << block.lines[0];
            ++run_commands;
        }
    }
    // Without this floor, a change in how README writes its fences would leave nothing to run and
    // the test would still pass.
    EXPECT_GE(run_commands, 15) << "README's examples were not found";
}

// --- Bash completion ----------------------------------------------------------------

struct CompletionCase {
    // Becomes the test's name, so it keeps to letters, digits and underscores.
    const char *name;
    std::string program;
    std::vector<std::string> words;  // the command line, the word completed last
    std::vector<std::string> want;   // COMPREPLY, sorted
};

void PrintTo(const CompletionCase &c, std::ostream *os) { *os << c.name; }

// Makes one shell word of any text. A single quote inside closes the quoting, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string &word)
{
    std::string text = "'";
    for (const char c : word)
        text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return text + "'";
}

std::string completion_script() { return std::string(ZELVORIN_SOURCE_DIR) + "/completions/zelvorin.bash"; }

// Loads the script in a bash of its own, without the bash-completion
// package, and calls the function it registered for the program as bash
// would; the words of COMPREPLY, sorted.
std::vector<std::string> completed(const std::string &cwd, const std::string &program,
                                   const std::vector<std::string> &words)
{
    // The exit codes tell the steps apart: 3 when the script does not load, 4 when it registers
    // nothing for the program, 5 when the function fails. The function's name is cut by sed from
    // what complete -p prints after -F, so the test does not need to know it.
    std::string script = "PATH=" + quoted(folder_of(PALSHEET_BINARY)) + ":\"$PATH\"\n" +
                         "source " + quoted(completion_script()) + " || exit 3\n" +
                         "registered=$(complete -p " + program + ") || exit 4\n" +
                         "function=$(printf '%s\\n' \"$registered\" | sed -n 's/.* -F \\([^ ]*\\) .*/\\1/p')\n" +
                         "COMP_WORDS=(" + program;
    for (const std::string &word : words)
        script += " " + quoted(word);
    // Word 0 is the program, so the index of the last word equals the number of words given. For
    // palconv with "game.bin" and "--tr" it is 2. At least one word is needed, as the call below
    // also reads the word before the current one.
    script += ")\nCOMP_CWORD=" + std::to_string(words.size()) + "\n";
    // Bash passes a completion function the command, the word being completed and the word before
    // it, in this order.
    script += "\"$function\" " + program + " \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\" || exit 5\n";
    // With an empty array printf would still print one blank line, which would be read back as an
    // empty word, so nothing is printed then. Sorting in the C locale goes by bytes, as std::sort
    // does on the expected lists.
    script += "[ \"${#COMPREPLY[@]}\" -eq 0 ] || printf '%s\\n' \"${COMPREPLY[@]}\" | LC_ALL=C sort\n";
    // The two options keep the user's own start-up files from adding completions or output.
    const RunResult run = run_program(find_program("bash"), {"--norc", "--noprofile", "-c", script}, cwd);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    std::vector<std::string> lines;
    std::istringstream out(run.out);
    std::string line;
    while (std::getline(out, line))
        lines.push_back(line);
    return lines;
}

// The options of a help text, "--name" or "--name=", as its rows print them.
std::vector<std::string> options_in(const std::string &help)
{
    std::vector<std::string> options;
    std::istringstream lines(help);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("  --", 0) != 0)
            continue;
        // Cuts the option at the first space after the indent, or at the end of the line if there
        // is none. "  --rule=NAME  text" gives "--rule=NAME", and the erase below leaves
        // "--rule=".
        std::string option = line.substr(2, line.find(' ', 2) - 2);
        const std::size_t equals = option.find('=');
        if (equals != std::string::npos)
            option.erase(equals + 1);
        options.push_back(option);
    }
    std::sort(options.begin(), options.end());
    return options;
}

class Completion : public ::testing::TestWithParam<CompletionCase> {
protected:
    // Checked before every case, because completed() passes the path it finds for bash straight to
    // run_program.
    void SetUp() override { REQUIRE_HELPER(!find_program("bash").empty(), "bash (package bash)"); }
};

TEST_P(Completion, GivesTheWordsOfTheProgram)
{
    const CompletionCase c = GetParam();
    ScratchDir dir;
    // "--odd.bin" looks like an option, so it shows whether a word is completed as a file once
    // options have ended.
    for (const char *name : {"game.bin", "hero.gpl", "hero.png", "--odd.bin"})
        write_bytes(dir.file(name), Bytes{0});
    ASSERT_EQ(make_folder(dir.file("res")), 0);
    EXPECT_EQ(completed(dir.path(), c.program, c.words), c.want);
}

// Bash normally splits a command line at "=", so cases come in two forms. An option and value in
// one word expect replies that repeat the whole word, "--levels=console" for "--levels=c"; with
// "=" as a word of its own, only the bare value is expected, "round". After a comma the choices
// already typed stay in the reply.
INSTANTIATE_TEST_SUITE_P(
    Cases, Completion,
    ::testing::Values(
        CompletionCase{"an_option_by_its_start", "palsheet", {"--sh"}, {"--shadow-highlight"}},
        CompletionCase{"an_option_with_a_value", "palconv", {"--to"}, {"--to="}},
        CompletionCase{"options_after_operands", "palconv", {"game.bin", "--tr"}, {"--truncate"}},
        CompletionCase{"several_options", "palsheet", {"--s"}, {"--shadow-highlight", "--state", "--swatch="}},
        CompletionCase{"no_such_option", "palfind", {"--nothing"}, {}},
        CompletionCase{"a_file_operand", "palfind", {"ga"}, {"game.bin"}},
        CompletionCase{"files_and_folders", "palsheet", {"--values", ""}, {"--odd.bin", "game.bin", "hero.gpl", "hero.png", "res"}},
        CompletionCase{"a_file_value", "palfit", {"--palette-out=hero."}, {"--palette-out=hero.gpl", "--palette-out=hero.png"}},
        CompletionCase{"a_file_with_a_range", "palfit", {"--fixed=hero.g"}, {"--fixed=hero.gpl"}},
        CompletionCase{"a_choice_of_a_list", "palsheet", {"--levels=c"}, {"--levels=console"}},
        CompletionCase{"a_choice_after_a_comma", "palsheet", {"--levels=console,st"},
                       {"--levels=console,step32", "--levels=console,step34"}},
        CompletionCase{"a_choice", "palfit", {"--dither=o"}, {"--dither=ordered"}},
        CompletionCase{"every_choice", "palpatch", {"--checksum="},
                       {"--checksum=auto", "--checksum=fix", "--checksum=keep", "--checksum=sgdk"}},
        CompletionCase{"a_choice_after_an_equals_word", "palconv", {"--rule", "=", "r"}, {"round"}},
        CompletionCase{"choices_at_an_equals_word", "palfit", {"--for", "="}, {"image", "sprite", "tileset"}},
        CompletionCase{"a_file_after_an_equals_word", "palfit", {"--preview", "=", "hero.p"}, {"hero.png"}},
        CompletionCase{"a_value_that_is_no_choice", "palfit", {"--tile-base="}, {}},
        CompletionCase{"files_after_the_end_of_options", "palpatch", {"--", "--"}, {"--odd.bin"}},
        CompletionCase{"zelvorin_has_no_options", "zelvorin", {"--"}, {"--odd.bin"}},
        CompletionCase{"zelvorin_takes_a_file", "zelvorin", {"h"}, {"hero.gpl", "hero.png"}}),
    [](const ::testing::TestParamInfo<CompletionCase> &info) { return std::string(info.param.name); });

// The text of OPTION's row in a help: its first line after the value's name
// and the lines that go on under it, joined by spaces.
std::string row_of(const std::string &help, const std::string &option)
{
    std::istringstream lines(help);
    std::string line, row;
    bool in_row = false;
    while (std::getline(lines, line)) {
        // The next option's row ends the one being read. An option that is not found, or takes no
        // value, gives an empty row.
        if (line.rfind("  --", 0) == 0) {
            if (in_row)
                break;
            in_row = line.rfind("  " + option + "=", 0) == 0;
            // The description starts at column 23. A line shorter than that, where the option
            // stands alone, is cut at its own length, since substr throws when it starts past the
            // end.
            if (in_row)
                row = line.substr(std::min(line.size(), std::size_t{23}));
        } else if (in_row && line.rfind(std::string(23, ' '), 0) == 0) {
            row += " " + line.substr(23);
        } else if (in_row) {
            break;
        }
    }
    return row;
}

// The choices a row lists, as "a: x (the default), y or z; see below" or
// "one of x, y or z" writes them: the last word of each item.
std::vector<std::string> choices_listed(std::string row)
{
    std::string plain;
    int depth = 0;
    for (const char c : row) {
        // The depth rises before the test and falls after it, so both brackets are dropped along
        // with what they hold. A closing bracket without an opening one is kept and leaves the
        // depth at 0.
        depth += c == '(' ? 1 : 0;
        if (depth == 0)
            plain += c;
        depth -= c == ')' && depth > 0 ? 1 : 0;
    }
    // Everything up to the last ": " goes, then everything up to the last "one of ". With the
    // brackets gone, "a: x (the default), y or z; see below" is left here as "x , y or z; see
    // below".
    for (const char *lead : {": ", "one of "}) {
        const std::size_t at = plain.rfind(lead);
        if (at != std::string::npos)
            plain.erase(0, at + std::string(lead).size());
    }
    // Without a semicolon find gives npos, and erase would throw on it; the size as the start
    // makes it erase nothing.
    plain.erase(std::min(plain.size(), plain.find(';')));
    // Turning each " or " into a comma leaves one separator: "x , y or z" becomes "x , y, z".
    for (std::size_t at = plain.find(" or "); at != std::string::npos; at = plain.find(" or "))
        plain.replace(at, 4, ", ");
    std::vector<std::string> words;
    std::istringstream items(plain);
    for (std::string item; std::getline(items, item, ',');) {
        // Trailing spaces go first, such as the one a removed bracket leaves in "x ", or the last
        // word would come out empty. An item of spaces alone becomes empty and is skipped.
        item.erase(item.find_last_not_of(' ') + 1);
        if (!item.empty())
            words.push_back(item.substr(item.rfind(' ') + 1));
    }
    std::sort(words.begin(), words.end());
    return words;
}

// Works on a copy, so the caller's list keeps its order.
std::vector<std::string> sorted(std::vector<std::string> words)
{
    std::sort(words.begin(), words.end());
    return words;
}

// Every option that takes a choice completes the values its --help lists
// (the format rows of its help, for a FORMAT), the same as the tables the
// help is made from.
TEST(CompletionChoices, AreTheValuesEachHelpLists)
{
    REQUIRE_HELPER(!find_program("bash").empty(), "bash (package bash)");
    std::vector<std::string> formats, rules, levels, kernels;
    for (const PalFormatInfo &format : pal_formats())
        formats.push_back(format.name);
    for (const MdRuleRow &rule : MD_RULES)
        rules.push_back(rule.name);
    for (const MdLevelTable &table : MD_LEVEL_TABLES)
        levels.push_back(table.name);
    for (const SearchKernel &kernel : search_kernels())
        kernels.push_back(kernel.name);
    const std::vector<std::pair<std::string, std::vector<std::string>>> tables = {
        {"--rule", rules}, {"--levels", levels}, {"--kernel", kernels}};
    // Placeholders for a number, a range, a file or a colour, which have no fixed list to compare.
    // A new placeholder of this kind has to be added here, or its row is read as a list of
    // choices.
    const std::vector<std::string> no_choice = {"N", "N[-M]", "FILE", "FILE[:N[-M]]", "#RRGGBB"};
    ScratchDir dir;
    std::size_t seen = 0;
    for (const Program &program : companions()) {
        const RunResult help = run_program(program.binary, {"--help"}, dir.path());
        std::istringstream lines(help.out);
        for (std::string line; std::getline(lines, line);) {
            const std::size_t equals = line.find('=');
            // Keeps only rows whose "=" belongs to the option itself and not to its description:
            // it has to come before the first space after the indent.
            if (line.rfind("  --", 0) != 0 || equals == std::string::npos || equals > line.find(' ', 2))
                continue;
            const std::string option = line.substr(2, equals - 2);
            const std::string value = line.substr(equals + 1, line.find(' ', equals) - equals - 1);
            if (std::find(no_choice.begin(), no_choice.end(), value) != no_choice.end())
                continue;
            ++seen;
            // The replies repeat the option, as in "--rule=round", so its name and the "=" are cut
            // off each one below. That prefix is the same for all, so they stay sorted.
            std::vector<std::string> completions = completed(dir.path(), program.name, {option + "="});
            for (std::string &word : completions)
                word.erase(0, option.size() + 1);
            // A format row does not list its choices, so they come from the table instead of the
            // row's text.
            const bool format = value == "FORMAT" || value == "FMT";
            const std::vector<std::string> listed = format ? sorted(formats) : choices_listed(row_of(help.out, option));
            // If the row's wording can no longer be read, the list comes out short and fails here
            // with the row printed.
            EXPECT_GE(listed.size(), 2U) << program.name << " " << option << ": " << row_of(help.out, option);
            EXPECT_EQ(completions, listed) << program.name << " " << option;
            for (const auto &[name, table] : tables) {
                if (name == option) {
                    EXPECT_EQ(listed, sorted(table)) << program.name << " " << option << "'s help";
                }
            }
            // The formats are rows of palconv's help, and each program names them when refusing another.
            const RunResult refused = run_program(program.binary, {option + "=?", "in", "out"}, dir.path());
            // The loop runs for format options only; for others the list is empty. The run above
            // gives "?" as the value, so its error text should name the formats.
            for (const std::string &word : format ? formats : std::vector<std::string>{}) {
                // A name must have a space before it and one of these after it, so that a longer
                // name beginning the same way is not taken for it.
                const char *const ends[] = {",", " or ", "\n"};
                const bool named = std::any_of(std::begin(ends), std::end(ends), [&](const char *end) {
                    return refused.err.find(" " + word + end) != std::string::npos;
                });
                EXPECT_TRUE(named) << program.name << " " << word << ": " << refused.err;
                if (std::string(program.name) == "palconv") {
                    EXPECT_NE(help.out.find("\n  " + word + " "), std::string::npos) << word;
                }
            }
        }
    }
    EXPECT_GE(seen, 14U) << "the options that take a choice were not found";
    // Completions and refused commands all ran in this folder, which started empty, so a file left
    // here means that one of them wrote something.
    EXPECT_TRUE(regular_files(dir.path()).empty()) << "completion ran a program on a file";
}

// Every option row of every program, as its --help prints them.
TEST(CompletionOptions, AreTheRowsOfEachProgram)
{
    REQUIRE_HELPER(!find_program("bash").empty(), "bash (package bash)");
    ScratchDir dir;
    for (const Program &program : companions()) {
        const RunResult help = run_program(program.binary, {"--help"}, dir.path());
        const std::vector<std::string> rows = options_in(help.out);
        ASSERT_GE(rows.size(), 4U) << program.name;
        EXPECT_NE(std::find(rows.begin(), rows.end(), "--help"), rows.end());
        // The lists must be equal, so this fails both for an option the completion lacks and for
        // one the program no longer has.
        EXPECT_EQ(completed(dir.path(), program.name, {"--"}), rows) << program.name;
    }
    EXPECT_TRUE(regular_files(dir.path()).empty()) << "completion ran a program on a file";
}

} // namespace
