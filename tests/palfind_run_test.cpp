// palfind end to end on the questions a user asks of its output: which of
// a file's palettes a game stores as one block, and what it says when the
// arguments come in the wrong order.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include "test_support.h"

namespace {

std::string palfind_binary() { return PALFIND_BINARY; }

void write_text(const std::string &path, const std::string &text) { write_bytes(path, Bytes(text.begin(), text.end())); }

// `count` colour words, high byte first, none black and none repeated in a row.
std::string palette_words(unsigned seed, std::size_t count = 16)
{
    std::mt19937 random(seed);
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned w = (random() & 0x0EEEU) | 0x0002U;
        text += std::string{static_cast<char>(w >> 8), static_cast<char>(w & 0xFF)};
    }
    return text;
}

// Four palettes stored one after another (the last of eight colours) are
// one block, listed before the single hits; a stray copy of one and a
// palette stored right after the block out of its order are no part of it.
TEST(PalfindBlocks, PalettesStoredOneAfterAnotherAreOneBlock)
{
    const ScratchDir dir;
    const std::string p0 = palette_words(1), p1 = palette_words(2), p2 = palette_words(3), p3 = palette_words(4, 8);
    write_text(dir.file("pals.bin"), p0 + p1 + p2 + p3);
    std::string rom = random_bytes(0x20000, 5);
    rom.replace(0x0100D8, 112, p0 + p1 + p2 + p3);
    rom.replace(0x0100D8 + 112, 32, p0);  // palette 00 again, after palette 03: not its order
    rom.replace(0x019000, 32, p1);        // a stray copy
    write_text(dir.file("rom.bin"), rom);

    RunResult r = run_program(palfind_binary(), {"rom.bin", "pals.bin"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "pals.bin palettes 00-03: 0x0100D8, one block of 56 colours\n"
                     "pals.bin palette 00: 0x0100D8 colours 0-15\n"
                     "pals.bin palette 00: 0x010148 colours 0-15\n"
                     "pals.bin palette 01: 0x0100F8 colours 0-15\n"
                     "pals.bin palette 01: 0x019000 colours 0-15\n"
                     "pals.bin palette 02: 0x010118 colours 0-15\n"
                     "pals.bin palette 03: 0x010138 colours 0-7\n");

    r = run_program(palfind_binary(), {"--tsv", "rom.bin", "pals.bin"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "pals.bin\t0\t0\t16\t0x0100D8\t0x0100D8\t0\t0x0100D8\n"
                     "pals.bin\t0\t0\t16\t0x010148\t0x010148\t0\t-\n"
                     "pals.bin\t1\t0\t16\t0x0100F8\t0x0100F8\t0\t0x0100D8\n"
                     "pals.bin\t1\t0\t16\t0x019000\t0x019000\t0\t-\n"
                     "pals.bin\t2\t0\t16\t0x010118\t0x010118\t0\t0x0100D8\n"
                     "pals.bin\t3\t0\t8\t0x010138\t0x010138\t0\t0x0100D8\n");

    // Two copies of the first two palettes, each a block; a palette missing
    // from the ROM ends none, and the file's order is what counts.
    rom = random_bytes(0x20000, 6);
    rom.replace(0x4000, 64, p0 + p1);
    rom.replace(0x8000, 64, p0 + p1);
    rom.replace(0xC000, 64, p2 + p1);
    write_text(dir.file("rom.bin"), rom);
    write_text(dir.file("more.bin"), p0 + p1 + palette_words(9));
    r = run_program(palfind_binary(), {"rom.bin", "more.bin"}, dir.path());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "more.bin palettes 00-01: 0x004000, one block of 32 colours\n"
                     "more.bin palettes 00-01: 0x008000, one block of 32 colours\n"
                     "more.bin palette 00: 0x004000 colours 0-15\n"
                     "more.bin palette 00: 0x008000 colours 0-15\n"
                     "more.bin palette 01: 0x004020 colours 0-15\n"
                     "more.bin palette 01: 0x008020 colours 0-15\n"
                     "more.bin palette 01: 0x00C020 colours 0-15\n"
                     "more.bin palette 02: not found\n");

    // A palette not searched between two ends the block: palette 02 stored
    // right after palette 00 is not the file's order.
    write_text(dir.file("plain.bin"), p0 + std::string(32, '\0') + p2);
    rom.replace(0x10000, 64, p0 + p2);
    write_text(dir.file("rom.bin"), rom);
    r = run_program(palfind_binary(), {"rom.bin", "plain.bin"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "plain.bin palette 01: too plain to search (1 colour); --all searches it\n");
    EXPECT_EQ(r.out, "plain.bin palette 00: 0x004000 colours 0-15\n"
                     "plain.bin palette 00: 0x008000 colours 0-15\n"
                     "plain.bin palette 00: 0x010000 colours 0-15\n"
                     "plain.bin palette 02: 0x00C000 colours 0-15\n"
                     "plain.bin palette 02: 0x010020 colours 0-15\n");
}

// A ROM of 128 KiB with the console's header: SEGA at 0x100, or at 0x101.
std::string rom_with_header(unsigned seed, std::size_t at = 0x100)
{
    std::string rom = random_bytes(0x20000, seed);
    rom.replace(at, 4, "SEGA");
    return rom;
}

// A ZIP of one member, stored: what palfind reads as the ROM inside.
std::string stored_zip(const std::string &name, const std::string &data)
{
    const auto le = [](std::uint32_t v, int bytes) {
        std::string out;
        for (int i = 0; i < bytes; ++i)
            out += static_cast<char>((v >> (8 * i)) & 0xFF);
        return out;
    };
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef *>(data.data()), static_cast<uInt>(data.size())));
    const auto size = static_cast<std::uint32_t>(data.size());
    const std::string fields = le(20, 2) + le(0, 2) + le(0, 2) + le(0, 4) + le(crc, 4) + le(size, 4) + le(size, 4) +
                               le(static_cast<std::uint32_t>(name.size()), 2) + le(0, 2);
    const std::string local = "PK\x03\x04" + fields + name + data;
    const std::string central = "PK\x01\x02" + le(20, 2) + fields + le(0, 2) + le(0, 2) + le(0, 2) + le(0, 4) +
                                le(0, 4) + name;
    return local + central + "PK\x05\x06" + le(0, 4) + le(1, 2) + le(1, 2) +
           le(static_cast<std::uint32_t>(central.size()), 4) + le(static_cast<std::uint32_t>(local.size()), 4) +
           le(0, 2);
}

