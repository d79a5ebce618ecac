// The library's and the colour module's contracts at their edges, as a
// caller of them sees them: streams that count what they hand out or
// cannot seek, the md reader's promises, the format functions' vectors.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#endif

#include "mdcolour.h"
#include "palformats.h"
#include "tavcommn.h"
#include "test_support.h"

namespace {

#ifdef __GLIBC__  // fopencookie is glibc's: streams whose reads and seeks a test controls.
struct Counted {
    std::uint64_t size;
    std::uint64_t position = 0;
    std::uint64_t handed = 0;  // bytes read out
    bool seek_to_end = true;
    bool fail_reads = false;
};

ssize_t counted_read(void *cookie, char *buffer, size_t size)
{
    auto &c = *static_cast<Counted *>(cookie);
    if (c.fail_reads)
        return -1;
    const std::uint64_t left = c.position < c.size ? c.size - c.position : 0;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, size));
    std::fill(buffer, buffer + n, '\x0E');
    c.position += n;
    c.handed += n;
    return static_cast<ssize_t>(n);
}

int counted_seek(void *cookie, off64_t *offset, int whence)
{
    auto &c = *static_cast<Counted *>(cookie);
    if (whence == SEEK_END && !c.seek_to_end)
        return -1;
    const std::int64_t from = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<std::int64_t>(c.position)
                                                                          : static_cast<std::int64_t>(c.size);
    if (*offset > 0 && from > INT64_MAX - *offset)
        return -1;
    c.position = static_cast<std::uint64_t>(from + *offset);
    *offset = static_cast<off64_t>(c.position);
    return 0;
}

// Unbuffered, so that every byte the reader asks for is counted, and no more.
std::FILE *counted_stream(Counted &c)
{
    std::FILE *fp = fopencookie(&c, "rb", cookie_io_functions_t{counted_read, nullptr, counted_seek, nullptr});
    if (fp != nullptr)
        std::setvbuf(fp, nullptr, _IONBF, 0);
    return fp;
}

TEST(MdReader, ASeekableInputIsSkippedBySeeking)
{
    static MdPalettes palettes;
    for (const std::uint64_t offset : {std::uint64_t{6000}, static_cast<std::uint64_t>(INT64_MAX)}) {
        Counted c{1U << 20};
        std::FILE *fp = counted_stream(c);
        ASSERT_NE(fp, nullptr);
        MdInput input;
        input.offset = offset;
        input.count = 1;
        ASSERT_EQ(md_read_palettes(fp, input, palettes), 0);
        std::fclose(fp);
        EXPECT_LE(c.handed, offset == 6000 ? 32U : 0U) << "offset " << offset;
        EXPECT_EQ(palettes.colours.size(), offset == 6000 ? 16U : 0U);
    }
}

TEST(MdReader, TheWordCountIsResetOnAnEarlyReturn)
{
    static MdPalettes palettes;
    palettes.colours.resize(99);
    Counted c{100};
    c.fail_reads = true;
    std::FILE *fp = counted_stream(c);
    ASSERT_NE(fp, nullptr);
    MdInput input;
    EXPECT_EQ(md_read_palettes(fp, input, palettes), -1);
    EXPECT_EQ(palettes.colours.size(), 0U);
    std::fclose(fp);
}

// A stream that tells its position but cannot seek to its end: no length,
// no RNC test, and an error it had before stays.
TEST(LibraryStreams, ThatCannotSeekToTheirEnd)
{
    Counted c{100};
    c.seek_to_end = false;
    c.fail_reads = true;
    std::FILE *fp = counted_stream(c);
    ASSERT_NE(fp, nullptr);
    char byte;
    EXPECT_EQ(std::fread(&byte, 1, 1, fp), 0U);
    ASSERT_NE(std::ferror(fp), 0);
    EXPECT_EQ(file_length_opened(fp), -1);
    EXPECT_EQ(rnc_compressed_file(fp), 0);
    EXPECT_NE(std::ferror(fp), 0) << "the error flag was cleared";
    std::fclose(fp);
}
#endif

