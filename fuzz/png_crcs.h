// PNG bytes with each chunk's CRC made right, so that a mutation reaches
// the library and not only the check of the CRCs.
#ifndef PNG_CRCS_H
#define PNG_CRCS_H

#include <cstddef>
#include <cstdint>
#include <string>

#include <zlib.h>

inline std::string with_right_crcs(const std::uint8_t *data, std::size_t size)
{
    std::string bytes(reinterpret_cast<const char *>(data), size);
    for (std::size_t at = 8; size >= 12 && at <= size - 12;) {
        const auto *p = reinterpret_cast<const unsigned char *>(bytes.data()) + at;
        const std::uint32_t length = static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
                                     static_cast<std::uint32_t>(p[2]) << 8 | p[3];
        if (length > size - at - 12)
            break;
        const uLong crc = crc32(crc32(0L, Z_NULL, 0), p + 4, static_cast<uInt>(4 + length));
        for (int k = 0; k < 4; ++k)
            bytes[at + 8 + length + static_cast<std::size_t>(k)] = static_cast<char>((crc >> (24 - 8 * k)) & 0xFF);
        at += 12 + length;
    }
    return bytes;
}

#endif
