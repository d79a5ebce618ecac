// palconv against what the field's own tools make of real inputs: the
// palettes SGDK's resource compiler built from its samples' pictures, and
// the palette files of two game disassemblies through the word formats.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "png_chunks.h"
#include "test_support.h"

namespace {

std::string palconv_binary() { return PALCONV_BINARY; }

// The data lies beside the source tree, not in it, so a checkout may lack it; the tests ask
// REQUIRE_PEERS before they read.
std::string peers() { return std::string(ZELVORIN_SOURCE_DIR) + "/../shared/peers"; }

// A macro and not a function, because FAIL and GTEST_SKIP return from the function they stand in,
// and that must be the test itself. In CI a path that cannot be opened fails the test, elsewhere
// it skips it.
#define REQUIRE_PEERS(path)                                                                                      \
    do {                                                                                                         \
        if (!std::ifstream(path).good()) {                                                                       \
            if (running_in_ci())                                                                                 \
                FAIL() << (path) << " is needed in CI";                                                          \
            GTEST_SKIP() << (path) << " is not here";                                                            \
        }                                                                                                        \
    } while (false)

std::string text_of(const std::string &path)
{
    const Bytes b = read_bytes(path);
    return std::string(b.begin(), b.end());
}

void write_text(const std::string &path, const std::string &text) { write_bytes(path, Bytes(text.begin(), text.end())); }

// Two digits make one byte, so "0EEE" gives 0x0E and 0xEE. Empty text gives no bytes, and an odd
// last digit is left out.
std::string bytes_of_hex(const std::string &hex)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// An indexed picture of 1 x N pixels, pixel i of index i, with that PLTE and tRNS.
std::string indexed_png(const std::string &plte, const std::string &trns)
{
    const std::size_t entries = plte.size() / 3;
    std::string ihdr;
    put_be32(ihdr, static_cast<std::uint32_t>(entries));
    put_be32(ihdr, 1);
    // Depth 8, colour type 3 (indexed), then compression, filter and interlace 0. The length is
    // given because the first zero would otherwise end the literal.
    ihdr += std::string("\x08\x03\x00\x00\x00", 5);
    // The one scanline: filter byte 0, then an index for each palette entry, so no entry goes
    // unused.
    std::string raw(1, '\0');
    for (std::size_t i = 0; i < entries; ++i)
        raw.push_back(static_cast<char>(i));
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string idat(size, '\0');
    EXPECT_EQ(compress(reinterpret_cast<Bytef *>(&idat[0]), &size, reinterpret_cast<const Bytef *>(raw.data()),
                       static_cast<uLong>(raw.size())),
              Z_OK);
    idat.resize(size);
    // PNG wants PLTE before tRNS and both before IDAT. A row without alpha values gets no tRNS
    // chunk at all.
    return "\x89PNG\r\n\x1a\n" + png_chunk("IHDR", ihdr) + png_chunk("PLTE", plte) + (trns.empty() ? "" : png_chunk("tRNS", trns)) +
           png_chunk("IDAT", idat) + png_chunk("IEND", "");
}

std::vector<std::string> columns_of(const std::string &line)
{
    std::vector<std::string> columns;
    std::istringstream in(line);
    std::string column;
    while (std::getline(in, column, '\t'))
        columns.push_back(column);
    // getline reports no column after a trailing tab: "a<tab>b<tab>" would give two columns, not
    // three. The empty last one is added here so that the count of five holds.
    if (!line.empty() && line.back() == '\t')
        columns.emplace_back();
    return columns;
}

// Each picture's palette read by palconv's default rule gives the words
// rescomp wrote, on the entries both have.
TEST(Peers, SgdkResourceCompilerWordsAreTheDefaultReading)
{
    const std::string tsv = peers() + "/sgdk-rescomp-palettes.tsv";
    REQUIRE_PEERS(tsv);
    std::ifstream in(tsv);
    ScratchDir dir;
    std::string line;
    std::size_t pictures = 0, agree = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        const std::vector<std::string> c = columns_of(line);
        // Used below: column 0 names the picture in messages, 2 is the PLTE and 3 the tRNS in hex,
        // 4 the words rescomp wrote.
        ASSERT_EQ(c.size(), 5U) << line.substr(0, 80);
        ++pictures;
        write_text(dir.file("in.png"), indexed_png(bytes_of_hex(c[2]), bytes_of_hex(c[3])));
        const RunResult run = run_program(palconv_binary(), {"in.png", "out.bin"}, dir.path());
        ASSERT_EQ(run.status, 0) << c[0] << ": " << run.err;
        const std::string words = text_of(dir.file("out.bin"));
        const std::string rescomp = bytes_of_hex(c[4]);
        // The two may differ in length, so only the common start is compared. It must not be
        // empty, or the comparison would pass without comparing a byte.
        const std::size_t both = std::min(words.size(), rescomp.size());
        ASSERT_GT(both, 0U) << c[0];
        EXPECT_EQ(words.substr(0, both), rescomp.substr(0, both)) << c[0];
        agree += words.compare(0, both, rescomp, 0, both) == 0 ? 1 : 0;
    }
    // The exact count makes a shortened table fail instead of passing on fewer pictures.
    EXPECT_EQ(pictures, 95U);
    EXPECT_EQ(agree, pictures);
}

