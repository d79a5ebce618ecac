// The palette search: lines of up to 16 colour words looked for in a ROM,
// comparing the colour bits of each word only, so that words with their
// unused bits set still match. A search is given its lines and settings,
// then the ROM (a stream fed in any pieces, or a regular file read by
// position in parts on several threads, an .smd dump de-interleaved as it
// is read), and returns for each line its whole hits and, where none, its
// longest runs, each with where it stands.
#ifndef PALETTE_SEARCH_H
#define PALETTE_SEARCH_H

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "search_kernels.h"

// One line searched for: up to 16 colour words, each already masked.
struct SearchLine {
    std::vector<std::uint16_t> words;
};

struct SearchSettings {
    bool odd = false;       // odd offsets too
    std::size_t max = 8;    // hits kept a line
    std::size_t min = 8;    // the shortest run listed
    std::size_t threads = 0;  // 0: the processors the process may run on, at most 8
    // The row of search_kernels() to start from; null: the first this processor has.
    const SearchKernel *kernel = nullptr;
};

struct SearchHit {
    std::uint64_t offset;  // of the first word matched, in the plain image
    std::size_t first;     // the line's first colour matched
    std::size_t count;     // colours matched
    bool unused_bits;      // some ROM word of the hit has bits outside 0x0EEE
    std::size_t run = 0;   // a line of one word: the words of the run it found
};

// Words of one value next to each other, as one part of the ROM saw them.
struct WordRun {
    std::uint64_t offset;
    std::size_t words;
    bool unused_bits;
};

struct LineResult {
    std::vector<SearchHit> whole;  // in offset order, at most max
    std::size_t whole_total = 0;
    std::vector<SearchHit> runs;   // the longest, then by offset, at most max
    std::size_t runs_total = 0;
    // A line of one word: the runs that meet the edge of a part, joined at the end.
    std::vector<WordRun> edge_runs;
};

// Bytes that grow without being cleared first: a chunk takes megabytes at
// a time, straight from the reads.
class RawBytes {
public:
    unsigned char *data() { return data_.get(); }
    const unsigned char *data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    void resize(std::size_t size)
    {
        if (size > capacity_) {
            // Twice as much at least, so that a stream fed in small pieces is copied a few times only.
            const std::size_t capacity = std::max(size, 2 * capacity_);
            std::unique_ptr<unsigned char[]> grown(new unsigned char[capacity]);
            if (size_ > 0)
                std::memcpy(grown.get(), data_.get(), size_);
            data_ = std::move(grown);
            capacity_ = capacity;
        }
        size_ = size;
    }

private:
    std::unique_ptr<unsigned char[]> data_;
    std::size_t size_ = 0, capacity_ = 0;
};

// The search over a stream of ROM bytes fed in any pieces: memory stays
// the same whatever the ROM's size. Every line is looked for at every
// (even) offset; a line not found whole has its longest runs of at least
// `min` colours, never one word repeated. A line of one word is found once
// a run of that word, however long the run. The stream is cut into chunks
// searched on threads started once, each with results of its own.
class PaletteSearch {
public:
    PaletteSearch(std::vector<SearchLine> lines, const SearchSettings &options);
    ~PaletteSearch();
    PaletteSearch(const PaletteSearch &) = delete;
    PaletteSearch &operator=(const PaletteSearch &) = delete;
    void feed(const unsigned char *bytes, std::size_t size);
    // The same without a copy: room for `size` bytes at the end of the
    // stream, then how many of them were filled.
    unsigned char *prepare(std::size_t size);
    void commit(std::size_t size);
    // After the last piece.
    void finish();
    const std::vector<LineResult> &results() const { return results_; }
    // The processor kernel that tests the pairs.
    const SearchKernel &kernel() const { return *kernel_; }

