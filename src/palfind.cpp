#include "palfind.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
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
constexpr std::size_t READ_SIZE = 8U << 20;
constexpr std::size_t LINE_WORDS = 16;
constexpr std::size_t PAIR_KEYS = std::size_t{512} * 512;  // a pair of 9-bit codes

// The 9 colour bits of a word, packed: an index for the pair table.
unsigned code_of(unsigned word) { return ((word >> 1) & 7U) | ((word >> 2) & 0x38U) | ((word >> 3) & 0x1C0U); }

unsigned word_at(const unsigned char *p) { return static_cast<unsigned>(p[0]) << 8 | p[1]; }

bool one_word_repeated(const std::vector<std::uint16_t> &words)
{
    return std::all_of(words.begin(), words.end(), [&](std::uint16_t w) { return w == words.front(); });
}

} // namespace

PaletteSearch::PaletteSearch(std::vector<SearchLine> lines, const SearchOptions &options)
    : lines_(std::move(lines)), options_(options), results_(lines_.size()), pairs_(PAIR_KEYS / 64, 0),
      first_start_(PAIR_KEYS + 1, 0)
{
    std::vector<std::pair<unsigned, std::pair<std::size_t, std::size_t>>> keyed;
    for (const SearchLine &line : lines_) {
        line_codes_.emplace_back();
        for (const std::uint16_t word : line.words)
            line_codes_.back().push_back(static_cast<std::uint16_t>(code_of(word)));
    }
    for (std::size_t l = 0; l < lines_.size(); ++l) {
        const std::vector<std::uint16_t> &w = lines_[l].words;
        if (w.empty())
            continue;
        if (one_word_repeated(w)) {
            uniform_.push_back(l);
            continue;
        }
        for (std::size_t i = 0; i + 1 < w.size(); ++i) {
            if (w[i] == w[i + 1])
                continue;  // a run is found at its first pair of different words
            const unsigned key = code_of(w[i]) << 9 | code_of(w[i + 1]);
            pairs_[key / 64] |= std::uint64_t{1} << (key % 64);
            keyed.push_back({key, {l, i}});
        }
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    for (const auto &entry : keyed) {
        starts_.push_back(entry.second);
        ++first_start_[entry.first + 1];
    }
    for (std::size_t k = 0; k < PAIR_KEYS; ++k)
        first_start_[k + 1] += first_start_[k];
    threads_ = std::max(1U, std::min(8U, std::thread::hardware_concurrency()));
}

void PaletteSearch::feed(const unsigned char *bytes, std::size_t size)
{
    std::copy_n(bytes, size, prepare(size));
    commit(size);
}

unsigned char *PaletteSearch::prepare(std::size_t size)
{
    kept_ = window_.size();
    window_.resize(kept_ + size);
    return window_.data() + kept_;
}

void PaletteSearch::commit(std::size_t size)
{
    window_.resize(kept_ + size);
    if (window_.size() > 2 * KEPT_CONTEXT)
        scan(window_.size() - KEPT_CONTEXT, false);
    if (next_ > KEPT_CONTEXT) {
        const std::size_t drop = next_ - KEPT_CONTEXT;
        window_.drop_front(drop);
        base_ += drop;
        next_ -= drop;
    }
}

void PaletteSearch::finish()
{
    scan(window_.size(), true);
    join_edge_runs();
}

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

void pairs_found_from(const std::uint16_t *codes, std::size_t k, std::size_t count, const std::uint64_t *pairs,
                      std::vector<std::size_t> &found)
{
    for (; k < count; ++k) {
        const unsigned key = static_cast<unsigned>(codes[k]) << 9 | codes[k + 1];
        if ((pairs[key / 64] >> (key % 64) & 1U) != 0)
            found.push_back(k);
    }
}

#if defined(__GNUC__) && defined(__x86_64__)
// Eight pairs at a time: the table's bits gathered as 32-bit words (x86 is
// little-endian, so bit key of the table is bit key % 32 of word key / 32).
__attribute__((target("avx2"))) void pairs_found_avx2(const std::uint16_t *codes, std::size_t count,
                                                       const std::uint64_t *pairs, std::vector<std::size_t> &found)
{
    const int *table = reinterpret_cast<const int *>(pairs);
    const __m256i low_five = _mm256_set1_epi32(31);
    std::size_t k = 0;
    for (; k + 8 <= count; k += 8) {
        const __m256i a = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(codes + k)));
        const __m256i b = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(codes + k + 1)));
        const __m256i key = _mm256_or_si256(_mm256_slli_epi32(a, 9), b);
        const __m256i words = _mm256_i32gather_epi32(table, _mm256_srli_epi32(key, 5), 4);
        const __m256i bit = _mm256_srlv_epi32(words, _mm256_and_si256(key, low_five));
        auto mask = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_slli_epi32(bit, 31))));
        for (; mask != 0; mask &= mask - 1)
            found.push_back(k + static_cast<std::size_t>(__builtin_ctz(mask)));
    }
    pairs_found_from(codes, k, count, pairs, found);
}
#endif

