#include "palfind.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <string>

#include "archive_input.h"
#include "cli.h"
#include "native_path.h"
#include "palette_input.h"
#include "palette_search.h"
#include "rom_image.h"
#include "states.h"

namespace {

// Names the processor kernel where --kernel does not: for the bench and the tests.
constexpr const char *KERNEL_VARIABLE = "PALFIND_KERNEL";

// A read of a stream takes at most this much.
constexpr std::size_t STREAM_READ = 1U << 20;

struct FindSettings {
    SearchSettings search;
    bool tsv = false;
    bool all = false;  // lines of fewer than three colours searched too
    PaletteRequest palettes;
};

// A ROM holds at least the console's header, which ends here.
constexpr std::size_t ROM_HEADER_END = 0x200;

// Fewer distinct colours than this match at random: searched only with --all.
constexpr std::size_t PLAIN_COLOURS = 3;

// The processor kernel named `name`, or null with `problem` saying why it
// is refused: no such row, or one this processor lacks.
const SearchKernel *kernel_asked(const std::string &name, std::string &problem)
{
    const SearchKernel *row = search_kernel_named(name);
    if (row == nullptr)
        problem = "use " + search_kernel_names(false);
    else if (!row->present())
        problem = std::string("this processor lacks ") + row->needs + "; use " + search_kernel_names(true);
    return row != nullptr && row->present() ? row : nullptr;
}

const std::string &kernel_help()
{
    static const std::string help = "the processor kernel that tests pairs, one of\n                       " +
                                    search_kernel_names(false) + "\n                       (default: $" +
                                    KERNEL_VARIABLE + ", else the fastest it has)";
    return help;
}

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
                           "                       unused, block",
         [&s](const char *, std::string &) { return s.tsv = true; }},
        {"all", nullptr, "lines of fewer than three distinct colours too",
         [&s](const char *, std::string &) { return s.all = true; }},
        {"kernel", "NAME", kernel_help().c_str(),
         [&s](const char *value, std::string &problem) {
             s.search.kernel = kernel_asked(value, problem);
             if (s.search.kernel == nullptr)
                 problem = std::string("invalid --kernel '") + value + "': " + problem;
             return s.search.kernel != nullptr;
         }},
    };
    std::vector<CliOption> input = cli_palette_input_options(s.palettes, "the PALETTE files'");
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

// Palettes of one file found whole one after another, each where the one
// before it ends: the copy a game loads, stored as one block.
struct Block {
    std::size_t line;  // the first
    std::size_t lines;
    std::uint64_t offset;
    std::size_t colours;
};

// The blocks of two palettes or more among the whole hits kept, by their
// first line, then offset; `of` gets, for each line, the block of each of
// its whole hits (SIZE_MAX for none).
std::vector<Block> blocks_of(const std::vector<SearchLine> &lines, const std::vector<LineName> &names,
                             const std::vector<LineResult> &results, std::vector<std::vector<std::size_t>> &of)
{
    std::vector<Block> chains;
    std::vector<std::vector<std::size_t>> chain_of(lines.size());
    for (std::size_t l = 0; l < lines.size(); ++l) {
        const bool follows = l > 0 && names[l].file == names[l - 1].file &&
                             names[l].palette == names[l - 1].palette + 1 &&
                             lines[l - 1].words.size() == MD_PALETTE_COLOURS;
        for (const SearchHit &hit : results[l].whole) {
            std::size_t chain = SIZE_MAX;
            for (std::size_t h = 0; follows && h < results[l - 1].whole.size(); ++h)
                if (results[l - 1].whole[h].offset + std::uint64_t{2} * MD_PALETTE_COLOURS == hit.offset)
                    chain = chain_of[l - 1][h];
            if (chain == SIZE_MAX) {
                chain = chains.size();
                chains.push_back(Block{l, 0, hit.offset, 0});
            }
            ++chains[chain].lines;
            chains[chain].colours += lines[l].words.size();
            chain_of[l].push_back(chain);
        }
    }
    std::vector<Block> blocks;
    std::vector<std::size_t> block_of_chain(chains.size(), SIZE_MAX);
    for (std::size_t c = 0; c < chains.size(); ++c) {
        if (chains[c].lines >= 2) {
            block_of_chain[c] = blocks.size();
            blocks.push_back(chains[c]);
        }
    }
    of.assign(lines.size(), {});
    for (std::size_t l = 0; l < lines.size(); ++l)
        for (const std::size_t chain : chain_of[l])
            of[l].push_back(block_of_chain[chain]);
    return blocks;
}

