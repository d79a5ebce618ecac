// The .aseprite that palconv writes, read by a reader written here from
// Aseprite's published file format (little-endian; a 128-byte header, then
// frames of chunks): one frame, a background layer, a cel of one pixel a
// colour, and a palette chunk of the colours, named. And the note on .ase,
// which Aseprite does not open.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// Converts a small .hex palette with palconv and takes the resulting .aseprite apart with a reader
// kept separate from the program's own code. The u8, u16 and u32 helpers fetch little-endian
// numbers, read_sprite walks the frames and sorts the chunks by type, and the first test checks
// the palette, layer and cel chunks field by field before converting the file back. The second
// test fixes the wording of the note given for .ase.
std::string text_of(const std::string &path)
{
    const Bytes b = read_bytes(path);
    return std::string(b.begin(), b.end());
}
void write_text(const std::string &path, const std::string &text) { write_bytes(path, Bytes(text.begin(), text.end())); }

// at() throws past the end, so a file that is too short fails the test instead of being read out
// of bounds. The cast keeps bytes from 0x80 up positive.
unsigned u8(const std::string &s, std::size_t at) { return static_cast<unsigned char>(s.at(at)); }
// The shift binds tighter than the or: the bytes E0 A5 give 0xA5E0.
unsigned u16(const std::string &s, std::size_t at) { return u8(s, at) | u8(s, at + 1) << 8; }
std::uint32_t u32(const std::string &s, std::size_t at) { return u16(s, at) | static_cast<std::uint32_t>(u16(s, at + 2)) << 16; }

// Chunks of one type stay in file order, and their data starts after the chunk's own size and
// type.
struct Sprite {
    unsigned width = 0, height = 0, depth = 0, colours = 0, frames = 0;
    std::map<unsigned, std::vector<std::string>> chunks;  // by type, their data
};

// Mismatches are reported with EXPECT because the ASSERT macros return without a value, which a
// function returning a Sprite cannot do.
Sprite read_sprite(const std::string &file)
{
    Sprite sprite;
    EXPECT_EQ(u32(file, 0), file.size());
    EXPECT_EQ(u16(file, 4), 0xA5E0U);
    sprite.frames = u16(file, 6);
    sprite.width = u16(file, 8);
    sprite.height = u16(file, 10);
    sprite.depth = u16(file, 12);
    sprite.colours = u16(file, 32);
    std::size_t frame = 128;
    for (unsigned f = 0; f < sprite.frames; ++f) {
        const std::uint32_t size = u32(file, frame);
        EXPECT_EQ(u16(file, frame + 4), 0xF1FAU);
        // The frame header has an old 16-bit chunk count and a newer 32-bit one, which counts when
        // it is not zero.
        const std::uint32_t chunks = u32(file, frame + 12) != 0 ? u32(file, frame + 12) : u16(file, frame + 6);
        std::size_t chunk = frame + 16;
        for (std::uint32_t c = 0; c < chunks; ++c) {
            const std::uint32_t chunk_size = u32(file, chunk);
            // A chunk's size includes its 6-byte head, four bytes of size and two of type, so a
            // size of 26 leaves 20 bytes of data.
            sprite.chunks[u16(file, chunk + 4)].push_back(file.substr(chunk + 6, chunk_size - 6));
            chunk += chunk_size;
        }
        // The chunks must fill the frame exactly, or a size or the count is wrong.
        EXPECT_EQ(chunk, frame + size);
        frame += size;
    }
    EXPECT_EQ(frame, file.size());
    return sprite;
}

