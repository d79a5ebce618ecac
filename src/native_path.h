// File names are UTF-8 everywhere in this code. On Windows the C runtime's
// narrow calls read them in the ANSI code page, which cannot name every
// file, so these go through the wide calls there; elsewhere they are the
// plain ones. For the code of this project only; not installed.
#ifndef NATIVE_PATH_H
#define NATIVE_PATH_H

#include <algorithm>
#include <iterator>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <map>
#include <new>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
// windows.h's min and max macros would take the place of std::min and std::max.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sched.h>
#endif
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

// Swaps the files under two names at once where the system can (Linux's
// RENAME_EXCHANGE); false with errno set where it cannot.
inline bool native_exchange(const char *a, const char *b)
{
#if defined(__linux__) && defined(RENAME_EXCHANGE)
    return renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) == 0;
#else
    (void)a;
    (void)b;
    errno = ENOSYS;
    return false;
#endif
}

// 64-bit positions whatever the build: a 32-bit off_t would wrap past 2 GiB.
#ifdef _WIN32
using native_pos = __int64;
inline native_pos native_tell(std::FILE *fp) { return _ftelli64(fp); }
inline int native_seek(std::FILE *fp, native_pos pos, int whence) { return _fseeki64(fp, pos, whence); }
#else
using native_pos = off_t;
inline native_pos native_tell(std::FILE *fp) { return ftello(fp); }
inline int native_seek(std::FILE *fp, native_pos pos, int whence) { return fseeko(fp, pos, whence); }
#endif

// The size of the regular file behind a stream; false for anything else
// (a pipe, a device, a stream with no descriptor).
inline bool native_regular_size(std::FILE *fp, std::uint64_t &size)
{
#ifdef _WIN32
    struct _stat64 st {};
    if (_fstat64(_fileno(fp), &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG)
        return false;
#else
    const int fd = fileno(fp);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
#endif
    size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

// Up to `size` bytes of the file behind a stream from `offset` on, without
// moving its position, so that several threads read one file at once; the
// bytes read (fewer only at its end), or -1 with errno set.
inline long long native_pread(std::FILE *fp, void *into, std::size_t size, std::uint64_t offset)
{
    std::size_t done = 0;
    while (done < size) {
#ifdef _WIN32
        const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(fp)));
        OVERLAPPED at {};
        at.Offset = static_cast<DWORD>(offset + done);
        at.OffsetHigh = static_cast<DWORD>((offset + done) >> 32);
        DWORD got = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size - done, 1U << 30));
        if (ReadFile(handle, static_cast<char *>(into) + done, want, &got, &at) == 0) {
            if (GetLastError() == ERROR_HANDLE_EOF)
                break;
            errno = EIO;
            return -1;
        }
#else
        const ssize_t got = pread(fileno(fp), static_cast<char *>(into) + done, size - done,
                                  static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
#endif
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<long long>(done);
}

// A pipe behind the stream given room for 1 MiB where the system allows it,
// so that its writer and its reader wake each other less often; anything
// else is left as it is.
inline void native_widen_pipe(std::FILE *fp)
{
#ifdef F_SETPIPE_SZ
    (void)fcntl(fileno(fp), F_SETPIPE_SZ, 1 << 20);
#else
    (void)fp;
#endif
}

// The processors this process may run on (its affinity, not those online).
inline std::size_t native_processors()
{
#ifdef _WIN32
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) != 0 && process != 0)
        return static_cast<std::size_t>(__builtin_popcountll(static_cast<unsigned long long>(process)));
#elif defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<std::size_t>(CPU_COUNT(&set));
#else
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online > 0)
        return static_cast<std::size_t>(online);
#endif
    return 1;
}

// Whether the stream is a terminal, where a progress line may be shown.
inline bool native_is_terminal(std::FILE *fp)
{
#ifdef _WIN32
    return _isatty(_fileno(fp)) != 0;
#else
    return isatty(fileno(fp)) != 0;
#endif
}

