/*
 * Turns an output name into a destination, then either streams straight into it or builds a
 * temporary file beside it and renames that over the name. Both public writers go through
 * write_file, which calls resolve first and hands the opened stream to write_and_close. Errors
 * travel in errno until write_file turns them into text, so a failing call's errno has to be read
 * before any cleanup runs.
 */
#include "output_file.h"

#include <cerrno>
#include <cstring>

#include "native_path.h"

namespace {

#ifndef _WIN32
// Accepts plain digits only, so "+1", "-1" and "3/x" are refused. Nine digits at most keeps
// std::stoi from throwing: 999999999 still fits a 32-bit int.
bool parse_descriptor(const std::string &text, int &fd)
{
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    fd = std::stoi(text);
    return true;
}
#endif

// Not found by following the links: /dev/stdout leads through
// /proc/self/fd/1 to whatever the descriptor is, a file that must not be
// replaced by a new one.
enum class Place { Descriptor, InPlace, Replace, Fail };

// `fd` has a meaning only for Descriptor and `reason` only for Fail.
struct Destination {
    Place place;
    std::string name;  // the file written or replaced
    int fd = -1;
    std::string reason;
};

Destination resolve(const std::string &name)
{
    std::string current = name;
    // The descriptor and device tests run again on each hop, so a link that leads to /dev/stdout
    // is caught too. Forty links may be followed; if the 41st name is still a link, the loop ends
    // in ELOOP.
    for (int hops = 0; hops <= 40; ++hops) {
        const int fd = output_descriptor_of(current);
        if (fd >= 0)
            return {Place::Descriptor, current, fd, ""};
        if (native_is_device_name(current))
            return {Place::InPlace, current, -1, ""};
        switch (native_entry(current.c_str())) {
        case NativeEntry::Missing:
            // A missing name is a new file only when it is the name as given; after a hop it is
            // the target of a dangling link.
            if (hops == 0)
                return {Place::Replace, current, -1, ""};
            return {Place::Fail, current, -1, "it is a symbolic link to '" + current + "', which does not exist"};
        case NativeEntry::Regular:
            return {Place::Replace, current, -1, ""};
        case NativeEntry::Other:
            return {Place::InPlace, current, -1, ""};
        case NativeEntry::Error:
            return {Place::Fail, current, -1, std::strerror(errno)};
        case NativeEntry::Link: {
            std::string target;
            if (!native_read_link(current.c_str(), target))
                return {Place::Fail, current, -1, std::strerror(errno)};
            // A relative target counts from the link's own folder, not the working directory: "b"
            // read from the link out/a becomes out/b.
            if (!native_is_absolute(target))
                target.insert(0, native_folder_of(current));
            current = target;
            break;
        }
        }
    }
    return {Place::Fail, current, -1, std::strerror(ELOOP)};
}

// Writes through `fp` and closes it; false with errno set on any failure.
bool write_and_close(std::FILE *fp, const std::function<bool(std::FILE *)> &write)
{
    // Cleared so that an error left by earlier code is not reported as this write's.
    errno = 0;
    const bool wrote = write(fp);
    int error = errno;
    const bool flushed = std::fflush(fp) == 0;
    // The first error wins: a failed flush must not hide what `write` reported.
    if (!flushed && error == 0)
        error = errno;
    // std::ferror catches a failed write that the callback did not notice.
    const bool failed = !wrote || !flushed || std::ferror(fp) != 0;
    // Closed on success and failure alike, so the caller must not touch `fp` afterwards.
    const bool closed = std::fclose(fp) == 0;
    if (closed && !failed)
        return true;
    // EIO stands in when nothing set errno, so the message never describes a success.
    if (error == 0)
        error = errno != 0 ? errno : EIO;
    errno = error;
    return false;
}

} // namespace

