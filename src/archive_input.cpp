/*
 * Recognises an archive by its leading bytes and unpacks the member that serves as the input,
 * wholly in memory. archive_member drives it: it looks the kind up in a table, refuses what this
 * build cannot read or what is over the size cap, hands the bytes to read_member, and last checks
 * that the result is not an archive again. gzip goes through zlib, and its output goes on to
 * libarchive if it proves to be a tar. The other kinds go to libarchive, which passes over the
 * bytes twice: once to list the names and choose, once to extract. Failures come back as false
 * with a complete message in `problem`.
 */
#include "archive_input.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <zlib.h>

#ifdef ZELVORIN_LIBARCHIVE
#include <archive.h>
#include <archive_entry.h>
#endif

namespace {

#ifdef ZELVORIN_LIBARCHIVE
constexpr bool ALL_READ = true;
#else
constexpr bool ALL_READ = false;  // gzip alone, through zlib
#endif

// The values are indexes into ARCHIVE_KINDS, because archive_member gets the kind by subtracting
// the table's address from the row's. A new kind has to take the same position in both.
enum Kind { Zip, EmptyZip, Gzip, SevenZip, Xz, Bzip2 };

const ArchiveKindInfo ARCHIVE_KINDS[] = {
    {"ZIP", "PK\x03\x04", 4, ALL_READ},
    {"ZIP", "PK\x05\x06", 4, ALL_READ},
    {"gzip", "\x1F\x8B\x08", 3, true},
    {"7z", "7z\xBC\xAF\x27\x1C", 6, ALL_READ},
    {"xz", "\xFD" "7zXZ\x00", 6, ALL_READ},
    {"bzip2", "BZh", 3, ALL_READ},
};

// The suffixes a compressed file's name has over that of what it holds.
const char *const COMPRESSED_SUFFIXES[] = {".gz", ".xz", ".bz2", ".bz", ".z"};

// Changes ASCII letters alone, whatever the locale, and leaves bytes of 0x80 and above as they
// are, so UTF-8 names survive.
std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return text;
}

