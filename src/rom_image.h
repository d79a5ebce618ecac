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
// dump; `size` is the file's length where it is known, else -1.
bool rom_is_smd(const unsigned char *head, std::size_t head_size, std::int64_t size);

// One 16 KiB block between the two layouts.
void smd_deinterleave(const unsigned char *smd, unsigned char *plain);
void smd_interleave(const unsigned char *plain, unsigned char *smd);

// A whole dump (its size past the header a multiple of SMD_BLOCK) and its
// plain image; the dump of an image keeps the header given.
std::string smd_plain_image(const std::string &smd);
std::string smd_dump(const std::string &header, const std::string &plain);

#endif
