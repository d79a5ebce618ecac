// Patches that cannot be lost: two palpatch runs on one ROM at once, an
// interrupt in the middle of a large write, a ROM changed behind the
// writer's back, and --list and --dry-run against the ROM itself.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "output_file.h"
#include "rom_image.h"
#include "test_support.h"

namespace {

std::string palpatch_binary() { return PALPATCH_BINARY; }
std::string text_of(const std::string &path)
{
    const Bytes b = read_bytes(path);
    return std::string(b.begin(), b.end());
}
void write_text(const std::string &path, const std::string &text) { write_bytes(path, Bytes(text.begin(), text.end())); }

unsigned word_at(const std::string &s, std::size_t at)
{
    return static_cast<unsigned char>(s[at]) * 256U + static_cast<unsigned char>(s[at + 1]);
}

// A ROM with a header and random words: large enough that two runs on it overlap.
std::string random_rom(std::size_t size, unsigned seed)
{
    std::string rom = random_bytes(size, seed);
    rom.replace(0x100, 16, "SEGA MEGA DRIVE ");
    const std::size_t last = size - 1;
    rom.replace(0x1A4, 4, std::string{static_cast<char>(last >> 24), static_cast<char>((last >> 16) & 0xFF),
                                      static_cast<char>((last >> 8) & 0xFF), static_cast<char>(last & 0xFF)});
    return rom;
}

// 16 colour words, each colour bit set, that no random ROM word holds as a whole run.
std::string palette_of(unsigned word)
{
    std::string words;
    for (int i = 0; i < 16; ++i)
        words += std::string{static_cast<char>(word >> 8), static_cast<char>(word & 0xFF)};
    return words;
}

// The colour bits of the 16 words at `at` are all `word`.
bool holds(const std::string &rom, std::size_t at, unsigned word)
{
    for (std::size_t i = 0; i < 16; ++i) {
        if ((word_at(rom, at + 2 * i) & 0x0EEEU) != word)
            return false;
    }
    return true;
}

class PatchSafety : public ::testing::Test {
protected:
    void SetUp() override
    {
        write_text(dir_.file("white.bin"), palette_of(0x0EEE));
        write_text(dir_.file("red.bin"), palette_of(0x000E));
    }
    ScratchDir dir_;
};

// Each run reads the ROM, builds the patched one and renames it over the
// ROM: without the lock and the check, the second rename drops the first patch.
TEST_F(PatchSafety, TwoRunsOnOneRomBothLandOrOneFails)
{
    constexpr std::size_t at_white = 0x1000, at_red = 0x7F0000;
    for (int round = 0; round < 12; ++round) {
        const std::string rom = random_rom(8U << 20, static_cast<unsigned>(round));
        write_text(dir_.file("game.bin"), rom);
        RunResult white, red;
        std::thread first([&] { white = run_program(palpatch_binary(), {"game.bin", "game.bin", "0x1000=white.bin"}, dir_.path()); });
        // OUTPUT by another spelling of the ROM's name is the ROM all the same.
        const std::string out = round % 2 == 0 ? "game.bin" : "./game.bin";
        std::thread second([&] { red = run_program(palpatch_binary(), {"game.bin", out, "0x7F0000=red.bin"}, dir_.path()); });
        first.join();
        second.join();
        const std::string after = text_of(dir_.file("game.bin"));
        ASSERT_EQ(after.size(), rom.size());
        EXPECT_TRUE(white.status == 0 || white.status == 1) << white.err;
        EXPECT_TRUE(red.status == 0 || red.status == 1) << red.err;
        EXPECT_FALSE(white.status != 0 && red.status != 0) << "neither landed: " << white.err << red.err;
        EXPECT_EQ(holds(after, at_white, 0x0EEE), white.status == 0) << "round " << round << ": " << white.err;
        EXPECT_EQ(holds(after, at_red, 0x000E), red.status == 0) << "round " << round << ": " << red.err;
        for (const RunResult *failed : {&white, &red}) {
            if (failed->status == 1) {
                EXPECT_NE(failed->err.find("it changed after it was read"), std::string::npos) << failed->err;
            }
        }
        EXPECT_EQ(temporaries_in(dir_.path()), std::vector<std::string>());
    }
}

// The ROM is whole before its report is written: a report that cannot be
// written is a failure that says the ROM was written all the same. A full
// standard output is /dev/full in a /dev of the run's own.
TEST_F(PatchSafety, AReportLostAfterAnInPlaceWriteSaysTheRomWasWritten)
{
    struct Lost {
        bool full;  // else standard output closed
        const char *reason;
    };
    const std::string rom = random_rom(0x10000, 5);
    ASSERT_EQ(make_folder(dir_.file("reported")), 0);
    write_text(dir_.file("reported/white.bin"), palette_of(0x0EEE));
    write_text(dir_.file("reported/g2.bin"), rom);
    const RunResult reported =
        run_program(palpatch_binary(), {"g2.bin", "g2.bin", "0x1000=white.bin"}, dir_.file("reported"));
    ASSERT_EQ(reported.status, 0) << reported.err;
    ASSERT_NE(reported.out, "");
    for (const Lost &lost : {Lost{true, "No space left on device"}, Lost{false, "Bad file descriptor"}}) {
        SCOPED_TRACE(lost.reason);
        if (lost.full && !private_dev_unavailable().empty())
            continue;  // /dev/full is reached only inside a /dev of the run's own
        write_text(dir_.file("g2.bin"), rom);
        ChildSetup setup;
        setup.private_dev = lost.full;
        setup.append_path = lost.full ? "/dev/full" : "";
        setup.stdout_closed = !lost.full;
        const RunResult r = run_program_with(palpatch_binary(), {"g2.bin", "g2.bin", "0x1000=white.bin"}, dir_.path(), setup);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, reported.err + "palpatch: cannot write to standard output: " + lost.reason +
                             "; g2.bin was written, only the report was lost\n");
        EXPECT_EQ(text_of(dir_.file("g2.bin")), text_of(dir_.file("reported/g2.bin")));
        EXPECT_NE(text_of(dir_.file("g2.bin")), rom);
        EXPECT_EQ(temporaries_in(dir_.path()), std::vector<std::string>());

        // A dry run wrote nothing, and its lost report says no more than that.
        write_text(dir_.file("g2.bin"), rom);
        const RunResult dry =
            run_program_with(palpatch_binary(), {"--dry-run", "g2.bin", "g2.bin", "0x1000=white.bin"}, dir_.path(), setup);
        EXPECT_EQ(dry.status, 1);
        EXPECT_EQ(dry.err, reported.err + "palpatch: cannot write to standard output: " + lost.reason + "\n");
        EXPECT_EQ(text_of(dir_.file("g2.bin")), rom);
    }
}

