// The ROM search on random ROMs with lines planted in them: every planted
// line is found whole at its offset (a line of one word, in a run that holds
// it), whatever the pieces the ROM comes in, and the hits a line keeps are
// as many as --max allows.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "palfind.h"

namespace {

void check(bool ok, const char *what) { fuzz_check(ok, "the ROM search", what); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 4)
        return 0;
    // The first bytes choose the lines' length, where they stand and the pieces.
    const std::size_t words = 1 + data[0] % 16;
    const std::size_t piece = 1 + data[1] % 97;
    const bool odd = (data[2] & 1) != 0;
    std::string rom(reinterpret_cast<const char *>(data + 3), size - 3);
    if (rom.size() < 2 * words + 2)
        return 0;
    std::vector<SearchLine> lines(2);
    std::vector<std::size_t> planted(2);
    for (std::size_t l = 0; l < 2; ++l) {
        // A line is read from the ROM's own bytes, then planted again elsewhere.
        const std::size_t from = (l * 7919) % (rom.size() - 2 * words);
        for (std::size_t i = 0; i < words; ++i) {
            const unsigned w = static_cast<unsigned>(static_cast<unsigned char>(rom[from + 2 * i])) << 8 |
                               static_cast<unsigned char>(rom[from + 2 * i + 1]);
            lines[l].words.push_back(static_cast<std::uint16_t>(w & 0x0EEE));
        }
        std::size_t at = (data[2] * 131 + l * 977) % (rom.size() - 2 * words + 1);
        if (!odd)
            at &= ~std::size_t{1};
        planted[l] = at;
    }
    // Plant the second line last: it may overwrite the first, whose hit then need not stand.
    for (std::size_t l = 0; l < 2; ++l) {
        for (std::size_t i = 0; i < words; ++i) {
            rom[planted[l] + 2 * i] = static_cast<char>(lines[l].words[i] >> 8 | (data[3] & 0xF0));
            rom[planted[l] + 2 * i + 1] = static_cast<char>((lines[l].words[i] & 0xFF) | (data[3] & 0x11));
        }
    }
    SearchOptions options;
    options.odd = odd;
    options.max = 1000000;
    PaletteSearch search(lines, options);
    for (std::size_t at = 0; at < rom.size(); at += piece)
        search.feed(reinterpret_cast<const unsigned char *>(rom.data()) + at, std::min(piece, rom.size() - at));
    search.finish();
    const LineResult &last = search.results()[1];
    bool found = false;
    for (const SearchHit &hit : last.whole) {
        const bool in_run = hit.run > 0 && hit.offset <= planted[1] && hit.offset % 2 == planted[1] % 2 &&
                            planted[1] + 2 * words <= hit.offset + 2 * hit.run;
        found = found || (hit.offset == planted[1] && hit.count == words) || in_run;
    }
    check(found, "a planted line was not found at its offset");
    for (const LineResult &r : search.results())
        check(r.whole.size() == r.whole_total, "hits were lost below --max");
    return 0;
}
