/*
 * Answers questions about palette file formats from one table, PAL_FORMATS, whose rows hold a
 * format's extensions, header line, content test, decoder and encoder. A file name can fit several
 * rows, so the lookups by name give candidates in table order, and the first line or a row's
 * content test settles which one applies. Decoding and encoding go through the row found for an
 * id. The other functions work on the decoded colours, which carry both an RGB value and a console
 * colour: they derive one from the other and report where the two differ or where several RGB
 * values share a word.
 */
#include "palformats.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <set>

#include "palformats_rows.h"
#include "quoted_bytes.h"
#include "tavcommn.h"

namespace {

using namespace palrows;

// Declared ahead because the table takes its address; the body, by way of pal_format_of_content,
// searches that same table.
bool looks_like_jasc(const std::string &bytes);

// Extensions that name a format; one listed by several rows is told by
// content. The order is that of help and README, and, for a shared
// extension, the order in which the content tests are tried.
const PalFormatInfo PAL_FORMATS[] = {
    {"md", ".bin .md", "", nullptr, "colour words, 2 bytes each, high byte first", nullptr, decode_md, encode_md, 0,
     PalFormat::Md, false, true},
    {"md-le", "", "", nullptr, "colour words, low byte first", nullptr, decode_md_le, encode_md_le, 0, PalFormat::MdLe,
     false, true},
    {"megpal", ".pal", ".pal", nullptr, "zelvorin's palette files: R, G, B, 0 to 56 by 8", looks_like_megpal,
     decode_megpal, encode_megpal, 0, PalFormat::Megpal, false, false},
    {"jasc", ".pal", ".pal", "JASC-PAL", "JASC-PAL text, as Paint Shop Pro and Aseprite read", looks_like_jasc, decode_jasc,
     encode_jasc, 0, PalFormat::Jasc, true, false},
    {"riff", ".pal", ".pal", nullptr, "Microsoft RIFF palette: RIFF, PAL , a data chunk", looks_like_riff, decode_riff,
     encode_riff, 65535, PalFormat::Riff, true, false},
    {"rgb", ".rgb .pal", ".pal", nullptr, "raw red, green, blue bytes, no header", looks_like_rgb, decode_rgb, encode_rgb, 0,
     PalFormat::Rgb, true, false},
    {"gpl", ".gpl", "", "GIMP Palette", "GIMP palette text", nullptr, decode_gpl, encode_gpl, 0, PalFormat::Gpl, true,
     false},
    {"act", ".act", "", nullptr, "Adobe colour table, 772 bytes", nullptr, decode_act, encode_act, 256, PalFormat::Act,
     true, false},
    {"hex", ".hex", "", nullptr, "one rrggbb (or #rrggbb) a line", nullptr, decode_hex, encode_hex, 0, PalFormat::Hex,
     true, false},
    {"asm", ".asm .s .i .68k", "", nullptr, "assembly: dc.w lines of $0EEE words, or rescomp's", nullptr, decode_asm, encode_asm, 0,
     PalFormat::Asm, false, false},
    {"c", ".c .h", "", nullptr, "C source: const u16 NAME[N] = { 0x0EEE, ... };", nullptr, decode_c, encode_c, 0,
     PalFormat::C, false, false},
    {"aco", ".aco", "", nullptr, "Photoshop swatches, versions 1 and 2, RGB", nullptr, decode_aco, encode_aco, 65535,
     PalFormat::Aco, true, false},
    {"ase", ".ase", "", nullptr, "Adobe swatch exchange, RGB colours (not Aseprite's)", nullptr, decode_ase,
     encode_ase, 65535, PalFormat::Ase, true, false},
    {"aseprite", ".aseprite", "", nullptr, "Aseprite sprite of one frame: the colours its palette", nullptr,
     decode_aseprite, encode_aseprite, 256, PalFormat::Aseprite, true, false},
    {"txt", ".txt", ".txt", nullptr, "paint.net palette: ; comments, then AARRGGBB a line", looks_like_txt, decode_txt,
     encode_txt, 96, PalFormat::Txt, true, false},
    {"png", ".png", "", nullptr, "PNG: a palette, 8x8 swatches by position, or colours", nullptr, decode_png,
     encode_png, 256, PalFormat::Png, true, false},
};

// Splits at spaces only, and a run of spaces yields no empty word. ".bin .md" gives ".bin" from 0
// to 4, then ".md" from 5 to 8; an empty string gives an empty list, so a row with no extensions
// matches no name.
std::vector<std::string> words_of(const std::string &text)
{
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = text.find_first_not_of(' ', i);
        if (start == std::string::npos)
            break;
        // After the last word find returns npos, which min brings down to the text's size so that
        // the loop ends.
        const std::size_t end = std::min(text.find(' ', start), text.size());
        words.push_back(text.substr(start, end - start));
        i = end;
    }
    return words;
}

