#include "palfind.h"

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <numeric>
#include <string>
#include <atomic>
#include <thread>

#include "cli.h"
#include "native_path.h"
#include "palette_input.h"
#include "rom_image.h"

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr unsigned UNUSED_BITS = 0xF111U;
// Bytes kept before and after a position: a line reaches 15 words back and 16 on.
constexpr std::size_t KEPT_CONTEXT = 64;
// A chunk of a stream is searched once it holds this much; a read adds at most STREAM_READ.
constexpr std::size_t CHUNK_SIZE = 2U << 20;
constexpr std::size_t STREAM_READ = 1U << 20;
// A part of a file read by position, small enough to stay in a core's
// cache from the read to the search; whole blocks in an .smd.
constexpr std::size_t PART = 256U << 10;
constexpr std::size_t DEFAULT_THREADS = 8;
// Steps of pairs tested before their candidates are checked.
constexpr std::size_t PAIR_BLOCK = 1024;
constexpr std::size_t LINE_WORDS = 16;
constexpr unsigned COLOUR_BITS = 0x0EEEU;
constexpr std::size_t PAIR_KEYS = std::size_t{1} << 18;  // the 9 colour bits of two words
// A search of at most this many pairs is filtered first: two tables of 1024
// bits, a bit for the low ten bits of each pair's key and one for its high ten.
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

// The 9 colour bits of a word, packed: an index for the pair table.
unsigned code_of(unsigned word) { return ((word >> 1) & 7U) | ((word >> 2) & 0x38U) | ((word >> 3) & 0x1C0U); }

unsigned word_at(const unsigned char *p) { return static_cast<unsigned>(p[0]) << 8 | p[1]; }

// The colour bits of the two words at p, packed: an index for the pair
// table, taken from one little-endian load of their four bytes.
unsigned pair_key(const unsigned char *p)
{
    const std::uint32_t x = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
        static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    return ((x >> 1) & 0x7U) | ((x >> 6) & 0x38U) | ((x >> 7) & 0x1C0U) | ((x >> 8) & 0xE00U) |
           ((x >> 13) & 0x7000U) | ((x >> 14) & 0x38000U);
}

unsigned pair_key(unsigned first, unsigned second)
{
    const unsigned char bytes[4] = {static_cast<unsigned char>(first >> 8), static_cast<unsigned char>(first),
                                    static_cast<unsigned char>(second >> 8), static_cast<unsigned char>(second)};
    return pair_key(bytes);
}

bool pair_listed(const std::uint64_t *table, const unsigned char *p)
{
    const unsigned key = pair_key(p);
    return (table[key / 64] >> (key % 64) & 1U) != 0;
}

// Where a key stands in each wide filter: in the first the key itself, in
// the second the top of its product with a constant, which all its bits
// reach. Bits 0-6 of it pick a byte of a table, 8-10 the table, 11-13 the
// bit: the first two bytes of a dword, as a byte permute takes them apart.
constexpr unsigned SECOND_FILTER_FACTOR = 0x9E3779B1U;
unsigned wide_filter_place(unsigned key, std::size_t filter)
{
    return filter == 0 ? key : (key * SECOND_FILTER_FACTOR) >> 18;
}

std::uint32_t bits_set(std::uint64_t word) { return static_cast<std::uint32_t>(std::bitset<64>(word).count()); }

bool one_word_repeated(const std::vector<std::uint16_t> &words)
{
    return std::all_of(words.begin(), words.end(), [&](std::uint16_t w) { return w == words.front(); });
}

} // namespace

namespace {

void record_into(LineResult &r, const SearchHit &hit, bool whole, std::size_t max)
{
    if (whole) {
        // The first hits by offset, in whatever order they come.
        ++r.whole_total;
        const auto earlier = [](const SearchHit &a, const SearchHit &b) { return a.offset < b.offset; };
        if (r.whole.size() == max && !earlier(hit, r.whole.back()))
            return;
        r.whole.insert(std::upper_bound(r.whole.begin(), r.whole.end(), hit, earlier), hit);
        if (r.whole.size() > max)
            r.whole.pop_back();
        return;
    }
    ++r.runs_total;
    // A total order, so that the runs kept do not depend on the order they were found in.
    const auto better = [](const SearchHit &a, const SearchHit &b) {
        if (a.count != b.count)
            return a.count > b.count;
        return a.offset != b.offset ? a.offset < b.offset : a.first < b.first;
    };
    if (r.runs.size() == max && !better(hit, r.runs.back()))
        return;
    r.runs.insert(std::upper_bound(r.runs.begin(), r.runs.end(), hit, better), hit);
    if (r.runs.size() > max)
        r.runs.pop_back();
}

// The results of one part of the ROM added to those of the others.
void merge_into(std::vector<LineResult> &into, const std::vector<LineResult> &part, std::size_t max)
{
    for (std::size_t l = 0; l < into.size(); ++l) {
        LineResult &r = into[l];
        const LineResult &p = part[l];
        const std::size_t whole_total = r.whole_total + p.whole_total, runs_total = r.runs_total + p.runs_total;
        for (const SearchHit &hit : p.whole)
            record_into(r, hit, true, max);
        for (const SearchHit &hit : p.runs)
            record_into(r, hit, false, max);
        r.edge_runs.insert(r.edge_runs.end(), p.edge_runs.begin(), p.edge_runs.end());
        r.whole_total = whole_total;
        r.runs_total = runs_total;
    }
}

} // namespace