struct SwapCase {
    const char *name;
    const char *rom_arg;  // what the user gave as ROM
    std::string rom_bytes;
    std::vector<std::string> palettes;  // the PALETTE arguments
    std::string err;  // "" where no swap is seen
};

void PrintTo(const SwapCase &c, std::ostream *os) { *os << c.name; }

class PalfindSwapped : public ::testing::TestWithParam<SwapCase> {};

// A save state or a palette file given as ROM, with a ROM among the
// PALETTE arguments: the order is named, status 2, nothing searched.
TEST_P(PalfindSwapped, ArgumentsSayTheOrder)
{
    const SwapCase &c = GetParam();
    const ScratchDir dir;
    write_text(dir.file("sonic.bin"), rom_with_header(7));
    write_text(dir.file("sonic101.bin"), rom_with_header(8, 0x101));
    write_text(dir.file("sonic.zip"), stored_zip("sonic.bin", rom_with_header(7)));
    write_text(dir.file("sonic.smd"), std::string(8, '\0') + "\xAA\xBB" + std::string(502, '\0') +
                                          std::string(0x8000, '\x12'));
    write_text(dir.file("words.bin"), rom_with_header(9).substr(0x100, 0x80));  // SEGA at 0, not at 0x100
    write_text(dir.file("pal.bin"), palette_words(3));
    write_text(dir.file("bare.bin"), random_bytes(0x200, 14));  // no header: as large as one, and no more
    write_text(dir.file(c.rom_arg), c.rom_bytes);
    std::vector<std::string> args = {c.rom_arg};
    args.insert(args.end(), c.palettes.begin(), c.palettes.end());
    const RunResult r = run_program(palfind_binary(), args, dir.path());
    if (c.err.empty()) {
        EXPECT_NE(r.status, 2) << r.err;
        EXPECT_EQ(r.err.find("comes first"), std::string::npos) << r.err;
        return;
    }
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err + "\nTry 'palfind --help'.\n");
}

