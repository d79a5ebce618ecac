// One rule tells an .smd dump, by its size and content, whether the input
// is named, given on standard input from a file, or piped: a stream is read
// whole first. Each input's words are compared with those palconv reads
// from the same bytes by name.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "rom_image.h"
#include "test_support.h"

namespace {

std::string text_of(const std::string &path)
{
    const Bytes b = read_bytes(path);
    return std::string(b.begin(), b.end());
}
void write_text(const std::string &path, const std::string &text) { write_bytes(path, Bytes(text.begin(), text.end())); }

std::string with_smd_mark(std::string bytes)
{
    bytes[8] = static_cast<char>(0xAA);
    bytes[9] = static_cast<char>(0xBB);
    return bytes;
}

// A plain ROM of 1 MiB whose bytes 8 and 9 read AA BB, as a dump's header does.
std::string marked_plain_rom() { return with_smd_mark(random_bytes(1U << 20, 3)); }
std::string short_marked_stream() { return with_smd_mark(random_bytes(10, 4)); }
std::string smd_of_two_blocks()
{
    return smd_dump(with_smd_mark(std::string(SMD_HEADER, '\0')), random_bytes(2 * SMD_BLOCK, 5));
}

enum class Given { Piped, FromAFile };

struct StreamCase {
    const char *name;
    std::string (*bytes)();
    Given given;
    bool smd;
};

void PrintTo(const StreamCase &c, std::ostream *os) { *os << c.name; }

const StreamCase STREAM_CASES[] = {
    {"PlainRomMarkedAsADumpPiped", marked_plain_rom, Given::Piped, false},
    {"PlainRomMarkedAsADumpFromAFile", marked_plain_rom, Given::FromAFile, false},
    {"TenBytesPiped", short_marked_stream, Given::Piped, false},
    {"DumpPiped", smd_of_two_blocks, Given::Piped, true},
    {"DumpFromAFile", smd_of_two_blocks, Given::FromAFile, true},
};

class StreamSmdRule : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StreamSmdRule, TheSameAsTheNamedFile)
{
    const StreamCase &c = GetParam();
    ScratchDir dir;
    const std::string bytes = c.bytes();
    write_text(dir.file("in.bin"), bytes);
    const std::vector<std::string> args = {"--offset=0", "--count=4", "--to=hex"};
    std::vector<std::string> named = args, streamed = args;
    named.insert(named.end(), {"in.bin", "named.hex"});
    streamed.insert(streamed.end(), {"-", "streamed.hex"});
    const RunResult by_name = run_program(PALCONV_BINARY, named, dir.path());
    ASSERT_EQ(by_name.status, 0) << by_name.err;
    EXPECT_EQ(by_name.err, c.smd ? "palconv: in.bin: reading an interleaved .smd dump as the plain image\n" : "");
    const RunResult r = c.given == Given::Piped
                            ? run_program_piped(PALCONV_BINARY, streamed, dir.path(), Bytes(bytes.begin(), bytes.end()))
                            : run_program(PALCONV_BINARY, streamed, dir.path(), dir.file("in.bin"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.smd ? "palconv: -: reading an interleaved .smd dump as the plain image\n" : "");
    EXPECT_EQ(text_of(dir.file("streamed.hex")), text_of(dir.file("named.hex")));

    // palsheet reads it by the same rule.
    const RunResult sheet = c.given == Given::Piped
                                ? run_program_piped(PALSHEET_BINARY, {"--count=2", "-", "s.png"}, dir.path(),
                                                    Bytes(bytes.begin(), bytes.end()))
                                : run_program(PALSHEET_BINARY, {"--count=2", "-", "s.png"}, dir.path(), dir.file("in.bin"));
    EXPECT_EQ(sheet.status, 0) << sheet.err;
    EXPECT_EQ(sheet.err, c.smd ? "palsheet: -: reading an interleaved .smd dump as the plain image\n" : "");
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamSmdRule, ::testing::ValuesIn(STREAM_CASES),
                         [](const ::testing::TestParamInfo<StreamCase> &info) { return std::string(info.param.name); });

// Standard input from a file part read already: the size that decides is
// what is left of it.
TEST(StreamSmdRule, AFileOnStandardInputIsToldByWhatIsLeftOfIt)
{
    ScratchDir dir;
    const std::string dump = smd_of_two_blocks();
    write_text(dir.file("dump.smd"), dump);
    write_text(dir.file("prefixed.bin"), std::string(100, 'x') + dump);
    const RunResult named = run_program(PALCONV_BINARY, {"--count=2", "--to=hex", "dump.smd", "named.hex"}, dir.path());
    ASSERT_EQ(named.status, 0) << named.err;
    const std::string shell = find_program("sh");
    ASSERT_FALSE(shell.empty());
    const RunResult r = run_program(
        shell, {"-c", "{ dd bs=100 count=1 of=/dev/null 2>/dev/null; \"$0\" --count=2 --to=hex - rest.hex; } <prefixed.bin",
                PALCONV_BINARY},
        dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "palconv: -: reading an interleaved .smd dump as the plain image\n");
    EXPECT_EQ(text_of(dir.file("rest.hex")), text_of(dir.file("named.hex")));
}

} // namespace
