// What the companion programs do at their edges, end to end: md input from
// pipes, numbers and usage messages, names, the text readers' corners, size
// limits, what failures leave, and the sheet's ink at its threshold.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "palsheet.h"
#include "test_support.h"

namespace {

std::string palconv_binary() { return PALCONV_BINARY; }
std::string palsheet_binary() { return PALSHEET_BINARY; }
// Built from the whole range, so zero bytes inside the text are kept.
Bytes bytes_of(const std::string &text) { return Bytes(text.begin(), text.end()); }
std::string text_of(const std::string &path)
{
    const Bytes b = read_bytes(path);
    return std::string(b.begin(), b.end());
}
// The text expected on standard error when the command line itself is wrong; the cases below pair
// it with status 2, and failures with the data with status 1.
std::string usage(const std::string &program, const std::string &problem)
{
    return program + ": " + problem + "\nTry '" + program + " --help'.\n";
}

// --- md input through a pipe ------------------------------------------------------

struct PipeCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char *name;
    std::vector<std::string> args;  // INPUT is "-" or /dev/stdin
    Bytes input;
    int status;
    std::string err;
    std::string hex;  // out.hex when the run writes it
};

void PrintTo(const PipeCase &c, std::ostream *os) { *os << c.name; }

class MdFromAPipe : public ::testing::TestWithParam<PipeCase> {};

TEST_P(MdFromAPipe, SkipsByReading)
{
    const PipeCase c = GetParam();
    ScratchDir dir;
    std::vector<std::string> args = c.args;
    // The output name goes last, so a case's args must end with the input.
    args.push_back("out.hex");
    const RunResult r = run_program_piped(palconv_binary(), args, dir.path(), c.input);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    // An empty hex means that the output is not looked at, as in the cases that fail.
    if (!c.hex.empty()) {
        EXPECT_EQ(text_of(dir.file("out.hex")), c.hex);
    }
}

