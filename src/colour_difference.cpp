/*
 * Turns sRGB colours into L\*a\*b\* and measures the difference between two such colours in two
 * ways. The exact path, ciede2000, evaluates the whole formula and remembers recent results in a
 * table owned by the calling thread, as lab_of_srgb does for conversions. The quick path starts
 * with lab_point, which works out a colour's chroma and hue once, and then compares prepared
 * points with the help of tables built on first use and only read afterwards. Both paths follow
 * the same sequence of terms, so a change to a constant or a hue rule in one has to be made in the
 * other.
 */
#include "colour_difference.h"

#include <array>
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double DEGREE = PI / 180.0;
constexpr double COS_30 = 0.86602540378443864676, SIN_30 = 0.5;
constexpr double COS_6 = 0.99452189536827333692, SIN_6 = 0.10452846326765347140;
constexpr double COS_63 = 0.45399049973954679156, SIN_63 = 0.89100652418836786236;

// Undoes the sRGB transfer curve, giving 0 to 1. The straight part ends between 10 (10 / 255 =
// 0.0392) and 11 (0.0431), which already takes the power.
double linear_of(unsigned char value)
{
    const double c = value / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

const std::array<double, 256> &linear_table()
{
    static const std::array<double, 256> table = [] {
        std::array<double, 256> t{};
        for (unsigned v = 0; v < 256; ++v)
            t[v] = linear_of(static_cast<unsigned char>(v));
        return t;
    }();
    return table;
}

double lab_f(double t)
{
    constexpr double delta = 6.0 / 29.0;
    // The two branches meet at t = delta^3, where both give 6/29, so the curve has no jump near
    // black.
    return t > delta * delta * delta ? std::cbrt(t) : t / (3 * delta * delta) + 4.0 / 29.0;
}

// The hue angle in degrees, 0 to 360; 0 for a grey.
double hue_of(double b, double a)
{
    // Decided before atan2, which would give 180 degrees for b = 0 with a = -0.0.
    if (a == 0 && b == 0)
        return 0;
    const double h = std::atan2(b, a) / DEGREE;
    return h < 0 ? h + 360 : h;
}

// Rises from 0 at chroma 0 through 0.707 at chroma 25 towards 1.
double pow7_share(double c)
{
    const double c2 = c * c;
    const double c7 = c2 * c2 * c2 * c;
    return std::sqrt(c7 / (c7 + 6103515625.0));  // 25^7
}

} // namespace

namespace {

Lab lab_of(unsigned char red, unsigned char green, unsigned char blue)
{
    const std::array<double, 256> &lin = linear_table();
    const double r = lin[red], g = lin[green], b = lin[blue];
    // Dividing by the white point makes x, y and z all 1 for white, so 255, 255, 255 comes out at
    // L 100 with a and b 0, but for rounding.
    const double x = (0.4124564 * r + 0.3575761 * g + 0.1804375 * b) / 0.95047;
    const double y = 0.2126729 * r + 0.7151522 * g + 0.0721750 * b;
    const double z = (0.0193339 * r + 0.1191920 * g + 0.9503041 * b) / 1.08883;
    const double fx = lab_f(x), fy = lab_f(y), fz = lab_f(z);
    return Lab{116 * fy - 16, 500 * (fx - fy), 200 * (fy - fz)};
}

// The colours of a picture repeat, mostly in runs: the last conversions and
// differences are remembered, a few thousand of each for each thread.
constexpr std::size_t REMEMBERED = 4096;

struct RememberedLab {
    std::uint32_t key = UINT32_MAX;  // never an sRGB colour's 24 bits
    Lab lab{0, 0, 0};
};

struct RememberedDifference {
    Lab x{std::nan(""), 0, 0}, y{0, 0, 0};  // NaN equals nothing
    double difference = 0;
};

// The hash depends on order, so a pair and its reverse are remembered apart. Zeros of opposite
// sign hash differently though same() holds them equal, which costs at most a second computation.
std::size_t pair_slot(const Lab &x, const Lab &y)
{
    std::uint64_t h = 1469598103934665603ULL;
    for (double v : {x.l, x.a, x.b, y.l, y.a, y.b}) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        h = (h ^ bits) * 1099511628211ULL;
    }
    // Multiplication carries only upwards, and the remainder by 4096 keeps just the low 12 bits;
    // folding the high bits down lets the upper parts of the doubles choose the slot too.
    return static_cast<std::size_t>((h ^ h >> 29) % REMEMBERED);
}

