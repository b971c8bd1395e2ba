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
#include "arithmetic/instruction_level.h"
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

// Each step q_r + conj(a) b of a projection is a formula of its own, rounded when q_r is
// stored: an uncertain step is evaluated wide alone, and the projection goes on.
template <class Vector, class Targets>
void project(Vector v, Targets x, int len, int r0, int count, ComplexF *q)
{
    for (int r = 0; r < count; ++r) q[r] = ComplexF{0.0f, 0.0f};
    for (int t = 0; t < len; ++t) {
        const ComplexF a = v(t);
        for (int r = 0; r < count; ++r) {
            const ComplexF b = x(r0 + r, t);
            bool certain = true;
            const float re = round_sum(q[r].re, static_cast<double>(a.re) * b.re + static_cast<double>(a.im) * b.im, certain);
            const float im = round_sum(q[r].im, static_cast<double>(a.re) * b.im - static_cast<double>(a.im) * b.re, certain);
            q[r] = certain ? ComplexF{re, im} : narrow(add(q[r], conj_mul(a, b)));
        }
    }
}

template <class Vector, class Targets>
void update(Vector v, Targets x, int len, int r0, int count, const ComplexF *q)
{
    for (int t = 0; t < len; ++t) {
        const ComplexF a = v(t);
        for (int r = 0; r < count; ++r) {
            ComplexF &e = x(r0 + r, t);  // e - q_r a
            bool certain = true;
            const float re = round_sum(e.re, -(static_cast<double>(q[r].re) * a.re - static_cast<double>(q[r].im) * a.im), certain);
            const float im = round_sum(e.im, -(static_cast<double>(q[r].re) * a.im + static_cast<double>(q[r].im) * a.re), certain);
            e = certain ? ComplexF{re, im} : narrow(sub(e, mul(q[r], a)));
        }
    }
}

// a / d, each part: in double (d rounded to double, within 2^-53 of itself) the quotient
// is within 2^-52 |t| of the exact a / d, in extended within 2^-64 |t|; the bound 2^-50 |t|.
// `divisor` is d rounded to double, for callers that divide several numbers by one d.
inline ComplexF quotient(ComplexF a, Wide d, double divisor)
{
    const double re = a.re / divisor, im = a.im / divisor;
    bool re_certain, im_certain;
    const ComplexF f{rounded_result_if_certain(re, re_certain), rounded_result_if_certain(im, im_certain)};
    return re_certain && im_certain ? f : narrow(divide(a, d));
}

inline ComplexF quotient(ComplexF a, Wide d) { return quotient(a, d, static_cast<double>(d)); }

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

#if CSVD_SSE2_FAST_PATH
#define CSVD_AVX2 __attribute__((target("avx2")))

// The vector kernels of the level running (instruction_level.h), read once per dispatch:
// none beyond SSE2, AVX2, or AVX2 and AVX-512.
enum class Kernels { sse2, avx2, avx512 };
inline Kernels vector_kernels()
{
    switch (csvd_levels::current()) {
    case csvd_levels::Level::avx512: return Kernels::avx512;
    case csvd_levels::Level::avx2: return Kernels::avx2;
    default: return Kernels::sse2;
    }
}

// Fast path: the same formulas in double precision, one complex number per SSE register
// (real part low, imaginary part high). Every product of two floats is exact in double,
// so a formula x +- (p1 +- p2) evaluated in double is within 2^-53 (|t| + |u|) of its exact
// value (t = p1 +- p2, u the result), and in x87 extended precision within 2^-64 (|t| + |u|).
// If every number within B = 2^-51 (|t| + |u|) of the double result rounds to the same
// float (a margin of 3 over both errors and the rounding of the bounds themselves), that
// float is also the one the extended evaluation gives; otherwise the caller falls back to
// the wide arithmetic. The test fails only near a rounding boundary of the float result,
// about 2^-27 (1 + |t| / |u|) of the time.
namespace sse {

inline __m128d load(const ComplexF &z)
{
    return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(&z))));
}

inline void store(ComplexF &z, __m128 f) { _mm_storel_epi64(reinterpret_cast<__m128i *>(&z), _mm_castps_si128(f)); }

inline __m128d swap(__m128d x) { return _mm_shuffle_pd(x, x, 1); }

const __m128d kNegateIm = _mm_set_pd(-0.0, 0.0);
const __m128d kNegateRe = _mm_set_pd(0.0, -0.0);
const __m128d kNegateBoth = _mm_set1_pd(-0.0);

