// SPDX-License-Identifier: MIT
// fast_path.h - the routine's formulas in double precision, with the exact results of the
// extended-precision arithmetic they stand for. Internal to the library (the method's
// phases and the batch's lanes).
//
// Every product of two floats is exact in double. A formula evaluated in double is
// therefore within a small, known bound of its exact value, and so is its evaluation in
// x87 extended precision; when every number within the sum of both bounds (with margin)
// rounds to the same float, that float is the extended-precision result. Each helper
// applies that test and reports or handles the rare uncertain case, which the caller then
// evaluates in the wide arithmetic: the results are the wide ones bit for bit.
#ifndef CSVD_FAST_PATH_H
#define CSVD_FAST_PATH_H

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "csvd.h"
#include "arithmetic/wide_arithmetic.h"

// The formulas are evaluated in double with a test that proves each rounded result, on
// every platform (build_checks.h makes sure that double is IEEE binary64, evaluated without
// excess precision and without contraction). On x86-64 the reflection kernels and the
// batch use SSE2 and AVX2 for it; elsewhere, and in a build with CSVD_PORTABLE, portable
// code does the same. CSVD_WIDE_ONLY builds the wide arithmetic alone: the reference the
// tests hold the fast path to, bit for bit.
#if defined(__x86_64__) && defined(__SSE2__) && !defined(CSVD_WIDE_ONLY) && !defined(CSVD_PORTABLE)
#define CSVD_SSE2_FAST_PATH 1
#include <immintrin.h>
#else
#define CSVD_SSE2_FAST_PATH 0
#endif