// Whether the stream's descriptor, if it has one, is a regular file; a
// stream with none (in memory) counts as one, to be measured by seeking.
inline bool native_stream_is_regular(std::FILE *fp)
{
#ifdef _WIN32
    struct _stat64 st {};
    return _fstat64(_fileno(fp), &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFREG;
#else
    const int fd = fileno(fp);
    if (fd < 0)
        return true;
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
#endif
}

// Whether one of the process's descriptors is open on a regular file.
inline bool native_descriptor_is_regular(int fd)
{
#ifdef _WIN32
    struct _stat64 st {};
    return _fstat64(fd, &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFREG;
#else
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
#endif
}

// What a name is, without following a symbolic link at its end.
enum class NativeEntry { Missing, Regular, Link, Other, Error };

inline NativeEntry native_entry(const char *name)
{
#ifdef _WIN32
    struct _stat64 st {};
    if (_wstat64(native_wide(name).c_str(), &st) != 0)
        return errno == ENOENT ? NativeEntry::Missing : NativeEntry::Error;
    return (st.st_mode & _S_IFMT) == _S_IFREG ? NativeEntry::Regular : NativeEntry::Other;
#else
    struct stat st {};
    if (lstat(name, &st) != 0)
        return errno == ENOENT ? NativeEntry::Missing : NativeEntry::Error;
    if (S_ISLNK(st.st_mode))
        return NativeEntry::Link;
    return S_ISREG(st.st_mode) ? NativeEntry::Regular : NativeEntry::Other;
#endif
}

// Where a symbolic link points, as stored in it.
inline bool native_read_link(const char *name, std::string &target)
{
#ifdef _WIN32
    (void)name;
    (void)target;
    errno = EINVAL;
    return false;
#else
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = readlink(name, buffer.data(), buffer.size());
        if (n < 0)
            return false;
        if (static_cast<std::size_t>(n) < buffer.size()) {
            target.assign(buffer.data(), static_cast<std::size_t>(n));
            return true;
        }
        buffer.resize(buffer.size() * 2);
    }
#endif
}

// The folder part of a name, with its separator; "" for a bare name.
inline std::string native_folder_of(const std::string &name)
{
#ifdef _WIN32
    const std::size_t cut = name.find_last_of("/\\");
#else
    const std::size_t cut = name.rfind('/');
#endif
    return cut == std::string::npos ? std::string() : name.substr(0, cut + 1);
}

inline bool native_is_absolute(const std::string &name)
{
#ifdef _WIN32
    return (!name.empty() && (name[0] == '/' || name[0] == '\\')) || (name.size() > 1 && name[1] == ':');
#else
    return !name.empty() && name[0] == '/';
#endif
}

// The device names of Windows (CON, NUL, COM1, ...), which name no file in
// any folder: they are written in place, never replaced.
inline bool native_is_device_name(const std::string &name)
{
#ifdef _WIN32
    std::string base = name.substr(native_folder_of(name).size());
    base.resize(std::min(base.size(), base.find('.')));
    std::transform(base.begin(), base.end(), base.begin(),
                   [](char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c); });
    static const char *const devices[] = {"CON", "NUL", "PRN", "AUX", "CONIN$", "CONOUT$"};
    if (std::any_of(std::begin(devices), std::end(devices), [&](const char *device) { return base == device; }))
        return true;
    return base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) &&
           base[3] >= '1' && base[3] <= '9';
#else
    (void)name;
    return false;
#endif
}

inline unsigned long native_process_id()
{
#ifdef _WIN32
    return static_cast<unsigned long>(GetCurrentProcessId());
#else
    return static_cast<unsigned long>(getpid());
#endif
}

// The temporary files a run is writing, removed if the run is ended by a
// signal whose default action ends it (SIGINT, SIGTERM, SIGHUP, SIGQUIT,
// SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM and the rest below) (on Windows: Ctrl-C, Ctrl-Break or
// the console closed) so that no .tmp- file is left behind. The handler
// reads only these, and calls only what is safe in a signal handler: a
// list of blocks of slots, one more block linked (never freed) when every
// slot is taken, so that any number of files can be written together;
// each slot's name is on the heap, kept for its next temporary.
constexpr std::size_t NATIVE_TEMPORARY_NAME_MAX = 4096;
constexpr std::size_t NATIVE_TEMPORARY_BLOCK = 64;
#ifdef _WIN32
using NativeNameChar = wchar_t;
#else
using NativeNameChar = char;
#endif
struct NativeTemporarySlot {
    NativeNameChar *name = nullptr;
    std::size_t room = 0;
    volatile std::sig_atomic_t armed = 0;
};
struct NativeTemporaryBlock {
    NativeTemporarySlot slots[NATIVE_TEMPORARY_BLOCK];
    NativeTemporaryBlock *volatile next = nullptr;
};
inline NativeTemporaryBlock native_temporaries;
#ifdef _WIN32
// The console's handler runs on a thread of its own: it waits on this
// while the slots change.
inline SRWLOCK native_temporaries_lock = SRWLOCK_INIT;
#endif