// conj(a) * b, with a given as (a.re, a.re) and (a.im, a.im)
inline __m128d conj_mul(__m128d are, __m128d aim, __m128d b)
{
    return _mm_add_pd(_mm_mul_pd(are, b), _mm_xor_pd(_mm_mul_pd(aim, swap(b)), kNegateIm));
}

// a * b, likewise
inline __m128d mul(__m128d are, __m128d aim, __m128d b)
{
    return _mm_add_pd(_mm_mul_pd(are, b), _mm_xor_pd(_mm_mul_pd(aim, swap(b)), kNegateRe));
}

// The float pair of u; `same` keeps all ones only while every rounding is certain.
inline __m128 round(__m128d t, __m128d u, __m128i &same)
{
    const __m128d bound = _mm_mul_pd(_mm_add_pd(_mm_andnot_pd(kNegateBoth, t), _mm_andnot_pd(kNegateBoth, u)),
                                     _mm_set1_pd(0x1p-51));
    // u + B as max(u + B, u), which is u itself for a zero u with a zero bound (maxpd returns
    // its second operand for two zeros): the zero keeps its sign on both sides
    const __m128 below = _mm_cvtpd_ps(_mm_sub_pd(u, bound));
    const __m128 above = _mm_cvtpd_ps(_mm_max_pd(_mm_add_pd(u, bound), u));
    same = _mm_and_si128(same, _mm_cmpeq_epi32(_mm_castps_si128(below), _mm_castps_si128(above)));
    return below;  // every number within the bound rounds to it once `same` holds
}

// round(t, t, same) with the relative ends of rounded_result_if_certain.
inline __m128 round_result(__m128d t, __m128i &same)
{
    const __m128 inner = _mm_cvtpd_ps(_mm_mul_pd(t, _mm_set1_pd(kInnerEnd)));
    const __m128 outer = _mm_cvtpd_ps(_mm_mul_pd(t, _mm_set1_pd(kOuterEnd)));
    same = _mm_and_si128(same, _mm_cmpeq_epi32(_mm_castps_si128(inner), _mm_castps_si128(outer)));
    return inner;
}

inline bool certain(__m128i same) { return (_mm_movemask_epi8(same) & 0xFF) == 0xFF; }

}  // namespace sse

// a / d for a complex float a, each part rounded once to float. In double (d rounded to
// double, within 2^-53 of itself) the quotient is within 2^-52 |t| of the exact a / d, in
// extended within 2^-64 |t|; the test is round_result's, the bound 2^-50 |t|.
inline ComplexF quotient(ComplexF a, Wide d)
{
    const __m128d t = _mm_div_pd(sse::load(a), _mm_set1_pd(static_cast<double>(d)));
    __m128i same = _mm_set1_epi32(-1);
    const __m128 f = sse::round_result(t, same);
    if (!sse::certain(same)) return narrow(divide(a, d));
    ComplexF q;
    sse::store(q, f);
    return q;
}

// The reflection kernels on AVX2: two complex numbers (two targets) per register, or four
// side by side split into real and imaginary parts.
namespace avx2 {

// x -= q a in the wide arithmetic: the rare uncertain element, out of the kernels' loops.
__attribute__((noinline, cold)) inline void subtract_product_wide(ComplexF &x, ComplexF q, ComplexF a)
{
    x = narrow(sub(x, csvd_wide::mul(q, a)));
}

CSVD_AVX2 inline __m256d load(const ComplexF &z0, const ComplexF &z1)
{
    if (&z1 == &z0 + 1) return _mm256_cvtps_pd(_mm_loadu_ps(&z0.re));
    const __m128i lo = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(&z0));
    const __m128i hi = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(&z1));
    return _mm256_cvtps_pd(_mm_castsi128_ps(_mm_unpacklo_epi64(lo, hi)));
}

CSVD_AVX2 inline void store(ComplexF &z0, ComplexF &z1, __m128 f)
{
    if (&z1 == &z0 + 1) return _mm_storeu_ps(&z0.re, f);
    _mm_storel_pi(reinterpret_cast<__m64 *>(&z0), f);
    _mm_storeh_pi(reinterpret_cast<__m64 *>(&z1), f);
}

CSVD_AVX2 inline __m256d swap(__m256d x) { return _mm256_permute_pd(x, 0x5); }

CSVD_AVX2 inline __m256d conj_mul(__m256d are, __m256d aim, __m256d b)
{
    return _mm256_add_pd(_mm256_mul_pd(are, b), _mm256_xor_pd(_mm256_mul_pd(aim, swap(b)), _mm256_set_pd(-0.0, 0.0, -0.0, 0.0)));
}