namespace {

// The codes of `count` words from `bytes`, eight at a time where the
// processor has SSE2 (every x86-64 has).
void codes_of_words(const unsigned char *bytes, std::size_t count, std::uint16_t *codes)
{
    std::size_t k = 0;
#ifdef __SSE2__
    const __m128i red = _mm_set1_epi16(0x0007), green = _mm_set1_epi16(0x0038), blue = _mm_set1_epi16(0x01C0);
    for (; k + 8 <= count; k += 8) {
        const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + 2 * k));
        const __m128i w = _mm_or_si128(_mm_slli_epi16(raw, 8), _mm_srli_epi16(raw, 8));  // high byte first
        const __m128i code = _mm_or_si128(_mm_and_si128(_mm_srli_epi16(w, 1), red),
                                          _mm_or_si128(_mm_and_si128(_mm_srli_epi16(w, 2), green),
                                                       _mm_and_si128(_mm_srli_epi16(w, 3), blue)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(codes + k), code);
    }
#endif
    for (; k < count; ++k)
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
#endif

// Every k from k on, step by step, below pairs whose pair of words has its
// bit set, written from `found` on (room for one a step); `words` can be
// read from at, and `filter` and `wide_filter` are the search's filters or
// null. Returns the end of what was written.
std::uint32_t *pairs_found(const unsigned char *at, std::size_t k, std::size_t step, std::size_t pairs,
                           std::size_t words, const std::uint64_t *table, const std::uint16_t *filter,
                           const unsigned char *wide_filter, std::uint32_t *found)
{
#if defined(__GNUC__) && defined(__x86_64__)
    if (step == WIDE_STEP && wide_filter != nullptr)
        return pairs_found_wide(at, k, pairs, words, table, wide_filter, found);
    if (step == WIDE_STEP && has_avx512())
        return pairs_found_avx512(at, k, pairs, words, table, filter, found);
    if (step == VECTOR_STEP && has_avx2())
        return pairs_found_avx2(at, k, pairs, words, table, found);
#endif
    (void)words;
    (void)filter;
    (void)wide_filter;
    return pairs_found_from(at, k, step, pairs, table, found);
}

} // namespace

PaletteSearch::PaletteSearch(std::vector<SearchLine> lines, const SearchOptions &options)
    : lines_(std::move(lines)), options_(options), results_(lines_.size()), pairs_(PAIR_KEYS / 64, 0)
{
    std::vector<std::pair<unsigned, std::pair<std::size_t, std::size_t>>> keyed;  // in (line, index) order
    keyed.reserve(std::accumulate(lines_.begin(), lines_.end(), std::size_t{0},
                                  [](std::size_t n, const SearchLine &line) {
                                      return n + (line.words.empty() ? 0 : line.words.size() - 1);
                                  }));
    // A run of at least `min` colours holds min - 1 pairs in a row, so
    // testing the pairs at every step-th position finds it; a line that is
    // shorter takes a shorter step.
    step_ = options_.min - 1;
    neighbours_ = options_.min >= 3;
    for (std::size_t l = 0; l < lines_.size(); ++l) {
        const std::vector<std::uint16_t> &w = lines_[l].words;
        if (w.empty())
            continue;
        if (one_word_repeated(w)) {
            uniform_.push_back(l);
            continue;
        }
        step_ = std::min(step_, w.size() - 1);
        neighbours_ = neighbours_ && w.size() >= 3;
        for (std::size_t i = 0; i + 1 < w.size(); ++i) {
            const unsigned key = pair_key(w[i], w[i + 1]);
            pairs_[key / 64] |= std::uint64_t{1} << (key % 64);
            keyed.push_back({key, {l, i}});
        }
    }
#if defined(__GNUC__) && defined(__x86_64__)
    if (step_ >= WIDE_STEP && has_avx512())
        step_ = WIDE_STEP;
    else if (step_ >= VECTOR_STEP && has_avx2())
        step_ = VECTOR_STEP;
    halves_ = uniform_.empty() && !options_.odd && step_ == WIDE_STEP && has_avx512_vbmi();
#endif
    keys_before_.resize(pairs_.size() + 1, 0);
    for (std::size_t w = 0; w < pairs_.size(); ++w)
        keys_before_[w + 1] = keys_before_[w] + bits_set(pairs_[w]);
#if defined(__GNUC__) && defined(__x86_64__)
    // With few pairs, most groups of sixteen pairs tested fail a filter held
    // in registers and skip the table: measured in memory, the search is 2.4
    // times as fast with 60 pairs (4 lines), 1.6 times with 128, and slower
    // past about 300.
    if (step_ == WIDE_STEP && keys_before_.back() <= FILTER_KEYS) {
        filter_.assign(FILTER_WORDS, 0);
        const auto set = [this](unsigned bit) {
            filter_[bit / 16] = static_cast<std::uint16_t>(filter_[bit / 16] | 1U << (bit % 16));
        };
        for (const auto &entry : keyed) {
            set(entry.first & 0x3FFU);        // the first table: the key's low ten bits
            set(1024U + (entry.first >> 8));  // the second: its high ten
        }
    } else if (step_ == WIDE_STEP && keys_before_.back() <= WIDE_FILTER_KEYS && has_avx512_wide()) {
        wide_filter_.assign(2 * WIDE_FILTER_BYTES, 0);
        for (const auto &entry : keyed) {
            for (std::size_t which = 0; which < 2; ++which) {
                const unsigned place = wide_filter_place(entry.first, which);
                unsigned char &cell =
                    wide_filter_[WIDE_FILTER_BYTES * which + std::size_t{128} * (place >> 8 & 7U) + (place & 0x7FU)];
                cell = static_cast<unsigned char>(cell | 1U << (place >> 11 & 7U));
            }
        }
    }
#endif
    // Placed by a count of each pair, so that a pair's starts keep the (line, index) order they were pushed in.
    key_starts_.assign(keys_before_.back() + 1, 0);
    for (const auto &entry : keyed)
        ++key_starts_[key_rank(entry.first) + 1];
    for (std::size_t r = 1; r < key_starts_.size(); ++r)
        key_starts_[r] += key_starts_[r - 1];
    std::vector<std::uint32_t> placed(key_starts_.begin(), key_starts_.end() - 1);
    starts_.resize(keyed.size());
    for (const auto &entry : keyed)
        starts_[placed[key_rank(entry.first)]++] = entry.second;
    threads_ = options_.threads != 0 ? options_.threads : std::min(DEFAULT_THREADS, native_processors());
    per_thread_.resize(threads_);  // each sized by its own thread, when it first finds
    part_buffers_.resize(2 * threads_);
    // Each worker may hold a chunk while the reader fills one; past 8 the
    // reader is what a stream waits for, and memory stays the same.
    chunks_.resize(std::min(threads_, DEFAULT_THREADS) + 1);
    for (std::size_t c = chunks_.size(); c-- > 0;)
        free_.push_back(c);
}

