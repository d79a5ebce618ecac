/*
 * Turns a named input or standard input into colours, and unpacks ROM images held in archives for
 * other callers. palette_read takes a few bytes from the front, swaps in an archive's member where
 * there is one, settles the format and then reads either colour words or a whole palette file.
 * Bytes once taken from a stream cannot be put back in general, so they are kept in WholeInput and
 * passed along with the stream: each later reader must use those bytes first. The rom_archive
 * functions follow the same rule with a smaller head.
 */
#include "palette_input.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "archive_input.h"
#include "native_path.h"
#include "rom_image.h"
#include "states.h"
#include "stream_rest.h"

namespace {

// 16 MiB, the limit for a palette file that must be held whole. Plain colour words are read from
// the stream and are not held to it, and archives have their own limit.
constexpr std::size_t MAX_INPUT_BYTES = 16U << 20;
// Enough is read at the start to ask what the input is; a file shorter than this simply gives
// fewer bytes.
constexpr std::size_t HEAD_BYTES = 64;


// An input read whole, up to MAX_INPUT_BYTES: its bytes so far.
struct WholeInput {
    // Borrowed from the InputFile in palette_read, which closes it; this struct must not outlive
    // that object or the name it refers to.
    std::FILE *fp;
    const std::string &name;
    std::string bytes;
    // Whether `size` can be relied on. It starts as "a regular file" and becomes true for a stream
    // as well once the stream has been read to its end.
    bool regular;
    std::uint64_t size;           // of what is left of a regular file from where the input starts
    std::string named_as;         // the name its format is told by: an archive's member's
    bool whole = false;           // every byte is in `bytes`, and fp is at its end

    // "" when the rest was read; else the message.
    std::string read_all(std::size_t max = MAX_INPUT_BYTES)
    {
        // The first call reads the rest behind the bytes already taken, and later calls read
        // nothing. A regular file that is too large is refused by its size before it is read; a
        // stream is found too large while reading.
        if (!whole) {
            if (regular && size > max)
                return too_large(max);
            const RestRead read = read_rest(fp, bytes, max);
            if (read == RestRead::Failed)
                return "cannot read " + name + ": " + std::strerror(errno);
            if (read == RestRead::TooLarge)
                return too_large(max);
            whole = true;
            regular = true;
            size = bytes.size();
        }
        // Checked again for bytes that were read earlier under another limit: an archive's member
        // replaces `bytes` after the read, and may be larger than a palette file is allowed to be.
        return bytes.size() > max ? too_large(max) : "";
    }
    std::string too_large(std::size_t max) const
    {
        return name + ": larger than " + std::to_string(max) + " bytes; not a palette";
    }
};

// Sets the message and gives the result in one step, so that a caller can return it directly.
PaletteRead failed(std::string &problem, std::string message)
{
    problem = std::move(message);
    return PaletteRead::Failed;
}

// The same for options that do not fit the input, which palconv reports as a usage error.
PaletteRead usage(std::string &problem, std::string message)
{
    problem = std::move(message);
    return PaletteRead::Usage;
}

} // namespace

// Standard input is switched to binary first, as colour words may hold any byte value. When the
// file does not open, fp_ is null and the caller has to look before it reads, while errno still
// tells why.
InputFile::InputFile(const std::string &name)
{
    if (name == "-") {
        native_binary_input();
        fp_ = stdin;
    } else {
        fp_ = native_fopen(name.c_str(), "rb");
    }
}

InputFile::~InputFile()
{
    // Standard input belongs to the process and stays open, since the program may go on to read
    // it.
    if (fp_ != nullptr && fp_ != stdin)
        std::fclose(fp_);
}