// The id is compared because another row's header, such as that of gpl, also gives a non-null
// result.
bool looks_like_jasc(const std::string &bytes)
{
    const PalFormatInfo *format = pal_format_of_content(bytes);
    return format != nullptr && format->id == PalFormat::Jasc;
}

std::string hex_colour(const unsigned char rgb[3])
{
    // Seven characters and the closing null fill this exactly.
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", unsigned{rgb[0]}, unsigned{rgb[1]}, unsigned{rgb[2]});
    return text;
}

// Changes A to Z only, whatever the locale, so the other bytes of a file name, UTF-8 ones
// included, pass through as they are.
std::string lower_case(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return text;
}

} // namespace

// The first row is also what pal_editor returns for a name it doesn't find, so changing the order
// changes that fallback.
const PalEditor PAL_EDITORS[5] = {
    {"Aseprite", ".aseprite, .gpl, JASC .pal and .hex (not .ase)"},
    {"GIMP", ".gpl"},
    {"Photoshop", ".aco, .act and .ase"},
    {"Paint Shop Pro", "JASC .pal"},
    {"paint.net", ".txt"},
};

// The match is exact, case included. An unknown name gives the first row, so the reference is
// valid for any non-null name.
const PalEditor &pal_editor(const char *name)
{
    const auto *found = std::find_if(std::begin(PAL_EDITORS), std::end(PAL_EDITORS),
                                     [name](const PalEditor &e) { return std::strcmp(e.name, name) == 0; });
    return found != std::end(PAL_EDITORS) ? *found : PAL_EDITORS[0];
}

PalFormatList pal_formats()
{
    return {PAL_FORMATS, sizeof PAL_FORMATS / sizeof PAL_FORMATS[0]};
}

// Only the argument is folded to lower case, so names in the table must be lower case themselves
// to be found. An unknown name gives null.
const PalFormatInfo *pal_format_named(const char *name)
{
    const std::string wanted = lower_case(name);
    const auto *found = std::find_if(std::begin(PAL_FORMATS), std::end(PAL_FORMATS),
                                     [&](const PalFormatInfo &format) { return wanted == format.name; });
    return found == std::end(PAL_FORMATS) ? nullptr : found;
}

// The result isn't tested, so an id must have its row in PAL_FORMATS before it is passed here, to
// pal_decode or to pal_encode.
const PalFormatInfo &pal_format(PalFormat id)
{
    const auto *found = std::find_if(std::begin(PAL_FORMATS), std::end(PAL_FORMATS),
                                     [id](const PalFormatInfo &format) { return format.id == id; });
    return *found;
}

// Joins the names in table order with commas and puts " or " before the last. The test for the
// first name comes first, so even a table of one row would get no separator.
std::string pal_format_names()
{
    std::string names;
    const PalFormatList formats = pal_formats();
    for (std::size_t i = 0; i < formats.count; ++i)
        names += std::string(i == 0 ? "" : i + 1 == formats.count ? " or " : ", ") + formats.first[i].name;
    return names;
}

// Goes by what follows the last dot of the base name, in any case. "x.PAL" gives megpal, jasc,
// riff and rgb, in that order; a name with no dot or an unlisted extension gives an empty list.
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

