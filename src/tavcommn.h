// Common file helpers: palette files, byte-order codecs, BMP writers,
// file queries, bit tests and the RNC signature check.
#ifndef TAVCOMMN_H
#define TAVCOMMN_H

#include <cstdint>
#include <cstdio>

// Palette files: nColors entries of 3 bytes, stored as they stand.
// Status: 0 done, 1 the file cannot be opened, 2 fewer bytes moved than asked.
int read_palette_rgb(unsigned char *palette, const char *fname, unsigned int nColors);
int write_palette_rgb(const unsigned char *palette, const char *fname, unsigned int nColors);

// Byte-order codecs. A stream reader that meets the end counts each missing
// byte as 0; the stream's end-of-file indicator tells the caller.
void          write_short_le_file(std::FILE *fp, std::uint16_t x);
void          write_short_le_buf(unsigned char *buff, std::uint16_t x);
void          write_long_le_file(std::FILE *fp, std::uint32_t x);
void          write_long_le_buf(unsigned char *buff, std::uint32_t x);
std::int32_t  read_long_le_file(std::FILE *fp);
std::int32_t  read_long_le_buf(const unsigned char *buff);
std::uint16_t read_short_le_buf(const unsigned char *buff);
std::uint16_t read_short_le_file(std::FILE *fp);
std::int32_t  read_long_be_buf(const unsigned char *buff);
void          write_short_be_buf(unsigned char *buff, std::uint16_t x);
void          write_long_be_buf(unsigned char *buff, std::uint32_t x);

// Uncompressed BMP writers. data holds height rows, top row first, each of
// width bytes (8-bit) or 3 * width bytes in blue, green, red order (24-bit).
// pal holds 256 entries of 3 bytes; red, green and blue (0 to 2) pick each
// component within an entry, and every component is multiplied by mult
// (low 8 bits kept). A height of 0 or less writes no rows, and the file-size
// field always tells the size written. A file that cannot be opened or fully
// written ends the process with a message and exit status 1; a regular file
// that was cut short is removed first.
void write_bmp_idx(const char *fname, int width, int height, const unsigned char *pal,
                   const unsigned char *data, int red, int green, int blue, int mult);
void write_bmp_24b(const char *fname, int width, int height, const unsigned char *data);
// The same images written to an open stream, which stays open: 0 when the
// stream took every byte so far, else -1 (its error indicator is set).
// These print nothing and never end the process.
int write_bmp_idx_file(std::FILE *fp, int width, int height, const unsigned char *pal, const unsigned char *data,
                       int red, int green, int blue, int mult);
int write_bmp_24b_file(std::FILE *fp, int width, int height, const unsigned char *data);

// Lengths in bytes, or -1 when they cannot be determined (no such file, a
// null stream, not a regular file, a stream that cannot seek, a length above
// INT32_MAX). A stream with no descriptor (in memory) is measured by seeking.
// file_length_opened leaves the position as it found it and clears the
// end-of-file indicator.
std::int32_t file_length(const char *path);
std::int32_t file_length_opened(std::FILE *fp);

// The last component of a path: a pointer into pathname, after the last '/',
// else after the last '\\', else pathname itself; null for null.
const char *filename_from_path(const char *pathname);

// Bit n of a byte (0 to 7), or of a 32-bit value stored most significant byte
// first (0 to 31); 0 for any other n.
int nth_bit(unsigned char c, int n);
int nth_bit_fourbytes(const unsigned char *c, int n);

// The method byte (1 to 255, 0 read as 255) of data that starts with "RNC",
// else 0. The buffer is read no further than its first byte that differs.
int rnc_compressed_buf(const unsigned char *buff);
// The same for the 4 bytes at the stream's position, which is left unchanged;
// 0 for a null stream, when fewer than 4 bytes are left or when the stream
// cannot seek.
int rnc_compressed_file(std::FILE *fp);

#endif