// Cuts at both kinds of slash on every platform, since a name recorded inside an archive may come
// from another system.
std::string base_name(const std::string &path)
{
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool ends_with(const std::string &text, const char *suffix)
{
    // The size test has to come first: without it text.size() - n would wrap for a text shorter
    // than the suffix.
    const std::size_t n = std::strlen(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// What a compressed file of that name holds: its name without the suffix, or "".
std::string uncompressed_name(const std::string &input)
{
    const std::string base = base_name(input);
    const std::string low = lower(base);
    for (const char *suffix : COMPRESSED_SUFFIXES) {
        // The match is made on the lowered name but the cut on the original, so "Game.BIN.GZ"
        // gives "Game.BIN". A name that is nothing but a suffix, such as ".gz", gives "".
        if (ends_with(low, suffix) && low.size() > std::strlen(suffix))
            return base.substr(0, base.size() - std::strlen(suffix));
    }
    return "";
}

// The name a gzip header records (FNAME), or "".
std::string gzip_recorded_name(const std::string &bytes)
{
    constexpr unsigned FEXTRA = 4, FNAME = 8;
    if (bytes.size() < 10)
        return "";
    const auto flags = static_cast<unsigned char>(bytes[3]);
    // The fixed part of a gzip header is 10 bytes; the optional fields follow it, the extra field
    // before the name.
    std::size_t at = 10;
    if ((flags & FEXTRA) != 0) {
        if (bytes.size() < at + 2)
            return "";
        const std::size_t low = static_cast<unsigned char>(bytes[at]), high = static_cast<unsigned char>(bytes[at + 1]);
        // The extra field starts with its own length, low byte first: bytes 05 00 give 5, so `at`
        // moves from 10 to 17, where the name starts. The length is not checked here; the test of
        // `at` against the size below covers it.
        at += 2 + (low | high << 8);
    }
    if ((flags & FNAME) == 0 || at >= bytes.size())
        return "";
    // The name runs to a zero byte; without one the header is cut off and no name is reported.
    // Folders in a recorded name are dropped.
    const std::size_t end = bytes.find('\0', at);
    return end == std::string::npos ? "" : base_name(bytes.substr(at, end - at));
}

std::string too_large(const std::string &input, const std::string &member)
{
    return input + ": " + (member.empty() ? "what it holds" : member) + " is larger than " +
           std::to_string(ARCHIVE_MAX_BYTES) + " bytes";
}

// gzip through zlib: every member of the file, one after another.
// zlib's gzip wrapper checks each member's CRC-32 and length, which the
// gzip filter of libarchive does not.
bool read_gzip(const std::string &bytes, const std::string &input, ArchiveMember &member, std::string &problem)
{
    const std::string cannot = input + ": cannot read the gzip archive: ";
    z_stream z{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
    // format.
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
        problem = cannot + "out of memory";
        return false;
    }
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data()));
    // The cast loses nothing, because archive_member has already refused more than
    // ARCHIVE_MAX_BYTES, which is 2^29 and fits a 32-bit uInt.
    z.avail_in = static_cast<uInt>(bytes.size());
    member.bytes.clear();
    unsigned char chunk[65536];
    int status;
    while (true) {
        z.next_out = chunk;
        z.avail_out = sizeof chunk;
        status = inflate(&z, Z_NO_FLUSH);
        const std::size_t made = sizeof chunk - z.avail_out;
        // Tested before the append and for each chunk of at most 65536 bytes, so a small file that
        // expands enormously is stopped at the cap instead of filling memory.
        if (member.bytes.size() + made > ARCHIVE_MAX_BYTES) {
            inflateEnd(&z);
            problem = too_large(input, uncompressed_name(input));
            return false;
        }
        member.bytes.append(reinterpret_cast<const char *>(chunk), made);
        // A file of several gzip members holds them one after another.
        const bool next_member = status == Z_STREAM_END && z.avail_in >= 2 && z.next_in[0] == 0x1F && z.next_in[1] == 0x8B;
        // inflateReset keeps next_in and avail_in, so the next round goes on at the following
        // member and its output is appended to the same bytes. If what follows does not start like
        // gzip, the status stays Z_STREAM_END and the loop ends in success.
        if (next_member)
            status = inflateReset(&z);
        if (status != Z_OK)
            break;
    }
    inflateEnd(&z);
    // Z_BUF_ERROR means that inflate could make no progress. As each call gets an empty output
    // chunk, the input must have run out before the end of the stream.
    if (status != Z_STREAM_END) {
        problem = cannot + (status == Z_BUF_ERROR ? "cut short" : z.msg != nullptr ? z.msg : "damaged");
        return false;
    }
    // Reads the header at the start of the file, so with several gzip members the first one's name
    // counts.
    const std::string recorded = gzip_recorded_name(bytes);
    member.name = !recorded.empty() ? recorded : uncompressed_name(input);
    return true;
}


#ifdef ZELVORIN_LIBARCHIVE

// ARCHIVE_ROM_EXTENSIONS spells out the same list for messages; a change to one has to be made in
// the other.
const char *const ROM_EXTENSION_LIST[] = {".bin", ".md", ".gen", ".smd", ".68k"};

bool named_as_rom(const std::string &name)
{
    const std::string low = lower(name);
    return std::any_of(std::begin(ROM_EXTENSION_LIST), std::end(ROM_EXTENSION_LIST),
                       [&low](const char *ext) { return ends_with(low, ext); });
}

// The names listed for a message: a few, then how many more.
std::string listed(const std::vector<std::string> &names)
{
    // Six names come out as the first four, then "and 2 more".
    constexpr std::size_t shown = 4;
    std::string text;
    for (std::size_t i = 0; i < names.size() && i < shown; ++i)
        text += (i == 0 ? "" : ", ") + names[i];
    if (names.size() > shown)
        text += " and " + std::to_string(names.size() - shown) + " more";
    return text;
}

// The member to take among `names`, or false with the message.
bool choose_member(const std::vector<std::string> &names, const std::string &input, const char *kind,
                   std::size_t &chosen, std::string &problem)
{
    // A single ROM name wins over any number of other files. Failing that, a sole member is taken
    // whatever its name. `chosen` is an index into `names`, and it may have been written even when
    // the result is false.
    std::vector<std::string> roms;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (named_as_rom(names[i])) {
            roms.push_back(names[i]);
            chosen = i;
        }
    }
    if (roms.size() == 1)
        return true;
    if (names.size() == 1) {
        chosen = 0;
        return true;
    }
    if (names.empty())
        problem = input + ": an empty " + kind + " archive";
    else if (roms.empty())
        problem = input + ": no member of the " + kind + " archive is named as a ROM (" + ARCHIVE_ROM_EXTENSIONS +
                  "): " + listed(names);
    else
        problem = input + ": the " + kind + " archive holds several ROMs: " + listed(roms) +
                  "; unpack the one to read";
    return false;
}

