// rescomp's own output read back: its .s holds each palette as a structure
// (a count, a pointer) and the colour words as dc.b bytes under a label of
// their own; its .h only declares them. The files here are written in the
// shape SGDK's rescomp gives them.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "palformats.h"

namespace {

// Sixteen words stepping by 0x2A6 from `seed`. The mask is applied to each sum, not to the running
// value: seed 0x024 gives 0x024, 0x2CA, then 0x570 cut to 0x460. The same seed gives the same
// words, so a case can build its text and its expected colours from separate calls.
std::vector<unsigned> palette_words(unsigned seed)
{
    std::vector<unsigned> words;
    for (unsigned i = 0; i < 16; ++i)
        words.push_back((seed + i * 0x2A6U) & 0x0EEEU);
    return words;
}

// The data under `label`, sixteen bytes a dc.b line, as rescomp writes it.
std::string data_block(const std::string &label, const std::vector<unsigned> &words)
{
    std::string out = "    .align  2\n" + label + ":\n";
    // Each word becomes two bytes, high byte first: 0x2CA is written "0x02, 0xca". Eight words
    // fill a line, so sixteen words make two dc.b lines.
    for (std::size_t i = 0; i < words.size(); ++i) {
        // The longest piece, the indented dc.b with its two bytes, is 22 characters and the
        // terminator.
        char bytes[32];
        std::snprintf(bytes, sizeof bytes, "%s0x%02x, 0x%02x", i % 8 == 0 ? "    dc.b    " : ", ", words[i] >> 8,
                      words[i] & 0xFF);
        out += bytes;
        // The second test ends the line after the last word too, so that a list not a multiple of
        // eight long still closes before the _size line.
        if (i % 8 == 7 || i + 1 == words.size())
            out += "\n";
    }
    return out + label + "_size = .-" + label + "\n\n";
}

// `count` is written as given and never checked against the data, which lets a case claim 4 or 32
// colours over sixteen words. `global` only adds or drops the .global line, and so moves every
// line after it by one.
std::string palette_structure(const std::string &name, std::size_t count, const std::string &data, bool global)
{
    return "    .align 2\n" + std::string(global ? "    .global " + name + "\n" : "") + name + ":\n    dc.w    " +
           std::to_string(count) + "\n    dc.l    " + data + "\n\n";
}

// PALETTE pal_hero and pal_two of the same picture: one copy of the data.
std::string two_palettes_sharing_data()
{
    // Both structures point at pal_hero_data, so the sixteen words are expected twice, once for
    // each structure, though they stand in the text once.
    return ".section .rodata\n\n.section .rodata_bin\n\n" + data_block("pal_hero_data", palette_words(0x024)) +
           ".section .rodata_binf\n\n.section .rodata\n\n" +
           palette_structure("pal_hero", 16, "pal_hero_data", true) +
           palette_structure("pal_two", 16, "pal_hero_data", true);
}

// IMAGE img_bg: a tileset and a tilemap beside its palette, and the image's
// structure of three pointers.
std::string image_resource()
{
    // The tileset's dc.b bytes must not come out as colours. Its structure has two dc.w lines
    // before the pointer where a palette's has one, and img_bg has pointers with no count at all.
    // Only the sixteen words of img_bg_palette_data are expected.
    return ".section .rodata_bin\n\n" + data_block("img_bg_palette_data", palette_words(0x0E0)) +
           "    .align  2\nimg_bg_tileset_data:\n    dc.b    0x12, 0x34, 0x56, 0x78\n"
           "img_bg_tileset_data_size = .-img_bg_tileset_data\n\n.section .rodata\n\n"
           "    .align 2\nimg_bg_tileset:\n    dc.w    0\n    dc.w    2\n    dc.l    img_bg_tileset_data\n\n" +
           palette_structure("img_bg_palette", 16, "img_bg_palette_data", false) +
           "    .align 2\n    .global img_bg\nimg_bg:\n    dc.l    img_bg_palette\n    dc.l    img_bg_tileset\n";
}

std::vector<unsigned> twice(const std::vector<unsigned> &words)
{
    std::vector<unsigned> both = words;
    both.insert(both.end(), words.begin(), words.end());
    return both;
}

// `words` is a copy, so the caller's list keeps its length. `count` must not pass the list's
// length, or resize would pad with zero words that read as black.
std::vector<unsigned> first_words(std::vector<unsigned> words, std::size_t count)
{
    words.resize(count);
    return words;
}

// A case expects either `words` or `problem`: an empty `problem` says that the text is read, and a
// filled one leaves `words` empty.
struct RescompCase {
    // Also the test's name in GoogleTest, so it must be unique in the suite and hold only letters,
    // digits and underscores.
    const char *name;
    PalFormat format;
    std::string text;
    std::vector<unsigned> words;  // read, where it is read
    std::string problem;          // else the message after the input's name
};

// GoogleTest finds this by the argument's type, so it has to stay in the namespace of RescompCase.
// Without it a failing case would be shown as raw bytes.
void PrintTo(const RescompCase &c, std::ostream *os) { *os << c.name; }

class RescompSource : public ::testing::TestWithParam<RescompCase> {};

TEST_P(RescompSource, ThePaletteDataOrAMessage)
{
    const RescompCase &c = GetParam();
    std::vector<PalColour> colours;
    std::string problem;
    // The text is handed to the decoder directly; no file is involved, so the messages start at
    // the colon that follows an input's name.
    const bool read = pal_decode(c.format, c.text, MdLevels::Console, colours, problem);
    EXPECT_EQ(problem, c.problem);
    EXPECT_EQ(read, c.problem.empty());
    std::vector<unsigned> words;
    // Colours are turned back into colour words, so the comparison does not depend on the RGB
    // levels asked for above.
    for (const PalColour &colour : colours)
        words.push_back(md_word(colour.md));
    // A refused text must leave no colours behind, not even those decoded before the trouble was
    // met.
    EXPECT_EQ(words, read ? c.words : std::vector<unsigned>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RescompSource,
    ::testing::Values(
        RescompCase{"two_palettes_of_one_picture", PalFormat::Asm, two_palettes_sharing_data(),
                    twice(palette_words(0x024)), ""},
        RescompCase{"the_palette_of_an_image", PalFormat::Asm, image_resource(), palette_words(0x0E0), ""},
        RescompCase{"a_count_of_fewer_colours", PalFormat::Asm,
                    data_block("p_data", palette_words(0x0E0)) + palette_structure("p", 4, "p_data", true),
                    first_words(palette_words(0x0E0), 4), ""},
        RescompCase{"a_count_past_the_data", PalFormat::Asm,
                    data_block("p_data", palette_words(0x0E0)) + palette_structure("p", 32, "p_data", true), {},
                    ":10: the palette 'p' counts 32 colours, and 'p_data' holds 32 bytes"},
        RescompCase{"data_as_dc_w_words", PalFormat::Asm,
                    "p_data:\n    dc.w    $0E0E, $00EE\n    dc.w    0x0222\n" + palette_structure("p", 3, "p_data", true),
                    {0x0E0E, 0x00EE, 0x0222}, ""},
        RescompCase{"data_of_dc_b_and_dc_w", PalFormat::Asm,
                    "p_data:\n    dc.b    $0E, $0E\n    dc.w    $00EE\n" + palette_structure("p", 2, "p_data", true),
                    {0x0E0E, 0x00EE}, ""},
        RescompCase{"data_as_long_words", PalFormat::Asm,
                    "p_data:\n    dc.l    $0E0E00EE\n" + palette_structure("p", 2, "p_data", true), {},
                    ":6: the palette 'p' counts 2 colours, and 'p_data' holds dc.l lines, where its colours are dc.b "
                    "bytes or dc.w words"},
        RescompCase{"data_of_dc_w_then_long_words", PalFormat::Asm,
                    "p_data:\n    dc.w    $0E0E\n    dc.l    $0E0E00EE\n" + palette_structure("p", 2, "p_data", true),
                    {},
                    ":7: the palette 'p' counts 2 colours, and 'p_data' holds 2 bytes, where its colours are dc.b "
                    "bytes or dc.w words"},
        RescompCase{"no_data_under_the_label", PalFormat::Asm, "p_data:\n" + palette_structure("p", 2, "p_data", true),
                    {}, ":5: the palette 'p' counts 2 colours, and 'p_data' holds no data, where its colours are dc.b "
                        "bytes or dc.w words"},
        RescompCase{"a_word_past_16_bits", PalFormat::Asm,
                    "p_data:\n    dc.w    $10000\n" + palette_structure("p", 1, "p_data", true), {},
                    ":2: '$10000' is not a 16-bit word"},
        RescompCase{"structures_and_no_palette", PalFormat::Asm,
                    "tiles_data:\n    dc.b 1, 2, 3, 4\ntiles:\n    dc.w    0\n    dc.w    2\n    dc.l    tiles_data\n", {},
                    ":6: a structure with a pointer (dc.l 'tiles_data'), and no palette of rescomp's (dc.w a count, "
                    "dc.l its colours) to read; colour words are dc.w lines"},
        RescompCase{"the_header", PalFormat::C,
                    "#include <genesis.h>\n\n#ifndef _RES_RES_H_\n#define _RES_RES_H_\n\nextern const Palette pal_hero;\n"
                    "extern const Palette pal_two;\n\n#endif // _RES_RES_H_\n",
                    {},
                    ":6: declares rescomp's palette 'pal_hero', whose colours are in the .s file rescomp wrote beside "
                    "it; read that"}),
    [](const ::testing::TestParamInfo<RescompCase> &info) { return std::string(info.param.name); });

} // namespace
