// ROM images as the console sees them: a plain image, or an interleaved
// .smd dump (a 512-byte header, then blocks of 16 KiB, each the odd bytes
// of its plain 16 KiB followed by the even ones).
#ifndef ROM_IMAGE_H
#define ROM_IMAGE_H

#include <cstddef>
#include <cstdint>
#include <string>

constexpr std::size_t SMD_HEADER = 512;
constexpr std::size_t SMD_BLOCK = 16384;
// What every program says, once an input, when it reads an .smd dump.
constexpr const char *SMD_NOTE = "reading an interleaved .smd dump as the plain image";

// Whether a file that starts with `head` (at least 10 bytes) is an .smd
// dump; `size` is the file's length where it is known, else -1 (then the
// content alone decides, which a plain ROM can pass).
bool rom_is_smd(const unsigned char *head, std::size_t head_size, std::int64_t size);
// Whether the first bytes are those of an .smd dump, so that the size
// decides: a stream that starts so is read whole first, to be told by it.
bool rom_may_be_smd(const unsigned char *head, std::size_t head_size);

// One 16 KiB block between the two layouts.
void smd_deinterleave(const unsigned char *smd, unsigned char *plain);
void smd_interleave(const unsigned char *plain, unsigned char *smd);

// A whole dump (its size past the header a multiple of SMD_BLOCK) and its
// plain image; the dump of an image keeps the header given.
std::string smd_plain_image(const std::string &smd);
std::string smd_dump(const std::string &header, const std::string &plain);

// The header's checksum word, and the rules by which a build writes it.
constexpr std::size_t ROM_CHECKSUM_AT = 0x18E;

enum class RomChecksum { Classic, Sgdk };

struct RomChecksumRule {
    RomChecksum id;
    const char *name;   // as --checksum names it
    const char *label;  // in a report: "the classic sum"
    std::uint16_t (*sum)(const std::string &plain);
};
extern const RomChecksumRule ROM_CHECKSUM_RULES[2];

const RomChecksumRule &rom_checksum_rule(RomChecksum id);

// The 16-bit sum of the big-endian words from 0x200 to the end; an odd last
// byte counts as a word's high byte.
std::uint16_t rom_checksum(const std::string &plain);
// SGDK's: the whole image as big-endian longs, the checksum word taken as 0
// and a cut last long padded with zeros, combined by exclusive or; then its
// two halves, so.
std::uint16_t rom_sgdk_checksum(const std::string &plain);

#endif
