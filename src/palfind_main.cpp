/*
 * Hands the command line, wide on Windows, to palfind_main through native_run and cli_run_main.
 */
#include "cli.h"
#include "native_path.h"
#include "palfind.h"

#ifdef _WIN32
int wmain(int argc, wchar_t **argv)
#else
int main(int argc, char **argv)
#endif
{
    native_hold_standard_descriptors();
    return native_run(argc, argv, [](int count, char **args) { return cli_run_main("palfind", 2, palfind_main, count, args); });
}
