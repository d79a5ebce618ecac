// Mega Drive colour, shared by the programs: the colour word, the screen
// levels of its 3-bit components, and reading runs of palettes.
#ifndef MDCOLOUR_H
#define MDCOLOUR_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// The three 3-bit components (0 to 7) of one colour.
struct MdColour {
    unsigned char red, green, blue;
};

// The word given high byte first, ----bbb- ggg-rrr-; other bits are ignored.
MdColour md_colour(unsigned char high, unsigned char low);
// The colours of the whole words among `size` bytes, in the byte order
// given, into `colours` (room for size / 2); returns how many.
std::size_t md_colours_of_words(const unsigned char *bytes, std::size_t size, bool little_endian, MdColour *colours);
// The word of a colour, with every bit outside the components 0.
std::uint16_t md_word(MdColour colour);

// How a component becomes an 8-bit screen level.
enum class MdLevels { Console, Linear };
enum class MdMode { Normal, Shadow, Highlight };

struct MdLevelTable {
    MdLevels id;
    const char *name;
    unsigned char levels[3][8];  // by MdMode, then by component
};
extern const MdLevelTable MD_LEVEL_TABLES[2];

// The table named `name` ("console", "linear"), or null.
const MdLevelTable *md_level_table(const char *name);
unsigned char md_level(MdLevels levels, MdMode mode, unsigned component);
// The component whose normal level lies nearest `value`; the lower one on a tie.
unsigned md_nearest_component(MdLevels levels, unsigned char value);

constexpr int MD_MAX_PALETTES = 128;
constexpr int MD_PALETTE_COLOURS = 16;

// Where the colour words lie in an input and how many palettes to take.
struct MdInput {
    std::uint64_t offset = 0;
    bool little_endian = false;  // low byte first
    int count = MD_MAX_PALETTES;  // 1 to MD_MAX_PALETTES
};

// The whole colour words read, in input order; palette p holds words
// 16p to 16p + 15, and the last palette may be cut short.
struct MdPalettes {
    MdColour colours[MD_MAX_PALETTES * MD_PALETTE_COLOURS];
    std::size_t words;
};

inline std::size_t md_palette_count(const MdPalettes &p)
{
    return (p.words + MD_PALETTE_COLOURS - 1) / MD_PALETTE_COLOURS;
}

// Reads up to input.count palettes from the stream, from input.offset bytes
// past its position (skipped by reading where the stream cannot seek).
// `prefix` holds bytes already taken from the stream, which count as its
// first ones. A trailing odd byte is not a word. Returns 0, or -1 on a read
// error with errno telling why.
int md_read_palettes(std::FILE *fp, const MdInput &input, MdPalettes &out, const unsigned char *prefix = nullptr,
                     std::size_t prefix_size = 0);

// A whole decimal number, or hexadecimal after 0x, from 0 to max.
bool md_parse_number(const char *text, std::uint64_t max, std::uint64_t &value);

// Command-line options of the programs, one table a program; the options
// that describe Mega Drive input are shared.
struct CliOption {
    const char *name;
    const char *value_name;  // null for an option that takes no value
    const char *help;
};

constexpr std::size_t MD_INPUT_OPTION_COUNT = 5;
extern const CliOption MD_INPUT_OPTIONS[MD_INPUT_OPTION_COUNT];

// Applies option `index` of MD_INPUT_OPTIONS with its value; false, with
// `problem` saying why, for a value that is not allowed.
bool md_apply_input_option(std::size_t index, const char *value, MdInput &input, MdLevels &levels,
                           std::string &problem);

// A program's command line: its own options come first, then the shared
// input options, then --help and --version.
struct CliProgram {
    const char *name;
    const char *usage;    // after the name: "[OPTIONS] INPUT [SHEET]"
    const char *summary;  // what it does, for --help
    const CliOption *options;
    std::size_t option_count;
};

// The program's own option `index` with its value (null when it takes none);
// false, with `problem` saying why, for a value that is not allowed.
using CliOwnOption = bool (*)(void *context, std::size_t index, const char *value, std::string &problem);

// Reads every option of argv with getopt_long. Returns -1 to go on with the
// operands, which start at `optind`; otherwise the exit status, after the
// help or version text (0) or a usage error (2) has been printed.
int cli_read_options(const CliProgram &program, int argc, char **argv, MdInput &input, MdLevels &levels,
                     CliOwnOption own, void *context);

// Prints "NAME: problem" and the hint to try --help on standard error; 2.
int cli_usage_error(const CliProgram &program, const std::string &problem);

#endif