namespace {

// What an input is, decided once from --from, its name and its first
// bytes; the whole input is read first only where the formats of its name
// are told apart by their content.
PaletteRead decide_kind(WholeInput &whole, const PaletteRequest &request, PaletteInput &out, std::string &problem)
{
    const MdInputOptions &md = request.md;
    const std::string &name = whole.name;
    const std::vector<const PalFormatInfo *> named = pal_formats_of_name(whole.named_as);
    const StateKindInfo *state = state_kind_of(whole.bytes);
    // The first answer wins: --from, then a save state found by its content or asked for with
    // --state, then a format its first bytes give away. The extension is tried after these.
    const PalFormatInfo *from = request.from != nullptr        ? request.from
                                : state != nullptr || md.state ? &pal_format(PalFormat::Md)
                                                               : pal_format_of_content(whole.bytes);
    // Tries the formats that share the extension, in table order. One that needs no look at the
    // content is taken at once; for the others the whole input is read and each is asked in turn,
    // and the first that recognises it ends the loop.
    for (auto format = named.begin(); from == nullptr && format != named.end(); ++format) {
        if (!pal_told_by_content(**format, whole.named_as)) {
            from = *format;
            break;
        }
        const std::string read_problem = whole.read_all();
        if (!read_problem.empty())
            return failed(problem, read_problem);
        if ((*format)->looks_like != nullptr && (*format)->looks_like(whole.bytes))
            from = *format;
    }
    // The extension is known but no format claimed the content. Taking it for colour words would
    // turn a damaged palette file into random colours, so --from is asked for instead.
    if (from == nullptr && !named.empty())
        return usage(problem, "cannot tell the format of '" + name + "' from its content; give --from");
    // Neither content nor name says anything, as for "dump.xyz": the bytes are read as colour
    // words.
    out.format = from != nullptr ? from : &pal_format(PalFormat::Md);
    if (!out.format->words) {
        // palette_read refuses this earlier where --from or the name is enough to tell; this
        // catches a format that was found by content. `state` and `smd` keep their empty values
        // for such a format.
        if (md.layout_given)
            return usage(problem, std::string("the md input options do not apply to ") + out.format->name);
        return PaletteRead::Done;
    }
    if (state == nullptr && md.state)
        return failed(problem, name + ": not a save state of a kind this tool knows (see --help)");
    // The place of the colours in a save state is known from its kind, so a layout has a meaning
    // only inside the work RAM.
    if (state != nullptr && md.layout_given && !md.ram) {
        return usage(problem,
                     "--offset, --count and --little-endian do not apply to a save state, unless --ram reads its work RAM");
    }
    out.state = state;
    // A stream that could be one was read whole: its size is known here too.
    out.smd = state == nullptr && rom_is_smd(reinterpret_cast<const unsigned char *>(whole.bytes.data()),
                                             whole.bytes.size(), static_cast<std::int64_t>(whole.size));
    return PaletteRead::Done;
}

// A stream with the bytes already taken from it in front.
struct TakenThenStream {
    // Refers to the caller's bytes and does not copy them, so they must stay unchanged while this
    // reads.
    const std::string &taken;
    std::FILE *fp;
    std::size_t used = 0;

