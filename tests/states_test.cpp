// Save states: fixtures of each kind made here from the layouts the
// emulators write, the 64 words planted in them read back, and hostile
// fixtures of each kind refused with a message.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cctype>
#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "states.h"

namespace {

// 64 words through every component value, with junk in the unused bits.
std::vector<unsigned> planted_words()
{
    std::vector<unsigned> words;
    // i = 1 gives 0x000E. i = 3 gives 0x002A, and as a multiple of 3 it also gets 0xF001, so
    // 0xF02B is planted and 0x002A must come back.
    for (unsigned i = 0; i < 64; ++i)
        words.push_back(((i * 7) & 0x1FFU) * 2U % 0x1000U | (i % 3 == 0 ? 0xF001U : 0));
    return words;
}

// Three bits a component, each above an unused bit: red in bits 1 to 3, green in 5 to 7, blue in 9
// to 11.
unsigned masked(unsigned word) { return word & 0x0EEEU; }

// The braces make a string of exactly two characters, so a zero byte is kept and does not end it.
std::string le16(unsigned v) { return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; }
std::string be16(unsigned v) { return {static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)}; }
// Low half first, each half low byte first: 0x22478 becomes 78 24 02 00.
std::string le32(unsigned long v) { return le16(v & 0xFFFF) + le16((v >> 16) & 0xFFFF); }
std::string be32(unsigned long v) { return be16((v >> 16) & 0xFFFF) + be16(v & 0xFFFF); }

// Work RAM as the 68000 sees it: the byte at each address a known one.
std::string work_ram()
{
    // The bytes run 0, 13, 26 and so on, cut to 8 bits. Neighbours differ, so a reader that swaps
    // the bytes of a word is caught.
    std::string ram(0x10000, '\0');
    for (std::size_t i = 0; i < ram.size(); ++i)
        ram[i] = static_cast<char>(i * 13);
    return ram;
}

std::string gst(std::size_t size = 0x22478)
{
    // The filler is not zero, so a palette read from the wrong place gives 0x0A4A rather than a
    // plausible black.
    std::string s(size, '\x5A');
    s.replace(0, 5, "GST\x40\xE0", 5);
    const std::vector<unsigned> words = planted_words();
    // Words that do not fit whole are left out. The last one ends at 0x191, so a size of 0x192
    // holds all 64, 0x191 holds 63 and 200 holds none.
    for (std::size_t i = 0; i < 64 && 0x112 + 2 * i + 1 < size; ++i)
        s.replace(0x112 + 2 * i, 2, le16(words[i]));
    // RAM is put in whole or not at all; gst(0x192) is the state without any that later tests
    // need.
    if (size >= 0x2478 + 0x10000)
        s.replace(0x2478, 0x10000, work_ram());
    return s;
}

// Genesis Plus GX: 9 bits a colour, bbb ggg rrr, low byte first.
std::string gpgx(std::size_t size = 0x30000, const std::vector<unsigned> &words = planted_words())
{
    std::string s(size, '\0');
    s.replace(0, 16, "GENPLUS-GX 1.7.6", 16);
    // Work RAM after the version, in words low byte first.
    const std::string ram = work_ram();
    // `i ^ 1` swaps the two bytes of each word: the console's byte 0 lands at 17 in the file and
    // its byte 1 at 16. The reader has to swap them back.
    for (std::size_t i = 0; i < ram.size() && 16 + i < size; ++i)
        s[16 + (i ^ 1)] = ram[i];
    for (std::size_t i = 0; i < 64; ++i) {
        const unsigned w = masked(words[i]);
        // Closes the gaps between the components: red goes to bits 0 to 2, green to 3 to 5, blue
        // to 6 to 8. 0x0EEE packs to 0x1FF, and 0x002A, red 5 and green 1, to 0x00D.
        const unsigned packed = ((w >> 1) & 7U) | ((w >> 5) & 7U) << 3 | ((w >> 9) & 7U) << 6;
        // The last word takes the bytes 0x224A3 and 0x224A4, so 0x224A5 is the smallest size with
        // all 64. The offset is odd, so the words are not aligned.
        if (0x22425 + 2 * i + 1 < size)
            s.replace(0x22425 + 2 * i, 2, le16(packed));
    }
    return s;
}

