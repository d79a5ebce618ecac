/*
 * Checks the 16-bit and 32-bit integer readers and writers, on buffers and on stdio streams,
 * against byte sequences spelled out by hand. A parameterised test writes a value, compares the
 * raw bytes with the case and then reads it back, so a writer and a reader sharing one mistake
 * cannot pass. The stream tests each open and close their own scratch stream and go back to its
 * start between writing and reading. The last ones put several values on one stream and read past
 * its end.
 */
#include <gtest/gtest.h>

#include <ostream>

#include <cstdint>
#include <cstdio>
#include <limits>

#include "tavcommn.h"
#include "test_support.h"

namespace {

// Everything on the stream, which is then left at its start.
Bytes rewound_contents(std::FILE *fp)
{
    // A stream open for both has to be repositioned between writing and reading.
    std::rewind(fp);
    Bytes bytes;
    // An int, so that the byte 0xFF stays distinct from EOF.
    int c;
    while ((c = std::fgetc(fp)) != EOF)
        bytes.push_back(static_cast<unsigned char>(c));
    // Also clears the end-of-file flag set by the loop, so a later feof tells only about the
    // caller's reads.
    std::rewind(fp);
    return bytes;
}

struct LongCase {
    std::uint32_t value;
    Bytes le, be;
    // The 32-bit readers return a signed value, so 0xFFFFFFFF comes back as -1.
    std::int32_t as_signed;
};

void PrintTo(const LongCase &c, std::ostream *os) { *os << std::hex << c.value; }

class LongCodec : public ::testing::TestWithParam<LongCase> {};

TEST_P(LongCodec, BufferLayoutsAndValuesBack)
{
    const LongCase c = GetParam();
    unsigned char buff[4];
    write_long_le_buf(buff, c.value);
    EXPECT_EQ(Bytes(buff, buff + 4), c.le);
    EXPECT_EQ(read_long_le_buf(buff), c.as_signed);
    write_long_be_buf(buff, c.value);
    EXPECT_EQ(Bytes(buff, buff + 4), c.be);
    EXPECT_EQ(read_long_be_buf(buff), c.as_signed);
}

TEST_P(LongCodec, StreamRoundTrip)
{
    const LongCase c = GetParam();
    std::FILE *fp = scratch_stream();
    ASSERT_NE(fp, nullptr);
    write_long_le_file(fp, c.value);
    EXPECT_EQ(rewound_contents(fp), c.le);
    EXPECT_EQ(read_long_le_file(fp), c.as_signed);
    // Taking exactly four bytes does not set the flag; a reader that looked one byte further
    // would.
    EXPECT_FALSE(std::feof(fp));
    std::fclose(fp);
}

INSTANTIATE_TEST_SUITE_P(
    Values, LongCodec,
    ::testing::Values(LongCase{0x12345678U, {0x78, 0x56, 0x34, 0x12}, {0x12, 0x34, 0x56, 0x78}, 0x12345678},
                      LongCase{0, {0, 0, 0, 0}, {0, 0, 0, 0}, 0},
                      LongCase{0xFFFFFFFFU, {0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF}, -1},
                      LongCase{0x80000000U, {0, 0, 0, 0x80}, {0x80, 0, 0, 0}, std::numeric_limits<std::int32_t>::min()},
                      LongCase{0x7FFFFFFFU, {0xFF, 0xFF, 0xFF, 0x7F}, {0x7F, 0xFF, 0xFF, 0xFF},
                               std::numeric_limits<std::int32_t>::max()},
                      LongCase{0x000000FFU, {0xFF, 0, 0, 0}, {0, 0, 0, 0xFF}, 255},
                      LongCase{0xFEDCBA98U, {0x98, 0xBA, 0xDC, 0xFE}, {0xFE, 0xDC, 0xBA, 0x98},
                               -0x01234568}));

struct ShortCase {
    std::uint16_t value;
    Bytes le, be;
};

void PrintTo(const ShortCase &c, std::ostream *os) { *os << std::hex << c.value; }

class ShortCodec : public ::testing::TestWithParam<ShortCase> {};

TEST_P(ShortCodec, LayoutsAndRoundTrips)
{
    const ShortCase c = GetParam();
    unsigned char buff[2];
    write_short_le_buf(buff, c.value);
    EXPECT_EQ(Bytes(buff, buff + 2), c.le);
    EXPECT_EQ(read_short_le_buf(buff), c.value);
    write_short_be_buf(buff, c.value);
    EXPECT_EQ(Bytes(buff, buff + 2), c.be);

    std::FILE *fp = scratch_stream();
    ASSERT_NE(fp, nullptr);
    write_short_le_file(fp, c.value);
    EXPECT_EQ(rewound_contents(fp), c.le);
    EXPECT_EQ(read_short_le_file(fp), c.value);
    std::fclose(fp);
}

INSTANTIATE_TEST_SUITE_P(Values, ShortCodec,
                         ::testing::Values(ShortCase{0x1234, {0x34, 0x12}, {0x12, 0x34}},
                                           ShortCase{0, {0, 0}, {0, 0}}, ShortCase{0xFFFF, {0xFF, 0xFF}, {0xFF, 0xFF}},
                                           ShortCase{0x8001, {0x01, 0x80}, {0x80, 0x01}}));

TEST(ShortCodec, WiderValueKeepsItsLowTwoBytes)
{
    const unsigned long wide = 0xAB1234UL;
    // The third byte is a guard: each writer may touch only the first two. The cast cuts 0xAB1234
    // to 0x1234.
    unsigned char buff[3] = {0, 0, 0xEE};
    write_short_le_buf(buff, static_cast<std::uint16_t>(wide));
    EXPECT_EQ(Bytes(buff, buff + 3), (Bytes{0x34, 0x12, 0xEE}));
    write_short_be_buf(buff, static_cast<std::uint16_t>(wide));
    EXPECT_EQ(Bytes(buff, buff + 3), (Bytes{0x12, 0x34, 0xEE}));
}

TEST(StreamCodec, ValuesFollowOneAnotherOnTheStream)
{
    std::FILE *fp = scratch_stream();
    ASSERT_NE(fp, nullptr);
    write_short_le_file(fp, 0xBEEF);
    write_long_le_file(fp, 0xCAFEF00DU);
    write_short_le_file(fp, 7);
    std::rewind(fp);
    EXPECT_EQ(read_short_le_file(fp), 0xBEEF);
    // Above 0x7FFFFFFF, so the reader returns it as a negative number; the cast brings back the
    // written form.
    EXPECT_EQ(static_cast<std::uint32_t>(read_long_le_file(fp)), 0xCAFEF00DU);
    EXPECT_EQ(read_short_le_file(fp), 7);
    // 2 + 4 + 2 bytes, with nothing skipped or added between the values.
    EXPECT_EQ(std::ftell(fp), 8);
    std::fclose(fp);
}

// Missing bytes past the end count as 0; the end-of-file flag tells.
TEST(StreamCodec, ReadersPastTheEndFillWithZeros)
{
    std::FILE *fp = scratch_stream();
    ASSERT_NE(fp, nullptr);
    const unsigned char two[2] = {0xAB, 0xCD};
    std::fwrite(two, 1, 2, fp);
    std::rewind(fp);
    // AB and CD are the low bytes, and the two missing ones become the zeros on top.
    EXPECT_EQ(read_long_le_file(fp), 0x0000CDAB);
    EXPECT_TRUE(std::feof(fp));

    std::rewind(fp);
    // Steps over AB, so the next reader finds only CD and its high byte is missing.
    std::fgetc(fp);
    EXPECT_EQ(read_short_le_file(fp), 0x00CD);
    EXPECT_TRUE(std::feof(fp));
    // With no byte left at all, both readers give 0.
    EXPECT_EQ(read_short_le_file(fp), 0);
    EXPECT_EQ(read_long_le_file(fp), 0);
    std::fclose(fp);
}

} // namespace
