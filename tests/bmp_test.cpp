/*
 * Runs the BMP writers on files in a scratch folder and checks the bytes that land on disk: header
 * fields, bottom-up rows, zero padding and the colour table. Expected values come from the case
 * tables, pattern_bytes and distinct_palette, not from the writers' own arithmetic. Because a
 * failed write ends the process, those cases run in a child, which is judged by its message, its
 * exit status and what it leaves on disk. The last fixture has images decoded by netpbm, so a
 * misreading of the format shared by writer and checks would still show.
 */
#include <gtest/gtest.h>

#include <ostream>

#include <sys/stat.h>
#include <unistd.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "tavcommn.h"
#include "test_support.h"

namespace {

// Bytes 36 04 00 00 (hexadecimal) give 0x436, which is 1078. Each byte is widened to 32 unsigned
// bits before its shift, since a byte of 0x80 or more moved up by 24 as an int would reach the
// sign bit.
std::uint32_t le32(const Bytes &b, std::size_t off)
{
    return static_cast<std::uint32_t>(b.at(off)) | static_cast<std::uint32_t>(b.at(off + 1)) << 8 |
           static_cast<std::uint32_t>(b.at(off + 2)) << 16 | static_cast<std::uint32_t>(b.at(off + 3)) << 24;
}

unsigned le16(const Bytes &b, std::size_t off) { return b.at(off) | b.at(off + 1) << 8; }

// A palette of 256 entries whose three bytes all differ, so that any mix-up
// of the offsets shows.
Bytes distinct_palette()
{
    Bytes pal(768);
    for (std::size_t i = 0; i < 256; ++i) {
        // Entry 10 holds 10, 245, 73. No two bytes of an entry can be equal: i differs in parity
        // from both others, and 255 - i = 7i + 3 would need 8i = 252 modulo 256, which has no
        // solution.
        pal[3 * i] = static_cast<unsigned char>(i);
        pal[3 * i + 1] = static_cast<unsigned char>(255 - i);
        pal[3 * i + 2] = static_cast<unsigned char>((i * 7 + 3) & 0xFF);
    }
    return pal;
}

// row_bytes counts the pixel bytes of one row and padding the zeros that bring it to a multiple of
// 4, so 24-bit width 3 has 9 and 3. Both are written out by hand, which keeps the writers'
// rounding formula out of the test. A width of 0 or less has 0 for both.
struct LayoutCase {
    int bits;  // 8 or 24
    int width, height;
    std::size_t row_bytes, padding;
};

// GoogleTest finds this by argument-dependent lookup and uses it to name the failing case;
// otherwise it would print the struct's raw bytes.
void PrintTo(const LayoutCase &c, std::ostream *os) { *os << c.bits << "-bit " << c.width << "x" << c.height; }

class BmpLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(BmpLayout, HeaderRowsAndPaddingFollowTheFormat)
{
    const LayoutCase c = GetParam();
    ScratchDir dir;
    const std::string name = dir.file("img.bmp");
    // The sign is tested before the conversion, because a negative height turned into std::size_t
    // would become a huge row count.
    const std::size_t rows = c.height > 0 ? static_cast<std::size_t>(c.height) : 0;
    const std::size_t stride = c.row_bytes + c.padding;
    // Rows of nothing are not written; a caller passes no data for them.
    const std::size_t file_rows = stride > 0 ? rows : 0;
    const Bytes data = pattern_bytes(c.row_bytes * file_rows);
    const Bytes pal = distinct_palette();
    // With no pixels the writers get a null pointer, so reading even one byte of data would be
    // likely to crash the test.
    const unsigned char *pixels = data.empty() ? nullptr : data.data();
    if (c.bits == 8)
        write_bmp_idx(name.c_str(), c.width, c.height, pal.data(), pixels, 0, 1, 2, 1);
    else
        write_bmp_24b(name.c_str(), c.width, c.height, pixels);