// Removes every temporary still being written; safe in a signal handler.
inline void native_remove_temporaries()
{
    for (NativeTemporaryBlock *block = &native_temporaries; block != nullptr; block = block->next) {
        for (const NativeTemporarySlot &slot : block->slots) {
            if (slot.armed == 0)
                continue;
#ifdef _WIN32
            DeleteFileW(slot.name);
#else
            (void)unlink(slot.name);
#endif
        }
    }
}

#ifdef _WIN32
inline BOOL WINAPI native_interrupted(DWORD event)
{
    AcquireSRWLockExclusive(&native_temporaries_lock);
    native_remove_temporaries();
    ReleaseSRWLockExclusive(&native_temporaries_lock);
    (void)event;
    return FALSE;  // on to the system's handler, which ends the process
}
#else
extern "C" {
inline void native_interrupted(int signal_number)
{
    native_remove_temporaries();
    // Ended by the signal itself, as the caller expects of it.
    (void)std::signal(signal_number, SIG_DFL);
    (void)std::raise(signal_number);
}
}

// Every signal whose default action ends the process and that a handler
// may catch; one that dumps core still does, once the temporaries are gone.
constexpr int NATIVE_INTERRUPTS[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGABRT,
#ifdef SIGVTALRM
                                     SIGVTALRM,
#endif
#ifdef SIGPROF
                                     SIGPROF,
#endif
#ifdef SIGXCPU
                                     SIGXCPU,
#endif
#ifdef SIGPOLL
                                     SIGPOLL,
#endif
#ifdef SIGPWR
                                     SIGPWR,
#endif
#ifdef SIGSTKFLT
                                     SIGSTKFLT,
#endif
};
#endif

// Installs the handler once; a signal the run was started to ignore stays ignored.
inline void native_catch_interrupts()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
#ifdef _WIN32
    SetConsoleCtrlHandler(native_interrupted, TRUE);
#else
    for (const int signal_number : NATIVE_INTERRUPTS) {
        struct sigaction action {};
        if (sigaction(signal_number, nullptr, &action) != 0 || action.sa_handler == SIG_IGN)
            continue;
        action = {};
        action.sa_handler = native_interrupted;
        sigemptyset(&action.sa_mask);
        (void)sigaction(signal_number, &action, nullptr);
    }
#endif
}

// Holds the signals that end the run, from construction until destruction,
// where a temporary may hold a file already replaced; one that came
// meanwhile is let go after. On Windows nothing is held: no file is
// swapped with its temporary there.
class NativeInterruptHold {
public:
    NativeInterruptHold()
    {
#ifndef _WIN32
        sigset_t interrupts;
        sigemptyset(&interrupts);
        for (const int signal_number : NATIVE_INTERRUPTS)
            sigaddset(&interrupts, signal_number);
        sigprocmask(SIG_BLOCK, &interrupts, &before_);
#endif
    }
    ~NativeInterruptHold()
    {
#ifndef _WIN32
        const int error = errno;
        sigprocmask(SIG_SETMASK, &before_, nullptr);
        errno = error;
#endif
    }
    NativeInterruptHold(const NativeInterruptHold &) = delete;
    NativeInterruptHold &operator=(const NativeInterruptHold &) = delete;

private:
#ifndef _WIN32
    sigset_t before_ {};
#endif
};

// While the slots change, the handler cannot run and find one half made:
// on POSIX the signals that end the run are held on this thread (the one
// that writes), on Windows the handler's thread waits on the lock.
class NativeTemporariesChanging {
public:
    NativeTemporariesChanging()
    {
#ifdef _WIN32
        AcquireSRWLockExclusive(&native_temporaries_lock);
#endif
    }
    ~NativeTemporariesChanging()
    {
#ifdef _WIN32
        ReleaseSRWLockExclusive(&native_temporaries_lock);
#endif
    }
    NativeTemporariesChanging(const NativeTemporariesChanging &) = delete;
    NativeTemporariesChanging &operator=(const NativeTemporariesChanging &) = delete;

private:
#ifndef _WIN32
    NativeInterruptHold hold_;
#endif
};

