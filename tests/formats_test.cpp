// The rows of the format table: every row and every level table through the
// round trip, each new row's layout read back by a reader written here from
// the format's public description, the readers' variants and their refusals,
// and the level tables found from a file's values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "palformats.h"
#include "test_support.h"

namespace {

// All 512 colours as words, with junk in the bits outside the components.
std::string every_word()
{
    std::string words;
    for (unsigned c = 0; c < 512; ++c) {
        // Packs three 3-bit fields of c into bits 1-3, 5-7 and 9-11. Every fifth word also gets
        // 0x1011, whose bits 0, 4 and 12 lie outside those fields: c = 10 gives fields 2, 1 and 0,
        // so 0x0024, and with the junk 0x1035. A format that drops such bits and one that keeps
        // them then give different results.
        const unsigned word = (c & 7U) << 1 | ((c >> 3) & 7U) << 5 | ((c >> 6) & 7U) << 9 | (c % 5 == 0 ? 0x1011U : 0);
        // High byte first, the order in which the md format and masked() take a word.
        words.push_back(static_cast<char>(word >> 8));
        words.push_back(static_cast<char>(word & 0xFF));
    }
    return words;
}

// Clears the bits outside the components, to give what is left of a word after a trip through a
// format that holds colours. Even offsets are high bytes and keep 0x0E, odd ones are low bytes and
// keep 0xEE, so 0x1035 becomes 0x0024. The string must start on a word boundary.
std::string masked(const std::string &words)
{
    std::string out = words;
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char>(out[i] & (i % 2 == 0 ? 0x0E : 0xEE));
    return out;
}

// The formats of words keep the bits outside the components; the others hold colours.
bool keeps_words(PalFormat format)
{
    // Decides which expectation the round trip uses: the words as they were, or masked(). A new
    // format that stores whole words has to be added here, or its junk bits will be reported as a
    // mismatch.
    return format == PalFormat::Md || format == PalFormat::MdLe || format == PalFormat::Asm || format == PalFormat::C;
}

// Decodes big-endian words into colours whose RGB values come from the level table given. The
// check inside does not stop the caller, so after a failed decode the test goes on with whatever
// the vector holds.
std::vector<PalColour> colours_of(const std::string &words, MdLevels levels)
{
    std::vector<PalColour> colours;
    std::string problem;
    EXPECT_TRUE(pal_decode(PalFormat::Md, words, levels, colours, problem));
    return colours;
}

// md -> the row with table T -> md, reading back both by the default rule and
// by the nearest level of T, in files no larger than the row holds.
TEST(FormatRows, EveryRowAndEveryTableGiveBackEveryWord)
{
    const std::string all = every_word();
    for (const PalFormatInfo &format : pal_formats()) {
        for (const MdLevelTable &table : MD_LEVEL_TABLES) {
            // Capacity counts colours and a word takes two bytes, hence the doubling. A capacity
            // of 0 means no limit, and all 1024 bytes then go into one file. Where the last chunk
            // is shorter, substr stops at the end.
            const std::size_t chunk = format.capacity != 0 ? 2 * format.capacity : all.size();
            for (std::size_t start = 0; start < all.size(); start += chunk) {
                const std::string words = all.substr(start, chunk);
                // The RGB values written are the levels of this table, so the readings below have
                // to recover the components from any table's values, and not just from the
                // console's.
                const std::string file = pal_encode(format.id, colours_of(words, table.id), "out.x");
                std::vector<PalColour> found, given;
                std::string problem;
                // The console table is named here even when the file was written with another one:
                // this reading stands for a caller who does not know which table made the file.
                ASSERT_TRUE(pal_decode(format.id, file, MdLevels::Console, found, problem))
                    << format.name << ", " << table.name << problem;
                // In an 8-bit format the components have to be worked out from RGB, so they are
                // set again by the top 3 bits. The other formats are left as decoded, since this
                // step would also clear the unused bits that the word formats must give back.
                if (format.eight_bit)
                    pal_set_components(found, MdRule::Truncate, MdLevels::Console);
                // The second reading is told the right table. It goes into a vector of its own, so
                // that neither reading can hide a failure of the other.
                ASSERT_TRUE(pal_decode(format.id, file, table.id, given, problem)) << problem;
                const std::string back = keeps_words(format.id) ? words : masked(words);
                EXPECT_EQ(pal_encode(PalFormat::Md, found, ""), back)
                    << format.name << ", " << table.name << ", by the top 3 bits";
                EXPECT_EQ(pal_encode(PalFormat::Md, given, ""), back)
                    << format.name << ", " << table.name << ", by the nearest level of the table given";
            }
        }
    }
}

TEST(FormatRows, NamesAreUniqueAndTakenInAnyCase)
{
    for (const PalFormatInfo &format : pal_formats()) {
        std::string upper = format.name;
        for (char &c : upper)
            c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        // Comparing addresses also proves that names are unique: if two rows shared a name, the
        // lookup could return only one of them and the check would fail for the other.
        EXPECT_EQ(pal_format_named(upper.c_str()), &format) << format.name;
        EXPECT_EQ(&pal_format(format.id), &format) << format.name;
    }
    EXPECT_EQ(pal_format_named("gif"), nullptr);
}

// --- The layouts, read by readers written here ------------------------------------

class NewRowLayouts : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Forty words make two full palettes of 16 and one of 8, so every layout test also meets a
        // short last row.
        const Bytes pattern = pattern_bytes(2 * 40);
        words_.assign(pattern.begin(), pattern.end());
        colours_ = colours_of(words_, MdLevels::Console);
    }
    // The output name has a folder, a leading digit, a space and an extension, all of which must
    // be dealt with to make an identifier. The assembly and C tests expect "_9_out" from it.
    std::string file(PalFormat format) const { return pal_encode(format, colours_, PalNames("in.bin", "dir/9 out.x")); }
    // The raw word includes the bits outside the components, which the assembly and C files must
    // carry too.
    unsigned word(std::size_t i) const { return md_raw_word(colours_[i].md); }
    // The cast stops sign extension: where char is signed, 0xFF would otherwise turn into
    // 0xFFFFFFFF and spoil the shifts and comparisons built on it. There is no bounds check here
    // or in the helpers below, so a test has to check the size before it reads near the end.
    unsigned byte(const std::string &s, std::size_t i) const { return static_cast<unsigned char>(s[i]); }
    unsigned be16(const std::string &s, std::size_t i) const { return byte(s, i) << 8 | byte(s, i + 1); }
    unsigned long be32(const std::string &s, std::size_t i) const
    {
        return static_cast<unsigned long>(be16(s, i)) << 16 | be16(s, i + 2);
    }
    unsigned long le32(const std::string &s, std::size_t i) const
    {
        return byte(s, i) | byte(s, i + 1) << 8 | static_cast<unsigned long>(byte(s, i + 2)) << 16 |
               static_cast<unsigned long>(byte(s, i + 3)) << 24;
    }
    std::string words_;
    // Decoded once in SetUp from words_; both the files under test and the values they are
    // compared with come from it.
    std::vector<PalColour> colours_;
};