// The ROM on standard input, under each of its names: as many runs at once
// on one ROM, each given it as standard input, land both or one fails.
TEST_F(PatchSafety, TwoRunsOnOneRomThroughStandardInputBothLandOrOneFails)
{
    constexpr std::size_t at_white = 0x1000, at_red = 0x7F0000;
    const char *const spellings[] = {"-", "/dev/stdin", "/proc/self/fd/0"};
    for (int round = 0; round < 12; ++round) {
        const std::string rom = random_rom(8U << 20, static_cast<unsigned>(round));
        write_text(dir_.file("game.bin"), rom);
        const std::string input = spellings[round % 3];
        RunResult white, red;
        std::thread first([&] {
            white = run_program(palpatch_binary(), {input, "game.bin", "0x1000=white.bin"}, dir_.path(), dir_.file("game.bin"));
        });
        std::thread second([&] {
            red = run_program(palpatch_binary(), {input, "game.bin", "0x7F0000=red.bin"}, dir_.path(), dir_.file("game.bin"));
        });
        first.join();
        second.join();
        const std::string after = text_of(dir_.file("game.bin"));
        ASSERT_EQ(after.size(), rom.size());
        EXPECT_TRUE(white.status == 0 || white.status == 1) << white.err;
        EXPECT_TRUE(red.status == 0 || red.status == 1) << red.err;
        EXPECT_FALSE(white.status != 0 && red.status != 0) << "neither landed: " << white.err << red.err;
        EXPECT_EQ(holds(after, at_white, 0x0EEE), white.status == 0) << input << " round " << round << ": " << white.err;
        EXPECT_EQ(holds(after, at_red, 0x000E), red.status == 0) << input << " round " << round << ": " << red.err;
        EXPECT_EQ(temporaries_in(dir_.path()), std::vector<std::string>());
    }
}