    const Bytes file = read_bytes(name);
    // 14 bytes of file header and 40 of info header make 54; the 8-bit format adds 256 table
    // entries of 4 bytes, giving 1078.
    const std::uint32_t offset = c.bits == 8 ? 1078 : 54;
    // An assertion that stops the test, since the checks below index into the file by these sizes.
    // For 8 bits and 5x2 it expects 1078 + 2 * 8 = 1094.
    ASSERT_EQ(file.size(), offset + file_rows * stride);
    EXPECT_EQ(file[0], 'B');
    EXPECT_EQ(file[1], 'M');
    EXPECT_EQ(le32(file, 2), file.size()) << "file-size field";
    EXPECT_EQ(le32(file, 6), 0U);
    EXPECT_EQ(le32(file, 10), offset);
    EXPECT_EQ(le32(file, 14), 40U);
    // Width and height are expected back as they were passed, even when negative and no rows are
    // written: -2 is stored in two's complement and reads back as -2.
    EXPECT_EQ(static_cast<std::int32_t>(le32(file, 18)), c.width);
    EXPECT_EQ(static_cast<std::int32_t>(le32(file, 22)), c.height);
    EXPECT_EQ(le16(file, 26), 1U);
    EXPECT_EQ(le16(file, 28), static_cast<unsigned>(c.bits));
    // Six fields at 30 to 50: compression, image size, two resolutions, colours used and colours
    // important. Zero is valid in each for an uncompressed image, and zero colours used means the
    // full 256 at 8 bits.
    for (std::size_t field = 30; field < 54; field += 4)
        EXPECT_EQ(le32(file, field), 0U) << "field at " << field;