// The name the swatch formats are expected to give colour i: the palette in two decimal digits,
// the place within it as one hex digit. Colour 39 is "palette 02 colour 7".
std::string name_of(std::size_t i)
{
    char text[32];
    std::snprintf(text, sizeof text, "palette %02u colour %X", static_cast<unsigned>(i / 16), static_cast<unsigned>(i % 16));
    return text;
}

// Puts a zero high byte before each character, which is right for ASCII only, and ends with a
// 16-bit zero. Half the size is therefore the length with the terminator counted: the 19
// characters of "palette 00 colour 0" give 40 bytes, or 20 units.
std::string utf16be(const std::string &ascii)
{
    std::string out;
    for (const char c : ascii)
        out += std::string(1, '\0') + c;
    return out + std::string(2, '\0');
}

TEST_F(NewRowLayouts, AssemblyIsALabelThenOneDcwLineAPalette)
{
    std::istringstream in(file(PalFormat::Asm));
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "_9_out:") << "the output's base name, made a label";
    for (std::size_t p = 0; p < 3; ++p) {
        ASSERT_TRUE(std::getline(in, line));
        // Searching backwards from position 0 can match only at the start, so this is a test for
        // the prefix.
        ASSERT_EQ(line.rfind("\tdc.w\t", 0), 0U) << line;
        const std::size_t comment = line.find("\t; palette 0" + std::to_string(p));
        ASSERT_NE(comment, std::string::npos) << line;
        // The prefix is 6 characters long (tab, "dc.w", tab), so this cuts out just the
        // comma-separated words between it and the comment.
        std::istringstream words(line.substr(6, comment - 6));
        std::string w;
        // Counts on from the first colour of this palette, so that a word missing from one line is
        // not made up for by the next.
        std::size_t i = 16 * p;
        while (std::getline(words, w, ',')) {
            // A dollar sign and exactly four digits: small values must be padded with zeros.
            ASSERT_EQ(w.size(), 5U) << w;
            EXPECT_EQ(w[0], '$');
            EXPECT_EQ(w.find_first_not_of("0123456789ABCDEF", 1), std::string::npos) << "upper case: " << w;
            EXPECT_EQ(std::stoul(w.substr(1), nullptr, 16), word(i++));
        }
        // The ends expected are 16, 32 and 40; the minimum allows for the half palette on the last
        // line.
        EXPECT_EQ(i, std::min<std::size_t>(16 * (p + 1), 40));
    }
    // The file must end after the third palette line.
    EXPECT_FALSE(std::getline(in, line));
}

TEST_F(NewRowLayouts, CIsAConstU16ArraySixteenWordsALine)
{
    std::istringstream in(file(PalFormat::C));
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "const u16 _9_out[40] = {");
    std::size_t i = 0;
    for (std::size_t row = 0; row < 3; ++row) {
        ASSERT_TRUE(std::getline(in, line));
        std::istringstream words(line);
        std::string w;
        std::size_t on_line = 0;
        while (words >> w) {
            // "0x", four digits and a comma make 7 characters. The last word of the array has its
            // comma too, or it would fail here.
            ASSERT_EQ(w.size(), 7U) << w;
            EXPECT_EQ(w.substr(0, 2), "0x");
            EXPECT_EQ(w.back(), ',');
            EXPECT_EQ(std::stoul(w.substr(2, 4), nullptr, 16), word(i++));
            ++on_line;
        }
        // Forty words fall into lines of 16, 16 and 8.
        EXPECT_EQ(on_line, row < 2 ? 16U : 8U);
    }
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "};");
}