PaletteSearch::~PaletteSearch() { stop_workers(); }

const std::uint16_t *PaletteSearch::filter() const { return filter_.empty() ? nullptr : filter_.data(); }

std::vector<LineResult> &PaletteSearch::thread_results(std::size_t t)
{
    std::vector<LineResult> &mine = per_thread_[t];
    if (mine.empty())
        mine.resize(lines_.size());
    return mine;
}

const unsigned char *PaletteSearch::wide_filter() const { return wide_filter_.empty() ? nullptr : wide_filter_.data(); }

std::uint32_t PaletteSearch::key_rank(unsigned key) const
{
    return keys_before_[key / 64] + bits_set(pairs_[key / 64] & ((std::uint64_t{1} << (key % 64)) - 1));
}

void PaletteSearch::feed(const unsigned char *bytes, std::size_t size)
{
    std::copy_n(bytes, size, prepare(size));
    commit(size);
}

unsigned char *PaletteSearch::prepare(std::size_t size)
{
    if (filling_ == SIZE_MAX)
        filling_ = free_chunk();
    RawBytes &bytes = chunks_[filling_].bytes;
    kept_ = bytes.size();
    bytes.resize(kept_ + size);
    return bytes.data() + kept_;
}

void PaletteSearch::commit(std::size_t size)
{
    chunks_[filling_].bytes.resize(kept_ + size);
    if (chunks_[filling_].bytes.size() >= CHUNK_SIZE)
        dispatch(false);
}

void PaletteSearch::finish()
{
    if (filling_ != SIZE_MAX)
        dispatch(true);
    stop_workers();
    for (std::vector<LineResult> &part : per_thread_) {
        if (!part.empty())
            merge_into(results_, part, options_.max);
        part.clear();
    }
    join_edge_runs();
}

// A chunk not in use; the reader waits for one while every other is searched.
std::size_t PaletteSearch::free_chunk()
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !free_.empty(); });
    const std::size_t c = free_.back();
    free_.pop_back();
    chunks_[c].bytes.resize(0);
    return c;
}

// The chunk being filled handed to the search, and the context after its
// last position searched carried into the next one.
void PaletteSearch::dispatch(bool final)
{
    Chunk &chunk = chunks_[filling_];
    const std::size_t size = chunk.bytes.size();
    chunk.to = final ? size : size - KEPT_CONTEXT;
    const std::size_t full = filling_;
    filling_ = SIZE_MAX;
    if (!final) {
        filling_ = free_chunk();
        Chunk &next = chunks_[filling_];
        next.base = chunk.base + size - 2 * KEPT_CONTEXT;
        next.from = KEPT_CONTEXT;
        next.bytes.resize(2 * KEPT_CONTEXT);
        std::memcpy(next.bytes.data(), chunk.bytes.data() + size - 2 * KEPT_CONTEXT, 2 * KEPT_CONTEXT);
    }
    if (threads_ == 1 || (final && workers_.empty())) {
        scan_range(Bytes{chunk.bytes.data(), size, chunk.base}, chunk.from, chunk.to, thread_results(0));
        free_.push_back(full);
        return;
    }
    if (workers_.empty())
        for (std::size_t t = 0; t < threads_; ++t)
            workers_.emplace_back(&PaletteSearch::scan_chunks, this, t);
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        full_.push_back(full);
    }
    changed_.notify_all();
}