    // Up to `size` bytes; fewer only at the end of the stream or on an error.
    std::size_t read(unsigned char *into, std::size_t size)
    {
        // With 64 bytes taken, a first read of 512 copies those 64 and asks the stream for 448.
        // When the input was read whole, as an archive's member always is, the stream is at its
        // end and adds nothing.
        std::size_t got = std::min(size, taken.size() - used);
        std::memcpy(into, taken.data() + used, got);
        used += got;
        while (got < size) {
            const std::size_t n = std::fread(into + got, 1, size - got, fp);
            // Nothing read means the end or an error; the caller tells them apart with ferror.
            if (n == 0)
                break;
            got += n;
        }
        return got;
    }
};

// The colour words of an .smd dump's plain image: the header dropped, and
// the blocks read up to the last one the words reach.
PaletteRead read_smd_words(const WholeInput &whole, const MdInput &input, MdPalettes &palettes, std::string &problem)
{
    TakenThenStream stream{whole.bytes, whole.fp};
    std::vector<unsigned char> block(SMD_BLOCK);
    // The offset counts in the plain image, without header. With blocks of 16384 bytes, offset
    // 40000 lies in block 2 at 7232, so two blocks are skipped and `plain` starts at block 2.
    const std::uint64_t first_block = input.offset / SMD_BLOCK;
    MdInput in_blocks = input;
    in_blocks.offset = input.offset % SMD_BLOCK;
    const std::size_t want = static_cast<std::size_t>(in_blocks.offset) + md_wanted_bytes(input);
    std::string plain;
    // The header is read into the block buffer and then overwritten, so SMD_HEADER must not be
    // larger than SMD_BLOCK.
    bool cut = stream.read(block.data(), SMD_HEADER) < SMD_HEADER;
    // Blocks before the first wanted one are still read, because a stream may not be able to seek.
    // Stopping at `want` keeps a large dump from being read to its end for a few palettes.
    for (std::uint64_t b = 0; !cut && plain.size() < want; ++b) {
        const std::size_t got = stream.read(block.data(), SMD_BLOCK);
        if (got == 0)
            break;
        // A block's bytes are interleaved over its whole length, so a part of one cannot be put in
        // order and the dump is refused. An end exactly between two blocks is no error.
        cut = got < SMD_BLOCK;
        if (cut || b < first_block)
            continue;
        const std::size_t at = plain.size();
        // The address inside `plain` is taken after the resize, which may move the string's
        // memory.
        plain.resize(at + SMD_BLOCK);
        smd_deinterleave(block.data(), reinterpret_cast<unsigned char *>(&plain[at]));
    }
    // Comes before the test of `cut`: a read error also leaves a short block, and would otherwise
    // be reported as a cut dump.
    if (std::ferror(whole.fp))
        return failed(problem, "cannot read " + whole.name + ": " + std::strerror(errno));
    if (cut)
        return failed(problem, whole.name + ": an .smd dump cut inside a block");
    // Uses the offset inside the first kept block, since `plain` does not start at the start of
    // the image.
    md_palettes_of_bytes(reinterpret_cast<const unsigned char *>(plain.data()), plain.size(), in_blocks, palettes);
    return PaletteRead::Done;
}

// The colour words of an input whose kind is decided.
PaletteRead read_words(WholeInput &whole, const PaletteRequest &request, const PaletteInput &kind,
                       MdPalettes &palettes, std::string &problem)
{
    const MdInputOptions &md = request.md;
    MdInput words = md.input;
    // Either the option or the format chosen is enough to make the words little-endian.
    words.little_endian = words.little_endian || kind.format->id == PalFormat::MdLe;
    if (kind.state != nullptr) {
        // Works on a copy, because state_read_rest adds the rest of the stream to it. That step is
        // skipped when the input is whole already, and either call leaves its message in `problem`
        // to be put after the name.
        std::string bytes = whole.bytes;
        if ((!whole.whole && !state_read_rest(whole.fp, bytes, problem)) ||
            !state_md_palettes(bytes, md.ram, words, palettes, problem)) {
            problem.insert(0, whole.name + ": ");
            return PaletteRead::Failed;
        }
        return PaletteRead::Done;
    }
    if (kind.smd) {
        const PaletteRead read = read_smd_words(whole, words, palettes, problem);
        if (read != PaletteRead::Done)
            return read;
    } else {
        // The reader may fail without setting errno; cleared first, it then reads as EIO and not
        // as some older, unrelated error.
        errno = 0;
        // The head goes along with the stream, which already stands behind it; without it the
        // words in the first bytes would be lost.
        if (md_read_palettes(whole.fp, words, palettes, reinterpret_cast<const unsigned char *>(whole.bytes.data()),
                             whole.bytes.size()) != 0)
            return failed(problem, "cannot read " + whole.name + ": " + std::strerror(errno != 0 ? errno : EIO));
    }
    if (palettes.over_limit) {
        return failed(problem, whole.name + ": more than " + std::to_string(MD_MAX_WORD_BYTES) +
                                   " bytes of colour words from offset " +
                                   std::to_string(static_cast<unsigned long long>(md.input.offset)) +
                                   "; take fewer palettes with --count");
    }
    return PaletteRead::Done;
}

} // namespace