CSVD_AVX2 inline __m256d mul(__m256d are, __m256d aim, __m256d b)
{
    return _mm256_add_pd(_mm256_mul_pd(are, b), _mm256_xor_pd(_mm256_mul_pd(aim, swap(b)), _mm256_set_pd(0.0, -0.0, 0.0, -0.0)));
}

CSVD_AVX2 inline __m128 round(__m256d t, __m256d u, __m128i &same)
{
    const __m256d sign = _mm256_set1_pd(-0.0);
    const __m256d bound =
        _mm256_mul_pd(_mm256_add_pd(_mm256_andnot_pd(sign, t), _mm256_andnot_pd(sign, u)), _mm256_set1_pd(0x1p-51));
    const __m128 below = _mm256_cvtpd_ps(_mm256_sub_pd(u, bound));
    const __m128 above = _mm256_cvtpd_ps(_mm256_max_pd(_mm256_add_pd(u, bound), u));  // as in sse::round
    same = _mm_and_si128(same, _mm_cmpeq_epi32(_mm_castps_si128(below), _mm_castps_si128(above)));
    return below;  // every number within the bound rounds to it once `same` holds
}

// round(t, t, same) for a result that is the formula itself (a product, a quotient, a root,
// p1 +- p2), with the relative ends of rounded_result_if_certain.
CSVD_AVX2 inline __m128 round_result(__m256d t, __m128i &same)
{
    const __m128 inner = _mm256_cvtpd_ps(_mm256_mul_pd(t, _mm256_set1_pd(kInnerEnd)));
    const __m128 outer = _mm256_cvtpd_ps(_mm256_mul_pd(t, _mm256_set1_pd(kOuterEnd)));
    same = _mm_and_si128(same, _mm_cmpeq_epi32(_mm_castps_si128(inner), _mm_castps_si128(outer)));
    return inner;  // t lies between the ends: it rounds to both once `same` holds
}

inline bool certain(__m128i same) { return _mm_movemask_epi8(same) == 0xFFFF; }

template <class Vector, class Targets>
CSVD_AVX2 bool project_pairs(Vector v, Targets x, int len, int r0, int count, ComplexF *q)
{
    __m256d acc[kTargetBlock / 2];
    __m128d last = _mm_setzero_pd();
    const int pairs = count / 2;
    for (int r = 0; r < pairs; ++r) acc[r] = _mm256_setzero_pd();
    __m128i same = _mm_set1_epi32(-1);
    __m128i same1 = _mm_set1_epi32(-1);
    for (int t = 0; t < len; ++t) {
        const ComplexF a = v(t);
        const __m256d are = _mm256_set1_pd(a.re);
        const __m256d aim = _mm256_set1_pd(a.im);
        for (int r = 0; r < pairs; ++r) {
            const __m256d term = conj_mul(are, aim, load(x(r0 + 2 * r, t), x(r0 + 2 * r + 1, t)));
            acc[r] = _mm256_cvtps_pd(round(term, _mm256_add_pd(acc[r], term), same));
        }
        if (count % 2) {
            const __m128d term = sse::conj_mul(_mm256_castpd256_pd128(are), _mm256_castpd256_pd128(aim),
                                                sse::load(x(r0 + count - 1, t)));
            last = _mm_cvtps_pd(sse::round(term, _mm_add_pd(last, term), same1));
        }
    }
    if (!certain(same) || !sse::certain(same1)) return false;
    for (int r = 0; r < pairs; ++r) store(q[2 * r], q[2 * r + 1], _mm256_cvtpd_ps(acc[r]));
    if (count % 2) sse::store(q[count - 1], _mm_cvtpd_ps(last));
    return true;
}

