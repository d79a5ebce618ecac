// The ROM search on random ROMs with lines planted in them: every planted
// line is found whole at its offset (a line of one word, in a run that holds
// it), whatever the pieces the ROM comes in and whichever processor kernel
// tests the pairs, and the hits a line keeps are as many as --max allows. A
// ROM padded to whole blocks, read by position as an .smd dump, finds the
// same as streamed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "palette_search.h"
#include "rom_image.h"

namespace {

void check(bool ok, const char *what) { fuzz_check(ok, "the ROM search", what); }

bool same_hits(const std::vector<SearchHit> &a, const std::vector<SearchHit> &b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const SearchHit &x, const SearchHit &y) {
        return x.offset == y.offset && x.first == y.first && x.count == y.count && x.unused_bits == y.unused_bits &&
               x.run == y.run;
    });
}

// A ROM of whole blocks as an .smd read by position: the hits of the stream.
void check_smd(const std::string &plain, const std::vector<SearchLine> &lines, const SearchSettings &options,
               const std::vector<LineResult> &streamed)
{
    std::string smd(SMD_HEADER, '\0');
    smd[8] = static_cast<char>(0xAA);
    smd[9] = static_cast<char>(0xBB);
    std::string block(SMD_BLOCK, '\0');
    for (std::size_t b = 0; b < plain.size(); b += SMD_BLOCK) {
        smd_interleave(reinterpret_cast<const unsigned char *>(plain.data()) + b,
                       reinterpret_cast<unsigned char *>(&block[0]));
        smd += block;
    }
    std::FILE *fp = std::tmpfile();
    check(fp != nullptr && std::fwrite(smd.data(), 1, smd.size(), fp) == smd.size() && std::fflush(fp) == 0,
          "the .smd could not be written");
    PaletteSearch parts(lines, options);
    std::string problem;
    check(parts.search_parts(fp, "rom.smd", 0, smd.size(), true, problem), "the .smd could not be searched");
    std::fclose(fp);
    for (std::size_t l = 0; l < lines.size(); ++l) {
        const LineResult &a = streamed[l], &b = parts.results()[l];
        check(a.whole_total == b.whole_total && a.runs_total == b.runs_total && same_hits(a.whole, b.whole) &&
                  same_hits(a.runs, b.runs),
              "an .smd read by position found other hits than the stream");
    }
}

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
    // One run in eight pads the ROM with zeros to whole blocks, to read it as an .smd too.
    const bool as_smd = data[1] % 8 == 0;
    if (as_smd)
        rom.resize((rom.size() + SMD_BLOCK - 1) / SMD_BLOCK * SMD_BLOCK, '\0');
    // A bit of the junk's byte that the junk leaves alone adds twelve lines,
    // enough pairs for the search's wider filter.
    std::vector<SearchLine> lines((data[3] & 0x02) != 0 ? 14 : 2);
    std::vector<std::size_t> planted(2);
    for (std::size_t l = 0; l < lines.size(); ++l) {
        // A line is read from the ROM's own bytes, and the first two planted again elsewhere.
        const std::size_t from = (l * 7919) % (rom.size() - 2 * words);
        for (std::size_t i = 0; i < words; ++i) {
            const unsigned w = static_cast<unsigned>(static_cast<unsigned char>(rom[from + 2 * i])) << 8 |
                               static_cast<unsigned char>(rom[from + 2 * i + 1]);
            lines[l].words.push_back(static_cast<std::uint16_t>(w & 0x0EEE));
        }
        if (l >= 2)
            continue;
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
    SearchSettings options;
    options.odd = odd;
    options.max = 1000000;
    // Two more bits that the junk leaves alone pick the processor kernel, among those this one has.
    std::vector<const SearchKernel *> kernels;
    for (const SearchKernel &row : search_kernels())
        if (row.present())
            kernels.push_back(&row);
    options.kernel = kernels[static_cast<std::size_t>(data[3] >> 2 & 3U) % kernels.size()];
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
    if (as_smd)
        check_smd(rom, lines, options, search.results());
    return 0;
}
