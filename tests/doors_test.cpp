// The doors of the companion programs: where their output lands, what a
// failure leaves, and which inputs they tell apart. Runs that reach a
// device do so through links in the scratch folder, inside a /dev of
// their own, so that a wrong build can never replace the machine's.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

std::string palconv_binary() { return PALCONV_BINARY; }
std::string palsheet_binary() { return PALSHEET_BINARY; }

Bytes bytes_of(const std::string &text) { return Bytes(text.begin(), text.end()); }
std::string text_of(const std::string &path)
{
    const Bytes bytes = read_bytes(path);
    return std::string(bytes.begin(), bytes.end());
}

// Gives the text stored in the link without following it, or an empty string if the path is
// missing or is not a link. Comparing the result with the original target therefore also proves
// that the link was not replaced by a file.
std::string link_target(const std::string &path)
{
    char target[256] = {};
    // readlink adds no terminator, so the buffer starts zeroed and its last byte is held back.
    return readlink(path.c_str(), target, sizeof target - 1) > 0 ? target : "";
}

// The hex file of in.bin's three words, as every run below converts it.
const Bytes kWords = {0x0E, 0xEE, 0x00, 0x00, 0x0A, 0x42};
// The word 0A 42 has red 2, green 4 and blue A, which become 52, 87 and 172, or 34 57 ac. The
// scale is not linear: twice the nibble does not give twice the value.
const std::string kHex = "ffffff\n000000\n3457ac\n";

// --- Links and descriptors --------------------------------------------------------

struct LinkCase {
    // Becomes the last part of the test's name, where GoogleTest takes only letters, digits and
    // underscores.
    const char *name;
    const char *link;       // where out.hex leads, or "" for no link
    bool stdout_closed;
    int status;
    std::string err;
    std::string out;        // standard output
};

void PrintTo(const LinkCase &c, std::ostream *os) { *os << c.name; }

class OutputLinks : public ::testing::TestWithParam<LinkCase> {};

// A link that cannot be resolved stays as it was and nothing is written.
TEST_P(OutputLinks, LeadWhereTheyPointOrNowhere)
{
    REQUIRE_PRIVATE_DEV();
    const LinkCase c = GetParam();
    ScratchDir dir;
    write_bytes(dir.file("in.bin"), kWords);
    ASSERT_EQ(symlink(c.link, dir.file("out.hex").c_str()), 0);
    // The two links point at each other. They are made in every case, but only the one whose
    // out.hex leads to loop.a follows them.
    ASSERT_EQ(symlink("loop.b", dir.file("loop.a").c_str()), 0);
    ASSERT_EQ(symlink("loop.a", dir.file("loop.b").c_str()), 0);
    ChildSetup setup;
    setup.private_dev = true;
    setup.stdout_closed = c.stdout_closed;

    const RunResult run = run_program_with(palconv_binary(), {"--to=hex", "in.bin", "out.hex"}, dir.path(), setup);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(link_target(dir.file("out.hex")), c.link) << "the link was replaced";
    // The one regular file is in.bin. Links are not counted, so a leftover temporary file, a
    // created target or a link turned into a file would each raise the number.
    EXPECT_EQ(regular_files(dir.path()).size(), 1U) << "a file appeared";
}

// Each message names out.hex, the argument as it was given, and not the place the link leads to.
// The closed-output cases expect the error of the descriptor itself, and the dangling link has a
// message of its own that quotes its target.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutputLinks,
    ::testing::Values(
        LinkCase{"to_standard_output", "/proc/self/fd/1", false, 0, "", kHex},
        LinkCase{"to_standard_output_closed", "/proc/self/fd/1", true, 1,
                 "palconv: cannot write out.hex: Bad file descriptor\n", ""},
        LinkCase{"to_dev_stdout_closed", "/dev/stdout", true, 1, "palconv: cannot write out.hex: Bad file descriptor\n",
                 ""},
        LinkCase{"dangling", "nothere/x.hex", false, 1,
                 "palconv: cannot write out.hex: it is a symbolic link to 'nothere/x.hex', which does not exist\n", ""},
        LinkCase{"into_a_loop", "loop.a", false, 1, "palconv: cannot write out.hex: Too many levels of symbolic links\n",
                 ""},
        LinkCase{"to_a_full_disk", "/dev/full", false, 1, "palconv: cannot write out.hex: No space left on device\n",
                 ""}),
    [](const ::testing::TestParamInfo<LinkCase> &info) { return std::string(info.param.name); });

