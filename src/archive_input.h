// Archives and compressed files an input may come in (ZIP, gzip, 7z, xz,
// bzip2): told by their first bytes, and the one member that is the input
// taken out of them. Bytes in memory in, bytes out; nothing here prints.
#ifndef ARCHIVE_INPUT_H
#define ARCHIVE_INPUT_H

#include <cstddef>
#include <string>

struct ArchiveKindInfo {
    const char *name;   // "ZIP", "gzip"
    const char *magic;  // the first bytes
    std::size_t magic_size;
    bool read_here;     // whether this build reads it
};

// The kind whose first bytes `head` starts with, or null.
const ArchiveKindInfo *archive_kind_of(const unsigned char *head, std::size_t size);
const ArchiveKindInfo *archive_kind_of(const std::string &head);

// The largest archive and member read, in bytes.
constexpr std::size_t ARCHIVE_MAX_BYTES = 512U << 20;

// Extensions of a member that is a ROM, as a list for messages.
extern const char *const ARCHIVE_ROM_EXTENSIONS;

struct ArchiveMember {
    std::string name;   // its name in the archive, or the compressed file's name without .gz
    std::string bytes;
};

// Takes the member out of `bytes`, the whole archive called `input` (its
// name in messages; "-" for standard input): the only member, or the one
// named as a ROM is; false with `problem` the whole message after "PROGRAM: "
// when it cannot be read, holds no such member or several, or the member is
// an archive itself (one level is unpacked).
bool archive_member(const std::string &bytes, const std::string &input, ArchiveMember &member, std::string &problem);

#endif
