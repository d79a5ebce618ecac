// ROM images as the console sees them: a plain image, or an interleaved
// .smd dump (a 512-byte header, then blocks of 16 KiB, each the odd bytes
// of its plain 16 KiB followed by the even ones).
#ifndef ROM_IMAGE_H
#define ROM_IMAGE_H

#include <cstddef>
#include <cstdint>

constexpr std::size_t SMD_HEADER = 512;
constexpr std::size_t SMD_BLOCK = 16384;

// Whether a file that starts with `head` (at least 10 bytes) is an .smd
// dump; `size` is the file's length where it is known, else -1.
bool rom_is_smd(const unsigned char *head, std::size_t head_size, std::int64_t size);

// One 16 KiB block between the two layouts.
void smd_deinterleave(const unsigned char *smd, unsigned char *plain);
void smd_interleave(const unsigned char *plain, unsigned char *smd);

#endif
