// palfit: turns a picture into console-ready art: an indexed PNG whose
// 8 x 8 tiles each use one palette of 16, with the least colour error.
#ifndef PALFIT_H
#define PALFIT_H

// The whole command line of palfit; returns the exit status.
int palfit_main(int argc, char **argv);

#endif
