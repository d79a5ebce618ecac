/*
 * Reads and writes the line-based palette formats of editors and the colour words of assembly and
 * C source. Most decoders split the bytes with lines_of and words_of, keep each line's index from
 * 0 and hand it to at_line for messages, while the C decoder scans characters and counts line ends
 * itself. Reading stops at the first bad line, and colours of earlier lines may stay in the
 * vector, so the returned bool decides whether it may be used. Editor formats carry the 8-bit
 * levels through pal_from_rgb, and source formats carry 16-bit console words through word_colour
 * or md_colour. Encoders put their lines together with append.
 */
#include <algorithm>
#include <cctype>
#include <map>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "palformats_rows.h"

namespace palrows {

namespace {

// The largest count decode_jasc accepts, 1,048,576 colours.
constexpr std::size_t JASC_MAX_COLOURS = 1U << 20;

std::string without_bom(const std::string &bytes)
{
    // A text shorter than 3 bytes compares as unequal, so it needs no test of its own.
    return bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? bytes.substr(3) : bytes;
}



// A text file split into lines, each without its LF or CR LF.

std::vector<std::string> words_of(const std::string &line)
{
    // Runs of blanks count as one separator and no word is ever empty, so callers may look at
    // words[0][0] once they know there is a word.
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t')
            ++i;
        // After trailing blanks start is already the end of the line, and no word is added.
        if (i > start)
            words.push_back(line.substr(start, i - start));
    }
    return words;
}

// Digits only; a value past 64 bits counts as the largest, so that a huge
// count reads as over a limit rather than as no number.
bool parse_decimal(const std::string &word, std::uint64_t max, std::uint64_t &value)
{
    // Signs, points and blanks are refused as well. In this case value is left untouched.
    if (word.empty() || word.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = 0;
    for (const char c : word) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // The division asks whether the next step would overflow without doing it. For
        // 18446744073709551616, the value before the last digit is one more than the quotient, so
        // the result sticks at the maximum; further digits keep it there.
        value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
    }
    // When the number is over max, value still holds it, or the largest value.
    return value <= max;
}

// Also used for octal, binary and decimal numbers: source_number compares the result with its
// base. Anything that is no hex digit gives -1.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}


// The first three words of a line as levels of 0 to 255.
bool rgb_of_words(const std::vector<std::string> &words, std::size_t line, unsigned char rgb[3], std::string &problem)
{
    // Words after the third are ignored, which is how the colour names of a GIMP palette get
    // through.
    if (words.size() < 3) {
        problem = at_line(line, "too few numbers, want R G B");
        return false;
    }
    for (std::size_t k = 0; k < 3; ++k) {
        std::uint64_t value = 0;
        // Asked before parse_decimal so that the two failures get their own messages: "-1" is not
        // a number, "300" is out of 0 to 255.
        if (words[k].find_first_not_of("0123456789") != std::string::npos) {
            problem = at_line(line, pal_quote(words[k]) + " is not a number");
            return false;
        }
        if (!parse_decimal(words[k], 255, value)) {
            problem = at_line(line, (words[k].size() <= 20 ? words[k] : pal_quote(words[k])) + " is out of 0 to 255");
            return false;
        }
        rgb[k] = static_cast<unsigned char>(value);
    }
    return true;
}

// Meant for short pieces only. snprintf returns the length the text wanted, not the length it
// stored, so a result has to stay under 96 characters. Long or unbounded text is joined to the
// output directly, as encode_gpl does with the palette's name.
template <typename... Values>
void append(std::string &out, const char *format, Values... values)
{
    char line[96];
    const int n = std::snprintf(line, sizeof line, format, values...);
    out.append(line, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// Valid UTF-8 with no control character, for a name inside a line of text.
std::string printable_utf8(const std::string &text)
{
    std::string out;
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    const std::size_t size = text.size();
    for (std::size_t i = 0; i < size;) {
        const unsigned char lead = bytes[i];
        // A line feed inside a name would start a new line of the palette file, so control
        // characters become question marks.
        if (lead < 0x20 || lead == 0x7F) {
            out.push_back('?');
            ++i;
            continue;
        }
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        // The lead byte gives the length of the sequence. A stray continuation byte, C0, C1 and
        // anything above F4 get 0 and count as invalid.
        const std::size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                                   : lead >= 0xF0 && lead <= 0xF4                             ? 4
                                                                                               : 0;
        // The length is held against the end of the text first, so the loop below never reads past
        // it.
        bool valid = length != 0 && i + length <= size;
        // Keeps the lead byte's own bits; each further byte adds 6. For C3 A9 that is 3, then 3 *
        // 64 + 0x29 = 0xE9.
        std::uint32_t point = length == 2 ? lead & 0x1FU : length == 3 ? lead & 0x0FU : lead & 0x07U;
        for (std::size_t k = 1; valid && k < length; ++k) {
            valid = (bytes[i + k] & 0xC0) == 0x80;
            point = point << 6 | (bytes[i + k] & 0x3FU);
        }
        // Refuses values written with more bytes than they need, the surrogates and anything past
        // 0x10FFFF. Two-byte sequences need no such test, as their lead starts at C2.
        valid = valid && !(length == 3 && (point < 0x800 || (point >= 0xD800 && point <= 0xDFFF))) &&
                !(length == 4 && (point < 0x10000 || point > 0x10FFFF));
        if (!valid) {
            // The replacement character U+FFFD. Only one byte is consumed, so a good character
            // right after a broken lead is kept: C3 41 gives the replacement and then "A".
            out += "\xEF\xBF\xBD";
            ++i;
        } else if (point < 0xA0) {
            out.push_back('?');  // C1 controls
            i += length;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

} // namespace

std::string without_trailing_blanks(std::string line)
{
    // Leading blanks stay, so an indented header does not match where this is used to compare one.
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
        line.pop_back();
    return line;
}

std::vector<std::string> lines_of(const std::string &bytes)
{
    const std::string text = without_bom(bytes);
    std::vector<std::string> lines;
    std::size_t start = 0;
    // A line feed at the very end adds no empty line, while blank lines in between are kept:
    // "a\n\nb\n" gives 3 lines. The index of a line therefore always agrees with its number in the
    // file.
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

std::string at_line(std::size_t index, const std::string &what)
{
    return ":" + std::to_string(index + 1) + ": " + what;
}

std::string colour_name(std::size_t index, const PalNames &names)
{
    // Index 17 with a first palette of 2 gives "palette 03 colour 1". The text is plain ASCII,
    // which the UTF-16 names of the swatch encoders depend on.
    char name[48];
    std::snprintf(name, sizeof name, "palette %02u colour %X", static_cast<unsigned>(names.first_palette + index / 16),
                  static_cast<unsigned>(index % 16));
    return name;
}

bool decode_jasc(const std::string &bytes, MdLevels levels, std::vector<PalColour> &colours, std::string &problem)
{
    const std::vector<std::string> lines = lines_of(bytes);
    if (lines.empty() || without_trailing_blanks(lines[0]) != "JASC-PAL") {
        problem = at_line(0, "missing the JASC-PAL header");
        return false;
    }
    // Each missing line is reported at the last line there is, and each size test comes before the
    // line is read.
    if (lines.size() < 2) {
        problem = at_line(0, "the file ends before the version line 0100");
        return false;
    }
    if (without_trailing_blanks(lines[1]) != "0100") {
        problem = at_line(1, "missing the version line 0100");
        return false;
    }
    if (lines.size() < 3) {
        problem = at_line(1, "the file ends before the colour count");
        return false;
    }
    const std::vector<std::string> count_words = words_of(lines[2]);
    std::uint64_t count = 0;
    // The limit here is the largest possible value, so a huge count parses and is reported as over
    // the limit below, not as missing.
    if (count_words.size() != 1 || !parse_decimal(count_words[0], UINT64_MAX, count)) {
        problem = at_line(2, "missing the colour count");
        return false;
    }
    if (count > JASC_MAX_COLOURS) {
        problem = at_line(2, "a colour count of " + (count_words[0].size() <= 20 ? count_words[0] : pal_quote(count_words[0])) +
                                 ", over the limit of " + std::to_string(JASC_MAX_COLOURS));
        return false;
    }
    // The count decides how much is read; lines after the last colour are ignored.
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t line = 3 + i;
        if (line >= lines.size()) {
            problem = at_line(lines.size() - 1, "the file ends after " + std::to_string(i) +
                                                    " colour lines, fewer than the count of " + std::to_string(count));
            return false;
        }
        const std::vector<std::string> words = words_of(lines[line]);
        // Blank lines are not skipped in this format, because the count refers to the lines that
        // directly follow it.
        if (words.empty()) {
            problem = at_line(line, "a blank line where colour " + std::to_string(i + 1) + " of " +
                                        std::to_string(count) + " should be");
            return false;
        }
        unsigned char rgb[3];
        if (!rgb_of_words(words, line, rgb, problem))
            return false;
        colours.push_back(pal_from_rgb(rgb[0], rgb[1], rgb[2], levels));
    }
    return true;
}

std::string encode_jasc(const std::vector<PalColour> &colours, const PalNames &)
{
    std::string out;
    // This format is written with CR LF line ends, which lines_of takes off again on reading.
    append(out, "JASC-PAL\r\n0100\r\n%u\r\n", static_cast<unsigned>(colours.size()));
    for (const PalColour &c : colours)
        append(out, "%u %u %u\r\n", unsigned{c.rgb[0]}, unsigned{c.rgb[1]}, unsigned{c.rgb[2]});
    return out;
}

bool decode_gpl(const std::string &bytes, MdLevels levels, std::vector<PalColour> &colours, std::string &problem)
{
    const std::vector<std::string> lines = lines_of(bytes);
    if (lines.empty() || without_trailing_blanks(lines[0]) != "GIMP Palette") {
        problem = at_line(0, "missing the GIMP Palette header");
        return false;
    }
    for (std::size_t line = 1; line < lines.size(); ++line) {
        const std::string &text = lines[line];
        const std::vector<std::string> words = words_of(text);
        // The test for no words must come first, since words[0] is used right after it. rfind from
        // position 0 asks whether the line starts with the text. These fields are skipped wherever
        // they stand, but only when they begin in the first column and in this spelling.
        if (words.empty() || words[0][0] == '#' || text.rfind("Name:", 0) == 0 || text.rfind("Columns:", 0) == 0 ||
            text.rfind("Channels:", 0) == 0)
            continue;
        unsigned char rgb[3];
        if (!rgb_of_words(words, line, rgb, problem))
            return false;
        colours.push_back(pal_from_rgb(rgb[0], rgb[1], rgb[2], levels));
    }
    return true;
}

std::string encode_gpl(const std::vector<PalColour> &colours, const PalNames &names)
{
    // Joined without append, as a file name may be longer than its buffer.
    std::string out = "GIMP Palette\nName: " + printable_utf8(names.input);
    // The number of the last palette written: 48 colours from palette 2 give 2 + 47 / 16 = 4,
    // hence "palettes 02-04". The test for empty keeps size() - 1 from wrapping.
    const std::size_t last = names.first_palette + (colours.empty() ? 0 : (colours.size() - 1) / 16);
    if (names.part && last == names.first_palette)
        append(out, " palette %02u", static_cast<unsigned>(names.first_palette));
    else if (names.part)
        append(out, " palettes %02u-%02u", static_cast<unsigned>(names.first_palette), static_cast<unsigned>(last));
    out += "\nColumns: 16\n#\n";
    for (std::size_t i = 0; i < colours.size(); ++i) {
        const PalColour &c = colours[i];
        append(out, "%3u %3u %3u\t%s\n", unsigned{c.rgb[0]}, unsigned{c.rgb[1]}, unsigned{c.rgb[2]},
               colour_name(i, names).c_str());
    }
    return out;
}

bool decode_hex(const std::string &bytes, MdLevels levels, std::vector<PalColour> &colours, std::string &problem)
{
    const std::vector<std::string> lines = lines_of(bytes);
    for (std::size_t line = 0; line < lines.size(); ++line) {
        const std::vector<std::string> words = words_of(lines[line]);
        if (words.empty())
            continue;
        // One leading # is allowed, so "#C86432" and "c86432" read alike; a lone # leaves no
        // digits and fails below.
        const std::string digits = words[0][0] == '#' ? words[0].substr(1) : words[0];
        std::uint32_t value = 0;
        // Exactly one word of six digits, so the short form "#fff" is refused, and so is a colour
        // followed by a comment.
        bool ok = words.size() == 1 && digits.size() == 6;
        for (std::size_t k = 0; ok && k < digits.size(); ++k) {
            const int digit = hex_digit(digits[k]);
            ok = digit >= 0;
            // Each digit moves the earlier ones up by 4 bits; six digits fill the low 24 bits.
            value = value << 4 | static_cast<std::uint32_t>(digit < 0 ? 0 : digit);
        }
        if (!ok) {
            problem = at_line(line, pal_quote(lines[line]) + " is not a colour rrggbb");
            return false;
        }
        // The casts keep the low 8 bits: from 0xC86432 the shifts by 16, 8 and 0 give C8, 64 and
        // 32.
        colours.push_back(pal_from_rgb(static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 8),
                                       static_cast<unsigned char>(value), levels));
    }
    return true;
}

std::string encode_hex(const std::vector<PalColour> &colours, const PalNames &)
{
    std::string out;
    for (const PalColour &c : colours)
        append(out, "%02x%02x%02x\n", unsigned{c.rgb[0]}, unsigned{c.rgb[1]}, unsigned{c.rgb[2]});
    return out;
}


namespace {

// A label of assembly or C from a file name: its base without the
// extension, every other character an underscore, never a leading digit.
std::string label_of(const std::string &file_name)
{
    // Both kinds of slash end a directory, whatever the platform.
    std::string base = file_name.substr(file_name.find_last_of("/\\") == std::string::npos
                                            ? 0
                                            : file_name.find_last_of("/\\") + 1);
    // rfind gives the largest size_t when there is no dot, and min then keeps the whole name. Only
    // the last extension goes: "my-pal.2.bin" becomes "my-pal.2" and ends as my_pal_2.
    base.resize(std::min(base.size(), base.rfind('.')));
    std::string label;
    // Works on bytes, so a UTF-8 letter of two bytes becomes two underscores.
    for (const char c : base) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        label.push_back(ok ? c : '_');
    }
    // A name such as ".pal" has nothing left once its extension is gone.
    if (label.empty())
        return "palette";
    // "16col.s" becomes _16col.
    if (label[0] >= '0' && label[0] <= '9')
        label.insert(0, "_");
    return label;
}

// How a number of source text is written: C reads a leading 0 as octal,
// the assemblers of the field read it as decimal and mark a base with a
// prefix of their own.
enum class SourceDialect { Assembly, C };

struct NumberPrefix {
    const char *prefix;
    // The number of characters to pass over before the digits begin.
    std::size_t skip;  // C's octal 0 is a digit of the number too
    // At most 16, since hex_digit supplies the digits.
    unsigned base;
};

// No entry for a plain leading 0: 010 is 10 in assembly and 8 in C.
constexpr NumberPrefix ASSEMBLY_PREFIXES[] = {{"$", 1, 16}, {"0x", 2, 16}, {"0X", 2, 16}, {"%", 1, 2}, {"@", 1, 8}};
// The order counts, because the first match is taken: with "0" in front, 0x0EEE would be read as
// octal and fail at the x.
constexpr NumberPrefix C_PREFIXES[] = {{"0x", 2, 16}, {"0X", 2, 16}, {"0", 0, 8}};

// A number of assembly or C source, any case; C's integer suffixes are
// allowed. A value past 32 bits counts as just past them.
bool source_number(std::string word, SourceDialect dialect, std::uint64_t &value)
{
    const bool c = dialect == SourceDialect::C;
    if (c) {
        // Takes off any run of these letters, so 0x0EEEu and 10UL are both read. None of them is a
        // hex digit, so no digit can be lost.
        while (!word.empty() && (word.back() == 'u' || word.back() == 'U' || word.back() == 'l' || word.back() == 'L'))
            word.pop_back();
    }
    const NumberPrefix *first = c ? std::begin(C_PREFIXES) : std::begin(ASSEMBLY_PREFIXES);
    const NumberPrefix *last = c ? std::end(C_PREFIXES) : std::end(ASSEMBLY_PREFIXES);
    const NumberPrefix *prefix = std::find_if(
        first, last, [&](const NumberPrefix &p) { return word.compare(0, std::strlen(p.prefix), p.prefix) == 0; });
    const unsigned base = prefix == last ? 10 : prefix->base;
    const std::size_t start = prefix == last ? 0 : prefix->skip;
    // Nothing is left to read: an empty word, or a prefix alone such as "$". A C "0" passes, as
    // its prefix is not skipped.
    if (start >= word.size())
        return false;
    value = 0;
    for (std::size_t i = start; i < word.size(); ++i) {
        const int digit = hex_digit(word[i]);
        // Refuses digits that the base does not have, such as the 8 of a C 08 or the 2 of %102.
        if (digit < 0 || static_cast<unsigned>(digit) >= base)
            return false;
        // The value is held at 2^32, and that times 16 plus a digit stays far inside 64 bits.
        // However long the number, it cannot wrap round to a small one, and the callers' range
        // checks still refuse it.
        value = std::min<std::uint64_t>(value * base + static_cast<unsigned>(digit), UINT32_MAX + 1ULL);
    }
    return true;
}

bool word_colour(const std::string &word, SourceDialect dialect, std::size_t line, MdLevels levels,
                 std::vector<PalColour> &colours, std::string &problem)
{
    std::uint64_t value = 0;
    if (!source_number(word, dialect, value)) {
        problem = at_line(line, pal_quote(word) + " is not a number");
        return false;
    }
    if (value > 0xFFFF) {
        problem = at_line(line, pal_quote(word) + " is more than a 16-bit word");
        return false;
    }
    // md_colour takes the high byte first: 0x0EEE is passed as 0E and EE.
    colours.push_back(pal_from_md(md_colour(static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)),
                                  levels));
    return true;
}

std::string lower(std::string text)
{
    // Changes ASCII letters only and does not depend on the locale.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return text;
}

bool is_word_directive(const std::string &word)
{
    // Case does not matter, so DC.W counts as well.
    const std::string directive = lower(word);
    return directive == "dc.w" || directive == ".word" || directive == ".short" || directive == ".hword";
}

std::string trimmed(const std::string &text)
{
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

} // namespace

namespace {

// One line of assembly: its label, if any, its directive and its operands.
struct AsmStatement {
    // Counted from 0, as at_line expects it.
    std::size_t line;
    std::string label;  // "" for none; a label alone on its line has no directive
    // In lower case, so it can be compared directly.
    std::string directive;
    std::vector<std::string> operands;
};

std::vector<AsmStatement> asm_statements(const std::string &bytes)
{
    std::vector<AsmStatement> statements;
    const std::vector<std::string> lines = lines_of(bytes);
    for (std::size_t line = 0; line < lines.size(); ++line) {
        // The rest of the line after a semicolon is a comment; a line without one is taken whole.
        std::string text = lines[line].substr(0, lines[line].find(';'));
        const std::string stripped = trimmed(text);
        // A line that starts with * is a comment too. Past this test there is at least one word,
        // so words[0] can be used.
        if (stripped.empty() || stripped[0] == '*')
            continue;
        // A label ends with a colon, or stands in the first column. The
        // operands follow the directive as a word: a label may hold its letters.
        const std::vector<std::string> words = words_of(text);
        const bool in_first_column = text[0] != ' ' && text[0] != '\t';
        // The exception lets "dc.w" stand in the first column and still be a directive. A first
        // word that ends with a colon is a label at any indent.
        const bool labelled = words[0].back() == ':' || (in_first_column && !is_word_directive(words[0]));
        AsmStatement statement{line, "", "", {}};
        if (labelled) {
            // The colon is dropped so that the label equals the name a dc.l operand uses for it.
            statement.label = words[0].back() == ':' ? words[0].substr(0, words[0].size() - 1) : words[0];
        }
        const std::size_t directive = labelled ? 1 : 0;
        if (directive < words.size()) {
            statement.directive = lower(words[directive]);
            std::size_t from = text.find_first_not_of(" \t");
            // Goes past each word up to the directive and lands on the first operand. In
            // "pal:\tdc.w\t$0EEE,0" it moves from 0 to 5 and then to 10. A directive without
            // operands ends at npos.
            for (std::size_t w = 0; w <= directive; ++w)
                from = text.find_first_not_of(" \t", from + words[w].size());
            std::string operands = from == std::string::npos ? std::string() : text.substr(from);
            // With commas as blanks, "$0,$2" and "$0, $2" split the same way.
            std::replace(operands.begin(), operands.end(), ',', ' ');
            statement.operands = words_of(operands);
        }
        statements.push_back(statement);
    }
    return statements;
}

// What a label holds: the statements of data from it to the next label,
// assembler directives (.align, .global) and assignments aside.
std::vector<const AsmStatement *> asm_block(const std::vector<AsmStatement> &statements, std::size_t at)
{
    std::vector<const AsmStatement *> block;
    // The statement at the start is taken although it has a label; the next labelled one ends the
    // block. The pointers refer into statements, which must outlive the result and not change.
    for (std::size_t i = at; i < statements.size() && (i == at || statements[i].label.empty()); ++i) {
        const std::string &d = statements[i].directive;
        if (!d.empty() && d[0] != '.' && d != "=" && d != "even")
            block.push_back(&statements[i]);
    }
    return block;
}

// Tells a dc.l that points to a label from one that holds a number, which starts with a digit or a
// prefix such as $.
bool is_symbol(const std::string &word)
{
    return !word.empty() && (std::isalpha(static_cast<unsigned char>(word[0])) != 0 || word[0] == '_');
}

// rescomp's Palette: a count of colours (dc.w) and a pointer (dc.l) to
// their words, given as dc.b bytes (or dc.w words) under a label of their own.
bool rescomp_palettes(const std::vector<AsmStatement> &statements, MdLevels levels, std::vector<PalColour> &colours,
                      bool &found, std::string &problem)
{
    // Gathered first, as the data of a palette may stand before or after the structure that points
    // to it. Of two equal labels the first is kept.
    std::map<std::string, std::size_t> labels;
    for (std::size_t i = 0; i < statements.size(); ++i) {
        if (!statements[i].label.empty())
            labels.emplace(statements[i].label, i);
    }
    for (std::size_t i = 0; i < statements.size(); ++i) {
        if (statements[i].label.empty())
            continue;
        const std::vector<const AsmStatement *> block = asm_block(statements, i);
        // Exactly two statements, a count and a pointer, each with one operand. A block of another
        // shape is passed by without an error. The size is tested first because the rest reads
        // both entries.
        if (block.size() != 2 || block[0]->directive != "dc.w" || block[1]->directive != "dc.l" ||
            block[0]->operands.size() != 1 || block[1]->operands.size() != 1 || !is_symbol(block[1]->operands[0]))
            continue;
        const auto data = labels.find(block[1]->operands[0]);
        std::uint64_t count = 0;
        // A pointer to a label that this source does not define is no palette here and is passed
        // by.
        if (data == labels.end() || !source_number(block[0]->operands[0], SourceDialect::Assembly, count))
            continue;
        // rescomp writes dc.b bytes; a hand-written palette may give dc.w words.
        std::string words;
        std::string other;  // the directive that ends the data, where one does
        for (const AsmStatement *data_line : asm_block(statements, data->second)) {
            const bool word_line = is_word_directive(data_line->directive);
            // The data ends at the first directive of another kind, which is remembered for the
            // message in case too few bytes came before it.
            if (data_line->directive != "dc.b" && !word_line) {
                other = data_line->directive;
                break;
            }
            for (const std::string &operand : data_line->operands) {
                std::uint64_t value = 0;
                if (!source_number(operand, SourceDialect::Assembly, value) || value > (word_line ? 0xFFFFU : 0xFFU)) {
                    problem = at_line(data_line->line, pal_quote(operand) + (word_line ? " is not a 16-bit word"
                                                                                        : " is not a byte"));
                    return false;
                }
                // The data is gathered as bytes, high byte first, so dc.w $0EEE and dc.b $0E,$EE
                // give the same two.
                if (word_line)
                    words.push_back(static_cast<char>(value >> 8));
                words.push_back(static_cast<char>(value));
            }
        }
        // Set as soon as a block has the right shape and readable data, so decode_asm does not go
        // on to read the count as a colour.
        found = true;
        // Two bytes a colour: a count of 16 needs 32. Data beyond the count is allowed and
        // ignored.
        if (words.size() < 2 * count) {
            std::string holds = std::to_string(words.size()) + " bytes";
            if (words.empty())
                holds = other.empty() ? "no data" : other + " lines";
            if (words.empty() || !other.empty())
                holds += ", where its colours are dc.b bytes or dc.w words";
            problem = at_line(block[0]->line, "the palette " + pal_quote(statements[i].label) + " counts " +
                                                  std::to_string(count) + " colours, and " +
                                                  pal_quote(data->first) + " holds " + holds);
            return false;
        }
        for (std::size_t w = 0; w < count; ++w)
            colours.push_back(pal_from_md(md_colour(static_cast<unsigned char>(words[2 * w]),
                                                    static_cast<unsigned char>(words[2 * w + 1])),
                                          levels));
    }
    return true;
}

} // namespace

bool decode_asm(const std::string &bytes, MdLevels levels, std::vector<PalColour> &colours, std::string &problem)
{
    const std::vector<AsmStatement> statements = asm_statements(bytes);
    bool rescomp = false;
    // The structures are tried first. Read as loose words, their count would become a colour: a
    // dc.w 16 would be taken for $0010.
    if (!rescomp_palettes(statements, levels, colours, rescomp, problem))
        return false;
    // Once a palette is found, other dc.w lines of the source are left out.
    if (rescomp)
        return true;
    // Pointers belong to structures, whose words are no colours.
    const auto pointer = std::find_if(statements.begin(), statements.end(), [](const AsmStatement &statement) {
        return statement.directive == "dc.l" && !statement.operands.empty() && is_symbol(statement.operands[0]);
    });
    if (pointer != statements.end()) {
        problem = at_line(pointer->line, "a structure with a pointer (dc.l " + pal_quote(pointer->operands[0]) +
                                             "), and no palette of rescomp's (dc.w a count, dc.l its "
                                             "colours) to read; colour words are dc.w lines");
        colours.clear();
        return false;
    }
    // Without structures, every dc.w line adds its words in source order, whatever its label;
    // lines with other directives are passed over.
    for (const AsmStatement &statement : statements) {
        if (!is_word_directive(statement.directive))
            continue;
        // word_colour appends as it goes, and all_of stops at the first operand that fails, so the
        // problem names that one.
        if (!std::all_of(statement.operands.begin(), statement.operands.end(), [&](const std::string &word) {
                return word_colour(word, SourceDialect::Assembly, statement.line, levels, colours, problem);
            }))
            return false;
    }
    return true;
}

std::string encode_asm(const std::vector<PalColour> &colours, const PalNames &names)
{
    std::string out = label_of(names.output) + ":\n";
    // One line for each palette of 16: 20 colours give a line of 16 and a line of 4. An empty
    // input leaves the label alone.
    for (std::size_t first = 0; first < colours.size(); first += 16) {
        out += "\tdc.w\t";
        for (std::size_t i = first; i < colours.size() && i < first + 16; ++i)
            append(out, i == first ? "$%04X" : ",$%04X", static_cast<unsigned>(md_raw_word(colours[i].md)));
        // asm_statements cuts this comment off when the file is read back.
        append(out, "\t; palette %02u\n", static_cast<unsigned>(names.first_palette + first / 16));
    }
    return out;
}

bool decode_c(const std::string &bytes, MdLevels levels, std::vector<PalColour> &colours, std::string &problem)
{
    // Comments become blanks, their line ends kept, so that lines still count.
    std::string text = bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? bytes.substr(3) : bytes;
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == '/' && text[i + 1] == '/') {
            // Stops on the line feed and leaves it in place, so the line count holds.
            for (; i < text.size() && text[i] != '\n'; ++i)
                text[i] = ' ';
        } else if (text[i] == '/' && text[i + 1] == '*') {
            const std::size_t end = text.find("*/", i + 2);
            const std::size_t stop = end == std::string::npos ? text.size() : end + 2;
            for (; i < stop; ++i) {
                if (text[i] != '\n')
                    text[i] = ' ';
            }
            // Makes up for the step of the outer loop, so the character right after the comment is
            // looked at too, and a second comment may follow at once.
            --i;
        }
    }
    const std::size_t open = text.find('{');
    // rescomp's header declares its palettes; their colours are in its .s.
    const std::size_t declared = text.find("const Palette ");
    // Without a brace open is the largest size_t, so a header of declarations alone gets this
    // message and not the one about a missing initialiser.
    if (declared != std::string::npos && declared < open) {
        const std::size_t name = declared + std::strlen("const Palette ");
        const std::size_t name_end = text.find_first_of(" ;[\r\n", name);
        const auto line = std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(declared), '\n');
        problem = at_line(static_cast<std::size_t>(line),
                          "declares rescomp's palette " + pal_quote(text.substr(name, name_end - name)) +
                              ", whose colours are in the .s file rescomp wrote beside it; read that");
        return false;
    }
    if (open == std::string::npos) {
        problem = at_line(0, "no brace initialiser { ... }");
        return false;
    }
    // Starts with the lines before the brace, so that messages count from the top of the file.
    std::size_t line = static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(open), '\n'));
    int depth = 0;
    std::string word;
    for (std::size_t i = open; i < text.size(); ++i) {
        const char c = text[i];
        const bool separator = c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '{' || c == '}';
        // The word is read before a line feed is counted, so an error names the line the word
        // stands on. A closing brace ends a word as well, so the last number needs no comma.
        if (separator && !word.empty()) {
            if (!word_colour(word, SourceDialect::C, line, levels, colours, problem))
                return false;
            word.clear();
        }
        if (c == '\n')
            ++line;
        if (c == '{')
            ++depth;
        // Only the first initialiser is read, up to its matching brace; a second array is ignored.
        // Inner braces just separate: {{1, 2}, {3}} gives three colours.
        if (c == '}' && --depth == 0)
            return true;
        // Any other character joins the word, so a name or an expression in the list fails as not
        // a number.
        if (!separator)
            word.push_back(c);
    }
    problem = at_line(line == 0 ? 0 : line - (text.empty() || text.back() != '\n' ? 0 : 1),
                      "the file ends inside the brace initialiser");
    return false;
}

