// Runs of programs for the end-to-end tests: POSIX only (fork, pipes).
#include "test_support.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace {

// Runs argv in cwd with standard input from stdin_fd and standard output to
// out_fd (a capture file when it is kCapture, closed when it is kClosed);
// the caller may feed the input after the start. Standard error is captured.
constexpr int kCapture = -2;
constexpr int kClosed = -1;
// The exit status by which the child tells spawn that its private /dev could not be made. A
// program run with private_dev that exits with 125 itself is taken for the same failure.
constexpr int kNoPrivateDev = 125;

// In a child: a /dev of its own, staged in `stage` and moved over /dev.
bool make_private_dev(const std::string &stage)
{
    // The new namespace confines the mounts to this child. Marking the tree private has to come
    // next and before any mount, because shared mounts would pass the changes on to the rest of
    // the system. Both calls need privileges.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    // The directory must not exist yet, as mkdir fails on one that does.
    if (mkdir(stage.c_str(), 0755) != 0 || mount("tmpfs", stage.c_str(), "tmpfs", 0, "mode=755") != 0)
        return false;
    // Each device is bound over an empty file, since a bind mount needs an existing target. This
    // has to be done while the old /dev is still in view, as the devices are taken from it.
    for (const char *device : {"full", "null", "zero"}) {
        const std::string node = stage + "/" + device;
        const int fd = open(node.c_str(), O_WRONLY | O_CREAT, 0666);
        if (fd < 0 || close(fd) != 0 ||
            mount((std::string("/dev/") + device).c_str(), node.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return false;
    }
    const char *const links[][2] = {{"fd", "/proc/self/fd"},
                                    {"stdin", "/proc/self/fd/0"},
                                    {"stdout", "/proc/self/fd/1"},
                                    {"stderr", "/proc/self/fd/2"}};
    // The links go through /proc/self, so each process that opens them reaches its own
    // descriptors.
    for (const auto &link : links) {
        if (symlink(link[1], (stage + "/" + link[0]).c_str()) != 0)
            return false;
    }
    // The last step, because it covers the old /dev. Moving the mount puts the finished directory
    // in place at once.
    return mount(stage.c_str(), "/dev", nullptr, MS_MOVE, nullptr) == 0;
}

// Takes over stdin_fd, feed_fd and out_fd: the parent closes its copies of those that are open
// before it waits. The feed is written only when feed_fd is not negative.
RunResult spawn(const std::string &program, const std::vector<std::string> &args, const std::string &cwd,
                int stdin_fd, int feed_fd, const Bytes &feed, int out_fd = kCapture,
                const ChildSetup &setup = ChildSetup())
{
    // Must live until the end of the function, as the captured output is read back from it after
    // the child has gone.
    ScratchDir capture;
    const std::string out_path = capture.file("stdout");
    const std::string err_path = capture.file("stderr");

    std::vector<std::string> argv_strings;
    argv_strings.push_back(program);
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // The pointers refer into argv_strings, so that vector has to be complete first: growing it
    // later could move the strings. execv also needs the null entry added at the end.
    for (std::string &arg : argv_strings)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    // Output still buffered in the parent would otherwise be copied into the child by the fork.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    // The child leaves this block only through execv or _exit. A return or an exception would run
    // the rest of the tests a second time, and _exit skips the destructors and exit handlers that
    // belong to the parent.
    if (pid == 0) {
        // Comes before append_path is opened, so a path under /dev given there is looked up in the
        // private one.
        if (setup.private_dev && !make_private_dev(capture.file("dev")))
            _exit(kNoPrivateDev);
        // A negative limit means none, while zero is a real limit. It holds for every regular file
        // the program writes, the captured output included. A write past it raises a signal that
        // ends the program unless handled, and the parent then sees status -1.
        if (setup.file_size_limit >= 0) {
            const rlimit limit{static_cast<rlim_t>(setup.file_size_limit), static_cast<rlim_t>(setup.file_size_limit)};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                _exit(127);
        }
        // This changes only the child's copy of out_fd. The parent still has kCapture, which is
        // why it tests append_path again before reading the capture file.
        if (!setup.append_path.empty())
            out_fd = open(setup.append_path.c_str(), O_WRONLY | O_APPEND);
        // Capturing in a file and not a pipe means the program cannot block on a full output while
        // the parent is still busy feeding its input.
        const int out = out_fd == kCapture ? open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644) : out_fd;
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // If the child kept the writing end of its own input pipe, it would wait for an end of
        // file that could not come.
        if (feed_fd >= 0)
            close(feed_fd);
        // The directory changes only after the capture files are open, and from here a relative
        // program path is resolved against cwd.
        if (stdin_fd < 0 || err < 0 || dup2(stdin_fd, 0) < 0 || chdir(cwd.c_str()) != 0)
            _exit(127);
        if (out_fd == kClosed ? close(1) != 0 : (out < 0 || dup2(out, 1) < 0))
            _exit(127);
        if (dup2(err, 2) < 0)
            _exit(127);
        if (setup.stdin_closed)
            close(0);
        // execv returns only on failure and does not search PATH, so the program must come as a
        // path. Status 127 then marks a run that did not start.
        execv(argv[0], argv.data());
        _exit(127);
    }
    // Done before the feeding: while the parent held the reading end, a write to a program that
    // had stopped reading could block for good instead of failing.
    close(stdin_fd);
    if (out_fd >= 0)
        close(out_fd);
    if (feed_fd >= 0) {
        // The tool may stop reading early; a closed pipe is no failure here.
        void (*old)(int) = signal(SIGPIPE, SIG_IGN);
        std::size_t done = 0;
        // A pipe may take only part of the data at once, so the loop goes on from what was
        // written. An interrupted write is tried again; other errors end the feeding without
        // failing the run.
        while (done < feed.size()) {
            const ssize_t n = write(feed_fd, feed.data() + done, feed.size() - done);
            if (n <= 0 && errno != EINTR)
                break;
            if (n > 0)
                done += static_cast<std::size_t>(n);
        }
        // Closing gives the program its end of input. It has to come before waitpid, or a program
        // that reads to the end and the parent would wait for each other.
        close(feed_fd);
        signal(SIGPIPE, old);
    }
    int wstatus = 0;
    // A signal to the parent may interrupt the wait, which is then taken up again; any other error
    // is thrown.
    while (waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR)
            throw std::runtime_error("waitpid failed");
    }
    RunResult result;
    // A program ended by a signal has no exit status and gives -1, which no normal exit can give.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    if (setup.private_dev && result.status == kNoPrivateDev)
        throw std::runtime_error("no private /dev for the run");
    // Read only when the child wrote the capture file. With output closed, piped or sent to
    // another path, result.out stays empty.
    if (out_fd == kCapture && setup.append_path.empty()) {
        const Bytes out = read_bytes(out_path);
        result.out.assign(out.begin(), out.end());
    }
    const Bytes err = read_bytes(err_path);
    result.err.assign(err.begin(), err.end());
    return result;
}

