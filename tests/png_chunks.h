// PNG chunks built as the format lays them out (length, type, data, CRC-32
// of type and data), for pictures and damaged files made in the tests.
#ifndef PNG_CHUNKS_H
#define PNG_CHUNKS_H

#include <zlib.h>

#include <cstdint>
#include <string>

inline void put_be32(std::string &out, std::uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

inline std::string png_chunk(const std::string &type, const std::string &data)
{
    std::string out;
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    const std::string body = type + data;
    out += body;
    put_be32(out, static_cast<std::uint32_t>(
                      crc32(0, reinterpret_cast<const Bytef *>(body.data()), static_cast<uInt>(body.size()))));
    return out;
}

// An 8-bit RGBA PNG, `rgba` its rows top down with no filter byte, each
// pixel red, green, blue and alpha.
inline std::string rgba_png(std::uint32_t width, std::uint32_t height, const std::string &rgba)
{
    std::string ihdr, raw;
    put_be32(ihdr, width);
    put_be32(ihdr, height);
    ihdr += std::string{8, 6, 0, 0, 0};
    const std::size_t row = std::size_t{width} * 4;
    for (std::uint32_t y = 0; y < height; ++y)
        raw += '\0' + rgba.substr(y * row, row);
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string z(size, '\0');
    compress(reinterpret_cast<Bytef *>(&z[0]), &size, reinterpret_cast<const Bytef *>(raw.data()),
             static_cast<uLong>(raw.size()));
    z.resize(size);
    return "\x89PNG\r\n\x1a\n" + png_chunk("IHDR", ihdr) + png_chunk("IDAT", z) + png_chunk("IEND", "");
}

#endif
