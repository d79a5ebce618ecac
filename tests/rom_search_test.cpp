// The ROM search and the patch writers as a library caller sees them: lines
// planted in synthetic ROMs found whatever pieces the ROM comes in, the
// checksum against a sum written here, and IPS and BPS patches applied by
// appliers written here from the formats' public descriptions.
#include <gtest/gtest.h>

#include <ostream>

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "palette_search.h"
#include "palpatch.h"
#include "rom_image.h"
#include "test_support.h"

// A kernel row printed by its name, so that the tests' names stay the same
// from one build to the next (its address would not).
inline void PrintTo(const SearchKernel *kernel, std::ostream *os) { *os << kernel->name; }

namespace {

std::vector<std::uint16_t> line_of(unsigned seed, std::size_t count = 16)
{
    std::mt19937 random(seed);
    std::vector<std::uint16_t> words;
    for (std::size_t i = 0; i < count; ++i)
        words.push_back(static_cast<std::uint16_t>(random() & 0x0EEE));
    return words;
}

void plant(std::string &rom, std::size_t at, const std::vector<std::uint16_t> &words, std::uint16_t junk = 0)
{
    for (std::size_t i = 0; i < words.size(); ++i) {
        const unsigned w = words[i] | junk;
        rom[at + 2 * i] = static_cast<char>(w >> 8);
        rom[at + 2 * i + 1] = static_cast<char>(w & 0xFF);
    }
}

std::vector<LineResult> search(const std::string &rom, const std::vector<std::vector<std::uint16_t>> &lines,
                               SearchSettings options, std::size_t piece)
{
    std::vector<SearchLine> search_lines;
    for (const auto &words : lines)
        search_lines.push_back(SearchLine{words});
    PaletteSearch s(search_lines, options);
    for (std::size_t at = 0; at < rom.size(); at += piece) {
        const std::size_t n = std::min(piece, rom.size() - at);
        s.feed(reinterpret_cast<const unsigned char *>(rom.data()) + at, n);
    }
    s.finish();
    return s.results();
}

std::string describe(const std::vector<LineResult> &results)
{
    std::string out;
    for (const LineResult &r : results) {
        out += "whole " + std::to_string(r.whole_total) + ":";
        for (const SearchHit &h : r.whole)
            out += " " + std::to_string(h.offset) + (h.unused_bits ? "u" : "") +
                   (h.run > 0 ? "x" + std::to_string(h.run) : "");
        out += "; runs " + std::to_string(r.runs_total) + ":";
        for (const SearchHit &h : r.runs)
            out += " " + std::to_string(h.offset) + "/" + std::to_string(h.first) + "+" + std::to_string(h.count);
        out += "\n";
    }
    return out;
}

std::vector<SearchLine> search_lines_of(const std::vector<std::vector<std::uint16_t>> &lines)
{
    std::vector<SearchLine> search_lines;
    for (const auto &words : lines)
        search_lines.push_back(SearchLine{words});
    return search_lines;
}

// The results of the search in parts of a file that holds `rom`, in `dir`.
std::string described_in_parts(const ScratchDir &dir, const std::string &rom,
                               const std::vector<std::vector<std::uint16_t>> &lines, const SearchSettings &options)
{
    write_bytes(dir.file("rom.bin"), Bytes(rom.begin(), rom.end()));
    PaletteSearch parts(search_lines_of(lines), options);
    std::string problem;
    if (!parts.search_file(dir.file("rom.bin"), rom.size(), problem))
        return "cannot search: " + problem;
    return describe(parts.results());
}

// Every search case is run by each processor kernel that this processor
// has, the scalar one on every processor.
class RomSearch : public ::testing::TestWithParam<const SearchKernel *> {
protected:
    void SetUp() override
    {
        if (!GetParam()->present())
            GTEST_SKIP() << "this processor lacks " << GetParam()->needs;
    }
    SearchSettings settings() const
    {
        SearchSettings s;
        s.kernel = GetParam();
        return s;
    }
};

std::vector<const SearchKernel *> kernel_rows()
{
    std::vector<const SearchKernel *> rows;
    for (const SearchKernel &row : search_kernels())
        rows.push_back(&row);
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Kernels, RomSearch, ::testing::ValuesIn(kernel_rows()),
                         [](const ::testing::TestParamInfo<const SearchKernel *> &info) {
                             std::string name = info.param->name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// A search of runs of 8 is tested by the row asked for; one of runs too
// short for its step by the next row that fits, the scalar row at last.
TEST_P(RomSearch, TestsPairsWithTheRowAskedFor)
{
    const std::vector<SearchLine> lines = {SearchLine{line_of(1)}};
    SearchSettings options = settings();
    EXPECT_STREQ(PaletteSearch(lines, options).kernel().name, GetParam()->name);
    options.min = 2;
    EXPECT_STREQ(PaletteSearch(lines, options).kernel().name, "scalar");
    options.min = 5;
    const SearchKernel &taken = PaletteSearch(lines, options).kernel();
    EXPECT_TRUE(taken.present());
    EXPECT_TRUE(taken.step == 0 || taken.step <= 4) << taken.name;
    EXPECT_GE(&taken, GetParam()) << "a row before the one asked for";
}

TEST_P(RomSearch, PlantedLinesAreFoundInAnyPieces)
{
    std::string rom = random_bytes(1 << 18, 1);
    const auto a = line_of(10), b = line_of(11), c = line_of(12);
    plant(rom, 0x1000, a);
    plant(rom, 0x20000, a, 0xF111);                             // unused bits set
    plant(rom, 0x3001, b);                                      // odd
    plant(rom, 0x5000, {c.begin(), c.begin() + 10});            // split in two
    plant(rom, 0x9000, {c.begin() + 10, c.end()});
    plant(rom, rom.size() - 32, b);                             // at the very end
    SearchSettings options = settings();
    options.odd = true;
    options.min = 6;
    const std::vector<LineResult> whole = search(rom, {a, b, c}, options, rom.size());
    EXPECT_EQ(describe(whole), "whole 2: 4096 131072u; runs 0:\n"
                               "whole 2: 12289 262112; runs 0:\n"
                               "whole 0:; runs 2: 20480/0+10 36864/10+6\n");
    for (const std::size_t piece : {1, 7, 31, 64, 65, 4096})
        EXPECT_EQ(describe(search(rom, {a, b, c}, options, piece)), describe(whole)) << "pieces of " << piece;

    options.odd = false;
    EXPECT_EQ(describe(search(rom, {b}, options, 100)), "whole 1: 262112; runs 0:\n") << "even offsets only";
}

// A file is read in parts of 2 MiB on several threads: lines across the
// parts' edges are found as the stream finds them.
TEST_P(RomSearch, AFileInPartsGivesWhatTheStreamGives)
{
    std::string rom = random_bytes(5U << 20, 8);
    const auto a = line_of(30), b = line_of(31), c = line_of(32);
    const std::size_t edge = 2U << 20;
    plant(rom, edge - 10, a);                              // across the first edge
    plant(rom, 2 * edge - 31, b);                          // odd, across the second
    plant(rom, 2 * edge + 4096, {c.begin(), c.begin() + 9});  // a run
    plant(rom, rom.size() - 32, std::vector<std::uint16_t>(16, 0x0EEE));
    const std::vector<std::vector<std::uint16_t>> lines = {a, b, c, std::vector<std::uint16_t>(16, 0x0EEE)};
    SearchSettings options = settings();
    options.odd = true;
    const std::vector<LineResult> streamed = search(rom, lines, options, 1U << 20);
    ScratchDir dir;
    EXPECT_EQ(described_in_parts(dir, rom, lines, options), describe(streamed));
    EXPECT_EQ(streamed[0].whole_total, 1U);
    EXPECT_EQ(streamed[1].whole_total, 1U);
    EXPECT_EQ(streamed[2].runs_total, 1U);
    EXPECT_GE(streamed[3].whole_total, 1U);
}

// The search against its definition, written out the slow way: at every
// alignment of a line, each longest stretch of matching words that is not
// one word repeated is a hit, whole or of at least `min` colours. ROMs and
// lines of three colours make many such stretches, of every length, at the
// ROM's edges too.
std::vector<LineResult> search_by_definition(const std::string &rom, const std::vector<std::vector<std::uint16_t>> &lines,
                                             const SearchSettings &options)
{
    std::vector<LineResult> results(lines.size());
    const auto word = [&](std::size_t at) {
        return static_cast<unsigned>(static_cast<unsigned char>(rom[at])) << 8 | static_cast<unsigned char>(rom[at + 1]);
    };
    for (std::size_t l = 0; l < lines.size(); ++l) {
        const std::vector<std::uint16_t> &line = lines[l];
        const auto length = static_cast<long long>(line.size());
        for (long long align = -2 * length; align < static_cast<long long>(rom.size()); ++align) {
            if (!options.odd && (align % 2) != 0)
                continue;
            for (long long i = 0; i < length;) {
                const auto matches = [&](long long k) {
                    const long long at = align + 2 * k;
                    return at >= 0 && at + 2 <= static_cast<long long>(rom.size()) &&
                           (word(static_cast<std::size_t>(at)) & 0x0EEEU) == line[static_cast<std::size_t>(k)];
                };
                if (!matches(i)) {
                    ++i;
                    continue;
                }
                long long end = i;
                bool unused = false, repeated = true;
                for (; end < length && matches(end); ++end) {
                    unused = unused || (word(static_cast<std::size_t>(align + 2 * end)) & 0xF111U) != 0;
                    repeated = repeated && line[static_cast<std::size_t>(end)] == line[static_cast<std::size_t>(i)];
                }
                const auto count = static_cast<std::size_t>(end - i);
                const bool whole = count == line.size();
                if (!repeated && (whole || count >= options.min)) {
                    LineResult &r = results[l];
                    const SearchHit hit{static_cast<std::uint64_t>(align + 2 * i), static_cast<std::size_t>(i), count,
                                        unused};
                    if (whole) {
                        ++r.whole_total;
                        r.whole.push_back(hit);
                    } else {
                        ++r.runs_total;
                        r.runs.push_back(hit);
                    }
                }
                i = end;
            }
        }
        LineResult &r = results[l];
        std::sort(r.whole.begin(), r.whole.end(), [](const SearchHit &a, const SearchHit &b) { return a.offset < b.offset; });
        std::sort(r.runs.begin(), r.runs.end(), [](const SearchHit &a, const SearchHit &b) {
            if (a.count != b.count)
                return a.count > b.count;
            return a.offset != b.offset ? a.offset < b.offset : a.first < b.first;
        });
    }
    return results;
}

// Settings that keep every hit, to hold against the definition's.
SearchSettings every_hit(std::size_t min, bool odd, const SearchKernel *kernel)
{
    SearchSettings options;
    options.kernel = kernel;
    options.min = min;
    options.odd = odd;
    options.max = 1000000;
    return options;
}

TEST_P(RomSearch, FindsWhatTheDefinitionFinds)
{
    std::mt19937 random(77);
    const std::uint16_t colours[3] = {0x0000, 0x0E0E, 0x00E2};
    std::string rom(6000, '\0');
    for (std::size_t at = 0; at < rom.size(); at += 2) {
        const unsigned w = colours[random() % 3] | ((random() % 4 == 0) ? 0x1000U : 0U);
        rom[at] = static_cast<char>(w >> 8);
        rom[at + 1] = static_cast<char>(w & 0xFF);
    }
    std::vector<std::vector<std::uint16_t>> lines;
    for (const std::size_t length : {16, 16, 16, 12, 9, 5, 3, 2}) {
        std::vector<std::uint16_t> line;
        for (std::size_t i = 0; i < length; ++i)
            line.push_back(colours[random() % 3]);
        line[length / 2] = line[length / 2 - 1] == colours[0] ? colours[1] : colours[0];  // never one word
        lines.push_back(line);
    }
    for (const std::size_t min : {2, 3, 4, 5, 7, 8, 9, 16}) {
        for (const bool odd : {false, true}) {
            const SearchSettings options = every_hit(min, odd, GetParam());
            const std::string want = describe(search_by_definition(rom, lines, options));
            const std::vector<std::vector<std::uint16_t>> long_lines(lines.begin(), lines.begin() + 4);
            const std::string want_long = describe(search_by_definition(rom, long_lines, options));
            for (const std::size_t piece : {1, 333, 6000}) {
                EXPECT_EQ(describe(search(rom, lines, options, piece)), want)
                    << "min " << min << (odd ? ", odd" : "") << ", pieces of " << piece;
                EXPECT_EQ(describe(search(rom, long_lines, options, piece)), want_long)
                    << "long lines, min " << min << (odd ? ", odd" : "") << ", pieces of " << piece;
            }
        }
    }
}

// The same against an .smd dump read by position: its parts of whole blocks,
// and the blocks' halves searched straight where the processor can. Words of
// any colour, with pieces of the lines of every length planted across them,
// so that a piece's pairs are its own and it can end anywhere.
TEST_P(RomSearch, AnSmdDumpFindsWhatTheDefinitionFinds)
{
    std::mt19937 random(78);
    std::string rom(17 * SMD_BLOCK, '\0');  // past one part of 16 blocks
    for (char &c : rom)
        c = static_cast<char>(random() & 0xFF);
    std::vector<std::vector<std::uint16_t>> lines;
    for (const std::size_t length : {16, 16, 12, 9}) {
        lines.emplace_back();
        for (std::size_t i = 0; i < length; ++i)
            lines.back().push_back(static_cast<std::uint16_t>(random() & 0x0EEEU));
    }
    for (std::size_t n = 0; n < 3000; ++n) {
        const std::vector<std::uint16_t> &line = lines[random() % lines.size()];
        const std::size_t first = random() % (line.size() - 1);
        const std::size_t count = 2 + random() % (line.size() - first - 1);
        plant(rom, 2 * (random() % (rom.size() / 2 - count)), {line.begin() + static_cast<std::ptrdiff_t>(first),
                                                          line.begin() + static_cast<std::ptrdiff_t>(first + count)});
    }
    for (std::size_t b = 1; b < 17; ++b)  // across each block's edge, at every word of a line
        plant(rom, b * SMD_BLOCK - 2 * (b % 16), lines[b % 2]);
    std::string smd(SMD_HEADER, '\0');
    smd[8] = static_cast<char>(0xAA);
    smd[9] = static_cast<char>(0xBB);
    std::string block(SMD_BLOCK, '\0');
    for (std::size_t b = 0; b < rom.size(); b += SMD_BLOCK) {
        smd_interleave(reinterpret_cast<const unsigned char *>(rom.data()) + b, reinterpret_cast<unsigned char *>(&block[0]));
        smd += block;
    }
    const ScratchDir dir;
    write_bytes(dir.file("rom.smd"), Bytes(smd.begin(), smd.end()));
    for (const std::size_t min : {3, 8, 9}) {
        SearchSettings options = every_hit(min, false, GetParam());
        const std::string want = describe(search_by_definition(rom, lines, options));
        for (const std::size_t threads : {1, 3}) {
            options.threads = threads;
            PaletteSearch parts(search_lines_of(lines), options);
            std::FILE *fp = std::fopen(dir.file("rom.smd").c_str(), "rb");
            ASSERT_NE(fp, nullptr);
            std::string problem;
            EXPECT_TRUE(parts.search_parts(fp, "rom.smd", 0, smd.size(), true, problem)) << problem;
            std::fclose(fp);
            EXPECT_EQ(describe(parts.results()), want) << "min " << min << ", " << threads << " threads";
        }
    }
}

// Lines enough that their pairs pass a filter wider than the few lines' one:
// pieces of them planted at random, at odd offsets too, so that hits fall
// at every place of a group of pairs tested together.
TEST_P(RomSearch, ManyLinesFindWhatTheDefinitionFinds)
{
    std::mt19937 random(79);
    std::string rom(160U << 10, '\0');
    for (char &c : rom)
        c = static_cast<char>(random() & 0xFF);
    std::vector<std::vector<std::uint16_t>> lines;
    for (unsigned l = 0; l < 20; ++l)
        lines.push_back(line_of(100 + l));
    for (std::size_t n = 0; n < 2000; ++n) {
        const std::vector<std::uint16_t> &line = lines[random() % lines.size()];
        const std::size_t first = random() % (line.size() - 1);
        const std::size_t count = 2 + random() % (line.size() - first - 1);
        const std::size_t at = 2 * (random() % (rom.size() / 2 - count)) + (n % 4 == 0 && count < 16 ? 1 : 0);
        plant(rom, at, {line.begin() + static_cast<std::ptrdiff_t>(first),
                        line.begin() + static_cast<std::ptrdiff_t>(first + count)});
    }
    const ScratchDir dir;
    for (const std::size_t min : {3, 8, 12}) {
        for (const bool odd : {false, true}) {
            const SearchSettings options = every_hit(min, odd, GetParam());
            const std::string want = describe(search_by_definition(rom, lines, options));
            EXPECT_EQ(describe(search(rom, lines, options, 10007)), want) << "min " << min << (odd ? ", odd" : "");
            EXPECT_EQ(described_in_parts(dir, rom, lines, options), want) << "min " << min << (odd ? ", odd" : "");
        }
    }
}

// Ten parts: a line of its own inside each, one line at every part's first
// byte and one that ends at its last: each hit found once, as the stream
// finds it.
TEST_P(RomSearch, EveryPartOfALargeFileCountsItsHitsOnce)
{
    constexpr std::size_t part = 2U << 20;
    std::string rom = random_bytes(10 * part, 9);
    std::vector<std::vector<std::uint16_t>> lines;
    for (unsigned p = 0; p < 10; ++p) {
        lines.push_back(line_of(40 + p));
        plant(rom, p * part + 0x1000 + 0x2000 * p, lines.back());
    }
    const auto at_start = line_of(60), at_end = line_of(61);
    for (std::size_t p = 0; p < 10; ++p) {
        plant(rom, p * part, at_start);
        plant(rom, (p + 1) * part - 32, at_end);
    }
    lines.push_back(at_start);
    lines.push_back(at_end);
    SearchSettings options = settings();
    options.odd = true;
    options.max = 20;
    const std::vector<LineResult> streamed = search(rom, lines, options, 1U << 20);
    for (std::size_t p = 0; p < 10; ++p)
        EXPECT_EQ(streamed[p].whole_total, 1U) << "the line of part " << p;
    EXPECT_EQ(streamed[10].whole_total, 10U);
    EXPECT_EQ(streamed[11].whole_total, 10U);

    ScratchDir dir;
    EXPECT_EQ(described_in_parts(dir, rom, lines, options), describe(streamed));

    // A size told beyond the file's is a failure to read, not a shorter ROM.
    PaletteSearch past(search_lines_of(lines), options);
    std::string problem;
    EXPECT_FALSE(past.search_file(dir.file("rom.bin"), rom.size() + 1, problem));
    EXPECT_EQ(problem, "cannot read " + dir.file("rom.bin") + ": Input/output error");

    // A file that cannot be opened is no empty ROM.
    PaletteSearch missing(search_lines_of(lines), options);
    problem.clear();
    EXPECT_FALSE(missing.search_file(dir.file("missing.bin"), 0, problem));
    EXPECT_EQ(problem, "cannot open " + dir.file("missing.bin") + ": No such file or directory");
}

TEST_P(RomSearch, MaxKeepsTheFirstAndCountsTheRest)
{
    std::string rom(1 << 16, '\0');
    const auto a = line_of(20);
    for (std::size_t i = 0; i < 12; ++i)
        plant(rom, 0x400 + 0x100 * i, a);
    SearchSettings options = settings();
    options.max = 3;
    const LineResult r = search(rom, {a}, options, 1000).front();
    EXPECT_EQ(r.whole_total, 12U);
    ASSERT_EQ(r.whole.size(), 3U);
    EXPECT_EQ(r.whole[0].offset, 0x400U);
    EXPECT_EQ(r.whole[2].offset, 0x600U);
}

// A run of one word repeated matches any fill: never listed.
TEST_P(RomSearch, RepeatedWordsAreNoRun)
{
    std::string rom = random_bytes(1 << 14, 2);
    std::vector<std::uint16_t> line(16, 0x0000);
    line[15] = 0x0EEE;
    rom.replace(0x2000, 40, std::string(40, '\0'));
    const LineResult r = search(rom, {line}, settings(), 999).front();
    EXPECT_EQ(r.whole_total, 0U);
    EXPECT_EQ(r.runs_total, 0U);
}

// A line of one word is found once a run of that word, with the run's
// length, whatever pieces the ROM comes in and across the parts a file is
// read in: a run across a part's edge, one of exactly the line's length,
// one a word short, and one of the line's word with its unused bits set.
TEST_P(RomSearch, ALineOfOneWordIsFoundOnceARun)
{
    std::string rom = random_bytes(5U << 20, 3);
    for (char &c : rom)
        c = static_cast<char>(c | 0x02);  // no random word is black
    const std::size_t edge = 2U << 20;
    rom.replace(edge - 20, 80, std::string(80, '\0'));
    rom.replace(0x1000, 32, std::string(32, '\0'));
    rom.replace(0x3000, 30, std::string(30, '\0'));
    rom.replace(0x5000, 36, std::string(36, '\x11'));  // 0x1111: black with its unused bits
    const std::vector<std::uint16_t> black(16, 0x0000);
    SearchSettings options = settings();
    const std::string want = "whole 3: 4096x16 20480ux18 2097132x40; runs 0:\n";
    for (const std::size_t piece : {std::size_t{7}, std::size_t{64}, std::size_t{4096}, std::size_t{1} << 20})
        EXPECT_EQ(describe(search(rom, {black}, options, piece)), want) << "pieces of " << piece;
    ScratchDir dir;
    write_bytes(dir.file("rom.bin"), Bytes(rom.begin(), rom.end()));
    PaletteSearch parts({SearchLine{black}}, options);
    std::string problem;
    ASSERT_TRUE(parts.search_file(dir.file("rom.bin"), rom.size(), problem)) << problem;
    EXPECT_EQ(describe(parts.results()), want);
}

// A line of one word that is not black, 0x0004 (red's middle bit alone):
// its runs by the colour bits alone, so a run with any unused bit set is
// one (flagged) and one with any other colour bit set is none.
TEST_P(RomSearch, AFillOfOneRedLevelIsFoundByItsColourBits)
{
    std::string rom(1 << 16, '\x22');  // 0x2222: no run of the fill
    const auto fill = [&rom](std::size_t at, std::size_t words, unsigned word) {
        for (std::size_t i = 0; i < words; ++i) {
            rom[at + 2 * i] = static_cast<char>(word >> 8);
            rom[at + 2 * i + 1] = static_cast<char>(word & 0xFF);
        }
    };
    fill(0x1000, 20, 0x0004);
    fill(0x1100, 15, 0x0004);  // a word short
    std::string want = "whole 6: 4096x20";
    std::size_t at = 0x2000;
    for (const unsigned unused : {0x0001U, 0x0010U, 0x0100U, 0x1000U, 0x8000U}) {
        fill(at, 16, 0x0004 | unused);
        want += " " + std::to_string(at) + "ux16";
        at += 0x100;
    }
    for (const unsigned other : {0x0002U, 0x0008U, 0x0020U, 0x0040U, 0x0080U, 0x0200U, 0x0400U, 0x0800U})
        fill(at += 0x100, 16, 0x0004 | other);
    want += "; runs 0:\n";
    const std::vector<std::uint16_t> line(16, 0x0004);
    for (const std::size_t piece : {std::size_t{5}, std::size_t{4096}, rom.size()})
        EXPECT_EQ(describe(search(rom, {line}, settings(), piece)), want) << "pieces of " << piece;
    const ScratchDir dir;
    EXPECT_EQ(described_in_parts(dir, rom, {line}, settings()), want);
}

// --min=2 lists a pair of a line's words alone, at the ROM's first word,
// inside it and at its last; --min=3 lists a run of three at either end,
// the one at the end tested at its first pair, whose neighbour ends the ROM.
TEST_P(RomSearch, LonePairsAndShortRunsAtTheEdges)
{
    const auto line = line_of(22);
    unsigned other = 0x0002;  // a word the line does not hold, all around
    while (std::find(line.begin(), line.end(), other) != line.end())
        other += 2;
    std::string rom;
    for (std::size_t i = 0; i < (1U << 13) - 1; ++i)  // an odd count of words
        rom += std::string{static_cast<char>(other >> 8), static_cast<char>(other & 0xFF)};
    plant(rom, 0, {line.begin() + 3, line.begin() + 5});
    plant(rom, 0x2000, {line.begin() + 7, line.begin() + 9});
    plant(rom, rom.size() - 4, {line.begin() + 10, line.begin() + 12});
    SearchSettings options = every_hit(2, false, GetParam());
    ScratchDir dir;
    std::string want = "whole 0:; runs 3: 0/3+2 8192/7+2 " + std::to_string(rom.size() - 4) + "/10+2\n";
    EXPECT_EQ(describe(search(rom, {line}, options, 999)), want);
    EXPECT_EQ(described_in_parts(dir, rom, {line}, options), want);

    plant(rom, 0, {line.begin() + 3, line.begin() + 6});
    plant(rom, rom.size() - 6, {line.begin() + 9, line.begin() + 12});
    options.min = 3;
    want = "whole 0:; runs 2: 0/3+3 " + std::to_string(rom.size() - 6) + "/9+3\n";
    EXPECT_EQ(describe(search(rom, {line}, options, 999)), want);
    EXPECT_EQ(described_in_parts(dir, rom, {line}, options), want);
}

// Runs of one line, more than --max of them, some longer than others and
// in several parts of a file read on four threads: the longest are kept,
// ties by offset, and every one counted, as the definition keeps them.
TEST_P(RomSearch, MaxKeepsTheLongestPartialRunsAcrossParts)
{
    std::mt19937 random(23);
    std::string rom = random_bytes(3U << 20, 24);
    const auto line = line_of(25);
    for (std::size_t n = 0; n < 40; ++n) {
        const std::size_t count = 8 + random() % 8, first = random() % (17 - count);
        plant(rom, 2 * (random() % (rom.size() / 2 - 16)),
              {line.begin() + static_cast<std::ptrdiff_t>(first), line.begin() + static_cast<std::ptrdiff_t>(first + count)});
    }
    for (const std::size_t max : {1, 3, 7}) {
        SearchSettings options = every_hit(8, false, GetParam());
        std::vector<LineResult> want = search_by_definition(rom, {line}, options);
        ASSERT_GT(want[0].runs.size(), max);
        want[0].runs.resize(max);
        options.max = max;
        options.threads = 4;
        EXPECT_EQ(describe(search(rom, {line}, options, 1U << 20)), describe(want)) << "--max=" << max;
        const ScratchDir dir;
        EXPECT_EQ(described_in_parts(dir, rom, {line}, options), describe(want)) << "--max=" << max;
    }
}

// A line whose colours repeat every third word is found whole many times
// over in a stretch of that pattern, several hits from one pair tested,
// and the parts of a file on four threads come back in any order (the
// first part, full of runs a word short, keeps its thread busy while the
// others take the parts after it): --max keeps the first hits by offset
// all the same, and counts every one.
TEST_P(RomSearch, MaxKeepsTheFirstWholeHitsInWhateverOrderTheyAreFound)
{
    const std::uint16_t pattern[3] = {0x0222, 0x0E04, 0x08A0};
    std::vector<std::uint16_t> line, stretch;
    for (std::size_t i = 0; i < 40; ++i)
        (i < 16 ? line : stretch).push_back(pattern[i % 3]);
    stretch.insert(stretch.begin(), line.begin(), line.end());
    const std::size_t part = 256U << 10;
    std::string rom = random_bytes(16 * part, 31);
    const std::vector<std::uint16_t> short_by_one(line.begin(), line.end() - 1);
    for (std::size_t at = 0; at + 32 <= part; at += 32)
        plant(rom, at, short_by_one, 0x1000);
    for (std::size_t p = 1; p < 16; p += 2)
        plant(rom, p * part + 6 * p, stretch);
    plant(rom, 4 * part - 30, stretch);
    SearchSettings options = every_hit(8, false, GetParam());
    const std::vector<LineResult> every = search_by_definition(rom, {line}, options);
    for (const std::size_t max : {1, 2, 3, 4, 5, 6}) {
        std::vector<LineResult> want = every;
        ASSERT_GT(want[0].whole.size(), 5 * max);
        want[0].whole.resize(max);
        want[0].runs.resize(std::min(want[0].runs.size(), max));
        options.max = max;
        options.threads = 4;
        for (const std::size_t piece : {std::size_t{4096}, std::size_t{1} << 20})
            EXPECT_EQ(describe(search(rom, {line}, options, piece)), describe(want)) << "--max=" << max;
        const ScratchDir dir;
        EXPECT_EQ(described_in_parts(dir, rom, {line}, options), describe(want)) << "--max=" << max;
    }
}

// An odd-length ROM: a run that ends at its last whole word, and one at an
// odd offset that ends at its last byte.
TEST_P(RomSearch, AnOddLengthRomsLastRunIsFound)
{
    const auto line = line_of(26);
    std::string rom = random_bytes(0x4001, 27);
    plant(rom, 0x4000 - 20, {line.begin(), line.begin() + 10});
    SearchSettings options = every_hit(8, false, GetParam());
    ScratchDir dir;
    std::string want = "whole 0:; runs 1: 16364/0+10\n";
    for (const std::size_t piece : {std::size_t{3}, std::size_t{1000}, rom.size()})
        EXPECT_EQ(describe(search(rom, {line}, options, piece)), want) << "pieces of " << piece;
    EXPECT_EQ(described_in_parts(dir, rom, {line}, options), want);

    rom = random_bytes(0x4001, 28);
    plant(rom, 0x4001 - 32, line);
    options.odd = true;
    want = "whole 1: 16353; runs 0:\n";
    for (const std::size_t piece : {std::size_t{3}, std::size_t{1000}, rom.size()})
        EXPECT_EQ(describe(search(rom, {line}, options, piece)), want) << "pieces of " << piece;
    EXPECT_EQ(described_in_parts(dir, rom, {line}, options), want);
}

// With --odd, a line that starts at each odd offset up to the last byte
// before an edge of the parts a file is read in (edges every 64 KiB hold
// those of any part size that divides it): found once, whole.
TEST_P(RomSearch, LinesJustBeforeAPartsEdgeAreFoundAtOddOffsets)
{
    const auto line = line_of(32);
    SearchSettings options = every_hit(8, true, GetParam());
    options.threads = 2;
    const ScratchDir dir;
    for (std::size_t back = 1; back < 32; back += 2) {
        std::string rom = random_bytes(1U << 20, 33);
        std::string want = "whole 15:";
        for (std::size_t edge = 64U << 10; edge < rom.size(); edge += 64U << 10) {
            plant(rom, edge - back, line);
            want += " " + std::to_string(edge - back);
        }
        want += "; runs 0:\n";
        EXPECT_EQ(described_in_parts(dir, rom, {line}, options), want) << back << " bytes before each edge";
    }
}

// A stream's tail past its last whole chunk: a line in its last bytes, and
// a run that ends at its very end, as the definition finds them.
TEST_P(RomSearch, AStreamsTailIsSearched)
{
    const auto a = line_of(29), b = line_of(30);
    std::string rom = random_bytes((4U << 20) + 70, 31);
    plant(rom, rom.size() - 70, a);
    plant(rom, rom.size() - 18, {b.begin(), b.begin() + 9});
    SearchSettings options = every_hit(8, true, GetParam());
    const std::string want = describe(search_by_definition(rom, {a, b}, options));
    ASSERT_EQ(want, "whole 1: " + std::to_string(rom.size() - 70) + "; runs 0:\nwhole 0:; runs 1: " +
                        std::to_string(rom.size() - 18) + "/0+9\n");
    for (const std::size_t piece : {std::size_t{1} << 20, std::size_t{65536 + 3}})
        EXPECT_EQ(describe(search(rom, {a, b}, options, piece)), want) << "pieces of " << piece;
    // On one thread, the chunks searched are filled again: the stream takes more than they hold.
    options.threads = 1;
    EXPECT_EQ(describe(search(rom, {a, b}, options, std::size_t{1} << 20)), want) << "on one thread";
}

TEST(RomImageSmd, BlocksGoBothWays)
{
    const std::string plain = random_bytes(SMD_BLOCK, 3);
    std::string smd(SMD_BLOCK, '\0'), back(SMD_BLOCK, '\0');
    smd_interleave(reinterpret_cast<const unsigned char *>(plain.data()), reinterpret_cast<unsigned char *>(&smd[0]));
    EXPECT_EQ(smd[0], plain[1]) << "the odd bytes come first";
    EXPECT_EQ(smd[SMD_BLOCK / 2], plain[0]);
    smd_deinterleave(reinterpret_cast<const unsigned char *>(smd.data()), reinterpret_cast<unsigned char *>(&back[0]));
    EXPECT_EQ(back, plain);
    unsigned char head[16] = {};
    head[8] = 0xAA;
    head[9] = 0xBB;
    EXPECT_TRUE(rom_is_smd(head, sizeof head, 512 + 2 * 16384));
    EXPECT_FALSE(rom_is_smd(head, sizeof head, 512 + 16383));
    EXPECT_TRUE(rom_is_smd(head, sizeof head, -1)) << "a pipe: the header alone";
}

TEST(RomChecksum, IsTheSumOfTheWordsFrom0x200)
{
    std::string rom = random_bytes(0x1001, 4);
    std::uint32_t sum = 0;
    for (std::size_t i = 0x200; i + 1 < rom.size(); i += 2)
        sum += static_cast<unsigned char>(rom[i]) * 256U + static_cast<unsigned char>(rom[i + 1]);
    sum += static_cast<unsigned char>(rom.back()) * 256U;  // the odd last byte, as a high byte
    EXPECT_EQ(rom_checksum(rom), sum & 0xFFFF);
}

// The exclusive or of the image's big-endian longs, 0x18E and 0x18F read as
// zero and a cut last long padded with zeros; its two halves combined.
TEST(RomChecksum, SgdksIsTheLongsCombinedByExclusiveOr)
{
    for (const std::size_t size : {std::size_t{0x190}, std::size_t{0x201}, std::size_t{0x1002}, std::size_t{0x4003},
                                   std::size_t{0x20000}}) {
        const std::string rom = random_bytes(size, static_cast<unsigned>(size));
        std::uint32_t x = 0;
        for (std::size_t i = 0; i + 3 < rom.size(); i += 4) {
            std::uint32_t word = 0;
            for (std::size_t k = 0; k < 4; ++k)
                word = word << 8 | (i + k == 0x18E || i + k == 0x18F ? 0U : static_cast<unsigned char>(rom[i + k]));
            x ^= word;
        }
        for (std::size_t k = 0; k < rom.size() % 4; ++k)
            x ^= static_cast<std::uint32_t>(static_cast<unsigned char>(rom[rom.size() - rom.size() % 4 + k])) << (24 - 8 * k);
        EXPECT_EQ(rom_sgdk_checksum(rom), (x >> 16 ^ x) & 0xFFFF) << size;
        EXPECT_EQ(rom_checksum_rule(RomChecksum::Sgdk).sum(rom), rom_sgdk_checksum(rom));
        std::string other = rom;
        other[0x18E] = static_cast<char>(other[0x18E] ^ 0xFF);
        EXPECT_EQ(rom_sgdk_checksum(other), rom_sgdk_checksum(rom)) << "the checksum word counts as zero";
    }
}

// --- Appliers from the formats' descriptions --------------------------------------

// IPS: "PATCH", records of a 3-byte offset, a 2-byte size and the bytes (a
// size of 0 is an RLE record), "EOF".
bool apply_ips(std::string rom, const std::string &patch, std::string &out, std::vector<std::size_t> &offsets)
{
    if (patch.compare(0, 5, "PATCH") != 0)
        return false;
    std::size_t at = 5;
    const auto byte = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(patch.at(i))); };
    while (patch.compare(at, 3, "EOF") != 0) {
        const std::size_t offset = byte(at) << 16 | byte(at + 1) << 8 | byte(at + 2);
        std::size_t size = byte(at + 3) << 8 | byte(at + 4);
        at += 5;
        offsets.push_back(offset);
        if (size == 0) {
            size = byte(at) << 8 | byte(at + 1);
            rom.replace(offset, size, std::string(size, patch.at(at + 2)));
            at += 3;
        } else {
            rom.replace(offset, size, patch.substr(at, size));
            at += size;
        }
    }
    out = rom;
    return at + 3 == patch.size();
}

// BPS: "BPS1", numbers (7 bits a byte, the top bit ending one, each further
// byte adding one), source, target and metadata sizes, actions of a length
// and a command (source read, target read, source copy, target copy), then
// the CRC32s of source, target and the patch.
bool apply_bps(const std::string &source, const std::string &patch, std::string &target)
{
    std::size_t at = 4;
    const auto number = [&] {
        std::uint64_t value = 0, shift = 1;
        for (;;) {
            const unsigned x = static_cast<unsigned char>(patch.at(at++));
            value += (x & 0x7F) * shift;
            if ((x & 0x80) != 0)
                return value;
            shift <<= 7;
            value += shift;
        }
    };
    if (patch.compare(0, 4, "BPS1") != 0)
        return false;
    const std::uint64_t source_size = number(), target_size = number(), metadata = number();
    if (source_size != source.size() || metadata != 0)
        return false;
    at += static_cast<std::size_t>(metadata);
    target.clear();
    std::int64_t source_relative = 0, target_relative = 0;
    while (at < patch.size() - 12) {
        const std::uint64_t data = number();
        const std::size_t length = static_cast<std::size_t>((data >> 2) + 1);
        switch (data & 3) {
        case 0:
            target += source.substr(target.size(), length);
            break;
        case 1:
            target += patch.substr(at, length);
            at += length;
            break;
        default: {
            const std::uint64_t d = number();
            const std::int64_t delta = (d & 1) != 0 ? -static_cast<std::int64_t>(d >> 1) : static_cast<std::int64_t>(d >> 1);
            std::int64_t &relative = (data & 3) == 2 ? source_relative : target_relative;
            relative += delta;
            for (std::size_t k = 0; k < length; ++k)
                target += (data & 3) == 2 ? source.at(static_cast<std::size_t>(relative++))
                                          : target.at(static_cast<std::size_t>(relative++));
        }
        }
    }
    const auto crc_at = [&](std::size_t i) {
        std::uint32_t v = 0;
        for (int k = 3; k >= 0; --k)
            v = v << 8 | static_cast<unsigned char>(patch[i + static_cast<std::size_t>(k)]);
        return v;
    };
    const auto crc = [](const std::string &s) {
        return static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(s.data()), static_cast<uInt>(s.size())));
    };
    return target.size() == target_size && crc_at(patch.size() - 12) == crc(source) &&
           crc_at(patch.size() - 8) == crc(target) && crc_at(patch.size() - 4) == crc(patch.substr(0, patch.size() - 4));
}