// Six bytes come before the data, and no padding follows it: the next section starts right at the
// end of the stated length.
std::string section(unsigned id, const std::string &data) { return be16(id) + be32(data.size()) + data; }

// BlastEm: sections of an id and a length; the video one holds a version
// byte (none in version 0), the VRAM size in KiB, VRAM, then the palette;
// the main RAM one (10) its size in KiB, then the words high byte first.
std::string blastem(int version, unsigned vram_kib = 64, bool ram = true)
{
    // Version 0 writes no byte at all, so the section then starts with the VRAM size and its
    // palette lies one byte earlier.
    std::string video = version > 0 ? std::string(1, static_cast<char>(version)) : "";
    video += static_cast<char>(vram_kib);
    // The palette follows the VRAM, so its place depends on the size byte: with 8 KiB it comes 56
    // KiB earlier than with 64. A fixed offset would fail the small VRAM case.
    video += std::string(vram_kib * 1024, '\x33');
    for (const unsigned w : planted_words())
        video += be16(w);
    // With these bytes after it, the palette cannot be found by counting back from the section's
    // end.
    video += std::string(40, '\x77');  // what follows the palette
    // Section 1 stands before the video one, so a reader must walk the lengths to reach it. The
    // odd 8193 bytes of section 11 check that nothing is rounded up. `ram` false leaves out
    // section 10, for the state that has no work RAM.
    return std::string("BLSTSZ\x01\x07", 8) + section(1, std::string(100, '\x11')) + section(3, video) +
           (ram ? section(10, "\x40" + work_ram()) : "") + section(11, std::string(8193, '\x08'));
}

std::string block(const std::string &tag, const std::string &data)
{
    // Data is filled up to a multiple of 8 but the stated length is the bare one: "replay" says 6
    // and takes 8. The outer `% 8` keeps data that already fits from getting 8 bytes more.
    std::string padded = data + std::string((8 - data.size() % 8) % 8, '\0');
    return tag + le32(data.size()) + padded;
}

std::string rastate(const std::string &state)
{
    // The RPLY block comes first and is padded, so the MEM block is found only by a reader that
    // rounds lengths up to 8 as it steps over blocks.
    return std::string("RASTATE\x01", 8) + block("RPLY", "replay") + block("MEM ", state) + block("END ", "");
}

std::string deflated(const std::string &data)
{
    // compressBound gives the most room the stream could need; compress then puts the true length
    // in `size`, and the string is cut to it. Empty data still gives a stream of some bytes, which
    // the empty chunk case uses.
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    compress(reinterpret_cast<Bytef *>(&out[0]), &size, reinterpret_cast<const Bytef *>(data.data()),
             static_cast<uLong>(data.size()));
    out.resize(size);
    return out;
}

// RZIP: a chunk size, a total size, then chunks of a size and a zlib stream.
std::string rzip(const std::string &state, std::size_t chunk = 0x10000, std::uint64_t total_told = 0)
{
    // The header is 20 bytes: 8 of magic, 4 of chunk size, 8 of total. So the first chunk's length
    // is at 20, the 0x14 of the messages, and its stream at 24.
    std::string out = std::string("#RZIPv\x01#", 8) + le32(chunk);
    // 0 stands for the real size, so this cannot state a total of 0; rzip_header can.
    const std::uint64_t total = total_told != 0 ? total_told : state.size();
    out += le32(total & 0xFFFFFFFFU) + le32(total >> 32);
    // The last chunk may be shorter, as substr stops at the end: gst() in chunks of 0x10000 gives
    // two full ones and one of 0x2478 bytes.
    for (std::size_t at = 0; at < state.size(); at += chunk) {
        const std::string z = deflated(state.substr(at, chunk));
        out += le32(z.size()) + z;
    }
    return out;
}

// `kind` names the state inside, whatever wraps it: a compressed Gens state is still "a GST save
// state".
struct ReadCase {
    const char *name;
    std::string bytes;
    const char *kind;
};