// Which slot holds each armed name, and the slots free for the next: so
// that writing many files together is not a search of every slot for
// each. Read and changed only while the slots are changing, never by the
// handler.
struct NativeTemporaryIndex {
    std::map<std::basic_string<NativeNameChar>, NativeTemporarySlot *> armed;
    std::vector<NativeTemporarySlot *> free;
    NativeTemporaryBlock *last = &native_temporaries;
    std::size_t used_in_last = 0;  // slots of `last` handed out so far
};
inline NativeTemporaryIndex native_temporary_index;

// The slot of `name` let go; called while the slots are changing.
inline void native_disarm_temporary(const std::basic_string<NativeNameChar> &name)
{
    NativeTemporaryIndex &index = native_temporary_index;
    const auto found = index.armed.find(name);
    if (found == index.armed.end())
        return;
    found->second->armed = 0;
    index.free.push_back(found->second);  // room kept by reserve() when it was armed
    index.armed.erase(found);
}

// The temporary `name` is renamed or removed: an interrupt leaves it be.
inline void native_release_temporary(const std::string &name)
{
    const NativeTemporariesChanging changing;
#ifdef _WIN32
    native_disarm_temporary(native_wide(name.c_str()));
#else
    native_disarm_temporary(name);
#endif
}

// Arms a free slot (one more block when all are taken) with `name`, held
// as the handler removes it; false when there is no memory for it. Called
// while the slots are changing.
inline bool native_arm_temporary(const std::basic_string<NativeNameChar> &name)
{
    NativeTemporaryIndex &index = native_temporary_index;
    try {
        // Every allocation first, so that a failure leaves the index as it was.
        index.free.reserve(index.free.size() + index.armed.size() + 1);
        auto entry = index.armed.emplace(name, nullptr);
        if (!entry.second)
            return true;  // a name is never made twice while armed
        NativeTemporarySlot *slot = nullptr;
        if (!index.free.empty()) {
            slot = index.free.back();
        } else {
            if (index.used_in_last == NATIVE_TEMPORARY_BLOCK) {
                NativeTemporaryBlock *const more = new (std::nothrow) NativeTemporaryBlock;
                if (more == nullptr) {
                    index.armed.erase(entry.first);
                    return false;
                }
                index.last->next = more;
                index.last = more;
                index.used_in_last = 0;
            }
            slot = &index.last->slots[index.used_in_last];
        }
        if (slot->room < name.size() + 1) {
            NativeNameChar *const room = new (std::nothrow) NativeNameChar[name.size() + 1];
            if (room == nullptr) {
                index.armed.erase(entry.first);
                return false;
            }
            delete[] slot->name;
            slot->name = room;
            slot->room = name.size() + 1;
        }
        if (index.free.empty())
            ++index.used_in_last;
        else
            index.free.pop_back();
        std::char_traits<NativeNameChar>::copy(slot->name, name.c_str(), name.size() + 1);
        slot->armed = 1;
        entry.first->second = slot;
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

// A new file in `folder` with a short name of its own (a few letters and
// digits, whatever the length of the name it will replace), open for
// writing; its descriptor, or -1 with errno set. Until
// native_release_temporary, an interrupt removes it.
inline int native_create_temporary(const std::string &folder, std::string &name)
{
    static unsigned long long counter = 0;
    const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    native_catch_interrupts();
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned long long seed = (static_cast<unsigned long long>(native_process_id()) << 20) ^
                                  static_cast<unsigned long long>(std::time(nullptr)) ^ (++counter * 0x9E3779B97F4A7C15ULL);
        std::string tail;
        for (int i = 0; i < 8; ++i, seed /= 36)
            tail.push_back(digits[seed % 36]);
        name = folder;
        name += ".tmp-";
        name += tail;
#ifdef _WIN32
        const std::wstring wide = native_wide(name.c_str());
        if (wide.size() >= NATIVE_TEMPORARY_NAME_MAX) {
            errno = ENAMETOOLONG;
            return -1;
        }
        const NativeTemporariesChanging changing;
        // Shared for deletion, so that the handler may remove it while it is open.
        HANDLE handle = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            errno = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS           ? EEXIST
                    : error == ERROR_PATH_NOT_FOUND || error == ERROR_FILE_NOT_FOUND ? ENOENT
                    : error == ERROR_ACCESS_DENIED                                    ? EACCES
                                                                                      : EIO;
            if (errno == EEXIST)
                continue;
            return -1;
        }
        if (!native_arm_temporary(wide)) {
            CloseHandle(handle);
            DeleteFileW(wide.c_str());
            errno = ENOMEM;
            return -1;
        }
        const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
        if (fd < 0) {
            native_disarm_temporary(wide);
            CloseHandle(handle);
            DeleteFileW(wide.c_str());
            errno = EMFILE;
        }
        return fd;
#else
        if (name.size() >= NATIVE_TEMPORARY_NAME_MAX) {
            errno = ENAMETOOLONG;
            return -1;
        }
        // No signal between the file's creation and its name being known to the handler.
        const NativeTemporariesChanging changing;
        const int fd = open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
        if (fd >= 0 && !native_arm_temporary(name)) {
            close(fd);
            unlink(name.c_str());
            errno = ENOMEM;
            return -1;
        }
        if (fd >= 0 || errno != EEXIST)
            return fd;
#endif
    }
    errno = EEXIST;
    return -1;
}