// Without a count every palette is read, up to the limit, past which none
// is kept and the reader says so.
TEST(MdReader, EveryPaletteUnlessCounted)
{
    static MdPalettes palettes;
    const std::string words(2 * 16 * 300 + 3, '\x0E');
    for (const auto &[count, want] : {std::pair<std::size_t, std::size_t>{0, 4801}, {1, 16}, {129, 2064}, {500, 4801}}) {
        std::FILE *fp = scratch_stream();
        ASSERT_NE(fp, nullptr);
        std::fwrite(words.data(), 1, words.size(), fp);
        std::rewind(fp);
        MdInput input;
        input.count = count;
        ASSERT_EQ(md_read_palettes(fp, input, palettes), 0);
        EXPECT_EQ(palettes.colours.size(), want) << "count " << count;
        EXPECT_FALSE(palettes.over_limit);
        std::fclose(fp);
    }
    const std::string too_many(MD_MAX_WORD_BYTES + 2, '\x0E');
    for (const std::size_t count : {std::size_t{0}, MD_MAX_PALETTES}) {
        MdInput input;
        input.count = count;
        md_palettes_of_bytes(reinterpret_cast<const unsigned char *>(too_many.data()), too_many.size(), input, palettes);
        EXPECT_EQ(palettes.over_limit, count == 0);
        EXPECT_EQ(palettes.colours.size(), count == 0 ? 0 : MD_MAX_WORD_BYTES / 2);
    }
}

TEST(FormatFunctions, ReplaceTheCallersVector)
{
    std::vector<PalColour> colours(5, pal_from_md(MdColour{1, 2, 3}, MdLevels::Console));
    std::string problem;
    ASSERT_TRUE(pal_decode(PalFormat::Hex, "ffffff\n", MdLevels::Console, colours, problem));
    EXPECT_EQ(colours.size(), 1U);

    std::FILE *fp = scratch_stream();
    ASSERT_NE(fp, nullptr);
    std::fputs("\x0E\xEE", fp);
    std::rewind(fp);
    colours.assign(7, colours.front());
    ASSERT_EQ(pal_read_md(fp, MdInput{}, MdLevels::Console, colours), 0);
    EXPECT_EQ(colours.size(), 1U);
    std::fclose(fp);
}

// Exactly as many colours as given: the sanitizer build catches a read past them.
TEST(FormatFunctions, TheColourTableWriterReadsOnlyTheColoursGiven)
{
    for (const std::size_t count : {16U, 64U}) {
        const std::vector<PalColour> colours(count, pal_from_md(MdColour{7, 0, 7}, MdLevels::Console));
        const std::string act = pal_encode(PalFormat::Act, colours, "x");
        ASSERT_EQ(act.size(), 772U);
        EXPECT_EQ(static_cast<unsigned char>(act[3 * count - 1]), 255U);
        EXPECT_EQ(act[3 * count], '\0') << "the padding after the last colour";
        EXPECT_EQ(static_cast<unsigned char>(act[769]), count);
    }
}

#ifndef _WIN32  // Descriptors and links as POSIX has them.
TEST(LibraryStreams, ADeviceOnDescriptorZeroHasNoLength)
{
    const int saved = dup(0);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(close(0), 0);
    const std::int32_t length = file_length("/dev/zero");  // opened as descriptor 0
    ASSERT_EQ(dup2(saved, 0), 0);
    close(saved);
    EXPECT_EQ(length, -1);
}

TEST(LibraryStreams, ACutBmpThroughALinkLeavesTheLink)
{
    ScratchDir dir;
    write_bytes(dir.file("target.bmp"), {'o', 'l', 'd'});
    ASSERT_EQ(symlink("target.bmp", dir.file("link.bmp").c_str()), 0);
    const std::string name = dir.file("link.bmp");
    std::vector<unsigned char> pixels(3 * 64 * 64, 0x40);
    const auto cut_write = [&] {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = 1000;
        setrlimit(RLIMIT_FSIZE, &limit);
        write_bmp_24b(name.c_str(), 64, 64, pixels.data());
    };
    EXPECT_EXIT(cut_write(), ::testing::ExitedWithCode(1), "");
    struct stat st {};
    ASSERT_EQ(lstat(name.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was removed or replaced";
}
#endif

} // namespace