template <class Vector, class Targets>
CSVD_AVX2 void update_pairs(Vector v, Targets x, int len, int r0, int count, const ComplexF *q)
{
    __m256d qd[kTargetBlock / 2];
    const int pairs = count / 2;
    for (int r = 0; r < pairs; ++r) qd[r] = load(q[2 * r], q[2 * r + 1]);
    const __m128d qlast = count % 2 ? sse::load(q[count - 1]) : _mm_setzero_pd();
    for (int t = 0; t < len; ++t) {
        const ComplexF a = v(t);
        const __m256d are = _mm256_set1_pd(a.re);
        const __m256d aim = _mm256_set1_pd(a.im);
        for (int r = 0; r < pairs; ++r) {
            ComplexF &e0 = x(r0 + 2 * r, t);
            ComplexF &e1 = x(r0 + 2 * r + 1, t);
            const __m256d term = mul(are, aim, qd[r]);
            __m128i same = _mm_set1_epi32(-1);
            const __m128 f = round(term, _mm256_sub_pd(load(e0, e1), term), same);
            if (certain(same)) {
                store(e0, e1, f);
            } else {
                subtract_product_wide(e0, q[2 * r], a);
                subtract_product_wide(e1, q[2 * r + 1], a);
            }
        }
        if (count % 2) {
            ComplexF &e = x(r0 + count - 1, t);
            const __m128d term = sse::mul(_mm256_castpd256_pd128(are), _mm256_castpd256_pd128(aim), qlast);
            __m128i same = _mm_set1_epi32(-1);
            const __m128 f = sse::round(term, _mm_sub_pd(sse::load(e), term), same);
            if (sse::certain(same))
                sse::store(e, f);
            else
                subtract_product_wide(e, q[count - 1], a);
        }
    }
}

// Four targets that lie side by side in memory (the columns of one row), split into a
// register of real parts and one of imaginary parts; lanes hold targets 0, 2, 1, 3.
struct Split {
    __m256d re, im;
};

CSVD_AVX2 inline Split load4(const ComplexF *z)
{
    const __m256 f = _mm256_loadu_ps(&z->re);
    const __m256d lo = _mm256_cvtps_pd(_mm256_castps256_ps128(f));   // re0 im0 re1 im1
    const __m256d hi = _mm256_cvtps_pd(_mm256_extractf128_ps(f, 1));  // re2 im2 re3 im3
    return Split{_mm256_unpacklo_pd(lo, hi), _mm256_unpackhi_pd(lo, hi)};
}

CSVD_AVX2 inline void store4(ComplexF *z, __m128 re, __m128 im)
{
    const __m128 a = _mm_unpacklo_ps(re, im);  // re0 im0 re2 im2
    const __m128 b = _mm_unpackhi_ps(re, im);  // re1 im1 re3 im3
    _mm_storeu_ps(&z[0].re, _mm_movelh_ps(a, b));
    _mm_storeu_ps(&z[2].re, _mm_movehl_ps(b, a));
}

// Projections of groups of four side-by-side targets; the rest goes to the pair kernel.
template <class Vector, class Targets>
CSVD_AVX2 bool project_side_by_side(Vector v, Targets x, int len, int r0, int count, ComplexF *q)
{
    const int groups = count / 4;
    Split acc[kTargetBlock / 4];
    for (int g = 0; g < groups; ++g) acc[g] = Split{_mm256_setzero_pd(), _mm256_setzero_pd()};
    __m128i same = _mm_set1_epi32(-1);
    for (int t = 0; t < len; ++t) {
        const ComplexF a = v(t);
        const __m256d are = _mm256_set1_pd(a.re);
        const __m256d aim = _mm256_set1_pd(a.im);
        const ComplexF *row = &x(r0, t);
        for (int g = 0; g < groups; ++g) {
            const Split b = load4(row + 4 * g);
            // conj(a) * b
            const __m256d tre = _mm256_add_pd(_mm256_mul_pd(are, b.re), _mm256_mul_pd(aim, b.im));
            const __m256d tim = _mm256_sub_pd(_mm256_mul_pd(are, b.im), _mm256_mul_pd(aim, b.re));
            acc[g].re = _mm256_cvtps_pd(round(tre, _mm256_add_pd(acc[g].re, tre), same));
            acc[g].im = _mm256_cvtps_pd(round(tim, _mm256_add_pd(acc[g].im, tim), same));
        }
    }
    if (!certain(same)) return false;
    for (int g = 0; g < groups; ++g) store4(q + 4 * g, _mm256_cvtpd_ps(acc[g].re), _mm256_cvtpd_ps(acc[g].im));
    return 4 * groups == count || project_pairs(v, x, len, r0 + 4 * groups, count - 4 * groups, q + 4 * groups);
}

