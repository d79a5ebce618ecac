/*
 * Recognises emulator save states by their leading bytes and takes from them the palette colours
 * and, where they can be had, the work RAM. A static table pairs each recogniser with either a
 * reader, an unwrapper or a reason for refusal, and one loop looks the bytes up, peels off
 * wrappers and looks the contents up again until a reader or a refusal ends it. Recognisers run
 * first because readers and unwrappers index past the header without testing it again. Failures
 * return false with a message in problem, and what was being filled then counts for nothing.
 */
#include "states.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

#include <zlib.h>

#include "quoted_bytes.h"
#include "stream_rest.h"

namespace {

// Words of more than one state kind pass through a wrapper at most this
// deep: a RetroArch state may wrap a compressed one, which wraps the state.
constexpr int MAX_WRAPPING = 4;

// The buffer has room for 0x, the 16 digits of a 64-bit size and the closing zero, 19 characters
// in all.
std::string hex(std::size_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%zX", value);
    return text;
}

// Palette memory holds the nine colour bits alone, whatever a state keeps beside them.
void palette_memory_of_words(const unsigned char *bytes, bool little_endian, MdColour *colours)
{
    md_colours_of_words(bytes, 2 * STATE_COLOURS, little_endian, colours);
    for (std::size_t i = 0; i < STATE_COLOURS; ++i)
        colours[i].unused = 0;
}

// The size is passed rather than measured, since a header may hold a zero byte that strlen would
// stop at. Bytes shorter than the header never match.
bool starts_with(const std::string &bytes, const char *magic, std::size_t size)
{
    return bytes.size() >= size && bytes.compare(0, size, magic, size) == 0;
}

// Makes the bytes unsigned, so that the shifts built on it see 0 to 255 and no sign bits. It tests
// no bounds: callers compare the length first.
const unsigned char *at(const std::string &bytes, std::size_t offset)
{
    return reinterpret_cast<const unsigned char *>(bytes.data()) + offset;
}

std::uint32_t be16(const std::string &b, std::size_t o) { return static_cast<std::uint32_t>(at(b, o)[0] << 8 | at(b, o)[1]); }
std::uint32_t be32(const std::string &b, std::size_t o) { return be16(b, o) << 16 | be16(b, o + 2); }
std::uint32_t le32(const std::string &b, std::size_t o)
{
    return static_cast<std::uint32_t>(at(b, o)[0]) | static_cast<std::uint32_t>(at(b, o)[1]) << 8 |
           static_cast<std::uint32_t>(at(b, o)[2]) << 16 | static_cast<std::uint32_t>(at(b, o)[3]) << 24;
}
// The low half is widened before the high half is shifted into place; a shift by 32 in the 32-bit
// type would be undefined.
std::uint64_t le64(const std::string &b, std::size_t o)
{
    return static_cast<std::uint64_t>(le32(b, o)) | static_cast<std::uint64_t>(le32(b, o + 4)) << 32;
}

// Here end is the offset just past the last byte needed, not the last byte itself.
std::string cut_short(const char *kind, const char *what, std::size_t end, std::size_t size)
{
    return std::string(kind) + " cut short: its " + what + " end at " + hex(end) + ", the file has " +
           std::to_string(size) + " bytes";
}

// --- Gens, Kega Fusion and BlastEm's GST ---

constexpr const char *GST = "a GST save state";
// Both offsets count from the start of the file, its header included.
constexpr std::size_t GST_PALETTE = 0x112;
constexpr std::size_t GST_RAM = 0x2478;

bool is_gst(const std::string &bytes) { return starts_with(bytes, "GST", 3); }

// The palettes are required and the work RAM is optional: a file that stops between them still
// reads, with out.ram left empty.
bool read_gst(const std::string &bytes, StateContents &out, std::string &problem)
{
    const std::size_t end = GST_PALETTE + 2 * STATE_COLOURS;
    if (bytes.size() < end) {
        problem = cut_short(GST, "palettes", end, bytes.size());
        return false;
    }
    palette_memory_of_words(at(bytes, GST_PALETTE), true, out.colours);
    // An empty out.ram is how state_md_palettes learns there is no RAM, so a partial one is not
    // stored.
    if (bytes.size() >= GST_RAM + STATE_WORK_RAM)
        out.ram = bytes.substr(GST_RAM, STATE_WORK_RAM);
    return true;
}

// --- Genesis Plus GX 1.7.5 and later ---

constexpr const char *GPGX = "a Genesis Plus GX save state";
// The version, 64 KiB of work RAM, 8 KiB of Z80 RAM, the Z80's state and
// bank, the I/O registers, the sprite table and 64 KiB of VRAM come first.
constexpr std::size_t GPGX_RAM = 16;
// The terms follow the order of the fields before the palette. With 64 KiB of work RAM the sum is
// 140325, or 0x22425.
constexpr std::size_t GPGX_PALETTE = GPGX_RAM + STATE_WORK_RAM + 0x2000 + 1 + 4 + 16 + 0x400 + 0x10000;

// The literal is 15 characters long, so the digit tested is the last byte of the 16 that GPGX_RAM
// skips.
bool is_gpgx(const std::string &bytes)
{
    return starts_with(bytes, "GENPLUS-GX 1.7.", 15) && bytes.size() >= 16 && bytes[15] >= '0' && bytes[15] <= '9';
}

bool read_gpgx(const std::string &bytes, StateContents &out, std::string &problem)
{
    // The work RAM lies before the palette, so this one length test covers the copy of the RAM
    // below as well.
    const std::size_t end = GPGX_PALETTE + 2 * STATE_COLOURS;
    if (bytes.size() < end) {
        problem = std::string(GPGX) + " too short for a Mega Drive's palettes, which end at " + hex(end) + " (" +
                  std::to_string(bytes.size()) + " bytes): cut short, or of a Master System or Game Gear, whose "
                  "palette lies elsewhere in another layout, and is not read";
        return false;
    }
    // A packed value of 0x1C7 gives 7 from its low three bits, 0 from the middle three and 7 from
    // the top three: full red and blue, no green.
    for (std::size_t i = 0; i < STATE_COLOURS; ++i) {
        // Packed 9 bits, low byte first: bbb ggg rrr.
        const unsigned packed = static_cast<unsigned>(at(bytes, GPGX_PALETTE + 2 * i)[0]) |
                                static_cast<unsigned>(at(bytes, GPGX_PALETTE + 2 * i)[1]) << 8;
        out.colours[i] = MdColour{static_cast<unsigned char>(packed & 7U), static_cast<unsigned char>((packed >> 3) & 7U),
                                  static_cast<unsigned char>((packed >> 6) & 7U)};
    }
    // Work RAM is saved as the emulator holds it, in 16-bit words of the
    // host's order: low byte first on every machine it is built for.
    out.ram = bytes.substr(GPGX_RAM, STATE_WORK_RAM);
    // Swapping each pair puts the high byte first, as the console has it: 34 12 in the file
    // becomes 12 34.
    for (std::size_t i = 0; i + 1 < out.ram.size(); i += 2)
        std::swap(out.ram[i], out.ram[i + 1]);
    return true;
}

// --- BlastEm's own format ---

constexpr const char *BLASTEM = "a BlastEm save state";
constexpr std::uint32_t BLASTEM_VDP_SECTION = 3;
constexpr std::uint32_t BLASTEM_MAIN_RAM_SECTION = 10;

bool is_blastem(const std::string &bytes) { return starts_with(bytes, "BLSTSZ\x01\x07", 8); }

// Walks the sections from the end of the 8-byte header. Each has a 2-byte id and a 4-byte length,
// high byte first, then its data. The walk goes on after the palettes are found, because the work
// RAM may come in a later section. Unknown ids are stepped over by their length.
bool read_blastem(const std::string &bytes, StateContents &out, std::string &problem)
{
    bool palettes = false;
    std::size_t offset = 8;
    // The offset never exceeds the file size, so the subtraction cannot wrap: it starts within a
    // matched header and moves only by lengths tested below. Fewer than 6 bytes left over end the
    // walk without an error.
    while (bytes.size() - offset >= 6) {
        const std::uint32_t id = be16(bytes, offset);
        const std::size_t length = be32(bytes, offset + 2);
        const std::size_t data = offset + 6;
        // Compared with what is left rather than by adding length to data, which could overflow
        // where size_t has 32 bits.
        if (length > bytes.size() - data) {
            problem = std::string(BLASTEM) + " whose section " + std::to_string(id) + " at " + hex(offset) +
                      " claims " + std::to_string(length) + " bytes, past the end of the file (" +
                      std::to_string(bytes.size()) + " bytes)";
            return false;
        }
        // From here on offset is the end of this section as well as the start of the next, and the
        // tests below use it as their bound.
        offset = data + length;
        // Its size in KiB, then the words high byte first.
        if (id == BLASTEM_MAIN_RAM_SECTION && length == 1 + STATE_WORK_RAM && at(bytes, data)[0] == STATE_WORK_RAM / 1024)
            out.ram = bytes.substr(data + 1, STATE_WORK_RAM);
        // The first video section gives the palettes; later ones are passed over.
        if (id != BLASTEM_VDP_SECTION || palettes)
            continue;
        // Version-0 states have no version byte: theirs starts with the VRAM size, 64.
        const std::size_t sizes = length > 0 && at(bytes, data)[0] == 64 ? data : data + 1;
        // Catches a section with no data, where sizes is one past the end, and one holding a
        // version byte alone, where sizes equals the end. Reading the VRAM size would otherwise
        // leave the section.
        if (sizes >= offset) {
            problem = std::string(BLASTEM) + " whose video section at " + hex(data - 6) + " is too short";
            return false;
        }
        // Steps over the size byte and the VRAM it counts in KiB: a value of 64 puts the palette
        // 65537 bytes after sizes.
        const std::size_t palette = sizes + 1 + static_cast<std::size_t>(at(bytes, sizes)[0]) * 1024;
        if (palette + 2 * STATE_COLOURS > offset) {
            problem = std::string(BLASTEM) + " whose video section at " + hex(data - 6) +
                      " ends before its palettes, at " + hex(palette + 2 * STATE_COLOURS);
            return false;
        }
        palette_memory_of_words(at(bytes, palette), false, out.colours);
        palettes = true;
    }
    // Work RAM alone is not enough: without a video section the read fails even if out.ram was
    // filled.
    if (!palettes)
        problem = std::string(BLASTEM) + " with no video section (3)";
    return palettes;
}

// --- RetroArch's wrappers ---

constexpr const char *RASTATE = "a RetroArch save state";
constexpr const char *RZIP = "a RetroArch compressed state";

bool is_rastate(const std::string &bytes) { return starts_with(bytes, "RASTATE\x01", 8); }
bool is_rzip(const std::string &bytes) { return starts_with(bytes, "#RZIPv\x01#", 8); }

// Copies out the first MEM block. A block is a 4-byte tag, a 4-byte size with the low byte first,
// and data padded to a multiple of 8; other blocks are skipped until END or the end of the file.
bool unwrap_rastate(const std::string &bytes, std::string &inner, std::string &problem)
{
    std::size_t offset = 8;
    while (bytes.size() - offset >= 8) {
        const std::string tag = bytes.substr(offset, 4);
        const std::size_t size = le32(bytes, offset + 4);
        const std::size_t data = offset + 8;
        if (size > bytes.size() - data) {
            problem = std::string(RASTATE) + " whose block " + quoted_bytes(tag) + " at " + hex(offset) + " claims " +
                      std::to_string(size) + " bytes, past the end of the file";
            return false;
        }
        if (tag == "MEM ") {
            inner = bytes.substr(data, size);
            return true;
        }
        if (tag == "END ")
            break;
        // The stated size leaves out the padding, so it is rounded up: 13 bytes of data take 16,
        // and 16 stay 16.
        offset = data + (size + 7) / 8 * 8;
        // The last block may lack its padding, which puts offset past the end. Without this break
        // the subtraction in the loop's condition would wrap to a huge number and the next read
        // would leave the file.
        if (offset > bytes.size())
            break;
    }
    problem = std::string(RASTATE) + " with no emulator state (MEM block)";
    return false;
}

// The 20-byte header is the 8 bytes matched, a 4-byte chunk size and an 8-byte total, low byte
// first. Chunks follow, each a 4-byte packed length and a zlib stream of its own, and are joined
// in inner until it holds the total. A total of 0 succeeds with inner empty, which state_read then
// rejects as a state of no known kind.
bool unwrap_rzip(const std::string &bytes, std::string &inner, std::string &problem)
{
    if (bytes.size() < 20) {
        problem = std::string(RZIP) + " cut inside its header";
        return false;
    }
    const std::uint64_t chunk_size = le32(bytes, 8);
    const std::uint64_t total = le64(bytes, 12);
    // Tested before anything is inflated, so that the total bounds the memory inner can take.
    if (total > STATE_MAX_BYTES) {
        problem = std::string(RZIP) + " that states " + std::to_string(total) + " bytes, over the " +
                  std::to_string(STATE_MAX_BYTES) + " a state may have";
        return false;
    }
    inner.clear();
    std::size_t offset = 20;
    while (inner.size() < total) {
        // The offset stays within the file, from the 20 bytes tested above and from the test of
        // each packed length, so this subtraction cannot wrap.
        if (bytes.size() - offset < 4) {
            problem = std::string(RZIP) + " cut short: " + std::to_string(inner.size()) + " of its " +
                      std::to_string(total) + " bytes are there";
            return false;
        }
        const std::size_t packed = le32(bytes, offset);
        // Kept before offset moves on, so that the messages below point at the chunk's length
        // field.
        const std::string where = hex(offset);
        offset += 4;
        if (packed > bytes.size() - offset) {
            problem = std::string(RZIP) + " whose chunk at " + where + " claims " + std::to_string(packed) +
                      " bytes, past the end of the file";
            return false;
        }
        // Zeroed fields make zlib use its own allocator and start with no input, as inflateInit
        // requires them to be set beforehand.
        z_stream z{};
        if (inflateInit(&z) != Z_OK) {
            problem = "cannot inflate " + std::string(RZIP);
            return false;
        }
        z.next_in = const_cast<Bytef *>(at(bytes, offset));  // zlib's API is not const; it only reads
        z.avail_in = static_cast<uInt>(packed);
        std::uint64_t chunk_got = 0;
        int status = Z_OK;
        bool past = false;
        // Inflated a block at a time, so that a chunk that lies is found before it costs memory.
        while (status == Z_OK && !past) {
            unsigned char out[65536];
            z.next_out = out;
            z.avail_out = sizeof out;
            // Z_OK means there may be more to come. A stream cut short ends the loop too: once its
            // input is used up, inflate makes no progress and returns Z_BUF_ERROR, which is
            // reported below as not a whole stream.
            status = inflate(&z, Z_NO_FLUSH);
            const std::size_t got = sizeof out - z.avail_out;
            chunk_got += got;
            // Two limits hold: the chunk's own size and what is left of the total. The block is
            // tested before it is appended, so inner never grows past total and the subtraction
            // cannot wrap.
            past = chunk_got > chunk_size || got > total - inner.size();
            if (!past && (status == Z_OK || status == Z_STREAM_END))
                inner.append(reinterpret_cast<const char *>(out), got);
        }
        // Called ahead of the tests that return, so that each of those paths has already released
        // zlib's memory.
        inflateEnd(&z);
        if (past) {
            problem = std::string(RZIP) + " whose chunk at " + where + " inflates past its stated size";
            return false;
        }
        if (status != Z_STREAM_END) {
            problem = std::string(RZIP) + " whose chunk at " + where + " is not a whole zlib stream";
            return false;
        }
        // A valid stream may inflate to nothing, which brings inner no nearer to its total, so it
        // is refused.
        if (chunk_got == 0) {
            problem = std::string(RZIP) + " with an empty chunk at " + where;
            return false;
        }
        offset += packed;
    }
    return true;
}

// The kinds from here on are recognised only so that the user can be told which one it is and why
// it is refused.
bool is_ares(const std::string &bytes) { return starts_with(bytes, "BST1", 4); }
bool is_jgenesis(const std::string &bytes) { return starts_with(bytes, "jgenstate", 9); }
// The zero is part of the header, so the size of 8 counts it.
bool is_clownmdemu(const std::string &bytes) { return starts_with(bytes, "CMDEFSS\0", 8); }
bool is_zip(const std::string &bytes) { return starts_with(bytes, "PK\x03\x04", 4); }

// Each row sets exactly one of its last three fields, read, unwrap or refusal; state_read calls
// read wherever the other two are null, so a row with none would call a null pointer. The headers
// differ from one another early on, so no bytes match two rows, and the order of rows decides only
// the order of the help text.
const StateKindInfo STATE_KINDS[] = {
    {GST, "GST at 0", "Gens, Kega Fusion, BlastEm's GST option (.gs0 to .gs9, .gst)", is_gst, read_gst, nullptr,
     nullptr},
    {GPGX, "GENPLUS-GX 1.7. and a digit at 0", "Genesis Plus GX 1.7.5 and later", is_gpgx, read_gpgx, nullptr,
     nullptr},
    {BLASTEM, "BLSTSZ 01 07 at 0", "BlastEm's own format", is_blastem, read_blastem, nullptr, nullptr},
    {RASTATE, "RASTATE 01 at 0", "RetroArch, around any of these", is_rastate, nullptr, unwrap_rastate, nullptr},
    {RZIP, "#RZIPv 01 # at 0", "RetroArch, compressed", is_rzip, nullptr, unwrap_rzip, nullptr},
    {"an ares save state", "BST1 at 0", "ares", is_ares, nullptr, nullptr,
     "its layout changes with every release"},
    {"a jgenesis save state", "jgenstate at 0", "jgenesis", is_jgenesis, nullptr, nullptr,
     "a compressed serialisation tied to one version"},
    {"a clownmdemu save state", "CMDEFSS 00 at 0", "clownmdemu", is_clownmdemu, nullptr, nullptr,
     "a raw copy of the emulator's memory, tied to one build"},
    {"a ZIP archive, as Exodus and Gens/GS II save their states", "PK 03 04 at 0", "Exodus, Gens/GS II", is_zip,
     nullptr, nullptr, "an archive of its own, with no stable palette member to rely on"},
};

} // namespace

