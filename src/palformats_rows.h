// The decoders, encoders and content tests of the format table's rows, and
// the text helpers they share. For palformats.cpp and its row files only.
#ifndef PALFORMATS_ROWS_H
#define PALFORMATS_ROWS_H

#include <cstddef>
#include <string>
#include <vector>

#include "palformats.h"

namespace palrows {

#define PAL_ROW(name)                                                                                            \
    bool decode_##name(const std::string &bytes, MdLevels levels, std::vector<PalColour> &colours,              \
                       std::string &problem);                                                                    \
    std::string encode_##name(const std::vector<PalColour> &colours, const PalNames &names);

PAL_ROW(md)
PAL_ROW(md_le)
PAL_ROW(megpal)
PAL_ROW(jasc)
PAL_ROW(riff)
PAL_ROW(rgb)
PAL_ROW(gpl)
PAL_ROW(act)
PAL_ROW(hex)
PAL_ROW(asm)
PAL_ROW(c)
PAL_ROW(aco)
PAL_ROW(ase)
PAL_ROW(aseprite)
PAL_ROW(txt)
PAL_ROW(png)
#undef PAL_ROW

bool looks_like_megpal(const std::string &bytes);
bool looks_like_riff(const std::string &bytes);
bool looks_like_rgb(const std::string &bytes);
bool looks_like_txt(const std::string &bytes);

// A text split into lines, a UTF-8 BOM dropped, each line without its LF or CR LF.
std::vector<std::string> lines_of(const std::string &bytes);
std::string without_trailing_blanks(std::string line);
// ":LINE: what", LINE counted from 1; ": byte N: what".
std::string at_line(std::size_t index, const std::string &what);
std::string at_byte(std::size_t offset, const std::string &what);
// "palette NN colour X", the name a colour gets where a format names them,
// the index counted in the colours written.
std::string colour_name(std::size_t index, const PalNames &names);

} // namespace palrows

#endif
