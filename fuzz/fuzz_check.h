// The one way a harness reports a broken guarantee: a line naming it, then
// abort, which libFuzzer records as a crash with its input.
#ifndef FUZZ_CHECK_H
#define FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

inline void fuzz_check(bool ok, const char *harness, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "%s broke a guarantee: %s\n", harness, what);
        std::abort();
    }
}

#endif