// What a file is, and what it was when it was read: its device and inode
// (on Windows its volume and file index), its size and modification time.
struct NativeFileId {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modified_seconds = 0, modified_nanoseconds = 0;
    std::uint64_t links = 1;  // names the file has; 0 once it is removed or replaced

    bool same_file(const NativeFileId &other) const { return device == other.device && inode == other.inode; }
    bool unchanged(const NativeFileId &other) const
    {
        return same_file(other) && size == other.size && modified_seconds == other.modified_seconds &&
               modified_nanoseconds == other.modified_nanoseconds;
    }
};

#ifdef _WIN32
inline bool native_handle_id(HANDLE handle, NativeFileId &id)
{
    BY_HANDLE_FILE_INFORMATION info {};
    if (handle == INVALID_HANDLE_VALUE || GetFileInformationByHandle(handle, &info) == 0)
        return false;
    id.device = info.dwVolumeSerialNumber;
    id.inode = static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    id.size = static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    id.modified_seconds = static_cast<std::int64_t>(static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32 |
                                                    info.ftLastWriteTime.dwLowDateTime);
    id.modified_nanoseconds = 0;
    id.links = info.nNumberOfLinks;
    return true;
}
#else
inline NativeFileId native_stat_id(const struct stat &st)
{
    NativeFileId id;
    id.device = static_cast<std::uint64_t>(st.st_dev);
    id.inode = static_cast<std::uint64_t>(st.st_ino);
    id.size = static_cast<std::uint64_t>(st.st_size);
    id.modified_seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    id.modified_nanoseconds = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
    id.links = static_cast<std::uint64_t>(st.st_nlink);
    return id;
}
#endif

// The identity of the file behind a stream; false for one with no file.
inline bool native_stream_id(std::FILE *fp, NativeFileId &id)
{
#ifdef _WIN32
    return native_handle_id(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(fp))), id);
#else
    struct stat st {};
    const int fd = fileno(fp);
    if (fd < 0 || fstat(fd, &st) != 0)
        return false;
    id = native_stat_id(st);
    return true;
#endif
}

// The identity of the file behind one of the process's descriptors.
inline bool native_descriptor_id(int fd, NativeFileId &id)
{
#ifdef _WIN32
    return native_handle_id(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), id);
#else
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return false;
    id = native_stat_id(st);
    return true;
#endif
}

