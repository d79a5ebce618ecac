// Mega Drive palette decoder: the tool's own module.
#ifndef ZELVORIN_H
#define ZELVORIN_H

#include <cstdio>

#include "mdcolour.h"

// The largest number of palettes taken from one input.
constexpr int MAX_ITEMS = 128;

// Decodes nColors colour words from palfp into palette (3 bytes an entry:
// red, green, blue, each 0 to 56). Returns 0 when every word was read whole,
// 2 otherwise; then only the words read whole are kept and every other entry
// is black.
int read_palette_megadrv(unsigned char *palette, std::FILE *palfp, unsigned int nColors);

// The whole command-line run of `zelvorin <filename>`: messages go to out,
// palette files to the current directory. The input is decoded whole before
// the first file is written. When out cannot take every message, one line on
// standard error says why and the status is 1. Returns the exit status.
int zelvorin_main(int argc, const char *const *argv, std::FILE *out);

#endif
