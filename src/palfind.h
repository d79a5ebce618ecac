// palfind: finds a game's palettes in its ROM, comparing the colour bits of
// each word only, so that words with their unused bits set still match.
#ifndef PALFIND_H
#define PALFIND_H

// The whole command line of palfind; returns the exit status.
int palfind_main(int argc, char **argv);

#endif
