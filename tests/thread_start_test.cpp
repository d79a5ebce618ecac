// palfind and palfit where their threads cannot all start: the work goes on
// with the threads there are, to the same output as on one thread.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "png_chunks.h"
#include "test_support.h"

namespace {

// No thread of 8 starts; one does, and the next fails; three do.
constexpr rlim_t TASK_LIMITS[] = {1, 2, 4};

// `program` run in cwd as a user with no other process, allowed `tasks`
// tasks: it can start tasks - 1 threads. A limit on tasks binds no root process, hence the
// user; one of its own for each run, so that runs side by side do not count
// against each other. Status -1 when a signal ended it.
RunResult run_with_tasks(rlim_t tasks, const std::string &program, const std::vector<std::string> &args,
                         const std::string &cwd, const std::string &stdin_path = "/dev/null")
{
    const auto user = static_cast<uid_t>(40000 + getpid() % 20000);
    // A copy in cwd, which the user can reach wherever the build folder lies
    // (a folder of mode 0700 above it shuts the user out of the original).
    const std::string copy = cwd + "/" + program.substr(program.find_last_of('/') + 1);
    if (access(copy.c_str(), X_OK) != 0) {
        write_bytes(copy, read_bytes(program));
        if (chmod(copy.c_str(), 0755) != 0)
            return RunResult{CHILD_SETUP_FAILED, "", "cannot make " + copy + " executable"};
    }
    return run_prepared(
        copy, args, cwd,
        [&]() {
            const struct rlimit no_core {0, 0};
            const struct rlimit few_tasks {tasks, tasks};
            return setrlimit(RLIMIT_CORE, &no_core) == 0 && setgroups(0, nullptr) == 0 && setgid(user) == 0 &&
                   setuid(user) == 0 && setrlimit(RLIMIT_NPROC, &few_tasks) == 0;
        },
        stdin_path);
}

// A folder the unprivileged user can read and write.
void open_to_all(const ScratchDir &dir) { ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0); }

void write_text(const std::string &path, const std::string &text) { write_bytes(path, Bytes(text.begin(), text.end())); }

// An RGBA PNG of a gradient with more colours than four palettes hold, so
// that palfit chooses its palettes on every thread it has.
Bytes gradient_png(std::uint32_t width, std::uint32_t height)
{
    std::string rgba;
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            rgba += std::string{static_cast<char>(x * 4), static_cast<char>(y * 4), static_cast<char>((x + y) * 2),
                                static_cast<char>(255)};
    const std::string file = rgba_png(width, height, rgba);
    return Bytes(file.begin(), file.end());
}

class NoThreadStarts : public ::testing::Test {
protected:
    void SetUp() override
    {
#ifdef UNDER_ADDRESS_SANITIZER
        GTEST_SKIP() << "LeakSanitizer cannot check for leaks where no task can start";
#endif
        if (geteuid() != 0)
            GTEST_SKIP() << "a limit on tasks binds a user with no other process: running as one needs root";
        open_to_all(dir);
    }
    ScratchDir dir;
};

// A ROM read by name in parts, and the same ROM from a pipe on standard
// input in chunks: on 8 threads of which few or none start, the hits of one thread.
TEST_F(NoThreadStarts, PalfindGivesTheHitsOfOneThread)
{
    const std::string palette("\x00\x02\x02\x22\x04\x44\x06\x66\x08\x88\x0A\xAA\x0C\xCC\x0E\xEE"
                              "\x00\x2E\x02\x4C\x04\x6A\x06\x88\x08\xA6\x0A\xC4\x0C\xE2\x0E\x02",
                              32);
    std::string rom = random_bytes(6U << 20, 31);
    rom.replace(0x1FFFF0, 32, palette);  // across a part's edge
    rom.replace(rom.size() - 32, 32, palette);
    write_text(dir.file("rom.bin"), rom);
    write_text(dir.file("pals.bin"), palette);
    const RunResult one = run_program(PALFIND_BINARY, {"--threads=1", "rom.bin", "pals.bin"}, dir.path());
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_NE(one.out.find("0x1FFFF0"), std::string::npos) << one.out;
    ASSERT_EQ(mkfifo(dir.file("rom.fifo").c_str(), 0666), 0);
    for (const rlim_t tasks : TASK_LIMITS)
        for (const char *input : {"rom.bin", "rom.fifo"}) {
            const bool piped = std::string(input) == "rom.fifo";
            // A pipe is fed by a process of its own, not counted in the user's tasks.
            const pid_t feeder = piped ? fork() : 0;
            if (piped && feeder == 0) {
                const int fd = open(dir.file("rom.fifo").c_str(), O_WRONLY);
                for (std::size_t at = 0; fd >= 0 && at < rom.size();) {
                    const ssize_t put = write(fd, rom.data() + at, rom.size() - at);
                    if (put <= 0)
                        break;
                    at += static_cast<std::size_t>(put);
                }
                _exit(0);
            }
            ASSERT_GE(feeder, 0);
            const RunResult r = run_with_tasks(tasks, PALFIND_BINARY, {"--threads=8", piped ? "-" : input, "pals.bin"},
                                               dir.path(), dir.file(input));
            if (piped)
                waitpid(feeder, nullptr, 0);
            const std::string where = std::string(input) + " in " + std::to_string(tasks) + " tasks: ";
            ASSERT_NE(r.status, CHILD_SETUP_FAILED) << "could not run palfind as an unprivileged user";
            EXPECT_EQ(r.status, 0) << where << r.err;
            EXPECT_EQ(r.err, "") << where;
            EXPECT_EQ(r.out, one.out) << where;
        }
}

// Palettes chosen for the least difference on 8 threads of which few or
// none start: the same picture, bytes and report, as on one thread.
TEST_F(NoThreadStarts, PalfitWritesThePictureOfOneThread)
{
    write_bytes(dir.file("in.png"), gradient_png(64, 64));
    const RunResult one = run_program(PALFIT_BINARY, {"--threads=1", "in.png", "one.png"}, dir.path());
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_NE(one.out.find("least error"), std::string::npos) << one.out;
    for (const rlim_t tasks : TASK_LIMITS) {
        const RunResult r = run_with_tasks(tasks, PALFIT_BINARY, {"--threads=8", "in.png", "eight.png"}, dir.path());
        const std::string where = "in " + std::to_string(tasks) + " tasks: ";
        ASSERT_NE(r.status, CHILD_SETUP_FAILED) << "could not run palfit as an unprivileged user";
        EXPECT_EQ(r.status, 0) << where << r.err;
        EXPECT_EQ(r.err, one.err) << where;
        EXPECT_EQ(r.out, one.out) << where;
        const bool written = access(dir.file("eight.png").c_str(), F_OK) == 0;
        EXPECT_TRUE(written && read_bytes(dir.file("eight.png")) == read_bytes(dir.file("one.png"))) << where;
        std::remove(dir.file("eight.png").c_str());
    }
}

}  // namespace