std::string gst_state() { return "GST\x40\xE0" + std::string(0x22500, '\0'); }

INSTANTIATE_TEST_SUITE_P(
    Cases, PalfindSwapped,
    ::testing::Values(
        SwapCase{"state_then_rom", "quicksave.gs0", gst_state(), {"sonic.bin"},
                 "palfind: quicksave.gs0 is a GST save state and sonic.bin a ROM: the ROM comes first, as in "
                 "'palfind sonic.bin quicksave.gs0'"},
        SwapCase{"state_then_palette_and_rom", "quicksave.gs0", gst_state(), {"pal.bin", "sonic.bin"},
                 "palfind: quicksave.gs0 is a GST save state and sonic.bin a ROM: the ROM comes first, as in "
                 "'palfind sonic.bin quicksave.gs0 pal.bin'"},
        SwapCase{"gimp_palette_then_rom", "hero.gpl", "GIMP Palette\n  0   0   0\n", {"sonic.bin"},
                 "palfind: hero.gpl is a palette file (gpl) and sonic.bin a ROM: the ROM comes first, as in "
                 "'palfind sonic.bin hero.gpl'"},
        SwapCase{"act_by_its_name_then_rom", "hero.act", std::string(768, '\x20'), {"sonic.bin"},
                 "palfind: hero.act is a palette file (act) and sonic.bin a ROM: the ROM comes first, as in "
                 "'palfind sonic.bin hero.act'"},
        SwapCase{"state_then_smd_dump", "quicksave.gs0", gst_state(), {"sonic.smd"},
                 "palfind: sonic.smd: reading an interleaved .smd dump as the plain image\n"
                 "palfind: quicksave.gs0 is a GST save state and sonic.smd a ROM: the ROM comes first, as in "
                 "'palfind sonic.smd quicksave.gs0'"},
        SwapCase{"state_then_rom_with_sega_at_0x101", "quicksave.gs0", gst_state(), {"sonic101.bin"},
                 "palfind: quicksave.gs0 is a GST save state and sonic101.bin a ROM: the ROM comes first, as in "
                 "'palfind sonic101.bin quicksave.gs0'"},
        SwapCase{"state_then_words_with_no_header", "quicksave.gs0", gst_state(), {"words.bin"}, ""},
        SwapCase{"state_then_zipped_rom", "quicksave.gs0", gst_state(), {"pal.bin", "sonic.zip"},
                 "palfind: sonic.zip: reading its member sonic.bin\n"
                 "palfind: quicksave.gs0 is a GST save state and sonic.zip a ROM: the ROM comes first, as in "
                 "'palfind sonic.zip quicksave.gs0 pal.bin'"},
        SwapCase{"zipped_state_then_rom", "quicksave.zip", stored_zip("quicksave.gs0", gst_state()), {"sonic.bin"},
                 "palfind: quicksave.zip is a GST save state and sonic.bin a ROM: the ROM comes first, as in "
                 "'palfind sonic.bin quicksave.zip'"},
        SwapCase{"palette_words_then_rom", "theirs.bin", palette_words(5), {"sonic.bin"},
                 "palfind: theirs.bin is 32 bytes, too short for a ROM, and sonic.bin a ROM: the ROM comes first, as "
                 "in 'palfind sonic.bin theirs.bin'"},
        SwapCase{"palette_words_then_palette_and_zipped_rom", "theirs.bin", palette_words(5), {"pal.bin", "sonic.zip"},
                 "palfind: sonic.zip: reading its member sonic.bin\n"
                 "palfind: theirs.bin is 32 bytes, too short for a ROM, and sonic.zip a ROM: the ROM comes first, as "
                 "in 'palfind sonic.zip theirs.bin pal.bin'"},
        SwapCase{"palette_words_then_words_with_no_header", "theirs.bin", palette_words(5), {"words.bin"}, ""},
        SwapCase{"palette_words_then_a_rom_with_no_header", "theirs.bin", palette_words(5), {"pal.bin", "bare.bin"},
                 "palfind: theirs.bin is 32 bytes, too short for a ROM, and bare.bin a ROM: the ROM comes first, as "
                 "in 'palfind bare.bin theirs.bin pal.bin'"},
        SwapCase{"rom_then_rom", "other.bin", rom_with_header(10), {"sonic.bin"}, ""},
        SwapCase{"archive_then_rom", "sonic.zip", stored_zip("other.bin", rom_with_header(12)), {"sonic.bin"}, ""}),
    [](const ::testing::TestParamInfo<SwapCase> &info) { return std::string(info.param.name); });

