/*
 * Turns whole binary palette files into PalColour vectors and back, for raw console words, 3-byte
 * entries and the colour table, RIFF, swatch and sprite layouts. A decoder checks each length it
 * has read before it uses it as an offset, since the small readers (at, be16, le32 and the like)
 * check nothing. Colours are appended through pal_from_md or pal_from_rgb, which fill the other
 * half of the PalColour. A decoder that fails sets the problem text and returns false, and colours
 * appended before the bad byte may stay in the vector. The encoders build a string with put16 and
 * put32 and have no way to report a failure; the console formats take a colour's components, the
 * others its 8-bit levels.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "palformats_rows.h"
#include "tavcommn.h"

namespace palrows {

namespace {

// No bounds check: the caller must have shown that the offset and the bytes it reads lie inside
// the string. The pointer holds only while the string is unchanged.
const unsigned char *at(const std::string &bytes, std::size_t offset)
{
    return reinterpret_cast<const unsigned char *>(bytes.data()) + offset;
}

std::uint16_t be16(const std::string &bytes, std::size_t offset)
{
    // Both bytes are promoted to int before the shift, so the high byte is not lost: 01 02 gives
    // 258.
    return static_cast<std::uint16_t>(at(bytes, offset)[0] << 8 | at(bytes, offset)[1]);
}

std::uint32_t be32(const std::string &bytes, std::size_t offset)
{
    // The unsigned result lets a size with its top bit set compare as a huge number, which the
    // range checks then refuse, and not as a negative one.
    return static_cast<std::uint32_t>(read_long_be_buf(at(bytes, offset)));
}

std::uint32_t le32(const std::string &bytes, std::size_t offset)
{
    return static_cast<std::uint32_t>(read_long_le_buf(at(bytes, offset)));
}

// The byte order is an argument because the formats differ: RIFF and Aseprite are written low byte
// first, the colour table and both swatch formats high byte first.
void put16(std::string &out, std::uint16_t value, bool big_endian)
{
    unsigned char b[2];
    if (big_endian)
        write_short_be_buf(b, value);
    else
        write_short_le_buf(b, value);
    // The length is given outright, since either byte may be 0 and would end a C string early.
    out.append(reinterpret_cast<const char *>(b), 2);
}

void put32(std::string &out, std::uint32_t value, bool big_endian)
{
    unsigned char b[4];
    if (big_endian)
        write_long_be_buf(b, value);
    else
        write_long_le_buf(b, value);
    out.append(reinterpret_cast<const char *>(b), 4);
}

void words_to_colours(const std::string &bytes, bool little_endian, MdLevels levels, std::vector<PalColour> &colours)
{
    // Two bytes a word, rounded down: 33 bytes make room for 16 words, so an odd last byte yields
    // no colour.
    std::vector<MdColour> words(bytes.size() / 2);
    md_colours_of_words(at(bytes, 0), bytes.size(), little_endian, words.data());
    std::transform(words.begin(), words.end(), std::back_inserter(colours),
                   [levels](MdColour word) { return pal_from_md(word, levels); });
}

// Writes the console components alone. The 8-bit levels are ignored, so the components must be set
// before a colour gets here.
std::string words_of_colours(const std::vector<PalColour> &colours, bool little_endian)
{
    std::string out;
    for (const PalColour &c : colours)
        put16(out, md_raw_word(c.md), !little_endian);
    return out;
}

// The eight values 0, 8, 16 to 56, which are the components 0 to 7 times 8; decode_megpal divides
// by 8 to get them back.
bool is_megpal_level(unsigned char v) { return v % 8 == 0 && v <= 56; }

// Every 8-bit value through as 16 bits, exactly: v * 257 comes back as v.
std::uint16_t wide(unsigned char value) { return static_cast<std::uint16_t>(value * 257U); }
// Rounds to the nearest level, 128 being half of a step of 257. From another program's file, 128
// gives 0 and 129 gives 1. The sum is made in unsigned arithmetic, so 65535 + 128 does not wrap
// and gives 255.
unsigned char narrow(std::uint16_t value) { return static_cast<unsigned char>((value + 128U) / 257U); }

// The name of a colour as UTF-16BE, without its terminating 0.
std::string utf16be(const std::string &ascii)
{
    std::string out;
    // A zero high byte before each char is right for ASCII alone, which is what colour_name
    // yields: "A" becomes 00 41.
    for (const char c : ascii) {
        out.push_back('\0');
        out.push_back(c);
    }
    return out;
}

// Serves the error message of decode_aco only. A space without a name here gives an empty text,
// and the message then shows just its number.
const char *colour_space_name(std::uint16_t space)
{
    switch (space) {
    case 1:
        return " (HSB)";
    case 2:
        return " (CMYK)";
    case 7:
        return " (Lab)";
    case 8:
        return " (grayscale)";
    case 9:
        return " (wide CMYK)";
    default:
        return "";
    }
}

} // namespace

// Takes bytes of any value and so cannot fail, which is why the problem parameter has no name.
bool decode_md(const std::string &bytes, MdLevels levels, std::vector<PalColour> &colours, std::string &)
{
    words_to_colours(bytes, false, levels, colours);
    return true;
}

bool decode_md_le(const std::string &bytes, MdLevels levels, std::vector<PalColour> &colours, std::string &)
{
    words_to_colours(bytes, true, levels, colours);
    return true;
}

std::string encode_md(const std::vector<PalColour> &colours, const PalNames &) { return words_of_colours(colours, false); }
std::string encode_md_le(const std::vector<PalColour> &colours, const PalNames &)
{
    return words_of_colours(colours, true);
}

bool looks_like_megpal(const std::string &bytes)
{
    // The test for empty is needed because all_of is true of no bytes at all. looks_like_rgb
    // relies on this answer to keep the two kinds of .pal apart.
    return !bytes.empty() && bytes.size() % 3 == 0 &&
           std::all_of(bytes.begin(), bytes.end(), [](char c) { return is_megpal_level(static_cast<unsigned char>(c)); });
}

bool decode_megpal(const std::string &bytes, MdLevels levels, std::vector<PalColour> &colours, std::string &problem)
{
    // All bytes are checked before the first colour is appended, so a failure leaves the vector as
    // it was. The levels come before the length, so a file wrong in both ways is reported by its
    // first bad byte.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto v = static_cast<unsigned char>(bytes[i]);
        if (!is_megpal_level(v)) {
            problem = ": byte " + std::to_string(i) + " is " + std::to_string(v) + ", not a level of this format";
            return false;
        }
    }
    if (bytes.size() % 3 != 0) {
        problem = ": " + std::to_string(bytes.size()) + " bytes, not a whole number of 3-byte entries";
        return false;
    }
    for (std::size_t i = 0; i + 2 < bytes.size(); i += 3) {
        // The check above has limited each byte to 56, so the sign of char does not matter here:
        // 56 / 8 gives 7.
        const auto component = [&](std::size_t k) { return static_cast<unsigned char>(bytes[i + k] / 8); };
        colours.push_back(pal_from_md(MdColour{component(0), component(1), component(2)}, levels));
    }
    return true;
}

// The entries of a palette file, as zelvorin writes them.
std::string encode_megpal(const std::vector<PalColour> &colours, const PalNames &)
{
    std::string out;
    // The entry is made from the components, not from the 8-bit levels, so it holds what the
    // console would show.
    for (const PalColour &c : colours) {
        unsigned char entry[3];
        md_palette_entry(c.md, entry);
        out.append(reinterpret_cast<const char *>(entry), 3);
    }
    return out;
}

bool decode_act(const std::string &bytes, MdLevels levels, std::vector<PalColour> &colours, std::string &problem)
{
    // A table of 768 bytes has no count and always gives 256 colours, unused black entries
    // included.
    std::size_t count = 256;
    if (bytes.size() == 772) {
        // The longer form has a big-endian count after the 768 bytes of entries: 00 10 there gives
        // 16 colours, and the other 240 entries are passed over. The limit of 256 keeps every read
        // below inside the entries. The last two bytes are not read.
        count = be16(bytes, 768);
        if (count == 0 || count > 256) {
            problem = ": colour count " + std::to_string(count) + " is out of 1 to 256";
            return false;
        }
    } else if (bytes.size() != 768) {
        problem = ": " + std::to_string(bytes.size()) + " bytes; a colour table has 768 or 772";
        return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char *p = at(bytes, 3 * i);
        colours.push_back(pal_from_rgb(p[0], p[1], p[2], levels));
    }
    return true;
}

std::string encode_act(const std::vector<PalColour> &colours, const PalNames &)
{
    // The table has its full size from the start, so entries without a colour stay black.
    std::string out(768, '\0');
    for (std::size_t i = 0; i < colours.size() && i < 256; ++i) {
        for (std::size_t k = 0; k < 3; ++k)
            out[3 * i + k] = static_cast<char>(colours[i].rgb[k]);
    }
    // These two words bring the file to 772 bytes, the size in which decode_act looks for a count;
    // without them 16 colours would come back as 256.
    put16(out, static_cast<std::uint16_t>(colours.size()), true);
    put16(out, 0xFFFF, true);
    return out;
}

// RIFF palette: "RIFF", size, "PAL ", then chunks; the "data" chunk holds
// a version, a count and R, G, B, flags a colour.
bool looks_like_riff(const std::string &bytes)
{
    // The size is tested first because compare throws when its start lies past the end of the
    // string.
    return bytes.size() >= 12 && bytes.compare(0, 4, "RIFF") == 0 && bytes.compare(8, 4, "PAL ") == 0;
}

bool decode_riff(const std::string &bytes, MdLevels levels, std::vector<PalColour> &colours, std::string &problem)
{
    if (!looks_like_riff(bytes)) {
        problem = at_byte(0, "not a RIFF palette (RIFF, a size, PAL )");
        return false;
    }
    const std::uint32_t riff_size = le32(bytes, 4);
    // The RIFF size counts what follows its own field, hence the 8. looks_like_riff has shown at
    // least 12 bytes, so the subtraction cannot wrap. Bytes after the stated size are allowed and
    // ignored.
    if (riff_size > bytes.size() - 8) {
        problem = at_byte(4, "a RIFF size of " + std::to_string(riff_size) + ", past the end of the file (" +
                                 std::to_string(bytes.size()) + " bytes)");
        return false;
    }
    const std::size_t end = 8 + static_cast<std::size_t>(riff_size);
    std::size_t chunk = 12;
    // Steps over other chunks until the data chunk. A RIFF size too small for any chunk never
    // enters the loop: a size of 0 puts the end at 8, before the first chunk at 12.
    while (chunk + 8 <= end && bytes.compare(chunk, 4, "data") != 0) {
        const std::size_t size = le32(bytes, chunk + 4);
        // Leaves chunk at one that is not "data", so the test after the loop reports the failure.
        // The loop condition has shown that the subtraction cannot wrap.
        if (size > end - chunk - 8)
            break;
        // RIFF pads a chunk to an even length and leaves the pad out of its size: a chunk of 5
        // bytes moves on by 8 + 5 + 1 = 14.
        chunk += 8 + size + size % 2;
    }
    // The loop ends on success and on failure alike, so both conditions are asked again here.
    if (chunk + 8 > end || bytes.compare(chunk, 4, "data") != 0) {
        problem = at_byte(12, "no data chunk within the RIFF size");
        return false;
    }
    const std::size_t data_size = le32(bytes, chunk + 4);
    // The least size of 4 covers the version and the count, which are read next.
    if (data_size > end - chunk - 8 || data_size < 4) {
        problem = at_byte(chunk + 4, "a data size of " + std::to_string(data_size) + ", but " +
                                         std::to_string(end - chunk - 8) + " bytes follow");
        return false;
    }
    const std::size_t data = chunk + 8;
    const std::uint16_t version = static_cast<std::uint16_t>(read_short_le_buf(at(bytes, data)));
    if (version != 0x0300) {
        problem = at_byte(data, "version " + std::to_string(version) + ", not 768 (0x0300)");
        return false;
    }
    const std::size_t count = read_short_le_buf(at(bytes, data + 2));
    // Sixteen colours need 4 + 64 = 68 bytes. A chunk with more than its count needs is accepted
    // and the rest ignored.
    if (4 + 4 * count > data_size) {
        problem = at_byte(data + 2, "a count of " + std::to_string(count) + " colours, but the chunk holds " +
                                        std::to_string((data_size - 4) / 4));
        return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
        // The fourth byte of an entry, its flags, is skipped.
        const unsigned char *p = at(bytes, data + 4 + 4 * i);
        colours.push_back(pal_from_rgb(p[0], p[1], p[2], levels));
    }
    return true;
}

std::string encode_riff(const std::vector<PalColour> &colours, const PalNames &)
{
    // With 16 colours the data size is 68 and the RIFF size 80: "PAL ", the chunk's 8-byte header
    // and the data. The data size is a multiple of 4, so no pad byte is ever due.
    const auto data_size = static_cast<std::uint32_t>(4 + 4 * colours.size());
    std::string out = "RIFF";
    put32(out, 4 + 8 + data_size, false);
    // The form type "PAL " and the id of the chunk that follows it, in one piece.
    out += "PAL data";
    put32(out, data_size, false);
    put16(out, 0x0300, false);
    put16(out, static_cast<std::uint16_t>(colours.size()), false);
    for (const PalColour &c : colours) {
        out.append(reinterpret_cast<const char *>(c.rgb), 3);
        out.push_back('\0');
    }
    return out;
}

// Raw red, green, blue triples; a .pal of whole 16-colour palettes that is
// not a palette file of zelvorin's.
bool looks_like_rgb(const std::string &bytes)
{
    // 48 bytes are 16 colours of 3 bytes. Raw triples made up only of the values 0, 8 to 56 count
    // as the other format.
    return !bytes.empty() && bytes.size() % 48 == 0 && !looks_like_megpal(bytes);
}

bool decode_rgb(const std::string &bytes, MdLevels levels, std::vector<PalColour> &colours, std::string &problem)
{
    // The decoder is laxer than looks_like_rgb: any whole number of triples will do, none
    // included. The offset reported is the start of the cut entry, so 50 bytes give byte 48.
    if (bytes.size() % 3 != 0) {
        problem = at_byte(bytes.size() / 3 * 3, "a cut entry: " + std::to_string(bytes.size()) +
                                                    " bytes are no whole number of red, green, blue triples");
        return false;
    }
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const unsigned char *p = at(bytes, i);
        colours.push_back(pal_from_rgb(p[0], p[1], p[2], levels));
    }
    return true;
}

std::string encode_rgb(const std::vector<PalColour> &colours, const PalNames &)
{
    std::string out;
    for (const PalColour &c : colours)
        out.append(reinterpret_cast<const char *>(c.rgb), 3);
    return out;
}

// Photoshop swatches: a section of version 1 (count, then a colour space
// and four 16-bit values a colour), then the same of version 2 with a name
// after each colour; all big-endian.
bool decode_aco(const std::string &bytes, MdLevels levels, std::vector<PalColour> &colours, std::string &problem)
{
    if (bytes.size() < 4) {
        problem = at_byte(bytes.size(), "the file ends inside the header");
        return false;
    }
    // Only the section at the start is read. The version 2 section that encode_aco adds repeats
    // the same colours, so reading on would double them.
    const std::uint16_t version = be16(bytes, 0);
    if (version != 1 && version != 2) {
        problem = at_byte(0, "version " + std::to_string(version) + "; swatches are version 1 or 2");
        return false;
    }
    const std::size_t count = be16(bytes, 2);
    std::size_t offset = 4;
    for (std::size_t i = 0; i < count; ++i) {
        // The offset never passes the end of the file, as each step forward is checked first; that
        // keeps this subtraction from wrapping.
        if (bytes.size() - offset < 10) {
            problem = at_byte(offset, "the file ends at colour " + std::to_string(i) + " of " + std::to_string(count));
            return false;
        }
        const std::uint16_t space = be16(bytes, offset);
        if (space != 0) {
            problem = at_byte(offset, "colour space " + std::to_string(space) + colour_space_name(space) +
                                          ", not RGB (0)");
            return false;
        }
        // The fourth value, at offset + 8, has no use for RGB and is not read.
        colours.push_back(pal_from_rgb(narrow(be16(bytes, offset + 2)), narrow(be16(bytes, offset + 4)),
                                       narrow(be16(bytes, offset + 6)), levels));
        offset += 10;
        if (version == 2) {
            if (bytes.size() - offset < 4) {
                problem = at_byte(offset, "the file ends before the name of colour " + std::to_string(i));
                return false;
            }
            const std::uint32_t length = be32(bytes, offset);
            // The length counts 16-bit characters. Halving the bytes left, rather than doubling
            // the length, avoids a 32-bit overflow: 0x80000000 doubled would wrap to 0 and pass.
            if (length > (bytes.size() - offset - 4) / 2) {
                problem = at_byte(offset, "a name of " + std::to_string(length) + " characters, past the end of the file");
                return false;
            }
            offset += 4 + 2 * static_cast<std::size_t>(length);
        }
    }
    return true;
}

std::string encode_aco(const std::vector<PalColour> &colours, const PalNames &names)
{
    std::string out;
    // Both sections hold all the colours, the plain one first; only the second adds names.
    for (const std::uint16_t version : {std::uint16_t{1}, std::uint16_t{2}}) {
        put16(out, version, true);
        put16(out, static_cast<std::uint16_t>(colours.size()), true);
        for (std::size_t i = 0; i < colours.size(); ++i) {
            put16(out, 0, true);
            for (const unsigned char value : colours[i].rgb)
                put16(out, wide(value), true);
            put16(out, 0, true);
            if (version == 2) {
                const std::string name = colour_name(i, names);
                // The length includes the terminating 0 written below: "palette 00 colour 0" has
                // 19 characters and is stored as 20.
                put32(out, static_cast<std::uint32_t>(name.size() + 1), true);
                out += utf16be(name);
                put16(out, 0, true);
            }
        }
    }
    return out;
}

// Adobe swatch exchange: "ASEF", version 1.0, a block count, then blocks of
// a type, a length and their data; a colour block holds a UTF-16BE name, a
// model and its components as big-endian floats.
bool decode_ase(const std::string &bytes, MdLevels levels, std::vector<PalColour> &colours, std::string &problem)
{
    if (bytes.size() < 12 || bytes.compare(0, 4, "ASEF") != 0) {
        problem = at_byte(0, "not a swatch exchange file (ASEF and a version)");
        return false;
    }
    // Only the major version decides; the minor one is read just for the message.
    if (be16(bytes, 4) != 1) {
        problem = at_byte(4, "version " + std::to_string(be16(bytes, 4)) + "." + std::to_string(be16(bytes, 6)) +
                                 ", not 1.0");
        return false;
    }
    const std::uint32_t blocks = be32(bytes, 8);
    std::size_t offset = 12;
    for (std::uint32_t b = 0; b < blocks; ++b) {
        if (bytes.size() - offset < 6) {
            problem = at_byte(offset, "the file ends at block " + std::to_string(b) + " of " + std::to_string(blocks));
            return false;
        }
        const std::uint16_t type = be16(bytes, offset);
        const std::uint32_t length = be32(bytes, offset + 2);
        const std::size_t data = offset + 6;
        // Checked before the offset moves, so the offset stays within the file and the subtraction
        // at the top of the loop cannot wrap.
        if (length > bytes.size() - data) {
            problem = at_byte(offset + 2, "a block of " + std::to_string(length) + " bytes, past the end of the file");
            return false;
        }
        // Set before the type is looked at, so that skipping a block lands on the next one. From
        // here on the offset is also the end of the current block, the limit for its components.
        offset = data + length;
        if (type != 0x0001)
            continue;  // a group's start or end
        // The block must hold the name's length field, the name at 2 bytes a character and the
        // 4-byte model. The test for 2 comes first because the name length is itself read from the
        // block. A name of 20 needs 2 + 40 + 4 = 46.
        if (length < 2 || 2 + 2 * static_cast<std::size_t>(be16(bytes, data)) + 4 > length) {
            problem = at_byte(data, "a colour block too short for its name and model");
            return false;
        }
        const std::size_t model = data + 2 + 2 * static_cast<std::size_t>(be16(bytes, data));
        if (bytes.compare(model, 4, "RGB ") != 0) {
            problem = at_byte(model, "colour model " + pal_quote(bytes.substr(model, 4)) + ", not RGB");
            return false;
        }
        // Three floats of 4 bytes. The colour type that may follow them is neither needed nor
        // read.
        if (model + 4 + 12 > offset) {
            problem = at_byte(model + 4, "a colour block cut inside its components");
            return false;
        }
        unsigned char rgb[3];
        for (std::size_t k = 0; k < 3; ++k) {
            const std::uint32_t raw = be32(bytes, model + 4 + 4 * k);
            float value = 0;
            // Copies the bit pattern rather than converting the number: 0x3F800000 becomes 1.0,
            // where a conversion would give 1065353216.
            std::memcpy(&value, &raw, sizeof value);
            // Written as a negation so that NaN, for which both comparisons are false, is refused
            // too.
            if (!(value >= 0.0F && value <= 1.0F)) {
                problem = at_byte(model + 4 + 4 * k, "a component of " + std::to_string(value) + ", out of 0 to 1");
                return false;
            }
            // Rounds, since a level divided by 255 and multiplied again may come out just under
            // the whole number, which a plain cast would lower by one.
            rgb[k] = static_cast<unsigned char>(std::lround(value * 255.0F));
        }
        colours.push_back(pal_from_rgb(rgb[0], rgb[1], rgb[2], levels));
    }
    return true;
}

std::string encode_ase(const std::vector<PalColour> &colours, const PalNames &names)
{
    std::string out = "ASEF";
    put16(out, 1, true);
    put16(out, 0, true);
    put32(out, static_cast<std::uint32_t>(colours.size()), true);
    for (std::size_t i = 0; i < colours.size(); ++i) {
        const std::string name = colour_name(i, names);
        // The block is built on its own because its length is written before it. For a name of 19
        // characters that is 2 + 38 + 2 + 4 + 12 + 2 = 60 bytes.
        std::string block;
        put16(block, static_cast<std::uint16_t>(name.size() + 1), true);
        block += utf16be(name);
        put16(block, 0, true);
        block += "RGB ";
        for (const unsigned char value : colours[i].rgb) {
            const float component = static_cast<float>(value) / 255.0F;
            std::uint32_t raw = 0;
            std::memcpy(&raw, &component, sizeof raw);
            put32(block, raw, true);
        }
        put16(block, 2, true);  // a normal colour, neither global nor spot
        put16(out, 0x0001, true);
        put32(out, static_cast<std::uint32_t>(block.size()), true);
        out += block;
    }
    return out;
}

namespace {

// Aseprite's sprite: a 128-byte header, then frames of chunks, all low byte first.
constexpr std::size_t ASEPRITE_HEADER = 128;
// Stored low byte first, so a sprite has the bytes E0 A5 at offset 4.
constexpr std::uint16_t ASEPRITE_MAGIC = 0xA5E0, ASEPRITE_FRAME_MAGIC = 0xF1FA;
// The decoder looks for the palette chunk alone; the encoder writes one chunk of each kind.
constexpr std::uint16_t ASEPRITE_LAYER = 0x2004, ASEPRITE_CEL = 0x2005, ASEPRITE_PALETTE = 0x2019;

std::uint16_t le16(const std::string &bytes, std::size_t offset)
{
    return static_cast<std::uint16_t>(at(bytes, offset)[0] | at(bytes, offset)[1] << 8);
}

void put_chunk(std::string &frame, std::uint16_t type, const std::string &data)
{
    // The size covers the 6 bytes of size and type as well: 10 bytes of data are stored as 16.
    put32(frame, static_cast<std::uint32_t>(6 + data.size()), false);
    put16(frame, type, false);
    frame += data;
}

// A 16-bit byte length and the text, with no terminating 0, unlike the names in the swatch
// formats.
void put_string(std::string &out, const std::string &text)
{
    put16(out, static_cast<std::uint16_t>(text.size()), false);
    out += text;
}

} // namespace

bool decode_aseprite(const std::string &bytes, MdLevels levels, std::vector<PalColour> &colours, std::string &problem)
{
    if (bytes.size() < ASEPRITE_HEADER || le16(bytes, 4) != ASEPRITE_MAGIC) {
        problem = at_byte(4, "not an Aseprite sprite (its magic number A5E0)");
        return false;
    }
    // The first frame's palette chunk; a sprite has one from its first frame on.
    const std::size_t frame = ASEPRITE_HEADER;
    // The size test guards the read of the frame's magic number, 4 bytes into its 16-byte header.
    if (le16(bytes, 6) == 0 || bytes.size() < frame + 16 || le16(bytes, frame + 4) != ASEPRITE_FRAME_MAGIC) {
        problem = at_byte(frame, "no frame");
        return false;
    }
    // A frame that claims more than the file holds is cut to the file's end, so the walk below
    // stays inside the bytes.
    const std::size_t frame_end = std::min<std::size_t>(bytes.size(), frame + le32(bytes, frame));
    for (std::size_t chunk = frame + 16; chunk + 6 <= frame_end;) {
        const std::size_t size = le32(bytes, chunk);
        // A size under 6 does not even cover the chunk's own header, and a size of 0 would keep
        // the loop at the same chunk for ever.
        if (size < 6 || size > frame_end - chunk) {
            problem = at_byte(chunk, "a chunk of " + std::to_string(size) + " bytes, past its frame");
            return false;
        }
        // The 26 bytes are the chunk's header and the fixed fields before the first entry. A
        // shorter palette chunk is passed over like any other chunk.
        if (le16(bytes, chunk + 4) == ASEPRITE_PALETTE && size >= 26) {
            const std::uint32_t first = le32(bytes, chunk + 10), last = le32(bytes, chunk + 14);
            std::size_t entry = chunk + 26;
            // Colours are appended in file order and first is not kept as a position: a palette of
            // 4 to 7 gives colours 0 to 3. Where last is 0xFFFFFFFF the comparison with i is
            // always true, and the check on the entry's end stops the loop instead.
            for (std::uint32_t i = first; i <= last && last >= first; ++i) {
                if (entry + 6 > chunk + size) {
                    problem = at_byte(entry, "the palette ends before colour " + std::to_string(i));
                    return false;
                }
                colours.push_back(pal_from_rgb(at(bytes, entry)[2], at(bytes, entry)[3], at(bytes, entry)[4], levels));
                // The flags are read before entry moves off them. Their lowest bit says that a
                // name follows the 6 fixed bytes.
                const bool named = (le16(bytes, entry) & 1U) != 0;
                entry += 6;
                // A length field that would start past the chunk counts as 0, so it is not read;
                // the next colour, if one is due, then fails the check above.
                if (named)
                    entry += 2 + (entry + 2 <= chunk + size ? le16(bytes, entry) : 0U);
            }
            return true;
        }
        chunk += size;
    }
    problem = at_byte(frame, "no palette chunk in the first frame");
    return false;
}

std::string encode_aseprite(const std::vector<PalColour> &colours, const PalNames &names)
{
    // One frame: a background layer whose cel shows each colour as a pixel,
    // sixteen a row, and the palette.
    const auto count = static_cast<std::uint16_t>(colours.size());
    // Rounds up to whole rows: 17 colours take 2 rows, none take 0.
    const auto rows = static_cast<std::uint16_t>((colours.size() + 15) / 16);
    std::string layer;
    put16(layer, 1 | 2 | 8, false);  // visible, editable, the background
    put16(layer, 0, false);          // an image layer
    put16(layer, 0, false);
    put16(layer, 16, false);
    put16(layer, rows, false);
    put16(layer, 0, false);          // blend normally
    layer += std::string{static_cast<char>(255), 0, 0, 0};
    put_string(layer, "Palette");
    std::string cel;
    put16(cel, 0, false);            // the layer
    put32(cel, 0, false);            // at 0, 0
    cel += static_cast<char>(255);
    put16(cel, 0, false);            // raw pixels
    cel += std::string(7, '\0');     // z-index, and room for more
    put16(cel, 16, false);
    put16(cel, rows, false);
    // The pixel of each colour is its own index. The end of a last row that is not full shows
    // colour 0: 20 colours make 32 pixels, 12 of them filler.
    for (std::size_t i = 0; i < std::size_t{16} * rows; ++i)
        cel += static_cast<char>(i < colours.size() ? i : 0);
    std::string palette;
    put32(palette, count, false);
    put32(palette, 0, false);
    // The index of the last colour. An empty palette writes 0, where 0 - 1 would wrap to
    // 0xFFFFFFFF.
    put32(palette, count == 0 ? 0 : count - 1U, false);
    palette += std::string(8, '\0');
    for (std::size_t i = 0; i < colours.size(); ++i) {
        put16(palette, 1, false);    // named
        palette += std::string{static_cast<char>(colours[i].rgb[0]), static_cast<char>(colours[i].rgb[1]),
                               static_cast<char>(colours[i].rgb[2]), static_cast<char>(255)};
        put_string(palette, colour_name(i, names));
    }
    // The chunks are joined first, because the frame begins with its size, and the frame comes
    // before the file header for the same reason.
    std::string chunks;
    put_chunk(chunks, ASEPRITE_LAYER, layer);
    put_chunk(chunks, ASEPRITE_CEL, cel);
    put_chunk(chunks, ASEPRITE_PALETTE, palette);
    std::string frame;
    put32(frame, static_cast<std::uint32_t>(16 + chunks.size()), false);
    put16(frame, ASEPRITE_FRAME_MAGIC, false);
    // The number of chunks, which must match the put_chunk calls above; it is written again below
    // as 32 bits.
    put16(frame, 3, false);
    put16(frame, 100, false);        // milliseconds
    frame += std::string(2, '\0');
    put32(frame, 3, false);
    frame += chunks;
    std::string out;
    put32(out, static_cast<std::uint32_t>(ASEPRITE_HEADER + frame.size()), false);
    put16(out, ASEPRITE_MAGIC, false);
    put16(out, 1, false);            // frames
    put16(out, 16, false);
    put16(out, rows, false);
    put16(out, 8, false);            // indexed
    put32(out, 1, false);            // the layer's opacity is given
    put16(out, 100, false);
    put32(out, 0, false);
    put32(out, 0, false);
    out += std::string(4, '\0');     // index 0 transparent, where a layer is not the background
    put16(out, count, false);
    out += std::string{1, 1};         // square pixels
    put32(out, 0, false);            // the grid at 0, 0
    put16(out, 16, false);
    put16(out, 16, false);
    // The fields above take 44 bytes, so this fills the header up to 128, where the frame must
    // start. A field added or dropped above has to be made up for here.
    out += std::string(84, '\0');
    return out + frame;
}

// Counts from 0, where at_line counts from 1. The leading colon lets the text follow the name of
// the input directly.
std::string at_byte(std::size_t offset, const std::string &what) { return ": byte " + std::to_string(offset) + ": " + what; }

} // namespace palrows
