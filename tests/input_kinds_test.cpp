// Every program that reads palettes reads every input kind alike: the same
// colours from colour words, an .smd dump and each palette format palconv
// writes. palsheet's sheets are decoded by netpbm and their swatches
// compared with the console levels of the words; palconv gives the words
// back, palfind finds them in a ROM and palpatch writes them into one.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "palsheet.h"
#include "rom_image.h"
#include "test_support.h"

namespace {

// Indexed by a component's three-bit level in a colour word, this gives the byte a swatch must
// show. The word 0x0EEE holds level 7 three times, so its swatch is 255, 255, 255.
const unsigned char kConsole[8] = {0, 52, 87, 116, 144, 172, 206, 255};

std::string text_of(const std::string &path)
{
    const Bytes b = read_bytes(path);
    return std::string(b.begin(), b.end());
}
void write_text(const std::string &path, const std::string &text) { write_bytes(path, Bytes(text.begin(), text.end())); }

// Two palettes of 32 distinct words, every component's levels used.
std::vector<unsigned> reference_words()
{
    std::vector<unsigned> words;
    // 37 is odd and so shares no factor with 512: i * 37 + 11 gives a different remainder for each
    // i below 32, and no two words are alike.
    for (unsigned i = 0; i < 32; ++i) {
        const unsigned v = (i * 37U + 11U) % 512U;
        // The nine bits of v become three levels at bits 1-3, 5-7 and 9-11, the other bits staying
        // zero. For i = 0, v is 11: levels 3, 1 and 0, and the word 0x0026.
        words.push_back((v & 7U) << 1 | ((v >> 3) & 7U) << 5 | ((v >> 6) & 7U) << 9);
    }
    return words;
}

std::string as_bytes(const std::vector<unsigned> &words)
{
    std::string bytes;
    // The high byte goes first, so 0x0026 becomes 00 26. The string is built from a list of two
    // chars, which keeps a zero byte that a C string would end at.
    for (const unsigned w : words)
        bytes += std::string{static_cast<char>(w >> 8), static_cast<char>(w & 0xFF)};
    return bytes;
}

struct InputKind {
    const char *name;
    const char *file;  // INPUT as palsheet is given it
    const char *to;    // palconv's --to that made it from the words, or null for the words themselves
    const char *title_kind;  // what the title says of it after the name
};

// The programs under test get these files without --from, so each kind has to be recognised from
// the file itself. The jasc and riff rows share the suffix .pal, which therefore cannot tell them
// apart.
const InputKind INPUT_KINDS[] = {
    {"words", "pal.bin", nullptr, "offset 0x0"},
    {"words_of_no_format", "pal.dat", nullptr, "offset 0x0"},
    {"gpl", "pal.gpl", "gpl", "gpl"},
    {"jasc", "pal.pal", "jasc", "jasc"},
    {"riff", "riff.pal", "riff", "riff"},
    {"hex", "pal.hex", "hex", "hex"},
    {"act", "pal.act", "act", "act"},
    {"aco", "pal.aco", "aco", "aco"},
    {"ase", "pal.ase", "ase", "ase"},
    {"txt", "pal.txt", "txt", "txt"},
    {"png", "pal.png", "png", "png"},
    {"asm", "pal.s", "asm", "asm"},
    {"c", "pal.h", "c", "c"},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in InputKind's namespace.
// Without it a failing case is shown as the struct's raw bytes.
void PrintTo(const InputKind &k, std::ostream *os) { *os << k.name; }

class InputKinds : public ::testing::TestWithParam<InputKind> {};

TEST_P(InputKinds, DrawsTheSameColoursFromEveryKind)
{
    REQUIRE_HELPER(!find_program("bmptopnm").empty(), "bmptopnm (Debian's netpbm)");
    const InputKind &kind = GetParam();
    ScratchDir dir;
    const std::vector<unsigned> words = reference_words();
    write_text(dir.file("words.bin"), as_bytes(words));
    // A null `to` means the words themselves are the input and only the file's name differs. For
    // the other kinds palconv makes the file first, and a failure there ends the test before
    // palsheet is blamed.
    if (kind.to == nullptr) {
        write_text(dir.file(kind.file), as_bytes(words));
    } else {
        const RunResult made = run_program(PALCONV_BINARY, {std::string("--to=") + kind.to, "words.bin", kind.file},
                                           dir.path());
        ASSERT_EQ(made.status, 0) << made.err;
    }
    const RunResult r = run_program(PALSHEET_BINARY, {kind.file, "sheet.bmp"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const Picture pic = decode_bmp(dir.file("sheet.bmp"));
    ASSERT_FALSE(pic.rgb.empty());
    SheetOptions options;
    // The layout is worked out from the title, so palsheet's title is rebuilt here: "pal.gpl  gpl
    // levels console" for a converted file, "pal.bin  offset 0x0  levels console  big-endian" for
    // plain words.
    const std::string title = std::string(kind.file) + "  " + kind.title_kind + "  levels console" +
                              (kind.to == nullptr ? "  big-endian" : "");
    const SheetLayout l = sheet_layout(options, 2, SheetSource{title, 0});
    // The size must agree before any pixel is read: the swatch positions below come from this
    // layout and would point elsewhere in a picture of another size.
    ASSERT_EQ(pic.width, l.width);
    ASSERT_EQ(pic.height, l.height);
    for (int row = 0; row < 2; ++row) {
        for (int c = 0; c < 16; ++c) {
            const unsigned w = words[static_cast<std::size_t>(row * 16 + c)];
            // The middle of the swatch is sampled, half a swatch in from its corner both ways, so
            // that nothing drawn at its edges is compared.
            const unsigned char *p = pic.at(l.swatch_x(0, c) + l.swatch / 2, l.swatch_y(row) + l.swatch / 2);
            // The word's lowest level is the picture's first byte, red, followed by green from
            // bits 5-7 and blue from bits 9-11.
            EXPECT_EQ(p[0], kConsole[(w >> 1) & 7]) << "palette " << row << " colour " << c;
            EXPECT_EQ(p[1], kConsole[(w >> 5) & 7]) << "palette " << row << " colour " << c;
            EXPECT_EQ(p[2], kConsole[(w >> 9) & 7]) << "palette " << row << " colour " << c;
        }
    }
}

TEST_P(InputKinds, PalconvPalfindAndPalpatchTakeTheSameWords)
{
    const InputKind &kind = GetParam();
    ScratchDir dir;
    const std::string words = as_bytes(reference_words());
    write_text(dir.file("words.bin"), words);
    if (kind.to == nullptr) {
        write_text(dir.file(kind.file), words);
    } else {
        const RunResult made = run_program(PALCONV_BINARY, {std::string("--to=") + kind.to, "words.bin", kind.file},
                                           dir.path());
        ASSERT_EQ(made.status, 0) << made.err;
    }
    const RunResult back = run_program(PALCONV_BINARY, {"--to=md", kind.file, "back.bin"}, dir.path());
    ASSERT_EQ(back.status, 0) << back.err;
    // Byte equality asks that each level survive the trip through the format and back, and that no
    // colour is added, lost or moved.
    EXPECT_EQ(text_of(dir.file("back.bin")), words);

    std::string rom = random_bytes(0x4000, 8);
    // The replaced range is as long as the words, so the ROM keeps its size. The second palette
    // starts 16 words later, at 0x1020, as the expected report says.
    rom.replace(0x1000, words.size(), words);
    write_text(dir.file("rom.bin"), rom);
    const RunResult found = run_program(PALFIND_BINARY, {"rom.bin", kind.file}, dir.path());
    EXPECT_EQ(found.status, 0) << found.err;
    EXPECT_EQ(found.out, std::string(kind.file) + " palettes 00-01: 0x001000, one block of 32 colours\n" + kind.file +
                             " palette 00: 0x001000 colours 0-15\n" + kind.file + " palette 01: 0x001020 colours 0-15\n");

    // The target 0x2000 lies clear of the copy at 0x1000, so the bytes compared below can only
    // have come from this patch.
    const RunResult patched = run_program(PALPATCH_BINARY, {"rom.bin", "out.bin", std::string("0x2000=") + kind.file},
                                          dir.path());
    ASSERT_EQ(patched.status, 0) << patched.err;
    const std::string out = text_of(dir.file("out.bin"));
    for (std::size_t i = 0; i < words.size(); ++i) {
        // Even positions are high bytes, where only bits 1-3 belong to a colour, and odd ones are
        // low bytes with two levels. The remaining bits are left out of the comparison.
        const unsigned mask = i % 2 == 0 ? 0x0EU : 0xEEU;
        EXPECT_EQ(static_cast<unsigned char>(out[0x2000 + i]) & mask, static_cast<unsigned char>(words[i]) & mask) << i;
    }
}

// The name becomes part of the test's name, so a new row needs one that is unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, InputKinds, ::testing::ValuesIn(INPUT_KINDS),
                         [](const ::testing::TestParamInfo<InputKind> &info) { return std::string(info.param.name); });

// rescomp's .s of one PALETTE: the structure (a count, a pointer) after
// the data in dc.b lines, as rescomp writes them.
TEST(InputKind, RescompsSourceIsReadByEveryProgram)
{
    ScratchDir dir;
    const std::string words = as_bytes(reference_words());
    std::string source = ".section .rodata_bin\n\n    .align  2\npal_hero_data:\n";
    for (std::size_t i = 0; i < words.size(); ++i) {
        char byte[32];
        // Each sixteenth byte opens a new dc.b line and the others follow a comma, so the 64 bytes
        // fill four lines.
        std::snprintf(byte, sizeof byte, "%s0x%02x", i % 16 == 0 ? "    dc.b    " : ", ", static_cast<unsigned char>(words[i]));
        source += byte;
        if (i % 16 == 15)
            source += "\n";
    }
    // The structure has numbers of its own, the count 32 among them. Were they taken for colours,
    // the block would no longer be 32 colours long and the words would not come back equal.
    source += "pal_hero_data_size = .-pal_hero_data\n\n.section .rodata\n\n    .align 2\n    .global pal_hero\n"
              "pal_hero:\n    dc.w    32\n    dc.l    pal_hero_data\n";
    write_text(dir.file("res.s"), source);
    std::string rom = random_bytes(0x4000, 8);
    rom.replace(0x1000, words.size(), words);
    write_text(dir.file("rom.bin"), rom);
    const RunResult found = run_program(PALFIND_BINARY, {"rom.bin", "res.s"}, dir.path());
    EXPECT_EQ(found.status, 0) << found.err;
    EXPECT_EQ(found.out, "res.s palettes 00-01: 0x001000, one block of 32 colours\n"
                         "res.s palette 00: 0x001000 colours 0-15\nres.s palette 01: 0x001020 colours 0-15\n");
    const RunResult back = run_program(PALCONV_BINARY, {"res.s", "back.bin"}, dir.path());
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(text_of(dir.file("back.bin")), words);
}

// An .smd dump is drawn as its plain image, said once; colour words in a
// file of no format's name are drawn as before, byte for byte.
TEST(PalsheetInput, SmdDumpAndRawWordsAsBefore)
{
    ScratchDir dir;
    std::string plain = random_bytes(SMD_BLOCK, 5);
    // Two palettes take the first 64 bytes, and --count=2 keeps the random bytes after them off
    // the sheet.
    plain.replace(0, 64, as_bytes(reference_words()));
    write_text(dir.file("plain.bin"), plain);
    write_text(dir.file("game.bin"), plain);
    std::string header(SMD_HEADER, '\0');
    header[8] = static_cast<char>(0xAA);
    header[9] = static_cast<char>(0xBB);
    write_text(dir.file("game.smd"), smd_dump(header, plain));
    ASSERT_EQ(run_program(PALSHEET_BINARY, {"--count=2", "game.bin", "plain.png"}, dir.path()).status, 0);
    const RunResult smd = run_program(PALSHEET_BINARY, {"--count=2", "game.smd", "smd.png"}, dir.path());
    EXPECT_EQ(smd.status, 0);
    EXPECT_EQ(smd.err, "palsheet: game.smd: reading an interleaved .smd dump as the plain image\n");
    // The title names the input: the same sheet under the same name.
    ASSERT_EQ(std::rename(dir.file("game.smd").c_str(), dir.file("game.bin").c_str()), 0);
    // The rename put the dump in place of the plain game.bin, so this run reads the dump under the
    // name drawn before and writes smd.png anew for the comparison.
    ASSERT_EQ(run_program(PALSHEET_BINARY, {"--count=2", "game.bin", "smd.png"}, dir.path()).status, 0);
    EXPECT_EQ(text_of(dir.file("smd.png")), text_of(dir.file("plain.png")));
}

} // namespace