// A name of the process's own descriptor is written through it, in place:
// a log that standard output appends to keeps what it held.
TEST(OutputDescriptors, AreWrittenInPlace)
{
    REQUIRE_PRIVATE_DEV();
    // Four spellings of one descriptor, each with a fresh folder so that the log starts from the
    // same content.
    for (const char *name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1", "-"}) {
        ScratchDir dir;
        write_bytes(dir.file("in.bin"), kWords);
        write_bytes(dir.file("log"), bytes_of("keep\n"));
        ChildSetup setup;
        setup.private_dev = true;
        setup.append_path = dir.file("log");
        const RunResult run = run_program_with(palconv_binary(), {"--to=hex", "in.bin", name}, dir.path(), setup);
        EXPECT_EQ(run.status, 0) << name << ": " << run.err;
        // Truncating the log would lose the first line, and so would putting a new file in its
        // place, so the exact text proves an append through the open descriptor.
        EXPECT_EQ(text_of(dir.file("log")), "keep\n" + kHex) << name;
        // The two are in.bin and the log.
        EXPECT_EQ(regular_files(dir.path()).size(), 2U) << name << ": a file appeared";
    }
}

TEST(OutputDescriptors, SheetToStandardOutputIsTheSameBytes)
{
    ScratchDir dir;
    write_bytes(dir.file("in.bin"), pattern_bytes(100));
    // The file run comes first and serves as the reference. The dash has no extension to choose a
    // format by, and the comparison below expects the same PNG bytes for it.
    ASSERT_EQ(run_program(palsheet_binary(), {"in.bin", "file.png"}, dir.path()).status, 0);
    const RunResult run = run_program(palsheet_binary(), {"in.bin", "-"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    const Bytes file = read_bytes(dir.file("file.png"));
    // Equality over the whole output also rules out any message mixed into standard output.
    EXPECT_EQ(Bytes(run.out.begin(), run.out.end()), file);
}

TEST(OutputDescriptors, SheetOnAFullDiskWithStandardOutputClosed)
{
    REQUIRE_PRIVATE_DEV();
    ScratchDir dir;
    write_bytes(dir.file("in.bin"), pattern_bytes(100));
    ASSERT_EQ(symlink("/dev/full", dir.file("full.bmp").c_str()), 0);
    ChildSetup setup;
    setup.private_dev = true;
    // With descriptor 1 free, the next file opened gets that number, as the system hands out the
    // lowest one available. The run must still report the full disk and not a closed standard
    // output.
    setup.stdout_closed = true;
    const RunResult run = run_program_with(palsheet_binary(), {"in.bin", "full.bmp"}, dir.path(), setup);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "palsheet: cannot write full.bmp: No space left on device\n");
    EXPECT_EQ(link_target(dir.file("full.bmp")), "/dev/full");
}

// --- Whole or nothing ---------------------------------------------------------------

struct LimitCase {
    const char *name;
    std::string program;
    std::vector<std::string> args;  // the output is old.png, or a link to it
    std::string err;
};

void PrintTo(const LimitCase &c, std::ostream *os) { *os << c.name; }

class FileSizeLimit : public ::testing::TestWithParam<LimitCase> {};

// Under ulimit -f the write fails: a clear message, the old file as it was
// (through a link too), the link still a link, no temporary file left.
TEST_P(FileSizeLimit, LeavesTheOldFileWhole)
{
    const LimitCase c = GetParam();
    ScratchDir dir;
    // 4096 bytes are 2048 colour words. In the GIMP format each takes a line of at least 6 bytes,
    // as in "0 0 0" and its newline, so that output needs over 12288 bytes and must hit the limit
    // of 4096.
    write_bytes(dir.file("in.bin"), pattern_bytes(32 * 128));
    const Bytes earlier = bytes_of("the old file\n");
    write_bytes(dir.file("old.png"), earlier);
    // Made for every case, though only those that name link.png write through it.
    ASSERT_EQ(symlink("old.png", dir.file("link.png").c_str()), 0);
    ChildSetup setup;
    setup.file_size_limit = 4096;

    const RunResult run = run_program_with(c.program, c.args, dir.path(), setup);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
    const auto files = regular_files(dir.path());
    // in.bin and old.png are the two; link.png is a link and is not counted.
    EXPECT_EQ(files.size(), 2U) << "a temporary file was left";
    // If old.png were gone, at() would throw, which GoogleTest reports as a failure of this test.
    EXPECT_EQ(files.at("old.png"), earlier);
    EXPECT_EQ(link_target(dir.file("link.png")), "old.png");
}

// Both programs run once on the file itself and once through the link. The message repeats the
// name on the command line, so the linked runs must say link.png even though old.png is what would
// be replaced.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileSizeLimit,
    ::testing::Values(
        LimitCase{"sheet", palsheet_binary(), {"in.bin", "old.png"}, "palsheet: cannot write old.png: File too large\n"},
        LimitCase{"sheet_through_a_link", palsheet_binary(), {"in.bin", "link.png"},
                  "palsheet: cannot write link.png: File too large\n"},
        LimitCase{"conversion", palconv_binary(), {"--to=gpl", "in.bin", "old.png"},
                  "palconv: cannot write old.png: File too large\n"},
        LimitCase{"conversion_through_a_link", palconv_binary(), {"--to=gpl", "in.bin", "link.png"},
                  "palconv: cannot write link.png: File too large\n"}),
    [](const ::testing::TestParamInfo<LimitCase> &info) { return std::string(info.param.name); });

