#include <cerrno>
#include <csignal>
#include <cstdio>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "native_path.h"
#include "zelvorin.h"

namespace {

// A run started with a standard descriptor closed would hand that number to
// the first file it opens, and the messages would land in a palette file.
// Standard output gets a stand-in open for reading only, so that every
// message fails with EBADF and the run reports it.
void hold_standard_descriptors()
{
#ifndef _WIN32
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF)
            (void)open("/dev/null", fd == 1 ? O_RDONLY : O_RDWR);
    }
#endif
}

template <typename Arg>
int run(int argc, Arg **argv)
{
    hold_standard_descriptors();
#ifdef SIGPIPE
    // A reader that has gone must not cut the run short: every file is still
    // stored, and the lost messages are reported on standard error.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    return native_run(argc, argv, [](int count, char **args) { return zelvorin_main(count, args, stdout); });
}

} // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t **argv)
#else
int main(int argc, char **argv)
#endif
{
    return run(argc, argv);
}
