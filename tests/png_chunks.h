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

#endif
