#include "search_kernels.h"

#include <algorithm>
#include <bitset>
#include <iterator>

#include "rom_image.h"

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// A search of at most this many pairs is filtered first: two tables of 1024
// bits, a bit for the low ten bits of each pair's key and one for its high ten.
// With few pairs, most groups of sixteen pairs tested fail a filter held
// in registers and skip the table: measured in memory, the search is 2.4
// times as fast with 60 pairs (4 lines), 1.6 times with 128, and slower
// past about 300.
constexpr std::size_t FILTER_KEYS = 128;
constexpr std::size_t FILTER_WORDS = 2 * 1024 / 16;
// A search of more, up to this many, is filtered first too where the
// processor has the byte permutes, bit shuffles and GFNI of later AVX-512:
// by two filters of 8192 bits, each eight tables of 1024 held in registers
// that 64 pairs are looked up in at once, the second for the pairs that
// pass the first; only those that pass both are looked up in the table.
// Past this many most pairs pass, and the filters only cost.
constexpr std::size_t WIDE_FILTER_KEYS = 8192;
constexpr std::size_t WIDE_FILTER_BYTES = 8192 / 8;  // of each filter

// Where a key stands in each wide filter: in the first the key itself, in
// the second the top of its product with a constant, which all its bits
// reach. Bits 0-6 of it pick a byte of a table, 8-10 the table, 11-13 the
// bit: the first two bytes of a dword, as a byte permute takes them apart.
constexpr unsigned SECOND_FILTER_FACTOR = 0x9E3779B1U;
unsigned wide_filter_place(unsigned key, std::size_t filter)
{
    return filter == 0 ? key : (key * SECOND_FILTER_FACTOR) >> 18;
}

void no_filters(const std::vector<unsigned> &, std::size_t, std::vector<std::uint16_t> &, std::vector<unsigned char> &)
{
}

void narrow_filter(const std::vector<unsigned> &keys, std::size_t distinct, std::vector<std::uint16_t> &filter,
                   std::vector<unsigned char> &)
{
    if (distinct > FILTER_KEYS)
        return;
    filter.assign(FILTER_WORDS, 0);
    const auto set = [&filter](unsigned bit) {
        filter[bit / 16] = static_cast<std::uint16_t>(filter[bit / 16] | 1U << (bit % 16));
    };
    for (const unsigned key : keys) {
        set(key & 0x3FFU);        // the first table: the key's low ten bits
        set(1024U + (key >> 8));  // the second: its high ten
    }
}

void narrow_or_wide_filter(const std::vector<unsigned> &keys, std::size_t distinct, std::vector<std::uint16_t> &filter,
                           std::vector<unsigned char> &wide_filter)
{
    if (distinct <= FILTER_KEYS) {
        narrow_filter(keys, distinct, filter, wide_filter);
        return;
    }
    if (distinct > WIDE_FILTER_KEYS)
        return;
    wide_filter.assign(2 * WIDE_FILTER_BYTES, 0);
    for (const unsigned key : keys) {
        for (std::size_t which = 0; which < 2; ++which) {
            const unsigned place = wide_filter_place(key, which);
            unsigned char &cell =
                wide_filter[WIDE_FILTER_BYTES * which + std::size_t{128} * (place >> 8 & 7U) + (place & 0x7FU)];
            cell = static_cast<unsigned char>(cell | 1U << (place >> 11 & 7U));
        }
    }
}

void codes_scalar(const unsigned char *bytes, std::size_t count, std::uint16_t *codes)
{
    for (std::size_t k = 0; k < count; ++k)
        codes[k] = static_cast<std::uint16_t>(code_of(word_at(bytes + 2 * k)));
}

std::uint32_t *pairs_found_from(const unsigned char *at, std::size_t k, std::size_t step, std::size_t pairs,
                                const std::uint64_t *table, std::uint32_t *found)
{
    for (; k < pairs; k += step) {
        const unsigned key = pair_key(at + 2 * k);
        if ((table[key / 64] >> (key % 64) & 1U) != 0)
            *found++ = static_cast<std::uint32_t>(k);
    }
    return found;
}

#if defined(__GNUC__) && defined(__x86_64__)
constexpr std::size_t VECTOR_STEP = 4;

