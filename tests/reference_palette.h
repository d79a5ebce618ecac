// An independent statement of the colour word, for checking the decoder:
// the word, high byte first, is ----bbb- ggg-rrr-; each 3-bit component is
// scaled by 8. Shared by the tests and the fuzz harnesses.
#ifndef REFERENCE_PALETTE_H
#define REFERENCE_PALETTE_H

#include <cstddef>

// Red, green and blue of the word made of byte0 and byte1.
inline void reference_entry(unsigned char byte0, unsigned char byte1, unsigned char *entry)
{
    const unsigned word = static_cast<unsigned>(byte0 << 8 | byte1);
    entry[0] = static_cast<unsigned char>(((word >> 1) % 8) * 8);
    entry[1] = static_cast<unsigned char>(((word >> 5) % 8) * 8);
    entry[2] = static_cast<unsigned char>(((word >> 9) % 8) * 8);
}

// A 16-colour palette from the 32 bytes at words, of which only `available`
// are there: whole words are decoded, the rest is black.
inline void reference_palette(const unsigned char *words, std::size_t available, unsigned char *palette)
{
    for (std::size_t i = 0; i < 16; ++i) {
        unsigned char *entry = palette + 3 * i;
        if (i < available / 2) {
            reference_entry(words[2 * i], words[2 * i + 1], entry);
        } else {
            entry[0] = entry[1] = entry[2] = 0;
        }
    }
}

#endif
