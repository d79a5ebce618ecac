// The processor kernels of the palette search: the tests of pairs of
// colour words against the search's table of pairs, one row of a table an
// instruction set with its own functions, the scalar row on every processor.
// A pair's key is the 18 colour bits of its two words; the table holds a
// bit for each key that some line searched for holds.
#ifndef SEARCH_KERNELS_H
#define SEARCH_KERNELS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr std::size_t PAIR_KEYS = std::size_t{1} << 18;  // the 9 colour bits of two words
// Steps of pairs tested before their candidates are checked: the room of
// the positions a kernel writes.
constexpr std::size_t PAIR_BLOCK = 1024;

// The 9 colour bits of a word, packed: an index for the pair table.
inline unsigned code_of(unsigned word) { return ((word >> 1) & 7U) | ((word >> 2) & 0x38U) | ((word >> 3) & 0x1C0U); }

inline unsigned word_at(const unsigned char *p) { return static_cast<unsigned>(p[0]) << 8 | p[1]; }

// The colour bits of the two words at p, packed: an index for the pair
// table, taken from one little-endian load of their four bytes.
inline unsigned pair_key(const unsigned char *p)
{
    const std::uint32_t x = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
        static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    return ((x >> 1) & 0x7U) | ((x >> 6) & 0x38U) | ((x >> 7) & 0x1C0U) | ((x >> 8) & 0xE00U) |
           ((x >> 13) & 0x7000U) | ((x >> 14) & 0x38000U);
}

inline unsigned pair_key(unsigned first, unsigned second)
{
    const unsigned char bytes[4] = {static_cast<unsigned char>(first >> 8), static_cast<unsigned char>(first),
                                    static_cast<unsigned char>(second >> 8), static_cast<unsigned char>(second)};
    return pair_key(bytes);
}

// What a kernel tests pairs against: the table, a bit a key (PAIR_KEYS
// bits), and the filters its row builds, null where it built none.
struct PairTables {
    const std::uint64_t *table = nullptr;
    const std::uint16_t *filter = nullptr;
    const unsigned char *wide_filter = nullptr;
};

struct SearchKernel {
    const char *name;   // "avx2"
    const char *needs;  // the processor's features, as a message names them: "AVX2"
    bool (*present)();  // whether this processor has them
    // The words from one pair tested to the next; 0: any step. A search
    // whose runs are shorter than the step takes the next row that fits.
    std::size_t step;
    // The filters built for a search of `keys` (repeats allowed), `distinct`
    // of them different; none where they would only cost.
    void (*filters)(const std::vector<unsigned> &keys, std::size_t distinct, std::vector<std::uint16_t> &filter,
                    std::vector<unsigned char> &wide_filter);
    // The codes of `count` words from `bytes`, as code_of makes them.
    void (*codes)(const unsigned char *bytes, std::size_t count, std::uint16_t *codes);
    // Every k from k on, step by step, below `pairs` whose pair of words has
    // its bit set, written from `found` on (room for one a step, and no more
    // than PAIR_BLOCK steps); `words` can be read from `at`. Returns the end
    // of what was written.
    std::uint32_t *(*pairs_found)(const unsigned char *at, std::size_t k, std::size_t step, std::size_t pairs,
                                  std::size_t words, const PairTables &tables, std::uint32_t *found);
    // The pairs of one .smd block at every step-th word from k on, straight
    // from its halves (odd bytes, then even ones, from `odd` on), as far as
    // whole vectors reach; leaves k at the first pair not tested. Null where
    // an .smd is de-interleaved before it is searched.
    std::uint32_t *(*smd_pairs_found)(const unsigned char *odd, std::size_t &k, const PairTables &tables,
                                      std::uint32_t *found);
};

struct SearchKernelList {
    const SearchKernel *first;
    std::size_t count;
    const SearchKernel *begin() const { return first; }
    const SearchKernel *end() const { return first + count; }
};
// The rows this build holds, the fastest first; the last is the scalar one.
SearchKernelList search_kernels();

// The first row this processor has, chosen once.
const SearchKernel &search_kernel_default();
// The row named `name`, or null.
const SearchKernel *search_kernel_named(const std::string &name);
// "avx512-gfni, avx512-vbmi, avx512, avx2 or scalar": every row, or those
// this processor has.
std::string search_kernel_names(bool present_only);

#endif
