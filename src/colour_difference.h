// Perceived colour difference: sRGB (D65) to CIE L*a*b*, and CIEDE2000.
#ifndef COLOUR_DIFFERENCE_H
#define COLOUR_DIFFERENCE_H

struct Lab {
    double l, a, b;
};

Lab lab_of_srgb(unsigned char red, unsigned char green, unsigned char blue);

// CIEDE2000 with the parametric factors kL = kC = kH = 1.
double ciede2000(const Lab &x, const Lab &y);

#endif