// The list points at the static table, so it stays valid as long as the program runs and nobody
// frees it.
StateKindList state_kinds() { return {STATE_KINDS, sizeof STATE_KINDS / sizeof STATE_KINDS[0]}; }

// Built from the table in two passes, so a new row appears in the help under the right heading by
// its refusal field alone.
std::string state_kinds_help()
{
    std::string text = "Save states are told by their header, whatever their name; read:\n";
    for (const StateKindInfo &kind : STATE_KINDS) {
        if (kind.refusal == nullptr)
            text += std::string("  ") + kind.emulators + "\n";
    }
    text += "named and refused:";
    for (const StateKindInfo &kind : STATE_KINDS) {
        if (kind.refusal != nullptr)
            text += std::string(" ") + kind.emulators + ";";
    }
    // Each refused kind ends in a semicolon; the last one becomes the full stop.
    text.back() = '.';
    return text;
}

// Returns a pointer into the static table, or null when no recogniser accepts the bytes.
const StateKindInfo *state_kind_of(const std::string &bytes)
{
    const auto *found = std::find_if(std::begin(STATE_KINDS), std::end(STATE_KINDS),
                                     [&](const StateKindInfo &kind) { return kind.is_kind(bytes); });
    return found == std::end(STATE_KINDS) ? nullptr : found;
}