// A worker: the chunks in the order they were filled, until the stream ends.
void PaletteSearch::scan_chunks(std::size_t t)
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return !full_.empty() || closing_; });
        if (full_.empty())
            return;
        const std::size_t c = full_.front();
        full_.erase(full_.begin());
        lock.unlock();
        const Chunk &chunk = chunks_[c];
        scan_range(Bytes{chunk.bytes.data(), chunk.bytes.size(), chunk.base}, chunk.from, chunk.to, thread_results(t));
        lock.lock();
        free_.push_back(c);
        changed_.notify_all();
    }
}

void PaletteSearch::stop_workers()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    for (std::thread &worker : workers_)
        worker.join();
    workers_.clear();
    closing_ = false;
}



void PaletteSearch::scan_range(const Bytes &bytes, std::size_t from, std::size_t to,
                               std::vector<LineResult> &results) const
{
    thread_local std::vector<std::uint16_t> codes;
    thread_local std::vector<std::uint32_t> found;
    for (std::size_t parity = 0; parity < (options_.odd ? 2U : 1U); ++parity) {
        std::size_t first = from;
        if ((bytes.base + first) % 2 != parity)
            ++first;
        if (first >= to || first + 2 > bytes.size)
            continue;
        const std::size_t positions = (to - first + 1) / 2;
        const std::size_t words = std::min(positions + LINE_WORDS, (bytes.size - first) / 2);
        if (!uniform_.empty()) {
            // The words of the positions, and of the 15 more that a line starting at the last one reaches.
            codes.resize(words + 1);
            codes_of_words(bytes.data + first, words, codes.data());
            for (const std::size_t u : uniform_)
                uniform_line(bytes, u, first, codes.data(), std::min(positions, words), results);
        }
        // The pairs at the positions of every step-th word of the ROM, a
        // block of words at a time.
        const std::size_t pairs = std::min(positions, words - 1), readable = (bytes.size - first) / 2;
        found.resize(PAIR_BLOCK);
        for (std::size_t k = static_cast<std::size_t>((step_ - (bytes.base + first) / 2 % step_) % step_); k < pairs;
             k += PAIR_BLOCK * step_) {
            const std::uint32_t *end = pairs_found(bytes.data + first, k, step_, std::min(pairs, k + PAIR_BLOCK * step_),
                                                   readable, pairs_.data(), filter(), wide_filter(), found.data());
            for (const std::uint32_t *hit = found.data(); hit != end; ++hit)
                found_pair(bytes, first + 2 * static_cast<std::size_t>(*hit), results);
        }
    }
}

void PaletteSearch::found_pair(const Bytes &bytes, std::size_t at, std::vector<LineResult> &results) const
{
    // Most pairs found are chance: neither neighbour is set.
    if (neighbours_ && !(at >= 2 && pair_listed(pairs_.data(), bytes.data + at - 2)) &&
        !(at + 6 <= bytes.size && pair_listed(pairs_.data(), bytes.data + at + 2)))
        return;
    candidate(bytes, at, pair_key(bytes.data + at), results);
}

void PaletteSearch::scan_halves(const unsigned char *smd, std::size_t lead, std::size_t own, std::uint64_t from,
                                std::size_t before, std::size_t after, std::vector<LineResult> &results) const
{
    constexpr std::size_t HALF = SMD_BLOCK / 2;
    // Plain word w of the part (negative before it) from the halves of its block.
    const auto word = [&](std::ptrdiff_t w) {
        const std::ptrdiff_t block = (w >= 0 ? w : w - static_cast<std::ptrdiff_t>(HALF) + 1) /
                                     static_cast<std::ptrdiff_t>(HALF);
        const std::ptrdiff_t odd = static_cast<std::ptrdiff_t>(lead) + block * static_cast<std::ptrdiff_t>(SMD_BLOCK) +
                                   (w - block * static_cast<std::ptrdiff_t>(HALF));
        return static_cast<unsigned>(smd[odd + static_cast<std::ptrdiff_t>(HALF)]) << 8 | smd[odd];
    };
    const std::size_t words = own / 2;
    const std::size_t pairs = after > 0 ? words : words - 1;
    const auto lowest = -static_cast<std::ptrdiff_t>(before / 2), highest = static_cast<std::ptrdiff_t>(words + after / 2);
    thread_local std::vector<std::uint32_t> found;
    found.resize(HALF / step_ + 2);
    unsigned char window[2 * (2 * LINE_WORDS + 2)];
    for (std::size_t block = 0; block * HALF < words; ++block) {
        const std::size_t start = block * HALF, end = std::min(pairs, start + HALF);
        std::size_t k = (step_ - (from / 2 + start) % step_) % step_;
        const unsigned char *odd = smd + lead + block * SMD_BLOCK;
#if defined(__GNUC__) && defined(__x86_64__)
        std::uint32_t *last = smd_pairs_found_avx512(odd, k, pairs_.data(), filter(), found.data());
#else
        (void)odd;
        std::uint32_t *last = found.data();
#endif
        for (; k + start < end; k += step_) {
            const unsigned first = word(static_cast<std::ptrdiff_t>(start + k));
            const unsigned second = word(static_cast<std::ptrdiff_t>(start + k + 1));
            const unsigned key = pair_key(first, second);
            if ((pairs_[key / 64] >> (key % 64) & 1U) != 0)
                *last++ = static_cast<std::uint32_t>(k);
        }
        for (const std::uint32_t *hit = found.data(); hit != last; ++hit) {
            const auto at = static_cast<std::ptrdiff_t>(start + *hit);
            const auto listed = [&](std::ptrdiff_t w) {
                const unsigned key = pair_key(word(w), word(w + 1));
                return (pairs_[key / 64] >> (key % 64) & 1U) != 0;
            };
            // Most pairs found are chance: neither neighbour is set.
            if (neighbours_ && !(at > lowest && listed(at - 1)) && !(at + 3 <= highest && listed(at + 1)))
                continue;
            // The words around the pair, plain, for its check.
            const std::ptrdiff_t low = std::max(lowest, at - static_cast<std::ptrdiff_t>(LINE_WORDS));
            const std::ptrdiff_t high = std::min(highest, at + static_cast<std::ptrdiff_t>(LINE_WORDS) + 2);
            for (std::ptrdiff_t w = low; w < high; ++w) {
                const unsigned value = word(w);
                window[2 * (w - low)] = static_cast<unsigned char>(value >> 8);
                window[2 * (w - low) + 1] = static_cast<unsigned char>(value);
            }
            const Bytes bytes{window, static_cast<std::size_t>(2 * (high - low)),
                              static_cast<std::uint64_t>(static_cast<std::ptrdiff_t>(from) + 2 * low)};
            const auto pair = static_cast<std::size_t>(2 * (at - low));
            candidate(bytes, pair, pair_key(window + pair), results);
        }
    }
}