// As grep does with a missing file: a PALETTE that cannot be read is said
// on standard error, the others are searched, and the status is 2.
TEST(PalfindTrouble, APaletteThatCannotBeReadIsSaidAndTheRestSearched)
{
    const ScratchDir dir;
    const std::string p0 = palette_words(1), p1 = palette_words(2);
    std::string rom = random_bytes(0x20000, 5);
    rom.replace(0x4000, 32, p0);
    write_text(dir.file("rom.bin"), rom);
    write_text(dir.file("found.bin"), p0);
    write_text(dir.file("lost.bin"), p1);
    const std::string found = "found.bin palette 00: 0x004000 colours 0-15\n";
    const struct {
        std::vector<std::string> palettes;
        std::string out;
        std::string err;
    } cases[] = {
        {{"missing.bin", "found.bin"}, found, "palfind: cannot open missing.bin: No such file or directory\n"},
        {{"found.bin", "missing.bin", "lost.bin", "."}, found + "lost.bin palette 00: not found\n",
         "palfind: cannot open missing.bin: No such file or directory\npalfind: cannot read .: Is a directory\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"rom.bin"};
        args.insert(args.end(), c.palettes.begin(), c.palettes.end());
        const RunResult r = run_program(palfind_binary(), args, dir.path());
        EXPECT_EQ(r.status, 2) << c.palettes[0];
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// A read of the ROM that fails, injected by strace: its first read by
// position (the .smd rule's) or the search's own, on one thread and on
// four: the cause named as the system gave it, nothing listed, status 2.
TEST(PalfindTrouble, ARomThatCannotBeReadIsNamedWithTheCause)
{
    const std::string strace = find_program("strace");
    REQUIRE_HELPER(!strace.empty(), "strace (Debian's strace), to inject faults,");
    const ScratchDir dir;
    const std::string line = palette_words(3);
    std::string rom = random_bytes(0x20000, 6);
    rom.replace(0x4000, 32, line);
    write_text(dir.file("rom.bin"), rom);
    write_text(dir.file("line.bin"), line);
    // The ROM's head is read first, to tell whether it is one; then the .smd rule's bytes; then the search's parts.
    for (const char *when : {"2", "3+"}) {
        for (const char *threads : {"--threads=1", "--threads=4"}) {
            SCOPED_TRACE(std::string("read ") + when + ", " + threads);
            const RunResult r =
                run_program(strace,
                            {"-f", "-qq", "-o", "/dev/null", "-E", "ASAN_OPTIONS=detect_leaks=0", "-P", "rom.bin", "-e",
                             "trace=pread64", "-e", std::string("inject=pread64:error=EPERM:when=") + when,
                             palfind_binary(), threads, "rom.bin", "line.bin"},
                            dir.path());
            std::string err;  // strace says where the path it was given leads: the program's own lines alone
            for (std::size_t at = 0, end; at < r.err.size(); at = end + 1) {
                end = r.err.find('\n', at);
                const std::string said = r.err.substr(at, end - at + 1);
                if (said.compare(0, strace.size() + 2, strace + ": ") != 0 && said.compare(0, 8, "strace: ") != 0)
                    err += said;
            }
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(err, "palfind: cannot read rom.bin: Operation not permitted\n");
            EXPECT_EQ(r.out, "");
        }
    }
}

// A ROM too large to be read as palettes, given as PALETTE after a save
// state: the order, not the size, is what the user is told.
TEST(PalfindSwappedLarge, ARomTooLargeForPalettesSaysTheOrder)
{
    const ScratchDir dir;
    std::string rom((17U << 20), '\0');
    rom.replace(0x100, 4, "SEGA");
    write_text(dir.file("big.bin"), rom);
    write_text(dir.file("quicksave.gs0"), gst_state());
    RunResult r = run_program(palfind_binary(), {"quicksave.gs0", "big.bin"}, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "palfind: quicksave.gs0 is a GST save state and big.bin a ROM: the ROM comes first, as in "
                     "'palfind big.bin quicksave.gs0'\nTry 'palfind --help'.\n");
    rom.replace(0x100, 4, "ABCD");  // no ROM's header: the size is the trouble
    write_text(dir.file("big.bin"), rom);
    r = run_program(palfind_binary(), {"quicksave.gs0", "big.bin"}, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("palfind: big.bin: ", 0), 0U) << r.err;
    EXPECT_EQ(r.err.find("comes first"), std::string::npos) << r.err;
}

// An empty ROM holds no line: status 1, each line not found, no error, by
// name, as standard input and through a pipe, with --odd too.
TEST(PalfindEdges, AnEmptyRomFindsNothing)
{
    const ScratchDir dir;
    write_text(dir.file("empty.bin"), "");
    write_text(dir.file("pal.bin"), palette_words(13));
    for (const bool odd : {false, true}) {
        std::vector<std::string> args = {"empty.bin", "pal.bin"};
        if (odd)
            args.insert(args.begin(), "--odd");
        std::vector<RunResult> runs = {run_program(palfind_binary(), args, dir.path())};
        args[odd ? 1 : 0] = "-";
        runs.push_back(run_program(palfind_binary(), args, dir.path(), dir.file("empty.bin")));
        runs.push_back(run_program_piped(palfind_binary(), args, dir.path(), Bytes()));
        for (const RunResult &r : runs) {
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.out, "pal.bin palette 00: not found\n");
        }
    }
}

// Standard input on a regular file is read from where it stands, as a
// shell leaves it after a command that read its first bytes: the ROM is
// the rest, its offsets counted from there, just as the same bytes through
// a pipe give them; at or past the file's end it is an empty ROM.
TEST(PalfindStandardInput, ARegularFileIsReadFromWhereItStands)
{
    const ScratchDir dir;
    const std::string line = palette_words(15);
    std::string rom = random_bytes(0x8000, 16);
    rom.replace(0x3000, 32, line);
    rom.replace(0x7FE0, 32, line);
    write_text(dir.file("rom.bin"), rom);
    write_text(dir.file("line.bin"), line);
    for (const std::size_t at : {std::size_t{0x1000}, std::size_t{0x3002}, rom.size(), rom.size() + (std::size_t{1} << 20)}) {
        SCOPED_TRACE("standard input at " + std::to_string(at));
        const auto seek = [at]() { return lseek(0, static_cast<off_t>(at), SEEK_SET) == static_cast<off_t>(at); };
        const RunResult r = run_prepared(palfind_binary(), {"-", "line.bin"}, dir.path(), seek, dir.file("rom.bin"));
        const std::string rest = at < rom.size() ? rom.substr(at) : "";
        const RunResult piped = run_program_piped(palfind_binary(), {"-", "line.bin"}, dir.path(), Bytes(rest.begin(), rest.end()));
        EXPECT_EQ(r.status, at < rom.size() ? 0 : 1) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, piped.out);
        EXPECT_EQ(r.status, piped.status);
        if (at == 0x1000) {
            EXPECT_EQ(r.out, "line.bin palette 00: 0x002000 colours 0-15\nline.bin palette 00: 0x006FE0 colours 0-15\n");
        }
    }
}

// A piped ROM's tail past its last whole chunk: a line in its last bytes
// and one across the last chunk's edge, on one thread and on 64 (the most
// --threads takes), as the ROM by name gives them.
TEST(PalfindEdges, APipedRomsTailOnOneThreadAndOn64)
{
    const ScratchDir dir;
    std::string rom = random_bytes((4U << 20) + 70, 14);
    const std::string a = palette_words(15), b = palette_words(16);
    rom.replace(rom.size() - 32, 32, a);
    rom.replace((4U << 20) - 50, 32, b);
    rom.replace(0x1000, 32, a);
    write_text(dir.file("rom.bin"), rom);
    write_text(dir.file("pals.bin"), a + b);
    const std::string want = "pals.bin palette 00: 0x001000 colours 0-15\n"
                             "pals.bin palette 00: 0x400026 colours 0-15\n"
                             "pals.bin palette 01: 0x3FFFCE colours 0-15\n";
    for (const char *threads : {"--threads=1", "--threads=64"}) {
        const RunResult piped = run_program_piped(palfind_binary(), {threads, "-", "pals.bin"}, dir.path(),
                                                  Bytes(rom.begin(), rom.end()));
        EXPECT_EQ(piped.status, 0) << threads << ": " << piped.err;
        EXPECT_EQ(piped.out, want) << threads;
        const RunResult named = run_program(palfind_binary(), {threads, "rom.bin", "pals.bin"}, dir.path());
        EXPECT_EQ(named.status, 0) << threads << ": " << named.err;
        EXPECT_EQ(named.out, want) << threads;
    }
    const RunResult r = run_program(palfind_binary(), {"--threads=65", "rom.bin", "pals.bin"}, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "palfind: invalid --threads '65': from 1 to 64\nTry 'palfind --help'.\n");
}

// palfind run in cwd with its address space limited to `limit` bytes, set
// for the child alone; status -1 when a signal ended it.
RunResult run_in_address_space(const std::vector<std::string> &args, const std::string &cwd, rlim_t limit)
{
    return run_prepared(palfind_binary(), args, cwd, [limit]() {
        const struct rlimit no_core {0, 0};
        const struct rlimit space {limit, limit};
        return setrlimit(RLIMIT_CORE, &no_core) == 0 && setrlimit(RLIMIT_AS, &space) == 0;
    });
}

// Memory running out anywhere in a search on 64 threads (starting them,
// their buffers, their results), under address-space limits stepped down
// from generous to as little as palfind can be loaded in: each run gives
// the whole hits or says it ran out of memory, status 2, never an abort.
// By name the ROM is read in parts on the threads; from a ZIP it is fed to
// them in chunks, and 16,384 lines not in it give each thread results of
// megabytes.
TEST(PalfindMemory, EveryLimitGivesTheHitsOrSaysSo)
{
#ifdef UNDER_ADDRESS_SANITIZER
    GTEST_SKIP() << "an address-space limit cannot be set under AddressSanitizer";
#endif
    const ScratchDir dir;
    std::string rom = random_bytes(6U << 20, 21);
    const std::string a = palette_words(22), b = palette_words(23);
    rom.replace(0x1FFFF0, 32, a);  // across a part's edge and a chunk's
    rom.replace(0x4A0002, 32, b);
    rom.replace(rom.size() - 32, 32, a);
    write_text(dir.file("rom.bin"), rom);
    write_text(dir.file("rom.zip"), stored_zip("rom.bin", rom));
    write_text(dir.file("pals.bin"), a + b);
    std::string absent = random_bytes(512U << 10, 24);
    for (std::size_t at = 0; at < absent.size(); ++at)
        absent[at] = static_cast<char>(at % 2 == 0 ? absent[at] & 0x0E : absent[at] & 0xEE);
    write_text(dir.file("absent.bin"), absent);
    std::string not_found;
    for (std::size_t line = 0; line < absent.size() / 32; ++line)
        not_found += "absent.bin palette " + std::string(line < 10 ? "0" : "") + std::to_string(line) + ": not found\n";
    const std::string hits = "pals.bin palette 00: 0x1FFFF0 colours 0-15\n"
                             "pals.bin palette 00: 0x5FFFE0 colours 0-15\n"
                             "pals.bin palette 01: 0x4A0002 colours 0-15\n";
    const std::string message =
        "palfind: out of memory: the run needs more than the system gives it, so it stopped and wrote nothing\n";
    const std::string zip_note = "palfind: rom.zip: reading its member rom.bin\n";
    const struct {
        const char *rom, *palettes;
        std::string note, want;
        int status;
    } inputs[] = {{"rom.bin", "pals.bin", "", hits, 0},
                  {"rom.zip", "pals.bin", zip_note, hits, 0},
                  {"rom.zip", "absent.bin", zip_note, not_found, 1}};
    std::size_t found = 0, refused = 0;
    for (rlim_t limit = rlim_t{1} << 30;; limit = limit / 8 * 7) {
        if (run_in_address_space({"--version"}, dir.path(), limit).status != 0)
            break;  // too little to load the program at all
        for (const auto &input : inputs) {
            const RunResult r =
                run_in_address_space({"--threads=64", input.rom, input.palettes}, dir.path(), limit);
            const std::string where = std::string(input.rom) + " " + input.palettes + " in " +
                                      std::to_string(limit >> 20) + " MiB: ";
            if (r.status == input.status) {
                ++found;
                EXPECT_TRUE(r.out == input.want) << where << r.out.substr(0, 200);
                EXPECT_EQ(r.err, input.note) << where;
                continue;
            }
            ++refused;
            EXPECT_EQ(r.status, 2) << where << r.err;
            EXPECT_EQ(r.out, "") << where;
            EXPECT_TRUE(r.err == message || r.err == input.note + message) << where << r.err;
        }
    }
    EXPECT_GT(found, 0U);
    EXPECT_GT(refused, 0U);
}

// A stream is told as a named file is: a plain ROM whose bytes 8 and 9 read
// AA BB is no .smd dump unless its size is one's; so is a 10-byte one.
TEST(PalfindStandardInput, IsToldByTheRuleOfANamedFile)
{
    const ScratchDir dir;
    std::string rom = random_bytes(1U << 20, 11);
    rom[8] = static_cast<char>(0xAA);
    rom[9] = static_cast<char>(0xBB);
    const std::string line = palette_words(12);
    rom.replace(0x80000, 32, line);
    write_text(dir.file("line.bin"), line);
    write_text(dir.file("rom.bin"), rom);
    RunResult r = run_program_piped(palfind_binary(), {"-", "line.bin"}, dir.path(), Bytes(rom.begin(), rom.end()));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "line.bin palette 00: 0x080000 colours 0-15\n");
    const RunResult named = run_program(palfind_binary(), {"rom.bin", "line.bin"}, dir.path());
    EXPECT_EQ(named.out, r.out);

    // Streams that may be .smd dumps are read whole before they are told:
    // longer than a read, a plain ROM and a dump (its 16 KiB blocks each
    // the odd bytes of the plain image, then the even ones) with a line in
    // their last bytes.
    std::string long_rom = random_bytes(3U << 20, 13);
    long_rom[8] = static_cast<char>(0xAA);
    long_rom[9] = static_cast<char>(0xBB);
    long_rom.replace(long_rom.size() - 32, 32, line);
    std::string plain = random_bytes(2U << 20, 14);
    plain.replace(plain.size() - 64, 32, line);
    std::string dump(512, '\0');
    dump[8] = static_cast<char>(0xAA);
    dump[9] = static_cast<char>(0xBB);
    for (std::size_t block = 0; block < plain.size(); block += 16384) {
        for (const std::size_t parity : {1, 0})
            for (std::size_t i = parity; i < 16384; i += 2)
                dump += plain[block + i];
    }
    const struct {
        const std::string &bytes;
        const char *out;
    } long_streams[] = {
        {long_rom, "line.bin palette 00: 0x2FFFE0 colours 0-15\n"},
        {dump, "line.bin palette 00: 0x1FFFC0 colours 0-15\n"},
    };
    for (const auto &c : long_streams) {
        r = run_program_piped(palfind_binary(), {"-", "line.bin"}, dir.path(), Bytes(c.bytes.begin(), c.bytes.end()));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
    }

    const std::string tiny = std::string(8, '\0') + "\xAA\xBB";
    r = run_program_piped(palfind_binary(), {"-", "line.bin"}, dir.path(), Bytes(tiny.begin(), tiny.end()));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "line.bin palette 00: not found\n");
}

} // namespace