TEST_F(NewRowLayouts, RiffIsAPalFormWithADataChunk)
{
    const std::string f = file(PalFormat::Riff);
    // 24 bytes of headers, then 4 for each colour: 184 in all.
    ASSERT_EQ(f.size(), 24U + 4 * 40);
    EXPECT_EQ(f.substr(0, 4), "RIFF");
    // A RIFF size leaves out the tag and the size field itself, so for 184 bytes it is 176.
    EXPECT_EQ(le32(f, 4), f.size() - 8);
    EXPECT_EQ(f.substr(8, 8), "PAL data");
    // The chunk's size covers the 2-byte version, the 2-byte count and the entries: 4 + 160 = 164.
    EXPECT_EQ(le32(f, 16), 4U + 4 * 40);
    EXPECT_EQ(byte(f, 20) | byte(f, 21) << 8, 0x0300U);
    EXPECT_EQ(byte(f, 22) | byte(f, 23) << 8, 40U);
    for (std::size_t i = 0; i < 40; ++i) {
        for (std::size_t k = 0; k < 3; ++k)
            EXPECT_EQ(byte(f, 24 + 4 * i + k), colours_[i].rgb[k]) << "colour " << i;
        EXPECT_EQ(byte(f, 24 + 4 * i + 3), 0U) << "flags of colour " << i;
    }
}

TEST_F(NewRowLayouts, SwatchesHoldAVersionOneThenAVersionTwoSection)
{
    const std::string f = file(PalFormat::Aco);
    // Runs through both sections without a reset, so the second must start exactly where the first
    // ends. Version 1 takes 4 + 40 * 10 = 404 bytes.
    std::size_t at = 0;
    for (unsigned version = 1; version <= 2; ++version) {
        ASSERT_GE(f.size(), at + 4);
        EXPECT_EQ(be16(f, at), version);
        EXPECT_EQ(be16(f, at + 2), 40U);
        at += 4;
        for (std::size_t i = 0; i < 40; ++i) {
            // An entry is five 16-bit values, 10 bytes. Checking for them first keeps the reads
            // below inside the string when a file comes out short.
            ASSERT_GE(f.size(), at + 10);
            EXPECT_EQ(be16(f, at), 0U) << "RGB";
            // Multiplying by 257 repeats the byte in both halves of the 16-bit value, so 0xFF
            // becomes 0xFFFF and full intensity stays full.
            for (std::size_t k = 0; k < 3; ++k)
                EXPECT_EQ(be16(f, at + 2 + 2 * k), colours_[i].rgb[k] * 257U);
            // RGB uses three of the four component fields; the last must be zero.
            EXPECT_EQ(be16(f, at + 8), 0U);
            at += 10;
            if (version == 2) {
                const std::string name = utf16be(name_of(i));
                EXPECT_EQ(be32(f, at), name.size() / 2) << "a length in UTF-16 units, its 0 counted";
                EXPECT_EQ(f.substr(at + 4, name.size()), name);
                at += 4 + name.size();
            }
        }
    }
    // Nothing may follow the last name.
    EXPECT_EQ(at, f.size());
}

TEST_F(NewRowLayouts, SwatchExchangeHoldsOneRgbBlockAColour)
{
    const std::string f = file(PalFormat::Ase);
    EXPECT_EQ(f.substr(0, 4), "ASEF");
    EXPECT_EQ(be16(f, 4), 1U);
    EXPECT_EQ(be16(f, 6), 0U);
    EXPECT_EQ(be32(f, 8), 40U);
    std::size_t at = 12;
    for (std::size_t i = 0; i < 40; ++i) {
        EXPECT_EQ(be16(f, at), 0x0001U);
        const unsigned long length = be32(f, at + 2);
        // The block header is a 2-byte type and a 4-byte length. The length counts only what comes
        // after the header, so offsets within the block start here.
        const std::size_t data = at + 6;
        const std::string name = utf16be(name_of(i));
        EXPECT_EQ(be16(f, data), name.size() / 2);
        EXPECT_EQ(f.substr(data + 2, name.size()), name);
        const std::size_t model = data + 2 + name.size();
        EXPECT_EQ(f.substr(model, 4), "RGB ");
        for (std::size_t k = 0; k < 3; ++k) {
            // The component is a big-endian float. Its bits are put together as an integer of
            // exactly 32 bits, because memcpy needs a source as wide as the float; unsigned long
            // can be wider.
            const std::uint32_t raw = static_cast<std::uint32_t>(be32(f, model + 4 + 4 * k));
            float value;
            std::memcpy(&value, &raw, sizeof value);
            // The float holds a fraction of 255, which is seldom exact in binary, so the
            // comparison leaves a small margin.
            EXPECT_NEAR(value * 255.0F, colours_[i].rgb[k], 1e-3) << "colour " << i;
        }
        EXPECT_EQ(be16(f, model + 16), 2U) << "a normal colour";
        // After the name come 4 bytes of model, 12 of floats and 2 of colour type. The length
        // stored must end at the same place, with no padding.
        EXPECT_EQ(model + 18, data + length);
        at = data + length;
    }
    EXPECT_EQ(at, f.size());
}

