#include "output_file.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <tuple>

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

struct Pending {
    const std::string &name;
    std::function<bool(std::FILE *)> write;
    const OutputReplacing *replacing;
};

// One output on its way: where it goes, and its whole temporary if it is
// renamed there.
struct Staged {
    Destination to;
    std::string temporary;
    bool exchanged = false;  // the temporary's name now holds the file it replaced
    bool created = false;    // renamed to a name where no file stood
};

void drop(const Staged &staged)
{
    if (staged.temporary.empty())
        return;
    native_remove(staged.temporary.c_str());
    native_release_temporary(staged.temporary);
}

// Writes a file that is renamed into place to its temporary, whole; on
// failure the temporary is gone.
bool stage(const Pending &pending, Staged &staged, std::string &reason)
{
    const int fd = native_create_temporary(native_folder_of(staged.to.name), staged.temporary);
    if (fd < 0) {
        reason = std::strerror(errno);
        staged.temporary.clear();
        return false;
    }
    if (native_entry(staged.to.name.c_str()) == NativeEntry::Regular)
        native_copy_owner_and_mode(fd, staged.to.name.c_str());
    std::FILE *fp = native_fdopen(fd);
    if (fp == nullptr) {
        reason = std::strerror(errno);
        native_close(fd);
        drop(staged);
        return false;
    }
    if (!write_and_close(fp, pending.write)) {
        reason = std::strerror(errno);
        drop(staged);
        return false;
    }
    return true;
}

bool write_in_place(const Pending &pending, const Destination &to, std::string &reason)
{
    std::FILE *fp = to.place == Place::Descriptor ? native_open_descriptor(to.fd) : native_fopen(to.name.c_str(), "wb");
    if (fp == nullptr || !write_and_close(fp, pending.write)) {
        reason = std::strerror(errno);
        return false;
    }
    return true;
}

// What an output lands on, to tell two outputs that are one file: the
// file itself where it exists, else its folder and its name there (a new
// file under two spellings, or through a linked folder, is one file too).
using Target = std::tuple<bool, std::uint64_t, std::uint64_t, std::string>;

// Whether the target is known: a new file in a folder that does not exist is not.
bool target_of(const Destination &to, Target &target)
{
    NativeFileId id;
    if (native_name_id(to.name.c_str(), id)) {
        target = Target{true, id.device, id.inode, ""};
        return true;
    }
    const std::string folder = native_folder_of(to.name);
    std::string base = to.name.substr(folder.size());
#ifdef _WIN32
    // Names on Windows are the same whatever the case of their letters.
    std::transform(base.begin(), base.end(), base.begin(),
                   [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
#endif
    if (!native_name_id(folder.empty() ? "." : folder.c_str(), id))
        return false;
    target = Target{false, id.device, id.inode, std::move(base)};
    return true;
}

// The first output that names the same file as an earlier one, and that
// earlier one; false when none does. One look-up an output, so that any
// number of them are checked quickly.
bool same_file_among(const std::vector<Staged> &staged, std::size_t &later, std::size_t &earlier)
{
    std::map<std::string, std::size_t> by_name;
    std::map<Target, std::size_t> by_target;
    for (std::size_t i = 0; i < staged.size(); ++i) {
        const auto named = by_name.emplace(staged[i].to.name, i);
        Target target;
        const bool known = target_of(staged[i].to, target);
        const auto found = known ? by_target.emplace(std::move(target), i) : std::make_pair(by_target.end(), true);
        if (!named.second || !found.second) {
            later = i;
            earlier = !named.second ? named.first->second : found.first->second;
            return true;
        }
    }
    return false;
}

// Every file output to its temporary, then every check, then every rename,
// then the outputs written in place (standard output, devices), which
// cannot be taken back. With several outputs the reason starts with the
// name of the one that failed.
bool write_all(const std::vector<Pending> &outputs, std::vector<Staged> &staged, std::string &reason)
{
    const bool several = outputs.size() > 1;
    const auto fail = [&](std::size_t index, const std::string &why) {
        for (const Staged &each : staged)
            drop(each);
        reason = several ? outputs[index].name + ": " + why : why;
        return false;
    };
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        staged.push_back({resolve(outputs[i].name), ""});
        if (staged[i].to.place == Place::Fail)
            return fail(i, staged[i].to.reason);
    }
    std::size_t later = 0, earlier = 0;
    if (same_file_among(staged, later, earlier))
        return fail(later, "it names the same file as " + outputs[earlier].name + ", another output of this run");
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        std::string why;
        if (staged[i].to.place == Place::Replace && !stage(outputs[i], staged[i], why))
            return fail(i, why);
    }
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const OutputReplacing *replacing = outputs[i].replacing;
        NativeFileId now;
        if (replacing != nullptr && staged[i].to.place == Place::Replace &&
            (!native_name_id(staged[i].to.name.c_str(), now) || !now.unchanged(replacing->read)))
            return fail(i, replacing->was_read ? "it changed after it was read (another program wrote it), so nothing was "
                                                 "written; run again"
                                               : "it changed while this run worked (another program wrote it), so "
                                                 "nothing was written; run again");
    }
    // From the first rename on, a temporary may hold the file it replaced:
    // a signal then waits until every output is written or put back, so
    // that its handler removes no such file.
    std::optional<NativeInterruptHold> hold;
    if (std::any_of(staged.begin(), staged.end(), [](const Staged &each) { return each.to.place == Place::Replace; }))
        hold.emplace();
    // With several outputs each file is swapped with its temporary where the
    // system can, so that a later failure puts every one back.
    std::size_t placed = 0;
    const auto undo = [&](std::string why) {
        for (std::size_t done = 0; done < placed; ++done) {
            Staged &each = staged[done];
            if (each.to.place != Place::Replace)
                continue;
            if (each.exchanged && native_exchange(each.temporary.c_str(), each.to.name.c_str()))
                continue;
            if (each.created && native_remove(each.to.name.c_str()) == 0)
                continue;
            why += "; " + outputs[done].name + " was already replaced";
        }
        return why;
    };
    for (; placed < outputs.size(); ++placed) {
        Staged &each = staged[placed];
        if (each.to.place != Place::Replace)
            continue;
        const OutputReplacing *replacing = outputs[placed].replacing;
        if (replacing != nullptr && replacing->lock != nullptr)
            replacing->lock->release_before_replace();
        const NativeEntry before = native_entry(each.to.name.c_str());
        if (several && before == NativeEntry::Regular && native_exchange(each.temporary.c_str(), each.to.name.c_str())) {
            each.exchanged = true;
            continue;
        }
        if (!native_replace(each.temporary.c_str(), each.to.name.c_str())) {
            const std::string why = std::strerror(errno);
            return fail(placed, undo(why));
        }
        each.created = before == NativeEntry::Missing;
        native_release_temporary(each.temporary);
        each.temporary.clear();
    }
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        std::string why;
        if (staged[i].to.place != Place::Replace && !write_in_place(outputs[i], staged[i].to, why))
            return fail(i, undo(why));
    }
    // The files replaced, now under the temporaries' names, go.
    for (const Staged &each : staged)
        drop(each);
    return true;
}