// The 0xFF bytes are filler to be skipped; a skip that is too short would turn them into colours
// and change the output.
Bytes ff_then(std::size_t count, const Bytes &tail)
{
    Bytes b(count, 0xFF);
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

// The word 0EEE is white, so an offset of 1 must start the words on an odd byte. An offset of 5000
// takes more than one read of 4096 to skip. In megpal input the bytes are levels times 8: 56, 0
// and 8 give ff0034, while 1 is no multiple of 8 and is refused by its position.
INSTANTIATE_TEST_SUITE_P(
    Cases, MdFromAPipe,
    ::testing::Values(
        PipeCase{"offset_one", {"--offset=1", "--from=md", "-"}, {0xFF, 0x0E, 0xEE}, 0, "", "ffffff\n"},
        PipeCase{"offset_one_through_dev_stdin", {"--offset=1", "--from=md", "/dev/stdin"}, {0xFF, 0x0E, 0xEE}, 0, "",
                 "ffffff\n"},
        PipeCase{"offset_past_a_read", {"--offset=5000", "--from=md", "-"}, ff_then(5000, {0x0E, 0xEE, 0, 0}), 0, "",
                 "ffffff\n000000\n"},
        PipeCase{"offset_past_the_end", {"--offset=5000", "--from=md", "-"}, ff_then(4000, {}), 1,
                 "palconv: no colour word at offset 5000 of -\n", ""},
        PipeCase{"megpal_from_a_pipe", {"--from=megpal", "-"}, {0x38, 0x00, 0x08}, 0, "", "ff0034\n"},
        PipeCase{"megpal_empty", {"--from=megpal", "-"}, {}, 1, "palconv: -: no colour to convert\n", ""},
        PipeCase{"megpal_no_level", {"--from=megpal", "-"}, {0x38, 0x01, 0x08}, 1,
                 "palconv: -: byte 1 is 1, not a level of this format\n", ""}),
    [](const ::testing::TestParamInfo<PipeCase> &info) { return std::string(info.param.name); });

TEST(MdFromAPipe, AReadErrorWhileSkippingIsAReadError)
{
    ScratchDir dir;
    ASSERT_EQ(make_folder(dir.file("folder")), 0);
    // A folder as standard input: every read fails.
    const RunResult r = run_program(palconv_binary(), {"--offset=5000", "--from=md", "-", "out.hex"}, dir.path(),
                                    dir.file("folder"));
    // An input that merely ended too soon would be reported as having no colour word at that
    // offset; here the system's own reason has to come through.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "palconv: cannot read -: Is a directory\n");
}

// The bytes palconv peeks at to tell the format count as the start of md input.
TEST(MdPeekedBytes, CountAsTheStartOfTheWords)
{
    ScratchDir dir;
    // With md on both sides the words pass unchanged, so the bytes can be compared directly.
    // Losing the peeked bytes, or applying the offset after them, would shift or shorten the
    // result.
    const Bytes twenty = pattern_bytes(20);
    write_bytes(dir.file("in.bin"), twenty);
    ASSERT_EQ(run_program(palconv_binary(), {"--offset=2", "in.bin", "out.bin"}, dir.path()).status, 0);
    const Bytes want(twenty.begin() + 2, twenty.end());
    EXPECT_EQ(read_bytes(dir.file("out.bin")), want) << "9 whole words from byte 2";

    // 4160 bytes are 130 palettes of 32 bytes: more than one block of 4096, and more than 128
    // palettes, so nothing may be cut at either.
    write_bytes(dir.file("big.bin"), pattern_bytes(4160));
    ASSERT_EQ(run_program(palconv_binary(), {"big.bin", "out.hex"}, dir.path()).status, 0);
    const std::string hex = text_of(dir.file("out.hex"));
    EXPECT_EQ(std::count(hex.begin(), hex.end(), '\n'), 2080) << "every word of 130 palettes";
}

// Past 16 MiB of colour words no colour is dropped unsaid: the input is
// refused unless --count takes fewer palettes.
TEST(MdPeekedBytes, PastTheLimitTheInputIsRefusedUnlessCounted)
{
    ScratchDir dir;
    // One word over the limit. Starting at offset 2 leaves exactly 16 MiB, which is accepted, so
    // the limit counts from the offset and not from the start of the file.
    write_bytes(dir.file("huge.bin"), Bytes((16U << 20) + 2, 0x0E));
    RunResult r = run_program(palconv_binary(), {"huge.bin", "out.hex"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "palconv: huge.bin: more than 16777216 bytes of colour words from offset 0; take fewer palettes "
                     "with --count\n");
    EXPECT_TRUE(regular_files(dir.path(), "huge.bin").empty()) << "an output was written";
    r = run_program(palconv_binary(), {"--offset=2", "huge.bin", "out.md"}, dir.path());
    EXPECT_EQ(r.status, 0) << "16 MiB from the offset on: " << r.err;
    EXPECT_EQ(read_bytes(dir.file("out.md")).size(), 16U << 20);
    // One palette takes 32 bytes, so the size of the rest does not matter.
    r = run_program(palconv_binary(), {"--count=1", "huge.bin", "out.hex"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
}

// --- Numbers and usage messages ----------------------------------------------------

struct UsageCase {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string err;
};

void PrintTo(const UsageCase &c, std::ostream *os) { *os << c.name; }

class NumbersAndUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(NumbersAndUsage, AreReadAsTheHelpSays)
{
    const UsageCase c = GetParam();
    ScratchDir dir;
    // Two palettes, so the small offsets in the cases fall inside the input and the largest one
    // far past its end.
    write_bytes(dir.file("in.bin"), pattern_bytes(64));
    const RunResult r = run_program(palsheet_binary(), c.args, dir.path());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
}

// A malformed number is a usage error with status 2, a valid one past the input's end a failure
// with status 1. The two longest offsets stand on either side of that line: 2^63 - 1 is read as a
// number, 2^63 is not. A count of 128 is accepted although the input holds only two palettes.
INSTANTIATE_TEST_SUITE_P(
    Cases, NumbersAndUsage,
    ::testing::Values(
        UsageCase{"upper_case_x", {"--offset=0X2", "in.bin"}, 0, ""},
        UsageCase{"hex_digit_a", {"--offset=0xA", "in.bin"}, 0, ""},
        UsageCase{"no_hex_digit", {"--offset=0xG", "in.bin"}, 2,
                  usage("palsheet", "invalid --offset '0xG': a number of bytes, decimal or 0x hexadecimal")},
        UsageCase{"hex_without_0x", {"--offset=1A", "in.bin"}, 2,
                  usage("palsheet", "invalid --offset '1A': a number of bytes, decimal or 0x hexadecimal")},
        UsageCase{"past_int64", {"--offset=9223372036854775808", "in.bin"}, 2,
                  usage("palsheet",
                        "invalid --offset '9223372036854775808': a number of bytes, decimal or 0x hexadecimal")},
        UsageCase{"int64_max_is_past_the_end", {"--offset=9223372036854775807", "in.bin"}, 1,
                  "palsheet: no colour word at offset 9223372036854775807 of in.bin\n"},
        UsageCase{"count_128", {"--count=128", "in.bin"}, 0, ""},
        UsageCase{"short_options_together", {"-ab", "in.bin"}, 2, usage("palsheet", "unknown option '-a'")},
        UsageCase{"flag_with_a_value", {"--shadow-highlight=1", "in.bin"}, 2,
                  usage("palsheet", "option '--shadow-highlight' takes no value")}),
    [](const ::testing::TestParamInfo<UsageCase> &info) { return std::string(info.param.name); });

TEST(HelpAndVersion, ToAFullStandardOutputFail)
{
    REQUIRE_PRIVATE_DEV();
    for (const std::string &program : {palconv_binary(), palsheet_binary()}) {
        for (const char *option : {"--help", "--version"}) {
            ScratchDir dir;
            ChildSetup setup;
            setup.private_dev = true;
            setup.append_path = "/dev/full";
            const RunResult r = run_program_with(program, {option}, dir.path(), setup);
            // A short text can sit in a stdio buffer until the end, so the write may fail only at
            // the final flush. The program has to check that before it returns its status.
            EXPECT_EQ(r.status, 1) << program << " " << option;
            // Searched for and not compared whole, because the loop runs two programs and each
            // message may have its own start.
            EXPECT_NE(r.err.find("cannot write to standard output: No space left on device"), std::string::npos)
                << r.err;
        }
    }
}

// --- palconv: names, text readers, limits --------------------------------------------

struct ConvCase {
    const char *name;
    std::string file_name;
    // Written to file_name before each run, also where the case expects the command line to be
    // refused.
    std::string content;
    std::vector<std::string> options;
    std::string output;  // the output's name
    int status;
    std::string err;
    // Compared only after a success and only if not empty, so an output in another format is
    // judged by its status and messages alone.
    std::string hex;  // the output's content, for a hex output
};

void PrintTo(const ConvCase &c, std::ostream *os) { *os << c.name; }

class PalconvCorners : public ::testing::TestWithParam<ConvCase> {};

TEST_P(PalconvCorners, ReadOrSayWhy)
{
    const ConvCase c = GetParam();
    ScratchDir dir;
    write_bytes(dir.file(c.file_name), bytes_of(c.content));
    std::vector<std::string> args = c.options;
    args.push_back(c.file_name);
    args.push_back(c.output);
    const RunResult r = run_program(palconv_binary(), args, dir.path());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    if (c.status == 0 && !c.hex.empty()) {
        EXPECT_EQ(text_of(dir.file(c.output)), c.hex);
    }
}

std::string act_counted(unsigned count)
{
    // 256 colours of three bytes, each byte 0x20, so that only the count in the trailer differs
    // between cases.
    std::string s(768, '\x20');
    // The count is stored high byte first: 256 becomes 01 00 and 257 becomes 01 01. With the two
    // bytes after it the file has 772 bytes.
    s += std::string{static_cast<char>(count >> 8), static_cast<char>(count & 0xFF), '\xFF', '\xFF'};
    return s;
}

// An input without a telling name is judged by its content, but an output has none, so its name or
// --to must decide. The cut JASC files are reported at the last line they have. 010203 has zeros
// in the top 3 bits of all three parts, hence the word 0x0000 in the message, while the hex output
// keeps the colour as it was read.
INSTANTIATE_TEST_SUITE_P(
    Cases, PalconvCorners,
    ::testing::Values(
        ConvCase{"input_without_a_dot", "words", std::string("\x0E\xEE", 2), {}, "out.hex", 0, "", "ffffff\n"},
        ConvCase{"output_without_a_dot", "in.bin", std::string("\x0E\xEE", 2), {}, "out", 2,
                 usage("palconv", "cannot tell the format of 'out' from its name; give --to"), ""},
        ConvCase{"upper_case_extensions", "IN.GPL", "GIMP Palette\n255 0 0\n", {}, "OUT.HEX", 0, "", "ff0000\n"},
        ConvCase{"jasc_lf_only_by_content", "in.txt", "JASC-PAL\n0100\n1\n0 255 0\n", {}, "out.hex", 0, "", "00ff00\n"},
        ConvCase{"last_line_without_a_line_end", "in.hex", "ff0000\n0000ff", {}, "out.hex", 0, "", "ff0000\n0000ff\n"},
        ConvCase{"blank_lines_and_trailing_blanks", "in.gpl", "GIMP Palette\n  \t\n1 2 3   \n\n", {}, "out.hex", 0,
                 "palconv: 1 colour is on no console grid, read by its top 3 bits: #010203 -> 0x0000\n", "010203\n"},
        ConvCase{"jasc_cut_after_its_header", "cut.pal", "JASC-PAL\n", {}, "out.hex", 1,
                 "palconv: cut.pal:1: the file ends before the version line 0100\n", ""},
        ConvCase{"jasc_cut_after_its_version", "cut.pal", "JASC-PAL\n0100\n", {}, "out.hex", 1,
                 "palconv: cut.pal:2: the file ends before the colour count\n", ""},
        ConvCase{"jasc_cut_after_its_count", "cut.pal", "JASC-PAL\n0100\n2\n", {}, "out.hex", 1,
                 "palconv: cut.pal:3: the file ends after 0 colour lines, fewer than the count of 2\n", ""},
        ConvCase{"jasc_over_the_count_limit", "many.pal", "JASC-PAL\n0100\n1048577\n", {}, "out.hex", 1,
                 "palconv: many.pal:3: a colour count of 1048577, over the limit of 1048576\n", ""},
        ConvCase{"act_count_257", "x.act", act_counted(257), {}, "out.hex", 1,
                 "palconv: x.act: colour count 257 is out of 1 to 256\n", ""},
        ConvCase{"act_of_256", "x.act", act_counted(256), {"--to=md"}, "out.bin", 0, "", ""},
        ConvCase{"md_options_before_any_file_is_opened", "there.gpl", "", {"--offset=2"}, "out.hex", 2,
                 usage("palconv", "the md input options do not apply to gpl"), ""}),
    [](const ::testing::TestParamInfo<ConvCase> &info) { return std::string(info.param.name); });

TEST(PalconvCorners, MdOptionsOnAMissingTextFileAreAUsageError)
{
    ScratchDir dir;
    // Status 2 and not 1 although the file is missing: the options are checked against the format,
    // known from the name, before the file is opened.
    const RunResult r = run_program(palconv_binary(), {"--count=2", "nothere.gpl", "out.hex"}, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, usage("palconv", "the md input options do not apply to gpl"));
}

TEST(PalconvCorners, GimpNamesCrossTheSixteenthColour)
{
    ScratchDir dir;
    // 17 words, so the last one starts a second palette: colour F of palette 00 is followed by
    // colour 0 of palette 01.
    write_bytes(dir.file("in.bin"), pattern_bytes(2 * 17));
    ASSERT_EQ(run_program(palconv_binary(), {"in.bin", "out.gpl"}, dir.path()).status, 0);
    const std::string gpl = text_of(dir.file("out.gpl"));
    EXPECT_NE(gpl.find("\tpalette 00 colour F\n"), std::string::npos);
    EXPECT_NE(gpl.find("\tpalette 01 colour 0\n"), std::string::npos);
}

TEST(PalconvLimits, SixteenMiBAndOneIsRefusedSixteenIsRead)
{
    ScratchDir dir;
    std::string big = "GIMP Palette\n1 2 3\n";
    // The filler is one long comment line, so a file of exactly 16 MiB is still a valid palette
    // with one colour. The byte added below changes nothing but the size.
    big.resize(16U << 20, '#');
    write_bytes(dir.file("just.gpl"), bytes_of(big));
    big.push_back('#');
    write_bytes(dir.file("over.gpl"), bytes_of(big));
    RunResult r = run_program(palconv_binary(), {"just.gpl", "out.hex"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    r = run_program(palconv_binary(), {"over.gpl", "out.hex"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "palconv: over.gpl: larger than 16777216 bytes; not a palette\n");
    // From a pipe, where the size is not known before: the same limit.
    r = run_program(palconv_binary(), {"--from=gpl", "-", "out.hex"}, dir.path(), dir.file("over.gpl"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "palconv: -: larger than 16777216 bytes; not a palette\n");
}

// A one-byte last read: a file whose size is one past a whole read.
TEST(PalconvLimits, AOneByteLastReadIsKept)
{
    ScratchDir dir;
    // 64 bytes looked at first, a whole read of 4096, then a read of one byte: '#'.
    write_bytes(dir.file("one.hex"), bytes_of("0a0b0c\n" + std::string(4152, ' ') + "\n#"));
    const RunResult r = run_program(palconv_binary(), {"one.hex", "out.hex"}, dir.path());
    // Without the last byte the file would be a valid palette of one colour and the run would
    // succeed, so this failure shows that the byte was read.
    EXPECT_EQ(r.status, 1) << "the last byte, read alone, is part of the file";
    EXPECT_EQ(r.err, "palconv: one.hex:3: '#' is not a colour rrggbb\n");
}

// --- What failures leave -------------------------------------------------------------

TEST(FailuresLeaveTheOutput, WhenNoTemporaryCanBeMade)
{
    ScratchDir dir;
    write_bytes(dir.file("in.bin"), pattern_bytes(4));
    write_bytes(dir.file("file"), bytes_of("a file, not a folder\n"));
    // A regular file stands where a folder is needed, so nothing can be created beside the output.
    // The message names the output that was asked for, not a temporary.
    const RunResult r = run_program(palconv_binary(), {"in.bin", "file/out.hex"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "palconv: cannot write file/out.hex: Not a directory\n");
}

TEST(FailuresLeaveTheOutput, AStaleTemporaryIsLeftAlone)
{
    ScratchDir dir;
    write_bytes(dir.file("in.bin"), pattern_bytes(4));
    const Bytes stale = bytes_of("someone's\n");
    write_bytes(dir.file(".tmp-00000000"), stale);
    write_bytes(dir.file(".out.hex.1-0.tmp"), stale);
    ASSERT_EQ(run_program(palconv_binary(), {"in.bin", "out.hex"}, dir.path()).status, 0);
    const auto files = regular_files(dir.path());
    // The input, the output and the two old files: palconv leaves no temporary of its own after a
    // success.
    EXPECT_EQ(files.size(), 4U);
    EXPECT_EQ(files.at(".tmp-00000000"), stale);
    EXPECT_EQ(files.at(".out.hex.1-0.tmp"), stale);
}

TEST(FailuresLeaveTheOutput, StandardInputClosed)
{
    ScratchDir dir;
    write_bytes(dir.file("out.hex"), bytes_of("old\n"));
    ChildSetup setup;
    // A closed standard input is expected to count as an empty one, and the old output must keep
    // its content, so it may not be truncated before the colours are read.
    setup.stdin_closed = true;
    const RunResult r = run_program_with(palconv_binary(), {"--from=hex", "-", "out.hex"}, dir.path(), setup);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "palconv: -: no colour to convert\n");
    EXPECT_EQ(text_of(dir.file("out.hex")), "old\n");
}

TEST(FailuresLeaveTheOutput, AMegpalOutputOnAFullDisk)
{
    REQUIRE_PRIVATE_DEV();
    ScratchDir dir;
    write_bytes(dir.file("in.bin"), pattern_bytes(4));
    // "No space left" can come only from the device, so the output has to be written through the
    // link. Putting a new file in the link's place would succeed.
    ASSERT_EQ(symlink("/dev/full", dir.file("full.pal").c_str()), 0);
    ChildSetup setup;
    setup.private_dev = true;
    const RunResult r = run_program_with(palconv_binary(), {"--to=megpal", "in.bin", "full.pal"}, dir.path(), setup);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "palconv: cannot write full.pal: No space left on device\n");
}

// --- The sheet's ink ----------------------------------------------------------------------

// With the step32 levels, grey 128 has a luma of exactly the threshold:
// black ink; 352 below it white, 352 above it black.
TEST(SheetInk, AtTheThresholdAndEitherSide)
{
    REQUIRE_HELPER(!find_program("pngtopnm").empty(), "pngtopnm (Debian's netpbm)");
    ScratchDir dir;
    // As blue, green and red levels the words are 4 4 4, 4 5 2 and 4 3 6; times 32, in red, green,
    // blue order, 128 128 128, 64 160 128 and 192 96 128. Weighted by 299, 587 and 114 they give
    // 128000, 127648 and 128352.
    write_bytes(dir.file("in.bin"), {0x08, 0x88, 0x08, 0xA4, 0x08, 0x6C});
    ASSERT_EQ(run_program(palsheet_binary(), {"--levels=step32", "--values", "--swatch=19", "in.bin"}, dir.path()).status,
              0);
    // No output name was given, so the sheet is stored under the default one.
    const Picture pic = decode_png(dir.file("megpal.png"));
    ASSERT_FALSE(pic.rgb.empty());
    // Must repeat the options of the run above: the layout computed from them says where the
    // swatches lie in the picture.
    SheetOptions options;
    options.levels = {MdLevels::Step32};
    options.swatch = 19;
    options.values = true;
    const SheetLayout l = sheet_layout(options, 1, SheetSource{"in.bin  offset 0x0  levels step32  big-endian", 0});
    const std::vector<unsigned char> black = {0, 0, 0}, white = {255, 255, 255};
    const std::vector<unsigned char> want[3] = {black, white, black};
    for (int c = 0; c < 3; ++c) {
        // Gathers the colours of all 19 by 19 pixels of a swatch. Exactly two means that the ink
        // has no blended edges and that the area does not reach past the swatch. No fill here is
        // black or white, so the ink cannot be mistaken for it.
        std::set<std::vector<unsigned char>> colours;
        for (int dy = 0; dy < 19; ++dy) {
            for (int dx = 0; dx < 19; ++dx) {
                const unsigned char *p = pic.at(l.swatch_x(0, c) + dx, l.swatch_y(0) + dy);
                colours.insert({p[0], p[1], p[2]});
            }
        }
        EXPECT_EQ(colours.size(), 2U) << "swatch " << c << ": its fill and its ink";
        EXPECT_EQ(colours.count(want[c]), 1U) << "swatch " << c;
    }
}

} // namespace