TEST_F(NewRowLayouts, PaintNetIsCommentsThenAarrggbbLines)
{
    std::istringstream in(file(PalFormat::Txt));
    std::string line;
    std::size_t i = 0;
    while (std::getline(in, line)) {
        ASSERT_FALSE(line.empty());
        // getline removes only the LF, so the CR is still there to be checked. It has to be taken
        // off before the comparison below.
        ASSERT_EQ(line.back(), '\r') << "CR LF line ends";
        line.pop_back();
        if (line[0] == ';') {
            // While i is 0 no colour has been seen yet, so comments are allowed only ahead of the
            // first one.
            EXPECT_EQ(i, 0U) << "a comment after the colours";
            continue;
        }
        char want[16];
        // The alpha digits are FF for every colour. The braces turn each byte into the unsigned
        // value that %X expects from a variable argument.
        std::snprintf(want, sizeof want, "FF%02X%02X%02X", unsigned{colours_[i].rgb[0]}, unsigned{colours_[i].rgb[1]},
                      unsigned{colours_[i].rgb[2]});
        EXPECT_EQ(line, want);
        ++i;
    }
    EXPECT_EQ(i, 40U);
}

TEST_F(NewRowLayouts, RawRgbIsTriplesAndNothingElse)
{
    const std::string f = file(PalFormat::Rgb);
    // Exactly 120 bytes leave no room for a header, a count or padding.
    ASSERT_EQ(f.size(), 3U * 40);
    for (std::size_t i = 0; i < 40; ++i) {
        for (std::size_t k = 0; k < 3; ++k)
            EXPECT_EQ(byte(f, 3 * i + k), colours_[i].rgb[k]);
    }
}

// --- What the readers take, and what they refuse -------------------------------------

struct ReadCase {
    // Used as the suffix of the test's name, so it must be unique and made of letters, digits and
    // underscores only.
    const char *name;
    PalFormat format;
    // The file's bytes. Where they include a NUL, a literal needs its length given, or the string
    // would stop there.
    std::string file;
    std::string problem;          // "" when it is read
    std::vector<unsigned> words;  // what it gives, as words
};

// Makes a failure show the case's name; without it googletest would print the raw bytes of the
// struct.
void PrintTo(const ReadCase &c, std::ostream *os) { *os << c.name; }

class NewRowReaders : public ::testing::TestWithParam<ReadCase> {};

TEST_P(NewRowReaders, TakeTheirVariantsAndRefuseWhatIsWrong)
{
    const ReadCase c = GetParam();
    std::vector<PalColour> colours;
    std::string problem;
    const bool ok = pal_decode(c.format, c.file, MdLevels::Console, colours, problem);
    // Checked for accepted files as well: a successful read must leave the message empty, and the
    // return value must agree with it.
    EXPECT_EQ(problem, c.problem);
    EXPECT_EQ(ok, c.problem.empty());
    // After a refusal only the message counts; what the vector then holds is left open.
    if (ok) {
        std::vector<unsigned> words;
        for (const PalColour &colour : colours)
            words.push_back(md_word(colour.md));
        EXPECT_EQ(words, c.words);
    }
}

// Writes each value as two bytes, high byte first. Values must fit in 16 bits, as higher bits are
// lost; larger fields are passed as two halves.
std::string be16s(std::initializer_list<unsigned> values)
{
    std::string out;
    for (const unsigned v : values)
        out += std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
    return out;
}

std::string le32s(unsigned long v)
{
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                       static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 24) & 0xFF)};
}

// A RIFF palette of one white colour, with a LIST chunk before its data.
std::string riff_with_list()
{
    const std::string list = "LIST" + le32s(4) + "INFO";
    // The data is version 0x0300, a count of 1, then white with its flag byte: 8 bytes.
    const std::string data = "data" + le32s(8) + std::string("\x00\x03\x01\x00\xFF\xFF\xFF\x00", 8);
    // The RIFF size counts the form type and both chunks whole: 4 + 12 + 16 = 32, in a file of 40
    // bytes.
    return "RIFF" + le32s(4 + list.size() + data.size()) + "PAL " + list + data;
}

std::string repeated(const std::string &line, std::size_t times)
{
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += line;
    return out;
}

// Twelve bytes: the tag, version 1.0 and a 32-bit block count whose upper half is fixed at 0. The
// blocks appended need not match the count, which is how the cases make headers that lie.
std::string ase_header(unsigned blocks) { return "ASEF" + be16s({1, 0}) + be16s({0, blocks}); }

// Builds a colour block named "x". The model must be four characters: with 6 bytes of name, 12 of
// floats and 2 of type the data is then 24 bytes, and 30 with the block header. The cases that cut
// this block with substr(6) or substr(8), and the byte offsets in the messages, depend on that
// layout.
std::string ase_colour(const std::string &model, float r, float g, float b)
{
    std::string block = be16s({2, 'x', 0}) + model;
    for (const float v : {r, g, b}) {
        // A float's bits can be shifted only as an integer, so they are copied into one of the
        // same width and written high half first.
        std::uint32_t raw;
        std::memcpy(&raw, &v, sizeof raw);
        block += be16s({raw >> 16, raw & 0xFFFF});
    }
    block += be16s({2});
    return be16s({1, static_cast<unsigned>(block.size() >> 16), static_cast<unsigned>(block.size() & 0xFFFF)}) + block;
}

// Two blocks, a group's start with the name "g" and a group's end with no data. Both are part of
// the header's block count, so a group and one colour need a count of 3.
std::string ase_group() { return be16s({0xC001, 0, 6, 2, 'g', 0}) + be16s({0xC002, 0, 0}); }