// Standard input opened on the ROM before another program replaced it by
// rename: the run must not write its older bytes over the other's ROM.
TEST_F(PatchSafety, AStandardInputRomReplacedBeforeTheRunIsNotWrittenBack)
{
    for (const char *input : {"-", "/dev/stdin", "/proc/self/fd/0"}) {
        write_text(dir_.file("game.bin"), random_rom(0x10000, 3));
        const int held = open(dir_.file("game.bin").c_str(), O_RDONLY);
        ASSERT_GE(held, 0);
        const std::string other = random_rom(0x10000, 4);
        write_text(dir_.file("other.bin"), other);
        ASSERT_EQ(std::rename(dir_.file("other.bin").c_str(), dir_.file("game.bin").c_str()), 0);
        const std::string opened_before = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(held);
        const RunResult run = run_program(palpatch_binary(), {input, "game.bin", "0x1000=white.bin"}, dir_.path(), opened_before);
        close(held);
        EXPECT_EQ(run.status, 1) << input;
        EXPECT_EQ(run.err.compare(0, 31, "palpatch: cannot write game.bin"), 0) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(text_of(dir_.file("game.bin")) == other) << input << ": the other program's ROM was replaced";
        EXPECT_EQ(temporaries_in(dir_.path()), std::vector<std::string>());
    }
}

// The check itself, with the ROM replaced by another program between the
// read and the write: nothing is renamed, and the other program's file stays.
TEST_F(PatchSafety, AnOutputThatChangedAfterItWasReadIsNotReplaced)
{
    const std::string name = dir_.file("game.bin");
    write_text(name, "the ROM as read");
    OutputReplacing replacing;
    ASSERT_TRUE(native_name_id(name.c_str(), replacing.read));
    ASSERT_TRUE(output_is_the_input(name, replacing.read));
    write_text(dir_.file("other.bin"), "another program's ROM");
    ASSERT_EQ(std::rename(dir_.file("other.bin").c_str(), name.c_str()), 0);
    EXPECT_FALSE(output_is_the_input(name, replacing.read));

    std::string reason;
    EXPECT_FALSE(output_write_bytes(name, "patched", reason, &replacing));
    EXPECT_EQ(reason, "it changed after it was read (another program wrote it), so nothing was written; run again");
    EXPECT_EQ(text_of(name), "another program's ROM");
    EXPECT_EQ(temporaries_in(dir_.path()), std::vector<std::string>());

    // Written in place, same inode, a new size: refused too; unchanged, replaced.
    ASSERT_TRUE(native_name_id(name.c_str(), replacing.read));
    write_text(name, "another program's ROM, longer");
    EXPECT_FALSE(output_write_bytes(name, "patched", reason, &replacing));
    ASSERT_TRUE(native_name_id(name.c_str(), replacing.read));
    EXPECT_TRUE(output_write_bytes(name, "patched", reason, &replacing)) << reason;
    EXPECT_EQ(text_of(name), "patched");
}

// Each signal whose default ends the process, while a large ROM is written:
// the run ends by the signal and leaves neither a temporary nor a changed ROM.
TEST_F(PatchSafety, AnInterruptDuringTheWriteLeavesNoTemporary)
{
    const std::string rom = random_rom(48U << 20, 5);
    write_text(dir_.file("game.bin"), rom);
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM}) {
        int caught = 0;
        for (int attempt = 0; attempt < 12 && caught < 2; ++attempt) {
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                if (chdir(dir_.path().c_str()) != 0)
                    _exit(127);
                const struct rlimit no_core {0, 0};
                setrlimit(RLIMIT_CORE, &no_core);
                const int null = open("/dev/null", O_RDWR);
                dup2(null, 0);
                dup2(null, 1);
                dup2(null, 2);
                const std::string program = palpatch_binary();
                execl(program.c_str(), program.c_str(), "game.bin", "game.bin", "0x1000=white.bin", static_cast<char *>(nullptr));
                _exit(127);
            }
            // Signalled once its temporary is there, which is while it writes.
            bool seen = false;
            pid_t ended = 0;
            int status = 0;
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!seen && (ended = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < give_up)
                seen = !temporaries_in(dir_.path()).empty();
            if (ended == 0) {
                kill(pid, seen ? signal_number : SIGKILL);
                ASSERT_EQ(waitpid(pid, &status, 0), pid);
            }
            EXPECT_EQ(temporaries_in(dir_.path()), std::vector<std::string>())
                << strsignal(signal_number) << ", attempt " << attempt;
            if (seen && WIFSIGNALED(status) && WTERMSIG(status) == signal_number) {
                // The signal may come just after the rename: the ROM is then the patched one, whole.
                const std::string after = text_of(dir_.file("game.bin"));
                EXPECT_TRUE(after == rom || (after.size() == rom.size() && holds(after, 0x1000, 0x0EEE)));
                ++caught;
            }
            write_text(dir_.file("game.bin"), rom);
            for (const std::string &left : temporaries_in(dir_.path()))
                std::remove(dir_.file(left).c_str());
        }
        EXPECT_GT(caught, 0) << "no run was caught by " << strsignal(signal_number) << " during its write";
    }
}