template <class Vector, class Targets>
CSVD_AVX2 void update_side_by_side(Vector v, Targets x, int len, int r0, int count, const ComplexF *q)
{
    const int groups = count / 4;
    Split qd[kTargetBlock / 4];
    for (int g = 0; g < groups; ++g) qd[g] = load4(q + 4 * g);
    for (int t = 0; t < len; ++t) {
        const ComplexF a = v(t);
        const __m256d are = _mm256_set1_pd(a.re);
        const __m256d aim = _mm256_set1_pd(a.im);
        ComplexF *row = &x(r0, t);
        for (int g = 0; g < groups; ++g) {
            const Split e = load4(row + 4 * g);
            // q * a
            const __m256d tre = _mm256_sub_pd(_mm256_mul_pd(qd[g].re, are), _mm256_mul_pd(qd[g].im, aim));
            const __m256d tim = _mm256_add_pd(_mm256_mul_pd(qd[g].re, aim), _mm256_mul_pd(qd[g].im, are));
            __m128i same = _mm_set1_epi32(-1);
            const __m128 fre = round(tre, _mm256_sub_pd(e.re, tre), same);
            const __m128 fim = round(tim, _mm256_sub_pd(e.im, tim), same);
            if (certain(same)) {
                store4(row + 4 * g, fre, fim);
            } else {
                for (int r = 4 * g; r < 4 * g + 4; ++r) subtract_product_wide(row[r], q[r], a);
            }
        }
    }
    if (4 * groups < count) update_pairs(v, x, len, r0 + 4 * groups, count - 4 * groups, q + 4 * groups);
}

template <class Targets>
bool side_by_side(Targets x, int r0, int count)
{
    return count >= 4 && &x(r0 + 1, 0) == &x(r0, 0) + 1;
}

template <class Vector, class Targets>
CSVD_AVX2 bool project(Vector v, Targets x, int len, int r0, int count, ComplexF *q)
{
    if (side_by_side(x, r0, count)) return project_side_by_side(v, x, len, r0, count, q);
    return project_pairs(v, x, len, r0, count, q);
}

template <class Vector, class Targets>
CSVD_AVX2 void update(Vector v, Targets x, int len, int r0, int count, const ComplexF *q)
{
    if (side_by_side(x, r0, count)) return update_side_by_side(v, x, len, r0, count, q);
    update_pairs(v, x, len, r0, count, q);
}

// The level the library runs (instruction_level.h) has AVX2.
inline bool available() { return csvd_levels::avx2_kernels(); }

// q[r] /= divisor in double, two at a time: the divisor rounded to double is within 2^-53
// of the wide one, so each quotient is within 2^-52 |t| of the extended result; the test
// is round_result's, the bound 2^-50 |t|. Stops before the first uncertain pair and
// returns how many are done.
CSVD_AVX2 inline int divide_pairs(ComplexF *q, int count, double divisor)
{
    const __m256d d = _mm256_set1_pd(divisor);
    int r = 0;
    for (; r + 2 <= count; r += 2) {
        const __m256d t = _mm256_div_pd(load(q[r], q[r + 1]), d);
        __m128i same = _mm_set1_epi32(-1);
        const __m128 f = round_result(t, same);
        if (!certain(same)) break;
        store(q[r], q[r + 1], f);
    }
    return r;
}

// A real rotation of two columns of a transposed factor, [x y] <- [x y] [cs -sn; sn cs],
// four elements at a time with round_result's test (the scalar product_sum's bound
// 2^-50 |t|). Stops before the first uncertain group and returns how many elements are
// done; the caller finishes with the scalar formulas. (The interval, not the last bits'
// test of lane_types.h's round_once: on four lanes that took more instructions, callgrind's
// CSVD UV per matrix 4x4 18075 -> 18258, 8x8 69461 -> 70420.)
CSVD_AVX2 inline int rotate_columns(float *x, float *y, int n, float cs, float sn)
{
    const __m256d c = _mm256_set1_pd(cs);
    const __m256d s = _mm256_set1_pd(sn);
    int j = 0;
    for (; j + 4 <= n; j += 4) {
        const __m256d a = _mm256_cvtps_pd(_mm_loadu_ps(x + j));
        const __m256d b = _mm256_cvtps_pd(_mm_loadu_ps(y + j));
        const __m256d first = _mm256_add_pd(_mm256_mul_pd(a, c), _mm256_mul_pd(b, s));
        const __m256d second = _mm256_sub_pd(_mm256_mul_pd(b, c), _mm256_mul_pd(a, s));
        __m128i same = _mm_set1_epi32(-1);
        const __m128 f1 = round_result(first, same);
        const __m128 f2 = round_result(second, same);
        if (!certain(same)) break;
        _mm_storeu_ps(x + j, f1);
        _mm_storeu_ps(y + j, f2);
    }
    return j;
}

}  // namespace avx2