void PaletteSearch::uniform_line(const Bytes &bytes, std::size_t u, std::size_t first, const std::uint16_t *codes,
                                 std::size_t positions, std::vector<LineResult> &results) const
{
    const std::size_t length = lines_[u].words.size();
    const unsigned code = code_of(lines_[u].words.front());
    LineResult &r = results[u];
    for (std::size_t k = 0; k < positions;) {
        if (codes[k] != code) {
            ++k;
            continue;
        }
        std::size_t end = k;
        bool unused = false;
        for (; end < positions && codes[end] == code; ++end)
            unused = unused || (word_at(bytes.data + first + 2 * end) & UNUSED_BITS) != 0;
        const WordRun run{bytes.base + first + 2 * k, end - k, unused};
        // A run at an edge may go on in the next part or come from the last.
        if (k == 0 || end == positions)
            r.edge_runs.push_back(run);
        else if (run.words >= length)
            record_into(r, SearchHit{run.offset, 0, length, run.unused_bits, run.words}, true, options_.max);
        k = end;
    }
}

void PaletteSearch::join_edge_runs()
{
    for (const std::size_t u : uniform_) {
        LineResult &r = results_[u];
        std::vector<WordRun> pieces = std::move(r.edge_runs);
        r.edge_runs.clear();
        std::sort(pieces.begin(), pieces.end(), [](const WordRun &a, const WordRun &b) { return a.offset < b.offset; });
        const std::size_t length = lines_[u].words.size();
        const auto record = [&](const WordRun &run) {
            if (run.words >= length)
                record_into(r, SearchHit{run.offset, 0, length, run.unused_bits, run.words}, true, options_.max);
        };
        WordRun open[2] = {};  // by parity
        for (const WordRun &piece : pieces) {
            WordRun &last = open[piece.offset % 2];
            if (last.words > 0 && last.offset + 2 * last.words == piece.offset) {
                last.words += piece.words;
                last.unused_bits = last.unused_bits || piece.unused_bits;
                continue;
            }
            record(last);
            last = piece;
        }
        record(open[0]);
        record(open[1]);
    }
}

void PaletteSearch::candidate(const Bytes &bytes, std::size_t at, unsigned key, std::vector<LineResult> &results) const
{
    const unsigned char *w = bytes.data;
    const std::size_t size = bytes.size;
    if ((pairs_[key / 64] >> (key % 64) & 1U) == 0)
        return;  // no line holds the pair, and a rank would name the next one set
    const std::uint32_t r = key_rank(key);
    for (std::uint32_t s = key_starts_[r]; s < key_starts_[r + 1]; ++s) {
        const auto [line, index] = starts_[s];
        const std::vector<std::uint16_t> &words = lines_[line].words;
        // The run is found at the first position of the step that it
        // holds: one a step earlier in it would have found it already.
        std::size_t back = 0;
        while (back < index && at >= 2 * (back + 1) &&
               (word_at(w + at - 2 * (back + 1)) & COLOUR_BITS) == words[index - back - 1])
            ++back;
        if (back >= step_)
            continue;
        std::size_t end = index + 2;
        while (end < words.size() && at + 2 * (end - index) + 2 <= size &&
               (word_at(w + at + 2 * (end - index)) & COLOUR_BITS) == words[end])
            ++end;
        const std::size_t first = index - back;
        const std::size_t count = end - first;
        const std::size_t start = at - 2 * back;
        const bool whole = count == words.size();
        if (!whole && count < options_.min)
            continue;
        if (std::all_of(words.begin() + static_cast<std::ptrdiff_t>(first) + 1,
                        words.begin() + static_cast<std::ptrdiff_t>(end),
                        [&](std::uint16_t word) { return word == words[first]; }))
            continue;  // one word repeated is no run
        bool unused = false;
        for (std::size_t k = 0; k < count; ++k)
            unused = unused || (word_at(w + start + 2 * k) & UNUSED_BITS) != 0;
        record_into(results[line], SearchHit{bytes.base + start, first, count, unused}, whole, options_.max);
    }
}

