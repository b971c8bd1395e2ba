// SPDX-License-Identifier: MIT
// magnitude.h - |z| of a complex float: sqrt(re^2 + im^2) of the double pair, correctly
// rounded to double. Internal to the library.
//
// The squares of two floats and their sum are integers times a power of two, and so is the
// exact square root's rounding: an integer square root of the scaled sum to 63 bits, with
// its remainder as the sticky bit, rounds to the double nearest to the exact |z| (ties to
// even). Integers make the result the same on every platform; the C library's hypot is
// not correctly rounded in every C library, and not the same in all.
#ifndef CSVD_ARITHMETIC_MAGNITUDE_H
#define CSVD_ARITHMETIC_MAGNITUDE_H

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "arithmetic/extended.h"

namespace csvd_magnitude {

using csvd_extended::U128;

// A finite non-zero float as significand * 2^exponent, the significand an integer with
// bit 23 set (subnormals normalised).
struct Scaled {
    std::uint64_t significand;
    int exponent;
};

inline Scaled scaled(float x)
{
    std::uint32_t bits;
    std::memcpy(&bits, &x, sizeof x);
    const int field = static_cast<int>((bits >> 23) & 0xFFu);
    std::uint64_t m = bits & 0x7FFFFFu;
    int e = -149;
    if (field != 0) {
        m |= 0x800000u;
        e = field - 150;
    }
    const int shift = csvd_extended::leading_zeros(m) - 40;
    return Scaled{m << shift, e - shift};
}

inline int bit_length(U128 x)
{
    return x.hi != 0 ? 128 - csvd_extended::leading_zeros(x.hi) : 64 - csvd_extended::leading_zeros(x.lo);
}

inline bool less(U128 x, U128 y) { return x.hi < y.hi || (x.hi == y.hi && x.lo < y.lo); }

inline U128 minus(U128 x, U128 y) { return U128{x.hi - y.hi - (x.lo < y.lo), x.lo - y.lo}; }

inline double approximate(U128 x) { return static_cast<double>(x.hi) * 0x1p64 + static_cast<double>(x.lo); }

// floor(sqrt(n)) for n in [2^124, 2^126), and whether the root is exact. A double estimate
// is within 2^12 of the root; one Newton correction from the exact residual brings it
// within 1, and the last steps compare squares exactly.
inline std::uint64_t integer_root(U128 n, bool &exact)
{
    std::uint64_t q = static_cast<std::uint64_t>(std::sqrt(approximate(n)));
    const U128 square = csvd_extended::multiply(q, q);
    const bool above = less(n, square);
    const double residual = approximate(above ? minus(square, n) : minus(n, square));
    const auto step = static_cast<std::uint64_t>(residual / (2.0 * static_cast<double>(q)) + 0.5);
    q = above ? q - step : q + step;
    while (less(n, csvd_extended::multiply(q, q))) --q;
    while (!less(n, csvd_extended::multiply(q + 1, q + 1))) ++q;
    const U128 rest = minus(n, csvd_extended::multiply(q, q));
    exact = rest.hi == 0 && rest.lo == 0;
    return q;
}

// The double mantissa * 2^exponent, mantissa in [2^52, 2^53), in the normal range.
inline double compose(std::uint64_t mantissa, int exponent)
{
    const std::uint64_t bits = (static_cast<std::uint64_t>(exponent + 52 + 1023) << 52) | (mantissa & ((std::uint64_t{1} << 52) - 1));
    double x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

// The integer evaluation: exact for every pair, and the reference of the fast one below.
inline double magnitude_in_integers(float re, float im)
{
    float a = std::fabs(re), b = std::fabs(im);
    if (std::isinf(a) || std::isinf(b)) return std::numeric_limits<double>::infinity();
    if (std::isnan(a) || std::isnan(b)) return static_cast<double>(a) + static_cast<double>(b);
    if (a < b) std::swap(a, b);
    if (b == 0.0f) return a;
    const Scaled x = scaled(a), y = scaled(b);
    const int d = x.exponent - y.exponent;  // >= 0: the significands have equal length
    // Below 2^-78 of a^2, b^2 moves the root by less than 2^-79 a: a itself is the nearest double.
    if (d >= 40) return a;
    // a^2 + b^2 = (x^2 4^d + y^2) 4^y.exponent, the integer scaled by 4^t into [2^124, 2^126).
    const U128 big = csvd_extended::shift_left(U128{0, x.significand * x.significand}, 2 * d);
    const std::uint64_t small = y.significand * y.significand;
    U128 n{big.hi, big.lo + small};
    n.hi += n.lo < small;
    const int t = (126 - bit_length(n)) / 2;
    n = csvd_extended::shift_left(n, 2 * t);
    bool exact;
    const std::uint64_t q = integer_root(n, exact);  // 63 bits: 10 beyond a double's 53
    std::uint64_t mantissa = q >> 10;
    const std::uint64_t dropped = q & 0x3FFu;
    if (dropped > 0x200u || (dropped == 0x200u && (!exact || (mantissa & 1)))) ++mantissa;
    int exponent = y.exponent - t + 10;
    if (mantissa >> 53) {
        mantissa >>= 1;
        ++exponent;
    }
    return compose(mantissa, exponent);
}

// The same in double, for all but the pairs whose root lies within 2^-40 ulp of a midpoint
// between doubles. S = a^2 + b^2 is s + s_lo exactly (the squares are exact, the sum's error
// exact by Fast2Sum), r = sqrt(s) is within 3/4 ulp of sqrt(S), and r^2 is p + q exactly
// (the exact product, each factor split in halves; no overflow or underflow for squares of
// floats). Then
// sqrt(S) - r = delta / (sqrt(S) + r) with delta = S - r^2 computed to about 2^-52 of
// itself: r is the nearest double when |delta| < r ulp(r), its neighbour on delta's side
// when |delta| > r ulp(r). Too close to call, or r a power of two (where the spacing
// changes), goes to the integers.
inline double magnitude(float re, float im)
{
    double a = std::fabs(static_cast<double>(re)), b = std::fabs(static_cast<double>(im));
    if (a < b) std::swap(a, b);
    if (!(b > 0.0) || !(a < 0x1p128)) return magnitude_in_integers(re, im);  // zero, infinite, NaN
    const double a2 = a * a, b2 = b * b;
    const double s = a2 + b2;
    const double s_lo = b2 - (s - a2);
    const double r = std::sqrt(s);
    const double c = r * 134217729.0;  // 2^27 + 1: splits r into 26 and 27 bits
    const double hi = c - (c - r), lo = r - hi;
    const double p = r * r;
    const double q = ((hi * hi - p) + hi * lo + lo * hi) + lo * lo;
    const double delta = ((s - p) - q) + s_lo;
    std::uint64_t bits;
    std::memcpy(&bits, &r, sizeof r);
    if ((bits & ((std::uint64_t{1} << 52) - 1)) == 0) return magnitude_in_integers(re, im);
    const std::uint64_t ulp_bits = ((bits >> 52) - 52) << 52;  // 2^-52 times r's power of two
    double ulp;
    std::memcpy(&ulp, &ulp_bits, sizeof ulp);
    const double edge = r * ulp;
    const double size = std::fabs(delta);
    if (size < edge * (1 - 0x1p-40)) return r;
    if (size > edge * (1 + 0x1p-40)) return delta > 0 ? r + ulp : r - ulp;
    return magnitude_in_integers(re, im);
}

}  // namespace csvd_magnitude

#endif  // CSVD_ARITHMETIC_MAGNITUDE_H