std::string encode_c(const std::vector<PalColour> &colours, const PalNames &names)
{
    std::string out;
    // The cut at 60 characters keeps the line within append's buffer: at most 10 + 60 + 1 + 10 + 6
    // = 87 characters with a ten-digit count.
    append(out, "const u16 %s[%u] = {\n", label_of(names.output).substr(0, 60).c_str(),
           static_cast<unsigned>(colours.size()));
    for (std::size_t i = 0; i < colours.size(); ++i) {
        append(out, i % 16 == 0 ? "    0x%04X," : " 0x%04X,", static_cast<unsigned>(md_raw_word(colours[i].md)));
        // Ends a row after 16 colours or after the last one, and not twice where both fall
        // together.
        if (i % 16 == 15 || i + 1 == colours.size())
            out += "\n";
    }
    out += "};\n";
    return out;
}

// paint.net: comment lines that start with ';', then AARRGGBB a line.
bool looks_like_txt(const std::string &bytes)
{
    // Only the first 4096 bytes are looked at, so the first line that is not blank has to begin
    // within them.
    const std::vector<std::string> lines = lines_of(bytes.substr(0, 4096));
    const auto first = std::find_if(lines.begin(), lines.end(), [](const std::string &l) { return !trimmed(l).empty(); });
    return first != lines.end() && trimmed(*first)[0] == ';';
}

