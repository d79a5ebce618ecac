/*
 * Converts Mega Drive colour words to 3-bit components and back, maps components to and from 8-bit
 * screen levels, and reads runs of palettes from memory or a stream. Two constant tables drive the
 * mapping: one holds the levels of each display variant, the other pairs each reading rule with
 * the function that applies it. Lookups by name may fail with null, while lookups by id fall back
 * to the first row. The stream reader settles the offset, gathers bytes, and hands them to the
 * in-memory reader, which applies the size limit and decodes the words.
 */
#include "mdcolour.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cstring>

#include "native_path.h"

MdColour md_colour(unsigned char high, unsigned char low)
{
    // Bytes 0x1E and 0x42 give red 1, green 2, blue 7 and unused 0x1000.
    return MdColour{static_cast<unsigned char>((low >> 1) & 7), static_cast<unsigned char>((low >> 5) & 7),
                    static_cast<unsigned char>((high >> 1) & 7),
                    static_cast<std::uint16_t>(static_cast<unsigned>(high << 8 | low) & ~0x0EEEU)};
}

std::size_t md_colours_of_words(const unsigned char *bytes, std::size_t size, bool little_endian, MdColour *colours)
{
    // The division drops a trailing odd byte, so the loop never reads past the end.
    const std::size_t words = size / 2;
    for (std::size_t i = 0; i < words; ++i) {
        const unsigned char first = bytes[2 * i];
        const unsigned char second = bytes[2 * i + 1];
        // md_colour takes the high byte first, so a little-endian pair is swapped here.
        colours[i] = little_endian ? md_colour(second, first) : md_colour(first, second);
    }
    return words;
}

std::uint16_t md_word(MdColour colour)
{
    // Each mask keeps an oversized component from spilling into its neighbour's bits. Red 1, green
    // 2, blue 7 give 0x0E42.
    return static_cast<std::uint16_t>((colour.blue & 7U) << 9 | (colour.green & 7U) << 5 | (colour.red & 7U) << 1);
}

std::uint16_t md_raw_word(MdColour colour)
{
    // The unused bits are masked again, so a stray value there cannot alter a component. This
    // undoes md_colour exactly.
    return static_cast<std::uint16_t>(md_word(colour) | (colour.unused & ~0x0EEEU));
}

void md_palette_entry(MdColour colour, unsigned char entry[3])
{
    // Component 7 becomes 56, so entries run from 0 to 56 in steps of 8.
    entry[0] = static_cast<unsigned char>((colour.red & 7U) << 3);
    entry[1] = static_cast<unsigned char>((colour.green & 7U) << 3);
    entry[2] = static_cast<unsigned char>((colour.blue & 7U) << 3);
}

// Console: the DAC as measured on the hardware. Linear: round(c * 255 / 7),
// round(c * 255 / 14) and round(127.5 + c * 255 / 14). Blastem: an older
// measurement, as published with that emulator. Step34 and step32: 34c and
// 32c, as emulators that scale by 34 or shift by 5 draw them; their shadow
// is half the normal level and their highlight half-way from it to the top.
// The order is that in which a file's levels are recognised.
const MdLevelTable MD_LEVEL_TABLES[5] = {
    {MdLevels::Console,
     "console",
     "measured on the hardware; accurate emulators",
     {{0, 52, 87, 116, 144, 172, 206, 255}, {0, 29, 52, 70, 87, 101, 116, 130}, {130, 144, 158, 172, 187, 206, 228, 255}}},
    {MdLevels::Linear,
     "linear",
     "evenly spaced: round(c*255/7)",
     {{0, 36, 73, 109, 146, 182, 219, 255}, {0, 18, 36, 55, 73, 91, 109, 128}, {128, 146, 164, 182, 200, 219, 237, 255}}},
    {MdLevels::Blastem,
     "blastem",
     "an older measurement that some emulators and tools use",
     {{0, 49, 87, 119, 146, 174, 206, 255}, {0, 27, 49, 71, 87, 103, 119, 130}, {130, 146, 157, 174, 190, 206, 228, 255}}},
    {MdLevels::Step34,
     "step34",
     "c*34, doubled hex digits 00 to EE: emulators that scale by 34",
     {{0, 34, 68, 102, 136, 170, 204, 238}, {0, 17, 34, 51, 68, 85, 102, 119}, {119, 136, 153, 170, 187, 204, 221, 238}}},
    {MdLevels::Step32,
     "step32",
     "c*32: emulators that shift by 5",
     {{0, 32, 64, 96, 128, 160, 192, 224}, {0, 16, 32, 48, 64, 80, 96, 112}, {112, 128, 144, 160, 176, 192, 208, 224}}},
};