TEST(WholeOrNothing, AnyNameTheSystemTakesIsWritten)
{
    ScratchDir dir;
    write_bytes(dir.file("in.bin"), kWords);
    // 251 letters and the 4 characters of the extension make 255. A temporary file named by adding
    // anything to this name would be too long to create, so this run fails if one is made that
    // way.
    const std::string name = std::string(251, 'a') + ".hex";  // 255 bytes, the most a name may have
    const RunResult run = run_program(palconv_binary(), {"in.bin", name}, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(text_of(dir.file(name)), kHex);
}

TEST(WholeOrNothing, ALinkedFileIsReplacedAndTheLinkStays)
{
    ScratchDir dir;
    write_bytes(dir.file("in.bin"), kWords);
    ASSERT_EQ(make_folder(dir.file("real")), 0);
    write_bytes(dir.file("real/target.hex"), bytes_of("old\n"));
    // The target lies in a subfolder, so the new content has to land there and not beside the
    // link.
    ASSERT_EQ(symlink("real/target.hex", dir.file("out.hex").c_str()), 0);
    const RunResult run = run_program(palconv_binary(), {"in.bin", "out.hex"}, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(link_target(dir.file("out.hex")), "real/target.hex");
    EXPECT_EQ(text_of(dir.file("real/target.hex")), kHex);
    // A temporary file left next to the target would make this 2.
    EXPECT_EQ(regular_files(dir.file("real")).size(), 1U);
}

// A new file gets the usual mode; a replaced one keeps its owner, group
// and mode.
TEST(WholeOrNothing, ReplacementKeepsOwnerGroupAndMode)
{
    ScratchDir dir;
    write_bytes(dir.file("in.bin"), kWords);
    // The mask belongs to the whole process and is inherited by the program, so it is fixed for
    // this one run and then put back for later tests. With 022 a file created as 0666 ends up as
    // 0644.
    const mode_t mask = umask(022);
    ASSERT_EQ(run_program(palconv_binary(), {"in.bin", "new.hex"}, dir.path()).status, 0);
    umask(mask);
    struct stat st {};
    ASSERT_EQ(stat(dir.file("new.hex").c_str(), &st), 0);
    // Masking with 07777 drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 07777, 0644U);

    write_bytes(dir.file("theirs.hex"), bytes_of("old\n"));
    // 0600 differs from the 0644 of a new file, so a replacement that did not carry the old mode
    // over would show.
    ASSERT_EQ(chmod(dir.file("theirs.hex").c_str(), 0600), 0);
    // Giving a file to another user needs root, so the owner and group are checked only then. The
    // ids are plain numbers and need no matching account.
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(dir.file("theirs.hex").c_str(), 4321, 4322), 0);
    }
    ASSERT_EQ(run_program(palconv_binary(), {"in.bin", "theirs.hex"}, dir.path()).status, 0);
    // The path is looked up again, since a replacement may be a different file under the same
    // name.
    ASSERT_EQ(stat(dir.file("theirs.hex").c_str(), &st), 0);
    EXPECT_EQ(text_of(dir.file("theirs.hex")), kHex);
    EXPECT_EQ(st.st_mode & 07777, 0600U);
    if (root) {
        EXPECT_EQ(st.st_uid, 4321U);
        EXPECT_EQ(st.st_gid, 4322U);
    }
}