// Prints the name in place of the bytes, which run to some 200,000 in the larger fixtures.
void PrintTo(const ReadCase &c, std::ostream *os) { *os << c.name; }

class StateKinds : public ::testing::TestWithParam<ReadCase> {};

TEST_P(StateKinds, GiveThePlantedWords)
{
    const ReadCase c = GetParam();
    StateContents contents;
    std::string problem;
    // Stops here on failure, as the contents mean nothing after a read that was refused.
    ASSERT_TRUE(state_read(c.bytes, contents, problem)) << problem;
    EXPECT_STREQ(contents.kind, c.kind);
    const std::vector<unsigned> words = planted_words();
    // Palette memory holds the colour bits alone, whatever the file keeps beside them.
    for (std::size_t i = 0; i < 64; ++i)
        EXPECT_EQ(md_raw_word(contents.colours[i]), masked(words[i])) << "colour " << i;
}

// gst(0x192) and gpgx(0x224A5) are the smallest sizes that pass; HostileStates has both one byte
// shorter. In the same way four wrappers are read here and five refused there. The calls nest from
// the outside in: rastate(rzip(x)) is a RetroArch file with a compressed state in it.
INSTANTIATE_TEST_SUITE_P(
    Cases, StateKinds,
    ::testing::Values(ReadCase{"gens", gst(), "a GST save state"},
                      ReadCase{"gens_palettes_only", gst(0x192), "a GST save state"},
                      ReadCase{"genesis_plus_gx", gpgx(), "a Genesis Plus GX save state"},
                      ReadCase{"genesis_plus_gx_palettes_only", gpgx(0x224A5), "a Genesis Plus GX save state"},
                      ReadCase{"blastem_version_0", blastem(0), "a BlastEm save state"},
                      ReadCase{"blastem_version_2", blastem(2), "a BlastEm save state"},
                      ReadCase{"blastem_version_1_small_vram", blastem(1, 8), "a BlastEm save state"},
                      ReadCase{"retroarch_around_gens", rastate(gst()), "a GST save state"},
                      ReadCase{"compressed_gens", rzip(gst()), "a GST save state"},
                      ReadCase{"retroarch_around_compressed_blastem", rastate(rzip(blastem(1))), "a BlastEm save state"},
                      ReadCase{"compressed_retroarch_around_genesis_plus_gx", rzip(rastate(gpgx()), 0x8000),
                               "a Genesis Plus GX save state"},
                      // RetroArch's own chunk size: each chunk inflates in more than one block.
                      ReadCase{"compressed_in_chunks_of_128_kib", rzip(gst(), 0x20000), "a GST save state"},
                      ReadCase{"four_wrappers", rastate(rzip(rastate(rzip(gst())))), "a GST save state"}),
    [](const ::testing::TestParamInfo<ReadCase> &info) { return std::string(info.param.name); });

// Every level of each component, blue's upper four included: they need the
// ninth bit, in the packed word's high byte.
TEST(GenesisPlusGx, GivesEveryLevelOfEachComponent)
{
    std::vector<unsigned> words;
    // Blue rises every eighth word, green with each word, and red runs three levels ahead of
    // green, so swapping the two shows up. i = 63 gives blue 7, green 7 and red 2: 0x0EE4. Blue 4
    // packs to 0x100, which is lost if just the low byte is read.
    for (unsigned i = 0; i < 64; ++i)
        words.push_back((i / 8) << 9 | (i % 8) << 5 | ((i + 3) % 8) << 1);
    StateContents contents;
    std::string problem;
    ASSERT_TRUE(state_read(gpgx(0x30000, words), contents, problem)) << problem;
    for (std::size_t i = 0; i < 64; ++i)
        EXPECT_EQ(md_raw_word(contents.colours[i]), words[i]) << "colour " << i;
}