// How libarchive is to read the bytes. A compressed stream may hold a tar,
// or else is the one stream: Raw alone when the tar reading found no member.
enum class Layout { Zip, SevenZip, Tar, CompressedTar, Raw };

// Owns one libarchive handle and frees it on every way out; a copy would free it twice, so copying
// is deleted. The bytes are read in place, so the string passed in must outlive the Reader. After
// construction `opened` has to be checked before reading.
struct Reader {
    archive *a = archive_read_new();
    ~Reader() { archive_read_free(a); }
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;
    Reader(const std::string &bytes, Layout layout)
    {
        if (layout == Layout::Zip) {
            archive_read_support_format_zip(a);
        } else if (layout == Layout::SevenZip) {
            archive_read_support_format_7zip(a);
        } else if (layout == Layout::Tar) {
            archive_read_support_format_tar(a);
        } else {
            archive_read_support_filter_xz(a);
            archive_read_support_filter_bzip2(a);
            if (layout == Layout::CompressedTar)
                archive_read_support_format_tar(a);
            // Raw accepts any stream but bids lowest among libarchive's formats, so beside tar it
            // is used when the unpacked data is not recognised as a tar.
            archive_read_support_format_raw(a);
        }
        opened = archive_read_open_memory(a, bytes.data(), bytes.size()) == ARCHIVE_OK;
    }
    bool opened = false;
    std::string error() const
    {
        const char *text = archive_error_string(a);
        return text != nullptr ? text : "damaged";
    }
};

bool read_through_libarchive(const std::string &bytes, const std::string &input, const ArchiveKindInfo &info,
                             Layout layout, ArchiveMember &member, std::string &problem)
{
    const std::string cannot = input + ": cannot read the " + std::string(info.name) + " archive: ";
    std::vector<std::string> names;
    bool raw = false;
    {
        Reader listing(bytes, layout);
        if (!listing.opened) {
            problem = cannot + listing.error();
            return false;
        }
        archive_entry *entry = nullptr;
        int status;
        while ((status = archive_read_next_header(listing.a, &entry)) == ARCHIVE_OK) {
            // The format is known only once a header has been read, so it is asked for here and
            // not after opening.
            raw = archive_format(listing.a) == ARCHIVE_FORMAT_RAW;
            const char *path = archive_entry_pathname(entry);
            if (raw || archive_entry_filetype(entry) == AE_IFREG)
                names.emplace_back(path != nullptr ? path : "");
            else
                names.emplace_back();  // a folder or a link: never chosen
        }
        // Anything but a clean end of the archive refuses it, even if the wanted member was listed
        // before the damage.
        if (status != ARCHIVE_EOF) {
            problem = cannot + listing.error();
            return false;
        }
    }
    // A stream that starts with a zero block reads as an empty tar.
    if (names.empty() && layout == Layout::CompressedTar)
        return read_through_libarchive(bytes, input, info, Layout::Raw, member, problem);
    std::vector<std::string> files;
    // Maps a place among the candidates back to a place in the archive. With a folder, then a.bin,
    // then readme.txt, `files` holds two names and `index_of` is {1, 2}; choosing a.bin gives 0,
    // hence entry 1.
    std::vector<std::size_t> index_of;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!names[i].empty() || raw) {
            files.push_back(names[i]);
            index_of.push_back(i);
        }
    }
    std::size_t chosen = 0;
    if (!choose_member(files, input, info.name, chosen, problem))
        return false;
    // libarchive gives a raw stream no real name, so it is taken from the input's own, and may be
    // "".
    member.name = raw ? uncompressed_name(input) : files[chosen];

    // A Reader goes forward only and the listing has run to the end, so a second one starts
    // afresh. It must use the same layout, or the entry numbers would not agree.
    Reader reading(bytes, layout);
    archive_entry *entry = nullptr;
    // Steps over headers up to and including the chosen one: for entry 1 that is two calls. The
    // data read next belongs to the last header.
    for (std::size_t i = 0; i <= index_of[chosen]; ++i) {
        if (!reading.opened || archive_read_next_header(reading.a, &entry) != ARCHIVE_OK) {
            problem = cannot + reading.error();
            return false;
        }
    }
    member.bytes.clear();
    char chunk[65536];
    la_ssize_t got;
    while ((got = archive_read_data(reading.a, chunk, sizeof chunk)) > 0) {
        if (member.bytes.size() + static_cast<std::size_t>(got) > ARCHIVE_MAX_BYTES) {
            problem = too_large(input, member.name);
            return false;
        }
        member.bytes.append(chunk, static_cast<std::size_t>(got));
    }
    // Zero is the end of the member and a negative count an error, so a member damaged midway is
    // refused, not returned short.
    if (got < 0) {
        problem = cannot + reading.error();
        return false;
    }
    return true;
}