bool PaletteSearch::search_file(const std::string &name, std::uint64_t size, std::string &problem)
{
    std::FILE *fp = native_fopen(name.c_str(), "rb");
    if (fp == nullptr) {
        problem = "cannot open " + name + ": " + std::strerror(errno);
        return false;
    }
    const bool read = search_parts(fp, name, 0, size, false, problem);
    std::fclose(fp);
    return read;
}

bool PaletteSearch::search_parts(std::FILE *fp, const std::string &name, std::uint64_t start, std::uint64_t size,
                                 bool smd, std::string &problem)
{
    // Parts of the file read by position and searched at once, each with
    // the 64 bytes of context a line needs on either side; in an .smd, the
    // context's halves read from the blocks before and after.
    const std::uint64_t plain_size = smd ? size - SMD_HEADER : size;
    const std::uint64_t origin = start + (smd ? SMD_HEADER : 0);
    const std::uint64_t parts = (plain_size + PART - 1) / PART;
    std::atomic<std::uint64_t> next{0};
    std::atomic<int> error{0};
    const auto read_at = [&](unsigned char *into, std::size_t count, std::uint64_t offset) {
        const long long got = native_pread(fp, into, count, origin + offset);
        if (got == static_cast<long long>(count))
            return true;
        error = got < 0 && errno != 0 ? errno : EIO;
        return false;
    };
    // The plain bytes of `count` words whose odd bytes stand at `odd` and even ones half a block on.
    const auto interleave_halves = [](const unsigned char *odd, std::size_t count, unsigned char *plain) {
        for (std::size_t i = 0; i < count; ++i) {
            plain[2 * i] = odd[SMD_BLOCK / 2 + i];
            plain[2 * i + 1] = odd[i];
        }
    };
    const bool halves = smd && halves_;
    const auto work = [&](std::size_t t) {
        // An .smd part reads the last half block before its blocks and the
        // first half block after them, for the context's words.
        const std::size_t reach = smd ? SMD_BLOCK / 2 + KEPT_CONTEXT / 2 : KEPT_CONTEXT;
        // Kept past the threads: freed while they still ran, they took a
        // millisecond at the end, each unmapping stopping the others.
        std::vector<unsigned char> &buffer = part_buffers_[2 * t], &plain = part_buffers_[2 * t + 1];
        buffer.resize(PART + 2 * reach);
        plain.resize(smd && !halves ? PART + 2 * KEPT_CONTEXT : 0);
        for (std::uint64_t p = next++; p < parts && error == 0; p = next++) {
            const std::uint64_t from = p * PART, to = std::min<std::uint64_t>(plain_size, from + PART);
            const std::size_t before = from >= KEPT_CONTEXT ? KEPT_CONTEXT : static_cast<std::size_t>(from);
            const auto own = static_cast<std::size_t>(to - from);
            const auto after = static_cast<std::size_t>(std::min<std::uint64_t>(KEPT_CONTEXT, plain_size - to));
            const std::size_t lead = smd && before > 0 ? reach : before;
            const std::size_t trail = smd && after > 0 ? reach : after;
            if (!read_at(buffer.data(), lead + own + trail, from - lead))
                break;
            if (smd && halves) {
                scan_halves(buffer.data(), lead, own, from, before, after, thread_results(t));
                continue;
            }
            if (smd) {
                if (before > 0)
                    interleave_halves(buffer.data(), before / 2, plain.data());
                for (std::size_t b = 0; b < own; b += SMD_BLOCK)
                    smd_deinterleave(buffer.data() + lead + b, plain.data() + before + b);
                if (after > 0)
                    interleave_halves(buffer.data() + lead + own, after / 2, plain.data() + before + own);
            }
            const Bytes bytes{smd ? plain.data() : buffer.data(), before + own + after, from - before};
            scan_range(bytes, before, before + own, thread_results(t));
        }
    };
    std::vector<std::thread> workers;
    for (std::size_t t = 1; t < threads_ && t < parts; ++t)
        workers.emplace_back(work, t);
    work(0);
    for (std::thread &worker : workers)
        worker.join();
    if (error != 0) {
        problem = "cannot read " + name + ": " + std::strerror(error);
        return false;
    }
    for (std::vector<LineResult> &part : per_thread_) {
        if (!part.empty())
            merge_into(results_, part, options_.max);
        part.clear();
    }
    join_edge_runs();
    return true;
}

