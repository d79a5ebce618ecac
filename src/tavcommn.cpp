#include "tavcommn.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "native_path.h"

namespace {

using file_pos = native_pos;
file_pos tell(std::FILE *fp) { return native_tell(fp); }
int seek(std::FILE *fp, file_pos pos, int whence) { return native_seek(fp, pos, whence); }

// Back where the stream stood, with its end-of-file indicator clear: some
// runtimes seek through fsetpos, which leaves it set.
int seek_back(std::FILE *fp, file_pos pos)
{
    if (seek(fp, pos, SEEK_SET) != 0)
        return -1;
    if (std::feof(fp) && !std::ferror(fp))
        std::clearerr(fp);
    return 0;
}

} // namespace

int read_palette_rgb(unsigned char *palette, const char *fname, unsigned int nColors)
{
    std::FILE *palfp = native_fopen(fname, "rb");
    if (palfp == nullptr)
        return 1;
    const std::size_t palSize = 3 * static_cast<std::size_t>(nColors);
    const std::size_t readed = palSize == 0 ? 0 : std::fread(palette, 1, palSize, palfp);
    std::fclose(palfp);
    return readed == palSize ? 0 : 2;
}

int write_palette_rgb(const unsigned char *palette, const char *fname, unsigned int nColors)
{
    std::FILE *palfp = native_fopen(fname, "wb");
    if (palfp == nullptr)
        return 1;
    // A buffer of our own spares the stream setting one up (and asking the
    // system for the file's block size): the bytes go out in one write at close.
    char buffer[BUFSIZ];
    std::setvbuf(palfp, buffer, _IOFBF, sizeof buffer);
    const std::size_t palSize = 3 * static_cast<std::size_t>(nColors);
    const std::size_t written = palSize == 0 ? 0 : std::fwrite(palette, 1, palSize, palfp);
    // The close may be where a full disk shows; the bytes count only once it succeeds.
    const int closed = std::fclose(palfp);
    return (written == palSize && closed == 0) ? 0 : 2;
}

void write_short_le_file(std::FILE *fp, std::uint16_t x)
{
    std::fputc(x & 0xFF, fp);
    std::fputc((x >> 8) & 0xFF, fp);
}

void write_short_le_buf(unsigned char *buff, std::uint16_t x)
{
    buff[0] = static_cast<unsigned char>(x & 0xFF);
    buff[1] = static_cast<unsigned char>((x >> 8) & 0xFF);
}

void write_long_le_file(std::FILE *fp, std::uint32_t x)
{
    std::fputc(static_cast<int>(x & 0xFF), fp);
    std::fputc(static_cast<int>((x >> 8) & 0xFF), fp);
    std::fputc(static_cast<int>((x >> 16) & 0xFF), fp);
    std::fputc(static_cast<int>((x >> 24) & 0xFF), fp);
}

void write_long_le_buf(unsigned char *buff, std::uint32_t x)
{
    buff[0] = static_cast<unsigned char>(x & 0xFF);
    buff[1] = static_cast<unsigned char>((x >> 8) & 0xFF);
    buff[2] = static_cast<unsigned char>((x >> 16) & 0xFF);
    buff[3] = static_cast<unsigned char>((x >> 24) & 0xFF);
}

namespace {

// One byte of a stream, or 0 past its end.
std::uint32_t next_byte_or_zero(std::FILE *fp)
{
    const int c = std::fgetc(fp);
    return c == EOF ? 0U : static_cast<std::uint32_t>(c);
}

std::int32_t as_signed(std::uint32_t v)
{
    std::int32_t s;
    std::memcpy(&s, &v, sizeof s);
    return s;
}

} // namespace

std::int32_t read_long_le_file(std::FILE *fp)
{
    std::uint32_t v = 0;
    v += next_byte_or_zero(fp);
    v += next_byte_or_zero(fp) << 8;
    v += next_byte_or_zero(fp) << 16;
    v += next_byte_or_zero(fp) << 24;
    return as_signed(v);
}

std::int32_t read_long_le_buf(const unsigned char *buff)
{
    std::uint32_t v = 0;
    v += static_cast<std::uint32_t>(buff[0]);
    v += static_cast<std::uint32_t>(buff[1]) << 8;
    v += static_cast<std::uint32_t>(buff[2]) << 16;
    v += static_cast<std::uint32_t>(buff[3]) << 24;
    return as_signed(v);
}

