#include <cerrno>
#include <csignal>
#include <cstdio>

#include "native_path.h"
#include "zelvorin.h"

namespace {

template <typename Arg>
int run(int argc, Arg **argv)
{
    native_hold_standard_descriptors();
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
