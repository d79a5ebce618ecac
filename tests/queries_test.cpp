/*
 * Checks four groups of small queries on inputs built on the spot: the length of a file by name or
 * by open stream, where the last name in a path starts, single bits of a byte or of four
 * big-endian bytes, and the RNC signature in a buffer or a stream. The stream tests share one
 * pattern: set a position, ask, then check the answer, the position and often the next byte,
 * because a query must not move its caller's stream. Tables of cases feed the parameterised tests,
 * and a PrintTo beside each case type names the case in failure messages.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#else
#include <sys/mman.h>
#endif

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "tavcommn.h"
#include "test_support.h"

namespace {

#ifndef _WIN32  // Pipes as streams are POSIX.
// A stream on a pipe that holds `bytes` and then ends: it cannot tell or
// set its position.
std::FILE *pipe_stream(const std::string &bytes)
{
    int fds[2];
    if (pipe(fds) != 0)
        return nullptr;
    // Nothing reads the pipe yet, so the bytes must fit in its own buffer; a longer string would
    // block here for good.
    const bool written = write(fds[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    // With the write end closed, a reader gets end of file after the bytes instead of waiting for
    // more.
    close(fds[1]);
    // On success the stream owns the read end and the caller's fclose closes it; without a stream
    // the descriptor is closed by hand.
    std::FILE *fp = written ? fdopen(fds[0], "rb") : nullptr;
    if (fp == nullptr)
        close(fds[0]);
    return fp;
}

#endif

// --- Lengths ---------------------------------------------------------------

void make_sparse(const std::string &path, std::int64_t size)
{
    std::FILE *fp = std::fopen(path.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
#ifdef _WIN32
    ASSERT_EQ(_chsize_s(_fileno(fp), size), 0);
#else
    // The file is extended without writing data, so even the 20 GiB one takes little disk space
    // where the file system keeps holes.
    ASSERT_EQ(ftruncate(fileno(fp), static_cast<off_t>(size)), 0);
#endif
    std::fclose(fp);
}

TEST(FileLength, ByName)
{
    ScratchDir dir;
    write_bytes(dir.file("empty"), {});
    write_bytes(dir.file("seven"), pattern_bytes(7));
    ASSERT_EQ(make_folder(dir.file("folder")), 0);
    make_sparse(dir.file("largest"), INT32_MAX);
    make_sparse(dir.file("too-large"), std::int64_t{INT32_MAX} + 1);
    // The low 32 bits of 5 << 32 are all zero: a length cut to 32 bits would pass for an empty
    // file's 0.
    make_sparse(dir.file("huge"), std::int64_t{5} << 32);

    EXPECT_EQ(file_length(dir.file("empty").c_str()), 0);
    EXPECT_EQ(file_length(dir.file("seven").c_str()), 7);
    EXPECT_EQ(file_length(dir.file("missing").c_str()), -1);
    EXPECT_EQ(file_length(dir.file("folder").c_str()), -1);
    EXPECT_EQ(file_length(dir.file("largest").c_str()), INT32_MAX);
    EXPECT_EQ(file_length(dir.file("too-large").c_str()), -1);
    EXPECT_EQ(file_length(dir.file("huge").c_str()), -1);
}

TEST(FileLength, OpenStreamKeepsItsPositionAndLosesItsEndFlag)
{
    ScratchDir dir;
    write_bytes(dir.file("ten"), pattern_bytes(10));
    std::FILE *fp = std::fopen(dir.file("ten").c_str(), "rb");
    ASSERT_NE(fp, nullptr);

    ASSERT_EQ(std::fseek(fp, 3, SEEK_SET), 0);
    EXPECT_EQ(file_length_opened(fp), 10);
    EXPECT_EQ(std::ftell(fp), 3);
    EXPECT_EQ(std::fgetc(fp), pattern_bytes(10)[3]);

    unsigned char rest[16];
    // fgetc left the stream at offset 4, so 6 of the 10 bytes remain; asking for 16 runs into the
    // end and sets the end flag.
    ASSERT_EQ(std::fread(rest, 1, sizeof rest, fp), 6U);
    ASSERT_TRUE(std::feof(fp));
    EXPECT_EQ(file_length_opened(fp), 10);
    EXPECT_EQ(std::ftell(fp), 10);
    // The position is still the end, yet the flag is gone: a caller cannot carry feof across the
    // query.
    EXPECT_FALSE(std::feof(fp));
    std::fclose(fp);
}

#ifndef _WIN32  // Devices under /dev and memory streams are POSIX.
// The first block device under /dev, or "" when there is none.
std::string some_block_device()
{
    DIR *dev = opendir("/dev");
    if (dev == nullptr)
        return "";
    std::string found;
    while (const dirent *entry = readdir(dev)) {
        const std::string path = std::string("/dev/") + entry->d_name;
        struct stat st {};
        // lstat does not follow links, so a link to a block device is passed over.
        if (lstat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
            found = path;
            break;
        }
    }
    closedir(dev);
    return found;
}

// Devices can seek to an "end" that means nothing (0 for /dev/zero, the
// size for a disk); neither is the length of a file, by name or by stream.
TEST(FileLength, DevicesHaveNone)
{
    std::vector<std::string> devices = {"/dev/zero", "/dev/null"};
    const std::string block = some_block_device();
    if (!block.empty())
        devices.push_back(block);
    for (const std::string &device : devices) {
        SCOPED_TRACE(device);
        EXPECT_EQ(file_length(device.c_str()), -1);
        std::FILE *fp = std::fopen(device.c_str(), "rb");
        ASSERT_NE(fp, nullptr);
        EXPECT_EQ(file_length_opened(fp), -1);
        std::fclose(fp);
    }

    // A write stream on a full disk cannot flush, so it cannot seek either.
    std::FILE *full = std::fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    std::fputs("pending", full);
    EXPECT_EQ(file_length_opened(full), -1);
    std::clearerr(full);
    std::fclose(full);
}

// A memory stream has no descriptor; it is measured by seeking.
TEST(FileLength, MemoryStreamIsMeasuredBySeeking)
{
    char bytes[] = "0123456789";
    // The array has 11 bytes with its terminator; the stream gets 10 of them, which is the length
    // expected below.
    std::FILE *fp = fmemopen(bytes, 10, "rb");
    ASSERT_NE(fp, nullptr);
    ASSERT_EQ(std::fseek(fp, 4, SEEK_SET), 0);
    EXPECT_EQ(file_length_opened(fp), 10);
    EXPECT_EQ(std::ftell(fp), 4);
    EXPECT_EQ(std::fgetc(fp), '4');
    std::fclose(fp);
}

#endif

TEST(FileLength, StreamsWithoutAUsableLength)
{
    EXPECT_EQ(file_length_opened(nullptr), -1);

#ifndef _WIN32  // Pipes as streams are POSIX.
    std::FILE *piped = pipe_stream("abc");
    ASSERT_NE(piped, nullptr);
    EXPECT_EQ(file_length_opened(piped), -1);
    EXPECT_EQ(std::fgetc(piped), 'a');
    std::fclose(piped);
#endif

    ScratchDir dir;
    make_sparse(dir.file("too-large"), std::int64_t{INT32_MAX} + 1);
    std::FILE *large = std::fopen(dir.file("too-large").c_str(), "rb");
    ASSERT_NE(large, nullptr);
    ASSERT_EQ(std::fseek(large, 5, SEEK_SET), 0);
    EXPECT_EQ(file_length_opened(large), -1);
    EXPECT_EQ(std::ftell(large), 5);
    std::fclose(large);
}

// --- File names -------------------------------------------------------------

struct PathCase {
    const char *path;
    // Counted from the start of path; equal to the path's length when nothing follows the last
    // separator.
    std::size_t name_offset;
};

void PrintTo(const PathCase &c, std::ostream *os) { *os << '"' << c.path << '"'; }

// Carries the parameter only. Its tests run as Paths/FileName, so the plain TEST(FileName, ...)
// below is a separate suite.
class FileName : public ::testing::TestWithParam<PathCase> {};

TEST_P(FileName, PointsIntoTheArgumentAtTheLastComponent)
{
    const PathCase c = GetParam();
    std::string path = c.path;
    const char *name = filename_from_path(path.c_str());
    // The bounds come first because subtracting pointers is defined only within one array. The
    // upper one allows the terminator, where "dir/sub/" leads.
    ASSERT_GE(name, path.c_str());
    ASSERT_LE(name, path.c_str() + path.size());
    EXPECT_EQ(static_cast<std::size_t>(name - path.c_str()), c.name_offset);
}

// A slash outranks a backslash: in a\b/c\d the name starts at offset 4, the c, although a
// backslash follows. With backslashes alone, as in dir\sub\name.ext, the last of them splits,
// which gives 8.
INSTANTIATE_TEST_SUITE_P(Paths, FileName,
                         ::testing::Values(PathCase{"dir/sub/name.ext", 8}, PathCase{"dir\\sub\\name.ext", 8},
                                           PathCase{"name.ext", 0}, PathCase{"a\\b/c\\d", 4},
                                           PathCase{"dir/sub/", 8}, PathCase{"dir\\", 4}, PathCase{"/", 1},
                                           PathCase{"", 0}, PathCase{"/abs/file", 5}));

TEST(FileName, NullGivesNull)
{
    EXPECT_EQ(filename_from_path(nullptr), nullptr);
    EXPECT_EQ(filename_from_path(NULL), nullptr);
}

// --- Bits -------------------------------------------------------------------

TEST(Bits, OfAByte)
{
    EXPECT_EQ(nth_bit(0x80, 7), 1);
    EXPECT_EQ(nth_bit(0x80, 0), 0);
    EXPECT_EQ(nth_bit(0x80, 8), 0);
    EXPECT_EQ(nth_bit(0x80, -1), 0);
    // A shift by a negative count or by the full width is undefined, so the range has to be
    // checked first. All bits of 0xFF are set, so an index merely masked to 0-7 would give 1.
    EXPECT_EQ(nth_bit(0xFF, INT_MIN), 0);
    EXPECT_EQ(nth_bit(0xFF, INT_MAX), 0);
    for (int n = 0; n < 8; ++n) {
        EXPECT_EQ(nth_bit(static_cast<unsigned char>(1U << n), n), 1) << n;
        EXPECT_EQ(nth_bit(static_cast<unsigned char>(~(1U << n)), n), 0) << n;
    }
}

TEST(Bits, OfABigEndianLongMatchTheValue)
{
    const unsigned char values[][4] = {
        {0x80, 0x00, 0x00, 0x01}, {0x01, 0x00, 0x00, 0x00}, {0x12, 0x34, 0x56, 0x78}, {0xFF, 0xFF, 0xFF, 0xFF}, {0, 0, 0, 0}};
    for (const auto &c : values) {
        const auto value = static_cast<std::uint32_t>(read_long_be_buf(c));
        for (int n = 0; n < 32; ++n)
            EXPECT_EQ(nth_bit_fourbytes(c, n), static_cast<int>((value >> n) & 1U)) << std::hex << value << " bit " << n;
        // Bit n stands in byte 3 - n / 8, so 32 would already point before the buffer; out of
        // range has to mean 0, even for 0xFFFFFFFF.
        for (const int n : {-1, 32, 33, INT_MIN, INT_MAX})
            EXPECT_EQ(nth_bit_fourbytes(c, n), 0) << std::hex << value << " bit " << n;
    }
    const unsigned char ends[4] = {0x80, 0x00, 0x00, 0x01};
    EXPECT_EQ(nth_bit_fourbytes(ends, 0), 1);
    EXPECT_EQ(nth_bit_fourbytes(ends, 31), 1);
    const unsigned char top[4] = {0x01, 0x00, 0x00, 0x00};
    EXPECT_EQ(nth_bit_fourbytes(top, 24), 1);
    EXPECT_EQ(nth_bit_fourbytes(top, 32), 0);
}

// --- RNC signature ----------------------------------------------------------

struct RncCase {
    Bytes bytes;
    int method;
};

void PrintTo(const RncCase &c, std::ostream *os)
{
    const char *separator = "";
    for (const unsigned char b : c.bytes) {
        *os << separator << std::hex << static_cast<int>(b);
        separator = " ";
    }
}

class RncSignature : public ::testing::TestWithParam<RncCase> {};

TEST_P(RncSignature, InABufferAndInMidStream)
{
    const RncCase c = GetParam();
    EXPECT_EQ(rnc_compressed_buf(c.bytes.data()), c.method);

    std::FILE *fp = scratch_stream();
    ASSERT_NE(fp, nullptr);
    const Bytes before = pattern_bytes(10);
    std::fwrite(before.data(), 1, before.size(), fp);
    std::fwrite(c.bytes.data(), 1, c.bytes.size(), fp);
    std::fwrite(before.data(), 1, before.size(), fp);
    // A stream open for both needs a seek between writing and reading; this one also lands on the
    // signature, after the padding.
    ASSERT_EQ(std::fseek(fp, 10, SEEK_SET), 0);
    EXPECT_EQ(rnc_compressed_file(fp), c.method);
    EXPECT_EQ(std::ftell(fp), 10);
    std::fclose(fp);
}

// The answer is the fourth byte itself, except that 0 becomes 255: a plain 0 already means that
// there is no signature.
INSTANTIATE_TEST_SUITE_P(Headers, RncSignature,
                         ::testing::Values(RncCase{{'R', 'N', 'C', 1}, 1}, RncCase{{'R', 'N', 'C', 2}, 2},
                                           RncCase{{'R', 'N', 'C', 0}, 255}, RncCase{{'R', 'N', 'C', 0xFF}, 255},
                                           RncCase{{'R', 'N', 'c', 1}, 0}, RncCase{{'R', 'N', 0, 1}, 0},
                                           RncCase{{'r', 'N', 'C', 1}, 0}, RncCase{{'N', 'C', 'R', 1}, 0},
                                           RncCase{{0, 0, 0, 0}, 0}));

#ifndef _WIN32  // Guard pages through mmap are POSIX.
// The bytes sit at the very end of a readable page, with a page that cannot
// be read after it: any read past the first differing byte crashes.
TEST(RncSignature, BufferIsReadNoFurtherThanItsFirstDifference)
{
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void *mem = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    auto *base = static_cast<unsigned char *>(mem);
    ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
    unsigned char *end = base + page;

    // One readable byte is left at end - 1, then two, three and four in the steps below, each
    // placed right against the guard page.
    end[-1] = 'X';
    EXPECT_EQ(rnc_compressed_buf(end - 1), 0);
    end[-2] = 'R';
    end[-1] = 'x';
    EXPECT_EQ(rnc_compressed_buf(end - 2), 0);
    std::memcpy(end - 3, "RNx", 3);
    EXPECT_EQ(rnc_compressed_buf(end - 3), 0);
    std::memcpy(end - 4, "RNC\x03", 4);
    EXPECT_EQ(rnc_compressed_buf(end - 4), 3);
    munmap(mem, 2 * page);
}

#endif

TEST(RncSignature, StreamWithFewerThanFourBytesLeft)
{
    std::FILE *fp = scratch_stream();
    ASSERT_NE(fp, nullptr);
    // From offset 5 just "RNC" is left: the letters match, but the method byte is missing, so the
    // answer is 0.
    std::fwrite("abcdeRNC", 1, 8, fp);
    ASSERT_EQ(std::fseek(fp, 5, SEEK_SET), 0);
    EXPECT_EQ(rnc_compressed_file(fp), 0);
    EXPECT_EQ(std::ftell(fp), 5);
    EXPECT_FALSE(std::feof(fp));
    EXPECT_EQ(std::fgetc(fp), 'R');

    ASSERT_EQ(std::fseek(fp, 0, SEEK_END), 0);
    EXPECT_EQ(rnc_compressed_file(fp), 0);
    EXPECT_EQ(std::ftell(fp), 8);
    std::fclose(fp);
}

// A stream over `bytes` that notes the furthest byte it was asked for;
// unbuffered, so that every read of the caller reaches it.
struct CountingSource {
    Bytes bytes;
    std::size_t pos = 0;
    // One past the last byte handed out. Seeking back does not lower it.
    std::size_t furthest = 0;
};

#ifdef __GLIBC__
ssize_t counting_read(void *cookie, char *buf, std::size_t size)
{
    auto *src = static_cast<CountingSource *>(cookie);
    // The inner min keeps the unsigned subtraction from wrapping when pos lies past the end: at 10
    // of 8 bytes it gives 8 - 8 = 0, which reads as end of file.
    const std::size_t n = std::min(size, src->bytes.size() - std::min(src->pos, src->bytes.size()));
    std::memcpy(buf, src->bytes.data() + src->pos, n);
    src->pos += n;
    src->furthest = std::max(src->furthest, src->pos);
    return static_cast<ssize_t>(n);
}

// fopencookie's seek contract: offset comes in relative to whence and goes out as the new absolute
// position; 0 is success.
int counting_seek(void *cookie, off64_t *offset, int whence)
{
    auto *src = static_cast<CountingSource *>(cookie);
    const off64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<off64_t>(src->pos)
                                                                   : static_cast<off64_t>(src->bytes.size());
    if (base + *offset < 0)
        return -1;
    // pos is set while offset still holds the relative value. From base 5 with offset 3 both
    // become 8; in the other order pos would get 5 + 8 = 13.
    src->pos = static_cast<std::size_t>(base + *offset);
    *offset = base + *offset;
    return 0;
}
#endif

struct RncPositionCase {
    std::string bytes;
    long position;
    int method;
};

void PrintTo(const RncPositionCase &c, std::ostream *os) { *os << c.bytes.size() << " bytes at " << c.position; }

class RncAtPosition : public ::testing::TestWithParam<RncPositionCase> {};

TEST_P(RncAtPosition, ReadsFourBytesAtMostAndPutsThemBack)
{
    const RncPositionCase c = GetParam();
    std::FILE *fp = scratch_stream();
    ASSERT_NE(fp, nullptr);
    std::fwrite(c.bytes.data(), 1, c.bytes.size(), fp);
    ASSERT_EQ(std::fseek(fp, c.position, SEEK_SET), 0);
    EXPECT_EQ(rnc_compressed_file(fp), c.method);
    EXPECT_EQ(std::ftell(fp), c.position);
    EXPECT_FALSE(std::feof(fp));
    std::fclose(fp);

#ifdef __GLIBC__
    CountingSource src;
    src.bytes.assign(c.bytes.begin(), c.bytes.end());
    // The stream keeps a pointer to src, so src has to outlive it. The null entries are write and
    // close, which this test does not need.
    std::FILE *counted = fopencookie(&src, "rb", cookie_io_functions_t{counting_read, nullptr, counting_seek, nullptr});
    ASSERT_NE(counted, nullptr);
    // This must precede any other use of the stream. A buffered stream would read ahead and push
    // furthest beyond what the query asked for.
    ASSERT_EQ(std::setvbuf(counted, nullptr, _IONBF, 0), 0);
    ASSERT_EQ(std::fseek(counted, c.position, SEEK_SET), 0);
    EXPECT_EQ(rnc_compressed_file(counted), c.method);
    // For the last case, at position 4 of 17 bytes, the limit is 8: the four signature bytes and
    // nothing after them.
    EXPECT_LE(src.furthest, static_cast<std::size_t>(c.position) + 4);
    EXPECT_EQ(std::ftell(counted), c.position);
    std::fclose(counted);
#endif
}

// The case ending in a zero byte gives its length, since a plain literal would stop before that
// byte. In the last case the signature at 0 says 1 and the one at 4 says 3, so the position
// decides.
INSTANTIATE_TEST_SUITE_P(Positions, RncAtPosition,
                         ::testing::Values(RncPositionCase{"RNC\x02 and more", 0, 2},
                                           RncPositionCase{"RNC\x05", 0, 5},
                                           RncPositionCase{"abcdRNC\x07", 4, 7},
                                           RncPositionCase{std::string("abRNC\0", 6), 2, 255},
                                           RncPositionCase{"abRNx and more", 2, 0},
                                           RncPositionCase{"RNC\x01RNC\x03 and more", 4, 3}));

TEST(RncSignature, NullStreamIsNotPacked) { EXPECT_EQ(rnc_compressed_file(nullptr), 0); }

#ifndef _WIN32  // Pipes as streams are POSIX.
// The signature is there, but the answer is 0: a pipe cannot return to its position, so the query
// has to give up before it reads anything.
TEST(RncSignature, StreamThatCannotSeekBackIsNotConsumed)
{
    std::FILE *piped = pipe_stream(std::string("RNC\x01rest", 8));
    ASSERT_NE(piped, nullptr);
    EXPECT_EQ(rnc_compressed_file(piped), 0);
    EXPECT_EQ(std::fgetc(piped), 'R');
    std::fclose(piped);
}

#endif

} // namespace