// Reads the input from start to end of the decision: refuses what the options alone rule out,
// opens, looks at the head, unpacks, decides the kind and reads the colours. On any result but
// Done, `problem` holds the message and `out` may be partly filled.
PaletteRead palette_read(const std::string &name, const PaletteRequest &request, PaletteInput &out,
                         std::string &problem)
{
    const MdInputOptions &md = request.md;
    // Starts from empty, so that a reused object keeps nothing of an earlier input.
    out = PaletteInput{};
    const auto md_options_refused = [&](const PalFormatInfo &format) {
        return usage(problem, std::string("the md input options do not apply to ") + format.name);
    };
    if (request.from != nullptr && !request.from->words && (md.layout_given || md.state))
        return md_options_refused(*request.from);
    // A name that only formats of no words have: the options cannot apply,
    // whether the file is of one of them or a save state, and it is not opened.
    const std::vector<const PalFormatInfo *> named = pal_formats_of_name(name);
    if (request.from == nullptr && md.layout_given && !md.ram && !named.empty() &&
        std::none_of(named.begin(), named.end(), [](const PalFormatInfo *f) { return f->words; }))
        return md_options_refused(*named.front());

    // Closes the file on every return below.
    InputFile input(name);
    if (input.fp() == nullptr)
        return failed(problem, "cannot open " + name + ": " + std::strerror(errno));
    WholeInput whole{input.fp(), name, "", false, 0, name};
    whole.regular = native_regular_size(input.fp(), whole.size);
    // Standard input may be a regular file that was partly read: of 1000 bytes with the position
    // at 200, 800 are left. The min keeps a position past the end from wrapping the unsigned size.
    const native_pos start = whole.regular ? native_tell(input.fp()) : -1;
    if (start > 0)
        whole.size -= std::min(whole.size, static_cast<std::uint64_t>(start));
    char head[HEAD_BYTES];
    const std::size_t got = std::fread(head, 1, sizeof head, input.fp());
    if (std::ferror(input.fp()))
        return failed(problem, "cannot read " + name + ": " + std::strerror(errno));
    whole.bytes.assign(head, got);
    const auto *first = reinterpret_cast<const unsigned char *>(head);
    if (archive_kind_of(first, got) != nullptr) {
        // The member is the input from here on: its name and content decide.
        const std::string read_problem = whole.read_all(ARCHIVE_MAX_BYTES);
        if (!read_problem.empty())
            return failed(problem, read_problem);
        ArchiveMember member;
        if (!archive_member(whole.bytes, name, member, problem))
            return PaletteRead::Failed;
        // The member takes the place of the archive's bytes. `whole` is already true after
        // read_all, so nothing below reads the stream again, and the member's own name picks the
        // format.
        whole.bytes = std::move(member.bytes);
        whole.size = whole.bytes.size();
        whole.named_as = member.name;
        out.member = member.name;
        out.archive = true;
    } else if (!whole.regular && rom_may_be_smd(first, got)) {
        const std::string read_problem = whole.read_all(ARCHIVE_MAX_BYTES);
        if (!read_problem.empty())
            return failed(problem, read_problem);
    }

    // From here `out` tells the kind, and the two ways part: words that may be read in pieces, and
    // palette files that are decoded whole.
    const PaletteRead decided = decide_kind(whole, request, out, problem);
    if (decided != PaletteRead::Done)
        return decided;
    if (out.format->words) {
        MdPalettes palettes;
        const PaletteRead read = read_words(whole, request, out, palettes, problem);
        if (read != PaletteRead::Done)
            return read;
        out.colours.reserve(palettes.colours.size());
        for (const MdColour &colour : palettes.colours)
            out.colours.push_back(pal_from_md(colour, md.levels));
        if (out.colours.empty()) {
            return failed(problem, "no colour word at offset " +
                                       std::to_string(static_cast<unsigned long long>(md.input.offset)) + " of " + name);
        }
        return PaletteRead::Done;
    }
    const std::string read_problem = whole.read_all();
    if (!read_problem.empty())
        return failed(problem, read_problem);
    std::string decode_problem;
    // The decoder's message is joined to the name directly, so it has to bring its own separator.
    if (!pal_decode(out.format->id, whole.bytes, md.levels, out.colours, decode_problem))
        return failed(problem, name + decode_problem);
    // The rule is applied before the two reports below, which are made from the resulting colours.
    if (out.format->eight_bit)
        pal_set_components(out.colours, request.rule, md.levels);
    if (out.colours.empty())
        return failed(problem, name + ": no colour to convert");
    if (out.format->eight_bit) {
        out.merged = pal_merged_colours(out.colours);
        out.off_grid = pal_off_grid_report(out.colours, request.rule, md.levels);
    }
    return PaletteRead::Done;
}

