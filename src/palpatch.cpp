/*
 * Writes colours from palette files into a Mega Drive ROM image as colour words, and gives back
 * the patched ROM or an IPS or BPS patch of it. palpatch_main parses the operands into Patch
 * entries, locks and reads the ROM, brings an archived or .smd one to a plain image, and fills the
 * entries' words from their palettes. Offsets, bounds and overlaps are checked, and the old
 * checksums summed, before the first byte of that image changes. Then the words go in, the header
 * checksum is settled, and the result is written once, near the end, before the report is printed.
 */
#include "palpatch.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <vector>

#include <zlib.h>

#include "cli.h"
#include "native_path.h"
#include "output_file.h"
#include "palette_input.h"
#include "rom_image.h"
#include "stream_rest.h"

namespace {

constexpr std::uint64_t MAX_ROM_BYTES = 512ULL << 20;
constexpr std::size_t FIRST_PATCHABLE = 0x200;  // below: the vectors and the header
// Where the header keeps the address of the ROM's last byte, a big-endian 32-bit value read as two
// words.
constexpr std::size_t ROM_END_AT = 0x1A4;
constexpr std::uint32_t IPS_EOF = 0x454F46;  // "EOF": a record there reads as the end
// A record's offset is three bytes, so 0xFFFFFF is the last byte a record can start at, and a
// record may end at exactly this limit.
constexpr std::size_t IPS_LIMIT = 1U << 24;
// A record's length is two bytes, so a longer run of changes is split into several records.
constexpr std::size_t IPS_RECORD = 0xFFFF;

// The cast matters where char is signed: byte 0xFF would otherwise come out as -1 and spoil the
// shifts and comparisons built on it.
unsigned byte_at(const std::string &s, std::size_t i) { return static_cast<unsigned char>(s[i]); }
unsigned be16(const std::string &s, std::size_t i) { return byte_at(s, i) << 8 | byte_at(s, i + 1); }

void put_be(std::string &out, std::uint32_t value, int bytes)
{
    // The highest byte goes out first: 0x01A2C0 in 3 bytes becomes 01 A2 C0. Bits above the asked
    // width are dropped, so the caller checks the range beforehand.
    for (int k = bytes - 1; k >= 0; --k)
        out.push_back(static_cast<char>((value >> (8 * k)) & 0xFF));
}

void put_le32(std::string &out, std::uint32_t value)
{
    for (int k = 0; k < 4; ++k)
        out.push_back(static_cast<char>((value >> (8 * k)) & 0xFF));
}

// BPS numbers: 7 bits a byte, the last with its top bit set, each
// continuation counting one more.
void put_number(std::string &out, std::uint64_t value)
{
    // The decrement gives each value a single spelling. 127 is the one byte FF; 128 leaves low 0
    // and value 1, writes 00, drops value to 0 and ends with 80, so it becomes 00 80.
    for (;;) {
        const auto low = static_cast<unsigned char>(value & 0x7F);
        value >>= 7;
        if (value == 0) {
            out.push_back(static_cast<char>(0x80 | low));
            return;
        }
        out.push_back(static_cast<char>(low));
        --value;
    }
}

std::uint32_t crc32_of(const std::string &bytes)
{
    // zlib takes its length as a uInt, which may be narrower than size_t, so the bytes are fed in
    // pieces of at most 1 GiB with the running crc carried along. An empty string skips the loop
    // and keeps the start value.
    uLong crc = crc32(0L, Z_NULL, 0);
    for (std::size_t at = 0; at < bytes.size(); at += 1U << 30) {
        const std::size_t n = std::min<std::size_t>(bytes.size() - at, 1U << 30);
        crc = crc32(crc, reinterpret_cast<const Bytef *>(bytes.data() + at), static_cast<uInt>(n));
    }
    return static_cast<std::uint32_t>(crc);
}

std::string hex(std::uint64_t value, int digits)
{
    // Room for "0x", the 16 digits a 64-bit value can need and the closing null. `digits` is a
    // minimum width, so a larger value is printed whole and not cut.
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
    return text;
}

} // namespace

