// The whole command-line run on an arbitrary input file, in a scratch
// folder. The first byte picks output names that are taken by folders, the
// second names that lead to a full disk (bit k: every name whose number is k
// modulo 8; a folder wins); the rest is the input file. The
// messages, files and exit status must follow the loop's rules.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "reference_palette.h"
#include "zelvorin.h"
#include "fuzz_check.h"

namespace {

void check(bool ok, const char *what) { fuzz_check(ok, "the driver", what); }

std::string scratch;

void clear_scratch()
{
    DIR *dir = opendir(".");
    check(dir != nullptr, "cannot list the scratch folder");
    while (const dirent *entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            if (unlink(entry->d_name) != 0)
                rmdir(entry->d_name);
        }
    }
    closedir(dir);
}

std::size_t count_entries()
{
    std::size_t count = 0;
    DIR *dir = opendir(".");
    while (const dirent *entry = readdir(dir))
        count += entry->d_name[0] != '.';
    closedir(dir);
    return count;
}

std::string name_of(int n)
{
    char name[32];
    std::snprintf(name, sizeof name, "megpal%02d.pal", n);
    return name;
}

bool read_file(const std::string &name, unsigned char *buf, std::size_t cap, std::size_t &got)
{
    std::FILE *fp = std::fopen(name.c_str(), "rb");
    if (fp == nullptr)
        return false;
    got = std::fread(buf, 1, cap, fp);
    std::fclose(fp);
    return true;
}

void remove_scratch()
{
    clear_scratch();
    if (chdir("/") == 0)
        rmdir(scratch.c_str());
}

} // namespace

// Corpus folders must be given as absolute paths: the run moves into its
// scratch folder before they are read.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char pattern[] = "/tmp/zelvorin-driver-fuzz-XXXXXX";
    check(mkdtemp(pattern) != nullptr, "cannot make a scratch folder");
    scratch = pattern;
    check(chdir(pattern) == 0, "cannot enter the scratch folder");
    std::atexit(remove_scratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2)
        return 0;
    const unsigned taken_mask = data[0];
    const unsigned full_mask = data[1] & ~taken_mask;
    const std::uint8_t *input = data + 2;
    const std::size_t length = size - 2;

    clear_scratch();
    {
        std::FILE *fp = std::fopen("in.bin", "wb");
        check(fp != nullptr, "cannot write the input");
        if (length > 0)
            std::fwrite(input, 1, length, fp);
        check(std::fclose(fp) == 0, "cannot store the input");
    }
    std::size_t blocked = 0;  // names taken by a folder or a link
    for (int n = 0; n < MAX_ITEMS; ++n) {
        if (taken_mask & (1U << (n % 8))) {
            check(mkdir(name_of(n).c_str(), 0755) == 0, "cannot make a folder");
            ++blocked;
        } else if (full_mask & (1U << (n % 8))) {
            check(symlink("/dev/full", name_of(n).c_str()) == 0, "cannot make a link");
            ++blocked;
        }
    }

    static char out_buf[16384];
    std::FILE *out = fmemopen(out_buf, sizeof out_buf, "w");
    check(out != nullptr, "cannot open the message stream");
    const char *argv[] = {"zelvorin", "in.bin", nullptr};
    const int status = zelvorin_main(2, argv, out);
    const long out_len = std::ftell(out);
    std::fclose(out);
    const std::string got(out_buf, static_cast<std::size_t>(out_len));

    std::string want = "\nSega Megadrive palettes decoder\n-------------------------------\n";
    const std::size_t k = length / 32;
    bool failed = false;
    std::size_t written = 0;
    for (std::size_t cntr = 0; cntr < static_cast<std::size_t>(MAX_ITEMS); ++cntr) {
        if (cntr == k + 1) {
            want += "End of input file reached.\n";
            break;
        }
        if (cntr == k)
            want += "Cannot read enought bytes for whole palette.\n";
        const int n = static_cast<int>(cntr);
        const bool taken = ((taken_mask | full_mask) & (1U << (n % 8))) != 0;
        want += "Writing palette file " + name_of(n) + (taken ? "...error!\n" : "...ok\n");
        failed = failed || taken;
        if (taken)
            continue;
        ++written;

        unsigned char file[64];
        std::size_t file_len = 0;
        check(read_file(name_of(n), file, sizeof file, file_len), "palette file missing");
        check(file_len == 48, "palette file not 48 bytes");
        unsigned char expect[48];
        reference_palette(input + 32 * cntr, cntr < k ? 32 : length % 32, expect);
        check(std::memcmp(file, expect, 48) == 0, "wrong palette entry");
    }
    check(got == want, "wrong messages");
    check(status == (failed ? 1 : 0), "wrong exit status");
    check(count_entries() == 1 + blocked + written, "unexpected files in the folder");
    return 0;
}
