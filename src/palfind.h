// palfind: finds a game's palettes in its ROM, comparing the colour bits of
// each word only, so that words with their unused bits set still match.
#ifndef PALFIND_H
#define PALFIND_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// One line searched for: up to 16 colour words, each already masked.
struct SearchLine {
    std::vector<std::uint16_t> words;
};

struct SearchOptions {
    bool odd = false;       // odd offsets too
    std::size_t max = 8;    // hits kept a line
    std::size_t min = 8;    // the shortest run listed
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

// Bytes that grow without being cleared first: the window takes megabytes
// at a time, straight from the reads.
class RawBytes {
public:
    unsigned char *data() { return data_.get(); }
    const unsigned char *data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    void resize(std::size_t size)
    {
        if (size > capacity_) {
            std::unique_ptr<unsigned char[]> grown(new unsigned char[size]);
            if (size_ > 0)
                std::memcpy(grown.get(), data_.get(), size_);
            data_ = std::move(grown);
            capacity_ = size;
        }
        size_ = size;
    }
    void drop_front(std::size_t count)
    {
        std::memmove(data_.get(), data_.get() + count, size_ - count);
        size_ -= count;
    }

private:
    std::unique_ptr<unsigned char[]> data_;
    std::size_t size_ = 0, capacity_ = 0;
};

// The search over a stream of ROM bytes fed in any pieces: memory stays
// the same whatever the ROM's size. Every line is looked for at every
// (even) offset; a line not found whole has its longest runs of at least
// `min` colours, never one word repeated. A line of one word is found once
// a run of that word, however long the run.
class PaletteSearch {
public:
    PaletteSearch(std::vector<SearchLine> lines, const SearchOptions &options);
    void feed(const unsigned char *bytes, std::size_t size);
    // The same without a copy: room for `size` bytes at the end of the
    // window, then how many of them were filled.
    unsigned char *prepare(std::size_t size);
    void commit(std::size_t size);
    // After the last piece.
    void finish();
    const std::vector<LineResult> &results() const { return results_; }

    // A regular file, read in parts on several threads at once; false, with
    // `problem` set, when it cannot be read. Instead of feed and finish.
    bool search_file(const std::string &name, std::uint64_t size, std::string &problem);

private:
    // Bytes of the ROM with the offset of their first.
    struct Bytes {
        const unsigned char *data;
        std::size_t size;
        std::uint64_t base;
    };
    void scan(std::size_t end, bool final);
    // The hits at positions from to to of `bytes`, which hold the context a
    // line needs on either side, recorded into `results`.
    void scan_range(const Bytes &bytes, std::size_t from, std::size_t to, std::vector<LineResult> &results) const;
    // A pair of words at `at` that starts some line's run: `code` is its
    // first word's, with `before` codes before it and `after` from it on.
    void candidate(const Bytes &bytes, std::size_t at, const std::uint16_t *code, std::size_t before,
                   std::size_t after, std::vector<LineResult> &results) const;
    void uniform_line(const Bytes &bytes, std::size_t u, std::size_t first, const std::uint16_t *codes,
                      std::size_t positions, std::vector<LineResult> &results) const;
    // The runs of one word that met the edges of parts, joined and recorded.
    void join_edge_runs();

    std::vector<SearchLine> lines_;
    std::vector<std::vector<std::uint16_t>> line_codes_;  // the codes of each line's words
    SearchOptions options_;
    std::vector<LineResult> results_;
    std::vector<std::uint64_t> pairs_;  // a bit per (code, code) that some line holds
    // The (line, index) of each pair of different words, ordered by pair:
    // those of pair k stand from first_start_[k] to first_start_[k + 1].
    std::vector<std::pair<std::size_t, std::size_t>> starts_;
    std::vector<std::uint32_t> first_start_;
    std::vector<std::size_t> uniform_;  // lines that are one word repeated
    RawBytes window_;                    // bytes kept for the context of a match
    std::uint64_t base_ = 0;             // offset of window_[0]
    std::size_t next_ = 0;               // next position of window_ to scan
    std::size_t threads_ = 1;
    std::size_t kept_ = 0;  // bytes of the window before prepare()
};

// The whole command line of palfind; returns the exit status.
int palfind_main(int argc, char **argv);

#endif