// Builds the patch from runs of differing bytes, each copied out of `target` as one or more
// records. `source` must be at least as long as `target`, since it is indexed by the same
// positions without a check. On failure `patch` holds just the records made so far and must not be
// used.
bool ips_patch(const std::string &source, const std::string &target, std::string &patch, std::string &problem,
               std::size_t *beyond)
{
    patch = "PATCH";
    std::size_t i = 0;
    while (i < target.size()) {
        if (source[i] == target[i]) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < target.size() && source[end] != target[end])
            ++end;
        // The run from i to end is cut into records here. A run of 0x10000 bytes from 0x1000 gives
        // a record of 0xFFFF bytes at 0x1000 and one of a single byte at 0x10FFF.
        std::size_t start = i;
        while (start < end) {
            // A record may not start where its offset reads as "EOF": it takes
            // the unchanged byte before along, or the record before ends a byte early.
            if (start == IPS_EOF)
                --start;
            std::size_t length = std::min(end - start, IPS_RECORD);
            // This holds only for a record cut at 0xFFFF with more of the run to come, so the
            // length drops to 0xFFFE and never to 0, which IPS reads as a run-length record. The
            // next record then starts at 0x454F45.
            if (start + length < end && start + length == IPS_EOF)
                --length;
            // Tested before the offset is written, as put_be would silently drop its fourth byte.
            // `beyond` gets the start of the record that crosses the limit, so the caller can name
            // the place in another layout.
            if (start + length > IPS_LIMIT) {
                problem = "an IPS patch reaches 16 MiB at most, and a change stands at " + hex(start, 6);
                if (beyond != nullptr)
                    *beyond = start;
                return false;
            }
            put_be(patch, static_cast<std::uint32_t>(start), 3);
            put_be(patch, static_cast<std::uint32_t>(length), 2);
            patch.append(target, start, length);
            start += length;
        }
        i = end;
    }
    patch += "EOF";
    return true;
}

// Describes the target as alternating runs of bytes equal to the source and bytes that differ,
// with no search for moved data. The target may be longer than the source: what lies past the
// source's end counts as differing and is carried in the patch.
std::string bps_patch(const std::string &source, const std::string &target)
{
    std::string patch = "BPS1";
    put_number(patch, source.size());
    put_number(patch, target.size());
    put_number(patch, 0);  // no metadata
    std::size_t i = 0;
    while (i < target.size()) {
        // The byte at i decides the kind of run, and the loop below extends it while that answer
        // stays the same. The first byte always agrees with itself, so a run has at least one byte
        // and the length minus one written below cannot wrap.
        const bool same = i < source.size() && source[i] == target[i];
        std::size_t end = i;
        while (end < target.size() && (end < source.size() && source[end] == target[end]) == same)
            ++end;
        // The length less one sits above two bits of action. Four changed bytes give 3 << 2 | 1 =
        // 13, which put_number writes as 8D, and the four bytes follow; an equal run carries no
        // bytes.
        put_number(patch, static_cast<std::uint64_t>(end - i - 1) << 2 | (same ? 0U : 1U));  // SourceRead or TargetRead
        if (!same)
            patch.append(target, i, end - i);
        i = end;
    }
    // The order of these three is fixed by the format. The last sum covers the patch so far, the
    // two sums before it included, and is worked out before its own bytes are appended.
    put_le32(patch, crc32_of(source));
    put_le32(patch, crc32_of(target));
    put_le32(patch, crc32_of(patch));
    return patch;
}

