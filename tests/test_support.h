// Scratch folders, whole-file reads and runs of the built tool for the tests.
#ifndef TEST_SUPPORT_H
#define TEST_SUPPORT_H

#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

// A fresh folder under the system's temporary folder, removed with all it
// holds when the object goes.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// An anonymous read-write binary stream, gone when closed. On Windows the C
// library's tmpfile() names its files in one shared place with a counter of
// its own, so test processes run side by side take each other's names.
std::FILE *scratch_stream();

// A new folder; 0 on success, as mkdir gives.
int make_folder(const std::string &path);

Bytes read_bytes(const std::string &path);
void write_bytes(const std::string &path, const Bytes &bytes);

// Every regular file directly in dir but `ignore`, by name, with its contents.
std::map<std::string, Bytes> regular_files(const std::string &dir, const std::string &ignore = "");

// The names of the temporary files (".tmp-...") the companions left in dir.
std::vector<std::string> temporaries_in(const std::string &dir);

struct RunResult {
    int status = -1;   // exit status, or -1 when the process did not exit normally
    std::string out;   // its whole standard output
    std::string err;   // its whole standard error
};

// Runs the program with args in cwd, with no standard input unless
// stdin_path is given.
RunResult run_program(const std::string &program, const std::vector<std::string> &args,
                      const std::string &cwd, const std::string &stdin_path = "/dev/null");

// The same with standard input from a pipe that is fed `input`, then closed.
RunResult run_program_piped(const std::string &program, const std::vector<std::string> &args,
                            const std::string &cwd, const Bytes &input);

// Where standard output goes when it is not captured.
enum class Stdout { Closed, BrokenPipe, Path };

// The same with standard output closed, a pipe whose reader has gone, or
// the file `path` (such as /dev/full); out is then empty.
RunResult run_program_stdout(const std::string &program, const std::vector<std::string> &args,
                             const std::string &cwd, Stdout where, const std::string &path = "");

// A run with its process set up as a test of the doors needs.
struct ChildSetup {
    std::string stdin_path = "/dev/null";
    std::string append_path;          // standard output appended to this file, when set
    bool stdout_closed = false;
    bool stdin_closed = false;
    long long file_size_limit = -1;   // bytes, when 0 or more (ulimit -f)
    // A mount namespace of its own with a /dev of its own: full, null and
    // zero bound from the machine's, and the fd links. A program that
    // wrongly replaced a name there could not touch the machine's devices.
    bool private_dev = false;
};

RunResult run_program_with(const std::string &program, const std::vector<std::string> &args,
                           const std::string &cwd, const ChildSetup &setup);

// "" when run_program_with can give a private /dev here; else why not.
std::string private_dev_unavailable();

#ifndef _WIN32
// The status a run_prepared child gives when `prepare` failed.
constexpr int CHILD_SETUP_FAILED = 126;

// Runs the program in cwd with its output and errors to files, read back
// whole once it ends; `prepare` runs in the child before the program
// starts (limits, a user of its own) and returns false where it cannot.
// Status -1 when a signal ended it. POSIX only: it forks.
RunResult run_prepared(const std::string &program, const std::vector<std::string> &args, const std::string &cwd,
                       const std::function<bool()> &prepare, const std::string &stdin_path = "/dev/null");
#endif

// Set in the sanitizer build: AddressSanitizer reserves terabytes of address
// space, so no limit on it can be set, and LeakSanitizer starts a task of its
// own at exit, which a limit on tasks stops.
#if defined(__SANITIZE_ADDRESS__)
#define UNDER_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_ADDRESS_SANITIZER 1
#endif
#endif

#define REQUIRE_PRIVATE_DEV()                                                                                    \
    do {                                                                                                         \
        const std::string why_not = private_dev_unavailable();                                                   \
        if (!why_not.empty())                                                                                    \
            GTEST_SKIP() << "needs a private /dev: " << why_not;                                                 \
    } while (false)

// The full path of a program on PATH, or "" when there is none.
std::string find_program(const std::string &name);

// CI=true: a missing helper program is a failure there, not a skip.
bool running_in_ci();

// In a test or its SetUp: the helper `what` (a program, named with its
// Debian package) must be at hand.
#define REQUIRE_HELPER(found, what)                                                                              \
    do {                                                                                                         \
        if (!(found)) {                                                                                          \
            if (running_in_ci())                                                                                 \
                FAIL() << (what) << " is needed in CI";                                                          \
            GTEST_SKIP() << (what) << " is not installed";                                                       \
        }                                                                                                        \
    } while (false)

// The tool as built, with its path given by the build.
inline std::string zelvorin_binary() { return ZELVORIN_BINARY; }

// Bytes from a seeded generator, the same on every run and machine.
inline std::string random_bytes(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char &c : bytes)
        c = static_cast<char>(random() & 0xFF);
    return bytes;
}

// A picture as red, green, blue bytes, top row first.
struct Picture {
    int width = 0, height = 0;
    Bytes rgb;  // empty when it could not be decoded
    const unsigned char *at(int x, int y) const
    {
        return rgb.data() + 3 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                                 static_cast<std::size_t>(x));
    }
};

// A BMP file decoded by netpbm's bmptopnm, which must be on PATH.
Picture decode_bmp(const std::string &path);
// The same for a PNG, through netpbm's pngtopnm.
Picture decode_png(const std::string &path);

// Bytes that go through every value of a word's fields.
Bytes pattern_bytes(std::size_t count);

#endif
