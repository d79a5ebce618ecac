/*
 * Holds write_palette_rgb and read_palette_rgb to a bare format of three bytes a colour, so 16
 * colours are 48 bytes. The tests pin the status codes: 0 for success, 1 when the file cannot be
 * opened, 2 when the bytes fall short on the way in or out. Each test works in its own ScratchDir,
 * so they need no order among themselves.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "tavcommn.h"
#include "test_support.h"

namespace {

TEST(PaletteFile, WriteThenReadGivesTheSameBytes)
{
    ScratchDir dir;
    const Bytes palette = pattern_bytes(48);
    const std::string name = dir.file("p.pal");
    ASSERT_EQ(write_palette_rgb(palette.data(), name.c_str(), 16), 0);
    EXPECT_EQ(read_bytes(name), palette);

    Bytes back(48, 0xAA);
    EXPECT_EQ(read_palette_rgb(back.data(), name.c_str(), 16), 0);
    EXPECT_EQ(back, palette);
}

TEST(PaletteFile, WriteTruncatesALongerFile)
{
    ScratchDir dir;
    const std::string name = dir.file("p.pal");
    // 100 bytes against the 48 written next: without truncation, 52 old sevens would follow the
    // palette.
    write_bytes(name, Bytes(100, 7));
    const Bytes palette = pattern_bytes(48);
    ASSERT_EQ(write_palette_rgb(palette.data(), name.c_str(), 16), 0);
    EXPECT_EQ(read_bytes(name), palette);
}

TEST(PaletteFile, ShortFileFillsOnlyWhatItHolds)
{
    ScratchDir dir;
    const std::string name = dir.file("short.pal");
    // One byte short of 16 colours, so the file ends inside the last colour. The bytes before the
    // end still arrive, and byte 47 keeps its 0xAA.
    const Bytes stored = pattern_bytes(47);
    write_bytes(name, stored);

    Bytes palette(48, 0xAA);
    EXPECT_EQ(read_palette_rgb(palette.data(), name.c_str(), 16), 2);
    EXPECT_EQ(Bytes(palette.begin(), palette.begin() + 47), stored);
    EXPECT_EQ(palette[47], 0xAA);
}

TEST(PaletteFile, LongerFileGivesItsFirstBytes)
{
    ScratchDir dir;
    const std::string name = dir.file("long.pal");
    const Bytes stored = pattern_bytes(60);
    write_bytes(name, stored);
    Bytes palette(48);
    EXPECT_EQ(read_palette_rgb(palette.data(), name.c_str(), 16), 0);
    EXPECT_EQ(palette, Bytes(stored.begin(), stored.begin() + 48));
}

TEST(PaletteFile, MissingFileIsStatusOneAndLeavesTheBuffer)
{
    ScratchDir dir;
    Bytes palette(48, 0xAA);
    EXPECT_EQ(read_palette_rgb(palette.data(), dir.file("none.pal").c_str(), 16), 1);
    EXPECT_EQ(palette, Bytes(48, 0xAA));
}

TEST(PaletteFile, ZeroColours)
{
    ScratchDir dir;
    const std::string name = dir.file("empty.pal");
    write_bytes(name, {});
    unsigned char palette[3] = {1, 2, 3};
    EXPECT_EQ(read_palette_rgb(palette, name.c_str(), 0), 0);
    EXPECT_EQ(Bytes(palette, palette + 3), (Bytes{1, 2, 3}));

    const std::string created = dir.file("created.pal");
    EXPECT_EQ(write_palette_rgb(palette, created.c_str(), 0), 0);
    EXPECT_EQ(read_bytes(created), Bytes{});
}

TEST(PaletteFile, NameTakenByAFolderCannotBeWritten)
{
    ScratchDir dir;
    const std::string name = dir.file("taken.pal");
    ASSERT_EQ(make_folder(name), 0);
    const Bytes palette = pattern_bytes(48);
    EXPECT_EQ(write_palette_rgb(palette.data(), name.c_str(), 16), 1);
}

#ifndef _WIN32  // /dev/full and descriptor limits are POSIX.
// The bytes only fail to go out when the stream is closed, so a writer that
// looked at the write alone would call an empty file a success.
// A large palette fails in the write itself instead.
TEST(PaletteFile, FullDiskIsStatusTwo)
{
    ScratchDir dir;
    const std::string name = dir.file("full.pal");
    // Opening the link for writing reaches /dev/full, where writes fail for want of space.
    ASSERT_EQ(symlink("/dev/full", name.c_str()), 0);
    const Bytes palette = pattern_bytes(48);
    EXPECT_EQ(write_palette_rgb(palette.data(), name.c_str(), 16), 2);
    const Bytes large = pattern_bytes(3 * 4000);
    EXPECT_EQ(write_palette_rgb(large.data(), name.c_str(), 4000), 2);
}

// Every call closes what it opens: hundreds of them fit under a limit of a
// few descriptors.
TEST(PaletteFile, CallsCloseWhatTheyOpen)
{
    ScratchDir dir;
    const std::string name = dir.file("p.pal");
    const Bytes palette = pattern_bytes(48);
    ASSERT_EQ(write_palette_rgb(palette.data(), name.c_str(), 16), 0);

    rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // open gives the lowest free number, so spare is the one the next open will get.
    const int spare = open("/dev/null", O_RDONLY);
    ASSERT_GE(spare, 0);
    close(spare);
    // Room for what is open now and one more.
    rlimit low = saved;
    // The limit is one above the highest number allowed: with spare at 3 it is 4, so a single
    // leaked descriptor makes the next open fail.
    low.rlim_cur = static_cast<rlim_t>(spare) + 1;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

    int failures = 0;
    Bytes back(48);
    for (int i = 0; i < 300; ++i) {
        // Failures are counted, since an ASSERT here would return with the low limit still in
        // force.
        failures += write_palette_rgb(palette.data(), name.c_str(), 16) != 0;
        failures += read_palette_rgb(back.data(), name.c_str(), 16) != 0;
        failures += file_length(name.c_str()) != 48;
        // Reading a folder gives 2, not the 1 of a missing file, so this failing path is held to
        // closing as well.
        failures += read_palette_rgb(back.data(), dir.path().c_str(), 16) != 2;
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(back, palette);
}

#endif

} // namespace