// --list names every word that differs between the ROM and the output, and
// --dry-run writes nothing but reports the same.
TEST_F(PatchSafety, ListAndDryRunAgreeWithTheRom)
{
    std::string rom = random_rom(0x10000, 9);
    // One word at 0x3000 already white in its colour bits: of 16, 15 change.
    rom[0x3000] = static_cast<char>(rom[0x3000] | 0x0E);
    rom[0x3001] = static_cast<char>(rom[0x3001] | 0xEE);
    // The word at 0x4000 already red: the one colour changes no word.
    rom[0x4000] = static_cast<char>(rom[0x4000] & 0xF1);
    rom[0x4001] = static_cast<char>((rom[0x4001] & 0x11) | 0x0E);
    unsigned sum = 0;
    for (std::size_t i = 0x200; i < rom.size(); i += 2)
        sum += word_at(rom, i);
    rom[0x18E] = static_cast<char>((sum >> 8) & 0xFF);
    rom[0x18F] = static_cast<char>(sum & 0xFF);
    write_text(dir_.file("game.bin"), rom);
    write_text(dir_.file("one.bin"), palette_of(0x000E).substr(0, 2));

    const std::vector<std::string> patches = {"0x3000=white.bin", "0x4000=one.bin", "0x5000=one.bin"};
    std::vector<std::string> args = {"--list", "game.bin", "out.bin"};
    args.insert(args.end(), patches.begin(), patches.end());
    const RunResult real = run_program(palpatch_binary(), args, dir_.path());
    ASSERT_EQ(real.status, 0) << real.err;
    const std::string out = text_of(dir_.file("out.bin"));
    ASSERT_EQ(out.size(), rom.size());

    char line[64];
    std::string listed;
    for (std::size_t at = 0; at < rom.size(); at += 2) {
        if (word_at(out, at) != word_at(rom, at)) {
            std::snprintf(line, sizeof line, "0x%06zX: 0x%04X -> 0x%04X\n", at, word_at(rom, at), word_at(out, at));
            listed += line;
        }
    }
    std::snprintf(line, sizeof line, "checksum 0x%04X -> 0x%04X by the classic sum\n", word_at(rom, 0x18E),
                  word_at(out, 0x18E));
    const std::string report = "0x003000: 16 colours, 15 words changed\n0x004000: 1 colour, 0 words changed\n"
                               "0x005000: 1 colour, 1 word changed\n" + std::string(line);
    EXPECT_EQ(real.out, report + listed);
    EXPECT_EQ(real.err, "");

    args[2] = "dry.bin";
    args.erase(args.begin());
    args.insert(args.begin(), "--dry-run");
    const RunResult dry = run_program(palpatch_binary(), args, dir_.path());
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(dry.out, report + "nothing written, as --dry-run asks\n");
    struct stat st {};
    EXPECT_NE(stat(dir_.file("dry.bin").c_str(), &st), 0) << "--dry-run wrote its output";
    EXPECT_EQ(text_of(dir_.file("game.bin")), rom);

    // In place, with a patch that fails only at the end: the ROM is as it was.
    const RunResult refused = run_program(palpatch_binary(), {"--dry-run", "game.bin", "game.bin", "0xFFF0=white.bin"}, dir_.path());
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(text_of(dir_.file("game.bin")), rom);
}

void put_word(std::string &rom, std::size_t at, unsigned word)
{
    rom[at] = static_cast<char>(word >> 8);
    rom[at + 1] = static_cast<char>(word & 0xFF);
}