std::uint16_t read_short_le_buf(const unsigned char *buff)
{
    return static_cast<std::uint16_t>(buff[0] + (buff[1] << 8));
}

std::uint16_t read_short_le_file(std::FILE *fp)
{
    std::uint32_t v = 0;
    v += next_byte_or_zero(fp);
    v += next_byte_or_zero(fp) << 8;
    return static_cast<std::uint16_t>(v);
}

std::int32_t read_long_be_buf(const unsigned char *buff)
{
    std::uint32_t v = 0;
    v += static_cast<std::uint32_t>(buff[0]) << 24;
    v += static_cast<std::uint32_t>(buff[1]) << 16;
    v += static_cast<std::uint32_t>(buff[2]) << 8;
    v += static_cast<std::uint32_t>(buff[3]);
    return as_signed(v);
}

void write_short_be_buf(unsigned char *buff, std::uint16_t x)
{
    buff[0] = static_cast<unsigned char>((x >> 8) & 0xFF);
    buff[1] = static_cast<unsigned char>(x & 0xFF);
}

void write_long_be_buf(unsigned char *buff, std::uint32_t x)
{
    buff[0] = static_cast<unsigned char>((x >> 24) & 0xFF);
    buff[1] = static_cast<unsigned char>((x >> 16) & 0xFF);
    buff[2] = static_cast<unsigned char>((x >> 8) & 0xFF);
    buff[3] = static_cast<unsigned char>(x & 0xFF);
}

namespace {

std::FILE *open_bmp_or_abort(const char *fname)
{
    std::FILE *fp = native_fopen(fname, "wb");
    if (fp == nullptr) {
        std::printf("\nCan't open file %s. Aborting.\n", fname);
        std::exit(1);
    }
    return fp;
}

// A cut image must not be left behind as if it were whole; only a regular
// file is removed, never a device such as /dev/full.
void close_bmp_or_abort(std::FILE *fp, const char *fname, int written)
{
    const bool close_failed = std::fclose(fp) != 0;
    if (written != 0 || close_failed) {
        // A link is not followed: what it leads to, a device perhaps, stays.
        if (native_is_regular(fname, false))
            (void)native_remove(fname);
        std::printf("\nCan't write file %s. Aborting.\n", fname);
        std::exit(1);
    }
}

// Row bytes and their padding to a multiple of 4; rows of a width of 0 or
// less hold nothing.
struct BmpRows {
    std::size_t bytes;
    std::size_t padding;
};

BmpRows bmp_rows(int width, int bytes_per_pixel)
{
    if (width <= 0)
        return {0, 0};
    const std::size_t bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(bytes_per_pixel);
    return {bytes, (4 - bytes % 4) % 4};
}

void write_bmp_header(std::FILE *fp, int width, int height, const BmpRows &rows, std::uint32_t offset,
                      std::uint16_t bits)
{
    const std::uint64_t stride = rows.bytes + rows.padding;
    // A height of 0 or less writes no rows. The field is 32 bits wide; the
    // arithmetic is modular so that no width or height can overflow it.
    const std::uint64_t row_count = height > 0 ? static_cast<std::uint64_t>(height) : 0;
    const std::uint32_t file_size = static_cast<std::uint32_t>(offset + row_count * stride);

    // "BM", file size, reserved, pixel offset, info size, width, height,
    // planes, bits, then compression, image size, two resolutions and two
    // colour counts: bytes a field, and the values in the same order.
    static const char sizes[] = "244444422444444";
    const std::uint32_t values[] = {0x4D42, file_size, 0, offset, 40, static_cast<std::uint32_t>(width),
                                    static_cast<std::uint32_t>(height), 1, bits, 0, 0, 0, 0, 0, 0};
    for (std::size_t field = 0; field + 1 < sizeof sizes; ++field) {
        if (sizes[field] == '2')
            write_short_le_file(fp, static_cast<std::uint16_t>(values[field]));
        else
            write_long_le_file(fp, values[field]);
    }
}

// The file starts with the last row of data. Rows of nothing (a width of 0
// or less) are not walked at all, and a failed write ends the walk.
void write_bmp_rows(std::FILE *fp, int height, const BmpRows &rows, const unsigned char *data)
{
    if (height <= 0 || rows.bytes + rows.padding == 0)
        return;
    for (std::size_t row = static_cast<std::size_t>(height); row-- > 0 && !std::ferror(fp);) {
        if (rows.bytes > 0)
            std::fwrite(data + row * rows.bytes, 1, rows.bytes, fp);
        for (std::size_t pad = 0; pad < rows.padding; ++pad)
            std::fputc(0, fp);
    }
}

unsigned char scaled(unsigned char component, int mult)
{
    // Unsigned, so that any factor wraps instead of overflowing; the low 8
    // bits of the product are the same.
    return static_cast<unsigned char>((component * static_cast<unsigned int>(mult)) & 0xFFU);
}

} // namespace

