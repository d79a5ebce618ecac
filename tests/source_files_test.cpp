// Palette files as other tools leave them, through palconv: assembly and C
// source under every name they go by, their readers' corners, and .pal
// files of several palettes told apart by all their content.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

std::string palconv_binary() { return PALCONV_BINARY; }
std::string text_of(const std::string &path)
{
    // Building the string from a pair of iterators keeps zero bytes, which palette words such as
    // 0x000E contain, so a comparison covers the whole file.
    const Bytes bytes = read_bytes(path);
    return std::string(bytes.begin(), bytes.end());
}
void write_text(const std::string &path, const std::string &text) { write_bytes(path, Bytes(text.begin(), text.end())); }

// Each word goes high byte first: 0x0E0A becomes the bytes 0E 0A. Bits above the sixteenth are
// lost in the casts, so callers pass words of at most 0xFFFF.
std::string words_text(const std::vector<unsigned> &words)
{
    std::string text;
    for (const unsigned w : words)
        text += std::string{static_cast<char>(w >> 8), static_cast<char>(w & 0xFF)};
    return text;
}

// md -> source -> md gives the same bytes, bits outside the colours too,
// under each name of each source row.
TEST(SourceFiles, GoThereAndBackUnderEveryName)
{
    ScratchDir dir;
    std::vector<unsigned> words;
    // Every fourth word keeps all its bits, the rest only those in 0x0EEE. For i = 4 the sum is
    // 0x0918 + 0x0E0A = 0x1722, kept whole with bits outside the mask; for i = 5 it is 0x2772, cut
    // to 0x0662.
    for (unsigned i = 0; i < 40; ++i)
        words.push_back((i * 0x0246U + 0x0E0AU * (i % 3)) & (i % 4 == 0 ? 0xFFFFU : 0x0EEEU));
    const std::string md = words_text(words);
    write_text(dir.file("in.bin"), md);
    // Every round writes the same back.bin, so the status asserts end the test before a failed run
    // could be compared with the file left by the previous name.
    for (const char *extension : {".asm", ".s", ".i", ".68k", ".c", ".h"}) {
        const std::string source = std::string("pal") + extension;
        RunResult r = run_program(palconv_binary(), {"in.bin", source}, dir.path());
        ASSERT_EQ(r.status, 0) << source << ": " << r.err;
        r = run_program(palconv_binary(), {source, "back.bin"}, dir.path());
        ASSERT_EQ(r.status, 0) << source << ": " << r.err;
        EXPECT_EQ(text_of(dir.file("back.bin")), md) << source;
    }
}

// An empty err marks a case that must succeed; otherwise err is the complete expected error output
// and words goes unused. The name also becomes part of the test's name, so it must be unique and
// hold only letters, digits and underscores.
struct SourceCase {
    const char *name;
    const char *file;
    std::string text;
    std::vector<unsigned> words;  // read, when err is ""
    std::string err;
};

// GoogleTest finds this overload by argument type and shows the case's name in place of a dump of
// the struct.
void PrintTo(const SourceCase &c, std::ostream *os) { *os << c.name; }

class SourceCorners : public ::testing::TestWithParam<SourceCase> {};

TEST_P(SourceCorners, AreReadAsTheirAssemblerOrCompilerWould)
{
    const SourceCase &c = GetParam();
    ScratchDir dir;
    write_text(dir.file(c.file), c.text);
    const RunResult r = run_program(palconv_binary(), {c.file, "out.bin"}, dir.path());
    // Compared in both branches, so a successful read must also print nothing to the error stream.
    EXPECT_EQ(r.err, c.err);
    if (c.err.empty()) {
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(text_of(dir.file("out.bin")), words_text(c.words));
    } else {
        EXPECT_EQ(r.status, 1);
    }
}