__attribute__((target("avx2"))) inline __m256i field(__m256i x, int shift, int mask)
{
    return _mm256_and_si256(_mm256_srli_epi32(x, shift), _mm256_set1_epi32(mask));
}

// The pairs at every fourth word, eight at a time: the pairs' dwords of 64
// bytes blended into one vector, their keys made there, and the table's
// bits gathered as 32-bit words (x86 is little-endian, so bit key of the
// table is bit key % 32 of word key / 32).
__attribute__((target("avx2"))) std::uint32_t *pairs_found_avx2(const unsigned char *at, std::size_t k,
                                                                 std::size_t pairs, std::size_t words,
                                                                 const std::uint64_t *table, std::uint32_t *found)
{
    const int *bits = reinterpret_cast<const int *>(table);
    for (; k + 7 * VECTOR_STEP < pairs && k + 32 <= words; k += 8 * VECTOR_STEP) {
        const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at + 2 * k));
        const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at + 2 * k + 32));
        // Lane 2j holds the pair at word 4j, lane 2j + 1 the one at word 16 + 4j.
        const __m256i x = _mm256_blend_epi32(low, _mm256_slli_epi64(high, 32), 0xAA);
        const __m256i key = _mm256_or_si256(
            _mm256_or_si256(_mm256_or_si256(field(x, 1, 0x7), field(x, 6, 0x38)),
                            _mm256_or_si256(field(x, 7, 0x1C0), field(x, 8, 0xE00))),
            _mm256_or_si256(field(x, 13, 0x7000), field(x, 14, 0x38000)));
        const __m256i word = _mm256_i32gather_epi32(bits, _mm256_srli_epi32(key, 5), 4);
        const __m256i bit = _mm256_srlv_epi32(word, _mm256_and_si256(key, _mm256_set1_epi32(31)));
        auto mask = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_slli_epi32(bit, 31))));
        for (; mask != 0; mask &= mask - 1) {
            const auto lane = static_cast<std::size_t>(__builtin_ctz(mask));
            *found++ = static_cast<std::uint32_t>(k + VECTOR_STEP * (lane % 2 != 0 ? 4 + lane / 2 : lane / 2));
        }
    }
    return pairs_found_from(at, k, VECTOR_STEP, pairs, table, found);
}

// GCC 12 takes the undefined vector that its AVX-512 intrinsics start from
// for a use before it is set.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
__attribute__((target("avx512f"))) inline __m512i field512(__m512i x, unsigned shift, int mask)
{
    return _mm512_and_si512(_mm512_srli_epi32(x, shift), _mm512_set1_epi32(mask));
}

// The keys of sixteen pairs, each a dword as a plain load gives it, made as
// pair_key does.
__attribute__((target("avx512f"))) inline __m512i pair_keys512(__m512i x)
{
    return _mm512_or_si512(_mm512_or_si512(_mm512_or_si512(field512(x, 1, 0x7), field512(x, 6, 0x38)),
                                           _mm512_or_si512(field512(x, 7, 0x1C0), field512(x, 8, 0xE00))),
                           _mm512_or_si512(field512(x, 13, 0x7000), field512(x, 14, 0x38000)));
}

// Which of the `lanes` of sixteen keys have their bit set in the table, its
// bits gathered as 32-bit words.
__attribute__((target("avx512f"))) inline unsigned keys_listed512(__m512i key, const int *bits, __mmask16 lanes)
{
    const __m512i word = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), lanes, _mm512_srli_epi32(key, 5), bits, 4);
    const __m512i bit = _mm512_srlv_epi32(word, _mm512_and_si512(key, _mm512_set1_epi32(31)));
    return _mm512_mask_test_epi32_mask(lanes, bit, _mm512_set1_epi32(1));
}

