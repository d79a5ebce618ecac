/*
 * Gives the tests throwaway folders, whole-file reads and writes, folder listings and, outside
 * Windows, child process runs with captured output. A ScratchDir makes its folder when built and
 * deletes the tree when destroyed, so whatever is wanted from it must be read while the object
 * lives. run_prepared relies on this: the child writes its output to files in a ScratchDir of the
 * call's own, and read_bytes collects them before the function returns.
 */
#include "test_support.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#ifdef _WIN32
#include <direct.h>
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace {

// The kind of what a name names, not following a symbolic link.
bool entry_kind(const std::string &path, bool &is_dir, bool &is_regular)
{
#ifdef _WIN32
    struct _stat64 st {};
    if (_stat64(path.c_str(), &st) != 0)
        return false;
    is_dir = (st.st_mode & _S_IFMT) == _S_IFDIR;
    is_regular = (st.st_mode & _S_IFMT) == _S_IFREG;
#else
    struct stat st {};
    // lstat reports a link to a folder as neither kind, so remove_tree unlinks the link itself and
    // leaves its target's contents alone.
    if (lstat(path.c_str(), &st) != 0)
        return false;
    is_dir = S_ISDIR(st.st_mode);
    is_regular = S_ISREG(st.st_mode);
#endif
    return true;
}

// Works depth first, because rmdir takes only an empty folder. A path that cannot be examined,
// such as one already gone, is passed over quietly.
void remove_tree(const std::string &path)
{
    bool is_dir = false, is_regular = false;
    if (!entry_kind(path, is_dir, is_regular))
        return;
    if (is_dir) {
        if (DIR *dir = opendir(path.c_str())) {
            while (const dirent *entry = readdir(dir)) {
                const std::string name = entry->d_name;
                // readdir lists the folder itself and its parent too; following them would recurse
                // without end or climb out of the tree.
                if (name != "." && name != "..")
                    remove_tree(path + "/" + name);
            }
            closedir(dir);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

} // namespace

ScratchDir::ScratchDir()
{
#ifdef _WIN32
    char tmp[MAX_PATH + 1] = {};
    const DWORD got = GetTempPathA(sizeof tmp, tmp);
    const std::string base = got > 0 ? std::string(tmp, got) : std::string(".\\");
    // Shared by all objects in the process, so names keep moving on; the process id keeps
    // concurrent test processes apart. A name already taken makes _mkdir fail and the next number
    // is tried.
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const std::string candidate = base + "zelvorin-test-" + std::to_string(_getpid()) + "-" +
                                      std::to_string(counter++);
        if (_mkdir(candidate.c_str()) == 0) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot make a scratch folder");
#else
    const char *tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp overwrites the X's in place, so the string holds
    // the real path afterwards.
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zelvorin-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot make a scratch folder");
    path_ = pattern;
#endif
}

ScratchDir::~ScratchDir() { remove_tree(path_); }

std::FILE *scratch_stream()
{
#ifdef _WIN32
    char folder[MAX_PATH + 1] = {};
    char name[MAX_PATH + 1] = {};
    if (GetTempPathA(sizeof folder, folder) == 0 || GetTempFileNameA(folder, "zlv", 0, name) == 0)
        return nullptr;
    // 'D': removed when closed; 'T': kept in memory where the system can.
    return std::fopen(name, "w+bTD");
#else
    return std::tmpfile();
#endif
}

int make_folder(const std::string &path)
{
#ifdef _WIN32
    return _mkdir(path.c_str());
#else
    return mkdir(path.c_str(), 0755);
#endif
}

Bytes read_bytes(const std::string &path)
{
    Bytes bytes;
    std::FILE *fp = std::fopen(path.c_str(), "rb");
    if (fp == nullptr)
        throw std::runtime_error("cannot open " + path);
    unsigned char chunk[4096];
    std::size_t got;
    // A file of 10000 bytes arrives as 4096, 4096 and 1808; an empty one gives an empty vector.
    while ((got = std::fread(chunk, 1, sizeof chunk, fp)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + got);
    std::fclose(fp);
    return bytes;
}

void write_bytes(const std::string &path, const Bytes &bytes)
{
    std::FILE *fp = std::fopen(path.c_str(), "wb");
    if (fp == nullptr)
        throw std::runtime_error("cannot create " + path);
    const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), fp) == bytes.size();
    // fclose comes first so that the file is closed even after a short write; it also reports
    // errors met while flushing buffered bytes.
    if (std::fclose(fp) != 0 || !ok)
        throw std::runtime_error("cannot write " + path);
}

std::map<std::string, Bytes> regular_files(const std::string &dir, const std::string &ignore)
{
    std::map<std::string, Bytes> files;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        throw std::runtime_error("cannot list " + dir);
    while (const dirent *entry = readdir(d)) {
        if (entry->d_name == ignore)
            continue;
        const std::string path = dir + "/" + entry->d_name;
        bool is_dir = false, is_regular = false;
        // Folders, including "." and "..", drop out here, as does an entry deleted since it was
        // listed.
        if (entry_kind(path, is_dir, is_regular) && is_regular)
            files[entry->d_name] = read_bytes(path);
    }
    closedir(d);
    return files;
}

std::vector<std::string> temporaries_in(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return names;
    // Unlike regular_files, a folder that cannot be opened has already given an empty list rather
    // than an exception.
    while (const dirent *entry = readdir(d)) {
        const std::string name = entry->d_name;
        if (name.compare(0, 5, ".tmp-") == 0)
            names.push_back(name);
    }
    closedir(d);
    return names;
}

#ifndef _WIN32
RunResult run_prepared(const std::string &program, const std::vector<std::string> &args, const std::string &cwd,
                       const std::function<bool()> &prepare, const std::string &stdin_path)
{
    const ScratchDir logs;
    const std::string out = logs.file("out"), err = logs.file("err");
    std::vector<char *> argv = {const_cast<char *>(program.c_str())};
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // All three files are opened before chdir, so a relative stdin_path is taken from the
        // caller's folder, whereas a relative program path is resolved in cwd.
        const int in = open(stdin_path.c_str(), O_RDONLY);
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // prepare runs last, so a lowered limit or changed user cannot hinder opening the files or
        // entering cwd. _exit skips the exit handlers and stdio buffers inherited from the parent.
        if (chdir(cwd.c_str()) != 0 || in < 0 || o < 0 || e < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 ||
            dup2(e, 2) < 0 || !prepare())
            _exit(CHILD_SETUP_FAILED);
        execv(program.c_str(), argv.data());
        // Reached only when execv fails, since success replaces the process.
        _exit(127);
    }
    RunResult run;
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return run;
    // An exit with 3 gives 3; death by a signal gives -1.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const Bytes o = read_bytes(out), e = read_bytes(err);
    run.out.assign(o.begin(), o.end());
    run.err.assign(e.begin(), e.end());
    return run;
}
#endif

bool running_in_ci()
{
    const char *ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

Bytes pattern_bytes(std::size_t count)
{
    Bytes bytes(count);
    // Gives 11, 48, 85 and so on, wrapping at 256: index 7 gives 270, stored as 14. As 37 is odd,
    // each full run of 256 bytes holds every value once.
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<unsigned char>((i * 37 + 11) & 0xFF);
    return bytes;
}
