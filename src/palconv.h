// palconv: converts palettes between Mega Drive colour words, this tool's
// palette files and the palette formats that editors import.
#ifndef PALCONV_H
#define PALCONV_H

#include "palformats.h"

// The whole command line of palconv; returns the exit status.
int palconv_main(int argc, char **argv);

#endif
