// palconv's guarantees on any input. The first byte picks a format and a
// level table; the rest, as colour words, must come back from that format
// with every component, and every 8-bit value must map to its nearest
// level. The rest, read as a file of the format, must either be refused or
// read back the same after it is written again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mdcolour.h"
#include "palconv.h"
#include "fuzz_check.h"

namespace {

void check(bool ok, const char *what) { fuzz_check(ok, "palconv", what); }

int distance(unsigned a, unsigned b) { return a > b ? static_cast<int>(a - b) : static_cast<int>(b - a); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    // Every row, and every level table.
    const PalFormatList formats = pal_formats();
    const std::size_t tables = sizeof MD_LEVEL_TABLES / sizeof MD_LEVEL_TABLES[0];
    const PalFormatInfo &format = formats.first[data[0] % formats.count];
    const MdLevels levels = MD_LEVEL_TABLES[data[0] / formats.count % tables].id;
    const std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);

    // Round trip of the words; the program writes no empty palette.
    std::string words = rest.substr(0, rest.size() / 2 * 2);
    if (format.capacity != 0 && words.size() > 2 * format.capacity)
        words.resize(2 * format.capacity);
    if (words.empty())
        words = std::string(2, '\0');
    std::vector<PalColour> colours, back;
    std::string problem;
    check(pal_decode(PalFormat::Md, words, levels, colours, problem), "colour words refused");
    check(pal_decode(format.id, pal_encode(format.id, colours, "fuzz.bin"), levels, back, problem), "own file refused");
    // Read back with the table given, and by the default rule.
    std::vector<PalColour> found;
    check(pal_decode(format.id, pal_encode(format.id, colours, "fuzz.bin"), MdLevels::Console, found, problem),
          "own file refused");
    if (format.eight_bit)
        pal_set_components(found, MdRule::Truncate, MdLevels::Console);
    // The formats of words keep whole words; the others the components alone.
    const bool whole = format.id == PalFormat::Md || format.id == PalFormat::MdLe || format.id == PalFormat::Asm ||
                       format.id == PalFormat::C;
    for (const std::vector<PalColour> *through : {&back, &found}) {
        const std::string again = pal_encode(PalFormat::Md, *through, "");
        check(again.size() == words.size(), "number of words changed");
        // The components stay; every other bit comes back as it was or 0.
        for (std::size_t i = 0; i < words.size(); ++i) {
            const unsigned mask = whole ? 0xFFU : i % 2 == 0 ? 0x0EU : 0xEEU;
            check(static_cast<unsigned char>(again[i]) == (static_cast<unsigned char>(words[i]) & mask),
                  "a component changed");
        }
    }

    // Nearest level of each byte.
    for (std::size_t i = 1; i < size; ++i) {
        const std::uint8_t value = data[i];
        const unsigned got = md_nearest_component(levels, value);
        for (unsigned c = 0; c < 8; ++c) {
            const int d = distance(value, md_level(levels, MdMode::Normal, c));
            const int best = distance(value, md_level(levels, MdMode::Normal, got));
            check(d > best || (d == best && c >= got), "not the nearest level, or not the lower on a tie");
        }
    }

    // The bytes as a file of the format.
    std::vector<PalColour> read, reread;
    if (pal_decode(format.id, rest, levels, read, problem)) {
        check(pal_decode(format.id, pal_encode(format.id, read, "fuzz.bin"), levels, reread, problem),
              "a file read once is refused when written again");
        check(read.size() == reread.size(), "number of colours changed");
        for (std::size_t i = 0; i < read.size(); ++i) {
            const bool same_rgb = read[i].rgb[0] == reread[i].rgb[0] && read[i].rgb[1] == reread[i].rgb[1] &&
                                  read[i].rgb[2] == reread[i].rgb[2];
            const bool same_md = read[i].md.red == reread[i].md.red && read[i].md.green == reread[i].md.green &&
                                 read[i].md.blue == reread[i].md.blue;
            check(format.eight_bit ? same_rgb : same_md, "a colour changed on the way through");
        }
    }
    return 0;
}
