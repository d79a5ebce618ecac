#include "rom_image.h"

bool rom_is_smd(const unsigned char *head, std::size_t head_size, std::int64_t size)
{
    if (head_size < 10 || head[8] != 0xAA || head[9] != 0xBB)
        return false;
    return size < 0 || (static_cast<std::uint64_t>(size) > SMD_HEADER &&
                        (static_cast<std::uint64_t>(size) - SMD_HEADER) % SMD_BLOCK == 0);
}

void smd_deinterleave(const unsigned char *smd, unsigned char *plain)
{
    constexpr std::size_t half = SMD_BLOCK / 2;
    for (std::size_t i = 0; i < half; ++i) {
        plain[2 * i + 1] = smd[i];
        plain[2 * i] = smd[half + i];
    }
}

void smd_interleave(const unsigned char *plain, unsigned char *smd)
{
    constexpr std::size_t half = SMD_BLOCK / 2;
    for (std::size_t i = 0; i < half; ++i) {
        smd[i] = plain[2 * i + 1];
        smd[half + i] = plain[2 * i];
    }
}

std::string smd_plain_image(const std::string &smd)
{
    std::string plain(smd.size() - SMD_HEADER, '\0');
    for (std::size_t b = 0; b < plain.size(); b += SMD_BLOCK)
        smd_deinterleave(reinterpret_cast<const unsigned char *>(smd.data()) + SMD_HEADER + b,
                         reinterpret_cast<unsigned char *>(&plain[b]));
    return plain;
}

std::string smd_dump(const std::string &header, const std::string &plain)
{
    std::string smd = header.substr(0, SMD_HEADER) + std::string(plain.size(), '\0');
    for (std::size_t b = 0; b < plain.size(); b += SMD_BLOCK)
        smd_interleave(reinterpret_cast<const unsigned char *>(plain.data()) + b,
                       reinterpret_cast<unsigned char *>(&smd[SMD_HEADER + b]));
    return smd;
}