namespace csvd_fast {
// Internal linkage: the tests link this file's users built with and without the fast path
// into one program, and the two versions of these functions must not be merged.
namespace {

using namespace csvd_wide;

// Targets that a reflection kernel advances together.
constexpr int kTargetBlock = 8;

#if defined(CSVD_WIDE_ONLY)
constexpr bool kFastPath = false;
#else
constexpr bool kFastPath = true;
#endif

// Real formulas of the QR phase, each rounded once to float. On the fast path they are
// evaluated in double, and each result carries the proof its kind of formula needs:
//   - a single product or quotient of floats needs none: rounded once to float it is the
//     same through any wider format;
//   - a formula rounded once in double, p1 + p2 for exact products p1 and p2, is proven by
//     its last bits (sum_rounded_once below);
//   - a formula of several roundings (a root of a sum, a quotient by a rounded divisor, a
//     sum with a float x + (p1 + p2)) by an interval: when every number within a bound of
//     the double result, one that holds both evaluations' errors with margin, rounds to the
//     same float, that float is the extended result too.
// Otherwise, and always without the fast path, the wide arithmetic decides.
// Bit for bit, so that +0 and -0 differ.
inline bool same_bits(float x, float y)
{
    std::uint32_t xb, yb;
    std::memcpy(&xb, &x, sizeof x);
    std::memcpy(&yb, &y, sizeof y);
    return xb == yb;
}

inline bool same_float(double below, double above)
{
    return same_bits(static_cast<float>(below), static_cast<float>(above));
}

inline std::uint64_t bits_of(double x)
{
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

inline double double_of(std::uint64_t b)
{
    double x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

// An exact zero (the products cancel, or vanish) is certain too: both formats give it the
// same sign, which t + 0 would not keep for t = -0.
inline float rounded_if_certain(double t, double bound, bool &certain)
{
    certain = kFastPath && (t == 0.0 || same_float(t - bound, t + bound));
    return static_cast<float>(t);
}

// The ends of the bound 2^-50 |t| for a result t of several roundings (a root, a quotient)
// as relative ones: t (1 - 2^-50) and t (1 + 2^-50). They lie at least 7 * 2^-53 |t| on
// either side of t, whatever its sign, which covers both evaluations' errors (2^-52 |t| at
// most) with a margin above 3; t is a normal double (its operands are floats) or zero, and
// a zero keeps its sign through both products. Two multiplications instead of an absolute
// value, a product, a sum, a difference and the care for the sign of zero.
constexpr double kInnerEnd = 1.0 - 0x1p-50;
constexpr double kOuterEnd = 1.0 + 0x1p-50;

inline float rounded_result_if_certain(double t, bool &certain)
{
    const float inner = static_cast<float>(t * kInnerEnd);
    const float outer = static_cast<float>(t * kOuterEnd);
    certain = kFastPath && same_bits(inner, outer);
    return inner;  // t lies between the ends: it rounds to both once they agree
}

// p1 + p2 for products p1, p2 of floats (exact in double), rounded to float as the extended
// evaluation rounds it: the exact sum t to 64 bits, then to float. In double d = p1 + p2 is
// t rounded once to 53 bits, and the proof is in its last bits:
//   - Every midpoint m between two floats is a double. Rounding to nearest is monotonic, so
//     if d is not a midpoint, t lies strictly on d's side of every midpoint, and so does its
//     64-bit rounding (which could reach m only if t were within half its last place of m,
//     and then d would be m as well): all three round to the float nearest d.
//   - A midpoint's 28 last significand bits are zero: m is an odd multiple of half the
//     floats' spacing at m, at least 2^(e - 24) for m in [2^e, 2^(e+1)), 2^28 of the double's
//     last places (2^-150, next to zero, is a power of 2). Where d's 28 last bits are not all
//     zero, or d is a float (zeros included), d is no midpoint: one test of the bits for
//     nearly every d.
//   - The rest: among the normal floats exactly the midpoints (29 last bits a one and 28
//     zeros; beyond the float range doubles that round to infinity either way), decided by the exact residual r = t - d (TwoSum, six exact operations). Where
//     |r| is at most half of d's last place in 64 bits, the extended sum is m itself (a tie
//     there goes to m, whose last 39 of 64 bits are zero), and m rounds to the even float, as
//     d does. Otherwise the extended sum lies beyond m on r's side, and rounds to the float
//     there: that of the double next to d on that side. Below FLT_MIN, where the floats'
//     spacing is fixed and the midpoints have other last bits, such a d is left to the wide
//     arithmetic (certain = false).
// The overflow threshold, halfway between FLT_MAX and 2^128, is a midpoint like the others.
__attribute__((noinline)) inline float sum_rounded_at_candidate(double p1, double p2, double d, bool &certain)
{
    const double size = std::fabs(d);
    if (!(size <= DBL_MAX)) return static_cast<float>(d);  // a NaN: not a midpoint
    if (size < FLT_MIN) {
        certain = false;
        return static_cast<float>(d);
    }
    const double p2_part = d - p1;
    const double r = (p1 - (d - p2_part)) + (p2 - p2_part);
    const std::uint64_t b = bits_of(d);
    const double half_last_place = double_of(((b >> 52 & 0x7FF) - 64) << 52);  // 2^(e - 64) for d in [2^e, 2^(e+1))
    if (std::fabs(r) <= half_last_place) return static_cast<float>(d);
    return static_cast<float>(double_of((r > 0) == (d > 0) ? b + 1 : b - 1));  // d is never a power of 2
}

inline float sum_rounded_once(double p1, double p2, bool &certain)
{
    const double d = p1 + p2;
    const float f = static_cast<float>(d);
    certain = kFastPath;
    if (!kFastPath || (bits_of(d) & 0x0FFFFFFFu) != 0 || d == static_cast<double>(f)) return f;
    return sum_rounded_at_candidate(p1, p2, d, certain);  // out of line: rare
}

// a*b + c*d
inline float product_sum(float a, float b, float c, float d)
{
    bool certain;
    const float f = sum_rounded_once(static_cast<double>(a) * b, static_cast<double>(c) * d, certain);
    return certain ? f : static_cast<float>(wide(a) * b + wide(c) * d);
}

// a*b - c*d, as a*b + (-(c*d)): the same operation, signed zeros included
inline float product_difference(float a, float b, float c, float d)
{
    bool certain;
    const float f = sum_rounded_once(static_cast<double>(a) * b, -(static_cast<double>(c) * d), certain);
    return certain ? f : static_cast<float>(wide(a) * b - wide(c) * d);
}

// sqrt(h*h + f*f), the length of a rotation
inline float rotation_length(float h, float f)
{
    bool certain;
    const double r = std::sqrt(static_cast<double>(h) * h + static_cast<double>(f) * f);
    const float w = rounded_result_if_certain(r, certain);
    return certain ? w : static_cast<float>(root(wide(h) * h + wide(f) * f));
}

// a * b for complex floats, each part a formula a*b +- c*d of the above, rounded once.
// These helpers take the x87 itself where it is the wide arithmetic: there a formula of a
// few operations costs fewer instructions than its double evaluation and test.
inline ComplexF complex_product(ComplexF a, ComplexF b)
{
    if (CSVD_X87_WIDE) return narrow(mul(a, b));
    return ComplexF{product_difference(a.re, b.re, a.im, b.im), product_sum(a.re, b.im, a.im, b.re)};
}

// z + re*re + im*im for a float sum z and the entry (re, im), the step of a sum of squared
// magnitudes: both squares are exact in double, so the bound of a formula x + (p1 + p2)
// below applies (t = re*re + im*im).
inline float add_squared_magnitude(float z, ComplexF c)
{
    if (CSVD_X87_WIDE) return static_cast<float>(wide(z) + squared_magnitude(c));
    const double t = static_cast<double>(c.re) * c.re + static_cast<double>(c.im) * c.im;
    const double u = z + t;
    bool certain;
    const float f = rounded_if_certain(u, (t + std::fabs(u)) * 0x1p-51, certain);
    return certain ? f : static_cast<float>(wide(z) + squared_magnitude(c));
}

// The same formulas one element at a time in portable code: the kernels of platforms
// without the vector instructions below.
namespace portable {

// The float nearest to u, proven to be the extended evaluation's float too while `certain`
// stays true: every number within the bound rounds to it. u + B is formed as -((-u) - B),
// so that a zero u with a zero bound keeps its sign on both sides.
inline float round_within(double u, double bound, bool &certain)
{
    const float below = static_cast<float>(u - bound);
    const float above = static_cast<float>(-((-u) - bound));
    certain = certain && same_bits(below, above);
    return below;  // u rounds between the two: to both once they agree
}

// x + t for a formula t = p1 +- p2 of exact products, with the bound 2^-51 (|t| + |u|).
inline float round_sum(double x, double t, bool &certain)
{
    const double u = x + t;
    return round_within(u, (std::fabs(t) + std::fabs(u)) * 0x1p-51, certain);
}

}  // namespace portable

// The shift of a QR step and the start of its chase, each one compound formula rounded
// once. With u = 2^-53 (double) every sum, difference, product and quotient of the
// evaluation is off by a factor (1 + d), |d| <= u; carried through, the result f of
//   ((y - w)(y + w) + (g - h)(g + h)) / ((h + h) y)
// is within u (3.01 S / |D| + 3.01 |f|) of the exact value, S = |(y - w)(y + w)| +
// |(g - h)(g + h)|, D = (h + h) y, and the extended evaluation within the same with 2^-64;
// the bound 2^-50 (S / |D| + |f|) has a margin above 2.6 over both. Likewise
//   ((x - w)(x + w) + (y / (f + g) - h) h) / x
// is within u (4.03 S / |x| + 2.01 |f|), S = |(x - w)(x + w)| + |h| (|y / (f + g)| + |h|):
// the bound 2^-49 (S / |x| + |f|). A zero or non-finite divisor or result goes to the wide
// arithmetic (the method never divides by zero here; the test only makes sure).
inline float shift_ratio(float y, float w, float g, float h)
{
    if (CSVD_X87_WIDE)  // the x87 evaluates the formula itself in fewer instructions than the test
        return static_cast<float>(((wide(y) - w) * (wide(y) + w) + (wide(g) - h) * (wide(g) + h)) / ((wide(h) + h) * y));
    const double a = (static_cast<double>(y) - w) * (static_cast<double>(y) + w);
    const double b = (static_cast<double>(g) - h) * (static_cast<double>(g) + h);
    const double d = (static_cast<double>(h) + h) * y;
    const double f = (a + b) / d;
    bool certain = kFastPath && d != 0.0 && std::isfinite(f);
    const float rounded = portable::round_within(f, ((std::fabs(a) + std::fabs(b)) / std::fabs(d) + std::fabs(f)) * 0x1p-50, certain);
    return certain ? rounded
                   : static_cast<float>(((wide(y) - w) * (wide(y) + w) + (wide(g) - h) * (wide(g) + h)) / ((wide(h) + h) * y));
}

inline float chase_start(float x, float w, float y, float f, float g, float h)
{
    if (CSVD_X87_WIDE) return static_cast<float>(((wide(x) - w) * (wide(x) + w) + (wide(y) / (wide(f) + g) - h) * h) / x);
    const double t = (static_cast<double>(x) - w) * (static_cast<double>(x) + w);
    const double q = y / (static_cast<double>(f) + g);
    const double r = (q - h) * h;
    const double result = (t + r) / x;
    bool certain = kFastPath && x != 0.0f && std::isfinite(result);
    const double size = (std::fabs(t) + std::fabs(h) * (std::fabs(q) + std::fabs(h))) / std::fabs(static_cast<double>(x));
    const float rounded = portable::round_within(result, (size + std::fabs(result)) * 0x1p-49, certain);
    return certain ? rounded
                   : static_cast<float>(((wide(x) - w) * (wide(x) + w) + (wide(y) / (wide(f) + g) - h) * h) / x);
}


}  // namespace
}  // namespace csvd_fast

#endif  // CSVD_FAST_PATH_H