// Which of sixteen keys pass the filter, its four registers of 32 words
// each looked up by a word permute: the low ten bits of a key in the first
// two, the high ten in the last two.
__attribute__((target("avx512f,avx512bw"))) inline __mmask16 keys_passing512(__m512i key, const __m512i (&filter)[4])
{
    const __m512i low = _mm512_and_si512(key, _mm512_set1_epi32(0x3FF)), high = _mm512_srli_epi32(key, 8);
    const __m512i fifteen = _mm512_set1_epi32(15), one = _mm512_set1_epi32(1);
    const __m512i by_low = _mm512_permutex2var_epi16(filter[0], _mm512_srli_epi32(low, 4), filter[1]);
    const __m512i by_high = _mm512_permutex2var_epi16(filter[2], _mm512_srli_epi32(high, 4), filter[3]);
    const __mmask16 passed = _mm512_test_epi32_mask(_mm512_srlv_epi32(by_low, _mm512_and_si512(low, fifteen)), one);
    return _mm512_mask_test_epi32_mask(passed, _mm512_srlv_epi32(by_high, _mm512_and_si512(high, fifteen)), one);
}

// The filter's words loaded into its registers; zeros where there is none.
__attribute__((target("avx512f"))) inline void load_filter(const std::uint16_t *words, __m512i (&filter)[4])
{
    for (std::size_t r = 0; r < 4; ++r)
        filter[r] = words != nullptr ? _mm512_loadu_si512(words + 32 * r) : _mm512_setzero_si512();
}

// The positions of the pairs found among sixteen written from `found` on,
// with no branch on which were found: all sixteen lanes are stored, which
// stays within the room of one a pair tested.
__attribute__((target("avx512f"))) inline std::uint32_t *stored_found(std::uint32_t *found, unsigned mask,
                                                                     __m512i positions)
{
    _mm512_storeu_si512(found, _mm512_maskz_compress_epi32(static_cast<__mmask16>(mask), positions));
    return found + std::bitset<16>(mask).count();
}

// The pairs found among sixteen tested, written from `found` on: the table
// looked up for those that pass the filter, if there is one, or for all.
__attribute__((target("avx512f,avx512bw"))) inline std::uint32_t *
found_of_sixteen(__m512i x, const int *bits, bool filtered, const __m512i (&filter)[4], __m512i positions,
                 std::uint32_t *found)
{
    const __m512i key = pair_keys512(x);
    const __mmask16 lanes = filtered ? keys_passing512(key, filter) : static_cast<__mmask16>(0xFFFF);
    return lanes == 0 ? found : stored_found(found, keys_listed512(key, bits, lanes), positions);
}

// The step from each of sixteen pairs tested to the first: lane j is j steps on.
__attribute__((target("avx512f"))) inline __m512i lane_steps(std::size_t step)
{
    return _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                              _mm512_set1_epi32(static_cast<int>(step)));
}

constexpr std::size_t WIDE_STEP = 7;

// Words 7j and 7j + 1 into dword j, for j from 0 to 7: a word permute's index.
__attribute__((target("avx512f"))) inline __m512i sixteen_pairs_pick()
{
    return _mm512_setr_epi32(0x00010000, 0x00080007, 0x000F000E, 0x00160015, 0x001D001C, 0x00240023, 0x002B002A,
                             0x00320031, 0, 0, 0, 0, 0, 0, 0, 0);
}

// The dwords of the sixteen pairs at every seventh word from p on, each
// eight's words picked from 128 bytes.
__attribute__((target("avx512f,avx512bw"))) inline __m512i sixteen_pairs(const unsigned char *p, __m512i pick)
{
    const unsigned char *q = p + 16 * WIDE_STEP;
    const __m512i first = _mm512_permutex2var_epi16(_mm512_loadu_si512(p), pick, _mm512_loadu_si512(p + 64));
    const __m512i second = _mm512_permutex2var_epi16(_mm512_loadu_si512(q), pick, _mm512_loadu_si512(q + 64));
    return _mm512_inserti64x4(first, _mm512_castsi512_si256(second), 1);
}

// Every seventh word, sixteen pairs at a time, where the processor has
// AVX-512 with its word permutes: keys and the table's bits as above.
__attribute__((target("avx512f,avx512bw"))) std::uint32_t *pairs_found_avx512(const unsigned char *at, std::size_t k,
                                                                              std::size_t pairs, std::size_t words,
                                                                              const std::uint64_t *table,
                                                                              const std::uint16_t *filter_words,
                                                                              std::uint32_t *found)
{
    const int *bits = reinterpret_cast<const int *>(table);
    __m512i filter[4];
    load_filter(filter_words, filter);
    const __m512i pick = sixteen_pairs_pick();
    const __m512i steps = lane_steps(WIDE_STEP);
    for (; k + 15 * WIDE_STEP < pairs && k + 8 * WIDE_STEP + 64 <= words; k += 16 * WIDE_STEP) {
        found = found_of_sixteen(sixteen_pairs(at + 2 * k, pick), bits, filter_words != nullptr, filter,
                                 _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(k)), steps), found);
    }
    return pairs_found_from(at, k, WIDE_STEP, pairs, table, found);
}