// "FILE palettes 00-03: 0x0100D8, one block of 64 colours".
std::string block_line(const Block &block, const std::vector<LineName> &names)
{
    char palettes[48];
    std::snprintf(palettes, sizeof palettes, " palettes %02zu-%02zu: ", names[block.line].palette,
                  names[block.line + block.lines - 1].palette);
    return names[block.line].file + palettes + hex_offset(block.offset) + ", one block of " +
           std::to_string(block.colours) + " colours\n";
}

// The first `count` bytes of a regular file by name, fewer for a shorter
// one, an archive's those of its member (named in `member`); "" for
// standard input, anything else, or what cannot be read.
std::string head_of(const std::string &name, std::size_t count, std::string *member = nullptr)
{
    if (name == "-")
        return "";
    ArchivedRom archived;
    std::string problem;
    if (rom_archive_read(name, archived, problem) == RomArchive::Read) {
        if (member != nullptr)
            *member = archived.member;
        return archived.bytes.substr(0, count);
    }
    const InputFile input(name);
    std::uint64_t size = 0;
    if (input.fp() == nullptr || !native_regular_size(input.fp(), size))
        return "";
    std::string head(static_cast<std::size_t>(std::min<std::uint64_t>(size, count)), '\0');
    const long long got = native_pread(input.fp(), &head[0], head.size(), 0);
    head.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return head;
}

// What the ROM argument is when its first bytes or its name say it is no
// ROM: "a GST save state", "a palette file (gpl)"; else "". An archive is
// told by its member; one that cannot be read may hold a ROM.
std::string no_rom(const std::string &name)
{
    std::string member = name;
    const std::string head = head_of(name, 64, &member);
    if (head.empty() || archive_kind_of(head) != nullptr)
        return "";
    if (const StateKindInfo *state = state_kind_of(head))
        return state->name;
    const PalFormatInfo *format = pal_format_of_content(head);
    const std::vector<const PalFormatInfo *> named = pal_formats_of_name(member);
    const auto not_words = std::find_if(named.begin(), named.end(), [](const PalFormatInfo *f) { return !f->words; });
    if (format == nullptr && not_words != named.end())
        format = *not_words;
    if (format != nullptr)
        return std::string("a palette file (") + format->name + ")";
    // Colour words too few for a ROM's header: a palette's words, as a 32-byte file of them.
    const std::size_t size = head_of(name, ROM_HEADER_END).size();
    if (size < ROM_HEADER_END)
        return std::to_string(size) + (size == 1 ? " byte" : " bytes") + ", too short for a ROM,";
    return "";
}

// Whether a file by name, or an archive's member, holds a ROM image: the
// console's SEGA at 0x100 (or 0x101).
bool holds_rom_header(const std::string &name)
{
    const std::string head = head_of(name, 0x105);
    return head.size() >= 0x105 && (head.compare(0x100, 4, "SEGA") == 0 || head.compare(0x101, 4, "SEGA") == 0);
}

// Whether a PALETTE argument read as colour words is a ROM: an .smd dump, or
// an image with the console's header.
bool is_rom(const std::string &name, const PaletteInput &input)
{
    if (input.state != nullptr || input.format == nullptr || !input.format->words)
        return false;
    return input.smd || holds_rom_header(name);
}