// The identity of the file a name leads to, following links.
inline bool native_name_id(const char *name, NativeFileId &id)
{
#ifdef _WIN32
    HANDLE handle = CreateFileW(native_wide(name).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    const bool got = native_handle_id(handle, id);
    if (handle != INVALID_HANDLE_VALUE)
        CloseHandle(handle);
    return got;
#else
    struct stat st {};
    if (stat(name, &st) != 0)
        return false;
    id = native_stat_id(st);
    return true;
#endif
}

// An advisory lock on a file, held until release or the object's end, for
// which another run taking it on the same file waits: flock on Linux,
// LockFileEx on Windows, where locks bind reads too and so take one byte far
// past any end.
class NativeFileLock {
public:
    NativeFileLock() = default;
    ~NativeFileLock() { release(); }
    NativeFileLock(const NativeFileLock &) = delete;
    NativeFileLock &operator=(const NativeFileLock &) = delete;

    // Waits for the lock; false with errno set when it cannot be had. A file
    // replaced while this run waited is locked anew under its name.
    bool lock(const char *name)
    {
        release();
        for (int attempt = 0; attempt < 100; ++attempt) {
#ifdef _WIN32
            HANDLE handle = CreateFileW(native_wide(name).c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
            if (handle == INVALID_HANDLE_VALUE) {
                errno = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : ENOENT;
                return false;
            }
            OVERLAPPED far_byte {};
            far_byte.Offset = 0xFFFFFFFEU;
            far_byte.OffsetHigh = 0x7FFFFFFFU;
            if (LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &far_byte) == 0) {
                CloseHandle(handle);
                errno = ENOLCK;
                return false;
            }
            handle_ = handle;
            NativeFileId held, named;
            if (native_handle_id(handle_, held) && native_name_id(name, named) && held.same_file(named))
                return true;
#else
            const int fd = open(name, O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                return false;
            int got = 0;
            while ((got = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
            }
            if (got != 0) {
                const int error = errno;
                close(fd);
                errno = error;
                return false;
            }
            fd_ = fd;
            struct stat held {}, named {};
            if (fstat(fd_, &held) == 0 && stat(name, &named) == 0 && held.st_dev == named.st_dev &&
                held.st_ino == named.st_ino)
                return true;
#endif
            release();
        }
        errno = EAGAIN;
        return false;
    }

    void release()
    {
#ifdef _WIN32
        if (handle_ != INVALID_HANDLE_VALUE)
            CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
#else
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
#endif
    }

    // Windows cannot rename over a file that is open: the lock goes just
    // before the rename there, and is kept elsewhere.
    void release_before_replace()
    {
#ifdef _WIN32
        release();
#endif
    }

private:
#ifdef _WIN32
    HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
    int fd_ = -1;
#endif
};

// A replacement keeps the owner, group and mode of the file it replaces,
// as far as the process may set them.
inline void native_copy_owner_and_mode(int fd, const char *from)
{
#ifdef _WIN32
    (void)fd;
    (void)from;
#else
    struct stat st {};
    if (stat(from, &st) != 0)
        return;
    // Owner first: a change of owner clears the set-id bits that the mode then restores.
    if (fchown(fd, st.st_uid, st.st_gid) != 0)
        (void)fchown(fd, static_cast<uid_t>(-1), st.st_gid);
    (void)fchmod(fd, st.st_mode & 07777);
#endif
}

inline std::FILE *native_fdopen(int fd)
{
#ifdef _WIN32
    return _fdopen(fd, "wb");
#else
    return fdopen(fd, "wb");
#endif
}

inline int native_close(int fd)
{
#ifdef _WIN32
    return _close(fd);
#else
    return close(fd);
#endif
}

// A stream that writes through one of the process's own descriptors, in
// place; null with errno set when the descriptor is not open for writing.
inline std::FILE *native_open_descriptor(int fd)
{
#ifdef _WIN32
    const int copy = _dup(fd);
    if (copy < 0)
        return nullptr;
    _setmode(copy, _O_BINARY);
#else
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return nullptr;
    if ((flags & O_ACCMODE) == O_RDONLY) {
        errno = EBADF;
        return nullptr;
    }
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0)
        return nullptr;
#endif
    std::FILE *fp = native_fdopen(copy);
    if (fp == nullptr) {
        const int error = errno;
        native_close(copy);
        errno = error;
    }
    return fp;
}

// Standard input as bytes.
inline void native_binary_input()
{
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
#endif
}

// A run started with a standard descriptor closed would hand that number to
// the first file it opens, and messages or output would land in it. Each
// gets a stand-in: standard output one open for reading only, so that every
// write to it fails with EBADF and is reported.
inline void native_hold_standard_descriptors()
{
#ifndef _WIN32
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF)
            (void)open("/dev/null", fd == 1 ? O_RDONLY : O_RDWR);
    }
#endif
}

// A file-size limit must give a write error that is reported, not end the
// process half-way through a file.
inline void native_ignore_file_size_signal()
{
#ifdef SIGXFSZ
    std::signal(SIGXFSZ, SIG_IGN);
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

// Whether the stream is a terminal. On Windows a console is also set to
// read colour escape codes (virtual-terminal processing) and UTF-8.
inline bool native_terminal_for_escapes(std::FILE *fp)
{
#ifdef _WIN32
    if (_isatty(_fileno(fp)) == 0)
        return false;
    const auto console = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(fp)));
    DWORD mode = 0;
    if (GetConsoleMode(console, &mode) != 0)
        SetConsoleMode(console, mode | 0x0004 /* ENABLE_VIRTUAL_TERMINAL_PROCESSING */);
    SetConsoleOutputCP(CP_UTF8);
    return true;
#else
    return isatty(fileno(fp)) != 0;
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
