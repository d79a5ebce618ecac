// The one way the companion programs write a file: whole or not at all.
#ifndef OUTPUT_FILE_H
#define OUTPUT_FILE_H

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "native_path.h"

// Writes the file `name` through `write`, which puts every byte on the
// stream it is given and returns false if it could not.
//
// - "-" is standard output; a name of one of the process's own descriptors
//   (/dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N) is written
//   through that descriptor, in place, whatever it leads to.
// - A device, a FIFO or another special file is written in place.
// - A regular file, or a new one, is written as a temporary file in the
//   same folder and renamed over the name only once it is whole; the
//   replacement keeps the old file's owner, group and mode. A symbolic
//   link is followed to the file it leads to, which is replaced; a link
//   that leads nowhere, or into a loop, is an error and nothing is written.
//
// On failure `reason` says why, the temporary file is gone and whatever
// stood under the name is as it was. A signal that ends the run during the
// write (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, ...; Ctrl-C or
// Ctrl-Break) removes the temporary file too. From the first rename on,
// such a signal is held until every output is written or put back.
bool output_write(const std::string &name, const std::function<bool(std::FILE *)> &write, std::string &reason);

// Where OUTPUT names the file the program read, it must still be that file
// as it was read (device, inode, size and modification time) just before it
// is replaced; else nothing is renamed and the write fails. The lock the
// program holds on it, if any, is let go there where the system needs it.
// An OUTPUT that exists and is not the input the same way: it must still be
// as it was when the run began (`read` then holds that, and `was_read` is
// false, for the message).
struct OutputReplacing {
    NativeFileId read;
    NativeFileLock *lock = nullptr;
    bool was_read = true;
};

// The same for bytes held in memory; `replacing` set where OUTPUT is the input.
bool output_write_bytes(const std::string &name, const std::string &bytes, std::string &reason,
                        const OutputReplacing *replacing = nullptr);

// Outputs of one run that belong together: each file is written whole to
// its temporary first, and they are renamed over their names only once all
// are whole and every `replacing` check holds; on any failure none is
// replaced and no temporary is left. Outputs written in place (standard
// output, a descriptor, a device) cannot be staged or taken back: they are
// written last, after every rename succeeded, so that a failure before
// them leaves them untouched; where they fail, the files are put back as
// they were (swapped with their temporaries where the system can, on
// Linux; elsewhere a new file is removed and the reason names any file
// already replaced). Two outputs that name one file (the same name, a
// link to it, or one new file under two spellings) are refused before any
// is written; any number of files can be written together.
// With more than one item `reason` starts with the name of the output that
// failed and ": ".
struct OutputItem {
    std::string name;
    std::string bytes;
    const OutputReplacing *replacing = nullptr;
};
bool output_write_together(const std::vector<OutputItem> &items, std::string &reason);

// Whether `name` leads to the file that was read as `read`.
bool output_is_the_input(const std::string &name, const NativeFileId &read);

// The first of `inputs` that writing `output` would replace: the same
// name, or the same file by device and inode (an input on a descriptor by
// the file behind it); "" when none. An output written through a
// descriptor counts where the descriptor is open on a regular file (as
// `>> input` leaves standard output); a device replaces no file.
std::string output_replaces_input(const std::string &output, const std::vector<std::string> &inputs);

// The same for many outputs against many inputs: each input is looked up
// once, as it is added, and each output once, as it is asked about.
class RunInputs {
public:
    // An input by its name; one that was read is added by what was read.
    void add(const std::string &name);
    void add_read(const std::string &name, const NativeFileId &read);
    // The first input that writing `output` would replace, or "".
    std::string replaced_by(const std::string &output) const;

private:
    struct Input {
        std::string name;
        NativeFileId id;
        bool exists;
    };
    std::vector<Input> inputs_;
};

// Whether writing `name` puts bytes on standard output: "-", a name of
// descriptor 1, or the device standard output is (so that a report goes
// to standard error instead, and the data stands alone).
bool output_is_standard_output(const std::string &name);

// The descriptor a name stands for ("-" and the names above), or -1.
int output_descriptor_of(const std::string &name);

#endif