TEST(Aseprite, OneFrameWithThePaletteAndAPixelAColour)
{
    ScratchDir dir;
    // 20 colours: a palette and a part, on the console's levels.
    write_text(dir.file("in.hex"), "000000\n343434\nff0000\n00ff00\n0000ff\nffffff\n575757\n747474\n909090\nacacac\n"
                                   "cecece\n343400\n570000\n007400\n000090\nac00ac\nce00ce\n00cece\n903434\n575700\n");
    const RunResult r = run_program(PALCONV_BINARY, {"in.hex", "out.aseprite"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string file = text_of(dir.file("out.aseprite"));
    const Sprite sprite = read_sprite(file);
    EXPECT_EQ(sprite.frames, 1U);
    EXPECT_EQ(sprite.width, 16U);
    // 20 colours at 16 pixels a row need two rows.
    EXPECT_EQ(sprite.height, 2U);
    EXPECT_EQ(sprite.depth, 8U);
    EXPECT_EQ(sprite.colours, 20U);

    // On a map count() tells only whether the type is present; it guards the at() calls that
    // follow.
    ASSERT_EQ(sprite.chunks.count(0x2019), 1U);
    const std::string &palette = sprite.chunks.at(0x2019).at(0);
    EXPECT_EQ(u32(palette, 0), 20U);
    EXPECT_EQ(u32(palette, 4), 0U);
    EXPECT_EQ(u32(palette, 8), 19U);
    const std::string hex = text_of(dir.file("in.hex"));
    // The entries start after three 32-bit numbers (size, first and last index) and 8 reserved
    // bytes.
    std::size_t entry = 20;
    for (unsigned i = 0; i < 20; ++i) {
        const unsigned flags = u16(palette, entry);
        char rgb[8];
        std::snprintf(rgb, sizeof rgb, "%02x%02x%02x", u8(palette, entry + 2), u8(palette, entry + 3), u8(palette, entry + 4));
        // Each line of the input is six digits and a newline, so colour i starts at 7 * i.
        EXPECT_EQ(rgb, hex.substr(7 * i, 6)) << "colour " << i;
        EXPECT_EQ(u8(palette, entry + 5), 255U);
        entry += 6;
        // Bit 0 of the flags says that a name follows the 6 fixed bytes, as a 16-bit length and
        // its characters. Colour 19 is named "palette 01 colour 3".
        if ((flags & 1U) != 0) {
            const unsigned length = u16(palette, entry);
            EXPECT_EQ(palette.substr(entry + 2, length), "palette " + std::string(i < 16 ? "00" : "01") + " colour " +
                                                             "0123456789ABCDEF"[i % 16]);
            entry += 2 + length;
        }
    }
    // Ending exactly at the chunk's end shows that no entry was missed or left over.
    EXPECT_EQ(entry, palette.size());

    ASSERT_EQ(sprite.chunks.count(0x2004), 1U);
    const std::string &layer = sprite.chunks.at(0x2004).at(0);
    EXPECT_EQ(u16(layer, 0) & 8U, 8U) << "a background layer";
    EXPECT_EQ(u16(layer, 2), 0U) << "an image layer";
    ASSERT_EQ(sprite.chunks.count(0x2005), 1U);
    const std::string &cel = sprite.chunks.at(0x2005).at(0);
    EXPECT_EQ(u16(cel, 0), 0U);
    EXPECT_EQ(u16(cel, 7), 0U) << "raw pixels";
    EXPECT_EQ(u16(cel, 16), 16U);
    EXPECT_EQ(u16(cel, 18), 2U);
    // 20 bytes of cel fields and 16 x 2 one-byte pixels. The loop checks the first 20 pixels, each
    // holding its own index; the 12 after them are not compared.
    ASSERT_EQ(cel.size(), 20U + 32U);
    for (unsigned i = 0; i < 20; ++i)
        EXPECT_EQ(u8(cel, 20 + i), i);

    // Read back, the same colours.
    const RunResult back = run_program(PALCONV_BINARY, {"out.aseprite", "back.hex"}, dir.path());
    ASSERT_EQ(back.status, 0) << back.err;
    // The input is already on the console's levels, so the round trip must return the same text.
    EXPECT_EQ(text_of(dir.file("back.hex")), hex);
}

TEST(Aseprite, WritingAseSaysWhatAsepriteOpens)
{
    ScratchDir dir;
    write_text(dir.file("in.hex"), "000000\nffffff\n");
    const RunResult r = run_program(PALCONV_BINARY, {"in.hex", "out.ase"}, dir.path());
    EXPECT_EQ(r.status, 0);
    // The status stays 0, so this is a note beside a finished conversion and not an error.
    EXPECT_EQ(r.err, "palconv: out.ase: Adobe swatch exchange, which Aseprite does not open; Aseprite opens "
                     ".aseprite, .gpl, JASC .pal and .hex (not .ase)\n");
    const RunResult help = run_program(PALCONV_BINARY, {"--help"}, dir.path());
    EXPECT_NE(help.out.find("\n  Aseprite        .aseprite, .gpl, JASC .pal and .hex (not .ase)\n"), std::string::npos)
        << help.out;
}

} // namespace