// A 32 KiB ROM whose stored checksum is right by both rules: its last long
// chosen so that the classic sum and SGDK's agree.
std::string rom_right_by_both()
{
    std::string rom = random_rom(0x8000, 21);
    for (unsigned high = 0; high < 0x10000; ++high) {
        put_word(rom, 0x7FFC, high);
        put_word(rom, 0x7FFE, 0);
        const unsigned classic = rom_checksum(rom), sgdk = rom_sgdk_checksum(rom);
        // The last word adds to the classic sum and is xored into SGDK's.
        for (unsigned low = 0; low < 0x10000; ++low) {
            if (((classic + low) & 0xFFFF) == (sgdk ^ low)) {
                put_word(rom, 0x7FFE, low);
                put_word(rom, ROM_CHECKSUM_AT, rom_checksum(rom));
                return rom;
            }
        }
    }
    return rom;
}

std::string hex4(unsigned word)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", word);
    return text;
}

// The checksum of a ROM right by both rules: kept right by the classic sum,
// and the report says SGDK's rule no longer holds.
TEST_F(PatchSafety, AChecksumRightByBothRulesSaysWhichNoLongerHolds)
{
    const std::string rom = rom_right_by_both();
    ASSERT_EQ(rom_checksum(rom), rom_sgdk_checksum(rom));
    ASSERT_EQ(word_at(rom, ROM_CHECKSUM_AT), rom_checksum(rom));
    write_text(dir_.file("both.bin"), rom);
    const RunResult run = run_program(palpatch_binary(), {"both.bin", "out.bin", "0x1000=white.bin"}, dir_.path());
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string out = text_of(dir_.file("out.bin"));
    const unsigned before = word_at(rom, ROM_CHECKSUM_AT), after = word_at(out, ROM_CHECKSUM_AT);
    EXPECT_EQ(after, rom_checksum(out));
    ASSERT_NE(rom_sgdk_checksum(out), after);
    EXPECT_EQ(run.out.substr(run.out.find('\n') + 1),
              "checksum " + hex4(before) + " -> " + hex4(after) + " by the classic sum\nchecksum " + hex4(before) +
                  " was right by SGDK's rule too, which " + hex4(after) + " is not (it gives " +
                  hex4(rom_sgdk_checksum(out)) + "); --checksum=sgdk keeps that rule instead\n");
    EXPECT_EQ(run.err, "");
}

// Headers and ROM ends as real builds write them draw no warning, and the
// checksum is kept right.
TEST_F(PatchSafety, HeadersAsBuildsWriteThemAreRecognised)
{
    // " SEGA GENESIS": SEGA a byte later, as the console's own check allows.
    std::string genesis = random_rom(0x8000, 22);
    genesis.replace(0x100, 16, " SEGA GENESIS   ");
    put_word(genesis, ROM_CHECKSUM_AT, rom_checksum(genesis));
    // SGDK's: a ROM end of 0x0FFFFF in a ROM under 1 MiB, its checksum by SGDK's rule.
    std::string sgdk = random_rom(0x20000, 23);
    sgdk.replace(0x1A4, 4, std::string("\x00\x0F\xFF\xFF", 4));
    put_word(sgdk, ROM_CHECKSUM_AT, rom_sgdk_checksum(sgdk));
    const struct {
        const char *name;
        const std::string &rom;
        std::uint16_t (*sum)(const std::string &);
        const char *label;
    } cases[] = {{"genesis.bin", genesis, rom_checksum, "the classic sum"}, {"sgdk.bin", sgdk, rom_sgdk_checksum, "SGDK's rule"}};
    for (const auto &c : cases) {
        write_text(dir_.file(c.name), c.rom);
        const RunResult run = run_program(palpatch_binary(), {c.name, "out.bin", "0x1000=white.bin"}, dir_.path());
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "") << c.name;
        const std::string out = text_of(dir_.file("out.bin"));
        EXPECT_EQ(word_at(out, ROM_CHECKSUM_AT), c.sum(out)) << c.name;
        EXPECT_NE(run.out.find(std::string(" by ") + c.label + "\n"), std::string::npos) << c.name << ": " << run.out;
    }
}

