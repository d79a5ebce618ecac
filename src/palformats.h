// The palette formats: PalColour, and one table row a format, each with its
// own decoder and encoder. Decoders and encoders work on bytes in memory.
#ifndef PALFORMATS_H
#define PALFORMATS_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "mdcolour.h"

// One colour as both sides know it: the 8-bit levels of an editor's format
// and the 3-bit components of the console. A colour read from one side gets
// the other through the level table, so nothing read is ever changed.
struct PalColour {
    unsigned char rgb[3];
    MdColour md;
};

enum class PalFormat { Md, MdLe, Megpal, Jasc, Riff, Rgb, Gpl, Act, Hex, Asm, C, Aco, Ase, Aseprite, Txt, Png };

// The names a file may record: the input's (a GIMP palette's Name:) and the
// output's (the label of assembly and C source).
struct PalNames {
    std::string input;
    std::string output;
    // A plain name stands for both.
    // cppcheck-suppress noExplicitConstructor
    PalNames(const char *both) : input(both), output(both) {}  // NOLINT(google-explicit-constructor)
    // cppcheck-suppress noExplicitConstructor
    PalNames(const std::string &both) : input(both), output(both) {}  // NOLINT(google-explicit-constructor)
    PalNames(std::string in, std::string out) : input(std::move(in)), output(std::move(out)) {}
    // Where only some palettes of the input are written: their colours are
    // named by the input's palette numbers, from this one.
    bool part = false;
    std::size_t first_palette = 0;
};

// On failure `problem` holds the message after "INPUT", such as
// ":3: 300 is out of 0 to 255" or ": byte 4 is 9, not a level".
using PalDecode = bool (*)(const std::string &bytes, MdLevels levels, std::vector<PalColour> &colours,
                           std::string &problem);
using PalEncode = std::string (*)(const std::vector<PalColour> &colours, const PalNames &names);

struct PalFormatInfo {
    const char *name;
    const char *extensions;  // that name the format, blank-separated
    // Those of its extensions under which a file is this format only when
    // looks_like says so (.pal, which four formats share; .txt).
    const char *by_content;
    const char *header;  // a first line that names the format wherever it stands, or null
    const char *layout;  // for --help
    bool (*looks_like)(const std::string &bytes);
    PalDecode decode;
    PalEncode encode;
    std::size_t capacity;  // colours it holds at most; 0 for no limit
    PalFormat id;
    bool eight_bit;  // holds 8-bit levels rather than components or words
    bool words;      // colour words: read as a stream, with the md input options
};

// The rows, in the order help and README list them.
struct PalFormatList {
    const PalFormatInfo *first;
    std::size_t count;
    const PalFormatInfo *begin() const { return first; }
    const PalFormatInfo *end() const { return first + count; }
};
PalFormatList pal_formats();

const PalFormatInfo *pal_format_named(const char *name);
const PalFormatInfo &pal_format(PalFormat id);
// "md, md-le, ... or hex".
std::string pal_format_names();

// The rows whose extensions include that of the name's last component, in
// table order; none for a name without a dot.
std::vector<const PalFormatInfo *> pal_formats_of_name(const std::string &name);
// Whether the row takes a file of that name only when its content agrees.
bool pal_told_by_content(const PalFormatInfo &format, const std::string &name);
// The format a new file of that name is written in, or null.
const PalFormatInfo *pal_output_format_of_name(const std::string &name);
// The format whose header is the first line of the bytes (a UTF-8 BOM and
// trailing blanks aside), or null.
const PalFormatInfo *pal_format_of_content(const std::string &bytes);

// Colours from their components, or from 8-bit levels, through the table.
PalColour pal_from_md(MdColour md, MdLevels levels);
PalColour pal_from_rgb(unsigned char red, unsigned char green, unsigned char blue, MdLevels levels);

// Colour words from a stream, as md_read_palettes reads them, `prefix`
// counting as its first bytes. Returns 0, or -1 on a read error.
int pal_read_md(std::FILE *fp, const MdInput &input, MdLevels levels, std::vector<PalColour> &colours,
                const unsigned char *prefix = nullptr, std::size_t prefix_size = 0);

// Decodes a whole file; md words are all taken, from the start.
bool pal_decode(PalFormat format, const std::string &bytes, MdLevels levels, std::vector<PalColour> &colours,
                std::string &problem);
std::string pal_encode(PalFormat format, const std::vector<PalColour> &colours, const PalNames &names);

// Sets each colour's components from its 8-bit values by the rule, and
// clears the bits of the word outside them.
void pal_set_components(std::vector<PalColour> &colours, MdRule rule, MdLevels levels);
// The colours whose values are not all levels of one table, as
// "3 colours are on no console grid, read by their top 3 bits: #C86432 ->
// 0x026C, ..." (at most three shown, each once); "" when there is none.
std::string pal_off_grid_report(const std::vector<PalColour> &colours, MdRule rule, MdLevels levels);
// Each word that several different 8-bit colours became, once, in input
// order: "#444444 and #222222 both become 0222", "#444444, #222222 and
// #333333 all become 0222", "#A, #B, #C and 5 more all become 0222".
std::vector<std::string> pal_merged_colours(const std::vector<PalColour> &colours);

// Which editor opens which of the formats, for help and for the note on
// writing .ase (which Aseprite takes for its own sprite format).
struct PalEditor {
    const char *name;
    const char *opens;
};
extern const PalEditor PAL_EDITORS[5];
const PalEditor &pal_editor(const char *name);

// Input quoted for a message: at most about 40 characters, and every byte
// that is not printable ASCII shown as \xHH.
std::string pal_quote(const std::string &text);

#endif
