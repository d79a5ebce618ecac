/*
 * Feeds byte sequences through a temporary stream to read_palette_megadrv and checks the palette,
 * the status, the stream position and the end-of-file flag it leaves. Expected colours come from
 * literal values in the word table and from reference_entry in the longer runs. Palettes are
 * mostly filled with 0xAA beforehand, so an entry that was never written differs from one written
 * as black. Status 0 means that enough words were there and 2 that the stream ran short.
 */
#include <gtest/gtest.h>

#include <ostream>

#include <cstdio>
#include <memory>

#include "reference_palette.h"
#include "test_support.h"
#include "zelvorin.h"

namespace {

// unique_ptr calls its deleter only for a non-null pointer, so a stream that failed to open never
// reaches fclose.
struct FileCloser {
    void operator()(std::FILE *fp) const { std::fclose(fp); }
};
using Stream = std::unique_ptr<std::FILE, FileCloser>;

Stream stream_of(const Bytes &bytes)
{
    Stream fp(scratch_stream());
    // An empty vector may give a null data pointer, so the write is skipped for it.
    if (!bytes.empty())
        std::fwrite(bytes.data(), 1, bytes.size(), fp.get());
    // C requires a reposition between writing to and reading from one stream. It also puts the
    // position at 0, which the ftell checks count from.
    std::rewind(fp.get());
    return fp;
}

Bytes entry_of(unsigned char byte0, unsigned char byte1)
{
    Bytes entry(3);
    reference_entry(byte0, byte1, entry.data());
    return entry;
}

struct WordCase {
    unsigned char byte0, byte1;
    unsigned char red, green, blue;
};

void PrintTo(const WordCase &c, std::ostream *os)
{
    *os << std::hex << static_cast<int>(c.byte0) << " " << static_cast<int>(c.byte1);
}

class DecoderWord : public ::testing::TestWithParam<WordCase> {};

TEST_P(DecoderWord, DecodesComponentsFromTheirBits)
{
    const WordCase c = GetParam();
    Stream fp = stream_of({c.byte0, c.byte1});
    unsigned char palette[3] = {0xAA, 0xAA, 0xAA};
    ASSERT_EQ(read_palette_megadrv(palette, fp.get(), 1), 0);
    // Each component is a nibble with its lowest bit dropped, times 4. For 0A 42 the blue nibble A
    // gives 40, the green 4 gives 16 and the red 2 gives 8; the top nibble is ignored, so F1 11 is
    // black.
    EXPECT_EQ(Bytes(palette, palette + 3), (Bytes{c.red, c.green, c.blue}));
    EXPECT_EQ(std::ftell(fp.get()), 2);
    // The flag is set only when a read tries to go past the end, so this fails if the decoder asks
    // for more than the two bytes it needs.
    EXPECT_FALSE(std::feof(fp.get()));
}

INSTANTIATE_TEST_SUITE_P(Words, DecoderWord,
                         ::testing::Values(WordCase{0x0E, 0xEE, 56, 56, 56}, WordCase{0x00, 0x00, 0, 0, 0},
                                           WordCase{0xFF, 0xFF, 56, 56, 56}, WordCase{0xF1, 0x11, 0, 0, 0},
                                           WordCase{0x0A, 0x42, 8, 16, 40}, WordCase{0x02, 0x00, 0, 0, 8},
                                           WordCase{0x08, 0x00, 0, 0, 32}, WordCase{0x00, 0x20, 0, 8, 0},
                                           WordCase{0x00, 0x80, 0, 32, 0}, WordCase{0x00, 0x02, 8, 0, 0},
                                           WordCase{0x00, 0x08, 32, 0, 0}));

TEST(Decoder, DecodesSixteenWordsInOrder)
{
    const Bytes input = pattern_bytes(32);
    Stream fp = stream_of(input);
    unsigned char palette[48];
    ASSERT_EQ(read_palette_megadrv(palette, fp.get(), 16), 0);
    for (std::size_t i = 0; i < 16; ++i)
        EXPECT_EQ(Bytes(palette + 3 * i, palette + 3 * i + 3), entry_of(input[2 * i], input[2 * i + 1])) << "entry " << i;
}

struct ShortCase {
    std::size_t available;  // bytes left in the stream
    int status;
    bool eof_after;
};

void PrintTo(const ShortCase &c, std::ostream *os) { *os << c.available << " bytes left"; }

class DecoderShortRead : public ::testing::TestWithParam<ShortCase> {};

// Whole words are decoded, everything after them (a half word included) is
// black, and the stream stops just after the last byte obtained.
TEST_P(DecoderShortRead, KeepsWholeWordsAndBlanksTheRest)
{
    const ShortCase c = GetParam();
    const Bytes input = pattern_bytes(c.available);
    Stream fp = stream_of(input);
    // A guard area after the 48 bytes of the palette must stay untouched.
    unsigned char palette[48 + 16];
    std::fill(std::begin(palette), std::end(palette), 0xAA);

    EXPECT_EQ(read_palette_megadrv(palette, fp.get(), 16), c.status);
    EXPECT_EQ(Bytes(palette + 48, palette + 64), Bytes(16, 0xAA)) << "written past the palette";

    // Bytes beyond 32 are not wanted and a half word does not count: 40 available gives 16 whole
    // words, 31 gives 15 and 1 gives none.
    const std::size_t whole = std::min<std::size_t>(c.available, 32) / 2;
    for (std::size_t i = 0; i < 16; ++i) {
        const Bytes expected = i < whole ? entry_of(input[2 * i], input[2 * i + 1]) : Bytes{0, 0, 0};
        EXPECT_EQ(Bytes(palette + 3 * i, palette + 3 * i + 3), expected) << "entry " << i;
    }
    // The odd byte of a half word is consumed although its entry stays black, so with 31 bytes
    // available the position is 31 and not 30.
    EXPECT_EQ(std::ftell(fp.get()), static_cast<long>(std::min<std::size_t>(c.available, 32)));
    EXPECT_EQ(std::feof(fp.get()) != 0, c.eof_after);
}

// 32 and 31 lie on either side of the limit: exactly 32 bytes succeed with the end-of-file flag
// still clear, one fewer gives status 2 and sets it.
INSTANTIATE_TEST_SUITE_P(Sizes, DecoderShortRead,
                         ::testing::Values(ShortCase{40, 0, false}, ShortCase{32, 0, false}, ShortCase{31, 2, true},
                                           ShortCase{30, 2, true}, ShortCase{5, 2, true}, ShortCase{1, 2, true},
                                           ShortCase{0, 2, true}));

TEST(Decoder, StreamAlreadyAtEndOfFileReadsNothing)
{
    Stream fp = stream_of(pattern_bytes(4));
    unsigned char scratch[16];
    // Asking for 16 bytes where 4 exist is what sets the end-of-file flag; reading exactly 4 would
    // leave it clear and the next assertion would fail.
    ASSERT_EQ(std::fread(scratch, 1, sizeof scratch, fp.get()), 4U);
    ASSERT_TRUE(std::feof(fp.get()));

    unsigned char palette[48];
    std::fill(std::begin(palette), std::end(palette), 0xAA);
    EXPECT_EQ(read_palette_megadrv(palette, fp.get(), 16), 2);
    EXPECT_EQ(Bytes(palette, palette + 48), Bytes(48, 0));
    EXPECT_EQ(std::ftell(fp.get()), 4);
}

TEST(Decoder, ZeroColoursReadsAndChangesNothing)
{
    Stream fp = stream_of(pattern_bytes(8));
    unsigned char palette[3] = {1, 2, 3};
    EXPECT_EQ(read_palette_megadrv(palette, fp.get(), 0), 0);
    EXPECT_EQ(Bytes(palette, palette + 3), (Bytes{1, 2, 3}));
    EXPECT_EQ(std::ftell(fp.get()), 0);
}

TEST(Decoder, ConsecutiveCallsWalkThroughTheStream)
{
    // 64 bytes fill two palettes of 16 words, and the 6 left over give the third call three words.
    const Bytes input = pattern_bytes(64 + 6);
    Stream fp = stream_of(input);
    unsigned char palette[48];

    ASSERT_EQ(read_palette_megadrv(palette, fp.get(), 16), 0);
    ASSERT_EQ(read_palette_megadrv(palette, fp.get(), 16), 0);
    // The array is reused, so its first entry now comes from word 16, at byte 32, and its last
    // from word 31, at byte 62.
    EXPECT_EQ(Bytes(palette, palette + 3), entry_of(input[32], input[33]));
    EXPECT_EQ(Bytes(palette + 45, palette + 48), entry_of(input[62], input[63]));

    ASSERT_EQ(read_palette_megadrv(palette, fp.get(), 16), 2);
    EXPECT_EQ(Bytes(palette + 6, palette + 9), entry_of(input[68], input[69]));
    // Three decoded entries take 9 bytes, and the other 13 must be blanked over the colours of the
    // second call: 13 * 3 = 39.
    EXPECT_EQ(Bytes(palette + 9, palette + 48), Bytes(39, 0));
    EXPECT_TRUE(std::feof(fp.get()));
}

#ifndef _WIN32  // Windows refuses to open a folder, so no stream fails this way.
// The decoder itself only counts bytes; a failing stream reads as empty and
// the error indicator is left for the caller.
TEST(Decoder, FailingStreamGivesABlackPalette)
{
    ScratchDir dir;
    // Opening a folder for reading succeeds here, and the error comes only with the first read.
    Stream fp(std::fopen(dir.path().c_str(), "rb"));
    ASSERT_NE(fp, nullptr);
    unsigned char palette[48];
    std::fill(std::begin(palette), std::end(palette), 0xAA);
    EXPECT_EQ(read_palette_megadrv(palette, fp.get(), 16), 2);
    EXPECT_EQ(Bytes(palette, palette + 48), Bytes(48, 0));
    EXPECT_TRUE(std::ferror(fp.get()));
}

#endif

} // namespace