bool decode_txt(const std::string &bytes, MdLevels levels, std::vector<PalColour> &colours, std::string &problem)
{
    const std::vector<std::string> lines = lines_of(bytes);
    for (std::size_t line = 0; line < lines.size(); ++line) {
        const std::string text = trimmed(lines[line]);
        if (text.empty() || text[0] == ';')
            continue;
        std::uint32_t value = 0;
        // Eight digits with no prefix; the whole trimmed line must be the number.
        bool ok = text.size() == 8;
        for (std::size_t k = 0; ok && k < text.size(); ++k) {
            const int digit = hex_digit(text[k]);
            ok = digit >= 0;
            value = value << 4 | static_cast<std::uint32_t>(digit < 0 ? 0 : digit);
        }
        if (!ok) {
            problem = at_line(line, pal_quote(lines[line]) + " is not a colour AARRGGBB");
            return false;
        }
        const std::size_t capacity = pal_format(PalFormat::Txt).capacity;
        // Asked before the colour is added, so a full palette followed by blank or comment lines
        // is still accepted. It counts what the vector already holds, so the vector should be
        // empty at the start.
        if (colours.size() == capacity) {
            problem = at_line(line, "a colour past the " + std::to_string(capacity) + " a paint.net palette holds");
            return false;
        }
        // The alpha in the top byte is dropped: 80C86432 gives C8, 64 and 32.
        colours.push_back(pal_from_rgb(static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 8),
                                       static_cast<unsigned char>(value), levels));
    }
    return true;
}

std::string encode_txt(const std::vector<PalColour> &colours, const PalNames &)
{
    std::string out = ";paint.net Palette File\r\n;Lines that start with a semicolon are comments.\r\n";
    // A comment like the lines above it; decode_txt skips it and does not hold it against the
    // number of colours.
    append(out, ";Colors: %u\r\n", static_cast<unsigned>(colours.size()));
    // The alpha is written as FF, fully opaque, since a PalColour has none.
    for (const PalColour &c : colours)
        append(out, "FF%02X%02X%02X\r\n", unsigned{c.rgb[0]}, unsigned{c.rgb[1]}, unsigned{c.rgb[2]});
    return out;
}

} // namespace palrows