bool same(const Lab &x, const Lab &y) { return x.l == y.l && x.a == y.a && x.b == y.b; }

} // namespace

Lab lab_of_srgb(unsigned char red, unsigned char green, unsigned char blue)
{
    thread_local std::array<RememberedLab, REMEMBERED> remembered;
    const std::uint32_t key = std::uint32_t{red} << 16 | std::uint32_t{green} << 8 | blue;
    // The product wraps at 32 bits and its bits 12 to 23 pick the slot: key 1 goes to slot 887 and
    // key 2 to 1775, so neighbouring colours are spread out.
    RememberedLab &slot = remembered[(key * 2654435761U >> 12) % REMEMBERED];
    // The whole key is compared, so two colours that share a slot merely displace each other.
    if (slot.key != key) {
        slot.key = key;
        slot.lab = lab_of(red, green, blue);
    }
    return slot.lab;
}

namespace {

double ciede2000_of(const Lab &x, const Lab &y)
{
    const double c_mean = (std::sqrt(x.a * x.a + x.b * x.b) + std::sqrt(y.a * y.a + y.b * y.b)) / 2;
    // Stretches a\* by up to half for colours near grey, and hardly at all at high chroma.
    const double g = 0.5 * (1 - pow7_share(c_mean));
    const double a1 = (1 + g) * x.a, a2 = (1 + g) * y.a;
    const double c1 = std::sqrt(a1 * a1 + x.b * x.b), c2 = std::sqrt(a2 * a2 + y.b * y.b);
    const double h1 = hue_of(x.b, a1), h2 = hue_of(y.b, a2);

    // A colour without chroma has hue 0 and no meaningful turn: dh becomes 0, and h_bar below
    // stays the plain sum, which is the other colour's hue.
    const bool grey = c1 * c2 == 0;
    double dh = grey ? 0 : h2 - h1;
    // Takes the shorter way round the circle: hues 350 and 10 give -340, which becomes 20. Their
    // mean below is (360 - 360) / 2 = 0, not 180.
    if (dh > 180)
        dh -= 360;
    else if (dh < -180)
        dh += 360;
    const double d_l = y.l - x.l, d_c = c2 - c1;
    const double d_h = 2 * std::sqrt(c1 * c2) * std::sin(dh * DEGREE / 2);

    const double l_bar = (x.l + y.l) / 2, c_bar = (c1 + c2) / 2;
    double h_bar = h1 + h2;
    if (!grey) {
        if (std::fabs(h1 - h2) <= 180)
            h_bar /= 2;
        else
            h_bar = h_bar < 360 ? (h_bar + 360) / 2 : (h_bar - 360) / 2;
    }
    // The four cosines of T from one sine and cosine, by the multiple-angle formulas.
    const double ch = std::cos(h_bar * DEGREE), sh = std::sin(h_bar * DEGREE);
    // These feed cos(h - 30), cos(2h), cos(3h + 6) and cos(4h - 63) in T, each shifted angle
    // expanded with the constants at the top.
    const double c2h = 2 * ch * ch - 1, s2h = 2 * sh * ch;
    const double c3h = ch * (4 * ch * ch - 3), s3h = sh * (3 - 4 * sh * sh);
    const double c4h = 2 * c2h * c2h - 1, s4h = 2 * s2h * c2h;
    const double t = 1 - 0.17 * (ch * COS_30 + sh * SIN_30) + 0.24 * c2h + 0.32 * (c3h * COS_6 - s3h * SIN_6) -
                     0.20 * (c4h * COS_63 + s4h * SIN_63);
    // The rotation is centred on hue 275, where d_theta is 30 degrees; 50 degrees away it has
    // fallen to about 0.55.
    const double hue_off = (h_bar - 275) / 25;
    const double d_theta = 30 * std::exp(-hue_off * hue_off);
    const double r_c = 2 * pow7_share(c_bar);
    const double l50 = (l_bar - 50) * (l_bar - 50);
    const double s_l = 1 + 0.015 * l50 / std::sqrt(20 + l50);
    const double s_c = 1 + 0.045 * c_bar;
    const double s_h = 1 + 0.015 * c_bar * t;
    const double r_t = -std::sin(2 * d_theta * DEGREE) * r_c;
    const double tl = d_l / s_l, tc = d_c / s_c, th = d_h / s_h;
    const double sum = tl * tl + tc * tc + th * th + r_t * tc * th;
    return sum > 0 ? std::sqrt(sum) : 0;
}

} // namespace