// The version's last character is a digit, '0' to '9'; nothing else is
// taken for the emulator's state.
TEST(GenesisPlusGx, IsToldByTheDigitOfItsVersion)
{
    for (const char digit : {'0', '5', '9'}) {
        std::string state = gpgx();
        // Byte 15 is the last of the 16 characters of "GENPLUS-GX 1.7.6".
        state[15] = digit;
        const StateKindInfo *kind = state_kind_of(state);
        ASSERT_NE(kind, nullptr) << digit;
        EXPECT_STREQ(kind->name, "a Genesis Plus GX save state") << digit;
    }
    // '/' and ':' are the characters just before '0' and just after '9' in ASCII, so a range one
    // too wide at either end is caught.
    for (const char other : {'/', ':', 'x', ' '}) {
        std::string state = gpgx();
        state[15] = other;
        EXPECT_EQ(state_kind_of(state), nullptr) << other;
    }
}

// The header a kind's row gives for help and README, "BLSTSZ 01 07 at 0":
// words of text (a space between two of them), bytes in hex, and perhaps
// "and a digit".
std::string header_told(const std::string &told_by)
{
    // Cuts at the last " at 0"; a text without it is taken whole, since rfind then gives npos.
    std::string words = told_by.substr(0, told_by.rfind(" at 0"));
    const std::string digit = " and a digit";
    // The sizes are compared first because the subtraction is unsigned: with a shorter text it
    // would wrap round and compare would throw.
    const bool then_a_digit =
        words.size() > digit.size() && words.compare(words.size() - digit.size(), digit.size(), digit) == 0;
    if (then_a_digit)
        words.resize(words.size() - digit.size());
    std::string header;
    // A space belongs to the header only between two words of text. So "BLSTSZ 01 07" gives 8
    // bytes with no space in them, while the one inside "GENPLUS-GX 1.7." is kept.
    bool after_text = false;
    std::istringstream in(words);
    for (std::string word; in >> word;) {
        // Two hex digits are taken for a byte; "PK" stays text, as K is no hex digit. A two-letter
        // word of text made of hex digits alone would be misread here.
        const bool byte = word.size() == 2 && std::isxdigit(static_cast<unsigned char>(word[0])) &&
                          std::isxdigit(static_cast<unsigned char>(word[1]));
        if (byte)
            header += static_cast<char>(std::stoi(word, nullptr, 16));
        else
            header += (after_text ? " " : "") + word;
        after_text = !byte;
    }
    // Any digit would do for the 7.
    return then_a_digit ? header + "7" : header;
}

// Each kind is told by the whole header its row names, and by no less of it.
TEST(StateKindTable, EachKindIsToldByTheHeaderItsRowGives)
{
    // Taken by reference: the checks below compare addresses, and a copy of the row would never
    // match the pointer state_kind_of returns.
    for (const StateKindInfo &kind : state_kinds()) {
        const std::string header = header_told(kind.told_by);
        // Guards against a row parsed to next to nothing, for which the loop over the header's
        // bytes would prove little or nothing.
        ASSERT_GE(header.size(), 3U) << kind.told_by;
        const std::string state = header + std::string(64, 'x');
        EXPECT_EQ(state_kind_of(state), &kind) << kind.told_by;
        for (std::size_t i = 0; i < header.size(); ++i) {
            std::string changed = state;
            // XOR with a value other than zero always changes the byte. It also turns the '7' put
            // in for a digit into 0x16, which is no digit.
            changed[i] = static_cast<char>(changed[i] ^ 0x21);
            // Either no kind or another one will do: what matters is that this row no longer
            // claims the state.
            EXPECT_NE(state_kind_of(changed), &kind) << kind.told_by << ", its byte " << i << " changed";
        }
    }
}

// A read gives what the state holds alone, nothing of a state read before.
TEST(StateKindTable, AReadKeepsNothingOfTheOneBefore)
{
    StateContents contents;
    std::string problem;
    ASSERT_TRUE(state_read(gst(), contents, problem)) << problem;
    // Without work RAM from the first read, the last check would pass and prove nothing.
    ASSERT_FALSE(contents.ram.empty());
    ASSERT_TRUE(state_read(gst(0x192), contents, problem)) << problem;
    EXPECT_TRUE(contents.ram.empty()) << "the work RAM of the state before";
}