TEST(RomPatches, IpsAndBpsGiveTheTarget)
{
    const std::string source = random_bytes(0x470000, 5);
    std::string target = source;
    for (const std::size_t at : {0x200U, 0x201U, 0x1000U, 0x46FFFFU})
        target[at] = static_cast<char>(~target[at]);
    target.replace(0x300000, 70000, random_bytes(70000, 6));  // longer than one IPS record
    // A run longer than a record that starts where an offset reads "EOF".
    for (std::size_t at = 0x454F46; at < 0x454F46 + 70000; ++at)
        target[at] = static_cast<char>(~source[at]);

    std::string ips, problem, applied;
    ASSERT_TRUE(ips_patch(source, target, ips, problem)) << problem;
    std::vector<std::size_t> offsets;
    ASSERT_TRUE(apply_ips(source, ips, applied, offsets));
    EXPECT_EQ(applied, target);
    EXPECT_EQ(std::count(offsets.begin(), offsets.end(), 0x454F46U), 0) << "a record at EOF's offset";

    ASSERT_TRUE(apply_bps(source, bps_patch(source, target), applied));
    EXPECT_EQ(applied, target);
    ASSERT_TRUE(apply_bps(source, bps_patch(source, source), applied)) << "an empty change";
    EXPECT_EQ(applied, source);
}

TEST(RomPatches, IpsReachesNoFurtherThan16MiB)
{
    const std::string source((16U << 20) + 10, '\0');
    std::string target = source;
    target[(16U << 20) + 2] = 1;
    std::string ips, problem;
    EXPECT_FALSE(ips_patch(source, target, ips, problem));
    EXPECT_EQ(problem, "an IPS patch reaches 16 MiB at most, and a change stands at 0x1000002");
}

} // namespace