int output_descriptor_of(const std::string &name)
{
    if (name == "-")
        return 1;
#ifdef _WIN32
    return -1;
#else
    static const char *const standard[] = {"/dev/stdin", "/dev/stdout", "/dev/stderr"};
    // The position in the table is the descriptor number.
    for (int fd = 0; fd < 3; ++fd) {
        if (name == standard[fd])
            return fd;
    }
    const std::string own = "/proc/" + std::to_string(native_process_id()) + "/fd/";
    for (const std::string &prefix : {std::string("/dev/fd/"), std::string("/proc/self/fd/"), own}) {
        int fd = -1;
        // What follows the prefix must be a number and nothing else: /dev/fd/3 gives 3,
        // /dev/fd/3/x does not match.
        if (name.compare(0, prefix.size(), prefix) == 0 && parse_descriptor(name.substr(prefix.size()), fd))
            return fd;
    }
    return -1;
#endif
}

namespace {

bool write_file(const std::string &name, const std::function<bool(std::FILE *)> &write, std::string &reason,
                const OutputReplacing *replacing)
{
    const Destination to = resolve(name);
    if (to.place == Place::Fail) {
        reason = to.reason;
        return false;
    }
    if (to.place == Place::Descriptor || to.place == Place::InPlace) {
        std::FILE *fp = to.place == Place::Descriptor ? native_open_descriptor(to.fd) : native_fopen(to.name.c_str(), "wb");
        if (fp == nullptr || !write_and_close(fp, write)) {
            reason = std::strerror(errno);
            return false;
        }
        return true;
    }

    std::string temporary;
    // Created in the destination's folder because a rename cannot cross file systems.
    const int fd = native_create_temporary(native_folder_of(to.name), temporary);
    if (fd < 0) {
        reason = std::strerror(errno);
        return false;
    }
    // Looked up again because Replace also covers a name with no file yet, which has no owner or
    // mode to copy.
    if (native_entry(to.name.c_str()) == NativeEntry::Regular)
        native_copy_owner_and_mode(fd, to.name.c_str());
    std::FILE *fp = native_fdopen(fd);
    if (fp == nullptr) {
        // The text is taken before the cleanup calls, which may change errno. No stream owns `fd`
        // yet, so it is closed by hand here; later exits leave that to write_and_close.
        reason = std::strerror(errno);
        native_close(fd);
        native_remove(temporary.c_str());
        native_release_temporary();
        return false;
    }
    if (!write_and_close(fp, write)) {
        reason = std::strerror(errno);
        native_remove(temporary.c_str());
        native_release_temporary();
        return false;
    }
    NativeFileId now;
    // Compared only once the new contents are complete, to keep the time between check and rename
    // short. A name that no longer yields an id counts as changed.
    if (replacing != nullptr && (!native_name_id(to.name.c_str(), now) || !now.unchanged(replacing->read))) {
        reason = "it changed after it was read (another program wrote it), so nothing was written; run again";
        native_remove(temporary.c_str());
        native_release_temporary();
        return false;
    }
    // Let go after the check and directly before the rename, so the lock covers the whole write.
    if (replacing != nullptr && replacing->lock != nullptr)
        replacing->lock->release_before_replace();
    if (!native_replace(temporary.c_str(), to.name.c_str())) {
        reason = std::strerror(errno);
        native_remove(temporary.c_str());
        native_release_temporary();
        return false;
    }
    // Every exit after the temporary file was created makes this call, the failing ones after
    // removing the file.
    native_release_temporary();
    return true;
}

} // namespace

bool output_write(const std::string &name, const std::function<bool(std::FILE *)> &write, std::string &reason)
{
    return write_file(name, write, reason, nullptr);
}

bool output_is_the_input(const std::string &name, const NativeFileId &read)
{
    NativeFileId named;
    // A name that yields no id is taken as a different file.
    return native_name_id(name.c_str(), named) && named.same_file(read);
}

bool output_write_bytes(const std::string &name, const std::string &bytes, std::string &reason,
                        const OutputReplacing *replacing)
{
    // Empty `bytes` still run the whole path and leave an empty file. Capturing by reference is
    // enough, as the callback runs before write_file returns.
    return write_file(
        name, [&bytes](std::FILE *fp) { return bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), fp) == bytes.size(); },
        reason, replacing);
}