// Peels wrappers until a kind with a reader turns up. A compressed RetroArch state takes three
// rounds: the compression, the wrapper, then the emulator's own state. On false, out may be partly
// filled, as when a later BlastEm section turns out broken.
bool state_read(const std::string &bytes, StateContents &out, std::string &problem)
{
    std::string current = bytes;
    // The bound is inclusive: four wrappers use depths 0 to 3 and the state inside is read at
    // depth 4. A fifth wrapper is still opened there, but its contents are not looked at.
    for (int depth = 0; depth <= MAX_WRAPPING; ++depth) {
        const StateKindInfo *kind = state_kind_of(current);
        if (kind == nullptr) {
            problem = depth == 0 ? "not a save state of a kind this tool knows"
                                 : "a wrapped state of no kind this tool knows";
            return false;
        }
        if (kind->refusal != nullptr) {
            problem = std::string(kind->name) + "; " + kind->refusal + ", so its palettes cannot be read";
            return false;
        }
        if (kind->unwrap != nullptr) {
            std::string inner;
            if (!kind->unwrap(current, inner, problem))
                return false;
            // Hands the unwrapped bytes to the next round without copying them; the wrapper's
            // bytes go when inner leaves scope.
            current.swap(inner);
            continue;
        }
        // Readers set the RAM only when they find it, so it is emptied first and RAM from an
        // earlier use of out cannot pass for this state's.
        out.ram.clear();
        out.kind = kind->name;
        return kind->read(current, out, problem);
    }
    problem = "a state wrapped more than " + std::to_string(MAX_WRAPPING) + " times";
    return false;
}