// The usage error for a ROM argument that is no ROM when `rom`, a PALETTE
// argument, is one; "" where the ROM argument may be a ROM.
std::string swapped(const std::vector<std::string> &operands, const std::string &rom)
{
    const std::string what = no_rom(operands[0]);
    if (what.empty())
        return "";
    std::string order = "palfind " + rom;
    for (const std::string &operand : operands)
        if (operand != rom)
            order += " " + operand;
    return operands[0] + " is " + what + " and " + rom + " a ROM: the ROM comes first, as in '" + order + "'";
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
    // A stream whose first bytes could start an .smd dump is read whole
    // first, then told by the rule a named file is told by; any other is a
    // plain image whatever its size, searched as it comes.
    if (!rom_is_smd(block.data(), got, -1) && !rom_is_smd(block.data(), got, SMD_HEADER + SMD_BLOCK)) {
        if (got > 0)
            search.feed(block.data(), got);
        do {
            got = std::fread(search.prepare(STREAM_READ), 1, STREAM_READ, fp);
            search.commit(got);
        } while (got > 0);
        if (std::ferror(fp))
            return "cannot read " + name + ": " + std::strerror(errno);
        search.finish();
        return "";
    }
    std::vector<unsigned char> whole(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(got));
    for (std::size_t kept = whole.size(); got > 0; kept += got) {
        whole.resize(kept + STREAM_READ);
        got = std::fread(whole.data() + kept, 1, STREAM_READ, fp);
        whole.resize(kept + got);
    }
    if (std::ferror(fp))
        return "cannot read " + name + ": " + std::strerror(errno);
    smd = rom_is_smd(whole.data(), whole.size(), static_cast<std::int64_t>(whole.size()));
    if (smd) {
        for (std::size_t b = SMD_HEADER; b + SMD_BLOCK <= whole.size(); b += SMD_BLOCK) {
            smd_deinterleave(whole.data() + b, search.prepare(SMD_BLOCK));
            search.commit(SMD_BLOCK);
        }
    } else {
        for (std::size_t at = 0; at < whole.size(); at += STREAM_READ)
            search.feed(whole.data() + at, std::min(STREAM_READ, whole.size() - at));
    }
    search.finish();
    return "";
}

