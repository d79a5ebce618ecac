// palconv: converts palettes between Mega Drive colour words, this tool's
// palette files and the palette formats that editors import.
#ifndef PALCONV_H
#define PALCONV_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "mdcolour.h"

// One colour as both sides know it: the 8-bit levels of an editor's format
// and the 3-bit components of the console. A colour read from one side gets
// the other through the level table, so nothing read is ever changed.
struct PalColour {
    unsigned char rgb[3];
    MdColour md;
};

enum class PalFormat { Md, MdLe, Megpal, Jasc, Gpl, Act, Hex };

struct PalFormatInfo {
    const char *name;
    const char *extension;  // that names the format of a file, or null
    const char *header;     // first line that names it, or null
    const char *layout;     // for --help
    std::size_t capacity;   // colours it holds at most; 0 for no limit
    PalFormat id;
    bool eight_bit;         // holds 8-bit levels rather than components
};

constexpr std::size_t PAL_FORMAT_COUNT = 7;
extern const PalFormatInfo PAL_FORMATS[PAL_FORMAT_COUNT];

const PalFormatInfo *pal_format_named(const char *name);
const PalFormatInfo &pal_format(PalFormat id);
// The format a name's extension gives, or null.
const PalFormatInfo *pal_format_of_name(const std::string &name);
// The format whose header starts the bytes, or null.
const PalFormatInfo *pal_format_of_content(const std::string &bytes);

// Colours from their components, or from 8-bit levels, through the table.
PalColour pal_from_md(MdColour md, MdLevels levels);
PalColour pal_from_rgb(unsigned char red, unsigned char green, unsigned char blue, MdLevels levels);

// Colour words from a stream, as md_read_palettes reads them, `prefix`
// counting as its first bytes. Returns 0, or -1 on a read error.
int pal_read_md(std::FILE *fp, const MdInput &input, MdLevels levels, std::vector<PalColour> &colours,
                const unsigned char *prefix = nullptr, std::size_t prefix_size = 0);

// Decodes a whole file; md words are all taken, from the start. On failure `problem`
// holds the message after "INPUT", such as ":3: 300 is out of 0 to 255".
bool pal_decode(PalFormat format, const std::string &bytes, MdLevels levels, std::vector<PalColour> &colours,
                std::string &problem);

// The bytes of a file of `format`; `name` names the palette where the
// format has a place for it.
std::string pal_encode(PalFormat format, const std::vector<PalColour> &colours, const std::string &name);

// The whole command line of palconv; returns the exit status.
int palconv_main(int argc, char **argv);

#endif
