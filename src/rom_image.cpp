/*
 * Recognizes interleaved dumps, converts between them and plain images block by block, and
 * computes the two checksums. Detection looks at two marker bytes and, where the length is known,
 * at whether whole blocks follow the header. The whole-image conversions step over the header and
 * hand each block to the block routines, which are exact inverses of each other. The checksums
 * work on plain images, so a dump has to be converted first; the rule table pairs each with its
 * names for lookup by id.
 */
#include "rom_image.h"

#include <algorithm>
#include <iterator>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

bool rom_may_be_smd(const unsigned char *head, std::size_t head_size)
{
    return head_size >= 10 && head[8] == 0xAA && head[9] == 0xBB;
}

bool rom_is_smd(const unsigned char *head, std::size_t head_size, std::int64_t size)
{
    if (!rom_may_be_smd(head, head_size))
        return false;
    // A known size must leave at least one whole block after the header: 512 + 2 * 16384 = 33280
    // passes, 512 alone does not. A negative size skips this test.
    return size < 0 || (static_cast<std::uint64_t>(size) > SMD_HEADER &&
                        (static_cast<std::uint64_t>(size) - SMD_HEADER) % SMD_BLOCK == 0);
}

#if defined(__GNUC__) && defined(__x86_64__)
// Thirty-two bytes of each half at a time, where the processor has AVX2:
// the unpacks work within 128-bit lanes, so the lanes are put in order after.
__attribute__((target("avx2"))) static void smd_deinterleave_avx2(const unsigned char *smd, unsigned char *plain)
{
    constexpr std::size_t half = SMD_BLOCK / 2;
    for (std::size_t i = 0; i < half; i += 32) {
        const __m256i odd = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(smd + i));
        const __m256i even = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(smd + half + i));
        // Within each lane `low` pairs up bytes 0-7 and 16-23, `high` bytes 8-15 and 24-31. The
        // permute with 0x20 joins the two lower lanes into the first 32 plain bytes, 0x31 the
        // upper ones into the next 32.
        const __m256i low = _mm256_unpacklo_epi8(even, odd), high = _mm256_unpackhi_epi8(even, odd);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(plain + 2 * i), _mm256_permute2x128_si256(low, high, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(plain + 2 * i + 32), _mm256_permute2x128_si256(low, high, 0x31));
    }
}
#endif

void smd_deinterleave(const unsigned char *smd, unsigned char *plain)
{
    constexpr std::size_t half = SMD_BLOCK / 2;
#if defined(__GNUC__) && defined(__x86_64__)
    // The processor is asked once and the answer kept; both paths give the same bytes.
    static const bool avx2 = __builtin_cpu_supports("avx2") != 0;
    if (avx2) {
        smd_deinterleave_avx2(smd, plain);
        return;
    }
#endif
    for (std::size_t i = 0; i < half; ++i) {
        // smd[0] lands in plain[1] and smd[8192] in plain[0]. The two buffers must not overlap, as
        // the output would overwrite input still to be read.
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

// Needs at least the header, since a shorter input would make the subtraction wrap; a header alone
// gives an empty image.
std::string smd_plain_image(const std::string &smd)
{
    std::string plain(smd.size() - SMD_HEADER, '\0');
    for (std::size_t b = 0; b < plain.size(); b += SMD_BLOCK)
        smd_deinterleave(reinterpret_cast<const unsigned char *>(smd.data()) + SMD_HEADER + b,
                         reinterpret_cast<unsigned char *>(&plain[b]));
    return plain;
}

// `header` must hold at least SMD_HEADER bytes, of which the rest is dropped, and `plain` whole
// blocks, as each pass reads and writes a full one.
std::string smd_dump(const std::string &header, const std::string &plain)
{
    std::string smd = header.substr(0, SMD_HEADER) + std::string(plain.size(), '\0');
    for (std::size_t b = 0; b < plain.size(); b += SMD_BLOCK)
        smd_interleave(reinterpret_cast<const unsigned char *>(plain.data()) + b,
                       reinterpret_cast<unsigned char *>(&smd[SMD_HEADER + b]));
    return smd;
}

namespace {

constexpr std::size_t CLASSIC_SUM_FROM = 0x200;  // past the vectors and the header

// Zero past the end, which is how both checksums pad an image that stops in mid-word.
unsigned byte_at(const std::string &s, std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0U; }

} // namespace

const RomChecksumRule ROM_CHECKSUM_RULES[2] = {
    {RomChecksum::Classic, "classic", "the classic sum", rom_checksum},
    {RomChecksum::Sgdk, "sgdk", "SGDK's rule", rom_sgdk_checksum},
};

const RomChecksumRule &rom_checksum_rule(RomChecksum id)
{
    const auto *found = std::find_if(std::begin(ROM_CHECKSUM_RULES), std::end(ROM_CHECKSUM_RULES),
                                     [id](const RomChecksumRule &rule) { return rule.id == id; });
    // An id that is not in the table falls back to the first row, so the classic rule has to stay
    // first.
    return found != std::end(ROM_CHECKSUM_RULES) ? *found : ROM_CHECKSUM_RULES[0];
}

std::uint16_t rom_checksum(const std::string &plain)
{
    std::uint32_t sum = 0;
    // Overflow of the 32-bit sum does no harm, as only the low 16 bits are kept. An image of 0x200
    // bytes or fewer sums to 0.
    for (std::size_t i = CLASSIC_SUM_FROM; i < plain.size(); i += 2)
        sum += byte_at(plain, i) << 8 | byte_at(plain, i + 1);
    return static_cast<std::uint16_t>(sum & 0xFFFF);
}

std::uint16_t rom_sgdk_checksum(const std::string &plain)
{
    std::uint32_t combined = 0;
    for (std::size_t i = 0; i < plain.size(); i += 4) {
        std::uint32_t value = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            // Leaving the stored word out lets the result be the same before and after it is
            // written into the image. It is the low half of the long at 0x18C.
            const bool checksum_word = i + k == ROM_CHECKSUM_AT || i + k == ROM_CHECKSUM_AT + 1;
            value = value << 8 | (checksum_word ? 0U : byte_at(plain, i + k));
        }
        combined ^= value;
    }
    // Folds the halves together: 0x12345678 gives 0x1234 ^ 0x5678 = 0x444C.
    return static_cast<std::uint16_t>((combined >> 16 ^ combined) & 0xFFFF);
}