// Text formats report a line, counted from 1, and binary ones a byte, counted from 0. Most
// refusals sit one step past what is accepted: a RIFF size of 21 in a 28-byte file claims 8 + 21 =
// 29 bytes, while 20 fits exactly. For a swatch exchange file the first block begins at byte 12,
// its length at 14, its data at 18 and the model at 24, so a green of 2 is reported at byte 32.
// Changing a helper's layout moves these numbers.
INSTANTIATE_TEST_SUITE_P(
    Cases, NewRowReaders,
    ::testing::Values(
        ReadCase{"asm_any_directive_case_and_number", PalFormat::Asm,
                 "* a comment line\nPal:\n\tDC.W $0eee, 0x000E ; red\nnext\t.word 2,$0E00\n\teven\n\t.short $F0EF\n"
                 "label: .hword 0x00e0\n.word $0E00\n",
                 "", {0x0EEE, 0x000E, 0x0002, 0x0E00, 0x00EE, 0x00E0, 0x0E00}},
        ReadCase{"asm_word_no_number", PalFormat::Asm, "\tdc.w $0EEE,blue\n", ":1: 'blue' is not a number", {}},
        ReadCase{"asm_word_too_large", PalFormat::Asm, "x:\n\tdc.w $10000\n", ":2: '$10000' is more than a 16-bit word",
                 {}},
        // Words keep only their colour bits: 222 (0xDE) gives 0x0CE, octal 0222 (0x92) 0x082.
        ReadCase{"asm_leading_zero_decimal_and_every_prefix", PalFormat::Asm,
                 "\tdc.w 0222, $0EEE, 0x00E0, %0000111000001110, @7016, 14\n", "",
                 {0x00CE, 0x0EEE, 0x00E0, 0x0E0E, 0x0E0E, 0x000E}},
        ReadCase{"asm_label_holding_the_directive", PalFormat::Asm, "my.word: .word $0E00, $000E\nx.dc.w:\tdc.w 2\n", "",
                 {0x0E00, 0x000E, 0x0002}},
        ReadCase{"asm_binary_digit_out_of_base", PalFormat::Asm, "\tdc.w %0102\n", ":1: '%0102' is not a number", {}},
        ReadCase{"c_leading_zero_octal", PalFormat::C, "const u16 p[] = { 0222, 010, 0, 0x0E0 };\n", "",
                 {0x0082, 0x0008, 0x0000, 0x00E0}},
        ReadCase{"c_octal_digit_out_of_base", PalFormat::C, "u16 p[] = { 08 };\n", ":1: '08' is not a number", {}},
        ReadCase{"c_first_initialiser_comments_skipped", PalFormat::C,
                 "// palette\n/* { 1, 2 } */ const u16 pal[] = { 0x0EEE, /* white */ 14u,\n  {0X0E00} }; int x[] = {7};\n",
                 "", {0x0EEE, 0x000E, 0x0E00}},
        ReadCase{"c_no_initialiser", PalFormat::C, "int x;\n", ":1: no brace initialiser { ... }", {}},
        ReadCase{"c_word_no_number", PalFormat::C, "u16 p[] = {\n 0x0EEE,\n RED };\n", ":3: 'RED' is not a number", {}},
        ReadCase{"c_cut_initialiser", PalFormat::C, "u16 p[] = {\n 0x0EEE,\n", ":2: the file ends inside the brace initialiser",
                 {}},
        ReadCase{"riff_with_a_list_chunk", PalFormat::Riff, riff_with_list(), "", {0x0EEE}},
        ReadCase{"riff_size_that_lies", PalFormat::Riff, "RIFF" + le32s(1000) + "PAL data" + le32s(4) + std::string("\x00\x03\x00\x00", 4),
                 ": byte 4: a RIFF size of 1000, past the end of the file (24 bytes)", {}},
        ReadCase{"riff_count_that_lies", PalFormat::Riff,
                 "RIFF" + le32s(20) + "PAL data" + le32s(8) + std::string("\x00\x03\x09\x00\x01\x02\x03\x00", 8),
                 ": byte 22: a count of 9 colours, but the chunk holds 1", {}},
        ReadCase{"riff_size_one_past_the_end", PalFormat::Riff,
                 "RIFF" + le32s(21) + "PAL data" + le32s(8) + std::string("\x00\x03\x01\x00\xFF\xFF\xFF\x00", 8),
                 ": byte 4: a RIFF size of 21, past the end of the file (28 bytes)", {}},
        ReadCase{"riff_data_size_one_past_the_chunk", PalFormat::Riff,
                 "RIFF" + le32s(20) + "PAL data" + le32s(9) + std::string("\x00\x03\x01\x00\xFF\xFF\xFF\x00", 8),
                 ": byte 16: a data size of 9, but 8 bytes follow", {}},
        ReadCase{"riff_odd_chunk_padded", PalFormat::Riff,
                 "RIFF" + le32s(4 + 12 + 16) + "PAL " + "JUNK" + le32s(3) + std::string("abc\0", 4) + "data" + le32s(8) +
                     std::string("\x00\x03\x01\x00\x00\xFF\x00\x00", 8),
                 "", {0x00E0}},
        ReadCase{"riff_no_data", PalFormat::Riff, "RIFF" + le32s(4) + "PAL ", ": byte 12: no data chunk within the RIFF size",
                 {}},
        ReadCase{"aco_version_2_alone", PalFormat::Aco,
                 be16s({2, 1, 0, 0xFFFF, 0, 0, 0}) + be16s({0, 2}) + be16s({'r', 0}), "", {0x000E}},
        ReadCase{"aco_version_2_alone_names_skipped", PalFormat::Aco,
                 be16s({2, 2, 0, 0xFFFF, 0, 0, 0}) + be16s({0, 3, 'r', 'e', 0}) + be16s({0, 0, 0, 0xFFFF, 0}) +
                     be16s({0, 1, 0}),
                 "", {0x000E, 0x0E00}},
        ReadCase{"aco_version_2_name_one_past_the_end", PalFormat::Aco,
                 be16s({2, 1, 0, 0xFFFF, 0, 0, 0}) + be16s({0, 3}) + be16s({'r', 0}),
                 ": byte 14: a name of 3 characters, past the end of the file", {}},
        ReadCase{"aco_version_2_cut_before_the_name", PalFormat::Aco, be16s({2, 1, 0, 0xFFFF, 0, 0, 0}) + be16s({0}),
                 ": byte 14: the file ends before the name of colour 0", {}},
        ReadCase{"aco_count_one_past_the_end", PalFormat::Aco,
                 be16s({1, 2, 0, 0xFFFF, 0, 0, 0, 0, 0, 0, 0xFFFF}) + std::string(1, '\0'),
                 ": byte 14: the file ends at colour 1 of 2", {}},
        ReadCase{"aco_count_exact", PalFormat::Aco, be16s({1, 2, 0, 0xFFFF, 0, 0, 0, 0, 0, 0, 0xFFFF, 0}), "",
                 {0x000E, 0x0E00}},
        ReadCase{"aco_cmyk", PalFormat::Aco, be16s({1, 1, 2, 0, 0, 0, 0}), ": byte 4: colour space 2 (CMYK), not RGB (0)",
                 {}},
        ReadCase{"aco_cut", PalFormat::Aco, be16s({1, 3, 0, 0, 0, 0, 0}), ": byte 14: the file ends at colour 1 of 3", {}},
        ReadCase{"aco_version_3", PalFormat::Aco, be16s({3, 0}), ": byte 0: version 3; swatches are version 1 or 2", {}},
        ReadCase{"ase_groups_skipped", PalFormat::Ase, ase_header(3) + ase_group() + ase_colour("RGB ", 0, 1, 0), "",
                 {0x00E0}},
        ReadCase{"ase_cmyk", PalFormat::Ase, ase_header(1) + ase_colour("CMYK", 0, 0, 0),
                 ": byte 24: colour model 'CMYK', not RGB", {}},
        ReadCase{"ase_out_of_range", PalFormat::Ase, ase_header(1) + ase_colour("RGB ", 0, 2, 0),
                 ": byte 32: a component of 2.000000, out of 0 to 1", {}},
        ReadCase{"ase_block_that_lies", PalFormat::Ase, ase_header(1) + be16s({1, 0x7FFF, 0xFFFF}),
                 ": byte 14: a block of 2147483647 bytes, past the end of the file", {}},
        ReadCase{"ase_block_one_past_the_end", PalFormat::Ase,
                 ase_header(1) + be16s({1, 0, 25}) + ase_colour("RGB ", 0, 1, 0).substr(6),
                 ": byte 14: a block of 25 bytes, past the end of the file", {}},
        ReadCase{"ase_name_past_its_block", PalFormat::Ase,
                 ase_header(1) + be16s({1, 0, 24, 12}) + ase_colour("RGB ", 0, 1, 0).substr(8),
                 ": byte 18: a colour block too short for its name and model", {}},
        ReadCase{"ase_block_count_that_lies", PalFormat::Ase, ase_header(1000), ": byte 12: the file ends at block 0 of 1000",
                 {}},
        ReadCase{"txt_alpha_ignored", PalFormat::Txt, ";paint.net Palette File\n00FFFFFF\r\n\n80ff0000\n", "",
                 {0x0EEE, 0x000E}},
        ReadCase{"txt_96_colours", PalFormat::Txt, ";paint.net Palette File\n" + repeated("FF000000\n", 96), "",
                 std::vector<unsigned>(96, 0)},
        ReadCase{"txt_97_colours", PalFormat::Txt, ";paint.net Palette File\n" + repeated("FF000000\n", 97),
                 ":98: a colour past the 96 a paint.net palette holds", {}},
        ReadCase{"jasc_count_of_64_bits", PalFormat::Jasc, "JASC-PAL\n0100\n18446744073709551615\n",
                 ":3: a colour count of 18446744073709551615, over the limit of 1048576", {}},
        ReadCase{"jasc_count_past_64_bits", PalFormat::Jasc, "JASC-PAL\n0100\n99999999999999999999\n",
                 ":3: a colour count of 99999999999999999999, over the limit of 1048576", {}},
        ReadCase{"txt_bad_line", PalFormat::Txt, ";x\nFFFFFF\n", ":2: 'FFFFFF' is not a colour AARRGGBB", {}},
        ReadCase{"rgb_cut_entry", PalFormat::Rgb, std::string("\xFF\xFF\xFF\x00", 4),
                 ": byte 3: a cut entry: 4 bytes are no whole number of red, green, blue triples", {}},
        ReadCase{"gpl_rgba_channels", PalFormat::Gpl, "GIMP Palette\nChannels: RGBA\n255 255 255 0 white\n", "", {0x0EEE}},
        ReadCase{"jasc_four_columns_blank_tail_and_bom", PalFormat::Jasc,
                 "\xEF\xBB\xBFJASC-PAL\r\n0100\r\n1\r\n0 0 255 255\r\n\r\n\r\n", "", {0x0E00}},
        ReadCase{"hex_hash_and_upper_case", PalFormat::Hex, "#FF0000\n", "", {0x000E}}),
    [](const ::testing::TestParamInfo<ReadCase> &info) { return std::string(info.param.name); });