// The keys of sixteen pairs as pair_keys512 makes them, with GFNI: each
// byte's colour bits packed to its low end by one bit-matrix multiply (bits
// 1-3 to 0-2, 5-7 to 3-5), then each dword's bytes joined by two
// multiply-adds.
__attribute__((target("avx512f,avx512bw,gfni"))) inline __m512i pair_keys_gfni(__m512i x)
{
    const __m512i colours = _mm512_and_si512(x, _mm512_set1_epi32(static_cast<int>(0xEE0EEE0EU)));
    const __m512i packed = _mm512_gf2p8affine_epi64_epi8(colours, _mm512_set1_epi64(0x0204082040800000LL), 0);
    return _mm512_madd_epi16(_mm512_maddubs_epi16(packed, _mm512_set1_epi16(0x0801)), _mm512_set1_epi32(0x02000001));
}

// Which of 64 keys, sixteen in each of `keys`, pass wide filter `filter`,
// whose eight tables of 128 bytes stand in `tables`. Each key's place is
// made as wide_filter_place makes it, and its first two bytes are gathered,
// two groups at a time, by a byte permute (`first_bytes`: byte 0 of each of
// 32 dwords, then byte 1 of each), so that lane j of `in_table` and of
// `choice` are key j's. Its byte is picked from all eight tables by a byte
// permute and the table's own kept by three blends, then its bit taken by a
// bit shuffle, which indexes the bits of each qword: `lane_bits` holds the
// first bit of each byte's own. The loops over vectors here and below carry
// unroll pragmas: at -O2 GCC left them rolled, with the vectors
// in memory, and the search ran at half the speed.
__attribute__((target("avx512f,avx512bw,avx512vbmi,avx512bitalg"))) inline std::uint64_t
keys_passing_wide(const __m512i (&keys)[4], std::size_t filter, const __m512i (&tables)[16], __m512i first_bytes,
                  __m512i lane_bits)
{
    const __m512i factor = _mm512_set1_epi32(static_cast<int>(SECOND_FILTER_FACTOR));
    __m512i places[4];
    #pragma GCC unroll 16
    for (std::size_t g = 0; g < 4; ++g)
        places[g] = filter == 0 ? keys[g] : _mm512_srli_epi32(_mm512_mullo_epi32(keys[g], factor), 18);
    const __m512i of_01 = _mm512_permutex2var_epi8(places[0], first_bytes, places[1]);
    const __m512i of_23 = _mm512_permutex2var_epi8(places[2], first_bytes, places[3]);
    const __m512i in_table = _mm512_shuffle_i64x2(of_01, of_23, 0x44);  // the low halves: bits 0-6 are read
    const __m512i choice = _mm512_shuffle_i64x2(of_01, of_23, 0xEE);    // the high: the table, then the bit
    __m512i picked[8];
    #pragma GCC unroll 16
    for (std::size_t t = 0; t < 8; ++t)
        picked[t] = _mm512_permutex2var_epi8(tables[2 * t], in_table, tables[2 * t + 1]);
    #pragma GCC unroll 16
    for (std::size_t width = 8, level = 0; width > 1; width /= 2, ++level) {
        const __mmask64 odd = _mm512_test_epi8_mask(choice, _mm512_set1_epi8(static_cast<char>(1 << level)));
        #pragma GCC unroll 16
        for (std::size_t t = 0; t < width / 2; ++t)
            picked[t] = _mm512_mask_blend_epi8(odd, picked[2 * t], picked[2 * t + 1]);
    }
    const __m512i bit_of_qword =
        _mm512_ternarylogic_epi32(_mm512_srli_epi16(choice, 3), _mm512_set1_epi8(7), lane_bits, 0xEA);  // (a & b) | c
    return _mm512_bitshuffle_epi64_mask(picked[0], bit_of_qword);
}

