// Reading one palette input as palconv reads it, for every program that
// takes palettes: what the input is (a save state by its header, an .smd
// dump by its layout, a format by --from, a first line, the name or the
// content) decided once, then its colours; colour words through the md
// input options.
#ifndef PALETTE_INPUT_H
#define PALETTE_INPUT_H

#include <cstdio>
#include <string>
#include <vector>

#include "palformats.h"
#include "states.h"

// An input by name, "-" being standard input (as bytes); closed when it goes.
class InputFile {
public:
    explicit InputFile(const std::string &name);
    ~InputFile();
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;

    // Null, with errno set, when the input could not be opened.
    std::FILE *fp() const { return fp_; }

private:
    std::FILE *fp_ = nullptr;
};

// How a palette input is read; the command line fills it.
struct PaletteRequest {
    const PalFormatInfo *from = nullptr;  // --from
    MdInputOptions md;
    MdRule rule = MdRule::Truncate;  // how 8-bit colours become components
};

enum class PaletteRead { Done, Failed, Usage };

struct PaletteInput {
    std::vector<PalColour> colours;
    const PalFormatInfo *format = nullptr;
    const StateKindInfo *state = nullptr;  // the kind of a save state read for its colour words
    bool smd = false;                      // colour words of an interleaved .smd dump, read as the plain image
    // Pairs of different 8-bit colours that became the same word.
    std::vector<std::string> merged;
    // The line about colours on no grid, "" when every colour is on one.
    std::string off_grid;
};

// Reads the input `name` ("-" for standard input). On Failed or Usage
// `problem` is the whole message after "PROGRAM: ".
PaletteRead palette_read(const std::string &name, const PaletteRequest &request, PaletteInput &out,
                         std::string &problem);

#endif