std::string masked(std::string words)
{
    // Words are big-endian, so even offsets hold the high byte. The mask keeps the bits of 0x0EEE:
    // 0D88 becomes 0C88.
    for (std::size_t i = 0; i < words.size(); ++i)
        words[i] = static_cast<char>(words[i] & (i % 2 == 0 ? 0x0E : 0xEE));
    return words;
}

// Every disassembly palette through each word format and back bit for bit,
// and through a format of colours with its colour bits kept.
TEST(Peers, DisassemblyPalettesComeBackThroughTheWordFormats)
{
    const std::string root = peers() + "/disassembly-palettes";
    // One file stands for the whole tree; the count at the end of the test notices if others are
    // gone.
    REQUIRE_PEERS(root + "/s2/HPZ_underwater.bin");
    struct Trip {
        std::vector<std::string> there, back;
        // True where the words themselves must return, false where only their colour bits can.
        bool whole;
    };
    const Trip trips[] = {
        {{"in.bin", "out.asm"}, {"out.asm", "back.bin"}, true},
        {{"in.bin", "out.c"}, {"out.c", "back.bin"}, true},
        {{"--to=md-le", "in.bin", "out.le"}, {"--from=md-le", "out.le", "back.bin"}, true},
        {{"in.bin", "out.gpl"}, {"out.gpl", "back.bin"}, false},
    };
    ScratchDir dir;
    std::size_t files = 0, with_unused_bits = 0;
    for (const char *game : {"s1", "s2"}) {
        for (const auto &[name, bytes] : regular_files(root + "/" + game)) {
            ++files;
            const std::string words(bytes.begin(), bytes.end());
            // Counts the files for which the whole and the masked expectation differ; without one,
            // the two kinds of trip would be tested alike.
            with_unused_bits += masked(words) != words ? 1 : 0;
            write_text(dir.file("in.bin"), words);
            for (const Trip &trip : trips) {
                RunResult run = run_program(palconv_binary(), trip.there, dir.path());
                ASSERT_EQ(run.status, 0) << game << "/" << name << " " << trip.there.back() << ": " << run.err;
                run = run_program(palconv_binary(), trip.back, dir.path());
                // Asserted before back.bin is read: the name is reused for each trip, and a failed
                // run could leave the previous result there to be compared.
                ASSERT_EQ(run.status, 0) << game << "/" << name << " " << trip.there.back() << ": " << run.err;
                EXPECT_EQ(text_of(dir.file("back.bin")), trip.whole ? words : masked(words))
                    << game << "/" << name << " through " << trip.there.back();
            }
        }
    }
    EXPECT_EQ(files, 124U);
    EXPECT_GE(with_unused_bits, 1U) << "HPZ_underwater.bin holds 0D88 and 0D66";
}

} // namespace