namespace {

// Auto keeps a checksum right by the rule it already met, Keep leaves the header alone, and Fix
// sets the checksum by a given rule even if it was wrong before.
enum class ChecksumChoice { Auto, Keep, Fix };

// Filled by the option handlers while cli_parse runs, and read by palpatch_main afterwards; the
// values here are what holds when an option is not given.
struct PatchSettings {
    ChecksumChoice checksum = ChecksumChoice::Auto;
    RomChecksum fix_by = RomChecksum::Classic;  // with Fix
    bool list = false;
    bool dry_run = false;
    bool plain = false;  // an .smd ROM's output in the plain layout
    PaletteRequest palettes;
};

// One OFFSET=PALETTE[:N] operand. parse_patch fills all but `words`, which palpatch_main adds once
// the palette file is read. `offset` counts in the plain image, also for an .smd ROM, and
// `argument` is kept as typed for the error messages.
struct Patch {
    std::string argument;
    std::uint64_t offset = 0;
    std::string file;
    bool one_palette = false;
    std::size_t palette = 0;
    std::vector<std::uint16_t> words;
};

// The handlers hold a reference to `s`, so the settings must outlive the returned rows and stay
// where they are until parsing is done.
std::vector<CliOption> patch_options(PatchSettings &s)
{
    std::vector<CliOption> rows = {
        {"checksum", "RULE",
         "auto (by the rule it was right by: the default), fix (the\n"
         "                       classic sum), sgdk (SGDK's rule) or keep (never)",
         [&s](const char *value, std::string &problem) {
             const std::string choice = value;
             const auto *rule = std::find_if(std::begin(ROM_CHECKSUM_RULES), std::end(ROM_CHECKSUM_RULES),
                                             [&choice](const RomChecksumRule &r) { return choice == r.name; });
             // A name from the rule table selects that rule; "fix" without an entry of its own
             // falls back to the classic one. A rule added to the table is thus accepted here and
             // listed in the message below with no change to this code.
             if (choice == "fix" || rule != std::end(ROM_CHECKSUM_RULES)) {
                 s.checksum = ChecksumChoice::Fix;
                 s.fix_by = rule != std::end(ROM_CHECKSUM_RULES) ? rule->id : RomChecksum::Classic;
                 return true;
             }
             if (choice == "keep" || choice == "auto") {
                 s.checksum = choice == "keep" ? ChecksumChoice::Keep : ChecksumChoice::Auto;
                 return true;
             }
             problem = "invalid --checksum '" + choice + "': use auto, fix, keep";
             for (const RomChecksumRule &r : ROM_CHECKSUM_RULES)
                 problem += std::string(&r == std::end(ROM_CHECKSUM_RULES) - 1 ? " or " : ", ") + r.name;
             return false;
         }},
        {"list", nullptr, "one line a changed word: its offset, old word and new word",
         [&s](const char *, std::string &) {
             s.list = true;
             return true;
         }},
        {"dry-run", nullptr, "every check and the report, and nothing written",
         [&s](const char *, std::string &) {
             s.dry_run = true;
             return true;
         }},
        {"plain", nullptr, "for an .smd ROM, OUTPUT (the ROM, or the patch) against the\n"
                           "                       plain image, the layout patch sites share",
         [&s](const char *, std::string &) { return s.plain = true; }},
    };
    std::vector<CliOption> input = cli_palette_input_options(s.palettes, "the PALETTE files'");
    rows.insert(rows.end(), std::make_move_iterator(input.begin()), std::make_move_iterator(input.end()));
    return rows;
}

// OFFSET=PALETTE[:N], OFFSET in decimal, 0x or $ hex.
bool parse_patch(const std::string &argument, Patch &patch, std::string &problem)
{
    patch.argument = argument;
    const std::string invalid =
        "invalid patch '" + argument + "': OFFSET=PALETTE or OFFSET=PALETTE:N, OFFSET in decimal, 0x or $ hex";
    // The first equals sign splits the argument, so a palette file's name may hold more of them.
    // Without one, substr takes the whole argument as the offset, and the test below turns it down
    // before equals + 1 is used.
    const std::size_t equals = argument.find('=');
    std::string offset = argument.substr(0, equals);
    if (!offset.empty() && offset[0] == '$')
        offset.replace(0, 1, "0x");
    if (equals == std::string::npos || !cli_parse_number(offset.c_str(), INT64_MAX, patch.offset)) {
        problem = invalid;
        return false;
    }
    patch.file = argument.substr(equals + 1);
    const std::size_t colon = patch.file.rfind(':');
    std::uint64_t n = 0;
    // The last colon starts a palette number only if plain decimal digits follow it.
    // "palettes.bin:1" becomes file palettes.bin and palette 1, while "C:\hero.gpl", "hero.gpl:"
    // and "hero.gpl:0x1" are kept whole as file names.
    if (colon != std::string::npos && colon + 1 < patch.file.size() &&
        cli_parse_number(patch.file.substr(colon + 1).c_str(), 1U << 20, n) &&
        patch.file.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
        patch.one_palette = true;
        patch.palette = static_cast<std::size_t>(n);
        patch.file.resize(colon);
    }
    if (patch.file.empty()) {  // "OFFSET=" or "OFFSET=:N" names no file
        problem = invalid;
        return false;
    }
    return true;
}

std::string extension_of(const std::string &name)
{
    // The folder is cut off first, so that a dot in a folder's name is not taken for an extension:
    // "out.d/game" has none.
    const std::string base = name.substr(native_folder_of(name).size());
    const std::size_t dot = base.rfind('.');
    std::string ext = dot == std::string::npos ? "" : base.substr(dot);
    // Lower-cases A to Z by hand, whatever the locale, so that "HERO.IPS" also asks for an IPS
    // patch.
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return ext;
}

// Where a byte of an .smd dump stands in the plain image: past the header,
// each block holds its odd bytes, then its even ones.
std::size_t smd_plain_offset(std::size_t in_dump)
{
    // The header has no place in the plain image, so its bytes are given as offset 0.
    if (in_dump < SMD_HEADER)
        return 0;
    const std::size_t at = in_dump - SMD_HEADER, base = at / SMD_BLOCK * SMD_BLOCK, within = at % SMD_BLOCK;
    // Byte 3 of a block's first half lands at base + 7, and byte 3 of its second half at base + 6.
    return base + (within < SMD_BLOCK / 2 ? 2 * within + 1 : 2 * (within - SMD_BLOCK / 2));
}

std::string counted(std::size_t n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The ROM file whole; "" or why it could not be read. `as_read` is what the
// file was as it was read, where it is one.
std::string read_rom(const std::string &name, std::string &bytes, NativeFileId &as_read, bool &is_a_file)
{
    const InputFile input(name);
    std::FILE *fp = input.fp();
    if (fp == nullptr)
        return "cannot open " + name + ": " + std::strerror(errno);
    // A pipe or a terminal gives false, and then `as_read` must not be relied on; the in-place
    // logic in palpatch_main asks this flag first.
    is_a_file = native_stream_is_regular(fp) && native_stream_id(fp, as_read);
    std::string too_large =
        name + ": larger than the " + std::to_string(MAX_ROM_BYTES) + " bytes a ROM may have here";
    std::uint64_t size = 0;
    // A regular file over the limit is refused before anything is read. For a stream whose size is
    // not known beforehand, read_rest applies the same limit as it goes.
    if (native_regular_size(fp, size) && size > MAX_ROM_BYTES)
        return too_large;
    // Room for the whole file at once: grown by doubling, a large ROM would be held twice while it is read.
    bytes.reserve(static_cast<std::size_t>(size));
    const RestRead read = read_rest(fp, bytes, MAX_ROM_BYTES);
    if (read == RestRead::Failed)
        return "cannot read " + name + ": " + std::strerror(errno);
    return read == RestRead::TooLarge ? too_large : "";
}

} // namespace

int palpatch_main(int argc, char **argv)
{
    CliProgram program{"palpatch", "[OPTIONS] ROM OUTPUT OFFSET=PALETTE[:N]...",
                             "Writes each PALETTE's colours (or its palette N) into ROM at OFFSET as colour\n"
                             "words, keeping the bits outside 0x0EEE of each ROM word, and fixes the header\n"
                             "checksum by the rule it was right by (always with --checksum=fix or sgdk).\n"
                             "OUTPUT is the patched ROM in ROM's own layout, or, by its extension, .ips or\n"
                             ".bps, a patch of ROM; it may be ROM itself. ROM is locked while palpatch runs.\n" +
                                 cli_rule_help() +
                                 "truncate gives the words SGDK's build gives for the same picture."};
    program.examples = {"palpatch game.bin hero.ips 0x01A2C0=hero.gpl  # a patch to share",
                        "palpatch --dry-run --list game.bin game.bin 0x01A2E0=hero.gpl",
                        "palpatch game.bin game.bin 0x01A2C0=palettes.bin:0 0x01A2E0=palettes.bin:1"};
    PatchSettings settings;
    const std::vector<CliOption> options = patch_options(settings);
    std::vector<std::string> operands;
    // A result of 0 or more means the run ends here with that exit code; a negative one means go
    // on with the operands.
    const int done = cli_parse(program, options, argc, argv, operands);
    if (done >= 0)
        return done;
    // A patch where OUTPUT stands, its PALETTE a file that is there: OUTPUT was forgotten.
    Patch looks_like;
    std::string not_a_patch;
    // With just two operands the form of a patch is proof enough. With more, a real OUTPUT could
    // happen to be named like one, so the palette file it would name must also exist.
    if (operands.size() >= 2 && parse_patch(operands[1], looks_like, not_a_patch) &&
        (operands.size() == 2 || native_entry(looks_like.file.c_str()) != NativeEntry::Missing)) {
        return cli_usage_error(program, "no OUTPUT given: '" + operands[1] +
                                            "' is a patch; OUTPUT, the file to write, comes after ROM and before the patches");
    }
    if (operands.size() < 3) {
        return cli_usage_error(program, operands.empty()      ? "no ROM, OUTPUT and patch given"
                                        : operands.size() == 1 ? "no OUTPUT and patch given"
                                                               : "no patch given");
    }
    // At least three operands are left by the check above, so the subtraction cannot wrap and
    // there is at least one patch.
    std::vector<Patch> patches(operands.size() - 2);
    for (std::size_t i = 0; i < patches.size(); ++i) {
        std::string problem;
        if (!parse_patch(operands[i + 2], patches[i], problem))
            return cli_usage_error(program, problem);
    }
    const std::string &rom_name = operands[0];
    const std::string &out_name = operands[1];
    std::vector<std::string> palette_files;
    std::transform(patches.begin(), patches.end(), std::back_inserter(palette_files), [](const Patch &p) { return p.file; });
    // OUTPUT may replace the ROM but not a palette file, and this is settled before the ROM is
    // locked or read.
    const std::string replaced = output_replaces_input(out_name, palette_files);
    if (!replaced.empty()) {
        return cli_failure(program, "cannot write " + out_name + ": it is the PALETTE " + replaced +
                                        ", an input of this run, so nothing was written");
    }
    // OUTPUT may name the ROM, patched in place; a descriptor on it would add the ROM to its end.
    if (output_descriptor_of(out_name) >= 0 && !output_replaces_input(out_name, {rom_name}).empty()) {
        return cli_failure(program, "cannot write " + out_name + ": it is the ROM " + rom_name +
                                        ", an input of this run, so nothing was written");
    }

    // What OUTPUT was as the run began, before any wait: a ROM given by a
    // descriptor was opened before this run, and may be OUTPUT as it was then.
    NativeFileId out_at_start;
    const bool out_existed = native_is_regular(out_name.c_str(), true) && native_name_id(out_name.c_str(), out_at_start);
    // Another palpatch on the same ROM waits for this one, so that both
    // patches land; with the ROM on a descriptor, on OUTPUT.
    const bool rom_named = rom_name != "-" && output_descriptor_of(rom_name) < 0 && native_is_regular(rom_name.c_str(), true);
    const std::string &locked = rom_named ? rom_name : out_name;
    // Declared here and not in an inner block, so that it lasts from before the ROM is read until
    // after OUTPUT is written. Released between the two, another run could patch the ROM in the
    // meantime and have its words overwritten.
    NativeFileLock lock;
    // One that cannot be opened is said so by the read that follows.
    if ((rom_named || out_existed) && !lock.lock(locked.c_str()) && errno != EACCES && errno != ENOENT)
        cli_warning(program, "cannot lock " + locked + ": " + std::strerror(errno));
    std::string file;
    OutputReplacing replacing;
    replacing.lock = &lock;
    bool rom_is_a_file = false;
    std::string problem = read_rom(rom_name, file, replacing.read, rom_is_a_file);
    if (!problem.empty())
        return cli_failure(program, problem);
    // "-" as ROM is standard input and as OUTPUT standard output: not one file.
    const bool same_name = out_name == rom_name && rom_name != "-";
    ArchivedRom archived;
    // From here on, an archived ROM is worked on as its unpacked member: `file` takes the member's
    // bytes, so a patch made below applies to the member and not to the archive.
    if (rom_archive_unpack(rom_name, file, archived, problem) == RomArchive::Failed)
        return cli_failure(program, problem);
    if (archived.read) {
        // Written as a plain ROM or a patch, never into the archive's own bytes.
        if (same_name || (rom_is_a_file && output_is_the_input(out_name, replacing.read)))
            return cli_failure(program, out_name + ": is the archive the ROM was read from; name a ROM or a patch "
                                                   "(.ips, .bps) as OUTPUT");
        cli_note(program, archive_note(rom_name, archived.member));
        file = std::move(archived.bytes);
    }
    // The same name counts too: a ROM replaced since it was opened then fails the check.
    const bool in_place = rom_is_a_file && (same_name || output_is_the_input(out_name, replacing.read) ||
                                            (out_existed && out_at_start.same_file(replacing.read)));
    // OUTPUT is some other file that was there already. What the write is told about then has to
    // be that file as it stood at the start, not the ROM, and was_read says that its bytes were
    // not what this run read.
    if (!in_place && out_existed) {
        if (rom_is_a_file && replacing.read.links == 0) {
            return cli_failure(program, "cannot write " + out_name + ": the ROM read (" + rom_name +
                                            ") was removed or replaced after it was opened, and its bytes may be "
                                            "older than OUTPUT; nothing was written; run again");
        }
        replacing.read = out_at_start;
        replacing.was_read = false;
    }
    const bool smd = rom_is_smd(reinterpret_cast<const unsigned char *>(file.data()), file.size(),
                                static_cast<std::int64_t>(file.size()));
    // The ROM is held twice: as read and as patched (an .smd one also as a plain image).
    std::string plain = smd ? smd_plain_image(file) : file;
    std::vector<std::string> noted;  // the inputs said to be .smd dumps
    // Says the note once for each name, so that two patches from the same dump, or a palette taken
    // from the ROM itself, do not repeat it.
    const auto note_smd = [&](const std::string &name) {
        if (std::find(noted.begin(), noted.end(), name) == noted.end())
            cli_note(program, name + ": " + SMD_NOTE);
        noted.push_back(name);
    };
    if (smd)
        note_smd(rom_name);

    // Reads every palette and checks every place against the unpatched image. Nothing in `plain`
    // changes in this loop, so any return here leaves no half-done work behind.
    for (Patch &patch : patches) {
        PaletteInput input;
        const PaletteRead read = palette_read(patch.file, settings.palettes, input, problem);
        if (read == PaletteRead::Usage)
            return cli_usage_error(program, problem);
        if (read == PaletteRead::Failed)
            return cli_failure(program, problem);
        if (!input.off_grid.empty())
            cli_note(program, patch.file + ": " + input.off_grid);
        if (input.archive)
            cli_note(program, archive_note(patch.file, input.member));
        if (input.smd)
            note_smd(patch.file);
        // Rounded up, so a last palette that is not full still counts. At 16 colours each, a file
        // of 20 holds 2 palettes, and N = 1 takes colours 16 to 19, with `end` held to the file's
        // size.
        const std::size_t palettes = (input.colours.size() + MD_PALETTE_COLOURS - 1) / MD_PALETTE_COLOURS;
        if (patch.one_palette && patch.palette >= palettes) {
            // With no palettes the range is left out, as palettes - 1 would wrap to a huge number.
            return cli_failure(program, patch.argument + ": " + patch.file + " holds " +
                                            counted(palettes, "palette", "palettes") +
                                            (palettes == 0 ? "" : " (0 to " + std::to_string(palettes - 1) + ")"));
        }
        const std::size_t first = patch.one_palette ? patch.palette * MD_PALETTE_COLOURS : 0;
        const std::size_t end = patch.one_palette ? std::min(first + MD_PALETTE_COLOURS, input.colours.size())
                                                  : input.colours.size();
        for (std::size_t i = first; i < end; ++i)
            patch.words.push_back(md_word(input.colours[i].md));
        if (patch.offset % 2 != 0)
            return cli_failure(program, patch.argument + ": the offset " + hex(patch.offset, 6) + " is odd");
        // This also keeps the colours off the checksum and ROM end fields, which lets the code
        // below read the header after patching and still find the ROM's own values.
        if (patch.offset < FIRST_PATCHABLE) {
            return cli_failure(program, patch.argument + ": the offset " + hex(patch.offset, 6) +
                                            " is below 0x200, in the vectors and the header");
        }
        // The first test guards the subtraction in the second, and subtracting avoids a sum that
        // could overflow. Sixteen colours need 32 bytes: they fit at 32 bytes before the end and
        // fail at 30.
        if (patch.offset > plain.size() || 2 * patch.words.size() > plain.size() - patch.offset) {
            return cli_failure(program, patch.argument + ": " + std::to_string(patch.words.size()) + " colours at " +
                                            hex(patch.offset, 6) + " pass the end of the ROM (" +
                                            std::to_string(plain.size()) + " bytes)");
        }
    }
    // Sorted through pointers, so that `patches` keeps the order of the command line for the
    // report.
    std::vector<const Patch *> order;
    std::transform(patches.begin(), patches.end(), std::back_inserter(order), [](const Patch &p) { return &p; });
    std::sort(order.begin(), order.end(), [](const Patch *a, const Patch *b) { return a->offset < b->offset; });
    for (std::size_t i = 0; i + 1 < order.size(); ++i) {
        // Once sorted, comparing neighbours is enough: a patch reaching past a later one must also
        // reach past the next. Touching is allowed: 16 words at 0x200 end at 0x220, where another
        // may start.
        if (order[i]->offset + 2 * order[i]->words.size() > order[i + 1]->offset)
            return cli_failure(program, order[i]->argument + " and " + order[i + 1]->argument + " overlap");
    }

    // The plain image as read: the ROM itself, or for an .smd one a copy, kept only where it is needed.
    std::string smd_original;
    if (smd && (settings.list || settings.plain))
        smd_original = plain;
    // For an .smd ROM with neither --list nor --plain this is an empty string. The two uses below
    // match the condition above, so a new use must widen that condition too.
    const std::string &original = smd ? smd_original : file;
    // " SEGA GENESIS" puts it a byte later, which the console's own check accepts too.
    const bool has_header = plain.size() >= FIRST_PATCHABLE &&
                            (plain.compare(0x100, 4, "SEGA") == 0 || plain.compare(0x101, 4, "SEGA") == 0);
    const unsigned stored = has_header ? be16(plain, ROM_CHECKSUM_AT) : 0;
    // Summed before any colour is written, because these tell which rule the ROM obeyed. After the
    // patch, a checksum that was right would look wrong.
    std::uint16_t sums_before[std::size(ROM_CHECKSUM_RULES)] = {};
    for (std::size_t r = 0; has_header && r < std::size(ROM_CHECKSUM_RULES); ++r)
        sums_before[r] = ROM_CHECKSUM_RULES[r].sum(plain);

    // Collected as text and printed after the write, so a run that fails to write OUTPUT does not
    // report changes as made.
    std::string report;
    for (const Patch &patch : patches) {
        std::size_t changed = 0;
        for (std::size_t i = 0; i < patch.words.size(); ++i) {
            const std::size_t at = static_cast<std::size_t>(patch.offset) + 2 * i;
            const unsigned old = be16(plain, at);
            // The two masks are complements, so each bit comes from exactly one side: an old word
            // 0x8222 and a colour 0x0E4E give 0x8000 | 0x0E4E = 0x8E4E.
            const unsigned word = (old & 0xF111U) | (patch.words[i] & 0x0EEEU);
            changed += word != old ? 1 : 0;
            // Stored high byte first, the order be16 reads. Counting above compares the merged
            // word, so a colour that was already there counts as written but not as changed.
            plain[at] = static_cast<char>(word >> 8);
            plain[at + 1] = static_cast<char>(word & 0xFF);
        }
        report += hex(patch.offset, 6) + ": " + counted(patch.words.size(), "colour", "colours") + ", " +
                  counted(changed, "word", "words") + " changed\n";
    }

    if (has_header) {
        const std::uint32_t rom_end = static_cast<std::uint32_t>(be16(plain, ROM_END_AT)) << 16 | be16(plain, ROM_END_AT + 2);
        // An image that matches a rule is taken as whole, so a ROM end past its last byte alone is
        // no cause for a warning, unless its size is no multiple of 1024.
        const bool right_by_one = std::find(std::begin(sums_before), std::end(sums_before), stored) != std::end(sums_before);
        // An image padded past its end is normal (SGDK writes 0x0FFFFF into every ROM under 1 MiB); one cut
        // short also fails its own checksum, or is no whole number of KiB.
        if (rom_end >= plain.size() && (!right_by_one || plain.size() % 1024 != 0)) {
            cli_warning(program, rom_name + ": the header's ROM end " + hex(rom_end, 6) + " lies past the image's last byte, " +
                                     hex(plain.size() - 1, 6) + ": a cut image?");
        }
        // A rule given by --checksum is used regardless of the old sums. Under Auto the loop below
        // takes the first one in table order that the stored checksum met, and `rule` stays null
        // if none did.
        const RomChecksumRule *rule = settings.checksum == ChecksumChoice::Fix ? &rom_checksum_rule(settings.fix_by) : nullptr;
        for (std::size_t r = 0; settings.checksum == ChecksumChoice::Auto && rule == nullptr && r < std::size(ROM_CHECKSUM_RULES); ++r) {
            if (sums_before[r] == stored)
                rule = &ROM_CHECKSUM_RULES[r];
        }
        if (settings.checksum == ChecksumChoice::Keep) {
            report += "checksum " + hex(stored, 4) + " kept, as --checksum=keep asks\n";
        } else if (rule == nullptr) {
            std::string sums;
            for (std::size_t r = 0; r < std::size(ROM_CHECKSUM_RULES); ++r)
                sums += std::string(sums.empty() ? "" : ", ") + ROM_CHECKSUM_RULES[r].label + " gives " + hex(sums_before[r], 4);
            cli_warning(program, rom_name + ": the checksum " + hex(stored, 4) + " was wrong (" + sums +
                                     "), so it is left as it was; --checksum=fix or --checksum=sgdk sets it");
            report += "checksum " + hex(stored, 4) + " kept: it was wrong before the patch\n";
        } else {
            // Taken after all the colour words are in, since a sum made earlier would miss them.
            const unsigned after = rule->sum(plain);
            plain[ROM_CHECKSUM_AT] = static_cast<char>(after >> 8);
            plain[ROM_CHECKSUM_AT + 1] = static_cast<char>(after & 0xFF);
            report += "checksum " + hex(stored, 4) + " -> " + hex(after, 4) + " by " + rule->label + "\n";
            // A ROM right by more than one rule can be kept right by one only: say which no longer holds.
            for (std::size_t r = 0; r < std::size(ROM_CHECKSUM_RULES); ++r) {
                const RomChecksumRule &other = ROM_CHECKSUM_RULES[r];
                // Passes over the rule just used, rules the old checksum did not meet, and rules
                // that give the new checksum as well; what is left was true before and no longer
                // is.
                if (&other == rule || sums_before[r] != stored || other.sum(plain) == after)
                    continue;
                report += "checksum " + hex(stored, 4) + " was right by " + other.label + " too, which " + hex(after, 4) +
                          " is not (it gives " + hex(other.sum(plain), 4) + "); --checksum=" + other.name +
                          " keeps that rule instead\n";
            }
        }
    } else {
        report += "no checksum: no SEGA header at 0x100\n";
    }

    if (settings.list) {
        // Compares the whole image and not just the patches, so a changed checksum word is listed
        // too, in order of address. Changes fall on whole words at even offsets, so an odd last
        // byte needs no look.
        for (std::size_t at = 0; at + 1 < plain.size(); at += 2) {
            if (be16(plain, at) != be16(original, at))
                report += hex(at, 6) + ": " + hex(be16(original, at), 4) + " -> " + hex(be16(plain, at), 4) + "\n";
        }
    }
    const bool as_smd = smd && !settings.plain;
    std::string dump;
    if (as_smd) {
        dump = smd_dump(file, plain);
        // Frees the plain image, which the dump now replaces. Nothing below may read `plain` for
        // an .smd output, and the references that follow choose the dump in that case.
        plain = std::string();
    }
    // Both sides must be in the same layout, or a patch would show nearly every byte as changed:
    // dump against dump as read, or plain image against plain image.
    const std::string &patched = as_smd ? dump : plain;
    const std::string &source = as_smd ? file : original;
    std::string patch_file;
    const std::string extension = extension_of(out_name);
    std::size_t beyond = 0;
    // Patches are built in a dry run too, so that a change out of IPS's reach is found there and
    // not in the real run.
    if (extension == ".ips" && !ips_patch(source, patched, patch_file, problem, &beyond)) {
        // The offset in the message counts in the dump, while the user gave offsets in the plain
        // image, so it is translated. --plain is suggested only if the place is within IPS's reach
        // there.
        if (as_smd)
            problem += " of the .smd dump, " + hex(smd_plain_offset(beyond), 6) + " of the plain image" +
                       (smd_plain_offset(beyond) < IPS_LIMIT ? "; --plain writes the patch against the plain image" : "");
        return cli_failure(program, out_name + ": " + problem);
    }
    if (extension == ".bps")
        patch_file = bps_patch(source, patched);
    const std::string &out = extension == ".ips" || extension == ".bps" ? patch_file : patched;
    std::string reason;
    if (settings.dry_run)
        report += "nothing written, as --dry-run asks\n";
    else if (!output_write_bytes(out_name, out, reason, in_place || out_existed ? &replacing : nullptr))
        return cli_failure(program, "cannot write " + out_name + ": " + reason);
    // With the ROM or its patch on standard output, the report goes to standard error.
    std::FILE *to = !settings.dry_run && output_is_standard_output(out_name) ? stderr : stdout;
    std::fputs(report.c_str(), to);
    // fputs may leave the text in a buffer, so a full disk or closed pipe can show up only at the
    // flush; ferror catches a failure from before it.
    if (std::fflush(to) != 0 || std::ferror(to)) {
        std::string lost = std::string("cannot write to standard ") + (to == stdout ? "output: " : "error: ") +
                           std::strerror(errno);
        // The output is whole by now; say so, so that no one runs the patch again on a patched ROM.
        if (!settings.dry_run)
            lost += "; " + (to == stderr ? std::string("standard output") : out_name) +
                    " was written, only the report was lost";
        return cli_failure(program, lost);
    }
    return 0;
}
