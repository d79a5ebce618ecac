// palfind and palpatch end to end on small synthetic ROMs: planted palettes
// listed at their offsets, patches applied and compared byte for byte, the
// checksum against a sum written here, and what is refused.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "rom_image.h"
#include "test_support.h"

namespace {

std::string palfind_binary() { return PALFIND_BINARY; }
std::string palpatch_binary() { return PALPATCH_BINARY; }
std::string palconv_binary() { return PALCONV_BINARY; }
std::string palsheet_binary() { return PALSHEET_BINARY; }
std::string text_of(const std::string &path)
{
    const Bytes b = read_bytes(path);
    return std::string(b.begin(), b.end());
}
void write_text(const std::string &path, const std::string &text) { write_bytes(path, Bytes(text.begin(), text.end())); }

// 16 words of one palette, high byte first.
std::string palette_words(unsigned seed)
{
    std::mt19937 random(seed);
    std::string words;
    for (int i = 0; i < 16; ++i) {
        const unsigned w = random() & 0x0EEE;
        words += std::string{static_cast<char>(w >> 8), static_cast<char>(w & 0xFF)};
    }
    return words;
}

std::string with_junk(std::string words)
{
    for (std::size_t i = 0; i < words.size(); i += 2) {
        words[i] = static_cast<char>(words[i] | 0xF0);
        words[i + 1] = static_cast<char>(words[i + 1] | 0x11);
    }
    return words;
}

// SGDK's checksum, written out: the exclusive or of the big-endian longs of
// the whole image with 0x18E read as zero, folded to 16 bits.
unsigned sgdk_sum(const std::string &rom)
{
    std::uint32_t x = 0;
    for (std::size_t i = 0; i < rom.size(); ++i) {
        const unsigned byte = i == 0x18E || i == 0x18F ? 0U : static_cast<unsigned char>(rom[i]);
        x ^= static_cast<std::uint32_t>(byte) << (8 * (3 - i % 4));
    }
    return (x ^ x >> 16) & 0xFFFF;
}

unsigned sum_from_0x200(const std::string &rom)
{
    unsigned sum = 0;
    for (std::size_t i = 0x200; i < rom.size(); i += 2)
        sum += static_cast<unsigned char>(rom[i]) * 256U + (i + 1 < rom.size() ? static_cast<unsigned char>(rom[i + 1]) : 0U);
    return sum & 0xFFFF;
}

// A ROM of 64 KiB with a header, a right checksum and three palettes: A at
// 0x1000, A again with its unused bits set at 0x2000, B at 0x3001 (odd), and
// the first half of C at 0x4000.
std::string synthetic_rom()
{
    std::mt19937 random(7);
    std::string rom(0x10000, '\0');
    for (std::size_t i = 0x200; i < rom.size(); ++i)
        rom[i] = static_cast<char>(random() & 0xFF);
    rom.replace(0x100, 16, "SEGA MEGA DRIVE ");
    rom.replace(0x1A4, 4, std::string("\x00\x00\xFF\xFF", 4));
    rom.replace(0x1000, 32, palette_words(1));
    rom.replace(0x2000, 32, with_junk(palette_words(1)));
    rom.replace(0x3001, 32, palette_words(2));
    rom.replace(0x4000, 16, palette_words(3).substr(0, 16));
    const unsigned sum = sum_from_0x200(rom);
    rom[0x18E] = static_cast<char>(sum >> 8);
    rom[0x18F] = static_cast<char>(sum & 0xFF);
    return rom;
}

std::string interleaved(const std::string &plain)
{
    std::string smd(512 + plain.size(), '\0');
    smd[8] = static_cast<char>(0xAA);
    smd[9] = static_cast<char>(0xBB);
    for (std::size_t b = 0; b < plain.size(); b += SMD_BLOCK)
        smd_interleave(reinterpret_cast<const unsigned char *>(plain.data()) + b,
                       reinterpret_cast<unsigned char *>(&smd[512 + b]));
    return smd;
}

// An IPS patch applied as its description reads: records of a 3-byte
// offset, a 2-byte size and the bytes, up to "EOF".
std::string apply_ips(std::string rom, const std::string &ips)
{
    for (std::size_t at = 5; at + 3 <= ips.size() && ips.compare(at, 3, "EOF") != 0;) {
        const std::size_t offset = static_cast<unsigned char>(ips[at]) << 16 | static_cast<unsigned char>(ips[at + 1]) << 8 |
                                   static_cast<unsigned char>(ips[at + 2]);
        const std::size_t size = static_cast<unsigned char>(ips[at + 3]) << 8 | static_cast<unsigned char>(ips[at + 4]);
        rom.replace(offset, size, ips.substr(at + 5, size));
        at += 5 + size;
    }
    return rom;
}

class RomTools : public ::testing::Test {
protected:
    void SetUp() override
    {
        rom_ = synthetic_rom();
        write_text(dir_.file("game.bin"), rom_);
        write_text(dir_.file("game.smd"), interleaved(rom_));
        write_text(dir_.file("a.bin"), palette_words(1));
        write_text(dir_.file("ab.bin"), palette_words(1) + palette_words(2));
        write_text(dir_.file("c.bin"), palette_words(3));
        write_text(dir_.file("new.bin"), palette_words(9));
    }
    RunResult run(const std::string &program, const std::vector<std::string> &args)
    {
        return run_program(program, args, dir_.path());
    }
    ScratchDir dir_;
    std::string rom_;
};

TEST_F(RomTools, PalfindListsEveryPlantedPalette)
{
    RunResult r = run(palfind_binary(), {"game.bin", "ab.bin"});
    EXPECT_EQ(r.status, 1) << "palette 01 stands at an odd offset";
    EXPECT_EQ(r.out, "ab.bin palette 00: 0x001000 colours 0-15\n"
                     "ab.bin palette 00: 0x002000 colours 0-15 (unused bits set)\n"
                     "ab.bin palette 01: not found\n");
    EXPECT_EQ(r.err, "");

    r = run(palfind_binary(), {"--odd", "game.bin", "ab.bin", "c.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ab.bin palette 00: 0x001000 colours 0-15\n"
                     "ab.bin palette 00: 0x002000 colours 0-15 (unused bits set)\n"
                     "ab.bin palette 01: 0x003001 colours 0-15\n"
                     "c.bin palette 00: 0x004000 colours 0-7\n");

    r = run(palfind_binary(), {"--odd", "--tsv", "--max=1", "game.bin", "a.bin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "a.bin\t0\t0\t16\t0x001000\t0x001000\t0\t-\n");
    EXPECT_EQ(r.err, "a.bin palette 00: 1 more\n");

    // The .smd dump is read de-interleaved: the same offsets as the plain image.
    r = run(palfind_binary(), {"--odd", "game.smd", "ab.bin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ab.bin palette 00: 0x001000 colours 0-15\n"
                     "ab.bin palette 00: 0x002000 colours 0-15 (unused bits set)\n"
                     "ab.bin palette 01: 0x003001 colours 0-15\n");
    EXPECT_EQ(r.err, "palfind: game.smd: reading an interleaved .smd dump as the plain image\n");

    // Standard input, from a pipe or from a file.
    const std::string want = "a.bin palette 00: 0x001000 colours 0-15\na.bin palette 00: 0x002000 colours 0-15 (unused bits set)\n";
    const RunResult piped = run_program_piped(palfind_binary(), {"-", "a.bin"}, dir_.path(), Bytes(rom_.begin(), rom_.end()));
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.out, want);
    const RunResult redirected = run_program(palfind_binary(), {"-", "a.bin"}, dir_.path(), dir_.file("game.bin"));
    EXPECT_EQ(redirected.status, 0) << redirected.err;
    EXPECT_EQ(redirected.out, want);
}

TEST_F(RomTools, PalfindExitsAsGrepOnTrouble)
{
    const std::string usage_tail = "\nTry 'palfind --help'.\n";
    write_text(dir_.file("byte.bin"), "\x0E");
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--min=1", "game.bin", "a.bin"}, "palfind: invalid --min '1': from 2 to 16" + usage_tail},
        {{"--max=abc", "game.bin", "a.bin"}, "palfind: invalid --max 'abc': from 1 to 1000000" + usage_tail},
        {{"--max=1000001", "game.bin", "a.bin"}, "palfind: invalid --max '1000001': from 1 to 1000000" + usage_tail},
        {{"--min=17", "game.bin", "a.bin"}, "palfind: invalid --min '17': from 2 to 16" + usage_tail},
        {{"--threads=0", "game.bin", "a.bin"}, "palfind: invalid --threads '0': from 1 to 64" + usage_tail},
        {{"byte.bin", "game.bin"},
         "palfind: byte.bin is 1 byte, too short for a ROM, and game.bin a ROM: the ROM comes first, as in 'palfind "
         "game.bin byte.bin'" + usage_tail},
        {{"game.bin"}, "palfind: no PALETTE given" + usage_tail},
        {{"-", "-"}, "palfind: standard input (-) is named twice among ROM and PALETTE: it can be read once" + usage_tail},
        {{"game.bin", "-", "a.bin", "-"},
         "palfind: standard input (-) is named twice among ROM and PALETTE: it can be read once" + usage_tail},
        {{"missing.bin", "a.bin"}, "palfind: cannot open missing.bin: No such file or directory\n"},
        {{"game.bin", "missing.bin"}, "palfind: cannot open missing.bin: No such file or directory\n"},
        {{"game.bin", "."}, "palfind: cannot read .: Is a directory\n"},
    };
    for (const auto &c : cases) {
        const RunResult r = run(palfind_binary(), c.args);
        EXPECT_EQ(r.status, 2) << c.args[0];
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(RomTools, PalpatchWritesTheWordsAndFixesTheChecksum)
{
    RunResult r = run(palpatch_binary(), {"game.bin", "out.bin", "0x2000=new.bin", "$1000=ab.bin:1"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string want = rom_;
    const std::string fresh = palette_words(9), second = palette_words(2);
    for (std::size_t i = 0; i < 32; i += 2) {
        // Bits outside the colours stay as they were: at 0x2000 the junk.
        want[0x2000 + i] = static_cast<char>((rom_[0x2000 + i] & 0xF0) | (fresh[i] & 0x0E));
        want[0x2001 + i] = static_cast<char>((rom_[0x2001 + i] & 0x11) | (fresh[i + 1] & 0xEE));
        want[0x1000 + i] = second[i];
        want[0x1001 + i] = second[i + 1];
    }
    const unsigned sum = sum_from_0x200(want);
    want[0x18E] = static_cast<char>(sum >> 8);
    want[0x18F] = static_cast<char>(sum & 0xFF);
    EXPECT_EQ(text_of(dir_.file("out.bin")), want);
    char line[64];
    std::snprintf(line, sizeof line, "checksum 0x%02X%02X -> 0x%04X by the classic sum\n", static_cast<unsigned char>(rom_[0x18E]),
                  static_cast<unsigned char>(rom_[0x18F]), sum);
    EXPECT_EQ(r.out, "0x002000: 16 colours, 16 words changed\n0x001000: 16 colours, 16 words changed\n" +
                         std::string(line));
    EXPECT_EQ(r.err, "");

    // The same as patches of the file given, and into an .smd that stays one.
    r = run(palpatch_binary(), {"game.smd", "out.smd", "0x2000=new.bin", "$1000=ab.bin:1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(text_of(dir_.file("out.smd")), interleaved(want));
}

TEST_F(RomTools, PalpatchLeavesAWrongChecksumUnlessAskedToFixIt)
{
    std::string wrong = rom_;
    wrong[0x18E] = static_cast<char>(wrong[0x18E] ^ 0x5A);
    write_text(dir_.file("wrong.bin"), wrong);
    RunResult r = run(palpatch_binary(), {"wrong.bin", "out.bin", "0x1000=new.bin"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(text_of(dir_.file("out.bin")).substr(0x18E, 2), wrong.substr(0x18E, 2));
    EXPECT_NE(r.err.find("palpatch: warning: wrong.bin: the checksum"), std::string::npos) << r.err;
    r = run(palpatch_binary(), {"--checksum=fix", "wrong.bin", "out.bin", "0x1000=new.bin"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string fixed = text_of(dir_.file("out.bin"));
    EXPECT_EQ(static_cast<unsigned char>(fixed[0x18E]) * 256U + static_cast<unsigned char>(fixed[0x18F]),
              sum_from_0x200(fixed));
    r = run(palpatch_binary(), {"--checksum=keep", "game.bin", "out.bin", "0x1000=new.bin"});
    EXPECT_EQ(text_of(dir_.file("out.bin")).substr(0x18E, 2), rom_.substr(0x18E, 2));
}

void set_word(std::string &rom, std::size_t at, unsigned word)
{
    rom[at] = static_cast<char>(word >> 8);
    rom[at + 1] = static_cast<char>(word & 0xFF);
}

unsigned word_at(const std::string &rom, std::size_t at)
{
    return static_cast<unsigned char>(rom[at]) * 256U + static_cast<unsigned char>(rom[at + 1]);
}

// A ROM that SGDK built carries SGDK's checksum: auto keeps it right by that
// rule, fix takes the classic sum, sgdk SGDK's rule on any ROM.
TEST_F(RomTools, PalpatchKeepsSgdksChecksumBySgdksRule)
{
    std::string sgdk = rom_;
    set_word(sgdk, 0x18E, sgdk_sum(sgdk));
    ASSERT_NE(sgdk_sum(sgdk), sum_from_0x200(sgdk)) << "the fixture must tell the rules apart";
    write_text(dir_.file("sgdk.bin"), sgdk);
    RunResult r = run(palpatch_binary(), {"sgdk.bin", "out.bin", "0x1000=new.bin"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string out = text_of(dir_.file("out.bin"));
    EXPECT_EQ(word_at(out, 0x18E), sgdk_sum(out));
    char line[80];
    std::snprintf(line, sizeof line, "checksum 0x%04X -> 0x%04X by SGDK's rule\n", sgdk_sum(sgdk), sgdk_sum(out));
    EXPECT_EQ(r.out, "0x001000: 16 colours, 16 words changed\n" + std::string(line));

    r = run(palpatch_binary(), {"--checksum=fix", "sgdk.bin", "out.bin", "0x1000=new.bin"});
    ASSERT_EQ(r.status, 0) << r.err;
    out = text_of(dir_.file("out.bin"));
    EXPECT_EQ(word_at(out, 0x18E), sum_from_0x200(out));
    EXPECT_NE(r.out.find("by the classic sum\n"), std::string::npos) << r.out;

    r = run(palpatch_binary(), {"--checksum=sgdk", "game.bin", "out.bin", "0x1000=new.bin"});
    ASSERT_EQ(r.status, 0) << r.err;
    out = text_of(dir_.file("out.bin"));
    EXPECT_EQ(word_at(out, 0x18E), sgdk_sum(out));
    EXPECT_NE(r.out.find("by SGDK's rule\n"), std::string::npos) << r.out;

    r = run(palpatch_binary(), {"--checksum=classic", "sgdk.bin", "out.bin", "0x1000=new.bin"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(word_at(text_of(dir_.file("out.bin")), 0x18E), sum_from_0x200(text_of(dir_.file("out.bin"))));

    r = run(palpatch_binary(), {"--checksum=xor", "game.bin", "out.bin", "0x1000=new.bin"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "palpatch: invalid --checksum 'xor': use auto, fix, keep, classic or sgdk\nTry 'palpatch --help'.\n");
}

// The header's ROM end: an image padded past it is normal; one cut before it is warned of.
TEST_F(RomTools, PalpatchWarnsOfTheRomEndOnlyForACutImage)
{
    std::string padded = rom_;
    padded.replace(0x1A4, 4, std::string("\x00\x00\x7F\xFF", 4));
    set_word(padded, 0x18E, sum_from_0x200(padded));
    write_text(dir_.file("padded.bin"), padded);
    RunResult r = run(palpatch_binary(), {"padded.bin", "out.bin", "0x1000=new.bin"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    // Short of its ROM end and no whole number of KiB: cut, though its checksum is right.
    std::string cut = rom_.substr(0, rom_.size() - 0x100);
    cut.replace(0x1A4, 4, std::string("\x00\x00\xFF\xFF", 4));
    set_word(cut, 0x18E, sum_from_0x200(cut));
    write_text(dir_.file("cut.bin"), cut);
    r = run(palpatch_binary(), {"cut.bin", "out.bin", "0x1000=new.bin"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "palpatch: warning: cut.bin: the header's ROM end 0x00FFFF lies past the image's last byte, "
                     "0x00FEFF: a cut image?\n");
}

// The rule and the levels are accepted together alike by every program that
// reads colours, and the three give the same words: palconv writes them,
// palpatch puts them into the ROM, palfind finds them there.
TEST_F(RomTools, RuleAndLevelsAgreeInEveryProgram)
{
    std::string hex;
    for (int i = 0; i < 16; ++i) {
        char line[16];
        std::snprintf(line, sizeof line, "%02x%02x%02x\n", 17 * i, 255 - 13 * i, 100 + 9 * i);
        hex += line;
    }
    write_text(dir_.file("edit.hex"), hex);
    const std::vector<std::vector<std::string>> choices = {
        {}, {"--truncate", "--levels=linear"}, {"--rule=round", "--levels=blastem"}, {"--rule=nearest", "--levels=linear"},
        {"--rule=nearest"}};
    std::vector<std::string> seen;
    for (const std::vector<std::string> &options : choices) {
        const std::string named = options.empty() ? "the default" : options[0];
        std::vector<std::string> args = options;
        args.insert(args.end(), {"edit.hex", "words.bin"});
        RunResult r = run(palconv_binary(), args);
        ASSERT_EQ(r.status, 0) << named << ": " << r.err;
        const std::string words = text_of(dir_.file("words.bin"));
        ASSERT_EQ(words.size(), 32U);
        seen.push_back(words);

        args = options;
        args.insert(args.end(), {"game.bin", "patched.bin", "0x1000=edit.hex"});
        r = run(palpatch_binary(), args);
        ASSERT_EQ(r.status, 0) << named << ": " << r.err;
        const std::string patched = text_of(dir_.file("patched.bin"));
        for (std::size_t i = 0; i < 32; ++i)
            EXPECT_EQ(static_cast<unsigned char>(patched[0x1000 + i]) & (i % 2 == 0 ? 0x0E : 0xEE),
                      static_cast<unsigned char>(words[i]))
                << named << " byte " << i;

        args = options;
        args.insert(args.end(), {"--tsv", "patched.bin", "edit.hex"});
        r = run(palfind_binary(), args);
        EXPECT_EQ(r.status, 0) << named << ": " << r.err;
        EXPECT_EQ(r.out, "edit.hex\t0\t0\t16\t0x001000\t0x001000\t0\t-\n") << named;
        EXPECT_EQ(r.err.rfind("palfind: edit.hex: 16 colours are on no console grid, read ", 0), 0U) << r.err;
    }
    EXPECT_NE(seen[0], seen[2]) << "round reads these colours otherwise than truncate";
    EXPECT_NE(seen[3], seen[4]) << "nearest takes the table --levels names";
}

// A patch file applied to the ROM by a plain byte-for-byte reader gives the
// ROM output: IPS records and the BPS actions are read in rom_search_test;
// here the two files must agree with the ROM output in size and effect.
TEST_F(RomTools, PatchFilesAndTheRomOutputAgree)
{
    ASSERT_EQ(run(palpatch_binary(), {"game.bin", "out.bin", "0x1000=new.bin"}).status, 0);
    ASSERT_EQ(run(palpatch_binary(), {"game.bin", "out.ips", "0x1000=new.bin"}).status, 0);
    ASSERT_EQ(run(palpatch_binary(), {"game.bin", "out.bps", "0x1000=new.bin"}).status, 0);
    const std::string out = text_of(dir_.file("out.bin")), ips = text_of(dir_.file("out.ips"));
    ASSERT_EQ(ips.substr(0, 5), "PATCH");
    EXPECT_EQ(apply_ips(rom_, ips), out);
    EXPECT_EQ(text_of(dir_.file("out.bps")).substr(0, 4), "BPS1");

    // OUTPUT may be ROM itself.
    ASSERT_EQ(run(palpatch_binary(), {"game.bin", "game.bin", "0x1000=new.bin"}).status, 0);
    EXPECT_EQ(text_of(dir_.file("game.bin")), out);
}

TEST_F(RomTools, PalpatchRefusesBeforeWritingAnything)
{
    const struct {
        std::vector<std::string> patches;
        std::string err;
    } cases[] = {
        {{"0x1001=a.bin"}, "palpatch: 0x1001=a.bin: the offset 0x001001 is odd\n"},
        {{"0x100=a.bin"}, "palpatch: 0x100=a.bin: the offset 0x000100 is below 0x200, in the vectors and the header\n"},
        {{"0xFFF0=a.bin"}, "palpatch: 0xFFF0=a.bin: 16 colours at 0x00FFF0 pass the end of the ROM (65536 bytes)\n"},
        {{"0x1010=a.bin", "0x1000=a.bin"}, "palpatch: 0x1000=a.bin and 0x1010=a.bin overlap\n"},
        {{"0x1000=ab.bin:2"}, "palpatch: 0x1000=ab.bin:2: ab.bin holds 2 palettes (0 to 1)\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"game.bin", "out.bin"};
        args.insert(args.end(), c.patches.begin(), c.patches.end());
        const RunResult r = run(palpatch_binary(), args);
        EXPECT_EQ(r.status, 1) << c.patches[0];
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        struct stat st {};
        EXPECT_NE(stat(dir_.file("out.bin").c_str(), &st), 0) << "an output was created";
    }
    const RunResult r = run(palpatch_binary(), {"game.bin", "out.bin", "1000"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "palpatch: invalid patch '1000': OFFSET=PALETTE or OFFSET=PALETTE:N, OFFSET in decimal, 0x or $ "
                     "hex\nTry 'palpatch --help'.\n");
}

// The plain image and its .smd dump under one name in two folders: every
// program that reads colour words gives the same from both at the same
// offsets, and says once that it reads the dump as the plain image.
TEST_F(RomTools, AnSmdIsReadAtThePlainOffsetsByEveryProgram)
{
    for (const char *folder : {"plain", "smd"})
        ASSERT_EQ(make_folder(dir_.file(folder)), 0);
    write_text(dir_.file("plain/game.rom"), rom_);
    write_text(dir_.file("smd/game.rom"), interleaved(rom_));
    const struct {
        std::string program;
        std::vector<std::string> args;
        std::string output;
    } runs[] = {
        {palconv_binary(), {"--offset=0x1000", "--count=2", "game.rom", "out.md"}, "out.md"},
        {palsheet_binary(), {"--offset=0x2000", "--count=3", "--values", "game.rom", "out.bmp"}, "out.bmp"},
        {palfind_binary(), {"--offset=0x1000", "--count=1", "game.rom", "game.rom"}, ""},
        {palpatch_binary(), {"--plain", "--offset=0x4000", "--count=1", "game.rom", "out.rom", "0x1000=game.rom"},
         "out.rom"},
    };
    for (const auto &c : runs) {
        const std::string name = c.program.substr(c.program.rfind('/') + 1);
        const RunResult plain = run_program(c.program, c.args, dir_.file("plain"));
        const RunResult smd = run_program(c.program, c.args, dir_.file("smd"));
        EXPECT_EQ(plain.status, 0) << name << ": " << plain.err;
        EXPECT_EQ(plain.err, "") << name;
        EXPECT_EQ(smd.status, plain.status) << name;
        EXPECT_EQ(smd.out, plain.out) << name;
        EXPECT_EQ(smd.err, name + ": game.rom: reading an interleaved .smd dump as the plain image\n");
        if (!c.output.empty()) {
            EXPECT_EQ(text_of(dir_.file("smd/" + c.output)), text_of(dir_.file("plain/" + c.output))) << name;
        }
    }
    EXPECT_EQ(text_of(dir_.file("smd/out.md")), rom_.substr(0x1000, 64)) << "the words, whole";
    const RunResult found = run_program(palfind_binary(), runs[2].args, dir_.file("smd"));
    EXPECT_EQ(found.out, "game.rom palette 00: 0x001000 colours 0-15\n"
                         "game.rom palette 00: 0x002000 colours 0-15 (unused bits set)\n");
}

// A PALETTE file of 300 lines: palfind searches every line and palpatch
// writes every colour.
TEST_F(RomTools, EveryLineOfA300LinePaletteFile)
{
    std::string many;
    for (unsigned l = 0; l < 300; ++l)
        many += palette_words(100 + l);
    write_text(dir_.file("many.bin"), many);
    std::string rom = rom_;
    const std::size_t planted[] = {0, 128, 299};
    for (const std::size_t l : planted)
        rom.replace(0x8000 + 0x40 * l, 32, many.substr(32 * l, 32));
    write_text(dir_.file("many.rom"), rom);
    RunResult r = run(palfind_binary(), {"many.rom", "many.bin"});
    std::string want;
    for (std::size_t l = 0; l < 300; ++l) {
        char line[80];
        if (std::find(std::begin(planted), std::end(planted), l) != std::end(planted))
            std::snprintf(line, sizeof line, "many.bin palette %02zu: 0x%06zX colours 0-15\n", l, 0x8000 + 0x40 * l);
        else
            std::snprintf(line, sizeof line, "many.bin palette %02zu: not found\n", l);
        want += line;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");

    r = run(palpatch_binary(), {"--checksum=keep", "game.bin", "out.bin", "0x5000=many.bin"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string out = text_of(dir_.file("out.bin"));
    ASSERT_EQ(out.size(), rom_.size());
    std::string masked = out.substr(0x5000, many.size());
    for (std::size_t i = 0; i < masked.size(); ++i)
        masked[i] = static_cast<char>(masked[i] & (i % 2 == 0 ? 0x0E : 0xEE));
    EXPECT_EQ(masked, many) << "every one of the 4800 colours";
    EXPECT_EQ(out.substr(0x5000 + many.size()), rom_.substr(0x5000 + many.size()));
    EXPECT_EQ(r.out.substr(0, 24), "0x005000: 4800 colours, ");
}

// A run of a palette's last colours names where the palette starts; lines
// of fewer than three colours wait for --all, a line of one word is found
// once a run with the run's length, and a cut last line shorter than --min
// is not searched.
TEST_F(RomTools, PalfindNamesThePaletteStartAndLeavesPlainLinesOut)
{
    std::mt19937 random(11);
    std::string rom(0x2000, '\0');
    for (char &c : rom)
        c = static_cast<char>((random() & 0xFF) | 0x02);  // no word is black
    const std::string d = palette_words(4), cut = palette_words(5).substr(0, 10);
    std::string two(16, '\0');
    for (int i = 0; i < 8; ++i)
        two += "\x02\x22";
    const std::string black(32, '\0');
    rom.replace(0x1004, 20, with_junk(d.substr(12)));
    rom.replace(0x0800, 80, std::string(80, '\0'));
    rom.replace(0x0A00, 32, two);
    rom.replace(0x0C00, 32, black);
    rom.replace(0x0E00, 10, cut);
    write_text(dir_.file("plain.rom"), rom);
    write_text(dir_.file("plain.bin"), d + black + two + cut);

    RunResult r = run(palfind_binary(), {"plain.rom", "plain.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "plain.bin palette 00: 0x001004 colours 6-15 (palette at 0x000FF8) (unused bits set)\n");
    EXPECT_EQ(r.err, "plain.bin palette 01: too plain to search (1 colour); --all searches it\n"
                     "plain.bin palette 02: too plain to search (2 colours); --all searches it\n"
                     "plain.bin palette 03: 5 colours, fewer than --min's 8: not searched\n");

    r = run(palfind_binary(), {"--tsv", "plain.rom", "plain.bin"});
    EXPECT_EQ(r.out, "plain.bin\t0\t6\t10\t0x001004\t0x000FF8\t1\t-\n");

    r = run(palfind_binary(), {"--all", "--min=5", "plain.rom", "plain.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "plain.bin palette 00: 0x001004 colours 6-15 (palette at 0x000FF8) (unused bits set)\n"
                     "plain.bin palette 01: 0x000800 colours 0-15 (a run of 40 words)\n"
                     "plain.bin palette 01: 0x000C00 colours 0-15 (a run of 16 words)\n"
                     "plain.bin palette 02: 0x000A00 colours 0-15\n"
                     "plain.bin palette 03: 0x000E00 colours 0-4\n");
    EXPECT_EQ(r.err, "");
}

// --plain: the patch of an .smd dump, or the ROM output, made against the
// plain image, the same as from the plain image itself; without it an .ips
// applies to the dump.
TEST_F(RomTools, PlainMakesAnSmdsPatchAgainstThePlainImage)
{
    const std::string note = "palpatch: game.smd: reading an interleaved .smd dump as the plain image\n";
    for (const char *extension : {".bin", ".ips", ".bps"}) {
        const std::string ref = std::string("ref") + extension, plain = std::string("plain") + extension;
        RunResult r = run(palpatch_binary(), {"game.bin", ref, "0x1000=new.bin"});
        ASSERT_EQ(r.status, 0) << r.err;
        const RunResult p = run(palpatch_binary(), {"--plain", "game.smd", plain, "0x1000=new.bin"});
        ASSERT_EQ(p.status, 0) << p.err;
        EXPECT_EQ(p.err, note);
        EXPECT_EQ(p.out, r.out);
        EXPECT_EQ(text_of(dir_.file(plain)), text_of(dir_.file(ref))) << extension;
    }
    const RunResult r = run(palpatch_binary(), {"game.smd", "dump.ips", "0x1000=new.bin"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, note);
    EXPECT_EQ(apply_ips(interleaved(rom_), text_of(dir_.file("dump.ips"))), interleaved(text_of(dir_.file("ref.bin"))));
}

} // namespace

namespace {

// How palfind gets the ROM: a file by name, the file as standard input, or a pipe.
enum class RomPath { Name, StandardInput, Pipe };

struct LayoutCase {
    const char *name;
    RomPath path;
    bool smd;
};

void PrintTo(const LayoutCase &c, std::ostream *os) { *os << c.name; }

class PalfindBoundaries : public testing::TestWithParam<LayoutCase> {};

// 16 lines planted, one a place, across every edge the reads can have: the
// .smd blocks of 16 KiB (whose multiples are the parts read by position),
// the 64 bytes of context on either side, the chunks of a
// stream after its 512-byte header; some with unused bits set; and the
// ROM's first and last bytes. From run to run the lines move, so that each
// kind of edge sees a line at every byte from wholly before it to wholly
// after it, and the threads go from 1 to 8.
TEST_P(PalfindBoundaries, EveryLineIsFoundAtEveryEdge)
{
    constexpr std::size_t blocks = 3 * 128 + 3;  // 6 MiB and 48 KiB
    constexpr std::size_t size = blocks * SMD_BLOCK;
    std::mt19937 random(27);
    std::string background(size, '\0');
    for (char &c : background)
        c = static_cast<char>(random() & 0xFF);
    std::string lines;
    for (unsigned l = 0; l < 16; ++l)
        lines += palette_words(100 + l);
    const ScratchDir dir;
    write_text(dir.file("lines.bin"), lines);

    for (std::size_t phase = 0; phase < 12; ++phase) {
        std::string rom = background;
        std::vector<std::size_t> starts = {0};
        for (std::size_t b = 1; b < blocks; ++b)
            for (const std::size_t anchor : {b * SMD_BLOCK - 64, b * SMD_BLOCK, b * SMD_BLOCK + 448})
                starts.push_back(anchor - 32 + (starts.size() + phase) % 33);
        starts.push_back(size - 32);
        // Every line with --odd; without it, those at even offsets.
        std::vector<std::string> hits(16), even_hits(16);
        for (std::size_t n = 0; n < starts.size(); ++n) {
            const std::string words = lines.substr(32 * (n % 16), 32);
            rom.replace(starts[n], 32, n % 5 == 0 ? with_junk(words) : words);
            char hit[80];
            std::snprintf(hit, sizeof hit, "lines.bin palette %02zu: 0x%06zX colours 0-15%s\n", n % 16, starts[n],
                          n % 5 == 0 ? " (unused bits set)" : "");
            hits[n % 16] += hit;  // the starts grow, so each line's hits are in offset order
            if (starts[n] % 2 == 0)
                even_hits[n % 16] += hit;
        }
        std::string want, even_want;
        for (std::size_t l = 0; l < 16; ++l) {
            want += hits[l];
            even_want += even_hits[l];
        }

        std::string input = rom;
        if (GetParam().smd) {
            input = std::string(SMD_HEADER, '\0');
            input[8] = static_cast<char>(0xAA);
            input[9] = static_cast<char>(0xBB);
            std::string block(SMD_BLOCK, '\0');
            for (std::size_t b = 0; b < blocks; ++b) {
                smd_interleave(reinterpret_cast<const unsigned char *>(rom.data()) + b * SMD_BLOCK,
                               reinterpret_cast<unsigned char *>(&block[0]));
                input += block;
            }
        }
        write_text(dir.file("rom"), input);
        const std::string threads = std::to_string(1 + phase % 8);
        const std::string rom_name = GetParam().path == RomPath::Name ? "rom" : "-";
        for (const bool odd : {true, false}) {
            std::vector<std::string> args = {"--max=1000000", "--threads=" + threads, rom_name, "lines.bin"};
            if (odd)
                args.insert(args.begin(), "--odd");
            const RunResult r =
                GetParam().path == RomPath::Pipe
                    ? run_program_piped(palfind_binary(), args, dir.path(), Bytes(input.begin(), input.end()))
                    : run_program(palfind_binary(), args, dir.path(),
                                  GetParam().path == RomPath::StandardInput ? dir.file("rom") : "/dev/null");
            const std::string how = threads + " threads" + (odd ? ", --odd" : "");
            EXPECT_EQ(r.status, 0) << how;
            const std::string note =
                "palfind: " + rom_name + ": reading an interleaved .smd dump as the plain image\n";
            EXPECT_EQ(r.err, GetParam().smd ? note : "") << how;
            // The lines planted one after another also make blocks, listed first: the hits are held here.
            std::string hits_only = r.out;
            for (std::size_t at; (at = hits_only.find(" palettes ")) != std::string::npos;) {
                const std::size_t start = hits_only.rfind('\n', at);
                const std::size_t from = start == std::string::npos ? 0 : start + 1;
                hits_only.erase(from, hits_only.find('\n', at) + 1 - from);
            }
            EXPECT_EQ(hits_only, odd ? want : even_want) << how;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, PalfindBoundaries,
                         testing::Values(LayoutCase{"PlainByName", RomPath::Name, false},
                                         LayoutCase{"SmdByName", RomPath::Name, true},
                                         LayoutCase{"PlainAsStandardInput", RomPath::StandardInput, false},
                                         LayoutCase{"SmdAsStandardInput", RomPath::StandardInput, true},
                                         LayoutCase{"PlainPiped", RomPath::Pipe, false},
                                         LayoutCase{"SmdPiped", RomPath::Pipe, true}),
                         [](const testing::TestParamInfo<LayoutCase> &info) { return info.param.name; });

} // namespace
