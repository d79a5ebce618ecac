// The companion programs' arguments: their help lists every option row the
// parser takes, and the slips of a command line are named.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli.h"
#include "test_support.h"

namespace {

std::string usage(const std::string &program, const std::string &problem)
{
    return program + ": " + problem + "\nTry '" + program + " --help'.\n";
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

// The help of rows given here: each row's line, its name, its value's name
// and the whole of its help, every line of it, in the order of the rows.
TEST(CliHelp, ListsEveryRowWhole)
{
    const std::string long_help(300, 'h');
    std::vector<CliOption> rows = {
        {"alpha", nullptr, "a flag", nullptr},
        {"alphabet", "LIST", "a value, with a help of two lines:\n                       the second", nullptr},
        {"a-name-past-the-column", "N", "still after a space", nullptr},
        {"beta", "N", long_help.c_str(), nullptr},
    };
    const CliProgram program{"tryout", "[OPTIONS] INPUT", "Tries its rows."};
    const char *argv[] = {"tryout", "--help"};
    std::vector<std::string> operands;
    ::testing::internal::CaptureStdout();
    const int status = cli_parse(program, rows, 2, const_cast<char **>(argv), operands);
    const std::string help = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0);
    rows.push_back({"help", nullptr, "print this help and exit", nullptr});
    rows.push_back({"version", nullptr, "print the version and exit", nullptr});

    EXPECT_EQ(help.rfind("Usage: tryout [OPTIONS] INPUT\nTries its rows.\n", 0), 0U) << help;
    std::size_t at = 0;
    for (const CliOption &row : rows) {
        const std::string left = std::string("  --") + row.name + (row.value_name ? std::string("=") + row.value_name : "");
        const std::size_t line = help.find("\n" + left + " ", at);
        ASSERT_NE(line, std::string::npos) << row.name << " in order in:\n" << help;
        const std::size_t text = help.find_first_not_of(' ', line + 1 + left.size());
        EXPECT_EQ(help.compare(text, std::string(row.help).size() + 1, std::string(row.help) + "\n"), 0)
            << row.name << ": its help whole, then the line's end";
        at = text;
    }
}

// The operands are this line's alone, in their order, whatever the vector held.
TEST(CliOperands, AreTheLinesAlone)
{
    const CliProgram program{"tryout", "[OPTIONS] INPUT", "Tries its rows."};
    const char *argv[] = {"tryout", "a", "-", "--", "-b"};
    std::vector<std::string> operands = {"left from before"};
    EXPECT_EQ(cli_parse(program, {}, 5, const_cast<char **>(argv), operands), -1);
    EXPECT_EQ(operands, (std::vector<std::string>{"a", "-", "-b"}));
}

// A name that begins another row's is that row's own, not ambiguous.
TEST(CliOperands, AnExactNameIsNeverAmbiguous)
{
    std::string taken;
    const auto take = [&taken](const char *name) {
        return [&taken, name](const char *, std::string &) {
            taken += name;
            return true;
        };
    };
    const std::vector<CliOption> rows = {{"alphabet", nullptr, "the longer", take("alphabet")},
                                         {"alpha", nullptr, "the shorter", take("alpha")}};
    const CliProgram program{"tryout", "[OPTIONS]", "Tries its rows."};
    const char *argv[] = {"tryout", "--alpha"};
    std::vector<std::string> operands;
    EXPECT_EQ(cli_parse(program, rows, 2, const_cast<char **>(argv), operands), -1);
    EXPECT_EQ(taken, "alpha");
}

// The digits at each end of their ranges, in both cases, and the
// characters just past them.
TEST(CliNumbers, EveryDigitAndNoMore)
{
    const struct {
        const char *text;
        bool ok;
        std::uint64_t value;
    } cases[] = {
        {"0", true, 0},      {"9", true, 9},       {"0x0", true, 0},     {"0x9", true, 9},     {"0xa", true, 10},
        {"0xf", true, 15},   {"0xA", true, 10},    {"0xF", true, 15},    {"0xaF", true, 0xAF}, {"/", false, 0},
        {":", false, 0},     {"a", false, 0},      {"0x/", false, 0},    {"0x:", false, 0},    {"0x`", false, 0},
        {"0xg", false, 0},   {"0x@", false, 0},    {"0xG", false, 0},    {"0X", false, 0},     {"x1", false, 0},
    };
    for (const auto &c : cases) {
        std::uint64_t value = 12345;
        EXPECT_EQ(cli_parse_number(c.text, 1000, value), c.ok) << c.text;
        EXPECT_EQ(value, c.ok ? c.value : 12345U) << c.text << ": the value is set only for a number";
    }
}

// Each program's help, from its Options to the end: the names of its rows.
std::vector<std::string> option_names(const std::string &help)
{
    std::vector<std::string> names;
    bool options = false;
    for (const std::string &line : lines_of(help)) {
        if (line == "Options:")
            options = true;
        else if (line.empty() || line[0] != ' ')
            options = false;
        else if (options && line.compare(0, 4, "  --") == 0)
            names.push_back(line.substr(4, line.find_first_of("= ", 4) - 4));
    }
    return names;
}

struct Program {
    const char *name;
    std::string binary;
};

const Program PROGRAMS[] = {
    {"palconv", PALCONV_BINARY}, {"palsheet", PALSHEET_BINARY}, {"palfind", PALFIND_BINARY},
    {"palpatch", PALPATCH_BINARY}, {"palfit", PALFIT_BINARY},
};

// The rows of the help against the parser: each named row is one the parser
// knows, and for every first letter the parser's candidates are the help's.
TEST(ProgramHelp, ListsEveryOptionTheParserTakes)
{
    ScratchDir dir;
    for (const Program &p : PROGRAMS) {
        const RunResult help = run_program(p.binary, {"--help"}, dir.path());
        ASSERT_EQ(help.status, 0) << p.name;
        const std::vector<std::string> names = option_names(help.out);
        ASSERT_GE(names.size(), 3U) << p.name << ":\n" << help.out;
        EXPECT_EQ(std::count(names.begin(), names.end(), "help"), 1) << p.name;
        EXPECT_EQ(std::count(names.begin(), names.end(), "version"), 1) << p.name;
        for (const std::string &name : names) {
            const RunResult run = run_program(p.binary, {"--" + name}, dir.path());
            EXPECT_EQ(run.err.find("unknown option"), std::string::npos) << p.name << " --" << name << ": " << run.err;
            EXPECT_EQ(run.err.find("ambiguous option"), std::string::npos) << p.name << " --" << name << ": " << run.err;
        }
        for (char letter = 'a'; letter <= 'z'; ++letter) {
            std::vector<std::string> starting;
            std::copy_if(names.begin(), names.end(), std::back_inserter(starting),
                         [letter](const std::string &name) { return name[0] == letter; });
            if (starting.size() == 1)
                continue;  // the one row it names would run
            const std::string given = std::string("--") + letter;
            std::string problem = "unknown option '" + given + "'";
            if (!starting.empty()) {
                problem = "ambiguous option '" + given + "': it could be ";
                for (std::size_t i = 0; i < starting.size(); ++i)
                    problem += (i == 0 ? "--" : ", --") + starting[i];
            }
            const RunResult run = run_program(p.binary, {given, "in.bin", "out.bin"}, dir.path());
            EXPECT_EQ(run.status, 2) << p.name << " " << given;
            EXPECT_EQ(run.err, usage(p.name, problem)) << p.name << " " << given;
        }
    }
}

// --from is the format of what the program reads as palettes: the help
// names that operand of its own usage line, and not the other programs'.
TEST(ProgramHelp, FromNamesTheOperandItReads)
{
    ScratchDir dir;
    for (const Program &p : PROGRAMS) {
        if (std::string(p.name) == "palfit")
            continue;  // its palettes come with --fixed, which its own row names
        const RunResult help = run_program(p.binary, {"--help"}, dir.path());
        ASSERT_EQ(help.status, 0) << p.name;
        const std::vector<std::string> lines = lines_of(help.out);
        ASSERT_FALSE(lines.empty()) << p.name;
        const auto from = std::find_if(lines.begin(), lines.end(),
                                       [](const std::string &line) { return line.rfind("  --from=FORMAT ", 0) == 0; });
        ASSERT_NE(from, lines.end()) << p.name << ":\n" << help.out;
        std::size_t named = 0;
        for (const std::string operand : {"INPUT", "PALETTE"}) {
            if (from->find(operand) == std::string::npos)
                continue;
            ++named;
            const std::size_t at = lines[0].find(operand);
            EXPECT_TRUE(at != std::string::npos && (lines[0][at - 1] == ' ' || lines[0][at - 1] == '='))
                << p.name << ": " << *from << "\n" << lines[0];
        }
        EXPECT_EQ(named, 1U) << p.name << ": " << *from;
    }
}

// After "--" every argument is an operand, however it starts.
TEST(ProgramArguments, AfterTwoDashesNamesAreOperands)
{
    ScratchDir dir;
    const std::string gpl = "GIMP Palette\n0 0 238\n";
    write_bytes(dir.file("--in.gpl"), Bytes(gpl.begin(), gpl.end()));
    write_bytes(dir.file("in.gpl"), Bytes(gpl.begin(), gpl.end()));
    const RunResult run = run_program(PALCONV_BINARY, {"--", "--in.gpl", "-out.hex"}, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(run_program(PALCONV_BINARY, {"in.gpl", "out.hex"}, dir.path()).status, 0);
    EXPECT_EQ(read_bytes(dir.file("-out.hex")), read_bytes(dir.file("out.hex")));
}

// An option's value may be the next argument, the last one of the line too.
TEST(ProgramArguments, AValueMayFollowAsTheNextArgument)
{
    ScratchDir dir;
    const std::string gpl = "GIMP Palette\n0 0 238\n";
    write_bytes(dir.file("in.txt"), Bytes(gpl.begin(), gpl.end()));
    ASSERT_EQ(run_program(PALCONV_BINARY, {"--from=gpl", "in.txt", "equals.hex"}, dir.path()).status, 0);
    const RunResult run = run_program(PALCONV_BINARY, {"in.txt", "next.hex", "--from", "gpl"}, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_bytes(dir.file("next.hex")), read_bytes(dir.file("equals.hex")));
}

// A patch names its offset and a palette file; an empty name is no file,
// and is told as a usage error before anything is read.
TEST(PatchArguments, AnEmptyPaletteIsAUsageError)
{
    ScratchDir dir;
    write_bytes(dir.file("game.bin"), Bytes(0x2000, 0));
    write_bytes(dir.file("p.gpl"), Bytes{'G', 'I', 'M', 'P', ' ', 'P', 'a', 'l', 'e', 't', 't', 'e', '\n'});
    for (const std::string patch : {"0x1000=", "0x1000=:1", "=p.gpl", "0x1000"}) {
        const RunResult run = run_program(PALPATCH_BINARY, {"game.bin", "out.bin", patch}, dir.path());
        EXPECT_EQ(run.status, 2) << patch;
        EXPECT_EQ(run.err, usage("palpatch", "invalid patch '" + patch +
                                                 "': OFFSET=PALETTE or OFFSET=PALETTE:N, OFFSET in decimal, 0x or $ hex"))
            << patch;
        EXPECT_EQ(regular_files(dir.path()).size(), 2U) << patch << ": an output was written";
    }
}

} // namespace