__attribute__((target("avx512f"))) inline void load_wide_filter(const unsigned char *bytes, __m512i (&tables)[16])
{
    #pragma GCC unroll 16
    for (std::size_t r = 0; r < 16; ++r)
        tables[r] = _mm512_loadu_si512(bytes + 64 * r);
}

// The 64 keys and positions of `keys` and `positions` whose bit is set in
// `passed` written from `kept` on in `queued_keys` and `queued_positions`;
// returns how many are written in all.
__attribute__((target("avx512f"))) inline std::size_t
queue_passed(std::uint64_t passed, const __m512i (&keys)[4], const __m512i (&positions)[4],
             std::uint32_t *queued_keys, std::uint32_t *queued_positions, std::size_t kept)
{
    #pragma GCC unroll 16
    for (std::size_t g = 0; g < 4; ++g) {
        const auto lanes = static_cast<__mmask16>(passed >> (16 * g));
        _mm512_storeu_si512(queued_keys + kept, _mm512_maskz_compress_epi32(lanes, keys[g]));
        _mm512_storeu_si512(queued_positions + kept, _mm512_maskz_compress_epi32(lanes, positions[g]));
        kept += std::bitset<16>(lanes).count();
    }
    return kept;
}

// As pairs_found_avx512 with no filter, 64 pairs at a time through the two
// wide filters of `filter_bytes`: the keys and positions of those that pass
// the first are queued, those of the queue that pass the second kept in it,
// and those looked up sixteen to a gather. At most PAIR_BLOCK pairs go
// through the filters, the queue's room; the rest as pairs_found_avx512 does.
__attribute__((target("avx512f,avx512bw,avx512vbmi,avx512bitalg,gfni"))) std::uint32_t *
pairs_found_wide(const unsigned char *at, std::size_t k, std::size_t pairs, std::size_t words,
                 const std::uint64_t *table, const unsigned char *filter_bytes, std::uint32_t *found)
{
    __m512i tables[16];
    alignas(64) unsigned char first_bits[64], bytes_picked[64];
    for (std::size_t j = 0; j < 64; ++j) {
        first_bits[j] = static_cast<unsigned char>(8 * (j % 8));
        bytes_picked[j] = static_cast<unsigned char>(j < 32 ? 4 * j : 4 * (j - 32) + 1);
    }
    const __m512i lane_bits = _mm512_load_si512(first_bits), first_bytes = _mm512_load_si512(bytes_picked);
    const __m512i pick = sixteen_pairs_pick();
    const __m512i steps = lane_steps(WIDE_STEP);
    // Room for whole groups of 64 read past the last one queued.
    alignas(64) std::uint32_t queued_keys[PAIR_BLOCK + 64], queued_positions[PAIR_BLOCK + 64];
    std::size_t queued = 0;
    constexpr std::size_t GROUP = 16 * WIDE_STEP;  // the words a group of sixteen pairs spans
    const std::size_t end = std::min(pairs, k + PAIR_BLOCK * WIDE_STEP);
    load_wide_filter(filter_bytes, tables);
    __m512i first = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(k)), steps);
    for (; k + 3 * GROUP + 15 * WIDE_STEP < end && k + 3 * GROUP + 8 * WIDE_STEP + 64 <= words; k += 4 * GROUP) {
        __m512i keys[4], positions[4];
        #pragma GCC unroll 16
        for (std::size_t g = 0; g < 4; ++g) {
            keys[g] = pair_keys_gfni(sixteen_pairs(at + 2 * (k + GROUP * g), pick));
            positions[g] = _mm512_add_epi32(first, _mm512_set1_epi32(static_cast<int>(GROUP * g)));
        }
        first = _mm512_add_epi32(first, _mm512_set1_epi32(static_cast<int>(4 * GROUP)));
        queued = queue_passed(keys_passing_wide(keys, 0, tables, first_bytes, lane_bits), keys, positions, queued_keys,
                              queued_positions, queued);
    }
    // Kept in place: each group of 64 is read before any of it is written over.
    load_wide_filter(filter_bytes + WIDE_FILTER_BYTES, tables);
    std::size_t kept = 0;
    for (std::size_t q = 0; q < queued; q += 64) {
        __m512i keys[4], positions[4];
        #pragma GCC unroll 16
        for (std::size_t g = 0; g < 4; ++g) {
            keys[g] = _mm512_load_si512(queued_keys + q + 16 * g);
            positions[g] = _mm512_load_si512(queued_positions + q + 16 * g);
        }
        const std::uint64_t queued_here = queued - q >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << (queued - q)) - 1;
        const std::uint64_t passed = keys_passing_wide(keys, 1, tables, first_bytes, lane_bits) & queued_here;
        kept = queue_passed(passed, keys, positions, queued_keys, queued_positions, kept);
    }
    const int *bits = reinterpret_cast<const int *>(table);
    for (std::size_t q = 0; q < kept; q += 16) {
        const auto lanes = static_cast<__mmask16>(kept - q >= 16 ? 0xFFFFU : (1U << (kept - q)) - 1);
        found = stored_found(found, keys_listed512(_mm512_load_si512(queued_keys + q), bits, lanes),
                             _mm512_load_si512(queued_positions + q));
    }
    return pairs_found_avx512(at, k, pairs, words, table, nullptr, found);
}