// Help lists the kinds that are read, a line each, then those named and refused.
TEST(StateKindTable, HelpListsTheReadKindsThenTheRefused)
{
    const std::string help = state_kinds_help();
    // The newline is part of the search, so the heading must begin a line.
    const std::size_t refused = help.find("\nnamed and refused:");
    ASSERT_NE(refused, std::string::npos) << help;
    for (const StateKindInfo &kind : state_kinds()) {
        const std::size_t at = help.find(kind.emulators);
        ASSERT_NE(at, std::string::npos) << kind.emulators;
        // A null `refusal` marks a kind that is read; the others carry the reason they are not.
        if (kind.refusal == nullptr) {
            EXPECT_LT(at, refused) << kind.emulators;
            // The three characters before the name must be a newline and two spaces, so a read
            // kind starts its own line and cannot be the very first text of the help. The refused
            // kinds may share lines.
            EXPECT_EQ(help.compare(at - 3, 3, "\n  "), 0) << kind.emulators << ": a line of its own";
        } else {
            EXPECT_GT(at, refused) << kind.emulators;
        }
    }
    EXPECT_EQ(help.back(), '.');
}

class StatesWithRam : public ::testing::TestWithParam<ReadCase> {};

// --ram --offset=0xFFFB00 --count=1: 16 words from RAM offset 0xFB00, as the 68000 reads them.
TEST_P(StatesWithRam, GiveTheirWorkRamAsTheConsoleHoldsIt)
{
    const ReadCase c = GetParam();
    StateContents contents;
    std::string problem;
    ASSERT_TRUE(state_read(c.bytes, contents, problem)) << problem;
    // The same bytes are expected from each kind, also from Genesis Plus GX, whose file holds the
    // bytes of every word swapped.
    EXPECT_EQ(contents.ram, work_ram());

    MdInput input;
    input.offset = 0xFFFB00;
    // The count is in palettes of 16 colours, not in words.
    input.count = 1;
    // Static, so it lives on from one case to the next; finding exactly 16 colours also shows that
    // a read does not add to those before it.
    static MdPalettes palettes;
    ASSERT_TRUE(state_md_palettes(c.bytes, true, input, palettes, problem)) << problem;
    ASSERT_EQ(palettes.colours.size(), 16U);
    // Cut to 8 bits the two bytes are 0 and 13, so the word is 0x000D. As a colour it is 0x000C,
    // since bit 0 is unused, but the raw word keeps that bit.
    const unsigned high = static_cast<unsigned char>(0xFB00 * 13), low = static_cast<unsigned char>(0xFB01 * 13);
    EXPECT_EQ(md_word(palettes.colours[0]), masked(high << 8 | low));
    EXPECT_EQ(md_raw_word(palettes.colours[0]), high << 8 | low) << "a word of RAM is read whole";
}

// The prefix makes this suite "Kinds/StatesWithRam", apart from the plain "StatesWithRam" of the
// TESTs below, which use no parameter.
INSTANTIATE_TEST_SUITE_P(
    Kinds, StatesWithRam,
    ::testing::Values(ReadCase{"gens", gst(), "a GST save state"},
                      ReadCase{"genesis_plus_gx", gpgx(), "a Genesis Plus GX save state"},
                      ReadCase{"blastem", blastem(1), "a BlastEm save state"},
                      ReadCase{"retroarch_around_blastem", rastate(blastem(2)), "a BlastEm save state"},
                      ReadCase{"compressed_retroarch_around_genesis_plus_gx", rzip(rastate(gpgx()), 0x8000),
                               "a Genesis Plus GX save state"}),
    [](const ::testing::TestParamInfo<ReadCase> &info) { return std::string(info.param.name); });