const MdLevelTable *md_level_table(const char *name)
{
    // The name must not be null, as a std::string is built from it. Only ASCII letters are folded,
    // whatever the locale.
    std::string wanted = name;
    std::transform(wanted.begin(), wanted.end(), wanted.begin(),
                   [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    const auto *found = std::find_if(std::begin(MD_LEVEL_TABLES), std::end(MD_LEVEL_TABLES),
                                     [&](const MdLevelTable &table) { return wanted == table.name; });
    return found != std::end(MD_LEVEL_TABLES) ? found : nullptr;
}

std::string md_level_table_names()
{
    std::string names;
    const std::size_t count = sizeof MD_LEVEL_TABLES / sizeof MD_LEVEL_TABLES[0];
    // The first name gets no separator, the last gets " or ", and those between get a comma.
    for (std::size_t i = 0; i < count; ++i)
        names += std::string(i == 0 ? "" : i + 1 == count ? " or " : ", ") + MD_LEVEL_TABLES[i].name;
    return names;
}

const MdLevelTable &md_level_table_of(MdLevels levels)
{
    // The rows stand in the order of the ids; the search is for a table that would not.
    const auto index = static_cast<std::size_t>(levels);
    if (index < std::size(MD_LEVEL_TABLES) && MD_LEVEL_TABLES[index].id == levels)
        return MD_LEVEL_TABLES[index];
    const auto *found = std::find_if(std::begin(MD_LEVEL_TABLES), std::end(MD_LEVEL_TABLES),
                                     [levels](const MdLevelTable &table) { return table.id == levels; });
    // An id found in no row yields the first table, so the reference returned is always valid.
    return found != std::end(MD_LEVEL_TABLES) ? *found : MD_LEVEL_TABLES[0];
}


unsigned char md_level(MdLevels levels, MdMode mode, unsigned component)
{
    // The mode is used directly as a row index, so each table's rows must keep the order of
    // MdMode. The mask keeps the component within the eight columns.
    return md_level_table_of(levels).levels[static_cast<int>(mode)][component & 7U];
}

unsigned md_nearest_component(MdLevels levels, unsigned char value)
{
    const unsigned char *normal = md_level_table_of(levels).levels[0];
    unsigned best = 0;
    for (unsigned c = 1; c < 8; ++c) {
        // The levels rise, so the first of two equal distances is the lower.
        const int distance = value > normal[c] ? value - normal[c] : normal[c] - value;
        const int best_distance = value > normal[best] ? value - normal[best] : normal[best] - value;
        // The strict comparison keeps the earlier component on a tie: in the linear table 18 is 18
        // away from both 0 and 36, and gives 0.
        if (distance < best_distance)
            best = c;
    }
    return best;
}

bool md_on_grid(const unsigned char *values, std::size_t count)
{
    // All values must fit a single table: 52 is a normal level only of console and 36 only of
    // linear, so the two together fail. With a count of 0 the answer is true.
    return std::any_of(std::begin(MD_LEVEL_TABLES), std::end(MD_LEVEL_TABLES), [&](const MdLevelTable &table) {
        const unsigned char *normal = table.levels[0];
        return std::all_of(values, values + count,
                           [normal](unsigned char v) { return std::find(normal, normal + 8, v) != normal + 8; });
    });
}

namespace {

unsigned truncated(unsigned char value, MdLevels) { return unsigned{value} >> 5; }
unsigned rounded(unsigned char value, MdLevels)
{
    // Adding half a step rounds: 15 gives 0 and 16 gives 1. From 240 up the shift gives 8, hence
    // the cap at 7.
    const unsigned component = (unsigned{value} + 16) >> 5;
    return component > 7 ? 7 : component;
}
// The one rule that uses the level table; the other two take it only to share the function type in
// MD_RULES.
unsigned nearest(unsigned char value, MdLevels levels) { return md_nearest_component(levels, value); }

} // namespace

// Truncate reads the normal levels of every table exactly and gives the
// words a game's build gives; the others are for other sources.
const MdRuleRow MD_RULES[3] = {
    {MdRule::Truncate, "truncate", "v >> 5, the top 3 bits, as SGDK's resource compiler: the default",
     "by their top 3 bits", truncated},
    {MdRule::Round, "round", "(v + 16) >> 5, at most 7: SGDK's run-time macro for 24-bit colours", "rounded to 3 bits",
     rounded},
    {MdRule::Nearest, "nearest", "the nearest level of the --levels table: for pictures of a screen",
     "by the nearest level", nearest},
};

const MdRuleRow *md_rule(const char *name)
{
    std::string wanted = name;
    std::transform(wanted.begin(), wanted.end(), wanted.begin(),
                   [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    const auto *found = std::find_if(std::begin(MD_RULES), std::end(MD_RULES),
                                     [&](const MdRuleRow &rule) { return wanted == rule.name; });
    return found != std::end(MD_RULES) ? found : nullptr;
}

const MdRuleRow &md_rule_of(MdRule rule)
{
    const auto *found =
        std::find_if(std::begin(MD_RULES), std::end(MD_RULES), [rule](const MdRuleRow &row) { return row.id == rule; });
    // An id without a row falls back to truncation, the first rule.
    return found != std::end(MD_RULES) ? *found : MD_RULES[0];
}

std::string md_rule_names()
{
    std::string names;
    const std::size_t count = std::size(MD_RULES);
    for (std::size_t i = 0; i < count; ++i)
        names += std::string(i == 0 ? "" : i + 1 == count ? " or " : ", ") + MD_RULES[i].name;
    return names;
}

namespace {

bool seek_forward(std::FILE *fp, std::uint64_t offset)
{
    // A larger offset would turn negative in the signed position type. It is refused, and the
    // caller then skips by reading.
    return offset <= static_cast<std::uint64_t>(INT64_MAX) &&
           native_seek(fp, static_cast<native_pos>(offset), SEEK_CUR) == 0;
}

// Whether a regular file ends within `skip` bytes of the stream's position:
// then nothing is read, however far the offset lies.
bool ends_before(std::FILE *fp, std::uint64_t skip)
{
    std::uint64_t size = 0;
    // Without a known size nothing can be ruled out, so the caller goes on to seek or read.
    if (!native_regular_size(fp, size))
        return false;
    const native_pos at = native_tell(fp);
    if (at < 0)
        return false;
    const auto position = static_cast<std::uint64_t>(at);
    // The first test keeps the subtraction from wrapping. At position 40 of 100 bytes, a skip of
    // 60 already leaves nothing to read.
    return position >= size || skip >= size - position;
}

} // namespace

std::size_t md_wanted_bytes(const MdInput &input)
{
    const std::size_t count = std::min(input.count, MD_MAX_PALETTES);
    // Three palettes take 96 bytes. With no count, the one extra byte is what reveals that the
    // input goes on past the limit.
    return count == 0 ? MD_MAX_WORD_BYTES + 1 : count * MD_PALETTE_COLOURS * 2;
}

void md_palettes_of_bytes(const unsigned char *bytes, std::size_t size, const MdInput &input, MdPalettes &out)
{
    out.colours.clear();
    out.over_limit = false;
    // An offset at or past the end gives no palettes and is not an error. Past this test the
    // offset fits a size_t.
    if (input.offset >= size)
        return;
    const auto from = static_cast<std::size_t>(input.offset);
    const std::size_t want = std::min(size - from, md_wanted_bytes(input));
    // Only a count of 0 can get here, since a counted request is capped at the limit. Input of
    // exactly the limit is still accepted.
    if (want > MD_MAX_WORD_BYTES) {
        out.over_limit = true;
        return;
    }
    out.colours.resize(want / 2);
    md_colours_of_words(bytes + from, want, input.little_endian, out.colours.data());
}

int md_read_palettes(std::FILE *fp, const MdInput &input, MdPalettes &out, const unsigned char *prefix,
                     std::size_t prefix_size)
{
    out.colours.clear();
    out.over_limit = false;
    std::uint64_t skip_left = input.offset;
    // The offset uses up the prefix first. With 4 prefix bytes, an offset of 10 leaves 6 to skip
    // in the stream, while an offset of 2 leaves the last 2 prefix bytes as data.
    const std::size_t skipped_prefix = skip_left < prefix_size ? static_cast<std::size_t>(skip_left) : prefix_size;
    skip_left -= skipped_prefix;
    if (skip_left > 0 && ends_before(fp, skip_left))
        return 0;
    if (skip_left > 0 && !seek_forward(fp, skip_left)) {
        // A pipe: the bytes before the offset are read and dropped.
        unsigned char skip[4096];
        while (skip_left > 0) {
            const std::size_t want = skip_left < sizeof skip ? static_cast<std::size_t>(skip_left) : sizeof skip;
            const std::size_t got = std::fread(skip, 1, want, fp);
            skip_left -= got;
            // A short read means end of input or an error; the checks after the loop tell them
            // apart.
            if (got < want)
                break;
        }
        if (std::ferror(fp))
            return -1;
        // The input ended before the offset, which counts as an empty result.
        if (skip_left > 0)
            return 0;
    }

    const std::size_t want = md_wanted_bytes(input);
    std::vector<unsigned char> bytes(prefix + skipped_prefix, prefix + prefix_size);
    if (bytes.size() > want)
        bytes.resize(want);
    unsigned char piece[1U << 16];
    // The buffer grows with what arrives, so a short input does not cost the full limit in memory.
    while (bytes.size() < want) {
        const std::size_t n = std::fread(piece, 1, std::min(sizeof piece, want - bytes.size()), fp);
        bytes.insert(bytes.end(), piece, piece + n);
        if (n == 0)
            break;
    }
    if (std::ferror(fp))
        return -1;
    // The offset is now 0 because the skipping is done. The count is passed on so that the limit
    // is judged by the same rule as for input in memory.
    md_palettes_of_bytes(bytes.data(), bytes.size(), MdInput{0, input.little_endian, input.count}, out);
    return 0;
}