// Some archives give no name for what they hold: then the note says "reading what it holds", else
// "reading its member" and the name.
std::string archive_note(const std::string &input, const std::string &member)
{
    return input + ": reading " + (member.empty() ? std::string("what it holds") : "its member " + member);
}

// NotOne leaves `rom` and `problem` alone, so the caller can go on with the bytes as a plain
// image. On Failed `rom` is unchanged too, since it is filled only after the member is out.
RomArchive rom_archive_unpack(const std::string &name, const std::string &bytes, ArchivedRom &rom,
                              std::string &problem)
{
    if (archive_kind_of(bytes) == nullptr)
        return RomArchive::NotOne;
    ArchiveMember member;
    if (!archive_member(bytes, name, member, problem))
        return RomArchive::Failed;
    rom.member = std::move(member.name);
    rom.bytes = std::move(member.bytes);
    // Looks at rom.bytes, as member.bytes has just been moved from. The same length serves as both
    // the bytes at hand and the full size, because the image is whole.
    rom.smd = rom_is_smd(reinterpret_cast<const unsigned char *>(rom.bytes.data()), rom.bytes.size(),
                         static_cast<std::int64_t>(rom.bytes.size()));
    rom.read = true;
    return RomArchive::Read;
}

RomArchive rom_archive_read(const std::string &name, ArchivedRom &rom, std::string &problem)
{
    InputFile input(name);
    std::FILE *fp = input.fp();
    std::uint64_t size = 0;
    // The program opens the input itself and says so when it cannot.
    if (fp == nullptr || !native_regular_size(fp, size))
        return RomArchive::NotOne;
    const native_pos start = native_tell(fp);
    unsigned char head[8];
    const std::size_t got = std::fread(head, 1, sizeof head, fp);
    if (archive_kind_of(head, got) == nullptr) {
        // Put back where it was, for standard input that the program reads next.
        if (start >= 0)
            (void)native_seek(fp, start, SEEK_SET);
        return RomArchive::NotOne;
    }
    // The head goes along, since the stream now stands behind it.
    return rom_archive_of_stream(name, fp, head, got, rom, problem);
}

RomArchive rom_archive_of_stream(const std::string &name, std::FILE *fp, const unsigned char *head, std::size_t size,
                                 ArchivedRom &rom, std::string &problem)
{
    if (archive_kind_of(head, size) == nullptr)
        return RomArchive::NotOne;
    // Starts with the head the caller took, to which read_rest adds the remainder. The caller must
    // have read exactly these bytes from the stream, or the archive would have a gap.
    std::string bytes(reinterpret_cast<const char *>(head), size);
    const RestRead read = read_rest(fp, bytes, ARCHIVE_MAX_BYTES);
    if (read == RestRead::Failed) {
        problem = "cannot read " + name + ": " + std::strerror(errno);
        return RomArchive::Failed;
    }
    if (read == RestRead::TooLarge) {
        problem = name + ": an archive larger than " + std::to_string(ARCHIVE_MAX_BYTES) + " bytes";
        return RomArchive::Failed;
    }
    return rom_archive_unpack(name, bytes, rom, problem);
}