    // A regular file, read in parts on several threads at once; false, with
    // `problem` set, when it cannot be read. Instead of feed and finish.
    bool search_file(const std::string &name, std::uint64_t size, std::string &problem);
    // The same for the `size` bytes of a regular file from `start` on, open
    // as `fp` and named `name` in a problem; an .smd dump de-interleaved.
    bool search_parts(std::FILE *fp, const std::string &name, std::uint64_t start, std::uint64_t size, bool smd,
                      std::string &problem);

private:
    // Bytes of the ROM with the offset of their first.
    struct Bytes {
        const unsigned char *data;
        std::size_t size;
        std::uint64_t base;
    };
    // A piece of the stream with the context a line needs on either side:
    // its positions from `from` to `to` are searched.
    struct Chunk {
        RawBytes bytes;
        std::uint64_t base = 0;
        std::size_t from = 0, to = 0;
    };
    // The words and pairs a thread's scan works on, kept with the search:
    // a thread_local one has its destructor registered, and glibc aborts
    // where that finds no memory.
    struct Scratch {
        std::vector<std::uint16_t> codes;
        std::vector<std::uint32_t> found;
    };
    // The hits at positions from to to of `bytes`, which hold the context a
    // line needs on either side, recorded into `results`.
    void scan_range(const Bytes &bytes, std::size_t from, std::size_t to, std::vector<LineResult> &results,
                    Scratch &scratch) const;
    // The pair of words at `at`, whose key is set in the table, checked
    // against each line that holds it.
    void candidate(const Bytes &bytes, std::size_t at, unsigned key, std::vector<LineResult> &results) const;
    // A pair found at `at`, checked when a neighbouring pair is set too.
    void found_pair(const Bytes &bytes, std::size_t at, std::vector<LineResult> &results) const;
    // The pairs of an .smd part tested straight from its blocks' two halves,
    // with no plain copy: `smd` holds `lead` bytes of the block before, the
    // part's `own` bytes of whole blocks at plain offset `from`, and the start
    // of the block after; `before` and `after` are the plain context's bytes.
    void scan_halves(const unsigned char *smd, std::size_t lead, std::size_t own, std::uint64_t from,
                     std::size_t before, std::size_t after, std::vector<LineResult> &results, Scratch &scratch) const;
    void uniform_line(const Bytes &bytes, std::size_t u, std::size_t first, const std::uint16_t *codes,
                      std::size_t positions, std::vector<LineResult> &results) const;
    // The runs of one word that met the edges of parts, joined and recorded.
    void join_edge_runs();
    // Which of the pairs set in the table `key` is, counted from 0.
    std::uint32_t key_rank(unsigned key) const;
    // Thread t's results, a LineResult a line: made by the thread itself.
    std::vector<LineResult> &thread_results(std::size_t t);
    std::size_t free_chunk();
    void dispatch(bool final);
    void scan_chunks(std::size_t t);
    void stop_workers();

    std::vector<SearchLine> lines_;
    SearchSettings settings_;
    std::vector<LineResult> results_;
    std::vector<std::uint64_t> pairs_;  // a bit per (code, code) that some line holds
    // The (line, index) of each pair of different words, ordered by pair:
    // those of the pair of key_rank r stand from key_starts_[r] to
    // key_starts_[r + 1]; keys_before_[w] counts the bits set in the table's
    // words before word w.
    std::vector<std::pair<std::size_t, std::size_t>> starts_;
    std::vector<std::uint32_t> keys_before_;
    std::vector<std::uint32_t> key_starts_;
    // The kernel's filters that every pair of the table passes, each empty
    // where it built none, and all three as the kernel reads them.
    std::vector<std::uint16_t> filter_;
    std::vector<unsigned char> wide_filter_;
    PairTables tables_;
    const SearchKernel *kernel_ = nullptr;  // the row that tests the pairs
    std::vector<std::size_t> uniform_;  // lines that are one word repeated
    std::size_t step_ = 1;               // words from one pair tested to the next
    // Whether every run that can be listed holds at least two pairs, so a
    // pair found holds a neighbour that is set in the table too.
    bool neighbours_ = false;
    bool halves_ = false;  // whether an .smd part is searched straight from its blocks' halves
    std::size_t threads_ = 1;
    std::vector<std::vector<LineResult>> per_thread_;
    std::vector<Scratch> scratch_;  // a thread's each
    // Each thread's buffers for the parts of a file: what it reads, and the
    // plain bytes of an .smd part.
    std::vector<std::vector<unsigned char>> part_buffers_;

    // The stream: chunks filled here, searched by the workers.
    std::vector<Chunk> chunks_;
    std::vector<std::size_t> full_, free_;  // chunks waiting to be searched, and to be filled
    std::size_t filling_ = SIZE_MAX;
    std::size_t kept_ = 0;  // bytes of the chunk before prepare()
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool closing_ = false;
    std::exception_ptr failure_;  // the first a worker threw, such as running out of memory
};

#endif