// The pairs of an .smd block at every seventh word, sixteen at a time,
// straight from the block's halves (odd bytes, then even ones) where the
// processor has AVX-512 with its byte permutes: each pair's four bytes
// picked from 64 of each half into a dword, as a plain load would give them.
// Goes as far as whole vectors reach; returns the end of what was written and
// leaves k at the first pair not tested.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) std::uint32_t *
smd_pairs_found_avx512(const unsigned char *odd, std::size_t &k, const std::uint64_t *table,
                       const std::uint16_t *filter_words, std::uint32_t *found)
{
    constexpr std::size_t HALF = SMD_BLOCK / 2, REACH = 8 * WIDE_STEP + 64;
    const unsigned char *even = odd + HALF;
    alignas(64) unsigned char order[64];
    for (std::size_t j = 0; j < 16; ++j) {
        const auto word = static_cast<unsigned char>(WIDE_STEP * (j % 8));
        order[4 * j] = word;
        order[4 * j + 1] = static_cast<unsigned char>(64 + word);
        order[4 * j + 2] = static_cast<unsigned char>(word + 1);
        order[4 * j + 3] = static_cast<unsigned char>(64 + word + 1);
    }
    const __m512i pick = _mm512_load_si512(order);
    const __m512i steps = lane_steps(WIDE_STEP);
    const int *bits = reinterpret_cast<const int *>(table);
    __m512i filter[4];
    load_filter(filter_words, filter);
    for (; k + REACH <= HALF; k += 16 * WIDE_STEP) {
        const std::size_t later = k + 8 * WIDE_STEP;
        const __m512i first = _mm512_permutex2var_epi8(_mm512_loadu_si512(even + k), pick, _mm512_loadu_si512(odd + k));
        const __m512i second =
            _mm512_permutex2var_epi8(_mm512_loadu_si512(even + later), pick, _mm512_loadu_si512(odd + later));
        const __m512i x = _mm512_mask_blend_epi8(0xFFFFFFFF00000000ULL, first, second);
        found = found_of_sixteen(x, bits, filter_words != nullptr, filter,
                                 _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(k)), steps), found);
    }
    return found;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif


// The codes of `count` words from `bytes`, eight at a time with SSE2
// (every x86-64 has it).
void codes_sse2(const unsigned char *bytes, std::size_t count, std::uint16_t *codes)
{
    std::size_t k = 0;
    const __m128i red = _mm_set1_epi16(0x0007), green = _mm_set1_epi16(0x0038), blue = _mm_set1_epi16(0x01C0);
    for (; k + 8 <= count; k += 8) {
        const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + 2 * k));
        const __m128i w = _mm_or_si128(_mm_slli_epi16(raw, 8), _mm_srli_epi16(raw, 8));  // high byte first
        const __m128i code = _mm_or_si128(_mm_and_si128(_mm_srli_epi16(w, 1), red),
                                          _mm_or_si128(_mm_and_si128(_mm_srli_epi16(w, 2), green),
                                                       _mm_and_si128(_mm_srli_epi16(w, 3), blue)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(codes + k), code);
    }
    codes_scalar(bytes + 2 * k, count - k, codes + k);
}

bool has_avx512_vbmi()
{
    static const bool vbmi = __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0 &&
                             __builtin_cpu_supports("avx512vbmi") != 0;
    return vbmi;
}