int write_bmp_idx_file(std::FILE *fp, int width, int height, const unsigned char *pal, const unsigned char *data,
                       int red, int green, int blue, int mult)
{
    const BmpRows rows = bmp_rows(width, 1);
    write_bmp_header(fp, width, height, rows, 1078, 8);
    for (std::size_t i = 0; i < 256; ++i) {
        const unsigned char *entry = pal + 3 * i;
        std::fputc(scaled(entry[blue], mult), fp);
        std::fputc(scaled(entry[green], mult), fp);
        std::fputc(scaled(entry[red], mult), fp);
        std::fputc(0, fp);
    }
    write_bmp_rows(fp, height, rows, data);
    return std::ferror(fp) ? -1 : 0;
}

int write_bmp_24b_file(std::FILE *fp, int width, int height, const unsigned char *data)
{
    const BmpRows rows = bmp_rows(width, 3);
    write_bmp_header(fp, width, height, rows, 54, 24);
    write_bmp_rows(fp, height, rows, data);
    return std::ferror(fp) ? -1 : 0;
}

void write_bmp_idx(const char *fname, int width, int height, const unsigned char *pal,
                   const unsigned char *data, int red, int green, int blue, int mult)
{
    std::FILE *fp = open_bmp_or_abort(fname);
    const int written = write_bmp_idx_file(fp, width, height, pal, data, red, green, blue, mult);
    close_bmp_or_abort(fp, fname, written);
}

void write_bmp_24b(const char *fname, int width, int height, const unsigned char *data)
{
    std::FILE *fp = open_bmp_or_abort(fname);
    close_bmp_or_abort(fp, fname, write_bmp_24b_file(fp, width, height, data));
}

std::int32_t file_length(const char *path)
{
    std::FILE *fp = native_fopen(path, "rb");
    if (fp == nullptr)
        return -1;
    const std::int32_t ret = file_length_opened(fp);
    std::fclose(fp);
    return ret;
}

std::int32_t file_length_opened(std::FILE *fp)
{
    if (fp == nullptr)
        return -1;
    // A folder, a device or a pipe has no length, even where its "end" can be
    // sought.
    if (!native_stream_is_regular(fp))
        return -1;
    const file_pos lastpos = tell(fp);
    if (lastpos < 0)
        return -1;
    if (seek(fp, 0, SEEK_END) != 0)
        return -1;
    const file_pos length = tell(fp);
    if (seek_back(fp, lastpos) != 0)
        return -1;
    if (length < 0 || length > INT32_MAX)
        return -1;
    return static_cast<std::int32_t>(length);
}

const char *filename_from_path(const char *pathname)
{
    if (pathname == nullptr)
        return nullptr;
    const char *slash = std::strrchr(pathname, '/');
    if (slash != nullptr)
        return slash + 1;
    const char *backslash = std::strrchr(pathname, '\\');
    if (backslash != nullptr)
        return backslash + 1;
    return pathname;
}

int nth_bit(unsigned char c, int n)
{
    if (n < 0 || n > 7)
        return 0;
    return (c >> n) & 1;
}

int nth_bit_fourbytes(const unsigned char *c, int n)
{
    if (n < 0 || n > 31)
        return 0;
    return nth_bit(c[3 - n / 8], n % 8);
}

int rnc_compressed_buf(const unsigned char *buff)
{
    static const unsigned char signature[3] = {'R', 'N', 'C'};
    for (const unsigned char expected : signature) {
        if (*buff != expected)
            return 0;
        ++buff;
    }
    const int rncver = *buff;
    return rncver == 0 ? 255 : rncver;
}

int rnc_compressed_file(std::FILE *fp)
{
    if (fp == nullptr)
        return 0;
    // A stream that cannot seek back would lose the bytes read here.
    const file_pos lastpos = tell(fp);
    if (lastpos < 0)
        return 0;
    unsigned char buff[4];
    const std::size_t readed = std::fread(buff, 1, sizeof buff, fp);
    if (seek_back(fp, lastpos) != 0)
        return 0;
    return readed == sizeof buff ? rnc_compressed_buf(buff) : 0;
}