// Limits apply to the value, not the digit count: $00000000E has nine digits and is 14, while
// $10000000E must be refused although its low 32 bits are also 14. 3584, %111000000000, @7000 and
// C's 07000 are all 0x0E00. In the first case the literal is split after \xBF because the d and c
// of dc.w are hex digits and would join the escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, SourceCorners,
    ::testing::Values(
        SourceCase{"asm_numbers_labels_and_other_lines", "pal.s",
                   "\xEF\xBB\xBF" "dc.w $0CCC\n; Palette of the title\nTitle_Pal:\n\tdc.w 3584, $0000000E\t; decimal, 8 digits\n"
                   "\tmove.w\t#$0EEE,d0\n\tdc.w\t$FFFF\n.loop:\tdc.w $0E0E ; after a label\nEnd\tdc.w $00e0\n\teven\n",
                   {0x0CCC, 0x0E00, 0x000E, 0xFFFF, 0x0E0E, 0x00E0}, ""},
        SourceCase{"asm_word_of_more_than_16_bits", "pal.68k", "\tdc.w $0001000E\n", {},
                   "palconv: pal.68k:1: '$0001000E' is more than a 16-bit word\n"},
        SourceCase{"asm_every_base_and_leading_zeros", "pal.i", "\tdc.w $00000000E, %111000000000, @7000, 0X00E0\n",
                   {0x000E, 0x0E00, 0x0E00, 0x00E0}, ""},
        SourceCase{"asm_past_32_bits", "pal.i", "\tdc.w $10000000E\n", {},
                   "palconv: pal.i:1: '$10000000E' is more than a 16-bit word\n"},
        SourceCase{"c_suffixes_and_comments", "pal.h",
                   "\xEF\xBB\xBF// Palette of the title\n/* { 7 } */ const u16 pal[4] = { 3584L, 0x0000000Eul, /* mid */\n"
                   "  0xFFFFu, // the last\n  0X0e0eLL };\n",
                   {0x0E00, 0x000E, 0xFFFF, 0x0E0E}, ""},
        SourceCase{"c_octal_after_a_leading_zero", "pal.c", "u16 p[] = { 010, 07000, 0, 0x0E };\n",
                   {0x0008, 0x0E00, 0x0000, 0x000E}, ""},
        SourceCase{"c_octal_has_no_eight", "pal.c", "u16 p[] = { 08 };\n", {}, "palconv: pal.c:1: '08' is not a number\n"},
        SourceCase{"c_word_of_more_than_16_bits", "pal.c", "u16 p[] = {\n 0x1000E };\n", {},
                   "palconv: pal.c:2: '0x1000E' is more than a 16-bit word\n"},
        SourceCase{"c_no_initialiser", "pal.c", "/* { 1 } */ int x;\n", {},
                   "palconv: pal.c:1: no brace initialiser { ... }\n"}),
    [](const ::testing::TestParamInfo<SourceCase> &info) { return std::string(info.param.name); });

// A .pal of two palettes is zelvorin's own when every byte is one of its
// levels, raw RGB when a byte past the first 64 is not.
TEST(PalFilesOfSeveralPalettes, AreToldByAllTheirContent)
{
    ScratchDir dir;
    std::string levels;
    // 96 bytes are two palettes of 16 colours at 3 bytes each. Every byte is a multiple of 8 from
    // 0 to 56: i = 9 gives (45 + 1) % 8 = 6, so 48.
    for (std::size_t i = 0; i < 96; ++i)
        levels += static_cast<char>(8 * ((i * 5 + i / 7) % 8));
    std::string rgb = levels;
    // The sole difference between the two files, placed past byte 64 so that looking at the first
    // palette's worth of data cannot tell them apart.
    rgb[70] = static_cast<char>(0xC9);
    write_text(dir.file("zelvorin.pal"), levels);
    write_text(dir.file("raw.pal"), rgb);

    RunResult r = run_program(palconv_binary(), {"zelvorin.pal", "out.bin"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<unsigned> words;
    for (std::size_t i = 0; i < 96; i += 3) {
        const auto level = [&](std::size_t k) { return static_cast<unsigned char>(levels[i + k]) / 8U; };
        // The third byte lands in bits 9 to 11, the second in 5 to 7, the first in 1 to 3. The
        // first colour's bytes 0, 40, 16 are levels 0, 5, 2 and give 0x04A0.
        words.push_back(level(2) << 9 | level(1) << 5 | level(0) << 1);
    }
    EXPECT_EQ(text_of(dir.file("out.bin")), words_text(words));

    r = run_program(palconv_binary(), {"raw.pal", "out.hex"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    std::string hex;
    for (std::size_t i = 0; i < 96; i += 3) {
        // Six hex digits, the newline and the terminating zero fill it exactly.
        char line[8];
        // Without the casts a signed char holding 0xC9 would be widened as a negative number and
        // print as ffffffc9.
        std::snprintf(line, sizeof line, "%02x%02x%02x\n", static_cast<unsigned char>(rgb[i]),
                      static_cast<unsigned char>(rgb[i + 1]), static_cast<unsigned char>(rgb[i + 2]));
        hex += line;
    }
    EXPECT_EQ(text_of(dir.file("out.hex")), hex);
}

} // namespace