// --- Inputs told apart --------------------------------------------------------------

struct InputCase {
    const char *name;
    std::string file_name;
    std::string content;
    // One line of six lower-case digits for each colour, whatever case or line ending the input
    // used.
    std::string hex;  // what converting it to hex gives
};

void PrintTo(const InputCase &c, std::ostream *os) { *os << c.name; }

class InputDetection : public ::testing::TestWithParam<InputCase> {};

TEST_P(InputDetection, TheFirstLineDecidesThenTheName)
{
    const InputCase c = GetParam();
    ScratchDir dir;
    write_bytes(dir.file(c.file_name), bytes_of(c.content));
    const RunResult run = run_program(palconv_binary(), {c.file_name, "out.hex"}, dir.path());
    // Stops here on failure, so that the program's own message is shown before out.hex is looked
    // for.
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(text_of(dir.file("out.hex")), c.hex);
}

// JASC text inside in.hex is read as JASC, so content wins over the extension, while the hex case
// has no header line and rests on its name. The nine-byte case passes its length because it holds
// zero bytes: built from the bare literal, the string would end after the first three. Its 38
// becomes ff, and 08 10 18 become 34 57 74.
INSTANTIATE_TEST_SUITE_P(
    Cases, InputDetection,
    ::testing::Values(
        InputCase{"gpl_with_a_bom", "in.gpl", "\xEF\xBB\xBFGIMP Palette\n1 2 3\n", "010203\n"},
        InputCase{"gpl_header_with_a_trailing_blank", "in.gpl", "GIMP Palette \n1 2 3\n", "010203\n"},
        InputCase{"jasc_in_a_hex_file", "in.hex", "JASC-PAL\r\n0100\r\n1\r\n255 0 0\r\n", "ff0000\n"},
        InputCase{"jasc_with_a_bom_by_content", "in.bin", "\xEF\xBB\xBFJASC-PAL\n0100\n1\n0 0 255\n", "0000ff\n"},
        InputCase{"megpal_told_by_content", "megpal00.pal", std::string("\x38\x38\x38\x00\x00\x00\x08\x10\x18", 9),
                  "ffffff\n000000\n345774\n"},
        InputCase{"jasc_told_by_content", "x.pal", "JASC-PAL\n0100\n1\n9 8 7\n", "090807\n"},
        InputCase{"hex_with_hash_and_upper_case", "in.hex", "#AbCdEf\n", "abcdef\n"}),
    [](const ::testing::TestParamInfo<InputCase> &info) { return std::string(info.param.name); });