int find_main(int argc, char **argv)
{
    CliProgram program{"palfind", "[OPTIONS] ROM PALETTE...",
                             "Finds the palettes of each PALETTE file (lines of 16 colours) in ROM, a plain\n"
                             "image or an .smd dump, comparing the colour bits of each word only.\n"
                             "Lines of fewer than three distinct colours are searched only with --all.\n"
                             "Exit status: 0 when every line searched was found whole, 1 when one was\n"
                             "not, 2 on trouble; a PALETTE that cannot be read is named and the rest\n"
                             "searched, and the status is 2.\n" +
                                 cli_rule_help() +
                                 "truncate finds the words a game built with SGDK holds for its pictures."};
    program.examples = {"palfind game.bin quicksave.gs0         # the palettes on screen, in the ROM",
                        "palfind game.bin res/images/level.png  # the palettes of the game's own art",
                        "palfind --tsv game.bin palettes.bin    # every hit, a row each, for a script"};
    FindSettings settings;
    const std::vector<CliOption> options = find_options(settings);
    std::vector<std::string> operands;
    const int done = cli_parse(program, options, argc, argv, operands);
    if (done >= 0)
        return done == 1 ? 2 : done;
    if (operands.size() < 2)
        return cli_usage_error(program, operands.empty() ? "no ROM and PALETTE given" : "no PALETTE given");
    if (std::count(operands.begin(), operands.end(), "-") > 1)
        return cli_usage_error(program, "standard input (-) is named twice among ROM and PALETTE: it can be read once");
    const char *kernel = std::getenv(KERNEL_VARIABLE);
    if (settings.search.kernel == nullptr && kernel != nullptr && *kernel != '\0') {
        std::string problem;
        settings.search.kernel = kernel_asked(kernel, problem);
        if (settings.search.kernel == nullptr)
            return cli_usage_error(program, std::string("invalid ") + KERNEL_VARIABLE + " '" + kernel + "': " + problem);
    }

    const std::size_t rom_head = head_of(operands[0], ROM_HEADER_END).size();
    const bool rom_too_short = rom_head > 0 && rom_head < ROM_HEADER_END;
    std::vector<SearchLine> lines;
    std::vector<LineName> names;
    std::string unsearched;
    std::vector<std::string> noted;  // the inputs said to be .smd dumps
    std::string rom_among_palettes;  // a PALETTE argument that is a ROM
    bool trouble = false;            // a PALETTE argument that could not be read
    for (std::size_t f = 1; f < operands.size(); ++f) {
        PaletteInput input;
        std::string problem;
        const PaletteRead read = palette_read(operands[f], settings.palettes, input, problem);
        if (read == PaletteRead::Usage)
            return cli_usage_error(program, problem);
        if (read == PaletteRead::Failed) {
            // A ROM too large to read as palettes, given in the place of one.
            const std::string order = holds_rom_header(operands[f]) ? swapped(operands, operands[f]) : "";
            if (!order.empty())
                return cli_usage_error(program, order);
            // As grep does with a file it cannot read: said, the rest searched, status 2 at the end.
            (void)cli_failure(program, problem);
            trouble = true;
            continue;
        }
        // Beside a ROM too short for its header, words enough for one are the ROM, header or none.
        const bool rom_sized = input.state == nullptr && input.format != nullptr && input.format->words &&
                               2 * input.colours.size() >= ROM_HEADER_END;
        if (rom_among_palettes.empty() && (is_rom(operands[f], input) || (rom_sized && rom_too_short)))
            rom_among_palettes = operands[f];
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

    const std::string order = rom_among_palettes.empty() ? "" : swapped(operands, rom_among_palettes);
    if (!order.empty())
        return cli_usage_error(program, order);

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
    std::vector<std::vector<std::size_t>> block_of;
    const std::vector<Block> blocks = blocks_of(lines, names, search.results(), block_of);
    auto next_block = blocks.begin();
    for (std::size_t l = 0; l < lines.size(); ++l) {
        // A file's blocks before its first line's hits.
        for (; !settings.tsv && next_block != blocks.end() && names[next_block->line].file == names[l].file;
             ++next_block)
            out += block_line(*next_block, names);
        const LineResult &r = search.results()[l];
        const std::string line_name = line_prefix(names[l]);
        const bool whole = r.whole_total > 0;
        all_whole = all_whole && whole;
        const std::vector<SearchHit> &hits = whole ? r.whole : r.runs;
        const std::size_t total = whole ? r.whole_total : r.runs_total;
        for (std::size_t h = 0; h < hits.size(); ++h) {
            const SearchHit &hit = hits[h];
            if (settings.tsv) {
                const std::size_t block = whole ? block_of[l][h] : SIZE_MAX;
                out += names[l].file + "\t" + std::to_string(names[l].palette) + "\t" + std::to_string(hit.first) +
                       "\t" + std::to_string(hit.count) + "\t" + hex_offset(hit.offset) + "\t" + palette_start(hit) +
                       "\t" + (hit.unused_bits ? "1" : "0") + "\t" +
                       (block == SIZE_MAX ? "-" : hex_offset(blocks[block].offset)) + "\n";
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
    return trouble ? 2 : all_whole ? 0 : 1;
}

} // namespace

int palfind_main(int argc, char **argv)
{
    try {
        return find_main(argc, argv);
    } catch (const std::bad_alloc &) {
        // Nothing here may allocate; nothing was written yet: the hits go out at the end, whole.
        std::fputs("palfind: out of memory: the run needs more than the system gives it, so it stopped and wrote "
                   "nothing\n",
                   stderr);
        return 2;
    }
}