// Slips named as what they are.
TEST_F(PatchSafety, SlipsAreNamed)
{
    write_text(dir_.file("game.bin"), random_rom(0x8000, 24));
    // An .smd dump just past 16 MiB, its bytes all holes: the change at plain
    // 0xFFFF00 has its high bytes past 16 MiB in the dump.
    std::string header(512, '\0');
    header[0] = 0x01;
    header[1] = 0x03;
    header[8] = static_cast<char>(0xAA);
    header[9] = static_cast<char>(0xBB);
    write_text(dir_.file("big.smd"), header);
    ASSERT_EQ(truncate(dir_.file("big.smd").c_str(), 512 + (16 << 20) + 16384), 0);
    const std::string try_help = "\nTry 'palpatch --help'.\n";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"game.bin", "0x1000=white.bin"}, 2,
         "palpatch: no OUTPUT given: '0x1000=white.bin' is a patch; OUTPUT, the file to write, comes after ROM and "
         "before the patches" + try_help},
        // Alone after ROM, a patch is taken for one even where its PALETTE is missing.
        {{"game.bin", "0x1000=missing.bin"}, 2,
         "palpatch: no OUTPUT given: '0x1000=missing.bin' is a patch; OUTPUT, the file to write, comes after ROM and "
         "before the patches" + try_help},
        {{"game.bin", "0x1000=white.bin", "0x2000=red.bin"}, 2,
         "palpatch: no OUTPUT given: '0x1000=white.bin' is a patch; OUTPUT, the file to write, comes after ROM and "
         "before the patches" + try_help},
        {{"game.bin", "out.bin", "0x1000=white.bin:1"}, 1, "palpatch: 0x1000=white.bin:1: white.bin holds 1 palette (0 to 0)\n"},
        {{"big.smd", "out.ips", "0xFFFF00=white.bin"}, 1,
         "palpatch: big.smd: reading an interleaved .smd dump as the plain image\npalpatch: out.ips: an IPS patch reaches "
         "16 MiB at most, and a change stands at 0x1000180 of the .smd dump, 0xFFFF00 of the plain image; --plain writes "
         "the patch against the plain image\n"},
        // Past 16 MiB in the plain image too, the change's low bytes come first: a block's odd half.
        {{"big.smd", "out.ips", "0x1002000=white.bin"}, 1,
         "palpatch: big.smd: reading an interleaved .smd dump as the plain image\npalpatch: out.ips: an IPS patch reaches "
         "16 MiB at most, and a change stands at 0x1001200 of the .smd dump, 0x1002001 of the plain image\n"},
    };
    for (const auto &c : cases) {
        const RunResult run = run_program(palpatch_binary(), c.args, dir_.path());
        EXPECT_EQ(run.status, c.status) << c.args[1];
        EXPECT_EQ(run.err, c.err) << c.args[1];
        EXPECT_EQ(run.out, "") << c.args[1];
        struct stat st {};
        EXPECT_NE(stat(dir_.file(c.args[1]).c_str(), &st), 0) << c.args[1] << " was written";
    }
    const RunResult plain = run_program(palpatch_binary(), {"--plain", "big.smd", "out.ips", "0xFFFF00=white.bin"}, dir_.path());
    EXPECT_EQ(plain.status, 0) << plain.err;
}

// An upper-case extension names the patch format all the same, and --list
// reaches the ROM's last word.
TEST_F(PatchSafety, PatchFormatsAndTheListReachEveryWord)
{
    const std::string rom = random_rom(0x10000, 25);
    write_text(dir_.file("game.bin"), rom);
    const RunResult ips = run_program(palpatch_binary(), {"game.bin", "OUT.IPS", "0xFFE0=white.bin"}, dir_.path());
    ASSERT_EQ(ips.status, 0) << ips.err;
    const std::string patch = text_of(dir_.file("OUT.IPS"));
    EXPECT_EQ(patch.substr(0, 5), "PATCH");
    EXPECT_EQ(patch.substr(patch.size() - 3), "EOF");
    const RunResult bps = run_program(palpatch_binary(), {"game.bin", "Out.Bps", "0xFFE0=white.bin"}, dir_.path());
    ASSERT_EQ(bps.status, 0) << bps.err;
    EXPECT_EQ(text_of(dir_.file("Out.Bps")).substr(0, 4), "BPS1");

    const RunResult list = run_program(palpatch_binary(), {"--list", "game.bin", "out.bin", "0xFFE0=white.bin"}, dir_.path());
    ASSERT_EQ(list.status, 0) << list.err;
    const std::string out = text_of(dir_.file("out.bin"));
    ASSERT_NE(word_at(out, 0xFFFE), word_at(rom, 0xFFFE));
    char last[64];
    std::snprintf(last, sizeof last, "0x00FFFE: 0x%04X -> 0x%04X\n", word_at(rom, 0xFFFE), word_at(out, 0xFFFE));
    ASSERT_GE(list.out.size(), std::strlen(last));
    EXPECT_EQ(list.out.substr(list.out.size() - std::strlen(last)), last);
}

} // namespace
