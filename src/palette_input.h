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
    // The member read, where the input is an archive; "" where its name is not known.
    std::string member;
    bool archive = false;
};

// What a program says, once an input, when it reads an archive's member.
std::string archive_note(const std::string &input, const std::string &member);

// Reads the input `name` ("-" for standard input). On Failed or Usage
// `problem` is the whole message after "PROGRAM: ".
PaletteRead palette_read(const std::string &name, const PaletteRequest &request, PaletteInput &out,
                         std::string &problem);

// A ROM given in an archive, for the programs that read ROMs themselves.
struct ArchivedRom {
    std::string member;  // its name in the archive
    std::string bytes;   // as stored, in its own layout
    bool smd = false;    // an .smd dump, by the rule every input is told by
    bool read = false;   // the ROM was an archive, and this its member
};

enum class RomArchive { NotOne, Read, Failed };

// Whether the ROM input `name` ("-" for standard input) is an archive, by
// its first bytes, and then its ROM. The input is left as it was when it is
// not one; standard input that is not a file is not looked at (NotOne).
RomArchive rom_archive_read(const std::string &name, ArchivedRom &rom, std::string &problem);
// The same for a stream whose first `size` bytes were taken into `head`:
// NotOne, having read no more, when they are not an archive's.
RomArchive rom_archive_of_stream(const std::string &name, std::FILE *fp, const unsigned char *head, std::size_t size,
                                 ArchivedRom &rom, std::string &problem);
// The same for the whole input held in `bytes`.
RomArchive rom_archive_unpack(const std::string &name, const std::string &bytes, ArchivedRom &rom,
                              std::string &problem);

#endif
