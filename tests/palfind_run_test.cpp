// palfind end to end on the questions a user asks of its output: which of
// a file's palettes a game stores as one block, and what it says when the
// arguments come in the wrong order.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

std::string palfind_binary() { return PALFIND_BINARY; }

void write_text(const std::string &path, const std::string &text) { write_bytes(path, Bytes(text.begin(), text.end())); }

// `count` colour words, high byte first, none black and none repeated in a row.
std::string palette_words(unsigned seed, std::size_t count = 16)
{
    std::mt19937 random(seed);
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned w = (random() & 0x0EEEU) | 0x0002U;
        text += std::string{static_cast<char>(w >> 8), static_cast<char>(w & 0xFF)};
    }
    return text;
}

// Four palettes stored one after another (the last of eight colours) are
// one block, listed before the single hits; a stray copy of one and a
// palette stored right after the block out of its order are no part of it.
TEST(PalfindBlocks, PalettesStoredOneAfterAnotherAreOneBlock)
{
    const ScratchDir dir;
    const std::string p0 = palette_words(1), p1 = palette_words(2), p2 = palette_words(3), p3 = palette_words(4, 8);
    write_text(dir.file("pals.bin"), p0 + p1 + p2 + p3);
    std::string rom = random_bytes(0x20000, 5);
    rom.replace(0x0100D8, 112, p0 + p1 + p2 + p3);
    rom.replace(0x0100D8 + 112, 32, p0);  // palette 00 again, after palette 03: not its order
    rom.replace(0x019000, 32, p1);        // a stray copy
    write_text(dir.file("rom.bin"), rom);

    RunResult r = run_program(palfind_binary(), {"rom.bin", "pals.bin"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "pals.bin palettes 00-03: 0x0100D8, one block of 56 colours\n"
                     "pals.bin palette 00: 0x0100D8 colours 0-15\n"
                     "pals.bin palette 00: 0x010148 colours 0-15\n"
                     "pals.bin palette 01: 0x0100F8 colours 0-15\n"
                     "pals.bin palette 01: 0x019000 colours 0-15\n"
                     "pals.bin palette 02: 0x010118 colours 0-15\n"
                     "pals.bin palette 03: 0x010138 colours 0-7\n");

    r = run_program(palfind_binary(), {"--tsv", "rom.bin", "pals.bin"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "pals.bin\t0\t0\t16\t0x0100D8\t0x0100D8\t0\t0x0100D8\n"
                     "pals.bin\t0\t0\t16\t0x010148\t0x010148\t0\t-\n"
                     "pals.bin\t1\t0\t16\t0x0100F8\t0x0100F8\t0\t0x0100D8\n"
                     "pals.bin\t1\t0\t16\t0x019000\t0x019000\t0\t-\n"
                     "pals.bin\t2\t0\t16\t0x010118\t0x010118\t0\t0x0100D8\n"
                     "pals.bin\t3\t0\t8\t0x010138\t0x010138\t0\t0x0100D8\n");

    // Two copies of the first two palettes, each a block; a palette missing
    // from the ROM ends none, and the file's order is what counts.
    rom = random_bytes(0x20000, 6);
    rom.replace(0x4000, 64, p0 + p1);
    rom.replace(0x8000, 64, p0 + p1);
    rom.replace(0xC000, 64, p2 + p1);
    write_text(dir.file("rom.bin"), rom);
    write_text(dir.file("more.bin"), p0 + p1 + palette_words(9));
    r = run_program(palfind_binary(), {"rom.bin", "more.bin"}, dir.path());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "more.bin palettes 00-01: 0x004000, one block of 32 colours\n"
                     "more.bin palettes 00-01: 0x008000, one block of 32 colours\n"
                     "more.bin palette 00: 0x004000 colours 0-15\n"
                     "more.bin palette 00: 0x008000 colours 0-15\n"
                     "more.bin palette 01: 0x004020 colours 0-15\n"
                     "more.bin palette 01: 0x008020 colours 0-15\n"
                     "more.bin palette 01: 0x00C020 colours 0-15\n"
                     "more.bin palette 02: not found\n");

    // A palette not searched between two ends the block: palette 02 stored
    // right after palette 00 is not the file's order.
    write_text(dir.file("plain.bin"), p0 + std::string(32, '\0') + p2);
    rom.replace(0x10000, 64, p0 + p2);
    write_text(dir.file("rom.bin"), rom);
    r = run_program(palfind_binary(), {"rom.bin", "plain.bin"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "plain.bin palette 01: too plain to search (1 colour); --all searches it\n");
    EXPECT_EQ(r.out, "plain.bin palette 00: 0x004000 colours 0-15\n"
                     "plain.bin palette 00: 0x008000 colours 0-15\n"
                     "plain.bin palette 00: 0x010000 colours 0-15\n"
                     "plain.bin palette 02: 0x00C000 colours 0-15\n"
                     "plain.bin palette 02: 0x010020 colours 0-15\n");
}

} // namespace
