/*
 * Both entry points share one body: the two native_ calls run first, then native_run passes char
 * arguments to cli_run_main.
 */
#include "cli.h"
#include "native_path.h"
#include "palfit.h"

#ifdef _WIN32
int wmain(int argc, wchar_t **argv)
#else
int main(int argc, char **argv)
#endif
{
    native_hold_standard_descriptors();
    native_ignore_file_size_signal();
    return native_run(argc, argv, [](int count, char **args) { return cli_run_main("palfit", 1, palfit_main, count, args); });
}