double ciede2000(const Lab &x, const Lab &y)
{
    thread_local std::array<RememberedDifference, REMEMBERED> remembered;
    RememberedDifference &slot = remembered[pair_slot(x, y)];
    if (!same(slot.x, x) || !same(slot.y, y)) {
        slot.x = x;
        slot.y = y;
        slot.difference = ciede2000_of(x, y);
    }
    return slot.difference;
}

namespace {

// T and sin(2 delta theta) by the mean hue, a tenth of a degree a step;
// the share of chroma^7 by chroma and 1 / S_L by lightness, read between
// steps along a line.
constexpr double CHROMA_STEP = 0.125, LIGHTNESS_STEP = 0.0625;
constexpr std::size_t CHROMA_STEPS = 1601, LIGHTNESS_STEPS = 1601;  // chroma to 200, lightness to 100

// The 3601 entries cover 0.0 to 360.0 degrees with both ends included, so a mean hue of exactly
// 360 has its own entry.
struct HueTerms {
    std::array<float, 3601> weight, rotation;
    std::array<double, CHROMA_STEPS + 1> share;
    std::array<double, LIGHTNESS_STEPS + 1> inverse_s_l;
};

// Smallest, 1, at lightness 50, and about 1.75 at 0 and 100.
double s_l_of(double l_bar)
{
    const double l50 = (l_bar - 50) * (l_bar - 50);
    return 1 + 0.015 * l50 / std::sqrt(20 + l50);
}

const HueTerms &hue_terms()
{
    // Built once, even when several threads arrive together, and held on the heap because the
    // tables take some 54 KB.
    static const std::unique_ptr<HueTerms> terms = [] {
        auto t = std::make_unique<HueTerms>();
        for (std::size_t i = 0; i < t->weight.size(); ++i) {
            const double h = static_cast<double>(i) / 10;
            t->weight[i] = static_cast<float>(1 - 0.17 * std::cos((h - 30) * DEGREE) + 0.24 * std::cos(2 * h * DEGREE) +
                                              0.32 * std::cos((3 * h + 6) * DEGREE) -
                                              0.20 * std::cos((4 * h - 63) * DEGREE));
            const double hue_off = (h - 275) / 25;
            t->rotation[i] = static_cast<float>(std::sin(2 * 30 * std::exp(-hue_off * hue_off) * DEGREE));
        }
        for (std::size_t i = 0; i < t->share.size(); ++i)
            t->share[i] = pow7_share(static_cast<double>(i) * CHROMA_STEP);
        for (std::size_t i = 0; i < t->inverse_s_l.size(); ++i)
            t->inverse_s_l[i] = 1 / s_l_of(static_cast<double>(i) * LIGHTNESS_STEP);
        return t;
    }();
    return *terms;
}

double share_of(const HueTerms &terms, double chroma)
{
    const double at = chroma / CHROMA_STEP;
    // Written as a negation so that NaN also goes to the formula and never reaches the cast to an
    // index. Chroma 10.3 gives at = 82.4, read four tenths of the way from entry 82 to entry 83.
    if (!(at < CHROMA_STEPS - 1))
        return pow7_share(chroma);
    const auto i = static_cast<std::size_t>(at);
    const double f = at - static_cast<double>(i);
    return terms.share[i] + f * (terms.share[i + 1] - terms.share[i]);
}

double inverse_s_l(const HueTerms &terms, double l_bar)
{
    const double at = l_bar / LIGHTNESS_STEP;
    // Lightness 100 itself and anything outside the table are computed directly.
    if (!(at >= 0 && at < LIGHTNESS_STEPS - 1))
        return 1 / s_l_of(l_bar);
    const auto i = static_cast<std::size_t>(at);
    const double f = at - static_cast<double>(i);
    return terms.inverse_s_l[i] + f * (terms.inverse_s_l[i + 1] - terms.inverse_s_l[i]);
}

// The prepared difference, or where its lightness term alone passes
// `limit`, that term: the other terms add at least nothing, as the
// rotation's factor is at most 2.
double prepared_difference(const LabPoint &x, const LabPoint &y, double limit)
{
    const HueTerms &terms = hue_terms();
    const double tl = (y.lab.l - x.lab.l) * inverse_s_l(terms, (x.lab.l + y.lab.l) / 2);
    if (tl * tl > limit * limit)
        return std::fabs(tl);
    const double g = 0.5 * (1 - share_of(terms, (x.chroma + y.chroma) / 2));
    const double a1 = (1 + g) * x.lab.a, a2 = (1 + g) * y.lab.a;
    const double c1 = std::sqrt(a1 * a1 + x.lab.b * x.lab.b), c2 = std::sqrt(a2 * a2 + y.lab.b * y.lab.b);
    const bool grey = c1 * c2 == 0;
    double dh = grey ? 0 : y.hue - x.hue;
    if (dh > 180)
        dh -= 360;
    else if (dh < -180)
        dh += 360;
    const double d_c = c2 - c1;
    // |dH| from dH^2 = da^2 + db^2 - dC^2, with the sign of the hue's turn
    // taken from the pair's own a', which each colour's hue only nears.
    const double da = a2 - a1, db = y.lab.b - x.lab.b;
    // The cross product of the two (a', b) vectors, positive when y lies anticlockwise of x. It is
    // 0 for equal or opposite hues and for greys, and then dh supplies the sign.
    const double turn = a1 * y.lab.b - x.lab.b * a2;
    // Rounding can leave the difference of squares slightly below 0 for nearly equal hues; the
    // clamp keeps the root from becoming NaN.
    const double d_h = std::copysign(std::sqrt(std::max(0.0, da * da + db * db - d_c * d_c)), turn != 0 ? turn : dh);
    double h_bar = x.hue + y.hue;
    if (!grey) {
        if (std::fabs(x.hue - y.hue) <= 180)
            h_bar /= 2;
        else
            h_bar = h_bar < 360 ? (h_bar + 360) / 2 : (h_bar - 360) / 2;
    }
    // Rounds to the nearest tenth: 123.46 degrees reads entry 1235.
    const auto step = std::min<std::size_t>(static_cast<std::size_t>(std::lround(h_bar * 10)), terms.weight.size() - 1);
    const double c_bar = (c1 + c2) / 2;
    const double s_c = 1 + 0.045 * c_bar;
    const double s_h = 1 + 0.015 * c_bar * terms.weight[step];
    const double r_t = -terms.rotation[step] * 2 * share_of(terms, c_bar);
    const double tc = d_c / s_c, th = d_h / s_h;
    const double sum = tl * tl + tc * tc + th * th + r_t * tc * th;
    return sum > 0 ? std::sqrt(sum) : 0;
}

} // namespace

// Uses the colour's own chroma for the stretch of a\*, since no partner is known yet; the pair's
// mean chroma is applied later, in prepared_difference.
LabPoint lab_point(const Lab &lab)
{
    const double chroma = std::sqrt(lab.a * lab.a + lab.b * lab.b);
    const double g = 0.5 * (1 - pow7_share(chroma));
    return LabPoint{lab, chroma, hue_of(lab.b, (1 + g) * lab.a)};
}

// No lightness term exceeds an infinite limit, so the early return is not taken for finite
// colours.
double ciede2000_near(const LabPoint &x, const LabPoint &y)
{
    return prepared_difference(x, y, std::numeric_limits<double>::infinity());
}

// A result past the limit may be the lightness term alone, a lower bound: use it to reject a
// candidate, not to rank or store it as a distance.
double ciede2000_near_below(const LabPoint &x, const LabPoint &y, double limit)
{
    return prepared_difference(x, y, limit);
}
