#include "palette_search.h"

#include <atomic>
#include <bitset>
#include <cerrno>
#include <exception>
#include <new>
#include <numeric>
#include <system_error>

#include "native_path.h"
#include "rom_image.h"

namespace {

constexpr unsigned UNUSED_BITS = 0xF111U;
// Bytes kept before and after a position: a line reaches 15 words back and 16 on.
constexpr std::size_t KEPT_CONTEXT = 64;
// A chunk of a stream is searched once it holds this much.
constexpr std::size_t CHUNK_SIZE = 2U << 20;
// A part of a file read by position, small enough to stay in a core's
// cache from the read to the search; whole blocks in an .smd.
constexpr std::size_t PART = 256U << 10;
constexpr std::size_t DEFAULT_THREADS = 8;
constexpr std::size_t LINE_WORDS = 16;
constexpr unsigned COLOUR_BITS = 0x0EEEU;

bool pair_listed(const std::uint64_t *table, const unsigned char *p)
{
    const unsigned key = pair_key(p);
    return (table[key / 64] >> (key % 64) & 1U) != 0;
}

std::uint32_t bits_set(std::uint64_t word) { return static_cast<std::uint32_t>(std::bitset<64>(word).count()); }

bool one_word_repeated(const std::vector<std::uint16_t> &words)
{
    return std::all_of(words.begin(), words.end(), [&](std::uint16_t w) { return w == words.front(); });
}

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

PaletteSearch::PaletteSearch(std::vector<SearchLine> lines, const SearchSettings &options)
    : lines_(std::move(lines)), settings_(options), results_(lines_.size()), pairs_(PAIR_KEYS / 64, 0)
{
    std::vector<std::pair<unsigned, std::pair<std::size_t, std::size_t>>> keyed;  // in (line, index) order
    keyed.reserve(std::accumulate(lines_.begin(), lines_.end(), std::size_t{0},
                                  [](std::size_t n, const SearchLine &line) {
                                      return n + (line.words.empty() ? 0 : line.words.size() - 1);
                                  }));
    // A run of at least `min` colours holds min - 1 pairs in a row, so
    // testing the pairs at every step-th position finds it; a line that is
    // shorter takes a shorter step.
    step_ = settings_.min - 1;
    neighbours_ = settings_.min >= 3;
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
    // The first row from the one asked for on that this processor has and
    // whose step the search's runs reach: the scalar row takes any step.
    const SearchKernel *row = settings_.kernel != nullptr ? settings_.kernel : &search_kernel_default();
    while (!row->present() || (row->step != 0 && step_ < row->step))
        ++row;
    kernel_ = row;
    if (kernel_->step != 0)
        step_ = kernel_->step;
    halves_ = uniform_.empty() && !settings_.odd && kernel_->smd_pairs_found != nullptr;
    keys_before_.resize(pairs_.size() + 1, 0);
    for (std::size_t w = 0; w < pairs_.size(); ++w)
        keys_before_[w + 1] = keys_before_[w] + bits_set(pairs_[w]);
    std::vector<unsigned> keys(keyed.size());
    std::transform(keyed.begin(), keyed.end(), keys.begin(), [](const auto &entry) { return entry.first; });
    kernel_->filters(keys, keys_before_.back(), filter_, wide_filter_);
    tables_ = PairTables{pairs_.data(), filter_.empty() ? nullptr : filter_.data(),
                         wide_filter_.empty() ? nullptr : wide_filter_.data()};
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
    threads_ = settings_.threads != 0 ? settings_.threads : std::min(DEFAULT_THREADS, native_processors());
    per_thread_.resize(threads_);  // each sized by its own thread, when it first finds
    scratch_.resize(threads_);
    part_buffers_.resize(2 * threads_);
    // Each worker may hold a chunk while the reader fills one; past 8 the
    // reader is what a stream waits for, and memory stays the same.
    chunks_.resize(std::min(threads_, DEFAULT_THREADS) + 1);
    for (std::size_t c = chunks_.size(); c-- > 0;)
        free_.push_back(c);
}

PaletteSearch::~PaletteSearch() { stop_workers(); }

std::vector<LineResult> &PaletteSearch::thread_results(std::size_t t)
{
    std::vector<LineResult> &mine = per_thread_[t];
    if (mine.empty())
        mine.resize(lines_.size());
    return mine;
}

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
    if (failure_)
        std::rethrow_exception(failure_);
    for (std::vector<LineResult> &part : per_thread_) {
        if (!part.empty())
            merge_into(results_, part, settings_.max);
        part.clear();
    }
    join_edge_runs();
}

