// End-to-end runs of the built tool in a fresh folder: its whole standard
// output, its exit status and every file it leaves, byte for byte.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "reference_palette.h"
#include "test_support.h"

namespace {

// Spelling, blank line and dashes are compared byte for byte, so these texts change only together
// with the tool's own. The banner comes first in all expected output, usage and error runs
// included.
const char *const kBanner = "\nSega Megadrive palettes decoder\n-------------------------------\n";
const char *const kShort = "Cannot read enought bytes for whole palette.\n";
const char *const kEnd = "End of input file reached.\n";

// Two digits are a minimum, not a width: 7 gives megpal07.pal and 127 gives megpal127.pal. The
// longest int needs 22 bytes with its terminator, so 32 are enough.
std::string pal_name(int n)
{
    char name[32];
    std::snprintf(name, sizeof name, "megpal%02d.pal", n);
    return name;
}

// The two forms differ only after the name, which lets fail_write find the "ok" line and put the
// "error" line in its place.
std::string writing_line(int n, bool ok = true)
{
    return "Writing palette file " + pal_name(n) + (ok ? "...ok\n" : "...error!\n");
}

// The palette file for the 32 input bytes at offset, of which only
// `available` are there.
Bytes palette_file(const Bytes &input, std::size_t offset, std::size_t available)
{
    // Sixteen colours of three bytes. The offset passed in is at most the input's size, so with
    // nothing available the pointer stands at the end of the data and the reference must not read
    // through it.
    Bytes file(48);
    reference_palette(input.data() + offset, available, file.data());
    return file;
}

// The defaults describe a run that succeeds and says nothing on standard error; tests change just
// what differs. The files are the complete set the run may leave, as expect_run also compares
// their number.
struct Expected {
    std::string out;
    std::string err;
    int status = 0;
    std::map<std::string, Bytes> files;
};

// What a run on `input` must give, from the input's size alone: k whole
// palettes and r bytes over; the pass after the last whole palette writes
// what is left (perhaps nothing), and the pass after that sees the end.
// At most 128 passes.
Expected expected_for(const Bytes &input)
{
    Expected e;
    e.out = kBanner;
    // For 70 bytes k is 2 and r is 6: files 0 and 1 are whole, file 2 is made from 6 bytes after
    // the short-read message, and pass 3 prints only the end message.
    const std::size_t k = input.size() / 32;
    const std::size_t r = input.size() % 32;
    // The limit wins over the end message. With 32 * 127 bytes, pass 127 still writes the empty
    // remainder, but pass 128, which would report the end, does not take place.
    for (std::size_t cntr = 0; cntr < 128; ++cntr) {
        // This pass writes no file. An empty input reaches it at pass 1, after the short-read
        // message and a megpal00.pal made from no bytes.
        if (cntr == k + 1) {
            e.out += kEnd;
            break;
        }
        const int n = static_cast<int>(cntr);
        if (cntr < k) {
            e.files[pal_name(n)] = palette_file(input, 32 * cntr, 32);
        } else {
            // Also reached when r is 0: an input of exact palettes still gives one more file. The
            // short-read message stands before that file's own line.
            e.out += kShort;
            e.files[pal_name(n)] = palette_file(input, 32 * cntr, r);
        }
        e.out += writing_line(n);
    }
    return e;
}

// Pass input_name when the input lies in the same folder as a regular file, or it would be counted
// among the outputs.
void expect_run(const RunResult &run, const Expected &e, const std::string &dir, const std::string &input_name = "")
{
    EXPECT_EQ(run.out, e.out);
    EXPECT_EQ(run.err, e.err);
    EXPECT_EQ(run.status, e.status);
    auto files = regular_files(dir, input_name);
    // Equal counts, together with the check below that each expected name is there, rule out extra
    // files as well as missing ones.
    EXPECT_EQ(files.size(), e.files.size());
    for (const auto &[name, bytes] : e.files) {
        // The assertion leaves only this helper, not the calling test. It also keeps files[name]
        // from adding an empty entry for a missing name.
        ASSERT_TRUE(files.count(name)) << name << " missing";
        EXPECT_EQ(files[name], bytes) << name;
    }
}

// A run that stops because `name` cannot be opened.
Expected cannot_open(const std::string &name)
{
    // The file map stays empty, so a run that wrote a palette before finding out that its input
    // cannot be opened would not match.
    Expected e;
    e.out = std::string(kBanner) + "Can't open input file file " + name + ".\n";
    e.status = 1;
    return e;
}

// Palette n cannot be stored: its line ends in "error!", it leaves no file,
// and the run ends with status 1.
void fail_write(Expected &e, int n)
{
    // Works on a result of expected_for and needs the "ok" line to be there still, so call it once
    // for each n. The search text includes the start of the line, so megpal10.pal cannot match
    // inside megpal110.pal. The lines of the other palettes stay: the tool must go on after a
    // failure.
    const std::size_t at = e.out.find(writing_line(n));
    ASSERT_NE(at, std::string::npos) << pal_name(n);
    e.out.replace(at, writing_line(n).size(), writing_line(n, false));
    e.files.erase(pal_name(n));
    e.status = 1;
}

// The parameter is the input's size in bytes.
class CliInputSize : public ::testing::TestWithParam<std::size_t> {};

TEST_P(CliInputSize, FilesAndMessages)
{
    ScratchDir dir;
    const Bytes input = pattern_bytes(GetParam());
    write_bytes(dir.file("in.bin"), input);
    const RunResult run = run_program(zelvorin_binary(), {"in.bin"}, dir.path());
    expect_run(run, expected_for(input), dir.path(), "in.bin");
}

// Sizes on either side of a palette's edge and of the 128-pass limit. 32 * 126 is the largest
// exact multiple that still ends with the end message; from 32 * 127 on it is absent, and from 32
// * 128 on the short-read message is too, with the bytes beyond left out.
INSTANTIATE_TEST_SUITE_P(Boundaries, CliInputSize,
                         ::testing::Values(0, 1, 2, 31, 32, 33, 63, 64, 65, 32 * 126, 32 * 127 - 1, 32 * 127,
                                           32 * 127 + 1, 32 * 127 + 3, 32 * 127 + 30, 32 * 128 - 1, 32 * 128,
                                           32 * 128 + 1, 32 * 128 + 33, 32 * 1000));

// The whole text of a two-palette run, spelled out.
TEST(Cli, TwoPaletteRunPrintsExactly)
{
    // The text is written out rather than taken from expected_for, so a mistake in that helper
    // cannot hide here.
    ScratchDir dir;
    write_bytes(dir.file("two.bin"), Bytes(64, 0x0E));
    const RunResult run = run_program(zelvorin_binary(), {"two.bin"}, dir.path());
    EXPECT_EQ(run.out,
              "\nSega Megadrive palettes decoder\n"
              "-------------------------------\n"
              "Writing palette file megpal00.pal...ok\n"
              "Writing palette file megpal01.pal...ok\n"
              "Cannot read enought bytes for whole palette.\n"
              "Writing palette file megpal02.pal...ok\n"
              "End of input file reached.\n");
    EXPECT_EQ(run.status, 0);
    // 0E 0E: blue 7, green 0, red 7.
    Bytes full;
    // Level 7 is stored as 7 * 8 = 56, and sixteen such triples fill the 48 bytes.
    for (int i = 0; i < 16; ++i)
        full.insert(full.end(), {56, 0, 56});
    EXPECT_EQ(read_bytes(dir.file("megpal00.pal")), full);
    EXPECT_EQ(read_bytes(dir.file("megpal01.pal")), full);
    // The 64 input bytes end exactly after two palettes, so the third file is made from nothing
    // and is all zeros.
    EXPECT_EQ(read_bytes(dir.file("megpal02.pal")), Bytes(48, 0));
}

TEST(Cli, NoArgumentPrintsUsage)
{
    ScratchDir dir;
    const RunResult run = run_program(zelvorin_binary(), {}, dir.path());
    // The usage text is expected on standard output. Standard error keeps its empty default,
    // although the status is 1.
    Expected e;
    e.out = std::string(kBanner) +
            "Not enought parameters.\nUsage:\n  zelvorin <filename>\nInput: file name with extension\n"
            "Output: many files\n";
    e.status = 1;
    expect_run(run, e, dir.path());
}

TEST(Cli, MissingInputCannotBeOpened)
{
    ScratchDir dir;
    expect_run(run_program(zelvorin_binary(), {"nothere.bin"}, dir.path()), cannot_open("nothere.bin"), dir.path());
}

TEST(Cli, OnlyTheFirstArgumentCounts)
{
    ScratchDir dir;
    const Bytes input = pattern_bytes(40);
    write_bytes(dir.file("in.bin"), input);
    // The second name does not exist, so an attempt to open it would show as an error message and
    // status 1.
    const RunResult run = run_program(zelvorin_binary(), {"in.bin", "nothere.bin", "more"}, dir.path());
    expect_run(run, expected_for(input), dir.path(), "in.bin");
}

// A folder opens for reading but every read fails; going on would overwrite
// 128 files with zeros.
TEST(Cli, FolderAsInputIsAReadError)
{
    ScratchDir dir;
    ASSERT_EQ(mkdir(dir.file("indir").c_str(), 0755), 0);
    const RunResult run = run_program(zelvorin_binary(), {"indir"}, dir.path());
    Expected e;
    // Not the message of cannot_open: the folder was opened, and only the first read tells that it
    // holds no data.
    e.out = std::string(kBanner) + "Can't read input file indir.\n";
    e.status = 1;
    expect_run(run, e, dir.path());
}

TEST(Cli, OutputTakenByAFolderFailsThatFileOnly)
{
    ScratchDir dir;
    // 70 bytes give files 0, 1 and 2, so the folder blocks the middle one and file 2 shows that
    // the run went on.
    const Bytes input = pattern_bytes(70);
    write_bytes(dir.file("in.bin"), input);
    // A folder cannot be opened for writing, so this failure comes at the open, unlike the full
    // disk below.
    ASSERT_EQ(mkdir(dir.file("megpal01.pal").c_str(), 0755), 0);
    const RunResult run = run_program(zelvorin_binary(), {"in.bin"}, dir.path());

    Expected e = expected_for(input);
    fail_write(e, 1);
    expect_run(run, e, dir.path(), "in.bin");
}

TEST(Cli, OutputOnAFullDiskIsAnError)
{
    ScratchDir dir;
    const Bytes input = pattern_bytes(32);
    write_bytes(dir.file("in.bin"), input);
    // /dev/full opens normally and refuses the data with "no space left". With buffered output the
    // error may show only at the flush or close, so the tool has to check those as well.
    ASSERT_EQ(symlink("/dev/full", dir.file("megpal00.pal").c_str()), 0);
    const RunResult run = run_program(zelvorin_binary(), {"in.bin"}, dir.path());

    Expected e = expected_for(input);
    fail_write(e, 0);
    expect_run(run, e, dir.path(), "in.bin");
    char target[64] = {};
    // readlink adds no terminator; the zeroed array, with one byte held back, supplies it. The
    // link must still point to the device: the tool may neither remove it nor put a file in its
    // place.
    ASSERT_GT(readlink(dir.file("megpal00.pal").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "/dev/full");
}

TEST(Cli, EndlessInputStopsAfter128Palettes)
{
    ScratchDir dir;
    const RunResult run = run_program(zelvorin_binary(), {"/dev/zero"}, dir.path());
    // 4096 zero bytes stand for the endless input, since 128 passes of 32 bytes take no more. With
    // that size expected_for adds neither the short-read nor the end message.
    Expected e = expected_for(Bytes(32 * 128, 0));
    expect_run(run, e, dir.path());
    EXPECT_EQ(run.out.find(kEnd), std::string::npos);
}

TEST(Cli, LongerExistingPaletteFileIsOverwritten)
{
    ScratchDir dir;
    const Bytes input = pattern_bytes(32);
    write_bytes(dir.file("in.bin"), input);
    // Longer than the 48 bytes to be written: without truncation, 152 old bytes of 0xFF would stay
    // at the end. The second old file is the one that gets the empty remainder.
    write_bytes(dir.file("megpal00.pal"), Bytes(200, 0xFF));
    write_bytes(dir.file("megpal01.pal"), Bytes(200, 0xFF));
    const RunResult run = run_program(zelvorin_binary(), {"in.bin"}, dir.path());
    expect_run(run, expected_for(input), dir.path(), "in.bin");
}

// --- Standard output that cannot take the messages ------------------------

struct LostMessagesCase {
    // The path matters only with Stdout::Path and is empty for the others. The reason is the
    // system's error text, as it must appear in the tool's message.
    Stdout where;
    const char *path;
    const char *reason;
};

// GoogleTest finds this by the argument's type, so it has to stay in the type's namespace. Without
// it, failures would show the case as raw bytes.
void PrintTo(const LostMessagesCase &c, std::ostream *os) { *os << c.reason; }

class CliLostMessages : public ::testing::TestWithParam<LostMessagesCase> {};

// Every file is stored all the same; standard error and the status tell.
TEST_P(CliLostMessages, EveryFileIsStoredAndTheLossIsReported)
{
    const LostMessagesCase c = GetParam();
    // 40 bytes give a handful of lines. 4096 bytes give 128 lines of 39 or 40 characters, about
    // 5000 in all and more than a 4096-byte buffer holds, so a write can fail in the middle of the
    // run and not just at its end.
    for (const std::size_t size : {std::size_t{40}, std::size_t{32 * 128}}) {
        SCOPED_TRACE(size);
        ScratchDir dir;
        const Bytes input = pattern_bytes(size);
        write_bytes(dir.file("in.bin"), input);
        const RunResult run = run_program_stdout(zelvorin_binary(), {"in.bin"}, dir.path(), c.where, c.path);

        Expected e = expected_for(input);
        // Nothing can be collected from such an output. The expected files stay as they are, so
        // losing the messages must not stop the palettes.
        e.out = "";
        e.err = std::string("zelvorin: cannot write the messages: ") + c.reason + "\n";
        e.status = 1;
        expect_run(run, e, dir.path(), "in.bin");
    }
}

// The broken pipe case also demands a normal exit with status 1 and a message, which a process
// killed by SIGPIPE could not give.
INSTANTIATE_TEST_SUITE_P(Outputs, CliLostMessages,
                         ::testing::Values(LostMessagesCase{Stdout::Path, "/dev/full", "No space left on device"},
                                           LostMessagesCase{Stdout::Closed, "", "Bad file descriptor"},
                                           LostMessagesCase{Stdout::BrokenPipe, "", "Broken pipe"}));

// A usage error keeps its status; the lost usage text is reported too.
TEST(CliLostMessages, UsageOnAFullDisk)
{
    ScratchDir dir;
    const RunResult run = run_program_stdout(zelvorin_binary(), {}, dir.path(), Stdout::Path, "/dev/full");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "zelvorin: cannot write the messages: No space left on device\n");
    EXPECT_TRUE(regular_files(dir.path()).empty());
}

// On a terminal each line leaves as it is written: the banner shows while
// the input is still open, long before the run ends.
TEST(CliTerminal, LinesAppearAsTheRunGoes)
{
    ScratchDir dir;
    // The tool has to see a terminal, not a pipe, as its standard output. O_NOCTTY keeps it from
    // becoming the test's controlling terminal, and the other side can be opened only after
    // grantpt and unlockpt.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string terminal = ptsname(master);
    // The tool's input. While the writing end is open and nothing has been written, its first read
    // blocks, which holds the run just after the banner.
    int feed[2];
    ASSERT_EQ(pipe(feed), 0);
    const std::string program = zelvorin_binary();

    // Empties the parent's stdio buffers, so the child starts without a copy of pending output.
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child leaves by _exit, even on failure, so that it runs none of the parent's exit
        // handlers or destructors; ScratchDir's stays with the parent. Status 127 then fails the
        // exit check at the end.
        const int slave = open(terminal.c_str(), O_RDWR | O_NOCTTY);
        termios raw {};
        // Raw, so that the terminal adds no CR before each LF.
        if (slave < 0 || tcgetattr(slave, &raw) != 0)
            _exit(127);
        cfmakeraw(&raw);
        if (tcsetattr(slave, TCSANOW, &raw) != 0 || dup2(feed[0], 0) < 0 || dup2(slave, 1) < 0 ||
            chdir(dir.path().c_str()) != 0)
            _exit(127);
        // Needed for the end of input: if the child kept its copy of the writing end, the pipe
        // would stay open after the parent's close and the tool would wait forever.
        close(feed[1]);
        close(master);
        execl(program.c_str(), program.c_str(), "/dev/stdin", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(feed[0]);

    // Everything the terminal shows within `seconds`, or until `until` shows.
    std::string shown;
    // The text gathers in `shown` over both calls, so the last comparison sees the whole output.
    // The time limit applies to each wait for more output.
    const auto read_terminal = [&](const std::string &until, int seconds) {
        pollfd p{master, POLLIN, 0};
        while (shown.find(until) == std::string::npos && poll(&p, 1, seconds * 1000) > 0) {
            char chunk[512];
            const ssize_t n = read(master, chunk, sizeof chunk);
            // On Linux, reading the master after the other side is closed fails with an error
            // instead of returning 0, so both end the loop.
            if (n <= 0)
                break;
            shown.append(chunk, static_cast<std::size_t>(n));
        }
    };
    read_terminal(kBanner, 20);
    // An exact comparison: no palette line may show before any input has arrived.
    EXPECT_EQ(shown, kBanner) << "the banner did not show while the input was open";

    const Bytes input = pattern_bytes(40);
    // 40 bytes fit in a pipe's buffer, so this write cannot block. They give one whole palette and
    // one made from 8 bytes.
    EXPECT_EQ(write(feed[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(feed[1]);
    read_terminal(kEnd, 20);
    int wstatus = 0;
    // The master is closed only after the child has ended; closing it earlier would hang up the
    // terminal while the tool might still be writing.
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    close(master);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
    EXPECT_EQ(shown, expected_for(input).out);
}

// --- An input that is one of the outputs ------------------------------------

enum class Reach { ByName, BySymlink, ByHardLink };

struct SelfInputCase {
    Reach reach;
    std::size_t size;
};

void PrintTo(const SelfInputCase &c, std::ostream *os)
{
    // Indexed by the enumerator's value, so the order must follow Reach.
    const char *how[] = {"by name", "by symbolic link", "by hard link"};
    *os << how[static_cast<int>(c.reach)] << ", " << c.size << " bytes";
}

class CliSelfInput : public ::testing::TestWithParam<SelfInputCase> {};

// The run must give what a run on a copy gives, although its first file
// truncates its own input.
TEST_P(CliSelfInput, GivesWhatACopyGives)
{
    const SelfInputCase c = GetParam();
    ScratchDir dir;
    const Bytes input = pattern_bytes(c.size);
    // The input lies where the first output goes, so creating megpal00.pal destroys the data that
    // later palettes are made from, unless it was read before.
    write_bytes(dir.file("megpal00.pal"), input);
    std::string name = "megpal00.pal";
    if (c.reach == Reach::BySymlink) {
        name = "in.lnk";
        // The relative target is resolved from the link's own folder, which here is the scratch
        // folder.
        ASSERT_EQ(symlink("megpal00.pal", dir.file(name).c_str()), 0);
    } else if (c.reach == Reach::ByHardLink) {
        name = "in.bin";
        ASSERT_EQ(link(dir.file("megpal00.pal").c_str(), dir.file(name).c_str()), 0);
    }
    // A link shows the new megpal00.pal under a second name, so that name is left out of the
    // listing.
    const RunResult run = run_program(zelvorin_binary(), {name}, dir.path());
    // By name, the input is the first output and is compared as one.
    expect_run(run, expected_for(input), dir.path(), c.reach == Reach::ByName ? "" : name);
}

// 40 bytes can be taken in by a single small read. 5000 exceed the 4096 that 128 palettes use, so
// the input must survive through all 128 files, whichever way it is reached.
INSTANTIATE_TEST_SUITE_P(Reaches, CliSelfInput,
                         ::testing::Values(SelfInputCase{Reach::ByName, 40}, SelfInputCase{Reach::ByName, 5000},
                                           SelfInputCase{Reach::BySymlink, 40}, SelfInputCase{Reach::BySymlink, 5000},
                                           SelfInputCase{Reach::ByHardLink, 40},
                                           SelfInputCase{Reach::ByHardLink, 5000}));

// --- Hostile inputs ---------------------------------------------------------

// Bytes that read() returned on the descriptor that opened `name`, from an
// strace log of openat, read and close.
std::size_t bytes_read_from(const std::string &trace, const std::string &name)
{
    // Follows one descriptor at a time: an openat of the name starts the count, the matching close
    // ends it. A later openat of the same name adds to the same total.
    std::ifstream log(trace);
    // Takes what follows the last "= ", so a line ending in ") = 4096" gives "4096".
    const auto result = [](const std::string &line) { return line.substr(line.find_last_of('=') + 2); };
    std::string fd;
    std::size_t total = 0;
    std::string line;
    while (std::getline(log, line)) {
        // The quotes make the whole name match, so it must be given exactly as the traced program
        // opens it.
        if (fd.empty() && line.rfind("openat(", 0) == 0 && line.find("\"" + name + "\"") != std::string::npos) {
            // Kept as text because it is only compared with other lines. The comma after it below
            // keeps descriptor 3 from matching 30.
            fd = result(line);
        } else if (!fd.empty() && line.rfind("read(" + fd + ",", 0) == 0) {
            total += std::stoul(result(line));
        } else if (!fd.empty() && line.rfind("close(" + fd + ")", 0) == 0) {
            // The kernel hands out closed numbers again, so later reads on this one may belong to
            // another file.
            fd.clear();
        }
    }
    return total;
}

// 128 palettes take 4 KiB; the rest of a 1 GiB input must never be read.
TEST(CliHostile, HugeSparseInputIsReadNoFurtherThanNeeded)
{
    ScratchDir dir;
    const std::string big = dir.file("big.bin");
    std::FILE *fp = std::fopen(big.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    // Only sets the length, so a file of 1 GiB is made without writing its data; it reads as
    // zeros, like the 4096 bytes below.
    ASSERT_EQ(ftruncate(fileno(fp), off_t{1} << 30), 0);
    std::fclose(fp);

    const Expected e = expected_for(Bytes(32 * 128, 0));
    expect_run(run_program(zelvorin_binary(), {"big.bin"}, dir.path()), e, dir.path(), "big.bin");

    const std::string strace = find_program("strace");
    REQUIRE_HELPER(!strace.empty(), "strace (Debian's strace), to count the bytes read,");
    ScratchDir trace_dir;
    const std::string trace = trace_dir.file("trace");
    // LeakSanitizer cannot run under a tracer.
    const RunResult traced = run_program(strace, {"-o", trace, "-e", "trace=openat,read,close", "-E",
                                                  "ASAN_OPTIONS=detect_leaks=0", zelvorin_binary(), "big.bin"},
                                         dir.path());
    EXPECT_EQ(traced.out, e.out);
    EXPECT_EQ(traced.status, 0);
    const std::size_t read = bytes_read_from(trace, "big.bin");
    // 4096 bytes are the least that 128 palettes need, and this bound also catches a trace in
    // which no read was recognised. The upper bound leaves room for one more block of 4096 read
    // ahead.
    EXPECT_GE(read, 32U * 128U);
    EXPECT_LE(read, 8192U);
}

TEST(CliHostile, PipeAsInput)
{
    // Nothing, one palette and 13 bytes, three exact palettes, and two palettes more than the
    // limit, where the tool stops with data still in the pipe.
    for (const std::size_t size : {std::size_t{0}, std::size_t{45}, std::size_t{96}, std::size_t{32 * 130}}) {
        ScratchDir dir;
        const Bytes input = pattern_bytes(size);
        SCOPED_TRACE(size);
        expect_run(run_program_piped(zelvorin_binary(), {"/dev/stdin"}, dir.path(), input), expected_for(input),
                   dir.path());
    }
}

TEST(CliHostile, NameWithPrintfDirectivesIsPrintedAsItStands)
{
    ScratchDir dir;
    // Used as a format, %s and %n would touch memory through arguments that were not passed. The
    // name is tried first in the error message, then as a file that exists.
    const std::string name = "%s%n%x%%.bin";
    expect_run(run_program(zelvorin_binary(), {name}, dir.path()), cannot_open(name), dir.path());

    const Bytes input = pattern_bytes(50);
    write_bytes(dir.file(name), input);
    expect_run(run_program(zelvorin_binary(), {name}, dir.path()), expected_for(input), dir.path(), name);
}

// A cut name could open another file; the name is used whole.
TEST(CliHostile, LongNameThroughNestedFoldersIsUsedWhole)
{
    ScratchDir dir;
    std::string relative;
    // Each folder name is 200 letters plus the length so far, well under the usual limit of 255
    // for one name. Lengths run 202, 406, 610 and so on up to 3888, which leaves 112 characters
    // for the file name.
    while (relative.size() < 3700) {
        relative += std::string(200, 'd') + std::to_string(relative.size()) + "/";
        ASSERT_EQ(mkdir(dir.file(relative).c_str(), 0755), 0);
    }
    const std::string name = relative + std::string(4000 - relative.size() - 4, 'n') + ".bin";
    ASSERT_EQ(name.size(), 4000U);

    const Bytes input = pattern_bytes(40);
    write_bytes(dir.file(name), input);
    // The same name cut at 254 characters names a file too: it must not be read.
    const std::string cut = name.substr(0, 254);
    // The first folder and its slash take 202 characters, so the cut leaves 52 letters of the
    // second folder's name. That makes the file below, in the first folder, carry exactly the cut
    // name.
    ASSERT_EQ(cut.back(), 'd');
    write_bytes(dir.file(cut.substr(0, cut.rfind('/') + 1) + std::string(254 - cut.rfind('/') - 1, 'd')),
                pattern_bytes(7));

    const std::string missing = relative + std::string(4000 - relative.size() - 4, 'm') + ".bin";
    // This run comes first because it must leave no palettes; after the next one the folder holds
    // some.
    expect_run(run_program(zelvorin_binary(), {missing}, dir.path()), cannot_open(missing), dir.path());

    expect_run(run_program(zelvorin_binary(), {name}, dir.path()), expected_for(input), dir.path());
}

TEST(CliHostile, EverySecondOutputTakenByAFolder)
{
    ScratchDir dir;
    const Bytes input = pattern_bytes(32 * 128);
    write_bytes(dir.file("in.bin"), input);
    // The expectation is changed step by step: 64 odd palettes lose their files, and the 64 even
    // ones must still be stored.
    Expected e = expected_for(input);
    for (int n = 1; n < 128; n += 2) {
        ASSERT_EQ(mkdir(dir.file(pal_name(n)).c_str(), 0755), 0);
        fail_write(e, n);
    }
    expect_run(run_program(zelvorin_binary(), {"in.bin"}, dir.path()), e, dir.path(), "in.bin");
    for (int n = 1; n < 128; n += 2)
        EXPECT_TRUE(regular_files(dir.file(pal_name(n))).empty()) << pal_name(n);
}

} // namespace