bool has_avx512()
{
    static const bool avx512 = __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0;
    return avx512;
}

bool has_avx512_wide()
{
    static const bool wide = has_avx512_vbmi() && __builtin_cpu_supports("avx512bitalg") != 0 &&
                             __builtin_cpu_supports("gfni") != 0;
    return wide;
}

bool has_avx2()
{
    static const bool avx2 = __builtin_cpu_supports("avx2") != 0;
    return avx2;
}

std::uint32_t *avx2_pairs(const unsigned char *at, std::size_t k, std::size_t, std::size_t pairs, std::size_t words,
                          const PairTables &tables, std::uint32_t *found)
{
    return pairs_found_avx2(at, k, pairs, words, tables.table, found);
}

std::uint32_t *avx512_pairs(const unsigned char *at, std::size_t k, std::size_t, std::size_t pairs, std::size_t words,
                            const PairTables &tables, std::uint32_t *found)
{
    return pairs_found_avx512(at, k, pairs, words, tables.table, tables.filter, found);
}

std::uint32_t *gfni_pairs(const unsigned char *at, std::size_t k, std::size_t, std::size_t pairs, std::size_t words,
                          const PairTables &tables, std::uint32_t *found)
{
    if (tables.wide_filter != nullptr)
        return pairs_found_wide(at, k, pairs, words, tables.table, tables.wide_filter, found);
    return pairs_found_avx512(at, k, pairs, words, tables.table, tables.filter, found);
}

std::uint32_t *avx512_smd_pairs(const unsigned char *odd, std::size_t &k, const PairTables &tables,
                                std::uint32_t *found)
{
    return smd_pairs_found_avx512(odd, k, tables.table, tables.filter, found);
}
#endif

bool always() { return true; }

std::uint32_t *scalar_pairs(const unsigned char *at, std::size_t k, std::size_t step, std::size_t pairs, std::size_t,
                            const PairTables &tables, std::uint32_t *found)
{
    return pairs_found_from(at, k, step, pairs, tables.table, found);
}

const SearchKernel SEARCH_KERNELS[] = {
#if defined(__GNUC__) && defined(__x86_64__)
    {"avx512-gfni", "AVX-512 F, BW, VBMI and BITALG, and GFNI", has_avx512_wide, WIDE_STEP, narrow_or_wide_filter,
     codes_sse2, gfni_pairs, avx512_smd_pairs},
    {"avx512-vbmi", "AVX-512 F, BW and VBMI", has_avx512_vbmi, WIDE_STEP, narrow_filter, codes_sse2, avx512_pairs,
     avx512_smd_pairs},
    {"avx512", "AVX-512 F and BW", has_avx512, WIDE_STEP, narrow_filter, codes_sse2, avx512_pairs, nullptr},
    {"avx2", "AVX2", has_avx2, VECTOR_STEP, no_filters, codes_sse2, avx2_pairs, nullptr},
#endif
    {"scalar", "nothing", always, 0, no_filters, codes_scalar, scalar_pairs, nullptr},
};

} // namespace

SearchKernelList search_kernels() { return {SEARCH_KERNELS, sizeof SEARCH_KERNELS / sizeof SEARCH_KERNELS[0]}; }

const SearchKernel &search_kernel_default()
{
    static const SearchKernel &chosen = *std::find_if(std::begin(SEARCH_KERNELS), std::end(SEARCH_KERNELS),
                                                      [](const SearchKernel &row) { return row.present(); });
    return chosen;
}

const SearchKernel *search_kernel_named(const std::string &name)
{
    const SearchKernel *row = std::find_if(std::begin(SEARCH_KERNELS), std::end(SEARCH_KERNELS),
                                           [&name](const SearchKernel &r) { return name == r.name; });
    return row != std::end(SEARCH_KERNELS) ? row : nullptr;
}

std::string search_kernel_names(bool present_only)
{
    std::vector<const char *> names;
    for (const SearchKernel &row : SEARCH_KERNELS)
        if (!present_only || row.present())
            names.push_back(row.name);
    std::string text;
    for (std::size_t n = 0; n < names.size(); ++n)
        text += (n == 0 ? "" : n + 1 == names.size() ? " or " : ", ") + std::string(names[n]);
    return text;
}