// Every k below count whose pair of codes (k, k + 1) has its bit set.
void pairs_found(const std::uint16_t *codes, std::size_t count, const std::uint64_t *pairs, std::vector<std::size_t> &found)
{
#if defined(__GNUC__) && defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2") != 0;
    if (avx2) {
        pairs_found_avx2(codes, count, pairs, found);
        return;
    }
#endif
    pairs_found_from(codes, 0, count, pairs, found);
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
    const auto better = [](const SearchHit &a, const SearchHit &b) {
        return a.count != b.count ? a.count > b.count : a.offset < b.offset;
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

void PaletteSearch::scan_range(const Bytes &bytes, std::size_t from, std::size_t to,
                               std::vector<LineResult> &results) const
{
    thread_local std::vector<std::uint16_t> codes;
    thread_local std::vector<std::size_t> found;
    for (std::size_t parity = 0; parity < (options_.odd ? 2U : 1U); ++parity) {
        std::size_t first = from;
        if ((bytes.base + first) % 2 != parity)
            ++first;
        if (first >= to || first + 2 > bytes.size)
            continue;
        // The words of the positions, of those before that a line ending at the
        // first one reaches, and of the 15 more that a line starting at the last one reaches.
        const std::size_t lead = std::min(LINE_WORDS, first / 2);
        const std::size_t positions = (to - first + 1) / 2;
        const std::size_t words = std::min(positions + LINE_WORDS, (bytes.size - first) / 2);
        codes.resize(lead + words + 1);
        codes_of_words(bytes.data + first - 2 * lead, lead + words, codes.data());
        const std::uint16_t *own = codes.data() + lead;
        found.clear();
        pairs_found(own, std::min(positions, words - 1), pairs_.data(), found);
        for (const std::size_t k : found)
            candidate(bytes, first + 2 * k, own + k, lead + k, words - k, results);
        for (const std::size_t u : uniform_)
            uniform_line(bytes, u, first, own, std::min(positions, words), results);
    }
}

void PaletteSearch::scan(std::size_t end, bool final)
{
    const Bytes bytes{window_.data(), window_.size(), base_};
    // In slices, one a thread, each with results of its own.
    const std::size_t span = end > next_ ? end - next_ : 0;
    const std::size_t slices = span < (1U << 17) ? 1 : threads_;
    std::vector<std::vector<LineResult>> parts(slices, std::vector<LineResult>(lines_.size()));
    std::vector<std::thread> workers;
    for (std::size_t t = 0; t < slices; ++t) {
        const std::size_t from = next_ + span * t / slices, to = next_ + span * (t + 1) / slices;
        const auto work = [this, &bytes, from, to, &part = parts[t]] { scan_range(bytes, from, to, part); };
        if (t + 1 < slices)
            workers.emplace_back(work);
        else
            work();
    }
    for (std::thread &worker : workers)
        worker.join();
    for (const std::vector<LineResult> &part : parts)
        merge_into(results_, part, options_.max);
    next_ = final ? window_.size() : std::max(next_, end);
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

void PaletteSearch::candidate(const Bytes &bytes, std::size_t at, const std::uint16_t *code, std::size_t before,
                              std::size_t after, std::vector<LineResult> &results) const
{
    const unsigned key = static_cast<unsigned>(code[0]) << 9 | code[1];
    for (std::uint32_t s = first_start_[key]; s < first_start_[key + 1]; ++s) {
        const auto [line, index] = starts_[s];
        const std::vector<std::uint16_t> &want = line_codes_[line];
        // The pair found is this run's first pair of different words, or the
        // run was found at an earlier one.
        std::size_t back = 0;
        while (back < index && back < before && code[-1 - static_cast<std::ptrdiff_t>(back)] == want[index - back - 1])
            ++back;
        bool earlier = false;
        for (std::size_t t = index - back; t < index && !earlier; ++t)
            earlier = want[t] != want[t + 1];
        if (earlier)
            continue;
        std::size_t end = index + 2;
        while (end < want.size() && end - index < after && code[end - index] == want[end])
            ++end;
        const std::size_t first = index - back;
        const std::size_t count = end - first;
        const std::size_t start = at - 2 * back;
        const bool whole = count == want.size();
        if (!whole && count < options_.min)
            continue;
        bool unused = false;
        for (std::size_t k = 0; k < count; ++k)
            unused = unused || (word_at(bytes.data + start + 2 * k) & UNUSED_BITS) != 0;
        record_into(results[line], SearchHit{bytes.base + start, first, count, unused}, whole, options_.max);
    }
}

bool PaletteSearch::search_file(const std::string &name, std::uint64_t size, std::string &problem)
{
    // Parts of the file read and searched at once, each thread with a stream
    // of its own, each part with the context a line needs on either side.
    constexpr std::size_t PART = 2U << 20;
    const std::uint64_t parts = (size + PART - 1) / PART;
    std::atomic<std::uint64_t> next{0};
    std::atomic<int> error{0};
    std::vector<std::vector<LineResult>> per_thread(threads_, std::vector<LineResult>(lines_.size()));
    const auto work = [&](std::size_t t) {
        std::FILE *fp = native_fopen(name.c_str(), "rb");
        if (fp == nullptr) {
            error = errno != 0 ? errno : EIO;
            return;
        }
        std::vector<unsigned char> buffer(PART + 2 * KEPT_CONTEXT);
        for (std::uint64_t p = next++; p < parts && error == 0; p = next++) {
            const std::uint64_t from = p * PART;
            const std::uint64_t start = from >= KEPT_CONTEXT ? from - KEPT_CONTEXT : 0;
            const std::uint64_t end = std::min<std::uint64_t>(size, from + PART + KEPT_CONTEXT);
            const auto want = static_cast<std::size_t>(end - start);
            if (native_seek(fp, static_cast<native_pos>(start), SEEK_SET) != 0 ||
                std::fread(buffer.data(), 1, want, fp) != want) {
                error = std::ferror(fp) && errno != 0 ? errno : EIO;
                break;
            }
            const Bytes bytes{buffer.data(), want, start};
            const auto to = static_cast<std::size_t>(std::min<std::uint64_t>(size, from + PART) - start);
            scan_range(bytes, static_cast<std::size_t>(from - start), to, per_thread[t]);
        }
        std::fclose(fp);
    };
    std::vector<std::thread> workers;
    for (std::size_t t = 1; t < threads_; ++t)
        workers.emplace_back(work, t);
    work(0);
    for (std::thread &worker : workers)
        worker.join();
    if (error != 0) {
        problem = "cannot read " + name + ": " + std::strerror(error);
        return false;
    }
    for (const std::vector<LineResult> &part : per_thread)
        merge_into(results_, part, options_.max);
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

// Feeds the ROM, de-interleaved when it is an .smd dump (then `smd` is
// set); "" or the reason it could not be read.
std::string search_rom(const std::string &name, PaletteSearch &search, bool &smd)
{
    const InputFile input(name);
    std::FILE *fp = input.fp();
    if (fp == nullptr)
        return "cannot open " + name + ": " + std::strerror(errno);
    std::uint64_t size = 0;
    const bool regular = native_regular_size(fp, size);
    std::vector<unsigned char> block(SMD_BLOCK);
    std::size_t got = std::fread(block.data(), 1, SMD_HEADER, fp);
    smd = rom_is_smd(block.data(), got, regular ? static_cast<std::int64_t>(size) : -1) && got == SMD_HEADER;
    // A file by its name is read in parts at once; standard input, even a file, as a stream.
    if (regular && !smd && !std::ferror(fp) && name != "-") {
        std::string problem;
        return search.search_file(name, size, problem) ? "" : problem;
    }
    if (!smd && got > 0)
        search.feed(block.data(), got);
    std::size_t pending = 0;  // bytes of an .smd block read so far
    if (!smd) {
        do {
            got = std::fread(search.prepare(READ_SIZE), 1, READ_SIZE, fp);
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
    const std::string problem = search_rom(operands[0], search, smd);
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