// A chunk not in use; the reader waits for one while every other is searched.
std::size_t PaletteSearch::free_chunk()
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !free_.empty() || failure_; });
    if (failure_)
        std::rethrow_exception(failure_);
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
    if (threads_ > 1 && !final && workers_.empty()) {
        // Fewer workers where no more can be started; none, and this thread searches alone.
        workers_.reserve(threads_);
        try {
            for (std::size_t t = 0; t < threads_; ++t)
                workers_.emplace_back(&PaletteSearch::scan_chunks, this, t);
        } catch (const std::system_error &) {
        } catch (const std::bad_alloc &) {
        }
        if (workers_.empty())
            threads_ = 1;
    }
    if (threads_ == 1 || (final && workers_.empty())) {
        scan_range(Bytes{chunk.bytes.data(), size, chunk.base}, chunk.from, chunk.to, thread_results(0), scratch_[0]);
        free_.push_back(full);
        return;
    }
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
        std::exception_ptr failure;
        try {
            scan_range(Bytes{chunk.bytes.data(), chunk.bytes.size(), chunk.base}, chunk.from, chunk.to,
                       thread_results(t), scratch_[t]);
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        free_.push_back(c);
        changed_.notify_all();
        // The reader throws it at its next chunk, or at the end.
        if (failure) {
            if (!failure_)
                failure_ = failure;
            return;
        }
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
                               std::vector<LineResult> &results, Scratch &scratch) const
{
    std::vector<std::uint16_t> &codes = scratch.codes;
    std::vector<std::uint32_t> &found = scratch.found;
    for (std::size_t parity = 0; parity < (settings_.odd ? 2U : 1U); ++parity) {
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
            kernel_->codes(bytes.data + first, words, codes.data());
            for (const std::size_t u : uniform_)
                uniform_line(bytes, u, first, codes.data(), std::min(positions, words), results);
        }
        // The pairs at the positions of every step-th word of the ROM, a
        // block of words at a time.
        const std::size_t pairs = std::min(positions, words - 1), readable = (bytes.size - first) / 2;
        found.resize(PAIR_BLOCK);
        for (std::size_t k = static_cast<std::size_t>((step_ - (bytes.base + first) / 2 % step_) % step_); k < pairs;
             k += PAIR_BLOCK * step_) {
            const std::uint32_t *end = kernel_->pairs_found(bytes.data + first, k, step_,
                                                            std::min(pairs, k + PAIR_BLOCK * step_), readable, tables_,
                                                            found.data());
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
                                std::size_t before, std::size_t after, std::vector<LineResult> &results,
                                Scratch &scratch) const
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
    std::vector<std::uint32_t> &found = scratch.found;
    found.resize(HALF / step_ + 2);
    unsigned char window[2 * (2 * LINE_WORDS + 2)];
    for (std::size_t block = 0; block * HALF < words; ++block) {
        const std::size_t start = block * HALF, end = std::min(pairs, start + HALF);
        std::size_t k = (step_ - (from / 2 + start) % step_) % step_;
        std::uint32_t *last = kernel_->smd_pairs_found(smd + lead + block * SMD_BLOCK, k, tables_, found.data());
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
            record_into(r, SearchHit{run.offset, 0, length, run.unused_bits, run.words}, true, settings_.max);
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
                record_into(r, SearchHit{run.offset, 0, length, run.unused_bits, run.words}, true, settings_.max);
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
        if (!whole && count < settings_.min)
            continue;
        if (std::all_of(words.begin() + static_cast<std::ptrdiff_t>(first) + 1,
                        words.begin() + static_cast<std::ptrdiff_t>(end),
                        [&](std::uint16_t word) { return word == words[first]; }))
            continue;  // one word repeated is no run
        bool unused = false;
        for (std::size_t k = 0; k < count; ++k)
            unused = unused || (word_at(w + start + 2 * k) & UNUSED_BITS) != 0;
        record_into(results[line], SearchHit{bytes.base + start, first, count, unused}, whole, settings_.max);
    }
}

bool PaletteSearch::search_file(const std::string &name, std::uint64_t size, std::string &problem)
{
    std::FILE *fp = native_fopen(name.c_str(), "rb");
    if (fp == nullptr) {
        problem = "cannot open " + name + ": " + std::strerror(errno);
        return false;
    }
    // Closed however the search ends, out of memory too.
    const std::unique_ptr<std::FILE, int (*)(std::FILE *)> open(fp, std::fclose);
    return search_parts(fp, name, 0, size, false, problem);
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
                scan_halves(buffer.data(), lead, own, from, before, after, thread_results(t), scratch_[t]);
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
            scan_range(bytes, before, before + own, thread_results(t), scratch_[t]);
        }
    };
    // A worker that fails (out of memory) stops the others, and its
    // exception is thrown here once every thread is joined; a thread that
    // cannot be started leaves its parts to those that could.
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(threads_, std::max<std::uint64_t>(parts, 1)));
    std::vector<std::exception_ptr> failures(wanted);
    const auto guarded = [&](std::size_t t) {
        try {
            work(t);
        } catch (...) {
            failures[t] = std::current_exception();
            error = EIO;
        }
    };
    std::vector<std::thread> workers;
    workers.reserve(wanted);
    try {
        for (std::size_t t = 1; t < wanted; ++t)
            workers.emplace_back(guarded, t);
    } catch (const std::system_error &) {
    } catch (const std::bad_alloc &) {
    }
    guarded(0);
    for (std::thread &worker : workers)
        worker.join();
    for (const std::exception_ptr &failure : failures)
        if (failure)
            std::rethrow_exception(failure);
    if (error != 0) {
        problem = "cannot read " + name + ": " + std::strerror(error);
        return false;
    }
    for (std::vector<LineResult> &part : per_thread_) {
        if (!part.empty())
            merge_into(results_, part, settings_.max);
        part.clear();
    }
    join_edge_runs();
    return true;
}