// Whether `bytes` start with a POSIX or GNU tar header.
bool looks_like_tar(const std::string &bytes)
{
    constexpr std::size_t magic_at = 257;
    return bytes.size() >= 512 && bytes.compare(magic_at, 5, "ustar") == 0;
}

#endif

bool read_member(const std::string &bytes, const std::string &input, const ArchiveKindInfo &info, int kind,
                 ArchiveMember &member, std::string &problem)
{
    if (kind == Gzip) {
        if (!read_gzip(bytes, input, member, problem))
            return false;
#ifdef ZELVORIN_LIBARCHIVE
        if (looks_like_tar(member.bytes)) {
            // Moved out first because the extraction clears and refills member.bytes, which would
            // otherwise be the very bytes being read. The name found by read_gzip is replaced too,
            // by that of the tar's member.
            const std::string tar = std::move(member.bytes);
            return read_through_libarchive(tar, input, info, Layout::Tar, member, problem);
        }
#endif
        return true;
    }
#ifdef ZELVORIN_LIBARCHIVE
    // gzip has returned above, so what falls to the last case is xz and bzip2.
    const Layout layout = kind == Zip || kind == EmptyZip ? Layout::Zip
                          : kind == SevenZip              ? Layout::SevenZip
                                                          : Layout::CompressedTar;
    return read_through_libarchive(bytes, input, info, layout, member, problem);
#else
    problem = input + ": cannot read the " + std::string(info.name) + " archive in this build";
    return false;
#endif
}

} // namespace

const char *const ARCHIVE_ROM_EXTENSIONS = ".bin, .md, .gen, .smd or .68k";

const ArchiveKindInfo *archive_kind_of(const unsigned char *head, std::size_t size)
{
    for (const ArchiveKindInfo &kind : ARCHIVE_KINDS) {
        // The size is compared first so that memcmp never reads past a short head.
        if (size >= kind.magic_size && std::memcmp(head, kind.magic, kind.magic_size) == 0) {
            // bzip2's "BZh" is followed by its block size, 1 to 9.
            if (&kind == &ARCHIVE_KINDS[Bzip2] && (size < 4 || head[3] < '1' || head[3] > '9'))
                continue;
            return &kind;
        }
    }
    return nullptr;
}

const ArchiveKindInfo *archive_kind_of(const std::string &head)
{
    return archive_kind_of(reinterpret_cast<const unsigned char *>(head.data()), head.size());
}

bool archive_member(const std::string &bytes, const std::string &input, ArchiveMember &member, std::string &problem)
{
    const ArchiveKindInfo *kind = archive_kind_of(bytes);
    if (kind == nullptr) {
        problem = input + ": not an archive";
        return false;
    }
    if (!kind->read_here) {
        problem = input + ": a " + std::string(kind->name) +
                  " archive, and this build reads no such archives (gzip only); unpack it first";
        return false;
    }
    if (bytes.size() > ARCHIVE_MAX_BYTES) {
        problem = input + ": a " + std::string(kind->name) + " archive larger than " +
                  std::to_string(ARCHIVE_MAX_BYTES) + " bytes";
        return false;
    }
    // `kind` points into ARCHIVE_KINDS, so the difference is its index, which is also its Kind.
    if (!read_member(bytes, input, *kind, static_cast<int>(kind - ARCHIVE_KINDS), member, problem))
        return false;
    // One level is unpacked: an archive inside is named as one, not read as
    // what its first bytes may also start (a save state's ZIP, a ROM).
    if (const ArchiveKindInfo *inner = archive_kind_of(member.bytes)) {
        const std::string name = member.name.empty() ? std::string("what it holds") : member.name;
        problem = input + ": its member " + name + " is itself a " + inner->name +
                  " archive, which is not unpacked in turn; unpack " + name + " from " + base_name(input) +
                  " and give what it holds";
        return false;
    }
    return true;
}