// Depends on the extension as well as the row: the rgb row is told by content for ".pal" but not
// for ".rgb".
bool pal_told_by_content(const PalFormatInfo &format, const std::string &name)
{
    const std::string base = filename_from_path(name.c_str());
    const std::size_t dot = base.rfind('.');
    if (dot == std::string::npos)
        return false;
    const std::vector<std::string> own = words_of(format.by_content);
    return std::find(own.begin(), own.end(), lower_case(base.substr(dot))) != own.end();
}

// Picks one format for writing, where there is no content to test. "x.rgb" takes the rgb row at
// the first step; "x.pal" has four rows, all told by content, and takes jasc for its header;
// "x.txt" has neither and falls to the front of the list. Null means that no row lists the
// extension.
const PalFormatInfo *pal_output_format_of_name(const std::string &name)
{
    const std::vector<const PalFormatInfo *> named = pal_formats_of_name(name);
    const auto plain = std::find_if(named.begin(), named.end(),
                                    [&](const PalFormatInfo *format) { return !pal_told_by_content(*format, name); });
    if (plain != named.end())
        return *plain;
    // Of the formats told by content, the one whose file says what it is.
    const auto headed = std::find_if(named.begin(), named.end(),
                                     [](const PalFormatInfo *format) { return format->header != nullptr; });
    if (headed != named.end())
        return *headed;
    return named.empty() ? nullptr : named.front();
}

// Compares the first line, less its trailing blanks, with the rows that have a header. With no
// newline find gives npos and substr takes all the bytes. Empty input leaves an empty line, which
// equals no header in the table, so the result is null.
const PalFormatInfo *pal_format_of_content(const std::string &bytes)
{
    const std::vector<std::string> lines = lines_of(bytes.substr(0, bytes.find('\n')));
    const std::string line = lines.empty() ? std::string() : without_trailing_blanks(lines[0]);
    const auto *found = std::find_if(std::begin(PAL_FORMATS), std::end(PAL_FORMATS), [&](const PalFormatInfo &format) {
        return format.header != nullptr && line == format.header;
    });
    return found == std::end(PAL_FORMATS) ? nullptr : found;
}

// The RGB value is derived from the levels here, so it depends on which level table the caller
// names.
PalColour pal_from_md(MdColour md, MdLevels levels)
{
    PalColour c{};
    c.md = md;
    c.rgb[0] = md_level(levels, MdMode::Normal, md.red);
    c.rgb[1] = md_level(levels, MdMode::Normal, md.green);
    c.rgb[2] = md_level(levels, MdMode::Normal, md.blue);
    return c;
}

// Keeps the RGB bytes exactly as given and sets the console colour by the nearest level. The two
// may therefore differ, which is what pal_off_grid_report looks for.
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
    // Static, so one buffer serves all calls: they must not overlap, and the colours are copied
    // out before returning.
    static MdPalettes palettes;
    // Cleared before the read, so a failure returns -1 with an empty list and not the colours of
    // an earlier file.
    colours.clear();
    if (md_read_palettes(fp, input, palettes, prefix, prefix_size) != 0)
        return -1;
    std::transform(palettes.colours.begin(), palettes.colours.end(), std::back_inserter(colours),
                   [levels](MdColour colour) { return pal_from_md(colour, levels); });
    return 0;
}

bool pal_decode(PalFormat format, const std::string &bytes, MdLevels levels, std::vector<PalColour> &colours,
                std::string &problem)
{
    // Cleared first so that colours from an earlier call never mix with those decoded now.
    colours.clear();
    return pal_format(format).decode(bytes, levels, colours, problem);
}

std::string pal_encode(PalFormat format, const std::vector<PalColour> &colours, const PalNames &names)
{
    return pal_format(format).encode(colours, names);
}

std::string pal_quote(const std::string &text) { return quoted_bytes(text); }

// Reads only the RGB bytes and rewrites only the console colour, so it can be run again with
// another rule and loses nothing.
void pal_set_components(std::vector<PalColour> &colours, MdRule rule, MdLevels levels)
{
    const MdRuleRow &row = md_rule_of(rule);
    for (PalColour &c : colours) {
        unsigned char component[3];
        for (std::size_t k = 0; k < 3; ++k)
            component[k] = static_cast<unsigned char>(row.component(c.rgb[k], levels));
        c.md = MdColour{component[0], component[1], component[2]};
    }
}