namespace {

struct FindSettings {
    SearchOptions search;
    bool tsv = false;
    bool all = false;  // lines of fewer than three colours searched too
    PaletteRequest palettes;
};

// Fewer distinct colours than this match at random: searched only with --all.
constexpr std::size_t PLAIN_COLOURS = 3;

std::vector<CliOption> find_options(FindSettings &s)
{
    const auto count_option = [](const char *name, std::size_t low, std::size_t high, std::size_t &into) {
        return [name, low, high, &into](const char *value, std::string &problem) {
            std::uint64_t n = 0;
            if (cli_parse_number(value, high, n) && n >= low) {
                into = static_cast<std::size_t>(n);
                return true;
            }
            problem = std::string("invalid --") + name + " '" + value + "': from " + std::to_string(low) + " to " +
                      std::to_string(high);
            return false;
        };
    };
    std::vector<CliOption> rows = {
        {"odd", nullptr, "odd offsets too", [&s](const char *, std::string &) { return s.search.odd = true; }},
        {"max", "N", "at most N hits a line (default 8)", count_option("max", 1, 1000000, s.search.max)},
        {"min", "N", "the shortest run listed, 2 to 16 colours (default 8)", count_option("min", 2, 16, s.search.min)},
        {"threads", "N", "search on N threads, 1 to 64 (default: the processors it\n"
                         "                       may run on, at most 8)",
         count_option("threads", 1, 64, s.search.threads)},
        {"tsv", nullptr, "tab-separated: file, palette, first, count, offset, start,\n"
                           "                       unused",
         [&s](const char *, std::string &) { return s.tsv = true; }},
        {"all", nullptr, "lines of fewer than three distinct colours too",
         [&s](const char *, std::string &) { return s.all = true; }},
    };
    std::vector<CliOption> input = palette_input_options(s.palettes, "the PALETTE files'");
    rows.insert(rows.end(), std::make_move_iterator(input.begin()), std::make_move_iterator(input.end()));
    return rows;
}

std::string hex_offset(std::uint64_t offset)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%06llX", static_cast<unsigned long long>(offset));
    return text;
}

// Where the palette of a hit starts: before the ROM for a run of its last
// colours found at the ROM's first bytes.
std::string palette_start(const SearchHit &hit)
{
    const std::uint64_t back = 2 * static_cast<std::uint64_t>(hit.first);
    return hit.offset >= back ? hex_offset(hit.offset - back) : "-" + hex_offset(back - hit.offset);
}

// Why a line is not searched, or "".
std::string not_searched(const SearchLine &line, const FindSettings &s)
{
    std::vector<std::uint16_t> distinct = line.words;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    if (distinct.size() < PLAIN_COLOURS && !s.all) {
        return "too plain to search (" + std::to_string(distinct.size()) + (distinct.size() == 1 ? " colour" : " colours") +
               "); --all searches it";
    }
    if (line.words.size() < s.search.min) {
        return std::to_string(line.words.size()) + " colours, fewer than --min's " + std::to_string(s.search.min) +
               ": not searched";
    }
    return "";
}

struct LineName {
    std::string file;
    std::size_t palette;
};

// "FILE palette NN: ", as every line about a line of a PALETTE file starts.
std::string line_prefix(const LineName &name)
{
    char palette[32];
    std::snprintf(palette, sizeof palette, " palette %02zu: ", name.palette);
    return name.file + palette;
}

// Searches the ROM, de-interleaved when it is an .smd dump (then `smd` is
// set); "" or the reason it could not be read. A regular file, by name or as standard
// input, is read by position in parts at once; anything else is streamed.
std::string search_rom(const std::string &name, PaletteSearch &search, bool &smd, ArchivedRom &archived)
{
    // An archive's ROM is taken out of it whole and searched in memory.
    std::string unpack_problem;
    const auto search_archived = [&](RomArchive archive) {
        if (archive == RomArchive::Read) {
            smd = archived.smd;
            const std::string plain = smd ? smd_plain_image(archived.bytes) : archived.bytes;
            search.feed(reinterpret_cast<const unsigned char *>(plain.data()), plain.size());
            search.finish();
        }
        return archive != RomArchive::NotOne;
    };
    if (search_archived(rom_archive_read(name, archived, unpack_problem)))
        return unpack_problem;
    const InputFile input(name);
    std::FILE *fp = input.fp();
    if (fp == nullptr)
        return "cannot open " + name + ": " + std::strerror(errno);
    std::uint64_t size = 0;
    const native_pos start = native_regular_size(fp, size) ? native_tell(fp) : -1;
    std::vector<unsigned char> block(SMD_BLOCK);
    if (start >= 0 && static_cast<std::uint64_t>(start) <= size) {
        const std::uint64_t rest = size - static_cast<std::uint64_t>(start);
        const long long got = native_pread(fp, block.data(), SMD_HEADER, static_cast<std::uint64_t>(start));
        if (got < 0)
            return "cannot read " + name + ": " + std::strerror(errno);
        smd = got == static_cast<long long>(SMD_HEADER) &&
                         rom_is_smd(block.data(), SMD_HEADER, static_cast<std::int64_t>(rest));
        std::string problem;
        return search.search_parts(fp, name, static_cast<std::uint64_t>(start), rest, smd, problem) ? "" : problem;
    }
    native_widen_pipe(fp);
    std::size_t got = std::fread(block.data(), 1, SMD_HEADER, fp);
    if (search_archived(rom_archive_of_stream(name, fp, block.data(), got, archived, unpack_problem)))
        return unpack_problem;
    smd = got == SMD_HEADER && rom_is_smd(block.data(), got, -1);
    if (!smd && got > 0)
        search.feed(block.data(), got);
    std::size_t pending = 0;  // bytes of an .smd block read so far
    if (!smd) {
        do {
            got = std::fread(search.prepare(STREAM_READ), 1, STREAM_READ, fp);
            search.commit(got);
        } while (got > 0);
    }
    while (smd && (got = std::fread(block.data() + pending, 1, SMD_BLOCK - pending, fp)) > 0) {
        pending += got;
        if (pending == SMD_BLOCK) {
            smd_deinterleave(block.data(), search.prepare(SMD_BLOCK));
            search.commit(SMD_BLOCK);
            pending = 0;
        }
    }
    if (std::ferror(fp))
        return "cannot read " + name + ": " + std::strerror(errno);
    if (pending > 0)
        return name + ": an .smd dump cut inside a block";
    search.finish();
    return "";
}

} // namespace

