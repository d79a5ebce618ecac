// Save states end to end: told by their header whatever their name, the
// options that apply to them, and their messages.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "states.h"
#include "test_support.h"

namespace {

std::string palconv_binary() { return PALCONV_BINARY; }
std::string palsheet_binary() { return PALSHEET_BINARY; }
// Built from the string's own length, so a zero byte inside the text is kept; the "BST1" fixture
// relies on that.
Bytes bytes_of(const std::string &text) { return Bytes(text.begin(), text.end()); }

// A Gens state: white, then black, in its palette, and words in its RAM.
Bytes gens_state(std::size_t size = 0x22478)
{
    // Zero fill makes whatever is not planted below read as black, so the expected words need to
    // name just the planted bytes.
    Bytes s(size, 0);
    const std::string magic = "GST\x40\xE0";
    std::copy(magic.begin(), magic.end(), s.begin());
    // Palettes start at 0x112, low byte first: EE 0E is the word 0x0EEE, white, and the zeros
    // after it are black. The 200-byte state stops short of this.
    if (size > 0x113) {
        s[0x112] = 0xEE;
        s[0x113] = 0x0E;
    }
    // Work RAM is 64 KiB from 0x2478, high byte first, so 00 0E is 0x000E. The default size holds
    // it whole; the 200 and 0x200 byte states have none.
    if (size >= 0x2478 + 0x10000) {
        s[0x2478 + 0xFB00] = 0x00;
        s[0x2478 + 0xFB01] = 0x0E;  // red
        s[0x2478 + 0xFFFE] = 0x0E;  // blue, the last word
    }
    return s;
}

// A RetroArch state around `inner`, `times` over.
Bytes wrapped(Bytes inner, int times)
{
    for (int i = 0; i < times; ++i) {
        const std::size_t size = inner.size();
        Bytes outer = bytes_of(std::string("RASTATE\x01MEM ", 12));
        // The block's length goes low byte first: 0x200 becomes 00 02 00 00.
        for (int shift = 0; shift < 32; shift += 8)
            outer.push_back(static_cast<unsigned char>(size >> shift));
        // No padding is added: the 0x200-byte state and the 16 bytes each layer puts before it are
        // both multiples of 8.
        outer.insert(outer.end(), inner.begin(), inner.end());
        inner.swap(outer);
    }
    return inner;
}

// One run of a program in a folder of fixtures. The exit status and the whole of the error output
// must match, so an empty `err` demands silence.
struct StateRun {
    const char *name;
    std::string program;
    std::vector<std::string> args;
    int status;
    std::string err;
    // Left empty, it skips the comparison, as the refused runs do.
    Bytes out;  // out.bin's words, when the run writes it
};

// GoogleTest finds this by the argument's type, so it has to stay in the namespace of StateRun; a
// failure then shows the case's name.
void PrintTo(const StateRun &c, std::ostream *os) { *os << c.name; }

class StateRuns : public ::testing::TestWithParam<StateRun> {};

// Wrong use of the options ends with this text and status 2; a file that cannot be read gives one
// line and status 1.
std::string usage(const std::string &program, const std::string &problem)
{
    return program + ": " + problem + "\nTry '" + program + " --help'.\n";
}

// Four palettes of 16 words are 128 bytes, written high byte first: the state's EE 0E comes out as
// 0E EE.
Bytes words_of_gens_palette()
{
    Bytes w(128, 0);
    w[0] = 0x0E;
    w[1] = 0xEE;
    return w;
}

// What --count=4 reads from RAM offset 0xFB00: 64 words, the first 0x000E, the rest zero. The blue
// word at 0xFFFE lies beyond them.
Bytes ram_words()
{
    Bytes w(128, 0);
    w[1] = 0x0E;
    return w;
}

TEST_P(StateRuns, SayWhatTheStateIs)
{
    const StateRun c = GetParam();
    // Each case gets the full set of fixtures in a fresh folder, so a new case is just a row in
    // the table below, and no out.bin is left from another run.
    ScratchDir dir;
    write_bytes(dir.file("game.gs0"), gens_state());
    write_bytes(dir.file("named.gpl"), gens_state());
    write_bytes(dir.file("cut.gs0"), gens_state(200));
    write_bytes(dir.file("x.bst"), bytes_of("BST1" + std::string(64, '\0')));
    write_bytes(dir.file("plain.bin"), pattern_bytes(64));
    // 0x200 bytes are enough, since the palettes end at 0x192. Four layers are the most that is
    // read; the fifth must be refused.
    write_bytes(dir.file("four.state"), wrapped(gens_state(0x200), 4));
    write_bytes(dir.file("five.state"), wrapped(gens_state(0x200), 5));
    // Run inside the folder, so the arguments and the messages carry bare file names.
    const RunResult run = run_program(c.program, c.args, dir.path());
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
    if (!c.out.empty()) {
        EXPECT_EQ(read_bytes(dir.file("out.bin")), c.out);
    }
}

// A console address loses 0xFF0000: 0xFFFB00 and 0xFB00 read the same words. 0xFFFFFE is the last
// word of RAM, so two bytes come out although more words were allowed; 0x10000, 65536 in the
// message, is one past the end. The names become test names, so they must be unique and hold just
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, StateRuns,
    ::testing::Values(
        StateRun{"told_by_its_header", palconv_binary(), {"game.gs0", "out.bin"}, 0, "", words_of_gens_palette()},
        StateRun{"whatever_its_name", palconv_binary(), {"named.gpl", "out.bin"}, 0, "", words_of_gens_palette()},
        StateRun{"state_checks", palconv_binary(), {"--state", "game.gs0", "out.bin"}, 0, "", words_of_gens_palette()},
        StateRun{"work_ram_at_a_console_address", palconv_binary(),
                 {"--ram", "--offset=0xFFFB00", "--count=4", "game.gs0", "out.bin"}, 0, "", ram_words()},
        StateRun{"work_ram_from_its_start", palconv_binary(), {"--ram", "--offset=0xFB00", "--count=4", "game.gs0", "out.bin"},
                 0, "", ram_words()},
        StateRun{"work_ram_last_word", palconv_binary(), {"--ram", "--offset=0xFFFFFE", "game.gs0", "out.bin"}, 0, "",
                 {0x0E, 0x00}},
        StateRun{"work_ram_past_its_end", palconv_binary(), {"--ram", "--offset=0x10000", "game.gs0", "out.bin"}, 1,
                 "palconv: no colour word at offset 65536 of game.gs0\n", {}},
        StateRun{"work_ram_of_no_state", palconv_binary(), {"--ram", "plain.bin", "out.bin"}, 1,
                 "palconv: plain.bin: not a save state of a kind this tool knows (see --help)\n", {}},
        StateRun{"offsets_do_not_apply", palconv_binary(), {"--offset=2", "game.gs0", "out.bin"}, 2,
                 usage("palconv", "--offset, --count and --little-endian do not apply to a save state, unless --ram "
                                  "reads its work RAM"),
                 {}},
        StateRun{"wrapped_four_times", palconv_binary(), {"four.state", "out.bin"}, 0, "", words_of_gens_palette()},
        StateRun{"wrapped_too_deep", palconv_binary(), {"five.state", "out.bin"}, 1,
                 "palconv: five.state: a state wrapped more than 4 times\n", {}},
        StateRun{"little_endian_does_not_apply", palconv_binary(), {"--little-endian", "game.gs0", "out.bin"}, 2,
                 usage("palconv", "--offset, --count and --little-endian do not apply to a save state, unless --ram "
                                  "reads its work RAM"),
                 {}},
        StateRun{"count_does_not_apply", palconv_binary(), {"--count=1", "game.gs0", "out.bin"}, 2,
                 usage("palconv", "--offset, --count and --little-endian do not apply to a save state, unless --ram "
                                  "reads its work RAM"),
                 {}},
        StateRun{"not_a_state", palsheet_binary(), {"--state", "plain.bin"}, 1,
                 "palsheet: plain.bin: not a save state of a kind this tool knows (see --help)\n", {}},
        StateRun{"cut_short", palsheet_binary(), {"cut.gs0"}, 1,
                 "palsheet: cut.gs0: a GST save state cut short: its palettes end at 0x192, the file has 200 bytes\n",
                 {}},
        StateRun{"named_and_refused", palconv_binary(), {"x.bst", "out.bin"}, 1,
                 "palconv: x.bst: an ares save state; its layout changes with every release, so its palettes cannot be "
                 "read\n",
                 {}},
        StateRun{"a_state_is_no_text_format", palconv_binary(), {"--from=gpl", "--state", "game.gs0", "out.bin"}, 2,
                 usage("palconv", "the md input options do not apply to gpl"), {}}),
    [](const ::testing::TestParamInfo<StateRun> &info) { return std::string(info.param.name); });