// A console address counts from RAM's start at 0xFF0000 itself; below it an
// offset is one into RAM, here past its end.
TEST(StatesWithRam, ConsoleAddressesStartAtFF0000)
{
    static MdPalettes palettes;
    std::string problem;
    MdInput input;
    input.offset = 0xFF0000;
    input.count = 1;
    ASSERT_TRUE(state_md_palettes(gst(), true, input, palettes, problem)) << problem;
    ASSERT_EQ(palettes.colours.size(), 16U);
    EXPECT_EQ(md_raw_word(palettes.colours[0]), 0x000DU) << "RAM's first word: the bytes 0 and 13";
    // 30 * 13 is 390 and 31 * 13 is 403, in 8 bits 0x86 and 0x93, so the last of the 16 words is
    // 0x8693.
    EXPECT_EQ(md_raw_word(palettes.colours[15]), static_cast<unsigned char>(30 * 13) << 8 | static_cast<unsigned char>(31 * 13));

    // The read itself succeeds and gives no colours; the palettes still held 16 from the read
    // above, so this also shows they are cleared. It is the program that makes an error of an
    // empty result.
    input.offset = 0xFEFFFE;
    ASSERT_TRUE(state_md_palettes(gst(), true, input, palettes, problem)) << problem;
    EXPECT_TRUE(palettes.colours.empty()) << "0xFEFFFE is no console address of work RAM";
}

TEST(StatesWithRam, AStateWithoutItIsNamed)
{
    MdInput input;
    static MdPalettes palettes;
    std::string problem;
    // Fills the palettes from the state's own colours first, so that the last check has something
    // to see removed.
    ASSERT_TRUE(state_md_palettes(gst(), false, input, palettes, problem)) << problem;
    // The state is whole but has no section 10. Its palettes could be read, so it is the request
    // for RAM that fails.
    ASSERT_FALSE(state_md_palettes(blastem(1, 64, false), true, input, palettes, problem));
    EXPECT_EQ(problem, "a BlastEm save state that holds no work RAM for --ram to read");
    EXPECT_TRUE(palettes.colours.empty()) << "a failed read gives no colours, nor those of the read before";
}

// `problem` is the full message, without the program and file names that the programs put in
// front.
struct HostileCase {
    const char *name;
    std::string bytes;
    std::string problem;
};

void PrintTo(const HostileCase &c, std::ostream *os) { *os << c.name; }

class HostileStates : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileStates, AreRefusedWithAMessage)
{
    const HostileCase c = GetParam();
    StateContents contents;
    std::string problem;
    EXPECT_FALSE(state_read(c.bytes, contents, problem));
    EXPECT_EQ(problem, c.problem);
}

std::string rzip_with_a_lying_chunk()
{
    std::string r = rzip(gst(0x200));
    // Overwrites the first chunk's length, 4 bytes at 20. Added to the chunk's start at 24 it goes
    // past the largest signed 32-bit number, so a bounds check done in such numbers would
    // overflow.
    r.replace(20, 4, le32(0x7FFFFFF0));
    return r;
}

std::string rzip_inflating_past_its_chunk()
{
    // Chunks are said to be 256 bytes, but the one stream holds 512.
    std::string r = std::string("#RZIPv\x01#", 8) + le32(256) + le32(512) + le32(0);
    // The stated total is 512 as well, so the stream stays within it and the chunk size is the one
    // limit broken.
    const std::string z = deflated(gst(512));
    return r + le32(z.size()) + z;
}

// A RetroArch chunk of 128 KiB whose stream holds a byte more: found in its third block.
std::string rzip_inflating_one_past_128_kib()
{
    const std::string state = gst();
    // 0x20001 bytes are fewer than the stated total of 140408, so here too it is the chunk's limit
    // that must stop it.
    const std::string z = deflated(state.substr(0, 0x20001));
    return std::string("#RZIPv\x01#", 8) + le32(0x20000) + le32(state.size()) + le32(0) + le32(z.size()) + z;
}

std::string rzip_header(std::uint64_t total)
{
    // The 20-byte header with no chunk after it. With a total of 0 that is a complete file of an
    // empty state, which is then refused as no known kind, not as cut short.
    return std::string("#RZIPv\x01#", 8) + le32(0x20000) + le32(total & 0xFFFFFFFFU) + le32(total >> 32);
}

// A chunk that claims one byte more than the file holds after it.
std::string rzip_chunk_one_byte_past()
{
    std::string r = rzip(gst(0x200));
    // One chunk holds all 0x200 bytes, so what follows offset 24 is its stream: size - 24 is the
    // true length, and one more is the smallest lie.
    r.replace(20, 4, le32(r.size() - 24 + 1));
    return r;
}