    // Bottom-up: the file's first row is the last row of the data.
    for (std::size_t i = 0; i < file_rows; ++i) {
        // For 24 bits and 2x3 the stride is 8: file row 0 at offset 54 must match data from byte
        // 12, and file row 2 at offset 70 must match data from byte 0.
        const std::size_t src = (file_rows - 1 - i) * c.row_bytes;
        const std::size_t dst = offset + i * stride;
        EXPECT_EQ(Bytes(file.begin() + static_cast<long>(dst), file.begin() + static_cast<long>(dst + c.row_bytes)),
                  Bytes(data.begin() + static_cast<long>(src), data.begin() + static_cast<long>(src + c.row_bytes)))
            << "row " << i;
        EXPECT_EQ(Bytes(file.begin() + static_cast<long>(dst + c.row_bytes),
                        file.begin() + static_cast<long>(dst + stride)),
                  Bytes(c.padding, 0))
            << "padding of row " << i;
    }
}

// The cases with pixels cover every padding from 0 to 3. INT_MIN is there as a height that cannot
// be negated in an int.
INSTANTIATE_TEST_SUITE_P(Sizes, BmpLayout,
                         ::testing::Values(LayoutCase{8, 4, 2, 4, 0}, LayoutCase{8, 5, 2, 5, 3}, LayoutCase{8, 2, 2, 2, 2},
                                           LayoutCase{8, 1, 3, 1, 3}, LayoutCase{8, 6, 1, 6, 2},
                                           LayoutCase{24, 1, 1, 3, 1}, LayoutCase{24, 4, 2, 12, 0},
                                           LayoutCase{24, 2, 3, 6, 2}, LayoutCase{24, 3, 2, 9, 3},
                                           // No pixels at all: nothing read from the data.
                                           LayoutCase{8, 0, 3, 0, 0}, LayoutCase{24, -2, 3, 0, 0},
                                           LayoutCase{8, 4, 0, 4, 0}, LayoutCase{24, 4, -1, 12, 0},
                                           LayoutCase{24, 2, -3, 6, 2}, LayoutCase{8, 5, INT_MIN, 5, 3},
                                           // The tallest image of nothing: no row is walked.
                                           LayoutCase{24, 0, INT_MAX, 0, 0}, LayoutCase{8, -1, INT_MAX, 0, 0},
                                           LayoutCase{24, INT_MIN, INT_MAX, 0, 0}));

// Literal sizes that do not depend on the LayoutCase arithmetic: two rows of 5 + 3 bytes make 16,
// and one 24-bit pixel makes 54 + 3 + 1 = 58.
TEST(BmpLayout, FileSizeFieldOfTheSpelledOutCases)
{
    ScratchDir dir;
    const Bytes pal = distinct_palette();
    const Bytes data(16, 1);
    write_bmp_idx(dir.file("a.bmp").c_str(), 5, 2, pal.data(), data.data(), 0, 1, 2, 1);
    write_bmp_24b(dir.file("b.bmp").c_str(), 1, 1, data.data());
    EXPECT_EQ(le32(read_bytes(dir.file("a.bmp")), 2), 1078U + 16U);
    EXPECT_EQ(read_bytes(dir.file("a.bmp")).size(), 1078U + 16U);
    EXPECT_EQ(le32(read_bytes(dir.file("b.bmp")), 2), 58U);
    EXPECT_EQ(read_bytes(dir.file("b.bmp")).size(), 58U);
}

// red, green and blue are positions (0 to 2) within a palette entry, not colour values.
struct TableCase {
    int red, green, blue, mult;
};

void PrintTo(const TableCase &c, std::ostream *os)
{
    *os << "rgb at " << c.red << c.green << c.blue << " times " << c.mult;
}

class BmpColourTable : public ::testing::TestWithParam<TableCase> {};

TEST_P(BmpColourTable, EntriesAreBlueGreenRedZeroScaled)
{
    const TableCase c = GetParam();
    ScratchDir dir;
    const Bytes pal = distinct_palette();
    const unsigned char pixel = 0;
    write_bmp_idx(dir.file("t.bmp").c_str(), 1, 1, pal.data(), &pixel, c.red, c.green, c.blue, c.mult);
    const Bytes file = read_bytes(dir.file("t.bmp"));
    // The product is taken in long long because 255 * INT_MAX overflows an int. The mask keeps the
    // low 8 bits for negative products too: 3 times -1 gives 253.
    const auto scale = [&](unsigned char v) {
        return static_cast<unsigned char>((static_cast<long long>(v) * c.mult) & 0xFF);
    };
    for (std::size_t i = 0; i < 256; ++i) {
        // With offsets 1, 2, 0 and mult 3, entry 1 (bytes 1, 254, 10) becomes 3, 30, 250, 0: blue
        // from byte 0, green from byte 2, red from byte 1 as 762 - 512.
        const Bytes expected = {scale(pal[3 * i + static_cast<std::size_t>(c.blue)]),
                                scale(pal[3 * i + static_cast<std::size_t>(c.green)]),
                                scale(pal[3 * i + static_cast<std::size_t>(c.red)]), 0};
        EXPECT_EQ(Bytes(file.begin() + static_cast<long>(54 + 4 * i), file.begin() + static_cast<long>(58 + 4 * i)),
                  expected)
            << "entry " << i;
    }
}

// Offsets 1, 2, 0 form a rotation that is not its own inverse, so applying the mapping backwards
// shows, which a plain swap of red and blue would hide. INT_MAX and -1 agree in their low 8 bits
// and so must give the same table.
INSTANTIATE_TEST_SUITE_P(Offsets, BmpColourTable,
                         ::testing::Values(TableCase{0, 1, 2, 1}, TableCase{2, 1, 0, 1}, TableCase{1, 2, 0, 3},
                                           TableCase{0, 1, 2, 4}, TableCase{0, 1, 2, INT_MAX},
                                           TableCase{0, 1, 2, -1}));

TEST(BmpColourTable, SpelledOutProducts)
{
    ScratchDir dir;
    Bytes pal(768, 0);
    pal[0] = 63;   // red of entry 0
    pal[1] = 100;  // green
    pal[2] = 10;   // blue
    const unsigned char pixel = 0;
    write_bmp_idx(dir.file("t.bmp").c_str(), 1, 1, pal.data(), &pixel, 0, 1, 2, 4);
    const Bytes file = read_bytes(dir.file("t.bmp"));
    // 10*4 = 40, 100*4 = 400 keeps 144, 63*4 = 252.
    EXPECT_EQ(Bytes(file.begin() + 54, file.begin() + 58), (Bytes{40, 144, 252, 0}));
}

// The text as a regular expression that matches it alone.
std::string quoted(const std::string &text)
{
    std::string out;
    for (const char c : text) {
        // Without the backslash the dot in "img.bmp" would match any character, and a bracket or
        // plus sign in a path would change the pattern's meaning.
        if (std::string("\\^$.[]()|*+?{}").find(c) != std::string::npos)
            out += '\\';
        out += c;
    }
    return out;
}

// Death tests read the child's standard error; the writers speak on standard
// output, so the child sends one to the other first.
void to_stderr()
{
    // Text still buffered has to leave before descriptor 1 is redirected, or it would come out in
    // the standard error that the death test matches.
    std::fflush(stdout);
    dup2(2, 1);
}

// A relative name: where death tests run the whole program again (Windows),
// the child's scratch folder would have another name.
TEST(BmpAbortDeathTest, FolderThatDoesNotExist)
{
    const std::string name = "zelvorin-no-such-folder/img.bmp";
    const Bytes pal = distinct_palette();
    const unsigned char pixel = 0;
    // The comma expression redirects output, calls the writer and reaches std::exit(0) only if the
    // writer returns, so a writer that carries on after the failure is caught by its status of 0.
    EXPECT_EXIT((to_stderr(), write_bmp_idx(name.c_str(), 1, 1, pal.data(), &pixel, 0, 1, 2, 1), std::exit(0)),
                ::testing::ExitedWithCode(1), quoted("\nCan't open file " + name + ". Aborting.\n"));
    EXPECT_EXIT((to_stderr(), write_bmp_24b(name.c_str(), 1, 1, &pixel), std::exit(0)), ::testing::ExitedWithCode(1),
                quoted("\nCan't open file " + name + ". Aborting.\n"));
}

#ifndef _WIN32  // /dev/full, file-size limits and netpbm run in a child process are POSIX.
TEST(BmpAbortDeathTest, FullDiskLeavesTheDeviceInPlace)
{
    ScratchDir dir;
    const std::string name = dir.file("full.bmp");
    // The link opens normally, but writes to /dev/full fail for lack of space. This reaches the
    // clean-up path with a name that does not stand for a regular file.
    ASSERT_EQ(symlink("/dev/full", name.c_str()), 0);
    const Bytes pal = distinct_palette();
    const Bytes data(48, 9);
    EXPECT_EXIT((to_stderr(), write_bmp_idx(name.c_str(), 4, 4, pal.data(), data.data(), 0, 1, 2, 1), std::exit(0)),
                ::testing::ExitedWithCode(1), "\nCan't write file " + name + ". Aborting.\n");
    EXPECT_EXIT((to_stderr(), write_bmp_24b(name.c_str(), 4, 4, data.data()), std::exit(0)),
                ::testing::ExitedWithCode(1), "\nCan't write file " + name + ". Aborting.\n");
    EXPECT_EXIT((to_stderr(), write_bmp_24b("/dev/full", 4, 4, data.data()), std::exit(0)),
                ::testing::ExitedWithCode(1), "\nCan't write file /dev/full. Aborting.\n");

    struct stat st {};
    // lstat looks at the link itself and stat at the device, so removal of either one would be
    // noticed.
    ASSERT_EQ(lstat(name.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat("/dev/full", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// A file-size limit cuts a regular file short, as a full disk would.
void limit_file_size(rlim_t bytes)
{
    // The default action of SIGXFSZ kills the process; once it is ignored, a write past the limit
    // fails with an error the writer can handle. This is called only inside the death tests'
    // child, so the test process keeps its own limits.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{bytes, bytes};
    setrlimit(RLIMIT_FSIZE, &limit);
}

TEST(BmpAbortDeathTest, CutRegularFileIsRemoved)
{
    ScratchDir dir;
    const Bytes pal = distinct_palette();
    const Bytes data(3 * 40 * 40, 5);
    const std::string idx = dir.file("idx.bmp");
    const std::string rgb = dir.file("rgb.bmp");
    // The 8-bit target already exists and the 24-bit one does not, so removal is checked for both
    // an overwritten and a new file. Whole images would take 1078 + 1600 and 54 + 4800 bytes, well
    // beyond the limit of 1200.
    write_bytes(idx, Bytes(10, 1));
    EXPECT_EXIT((to_stderr(), limit_file_size(1200), write_bmp_idx(idx.c_str(), 40, 40, pal.data(), data.data(), 0, 1, 2, 1),
                 std::exit(0)),
                ::testing::ExitedWithCode(1), "\nCan't write file " + idx + ". Aborting.\n");
    EXPECT_EXIT((to_stderr(), limit_file_size(1200), write_bmp_24b(rgb.c_str(), 40, 40, data.data()), std::exit(0)),
                ::testing::ExitedWithCode(1), "\nCan't write file " + rgb + ". Aborting.\n");
    struct stat st {};
    EXPECT_NE(lstat(idx.c_str(), &st), 0) << "cut 8-bit image left behind";
    EXPECT_NE(lstat(rgb.c_str(), &st), 0) << "cut 24-bit image left behind";
}

// --- An independent reader ------------------------------------------------

class BmpReadBack : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_HELPER(!find_program("bmptopnm").empty(), "bmptopnm (Debian's netpbm)");
    }

    // Returns the pixels as red, green, blue triples, top row first, and sets width and height
    // from the decoded picture.
    Bytes decode(const std::string &file, int &width, int &height)
    {
        const Picture picture = decode_bmp(file);
        width = picture.width;
        height = picture.height;
        return picture.rgb;
    }

    // GoogleTest builds a new fixture object for each test, so each has its own ScratchDir.
    ScratchDir dir_;
};

TEST_F(BmpReadBack, IndexedImageShowsItsColours)
{
    const int w = 5, h = 3;
    Bytes pal = distinct_palette();
    Bytes data(w * h);
    // The indices run from 1 to 14 * 17 + 1 = 239 without wrapping, so each of the 15 pixels uses
    // a different palette entry.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 17 + 1);
    const std::string name = dir_.file("idx.bmp");
    // Components stored as blue, green, red in each entry, with mult 1.
    write_bmp_idx(name.c_str(), w, h, pal.data(), data.data(), 2, 1, 0, 1);

    int width = 0, height = 0;
    const Bytes rgb = decode(name, width, height);
    ASSERT_EQ(width, w);
    ASSERT_EQ(height, h);
    ASSERT_EQ(rgb.size(), static_cast<std::size_t>(w * h * 3));
    for (std::size_t i = 0; i < data.size(); ++i) {
        // Pixel 0 has index 1, whose entry is 1, 254, 10; with red at offset 2 it must show as 10,
        // 254, 1.
        const std::size_t entry = 3 * data[i];
        EXPECT_EQ(Bytes(rgb.begin() + static_cast<long>(3 * i), rgb.begin() + static_cast<long>(3 * i + 3)),
                  (Bytes{pal[entry + 2], pal[entry + 1], pal[entry]}))
            << "pixel " << i;
    }
}

TEST_F(BmpReadBack, TrueColourImageShowsItsPixels)
{
    // A row of 9 bytes needs 3 of padding, so a decoder would see the second row shifted if the
    // padding were wrong.
    const int w = 3, h = 2;
    const Bytes data = pattern_bytes(static_cast<std::size_t>(w * h * 3));
    const std::string name = dir_.file("rgb.bmp");
    write_bmp_24b(name.c_str(), w, h, data.data());

    int width = 0, height = 0;
    const Bytes rgb = decode(name, width, height);
    ASSERT_EQ(width, w);
    ASSERT_EQ(height, h);
    ASSERT_EQ(rgb.size(), data.size());
    for (std::size_t i = 0; i < data.size(); i += 3)
        EXPECT_EQ(Bytes(rgb.begin() + static_cast<long>(i), rgb.begin() + static_cast<long>(i + 3)),
                  (Bytes{data[i + 2], data[i + 1], data[i]}))
            << "pixel " << i / 3;
}

#endif

} // namespace