// With ram false the result is the state's palette memory and input is not used; with ram true the
// palettes come from work RAM at input's offset.
bool state_md_palettes(const std::string &bytes, bool ram, const MdInput &input, MdPalettes &out, std::string &problem)
{
    StateContents contents;
    // Cleared before the state is read, so a failure leaves no palettes of an earlier call behind.
    out = MdPalettes{};
    if (!state_read(bytes, contents, problem))
        return false;
    if (!ram) {
        out.colours.assign(std::begin(contents.colours), std::end(contents.colours));
        return true;
    }
    if (contents.ram.empty()) {
        problem = std::string(contents.kind) + " that holds no work RAM for --ram to read";
        return false;
    }
    // A console address in work RAM (0xFF0000 to 0xFFFFFF) counts from its start.
    const std::uint64_t offset = input.offset >= 0xFF0000 && input.offset <= 0xFFFFFF ? input.offset - 0xFF0000
                                                                                        : input.offset;
    // An offset of 0xFFFB00 has become 0xFB00 here, while a plain 0xFB00 passes unchanged, so both
    // name the same place.
    md_palettes_of_bytes(reinterpret_cast<const unsigned char *>(contents.ram.data()), contents.ram.size(),
                         MdInput{offset, false, input.count}, out);
    return true;
}

// Reads what is left of the stream, up to the size limit. The problem text is set only when the
// result is false.
bool state_read_rest(std::FILE *fp, std::string &bytes, std::string &problem)
{
    const RestRead read = read_rest(fp, bytes, STATE_MAX_BYTES);
    if (read == RestRead::TooLarge)
        problem = "larger than the " + std::to_string(STATE_MAX_BYTES) + " bytes a save state may have";
    if (read == RestRead::Failed)
        problem = std::strerror(errno);
    return read == RestRead::Done;
}