int palfind_main(int argc, char **argv)
{
    const CliProgram program{"palfind", "[OPTIONS] ROM PALETTE...",
                             "Finds the palettes of each PALETTE file (lines of 16 colours) in ROM, a plain\n"
                             "image or an .smd dump, comparing the colour bits of each word only.\n"
                             "Lines of fewer than three distinct colours are searched only with --all.\n"
                             "Exit status: 0 when every line searched was found whole, 1 when one was\n"
                             "not, 2 on trouble.\n" +
                                 palette_rule_help() +
                                 "truncate finds the words a game built with SGDK holds for its pictures."};
    FindSettings settings;
    const std::vector<CliOption> options = find_options(settings);
    std::vector<std::string> operands;
    const int done = cli_parse(program, options, argc, argv, operands);
    if (done >= 0)
        return done == 1 ? 2 : done;
    if (operands.size() < 2)
        return cli_usage_error(program, operands.empty() ? "no ROM and PALETTE given" : "no PALETTE given");

    std::vector<SearchLine> lines;
    std::vector<LineName> names;
    std::string unsearched;
    std::vector<std::string> noted;  // the inputs said to be .smd dumps
    for (std::size_t f = 1; f < operands.size(); ++f) {
        PaletteInput input;
        std::string problem;
        const PaletteRead read = palette_read(operands[f], settings.palettes, input, problem);
        if (read == PaletteRead::Usage)
            return cli_usage_error(program, problem);
        if (read == PaletteRead::Failed)
            return cli_failure(program, problem) + 1;
        if (!input.off_grid.empty())
            cli_note(program, operands[f] + ": " + input.off_grid);
        if (input.archive)
            cli_note(program, archive_note(operands[f], input.member));
        if (input.smd && std::find(noted.begin(), noted.end(), operands[f]) == noted.end()) {
            cli_note(program, operands[f] + ": " + SMD_NOTE);
            noted.push_back(operands[f]);
        }
        for (std::size_t first = 0; first < input.colours.size(); first += MD_PALETTE_COLOURS) {
            SearchLine line;
            for (std::size_t i = first; i < input.colours.size() && i < first + MD_PALETTE_COLOURS; ++i)
                line.words.push_back(md_word(input.colours[i].md));
            const LineName name{operands[f], first / MD_PALETTE_COLOURS};
            const std::string why = not_searched(line, settings);
            if (!why.empty()) {
                unsearched += line_prefix(name) + why + "\n";
                continue;
            }
            lines.push_back(line);
            names.push_back(name);
        }
    }

    PaletteSearch search(lines, settings.search);
    bool smd = false;
    ArchivedRom archived;
    const std::string problem = search_rom(operands[0], search, smd, archived);
    if (archived.read)
        cli_note(program, archive_note(operands[0], archived.member));
    if (smd && std::find(noted.begin(), noted.end(), operands[0]) == noted.end())
        cli_note(program, operands[0] + ": " + SMD_NOTE);
    if (!problem.empty())
        return cli_failure(program, problem) + 1;

    bool all_whole = true;
    std::string out, more;
    for (std::size_t l = 0; l < lines.size(); ++l) {
        const LineResult &r = search.results()[l];
        const std::string line_name = line_prefix(names[l]);
        const bool whole = r.whole_total > 0;
        all_whole = all_whole && whole;
        const std::vector<SearchHit> &hits = whole ? r.whole : r.runs;
        const std::size_t total = whole ? r.whole_total : r.runs_total;
        for (const SearchHit &hit : hits) {
            if (settings.tsv) {
                out += names[l].file + "\t" + std::to_string(names[l].palette) + "\t" + std::to_string(hit.first) +
                       "\t" + std::to_string(hit.count) + "\t" + hex_offset(hit.offset) + "\t" + palette_start(hit) +
                       "\t" + (hit.unused_bits ? "1" : "0") + "\n";
                continue;
            }
            out += line_name + hex_offset(hit.offset) + " colours " + std::to_string(hit.first) + "-" +
                   std::to_string(hit.first + hit.count - 1);
            if (hit.first > 0)
                out += " (palette at " + palette_start(hit) + ")";
            if (hit.run > 0)
                out += " (a run of " + std::to_string(hit.run) + " words)";
            out += hit.unused_bits ? " (unused bits set)\n" : "\n";
        }
        if (total > hits.size())
            (settings.tsv ? more : out) += line_name + std::to_string(total - hits.size()) + " more\n";
        if (hits.empty() && !settings.tsv)
            out += line_name + "not found\n";
    }
    std::fputs(unsearched.c_str(), stderr);
    std::fputs(more.c_str(), stderr);
    std::fputs(out.c_str(), stdout);
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        return cli_failure(program, std::string("cannot write to standard output: ") + std::strerror(errno)) + 1;
    return all_whole ? 0 : 1;
}