// The reflection and rotation kernels at the SSE2 level: avx2::project_pairs' and
// update_pairs' arithmetic for an odd last target, for every target, and avx2::rotate_columns
// two elements at a time.
namespace sse {

// Projections of `count` targets; false when a rounding was uncertain (the caller redoes
// them in the wide arithmetic).
template <class Vector, class Targets>
bool project(Vector v, Targets x, int len, int r0, int count, ComplexF *q)
{
    __m128d acc[kTargetBlock];
    for (int r = 0; r < count; ++r) acc[r] = _mm_setzero_pd();
    __m128i same = _mm_set1_epi32(-1);
    for (int t = 0; t < len; ++t) {
        const ComplexF a = v(t);
        const __m128d are = _mm_set1_pd(a.re);
        const __m128d aim = _mm_set1_pd(a.im);
        for (int r = 0; r < count; ++r) {
            const __m128d term = conj_mul(are, aim, load(x(r0 + r, t)));
            acc[r] = _mm_cvtps_pd(round(term, _mm_add_pd(acc[r], term), same));
        }
    }
    if (!certain(same)) return false;
    for (int r = 0; r < count; ++r) store(q[r], _mm_cvtpd_ps(acc[r]));
    return true;
}

// x_r[t] -= q_r v_t; an uncertain element is evaluated wide alone.
template <class Vector, class Targets>
void update(Vector v, Targets x, int len, int r0, int count, const ComplexF *q)
{
    __m128d qd[kTargetBlock];
    for (int r = 0; r < count; ++r) qd[r] = load(q[r]);
    for (int t = 0; t < len; ++t) {
        const ComplexF a = v(t);
        const __m128d are = _mm_set1_pd(a.re);
        const __m128d aim = _mm_set1_pd(a.im);
        for (int r = 0; r < count; ++r) {
            ComplexF &e = x(r0 + r, t);
            const __m128d term = mul(are, aim, qd[r]);
            __m128i same = _mm_set1_epi32(-1);
            const __m128 f = round(term, _mm_sub_pd(load(e), term), same);
            if (certain(same))
                store(e, f);
            else
                avx2::subtract_product_wide(e, q[r], a);
        }
    }
}

// [x y] <- [x y] [cs -sn; sn cs] for elements 0..n-1 (n even), two at a time; stops before
// the first uncertain pair and returns how many elements are done.
inline int rotate_columns(float *x, float *y, int n, float cs, float sn)
{
    const __m128d c = _mm_set1_pd(cs);
    const __m128d s = _mm_set1_pd(sn);
    int j = 0;
    for (; j + 2 <= n; j += 2) {
        const __m128d a = _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(x + j))));
        const __m128d b = _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(y + j))));
        __m128i same = _mm_set1_epi32(-1);
        const __m128 f1 = round_result(_mm_add_pd(_mm_mul_pd(a, c), _mm_mul_pd(b, s)), same);
        const __m128 f2 = round_result(_mm_sub_pd(_mm_mul_pd(b, c), _mm_mul_pd(a, s)), same);
        if (!certain(same)) break;
        _mm_storel_epi64(reinterpret_cast<__m128i *>(x + j), _mm_castps_si128(f1));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(y + j), _mm_castps_si128(f2));
    }
    return j;
}

}  // namespace sse