// Failing in the parent, before any fork, gives a message with the path, where a failure in the
// child would show only as status 127.
int open_or_throw(const std::string &path, int flags)
{
    const int fd = open(path.c_str(), flags);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path);
    return fd;
}

} // namespace

RunResult run_program(const std::string &program, const std::vector<std::string> &args,
                      const std::string &cwd, const std::string &stdin_path)
{
    return spawn(program, args, cwd, open_or_throw(stdin_path, O_RDONLY), -1, {});
}

RunResult run_program_piped(const std::string &program, const std::vector<std::string> &args,
                            const std::string &cwd, const Bytes &input)
{
    int fds[2];
    if (pipe(fds) != 0)
        throw std::runtime_error("pipe failed");
    // spawn closes both ends, the writing one once the input is delivered or refused.
    return spawn(program, args, cwd, fds[0], fds[1], input);
}

RunResult run_program_stdout(const std::string &program, const std::vector<std::string> &args,
                             const std::string &cwd, Stdout where, const std::string &path)
{
    const int in = open_or_throw("/dev/null", O_RDONLY);
    if (where == Stdout::Closed)
        return spawn(program, args, cwd, in, -1, {}, kClosed);
    if (where == Stdout::Path)
        return spawn(program, args, cwd, in, -1, {}, open_or_throw(path, O_WRONLY));
    int fds[2];
    if (pipe(fds) != 0)
        throw std::runtime_error("pipe failed");
    // Closed before the fork, so nobody holds the reading end. The program's first write then
    // fails as a broken pipe, or the signal for it ends the program with status -1.
    close(fds[0]);
    return spawn(program, args, cwd, in, -1, {}, fds[1]);
}

