// The scorer of palfit's pictures, written from the published definitions
// and kept apart from the program's own: sRGB (IEC 61966-2-1, D65) to CIE
// L*a*b*, and CIEDE2000 (CIE 142-2001) as Sharma, Wu and Dalal set it out.
#ifndef CIEDE2000_SCORER_H
#define CIEDE2000_SCORER_H

#include <cmath>

namespace scorer {

struct Lab {
    double l, a, b;
};

// v runs from 0 to 255. The branches part between 10, which gives 0.0392 and is divided by 12.92,
// and 11, which gives 0.0431 and takes the power.
inline double to_linear(int v)
{
    const double c = v / 255.0;
    return c > 0.04045 ? std::pow((c + 0.055) / 1.055, 2.4) : c / 12.92;
}

inline Lab lab_of(int red, int green, int blue)
{
    const double r = to_linear(red), g = to_linear(green), b = to_linear(blue);
    // The sRGB primaries in XYZ, relative to the D65 white.
    const double x = (0.4124 * r + 0.3576 * g + 0.1805 * b) / 0.9505;
    // Each divisor is the sum of its row's coefficients, so 255, 255, 255 gives 1 for x, y and z,
    // hence l of 100 with a and b of 0, up to rounding.
    const double y = (0.2126 * r + 0.7152 * g + 0.0722 * b) / 1.0000;
    const double z = (0.0193 * r + 0.1192 * g + 0.9505 * b) / 1.0890;
    const auto f = [](double t) { return t > 216.0 / 24389.0 ? std::cbrt(t) : (24389.0 / 27.0 * t + 16) / 116; };
    return Lab{116 * f(y) - 16, 500 * (f(x) - f(y)), 200 * (f(y) - f(z))};
}

inline double ciede2000(const Lab &one, const Lab &two)
{
    const double pi = std::acos(-1.0), rad = pi / 180;
    const double cab = (std::hypot(one.a, one.b) + std::hypot(two.a, two.b)) / 2;
    const double g = 0.5 * (1 - std::sqrt(std::pow(cab, 7) / (std::pow(cab, 7) + std::pow(25.0, 7))));
    const double ap1 = one.a * (1 + g), ap2 = two.a * (1 + g);
    const double cp1 = std::hypot(ap1, one.b), cp2 = std::hypot(ap2, two.b);
    // Degrees from 0 to 360; a neutral colour has no hue and gets 0.
    const auto hue = [pi](double b, double a) {
        if (b == 0 && a == 0)
            return 0.0;
        const double h = std::atan2(b, a) * 180 / pi;
        return h < 0 ? h + 360 : h;
    };
    const double hp1 = hue(one.b, ap1), hp2 = hue(two.b, ap2);
    const double dlp = two.l - one.l, dcp = cp2 - cp1;
    double dhp = 0;
    if (cp1 * cp2 != 0) {
        // Takes the shorter way round the circle: from 350 to 10 the difference of -340 becomes
        // 20.
        dhp = hp2 - hp1;
        if (dhp > 180)
            dhp -= 360;
        if (dhp < -180)
            dhp += 360;
    }
    // Keeps the sign of dhp, which matters because the rt term below multiplies it by the signed
    // dcp.
    const double dHp = 2 * std::sqrt(cp1 * cp2) * std::sin(dhp / 2 * rad);
    const double lbp = (one.l + two.l) / 2, cbp = (cp1 + cp2) / 2;
    // If either chroma is 0 the sum stays undivided: the neutral colour adds 0, which leaves the
    // other's hue. Otherwise this becomes the middle of the shorter arc: 350 and 10 sum to 360 and
    // give 0, while 100 and 300 sum to 400 and give 20.
    double hbp = hp1 + hp2;
    if (cp1 * cp2 != 0) {
        if (std::fabs(hp1 - hp2) > 180)
            hbp += hbp < 360 ? 360 : -360;
        hbp /= 2;
    }
    const double t = 1 - 0.17 * std::cos((hbp - 30) * rad) + 0.24 * std::cos(2 * hbp * rad) +
                     0.32 * std::cos((3 * hbp + 6) * rad) - 0.20 * std::cos((4 * hbp - 63) * rad);
    const double dtheta = 30 * std::exp(-((hbp - 275) / 25) * ((hbp - 275) / 25));
    const double rc = 2 * std::sqrt(std::pow(cbp, 7) / (std::pow(cbp, 7) + std::pow(25.0, 7)));
    const double sl = 1 + 0.015 * (lbp - 50) * (lbp - 50) / std::sqrt(20 + (lbp - 50) * (lbp - 50));
    const double sc = 1 + 0.045 * cbp, sh = 1 + 0.015 * cbp * t;
    const double rt = -std::sin(2 * dtheta * rad) * rc;
    return std::sqrt((dlp / sl) * (dlp / sl) + (dcp / sc) * (dcp / sc) + (dHp / sh) * (dHp / sh) +
                     rt * (dcp / sc) * (dHp / sh));
}

} // namespace scorer

#endif
