// Mega Drive colour, shared by the programs: the colour word, the screen
// levels of its 3-bit components, and reading runs of palettes.
#ifndef MDCOLOUR_H
#define MDCOLOUR_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// The three 3-bit components (0 to 7) of one colour, and the bits outside
// 0x0EEE of the word it was read from, which a word format writes back.
struct MdColour {
    unsigned char red, green, blue;
    std::uint16_t unused = 0;
};

// The word given high byte first, ----bbb- ggg-rrr-; the other bits are kept
// apart in `unused`.
MdColour md_colour(unsigned char high, unsigned char low);
// The colours of the whole words among `size` bytes, in the byte order
// given, into `colours` (room for size / 2); returns how many.
std::size_t md_colours_of_words(const unsigned char *bytes, std::size_t size, bool little_endian, MdColour *colours);
// The word of a colour, with every bit outside the components 0.
std::uint16_t md_word(MdColour colour);
// The word as it was read, its unused bits included.
std::uint16_t md_raw_word(MdColour colour);
// The palette-file entry of a colour: red, green, blue, each component × 8.
void md_palette_entry(MdColour colour, unsigned char entry[3]);

// How a component becomes an 8-bit screen level.
enum class MdLevels { Console, Linear, Blastem, Step34, Step32 };
enum class MdMode { Normal, Shadow, Highlight };

struct MdLevelTable {
    MdLevels id;
    const char *name;
    const char *source;          // where the levels come from, for help and README
    unsigned char levels[3][8];  // by MdMode, then by component
};
extern const MdLevelTable MD_LEVEL_TABLES[5];

// The table named `name` ("console", "linear", ...), any case, or null.
const MdLevelTable *md_level_table(const char *name);
const MdLevelTable &md_level_table_of(MdLevels levels);
// "console, linear, ... or step32".
std::string md_level_table_names();
unsigned char md_level(MdLevels levels, MdMode mode, unsigned component);
// The component whose normal level lies nearest `value`; the lower one on a tie.
unsigned md_nearest_component(MdLevels levels, unsigned char value);
// Whether every value is a normal level of one and the same table.
bool md_on_grid(const unsigned char *values, std::size_t count);

// How an 8-bit value becomes a component.
enum class MdRule { Truncate, Round, Nearest };

struct MdRuleRow {
    MdRule id;
    const char *name;
    const char *help;  // what it does and what it is for, for help and manuals
    const char *how;   // how a colour is read, after "read ", in messages
    unsigned (*component)(unsigned char value, MdLevels levels);
};
extern const MdRuleRow MD_RULES[3];

// The rule named `name` ("truncate", ...), any case, or null.
const MdRuleRow *md_rule(const char *name);
const MdRuleRow &md_rule_of(MdRule rule);
// "truncate, round or nearest".
std::string md_rule_names();

constexpr int MD_PALETTE_COLOURS = 16;
// The colour words an input gives at most, and so its palettes.
constexpr std::size_t MD_MAX_WORD_BYTES = 16U << 20;
constexpr std::size_t MD_MAX_PALETTES = MD_MAX_WORD_BYTES / (std::size_t{2} * MD_PALETTE_COLOURS);

// Where the colour words lie in an input and how many palettes to take.
struct MdInput {
    std::uint64_t offset = 0;
    bool little_endian = false;  // low byte first
    std::size_t count = 0;       // palettes at most, up to MD_MAX_PALETTES; 0 for every one
};

// How the colour words of an input are read, and which of those options
// were given on the command line.
struct MdInputOptions {
    MdInput input;
    MdLevels levels = MdLevels::Console;
    bool levels_given = false;
    bool layout_given = false;  // --offset, --count or --little-endian
    bool state = false;         // the input must be a save state
    bool ram = false;           // a save state's work RAM, not its palettes
};

// The whole colour words read, in input order; palette p holds words
// 16p to 16p + 15, and the last palette may be cut short.
struct MdPalettes {
    std::vector<MdColour> colours;
    // Without a count, words went on past MD_MAX_WORD_BYTES: none was kept.
    bool over_limit = false;
};

inline std::size_t md_palette_count(const MdPalettes &p)
{
    return (p.colours.size() + MD_PALETTE_COLOURS - 1) / MD_PALETTE_COLOURS;
}

// The bytes a read of input.count palettes takes, or one more than the
// limit when every palette is asked for.
std::size_t md_wanted_bytes(const MdInput &input);

// The palettes of `size` bytes held in memory, from input.offset on.
void md_palettes_of_bytes(const unsigned char *bytes, std::size_t size, const MdInput &input, MdPalettes &out);

// Reads up to input.count palettes (every one, up to the limit, for 0) from
// the stream, from input.offset bytes past its position (skipped by reading
// where the stream cannot seek). `prefix` holds bytes already taken from
// the stream, which count as its first ones. A trailing odd byte is not a
// word. Returns 0, or -1 on a read error with errno telling why.
int md_read_palettes(std::FILE *fp, const MdInput &input, MdPalettes &out, const unsigned char *prefix = nullptr,
                     std::size_t prefix_size = 0);

#endif