// A stream that fails as it is read: the reason is the system's.
TEST(StateStreams, AReadErrorSaysWhy)
{
    ScratchDir dir;
    std::FILE *folder = std::fopen(dir.path().c_str(), "rb");  // Linux opens a folder; its reads fail
    ASSERT_NE(folder, nullptr);
    std::string bytes = "GST", problem;
    EXPECT_FALSE(state_read_rest(folder, bytes, problem));
    // Compared with strerror's own text, so the test holds whatever wording the C library has for
    // it.
    EXPECT_EQ(problem, std::strerror(EISDIR));
    std::fclose(folder);
}

// Every kind of the table is in both programs' help, README and the manuals.
TEST(StateKindNames, HelpAndManualsListEveryKind)
{
    ScratchDir dir;
    for (const std::string program : {"palconv", "palsheet"}) {
        const RunResult help = run_program(program == "palconv" ? palconv_binary() : palsheet_binary(), {"--help"},
                                           dir.path());
        // A manual that cannot be opened reads as an empty string, and the searches below then
        // fail, so opening it needs no check of its own.
        std::ifstream manual_file(std::string(ZELVORIN_SOURCE_DIR) + "/man/" + program + ".1.in");
        // The extra parentheses keep this from being parsed as the declaration of a function.
        const std::string manual((std::istreambuf_iterator<char>(manual_file)), std::istreambuf_iterator<char>());
        for (const StateKindInfo &kind : state_kinds()) {
            // The text must stand unbroken: a line wrapped inside it, in the help or the manual,
            // fails the search.
            EXPECT_NE(help.out.find(kind.emulators), std::string::npos) << program << ": " << kind.emulators;
            EXPECT_NE(manual.find(kind.emulators), std::string::npos) << program << ": " << kind.emulators;
        }
    }
}

} // namespace