// zelvorin's own palette files come back as the words they were made of.
TEST(InputDetection, ZelvorinsPaletteFileGoesBackToItsWords)
{
    ScratchDir dir;
    // 32 bytes are 16 words, the size of one palette, so everything lands in megpal00.pal.
    const Bytes words = pattern_bytes(32);
    write_bytes(dir.file("in.bin"), words);
    ASSERT_EQ(run_program(zelvorin_binary(), {"in.bin"}, dir.path()).status, 0);
    const RunResult run = run_program(palconv_binary(), {"megpal00.pal", "back.bin"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    Bytes masked = words;
    // Only three bits of each component survive the trip through a palette, so the unused ones
    // come back as zero: FF FF returns as 0E EE.
    for (std::size_t i = 0; i < masked.size(); ++i)
        masked[i] &= i % 2 == 0 ? 0x0E : 0xEE;
    EXPECT_EQ(read_bytes(dir.file("back.bin")), masked);
}

TEST(InputDetection, PalOutputIsJasc)
{
    ScratchDir dir;
    write_bytes(dir.file("in.bin"), kWords);
    ASSERT_EQ(run_program(palconv_binary(), {"in.bin", "out.pal"}, dir.path()).status, 0);
    // The third line is the number of colours. Lines end in carriage return and newline, and the
    // components are the full 8-bit ones, so 34 57 ac appears as 52 87 172.
    EXPECT_EQ(text_of(dir.file("out.pal")), "JASC-PAL\r\n0100\r\n3\r\n255 255 255\r\n0 0 0\r\n52 87 172\r\n");
}

// Nothing of a file name but the name lands on the GIMP Name: line.
TEST(InputDetection, GimpNameLineHoldsOnlyTheName)
{
    ScratchDir dir;
    // The name holds a newline, which would split the header line, and a byte that is not valid
    // UTF-8.
    const std::string name = "two\nlines\xff.bin";
    write_bytes(dir.file(name), kWords);
    ASSERT_EQ(run_program(palconv_binary(), {name, "out.gpl"}, dir.path()).status, 0);
    const std::string gpl = text_of(dir.file("out.gpl"));
    // The newline becomes a question mark and the bad byte becomes EF BF BD, the UTF-8 form of the
    // replacement character. Only the text before the first # is compared, which leaves the
    // comment and the colours out.
    EXPECT_EQ(gpl.substr(0, gpl.find("#")), "GIMP Palette\nName: two?lines\xEF\xBF\xBD.bin\nColumns: 16\n");
    // Reading the file back shows that the cleaned name leaves a header the program itself
    // accepts.
    const RunResult back = run_program(palconv_binary(), {"out.gpl", "back.hex"}, dir.path());
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(text_of(dir.file("back.hex")), kHex);
}

// A palette file's size is checked before it is read; an offset past the end
// of a regular file is no read at all.
TEST(InputLimits, SizesAreComparedBeforeReading)
{
    ScratchDir dir;
    const std::string big = dir.file("big.pal");
    write_bytes(big, {});
    // 2 shifted left by 30 is 2147483648, one more than a signed 32-bit size can hold and far
    // above the limit of 16777216 in the message.
    ASSERT_EQ(truncate(big.c_str(), 2LL << 30), 0);  // sparse: no disk is used
    RunResult run = run_program(palconv_binary(), {"--from=megpal", "big.pal", "out.hex"}, dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "palconv: big.pal: larger than 16777216 bytes; not a palette\n");

    // The offset is the largest signed 64-bit value, so adding even one to it would overflow. The
    // --from option stands after the input name here, so options must also be accepted between the
    // file names.
    run = run_program(palconv_binary(), {"--offset=9223372036854775807", "big.pal", "--from=md", "out.hex"},
                      dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "palconv: no colour word at offset 9223372036854775807 of big.pal\n");
    struct stat st {};
    // stat fails for a missing file. Both runs above name out.hex, so this one check covers them
    // both.
    EXPECT_NE(stat(dir.file("out.hex").c_str(), &st), 0) << "an output appeared";
}

TEST(InputDoors, StandardInputIsDash)
{
    ScratchDir dir;
    // The bytes arrive through a pipe, which has no size to ask for in advance and cannot be
    // repositioned.
    const RunResult run = run_program_piped(palconv_binary(), {"--to=hex", "-", "out.hex"}, dir.path(), kWords);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(text_of(dir.file("out.hex")), kHex);
    // The same dash is taken by the other program, where only success is checked and not the
    // picture.
    const RunResult sheet = run_program_piped(palsheet_binary(), {"-", "s.bmp"}, dir.path(), kWords);
    EXPECT_EQ(sheet.status, 0) << sheet.err;
}

// --- The command line -----------------------------------------------------------------

TEST(CommandLine, HelpHasShortForms)
{
    for (const std::string &program : {palconv_binary(), palsheet_binary()}) {
        ScratchDir dir;
        const RunResult longer = run_program(program, {"--help"}, dir.path());
        const RunResult shorter = run_program(program, {"-h"}, dir.path());
        EXPECT_EQ(longer.status, 0);
        EXPECT_EQ(shorter.status, 0);
        // Compared as whole texts, so the short form cannot drift from the long one.
        EXPECT_EQ(shorter.out, longer.out);
        // A long option may be cut to a prefix that names one option.
        const RunResult cut = run_program(program, {"--vers"}, dir.path());
        EXPECT_EQ(cut.status, 0);
        // Status 0 alone would not tell which option the prefix chose, so the printed text is
        // checked too.
        EXPECT_NE(cut.out.find("(zelvorin)"), std::string::npos) << cut.out;
    }
}

} // namespace