RunResult run_program_with(const std::string &program, const std::vector<std::string> &args,
                           const std::string &cwd, const ChildSetup &setup)
{
    const int in = open_or_throw(setup.stdin_path, O_RDONLY);
    // Output is closed or captured here, but an append_path in the setup takes its place inside
    // the child.
    return spawn(program, args, cwd, in, -1, {}, setup.stdout_closed ? kClosed : kCapture, setup);
}

std::string private_dev_unavailable()
{
    // Tried once for each process and then remembered. An empty string means that a private /dev
    // can be made, so callers can use the text as a reason to skip.
    static const std::string why = [] {
        ScratchDir stage;
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid < 0)
            return std::string("fork failed");
        // The trial runs in a child because it changes the mount namespace of the process that
        // makes it.
        if (pid == 0)
            _exit(make_private_dev(stage.file("dev")) ? 0 : 1);
        int wstatus = 0;
        while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0
                   ? std::string()
                   : std::string("this system refuses a mount namespace (it needs root and unshare -m)");
    }();
    return why;
}

std::string find_program(const std::string &name)
{
    const char *path = std::getenv("PATH");
    // Without a PATH in the environment the two usual directories are searched.
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty entry in PATH stands for the current directory, as in a shell. The first
        // executable match wins, and an empty result means none was found.
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}


namespace {

// Pixels from a binary PPM or PGM of maxval 255.
Picture picture_from_pnm(const std::string &pnm)
{
    std::istringstream in(pnm);
    std::string magic;
    int maxval = 0;
    Picture picture;
    in >> magic >> picture.width >> picture.height >> maxval;
    // Exactly one whitespace byte separates the header from the pixels. Skipping more could eat a
    // first pixel whose value happens to be that of a space or a newline.
    in.get();
    if ((magic != "P6" && magic != "P5") || maxval != 255)
        return {};
    const std::size_t count = static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height);
    for (std::size_t i = 0; i < count; ++i) {
        if (magic == "P6") {
            for (int k = 0; k < 3; ++k)
                picture.rgb.push_back(static_cast<unsigned char>(in.get()));
        } else {
            // Grey is stored three times, so the result holds three bytes a pixel for both formats
            // and can be compared without knowing which one was read.
            const auto grey = static_cast<unsigned char>(in.get());
            picture.rgb.insert(picture.rgb.end(), {grey, grey, grey});
        }
    }
    // Reading past the end sets the stream's fail state, so short data gives an empty picture and
    // not a partly filled one. Reading the last byte exactly does not set it.
    if (!in)
        return {};
    return picture;
}

// A picture through one of netpbm's readers, which gives a PNM on its output.
Picture decode_with(const char *reader_name, const std::string &path)
{
    const std::string reader = find_program(reader_name);
    // A missing reader, a failed run and unusable output all give an empty picture, so a caller
    // that has to tell them apart must look for the reader itself.
    if (reader.empty())
        return {};
    // The reader runs in the root directory, so the path of the picture should be absolute.
    const RunResult run = run_program(reader, {path}, "/");
    if (run.status != 0)
        return {};
    return picture_from_pnm(run.out);
}

} // namespace

Picture decode_png(const std::string &path) { return decode_with("pngtopnm", path); }

Picture decode_bmp(const std::string &path) { return decode_with("bmptopnm", path); }