// Counts distinct RGB values off the grid and shows the first three with their words. The words
// come from the colours as they stand, while rule and levels only shape the wording, so pass the
// ones that set the components. An empty string means that there is nothing to report.
std::string pal_off_grid_report(const std::vector<PalColour> &colours, MdRule rule, MdLevels levels)
{
    constexpr std::size_t shown = 3;
    // Points into the caller's list, which stays unchanged while the report is built.
    std::vector<const PalColour *> off;
    std::set<std::uint32_t> seen;  // a picture's colours may be many
    for (const PalColour &c : colours) {
        // The three bytes side by side make one number: #123456 becomes 0x123456.
        const std::uint32_t key = std::uint32_t{c.rgb[0]} << 16 | std::uint32_t{c.rgb[1]} << 8 | c.rgb[2];
        if (seen.insert(key).second && !md_on_grid(c.rgb, 3))
            off.push_back(&c);
    }
    if (off.empty())
        return "";
    const MdRuleRow &row = md_rule_of(rule);
    std::string how = row.how;
    // For this rule the wording names the level table, since the result depends on it.
    if (rule == MdRule::Nearest)
        how = std::string("by the nearest ") + md_level_table_of(levels).name + " level";
    // Makes the phrase singular: the five letters of "their" start at index 3, after "by ".
    if (off.size() == 1 && how.compare(0, 9, "by their ") == 0)
        how.replace(3, 5, "its");
    std::string report = std::to_string(off.size()) + (off.size() == 1 ? " colour is" : " colours are") +
                         " on no console grid, read " + how + ":";
    for (std::size_t i = 0; i < off.size() && i < shown; ++i) {
        char text[32];
        std::snprintf(text, sizeof text, "%s #%02X%02X%02X -> 0x%04X", i == 0 ? "" : ",", unsigned{off[i]->rgb[0]},
                      unsigned{off[i]->rgb[1]}, unsigned{off[i]->rgb[2]}, unsigned{md_word(off[i]->md)});
        report += text;
    }
    if (off.size() > shown)
        report += ", ...";
    return report;
}

// Groups distinct RGB values by console word and gives a line for each word that two or more of
// them share, in the order in which the sharing began.
std::vector<std::string> pal_merged_colours(const std::vector<PalColour> &colours)
{
    constexpr std::size_t named = 3;  // colours named on a line; the others counted
    std::map<std::uint16_t, std::vector<std::string>> seen;  // a word, and the colours that became it
    std::vector<std::uint16_t> order;                        // the words that merge, as they first do
    for (const PalColour &c : colours) {
        const std::uint16_t word = md_word(c.md);
        const std::string colour = hex_colour(c.rgb);
        std::vector<std::string> &before = seen[word];
        // The same RGB value met again is no merge, so it is passed over.
        if (std::find(before.begin(), before.end(), colour) != before.end())
            continue;
        // Tested before the push, so it holds just once for a word: when its second distinct
        // colour arrives. A third finds two there already.
        if (before.size() == 1)
            order.push_back(word);
        before.push_back(colour);
    }
    std::vector<std::string> merged;
    for (const std::uint16_t word : order) {
        const std::vector<std::string> &all = seen[word];
        std::string line;
        // Four colours are all named, as "and 1 more" would save nothing; five give three names
        // "and 2 more".
        const std::size_t shown = all.size() > named + 1 ? named : all.size();
        // " and " goes before the last name only when no count follows. Two colours read "a and b
        // both become", five read "a, b, c and 2 more all become".
        for (std::size_t i = 0; i < shown; ++i)
            line += (i == 0 ? "" : i + 1 == shown && shown == all.size() ? " and " : ", ") + all[i];
        if (shown < all.size())
            line += " and " + std::to_string(all.size() - shown) + " more";
        char word_text[8];
        std::snprintf(word_text, sizeof word_text, "%04X", unsigned{word});
        line += (all.size() == 2 ? " both become " : " all become ") + std::string(word_text);
        merged.push_back(line);
    }
    return merged;
}