// Out of memory (a writer that allocates) leaves no temporary either.
bool write_all(const std::vector<Pending> &outputs, std::string &reason)
{
    std::vector<Staged> staged;
    staged.reserve(outputs.size());
    try {
        return write_all(outputs, staged, reason);
    } catch (...) {
        for (const Staged &each : staged)
            drop(each);
        throw;
    }
}

std::function<bool(std::FILE *)> writer_of(const std::string &bytes)
{
    return [&bytes](std::FILE *fp) { return bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), fp) == bytes.size(); };
}

} // namespace

bool output_write(const std::string &name, const std::function<bool(std::FILE *)> &write, std::string &reason)
{
    return write_all({{name, write, nullptr}}, reason);
}

bool output_write_together(const std::vector<OutputItem> &items, std::string &reason)
{
    std::vector<Pending> outputs;
    outputs.reserve(items.size());
    std::transform(items.begin(), items.end(), std::back_inserter(outputs),
                   [](const OutputItem &item) { return Pending{item.name, writer_of(item.bytes), item.replacing}; });
    return write_all(outputs, reason);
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
    return write_all({{name, writer_of(bytes), replacing}}, reason);
}

std::string output_replaces_input(const std::string &output, const std::vector<std::string> &inputs)
{
    RunInputs run;
    for (const std::string &input : inputs)
        run.add(input);
    return run.replaced_by(output);
}

void RunInputs::add(const std::string &name)
{
    const int fd = name == "-" ? 0 : output_descriptor_of(name);
    Input input{name, {}, false};
    input.exists = fd >= 0 ? native_descriptor_id(fd, input.id) : native_name_id(name.c_str(), input.id);
    inputs_.push_back(std::move(input));
}

void RunInputs::add_read(const std::string &name, const NativeFileId &read) { inputs_.push_back(Input{name, read, true}); }

std::string RunInputs::replaced_by(const std::string &output) const
{
    const Destination to = resolve(output);
    NativeFileId out;
    bool out_exists = false;
    if (to.place == Place::Replace) {
        out_exists = native_name_id(to.name.c_str(), out);
    } else if (to.place == Place::Descriptor) {
        // A descriptor on a regular file (`>> input`) writes into that file.
        out_exists = native_descriptor_id(to.fd, out) && native_descriptor_is_regular(to.fd);
    } else {
        return "";
    }
    for (const Input &input : inputs_) {
        if (input.name == output && to.place == Place::Replace)
            return input.name;
        if (out_exists && input.exists && input.id.same_file(out))
            return input.name;
    }
    return "";
}

bool output_is_standard_output(const std::string &name)
{
    const Destination to = resolve(name);
    if (to.place == Place::Descriptor)
        return to.fd == 1;
    NativeFileId named, standard;
    return to.place == Place::InPlace && native_name_id(to.name.c_str(), named) && native_descriptor_id(1, standard) &&
           named.same_file(standard);
}
