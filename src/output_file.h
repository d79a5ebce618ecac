// The one way the companion programs write a file: whole or not at all.
#ifndef OUTPUT_FILE_H
#define OUTPUT_FILE_H

#include <cstdio>
#include <functional>
#include <string>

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
// stood under the name is as it was.
bool output_write(const std::string &name, const std::function<bool(std::FILE *)> &write, std::string &reason);

// The same for bytes held in memory.
bool output_write_bytes(const std::string &name, const std::string &bytes, std::string &reason);

// The descriptor a name stands for ("-" and the names above), or -1.
int output_descriptor_of(const std::string &name);

#endif