// The single call's kernels on AVX-512 (F, DQ, VL), where they pay: four complex numbers
// per register (real and imaginary parts interleaved, as the pair kernels above hold two)
// for targets that lie side by side, and rotations of whole rows of eight. The formulas are
// the AVX2 kernels', lane for lane; a reflection's steps are proven by the interval of their
// additions rounded down and up (sum_within), the rotations by the AVX2 kernels' relative
// ends; the verdicts are opmask registers.
namespace avx512 {
#define CSVD_AVX512 __attribute__((target("avx2,avx512f,avx512dq,avx512vl")))

// Four side-by-side complex floats widened, and back. (The zero-masked conversions: g++
// 12's plain ones read an undefined vector and warn.)
CSVD_AVX512 inline __m512d load4(const ComplexF *z) { return _mm512_maskz_cvtps_pd(0xFF, _mm256_loadu_ps(&z->re)); }
CSVD_AVX512 inline __m256 narrow(__m512d x) { return _mm512_maskz_cvtpd_ps(0xFF, x); }
CSVD_AVX512 inline void store4(ComplexF *z, __m256 f) { _mm256_storeu_ps(&z->re, f); }

CSVD_AVX512 inline __m512d swap(__m512d x) { return _mm512_maskz_permute_pd(0xFF, x, 0x55); }

// conj(a) * b and a * b for a given as (a.re, ...) and (a.im, ...) are p1 + p2 with p1 =
// a.re * b (both) and p2 below, each part as in avx2::conj_mul and mul: the products apart,
// for sum_within.
CSVD_AVX512 inline __m512d conj_mul_second(__m512d aim, __m512d b)
{
    const __m512d sign = _mm512_set_pd(-0.0, 0.0, -0.0, 0.0, -0.0, 0.0, -0.0, 0.0);
    return _mm512_xor_pd(_mm512_mul_pd(aim, swap(b)), sign);
}

CSVD_AVX512 inline __m512d mul_second(__m512d aim, __m512d b)
{
    const __m512d sign = _mm512_set_pd(0.0, -0.0, 0.0, -0.0, 0.0, -0.0, 0.0, -0.0);
    return _mm512_xor_pd(_mm512_mul_pd(aim, swap(b)), sign);
}

// avx2::round_result, eight lanes; `same` keeps bit l while lane l is certain.
CSVD_AVX512 inline __m256 round_result(__m512d t, __mmask8 &same)
{
    const __m256 inner = narrow(_mm512_mul_pd(t, _mm512_set1_pd(kInnerEnd)));
    const __m256 outer = narrow(_mm512_mul_pd(t, _mm512_set1_pd(kOuterEnd)));
    same = _mm256_mask_cmpeq_epi32_mask(same, _mm256_castps_si256(inner), _mm256_castps_si256(outer));
    return inner;
}

// x +- (p1 +- p2) (kOuterMinus, kInnerMinus) for exact products p1, p2, rounded to float,
// with the ends of its interval from the embedded rounding of the additions: the sums
// rounded down and up at each step hold the extended evaluation (the doubles are among the
// 64-bit numbers, so a 64-bit rounding lies between the 53-bit roundings down and up of the
// same value, and rounding is monotonic). Where both ends round to the same float, that is
// the result; no bound to compute. Where both are zeros of different signs the exact value
// is zero and every step was exact: the sign is that of the evaluation rounded to nearest,
// the same in double and in extended precision. (The upper end, whose additions round up,
// gives the zeros' signs of rounding to nearest where the ends agree.)
// The lanes `zero` of the result, where both ends are zeros of different signs: the sum
// rounded to nearest. Out of the kernels' loops (a rare case but for zero entries), so that
// it takes none of their registers or stack.
template <bool kOuterMinus, bool kInnerMinus>
CSVD_AVX512 __attribute__((noinline)) __m256 zeros_rounded_to_nearest(__m256 above, __mmask8 zero, __m512d x,
                                                                       __m512d p1, __m512d p2)
{
    const __m512d t = kInnerMinus ? _mm512_sub_pd(p1, p2) : _mm512_add_pd(p1, p2);
    return _mm256_mask_blend_ps(zero, above, narrow(kOuterMinus ? _mm512_sub_pd(x, t) : _mm512_add_pd(x, t)));
}

template <bool kOuterMinus, bool kInnerMinus>
CSVD_AVX512 inline __m256 sum_within(__m512d x, __m512d p1, __m512d p2, __mmask8 &same)
{
    constexpr int kDown = _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC;
    constexpr int kUp = _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC;
    // (the zero-masked forms: g++ 12's plain ones read an undefined vector and warn)
    const __m512d t_down = kInnerMinus ? _mm512_maskz_sub_round_pd(0xFF, p1, p2, kDown) : _mm512_maskz_add_round_pd(0xFF, p1, p2, kDown);
    const __m512d t_up = kInnerMinus ? _mm512_maskz_sub_round_pd(0xFF, p1, p2, kUp) : _mm512_maskz_add_round_pd(0xFF, p1, p2, kUp);
    const __m512d down = kOuterMinus ? _mm512_maskz_sub_round_pd(0xFF, x, t_up, kDown) : _mm512_maskz_add_round_pd(0xFF, x, t_down, kDown);
    const __m512d up = kOuterMinus ? _mm512_maskz_sub_round_pd(0xFF, x, t_down, kUp) : _mm512_maskz_add_round_pd(0xFF, x, t_up, kUp);
    const __m256 below = narrow(down);
    __m256 above = narrow(up);
    const __mmask8 agree = _mm256_cmpeq_epi32_mask(_mm256_castps_si256(below), _mm256_castps_si256(above));
    if (agree != 0xFF) {
        const __mmask8 zero = static_cast<__mmask8>(_mm512_cmp_pd_mask(down, up, _CMP_EQ_OQ) & ~agree);
        if (zero != 0) above = zeros_rounded_to_nearest<kOuterMinus, kInnerMinus>(above, zero, x, p1, p2);
        same = static_cast<__mmask8>(same & (agree | zero));
    }
    return above;
}

// Projections of groups of four side-by-side targets, the rest by the AVX2 pair kernel;
// false when any rounding was uncertain (the caller redoes the block in the wide arithmetic).
template <class Vector, class Targets>
CSVD_AVX512 bool project_side_by_side(Vector v, Targets x, int len, int r0, int count, ComplexF *q)
{
    const int groups = count / 4;
    __m512d acc[kTargetBlock / 4];
    for (int g = 0; g < groups; ++g) acc[g] = _mm512_setzero_pd();
    __mmask8 same = 0xFF;
    for (int t = 0; t < len; ++t) {
        const ComplexF a = v(t);
        const __m512d are = _mm512_set1_pd(a.re);
        const __m512d aim = _mm512_set1_pd(a.im);
        const ComplexF *row = &x(r0, t);
        for (int g = 0; g < groups; ++g) {
            const __m512d b = load4(row + 4 * g);
            acc[g] = _mm512_maskz_cvtps_pd(
                0xFF, sum_within<false, false>(acc[g], _mm512_mul_pd(are, b), conj_mul_second(aim, b), same));
        }
    }
    if (same != 0xFF) return false;
    for (int g = 0; g < groups; ++g) store4(q + 4 * g, narrow(acc[g]));
    return 4 * groups == count ||
           avx2::project_pairs(v, x, len, r0 + 4 * groups, count - 4 * groups, q + 4 * groups);
}

template <class Vector, class Targets>
CSVD_AVX512 void update_side_by_side(Vector v, Targets x, int len, int r0, int count, const ComplexF *q)
{
    const int groups = count / 4;
    __m512d qd[kTargetBlock / 4];
    for (int g = 0; g < groups; ++g) qd[g] = load4(q + 4 * g);
    for (int t = 0; t < len; ++t) {
        const ComplexF a = v(t);
        const __m512d are = _mm512_set1_pd(a.re);
        const __m512d aim = _mm512_set1_pd(a.im);
        ComplexF *row = &x(r0, t);
        for (int g = 0; g < groups; ++g) {
            __mmask8 same = 0xFF;
            const __m256 f =
                sum_within<true, false>(load4(row + 4 * g), _mm512_mul_pd(are, qd[g]), mul_second(aim, qd[g]), same);
            if (same == 0xFF) {
                store4(row + 4 * g, f);
            } else {
                for (int r = 4 * g; r < 4 * g + 4; ++r) avx2::subtract_product_wide(row[r], q[r], a);
            }
        }
    }
    if (4 * groups < count) avx2::update_pairs(v, x, len, r0 + 4 * groups, count - 4 * groups, q + 4 * groups);
}

// avx2::rotate_columns on eight elements at once: 8 when done, 0 when a rounding was
// uncertain (the caller then takes the scalar formulas for all). (The interval: the last
// bits' test, as many instructions here, measured no faster, CSVD UV 8x8 before/after 0.989-1.005.)
CSVD_AVX512 inline int rotate_columns(float *x, float *y, float cs, float sn)
{
    const __m512d c = _mm512_set1_pd(cs);
    const __m512d s = _mm512_set1_pd(sn);
    const __m512d a = _mm512_maskz_cvtps_pd(0xFF, _mm256_loadu_ps(x));
    const __m512d b = _mm512_maskz_cvtps_pd(0xFF, _mm256_loadu_ps(y));
    __mmask8 same = 0xFF;
    const __m256 f1 = round_result(_mm512_add_pd(_mm512_mul_pd(a, c), _mm512_mul_pd(b, s)), same);
    const __m256 f2 = round_result(_mm512_sub_pd(_mm512_mul_pd(b, c), _mm512_mul_pd(a, s)), same);
    if (same != 0xFF) return 0;
    _mm256_storeu_ps(x, f1);
    _mm256_storeu_ps(y, f2);
    return 8;
}

}  // namespace avx512
#else
inline ComplexF quotient(ComplexF a, Wide d) { return portable::quotient(a, d); }
#endif

}  // namespace
}  // namespace csvd_fast

#endif  // CSVD_FAST_PATH_H
