// Perceived colour difference: sRGB (D65) to CIE L*a*b*, and CIEDE2000.
#ifndef COLOUR_DIFFERENCE_H
#define COLOUR_DIFFERENCE_H

struct Lab {
    double l, a, b;
};

Lab lab_of_srgb(unsigned char red, unsigned char green, unsigned char blue);

// CIEDE2000 with the parametric factors kL = kC = kH = 1.
double ciede2000(const Lab &x, const Lab &y);

// A colour prepared for many differences: CIEDE2000 with each colour's hue
// taken at its own chroma rather than the pair's mean, and the terms of the
// mean hue looked up by tenths of a degree; within a few hundredths of the
// formula at a fraction of its cost, for choosing palettes.
struct LabPoint {
    Lab lab;
    double chroma;
    double hue;  // degrees
};
LabPoint lab_point(const Lab &lab);
double ciede2000_near(const LabPoint &x, const LabPoint &y);
// ciede2000_near where it is at most `limit`; else a value past `limit`,
// found sooner, for the searches that want only the nearest.
double ciede2000_near_below(const LabPoint &x, const LabPoint &y, double limit);

#endif
