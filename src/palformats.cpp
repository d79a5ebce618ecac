#include "palformats.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "tavcommn.h"

namespace {

constexpr std::size_t JASC_MAX_COLOURS = 1U << 20;

// ---- Text: lines, words, numbers and quoting ----

std::string without_bom(const std::string &bytes)
{
    return bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? bytes.substr(3) : bytes;
}

std::string without_trailing_blanks(std::string line)
{
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
        line.pop_back();
    return line;
}

// A text file split into lines, each without its LF or CR LF.
std::vector<std::string> lines_of(const std::string &bytes)
{
    const std::string text = without_bom(bytes);
    std::vector<std::string> lines;
    std::size_t start = 0;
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

std::vector<std::string> words_of(const std::string &line)
{
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t')
            ++i;
        if (i > start)
            words.push_back(line.substr(start, i - start));
    }
    return words;
}

bool parse_decimal(const std::string &word, std::uint64_t max, std::uint64_t &value)
{
    if (word.empty() || word.size() > 19 || word.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::stoull(word);
    return value <= max;
}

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

std::string at_line(std::size_t index, const std::string &what)
{
    return ":" + std::to_string(index + 1) + ": " + what;
}

// The first three words of a line as levels of 0 to 255.
bool rgb_of_words(const std::vector<std::string> &words, std::size_t line, unsigned char rgb[3], std::string &problem)
{
    if (words.size() < 3) {
        problem = at_line(line, "too few numbers, want R G B");
        return false;
    }
    for (std::size_t k = 0; k < 3; ++k) {
        std::uint64_t value = 0;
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
        const std::size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                                   : lead >= 0xF0 && lead <= 0xF4                             ? 4
                                                                                               : 0;
        bool valid = length != 0 && i + length <= size;
        std::uint32_t point = length == 2 ? lead & 0x1FU : length == 3 ? lead & 0x0FU : lead & 0x07U;
        for (std::size_t k = 1; valid && k < length; ++k) {
            valid = (bytes[i + k] & 0xC0) == 0x80;
            point = point << 6 | (bytes[i + k] & 0x3FU);
        }
        valid = valid && !(length == 3 && (point < 0x800 || (point >= 0xD800 && point <= 0xDFFF))) &&
                !(length == 4 && (point < 0x10000 || point > 0x10FFFF));
        if (!valid) {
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

// ---- The rows' functions ----

void words_to_colours(const std::string &bytes, bool little_endian, MdLevels levels, std::vector<PalColour> &colours)
{
    std::vector<MdColour> words(bytes.size() / 2);
    md_colours_of_words(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), little_endian,
                        words.data());
    std::transform(words.begin(), words.end(), std::back_inserter(colours),
                   [levels](MdColour word) { return pal_from_md(word, levels); });
}

bool decode_md(const std::string &bytes, MdLevels levels, std::vector<PalColour> &colours, std::string &)
{
    words_to_colours(bytes, false, levels, colours);
    return true;
}

bool decode_md_le(const std::string &bytes, MdLevels levels, std::vector<PalColour> &colours, std::string &)
{
    words_to_colours(bytes, true, levels, colours);
    return true;
}

std::string words_of_colours(const std::vector<PalColour> &colours, bool little_endian)
{
    std::string out;
    for (const PalColour &c : colours) {
        unsigned char word[2];
        if (little_endian)
            write_short_le_buf(word, md_word(c.md));
        else
            write_short_be_buf(word, md_word(c.md));
        out.append(reinterpret_cast<const char *>(word), 2);
    }
    return out;
}

std::string encode_md(const std::vector<PalColour> &colours, const std::string &)
{
    return words_of_colours(colours, false);
}

std::string encode_md_le(const std::vector<PalColour> &colours, const std::string &)
{
    return words_of_colours(colours, true);
}

bool is_megpal_level(unsigned char v) { return v % 8 == 0 && v <= 56; }

bool looks_like_megpal(const std::string &bytes)
{
    return !bytes.empty() && bytes.size() % 3 == 0 &&
           std::all_of(bytes.begin(), bytes.end(), [](char c) { return is_megpal_level(static_cast<unsigned char>(c)); });
}

bool decode_megpal(const std::string &bytes, MdLevels levels, std::vector<PalColour> &colours, std::string &problem)
{
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto v = static_cast<unsigned char>(bytes[i]);
        if (!is_megpal_level(v)) {
            problem = ": byte " + std::to_string(i) + " is " + std::to_string(v) + ", not a level of this format";
            return false;
        }
    }
    if (bytes.size() % 3 != 0) {
        problem = ": " + std::to_string(bytes.size()) + " bytes, not a whole number of 3-byte entries";
        return false;
    }
    for (std::size_t i = 0; i + 2 < bytes.size(); i += 3) {
        const auto component = [&](std::size_t k) { return static_cast<unsigned char>(bytes[i + k] / 8); };
        colours.push_back(pal_from_md(MdColour{component(0), component(1), component(2)}, levels));
    }
    return true;
}

// The entry of a palette file, each component times 8: as zelvorin writes it.
std::string encode_megpal(const std::vector<PalColour> &colours, const std::string &)
{
    std::string out;
    for (const PalColour &c : colours) {
        unsigned char entry[3];
        md_palette_entry(c.md, entry);
        out.append(reinterpret_cast<const char *>(entry), 3);
    }
    return out;
}

bool decode_jasc(const std::string &bytes, MdLevels levels, std::vector<PalColour> &colours, std::string &problem)
{
    const std::vector<std::string> lines = lines_of(bytes);
    if (lines.empty() || without_trailing_blanks(lines[0]) != "JASC-PAL") {
        problem = at_line(0, "missing the JASC-PAL header");
        return false;
    }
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
    if (count_words.size() != 1 || !parse_decimal(count_words[0], UINT64_MAX, count)) {
        problem = at_line(2, "missing the colour count");
        return false;
    }
    if (count > JASC_MAX_COLOURS) {
        problem = at_line(2, "a colour count of " + count_words[0] + ", over the limit of " +
                                 std::to_string(JASC_MAX_COLOURS));
        return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t line = 3 + i;
        if (line >= lines.size()) {
            problem = at_line(lines.size() - 1, "the file ends after " + std::to_string(i) +
                                                    " colour lines, fewer than the count of " + std::to_string(count));
            return false;
        }
        const std::vector<std::string> words = words_of(lines[line]);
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

std::string encode_jasc(const std::vector<PalColour> &colours, const std::string &)
{
    std::string out;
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

std::string encode_gpl(const std::vector<PalColour> &colours, const std::string &name)
{
    std::string out = "GIMP Palette\nName: " + printable_utf8(name) + "\nColumns: 16\n#\n";
    for (std::size_t i = 0; i < colours.size(); ++i) {
        const PalColour &c = colours[i];
        append(out, "%3u %3u %3u\tpalette %02u colour %X\n", unsigned{c.rgb[0]}, unsigned{c.rgb[1]},
               unsigned{c.rgb[2]}, static_cast<unsigned>(i / 16), static_cast<unsigned>(i % 16));
    }
    return out;
}

bool decode_act(const std::string &bytes, MdLevels levels, std::vector<PalColour> &colours, std::string &problem)
{
    std::size_t count = 256;
    if (bytes.size() == 772) {
        const auto *tail = reinterpret_cast<const unsigned char *>(bytes.data()) + 768;
        count = static_cast<std::size_t>(tail[0] << 8 | tail[1]);
        if (count == 0 || count > 256) {
            problem = ": colour count " + std::to_string(count) + " is out of 1 to 256";
            return false;
        }
    } else if (bytes.size() != 768) {
        problem = ": " + std::to_string(bytes.size()) + " bytes; a colour table has 768 or 772";
        return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const auto *p = reinterpret_cast<const unsigned char *>(bytes.data()) + 3 * i;
        colours.push_back(pal_from_rgb(p[0], p[1], p[2], levels));
    }
    return true;
}

std::string encode_act(const std::vector<PalColour> &colours, const std::string &)
{
    std::string out(772, '\0');
    for (std::size_t i = 0; i < colours.size() && i < 256; ++i) {
        for (std::size_t k = 0; k < 3; ++k)
            out[3 * i + k] = static_cast<char>(colours[i].rgb[k]);
    }
    unsigned char tail[4];
    write_short_be_buf(tail, static_cast<std::uint16_t>(colours.size()));
    write_short_be_buf(tail + 2, 0xFFFF);
    out.replace(768, 4, reinterpret_cast<const char *>(tail), 4);
    return out;
}

bool decode_hex(const std::string &bytes, MdLevels levels, std::vector<PalColour> &colours, std::string &problem)
{
    const std::vector<std::string> lines = lines_of(bytes);
    for (std::size_t line = 0; line < lines.size(); ++line) {
        const std::vector<std::string> words = words_of(lines[line]);
        if (words.empty())
            continue;
        const std::string digits = words[0][0] == '#' ? words[0].substr(1) : words[0];
        std::uint32_t value = 0;
        bool ok = words.size() == 1 && digits.size() == 6;
        for (std::size_t k = 0; ok && k < digits.size(); ++k) {
            const int digit = hex_digit(digits[k]);
            ok = digit >= 0;
            value = value << 4 | static_cast<std::uint32_t>(digit < 0 ? 0 : digit);
        }
        if (!ok) {
            problem = at_line(line, pal_quote(lines[line]) + " is not a colour rrggbb");
            return false;
        }
        colours.push_back(pal_from_rgb(static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 8),
                                       static_cast<unsigned char>(value), levels));
    }
    return true;
}

std::string encode_hex(const std::vector<PalColour> &colours, const std::string &)
{
    std::string out;
    for (const PalColour &c : colours)
        append(out, "%02x%02x%02x\n", unsigned{c.rgb[0]}, unsigned{c.rgb[1]}, unsigned{c.rgb[2]});
    return out;
}

const PalFormatInfo PAL_FORMATS[] = {
    {"md", ".bin .md", nullptr, "colour words, 2 bytes each, high byte first", nullptr, decode_md, encode_md, 0,
     PalFormat::Md, false, true},
    {"md-le", "", nullptr, "colour words, low byte first", nullptr, decode_md_le, encode_md_le, 0, PalFormat::MdLe,
     false, true},
    {"megpal", ".pal", nullptr, "zelvorin's palette files: red, green, blue, 0 to 56 by 8", looks_like_megpal,
     decode_megpal, encode_megpal, 0, PalFormat::Megpal, false, false},
    {"jasc", ".pal", "JASC-PAL", "JASC-PAL text, as Paint Shop Pro and Aseprite read", nullptr, decode_jasc,
     encode_jasc, 0, PalFormat::Jasc, true, false},
    {"gpl", ".gpl", "GIMP Palette", "GIMP palette text", nullptr, decode_gpl, encode_gpl, 0, PalFormat::Gpl, true,
     false},
    {"act", ".act", nullptr, "Adobe colour table, 772 bytes", nullptr, decode_act, encode_act, 256, PalFormat::Act,
     true, false},
    {"hex", ".hex", nullptr, "one rrggbb (or #rrggbb) a line", nullptr, decode_hex, encode_hex, 0, PalFormat::Hex,
     true, false},
};

std::string lower_case(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return text;
}

} // namespace

PalFormatList pal_formats()
{
    return {PAL_FORMATS, sizeof PAL_FORMATS / sizeof PAL_FORMATS[0]};
}

const PalFormatInfo *pal_format_named(const char *name)
{
    const std::string wanted = lower_case(name);
    const auto *found = std::find_if(std::begin(PAL_FORMATS), std::end(PAL_FORMATS),
                                     [&](const PalFormatInfo &format) { return wanted == format.name; });
    return found == std::end(PAL_FORMATS) ? nullptr : found;
}

const PalFormatInfo &pal_format(PalFormat id)
{
    const auto *found = std::find_if(std::begin(PAL_FORMATS), std::end(PAL_FORMATS),
                                     [id](const PalFormatInfo &format) { return format.id == id; });
    return *found;
}

std::string pal_format_names()
{
    std::string names;
    const PalFormatList formats = pal_formats();
    for (std::size_t i = 0; i < formats.count; ++i)
        names += std::string(i == 0 ? "" : i + 1 == formats.count ? " or " : ", ") + formats.first[i].name;
    return names;
}

std::vector<const PalFormatInfo *> pal_formats_of_name(const std::string &name)
{
    std::vector<const PalFormatInfo *> rows;
    const std::string base = filename_from_path(name.c_str());
    const std::size_t dot = base.rfind('.');
    if (dot == std::string::npos)
        return rows;
    const std::string extension = lower_case(base.substr(dot));
    for (const PalFormatInfo &format : PAL_FORMATS) {
        const std::vector<std::string> own = words_of(format.extensions);
        if (std::find(own.begin(), own.end(), extension) != own.end())
            rows.push_back(&format);
    }
    return rows;
}

const PalFormatInfo *pal_format_of_content(const std::string &bytes)
{
    const std::vector<std::string> lines = lines_of(bytes.substr(0, bytes.find('\n')));
    const std::string line = lines.empty() ? std::string() : without_trailing_blanks(lines[0]);
    const auto *found = std::find_if(std::begin(PAL_FORMATS), std::end(PAL_FORMATS), [&](const PalFormatInfo &format) {
        return format.header != nullptr && line == format.header;
    });
    return found == std::end(PAL_FORMATS) ? nullptr : found;
}

PalColour pal_from_md(MdColour md, MdLevels levels)
{
    PalColour c{};
    c.md = md;
    c.rgb[0] = md_level(levels, MdMode::Normal, md.red);
    c.rgb[1] = md_level(levels, MdMode::Normal, md.green);
    c.rgb[2] = md_level(levels, MdMode::Normal, md.blue);
    return c;
}

PalColour pal_from_rgb(unsigned char red, unsigned char green, unsigned char blue, MdLevels levels)
{
    PalColour c{};
    c.rgb[0] = red;
    c.rgb[1] = green;
    c.rgb[2] = blue;
    c.md = MdColour{static_cast<unsigned char>(md_nearest_component(levels, red)),
                    static_cast<unsigned char>(md_nearest_component(levels, green)),
                    static_cast<unsigned char>(md_nearest_component(levels, blue))};
    return c;
}

int pal_read_md(std::FILE *fp, const MdInput &input, MdLevels levels, std::vector<PalColour> &colours,
                const unsigned char *prefix, std::size_t prefix_size)
{
    static MdPalettes palettes;
    colours.clear();
    if (md_read_palettes(fp, input, palettes, prefix, prefix_size) != 0)
        return -1;
    for (std::size_t i = 0; i < palettes.words; ++i)
        colours.push_back(pal_from_md(palettes.colours[i], levels));
    return 0;
}

bool pal_decode(PalFormat format, const std::string &bytes, MdLevels levels, std::vector<PalColour> &colours,
                std::string &problem)
{
    colours.clear();
    return pal_format(format).decode(bytes, levels, colours, problem);
}

std::string pal_encode(PalFormat format, const std::vector<PalColour> &colours, const std::string &name)
{
    return pal_format(format).encode(colours, name);
}

std::string pal_quote(const std::string &text)
{
    constexpr std::size_t shown = 40;
    std::string out = "'";
    for (std::size_t i = 0; i < text.size() && i < shown; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", unsigned{c});
            out += hex;
        }
    }
    out += text.size() > shown ? "'..." : "'";
    return out;
}