// --- The GIMP Name: line -----------------------------------------------------------

// The name is valid UTF-8 with no control character: each byte of a
// sequence that is not one becomes U+FFFD, each control a question mark.
TEST(GimpNameLine, KeepsWhatIsPrintableUtf8Only)
{
    // U+FFFD in UTF-8. It is expected once for each bad byte, not once for each sequence, so an
    // overlong form of three bytes shows three of them.
    const std::string bad = "\xEF\xBF\xBD";
    // The rows stand at the edges of each sequence length: the first and last code points
    // accepted, then the nearest ones refused. Literals such as "\x80" "b" are split because a hex
    // escape takes in every hex digit after it, and b is one.
    const struct {
        const char *what;
        std::string name;
        std::string shown;
    } cases[] = {
        {"ASCII's first and last printable", " ~", " ~"},
        {"C0 controls and DEL", std::string("a\x01\x1F\x7F", 4), "a???"},
        {"a NUL", std::string("a\0b", 3), "a?b"},
        {"C1 controls, first and last", "\xC2\x80\xC2\x9F", "??"},
        {"two bytes, first and last", "\xC2\xA0\xDF\xBF", "\xC2\xA0\xDF\xBF"},
        {"two bytes, overlong", "\xC0\x80\xC1\xBF", bad + bad + bad + bad},
        {"three bytes, first and last", "\xE0\xA0\x80\xEF\xBF\xBF", "\xE0\xA0\x80\xEF\xBF\xBF"},
        {"three bytes, overlong", "\xE0\x9F\xBF", bad + bad + bad},
        {"around the surrogates", "\xED\x9F\xBF\xEE\x80\x80", "\xED\x9F\xBF\xEE\x80\x80"},
        {"surrogates, first and last", "\xED\xA0\x80\xED\xBF\xBF", bad + bad + bad + bad + bad + bad},
        {"four bytes, first and last", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
        {"four bytes, overlong", "\xF0\x8F\xBF\xBF", bad + bad + bad + bad},
        {"past U+10FFFF", "\xF4\x90\x80\x80", bad + bad + bad + bad},
        {"no lead byte", "\xF5\x80\xFF", bad + bad + bad},
        {"a lone continuation", "a\x80" "b", "a" + bad + "b"},
        {"cut before a byte", "\xE2\x82" "b", bad + bad + "b"},
        {"cut at the end", "a\xF0\x9F\x98", "a" + bad + bad + bad},
    };
    for (const auto &c : cases) {
        // The name under test goes in as the first of the two names; the single white colour is
        // there only to make a palette.
        const std::string gpl = pal_encode(PalFormat::Gpl, {pal_from_md(MdColour{7, 7, 7}, MdLevels::Console)},
                                           PalNames(c.name, "out"));
        // Compares everything before the Columns line, so a name that broke its line or added one
        // would be noticed.
        EXPECT_EQ(gpl.substr(0, gpl.find("\nColumns:")), "GIMP Palette\nName: " + c.shown) << c.what;
    }
}

// --- Level tables found from a file -------------------------------------------------

// Truncate, the default, needs no table; round is exact on the stepped tables only.
TEST(LevelTables, TruncateAndNearestReadEveryTablesLevelsExactly)
{
    for (const MdLevelTable &table : MD_LEVEL_TABLES) {
        for (const MdRuleRow &rule : {md_rule_of(MdRule::Truncate), md_rule_of(MdRule::Nearest)}) {
            std::vector<PalColour> colours;
            // Green runs against red and blue, so a mix-up of channels shows, and each of these
            // components meets all eight levels.
            for (unsigned c = 0; c < 8; ++c)
                colours.push_back(pal_from_rgb(table.levels[0][c], table.levels[0][7 - c], table.levels[0][c], MdLevels::Console));
            // Replaces the components that pal_from_rgb set under the console table with those of
            // the rule being tested.
            pal_set_components(colours, rule.id, table.id);
            for (unsigned c = 0; c < 8; ++c) {
                EXPECT_TRUE(md_on_grid(colours[c].rgb, 3)) << table.name;
                EXPECT_EQ(colours[c].md.red, c) << table.name << " " << rule.name;
                EXPECT_EQ(colours[c].md.green, 7 - c) << table.name << " " << rule.name;
            }
        }
    }
}

// Each rule on every value of a component, against its formula written out here.
TEST(LevelTables, TheRulesOnAll256Values)
{
    for (unsigned v = 0; v < 256; ++v) {
        const auto value = static_cast<unsigned char>(v);
        EXPECT_EQ(md_rule_of(MdRule::Truncate).component(value, MdLevels::Console), v / 32) << v;
        // Rounding adds half a step of 32 and would reach 8 from 240 upwards, as 256 / 32 = 8, so
        // the result is held at 7.
        EXPECT_EQ(md_rule_of(MdRule::Round).component(value, MdLevels::Console), v + 16 >= 256 ? 7U : (v + 16) / 32) << v;
        for (const MdLevelTable &table : MD_LEVEL_TABLES) {
            unsigned nearest = 0;
            for (unsigned c = 1; c < 8; ++c) {
                // The comparison is strict, so a value halfway between two levels goes to the one
                // with the lower index. The rule must break ties the same way.
                if (std::abs(int(v) - table.levels[0][c]) < std::abs(int(v) - table.levels[0][nearest]))
                    nearest = c;
            }
            EXPECT_EQ(md_rule_of(MdRule::Nearest).component(value, table.id), nearest) << v << " " << table.name;
        }
    }
    EXPECT_EQ(md_rule_of(MdRule::Round).component(0xEF, MdLevels::Console), 7U) << "0xEF + 16 is 255, at most 7";
    // The address must be that of the row itself, so the search by name takes upper case and hands
    // out no copy.
    EXPECT_EQ(md_rule("ROUND"), &md_rule_of(MdRule::Round));
    EXPECT_EQ(md_rule("top"), nullptr);
}

TEST(LevelTables, TheOffGridReportNamesThreeColoursByTheRule)
{
    std::vector<PalColour> colours;
    // #C86432 is listed twice on purpose. Six entries are off the grids, but the report says 5: a
    // colour counts once however often it occurs, and the first three are named in order of
    // appearance.
    for (const unsigned rgb :
         {0xC86432U, 0x202020U, 0x2034FFU, 0xFF00FFU, 0xC86432U, 0x404040U, 0x123456U, 0x000000U, 0x0A0B0CU, 0x010203U})
        colours.push_back(pal_from_rgb(static_cast<unsigned char>(rgb >> 16), static_cast<unsigned char>(rgb >> 8),
                                       static_cast<unsigned char>(rgb), MdLevels::Console));
    // The report prints the components the colours hold, so they have to be set by the same rule
    // that is passed to it. By the top 3 bits C8, 64 and 32 give 6, 3 and 1, which is the word
    // 0x026C with red lowest.
    pal_set_components(colours, MdRule::Truncate, MdLevels::Console);
    EXPECT_EQ(pal_off_grid_report(colours, MdRule::Truncate, MdLevels::Console),
              "5 colours are on no console grid, read by their top 3 bits: #C86432 -> 0x026C, #2034FF -> 0x0E22, "
              "#123456 -> 0x0420, ...");
    colours.erase(colours.begin() + 2);  // 0x20 of step32 with 0x34 and 0xFF of console: on no one grid
    // Leaves #C86432, #202020, #FF00FF and #C86432 again: one colour off the grids, which also
    // brings in the singular wording.
    colours.resize(4);
    pal_set_components(colours, MdRule::Nearest, MdLevels::Linear);
    // The nearest linear level for red 0xC8 is 5, where the top 3 bits gave 6, so the word ends in
    // A instead of C.
    EXPECT_EQ(pal_off_grid_report(colours, MdRule::Nearest, MdLevels::Linear),
              "1 colour is on no console grid, read by the nearest linear level: #C86432 -> 0x026A");
    colours.resize(3);
    pal_set_components(colours, MdRule::Round, MdLevels::Console);
    // Rounding changes only blue here: (0x32 + 16) / 32 is 2, where the top 3 bits gave 1, so
    // 0x026C becomes 0x046C.
    EXPECT_EQ(pal_off_grid_report(colours, MdRule::Round, MdLevels::Console),
              "1 colour is on no console grid, read rounded to 3 bits: #C86432 -> 0x046C");
    colours.erase(colours.begin());
    // Only #202020 and #FF00FF are left, both on a grid, and the report is then an empty string.
    EXPECT_EQ(pal_off_grid_report(colours, MdRule::Truncate, MdLevels::Console), "");
}

TEST(LevelTables, TruncateKeepsTheTopThreeBitsAndClearsTheUnusedOnes)
{
    // 0x1F and 0x20 lie on either side of a step: the first gives 0, the second 1, and 0xFF gives
    // 7.
    std::vector<PalColour> colours = {pal_from_rgb(0x1F, 0x20, 0xFF, MdLevels::Console)};
    colours[0].md.unused = 0x1000;
    pal_set_components(colours, MdRule::Truncate, MdLevels::Console);
    // With the bit set above still in place the raw word would be 0x1E20.
    EXPECT_EQ(md_raw_word(colours[0].md), 0x0E20U);
}

TEST(LevelTables, MergedColoursAreNamedOnceAPair)
{
    // The components come straight from pal_from_rgb, with no rule applied afterwards. It puts
    // 0x44 and 0x22 on the same level, although their top 3 bits differ (2 and 1). The second
    // #444444 checks that a pair is not reported again, and white has no partner.
    std::vector<PalColour> colours = {pal_from_rgb(0x44, 0x44, 0x44, MdLevels::Console),
                                      pal_from_rgb(0x22, 0x22, 0x22, MdLevels::Console),
                                      pal_from_rgb(0x44, 0x44, 0x44, MdLevels::Console),
                                      pal_from_rgb(0xFF, 0xFF, 0xFF, MdLevels::Console)};
    EXPECT_EQ(pal_merged_colours(colours), std::vector<std::string>{"#444444 and #222222 both become 0222"});
}

} // namespace
