/*
 * Hands the process's arguments, wide on Windows, to palconv_main through native_run.
 */
#include "native_path.h"
#include "palconv.h"

#ifdef _WIN32
int wmain(int argc, wchar_t **argv)
#else
int main(int argc, char **argv)
#endif
{
    return native_run(argc, argv, palconv_main);
}
