// File names are UTF-8 everywhere in this code. On Windows the C runtime's
// narrow calls read them in the ANSI code page, which cannot name every
// file, so these go through the wide calls there; elsewhere they are the
// plain ones. For the code of this project only; not installed.
#ifndef NATIVE_PATH_H
#define NATIVE_PATH_H

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#ifdef _WIN32
inline std::wstring native_wide(const char *utf8)
{
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
    if (n <= 0)
        return std::wstring();
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8, -1, &wide[0], n);
    wide.resize(static_cast<std::size_t>(n - 1));
    return wide;
}

inline std::string native_utf8(const wchar_t *wide)
{
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return std::string();
    std::string utf8(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, &utf8[0], n, nullptr, nullptr);
    utf8.resize(static_cast<std::size_t>(n - 1));
    return utf8;
}
#endif

inline std::FILE *native_fopen(const char *name, const char *mode)
{
#ifdef _WIN32
    return _wfopen(native_wide(name).c_str(), native_wide(mode).c_str());
#else
    return std::fopen(name, mode);
#endif
}

inline int native_remove(const char *name)
{
#ifdef _WIN32
    return _wremove(native_wide(name).c_str());
#else
    return std::remove(name);
#endif
}

// Whether the name (not following a symbolic link) is a regular file.
inline bool native_is_regular(const char *name, bool follow_links)
{
#ifdef _WIN32
    (void)follow_links;
    struct _stat64 st {};
    return _wstat64(native_wide(name).c_str(), &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFREG;
#else
    struct stat st {};
    const int got = follow_links ? stat(name, &st) : lstat(name, &st);
    return got == 0 && S_ISREG(st.st_mode);
#endif
}

inline bool native_exists(const char *name)
{
#ifdef _WIN32
    struct _stat64 st {};
    return _wstat64(native_wide(name).c_str(), &st) == 0;
#else
    struct stat st {};
    return stat(name, &st) == 0;
#endif
}

// A new file, opened for writing only if nobody has it; a descriptor or -1.
inline int native_create_exclusive(const char *name)
{
#ifdef _WIN32
    return _wopen(native_wide(name).c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    return open(name, O_CREAT | O_EXCL | O_WRONLY, 0666);
#endif
}

// Renames from over to, replacing what is there.
inline bool native_replace(const char *from, const char *to)
{
#ifdef _WIN32
    if (MoveFileExW(native_wide(from).c_str(), native_wide(to).c_str(), MOVEFILE_REPLACE_EXISTING) != 0)
        return true;
    errno = GetLastError() == ERROR_PATH_NOT_FOUND ? ENOENT : EACCES;
    return false;
#else
    return std::rename(from, to) == 0;
#endif
}

// Standard output and error as bytes: no CR added before LF on Windows.
inline void native_binary_output()
{
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
}

// Runs a program's main with its arguments in UTF-8 and its output as
// bytes. On Windows it is called from wmain with the wide arguments.
template <typename Run>
int native_run(int argc, char **argv, Run run)
{
    return run(argc, argv);
}

#ifdef _WIN32
template <typename Run>
int native_run(int argc, wchar_t **wargv, Run run)
{
    native_binary_output();
    std::vector<std::string> args(static_cast<std::size_t>(argc));
    std::transform(wargv, wargv + argc, args.begin(), [](const wchar_t *arg) { return native_utf8(arg); });
    std::vector<char *> argv(args.size() + 1, nullptr);
    std::transform(args.begin(), args.end(), argv.begin(), [](std::string &arg) { return &arg[0]; });
    return run(argc, argv.data());
}
#endif


#endif