std::string rzip_with_garbage()
{
    // The lengths all agree, 4 bytes for "junk", so the bounds checks pass and inflating is what
    // fails.
    return std::string("#RZIPv\x01#", 8) + le32(256) + le32(256) + le32(0) + le32(4) + "junk";
}

// The offsets in the messages add up from the layouts. The video section at 0x8 has 6 bytes of id
// and length, a version and a size byte, 0x10000 of VRAM and 0x80 of palette: it ends at 0x10090,
// or 0x1008F in version 0, which has no version byte. The 64 MiB limit is 67108864: a total of
// just that passes the limit and fails as cut short, one more is refused for its size, and 2^32 +
// 5 shows the high half of the total is read.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostileStates,
    ::testing::Values(
        HostileCase{"gens_cut_short", gst(200), "a GST save state cut short: its palettes end at 0x192, the file has 200 bytes"},
        HostileCase{"gens_one_byte_short", gst(0x191),
                    "a GST save state cut short: its palettes end at 0x192, the file has 401 bytes"},
        HostileCase{"genesis_plus_gx_one_byte_short", gpgx(0x224A4),
                    "a Genesis Plus GX save state too short for a Mega Drive's palettes, which end at 0x224A5 (140452 "
                    "bytes): cut short, or of a Master System or Game Gear, whose palette lies elsewhere in another "
                    "layout, and is not read"},
        HostileCase{"genesis_plus_gx_cut_or_of_another_machine", gpgx(0x20000),
                    "a Genesis Plus GX save state too short for a Mega Drive's palettes, which end at 0x224A5 (131072 "
                    "bytes): cut short, or of a Master System or Game Gear, whose palette lies elsewhere in another "
                    "layout, and is not read"},
        HostileCase{"blastem_section_that_lies", std::string("BLSTSZ\x01\x07", 8) + be16(1) + be32(1U << 30),
                    "a BlastEm save state whose section 1 at 0x8 claims 1073741824 bytes, past the end of the file (14 "
                    "bytes)"},
        HostileCase{"blastem_video_cut", std::string("BLSTSZ\x01\x07", 8) + section(3, std::string("\x02\x40", 2) + "ab"),
                    "a BlastEm save state whose video section at 0x8 ends before its palettes, at 0x10090"},
        HostileCase{"blastem_palettes_cut",
                    std::string("BLSTSZ\x01\x07", 8) + section(3, "\x02\x40" + std::string(0x10000 + 100, '\x33')),
                    "a BlastEm save state whose video section at 0x8 ends before its palettes, at 0x10090"},
        HostileCase{"blastem_without_video", std::string("BLSTSZ\x01\x07", 8) + section(1, "x"),
                    "a BlastEm save state with no video section (3)"},
        HostileCase{"retroarch_block_that_lies", std::string("RASTATE\x01", 8) + "MEM " + le32(1000) + "GST",
                    "a RetroArch save state whose block 'MEM ' at 0x8 claims 1000 bytes, past the end of the file"},
        HostileCase{"retroarch_tag_of_control_bytes", std::string("RASTATE\x01", 8) + std::string("\0\x1B[2", 4) + le32(99),
                    "a RetroArch save state whose block '\\x00\\x1B[2' at 0x8 claims 99 bytes, past the end of the file"},
        HostileCase{"retroarch_state_past_its_end", std::string("RASTATE\x01", 8) + block("END ", "") + block("MEM ", gst()),
                    "a RetroArch save state with no emulator state (MEM block)"},
        HostileCase{"retroarch_without_a_state", std::string("RASTATE\x01", 8) + block("END ", ""),
                    "a RetroArch save state with no emulator state (MEM block)"},
        HostileCase{"compressed_total_over_64_mib", rzip(gst(), 0x10000, (64ULL << 20) + 1),
                    "a RetroArch compressed state that states 67108865 bytes, over the 67108864 a state may have"},
        HostileCase{"compressed_total_past_32_bits", rzip(gst(), 0x10000, (1ULL << 32) + 5),
                    "a RetroArch compressed state that states 4294967301 bytes, over the 67108864 a state may have"},
        HostileCase{"compressed_chunk_one_byte_past", rzip_chunk_one_byte_past(),
                    "a RetroArch compressed state whose chunk at 0x14 claims " + std::to_string(rzip(gst(0x200)).size() - 23) +
                        " bytes, past the end of the file"},
        HostileCase{"compressed_chunk_that_lies", rzip_with_a_lying_chunk(),
                    "a RetroArch compressed state whose chunk at 0x14 claims 2147483632 bytes, past the end of the file"},
        HostileCase{"compressed_chunk_past_its_size", rzip_inflating_past_its_chunk(),
                    "a RetroArch compressed state whose chunk at 0x14 inflates past its stated size"},
        HostileCase{"compressed_garbage", rzip_with_garbage(),
                    "a RetroArch compressed state whose chunk at 0x14 is not a whole zlib stream"},
        HostileCase{"compressed_cut", rzip(gst()).substr(0, 24),
                    "a RetroArch compressed state whose chunk at 0x14 claims " +
                        std::to_string(deflated(gst().substr(0, 0x10000)).size()) + " bytes, past the end of the file"},
        HostileCase{"compressed_chunk_one_past_128_kib", rzip_inflating_one_past_128_kib(),
                    "a RetroArch compressed state whose chunk at 0x14 inflates past its stated size"},
        HostileCase{"compressed_header_cut", rzip_header(0).substr(0, 19),
                    "a RetroArch compressed state cut inside its header"},
        HostileCase{"compressed_header_of_nothing", rzip_header(0), "a wrapped state of no kind this tool knows"},
        HostileCase{"compressed_header_alone", rzip_header(0x22478),
                    "a RetroArch compressed state cut short: 0 of its 140408 bytes are there"},
        HostileCase{"compressed_chunk_size_cut", rzip_header(0x22478) + "\x10\x00\x00",
                    "a RetroArch compressed state cut short: 0 of its 140408 bytes are there"},
        HostileCase{"compressed_empty_chunk", rzip_header(0x22478) + le32(deflated("").size()) + deflated(""),
                    "a RetroArch compressed state with an empty chunk at 0x14"},
        HostileCase{"compressed_total_at_64_mib_cut", rzip(gst(), 0x10000, 64ULL << 20),
                    "a RetroArch compressed state cut short: 140408 of its 67108864 bytes are there"},
        HostileCase{"blastem_video_empty", std::string("BLSTSZ\x01\x07", 8) + section(3, ""),
                    "a BlastEm save state whose video section at 0x8 is too short"},
        HostileCase{"blastem_video_version_alone", std::string("BLSTSZ\x01\x07", 8) + section(3, "\x02"),
                    "a BlastEm save state whose video section at 0x8 is too short"},
        // A first byte of 64 is version 0's VRAM size, not a version.
        HostileCase{"blastem_video_of_version_0_cut", std::string("BLSTSZ\x01\x07", 8) + section(3, "\x40"),
                    "a BlastEm save state whose video section at 0x8 ends before its palettes, at 0x1008F"},
        HostileCase{"five_wrappers", rzip(rastate(rzip(rastate(rzip(gst()))))), "a state wrapped more than 4 times"},
        HostileCase{"wrapped_nothing_known", rastate("hello"), "a wrapped state of no kind this tool knows"},
        HostileCase{"ares", "BST1" + std::string(100, '\0'),
                    "an ares save state; its layout changes with every release, so its palettes cannot be read"},
        HostileCase{"jgenesis", "jgenstate" + std::string(10, '\0'),
                    "a jgenesis save state; a compressed serialisation tied to one version, so its palettes cannot be "
                    "read"},
        HostileCase{"clownmdemu", std::string("CMDEFSS\0", 8) + "x",
                    "a clownmdemu save state; a raw copy of the emulator's memory, tied to one build, so its palettes "
                    "cannot be read"},
        HostileCase{"zip", std::string("PK\x03\x04", 4) + "x",
                    "a ZIP archive, as Exodus and Gens/GS II save their states; an archive of its own, with no stable "
                    "palette member to rely on, so its palettes cannot be read"},
        HostileCase{"no_state", "plain words", "not a save state of a kind this tool knows"}),
    [](const ::testing::TestParamInfo<HostileCase> &info) { return std::string(info.param.name); });

} // namespace
