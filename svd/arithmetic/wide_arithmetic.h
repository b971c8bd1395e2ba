// SPDX-License-Identifier: MIT
// wide_arithmetic.h - the working-precision rule of CSVD, as small helpers.
//
// Every value that is stored is a float; every formula is evaluated wholly in the wide type
// and rounded once, when its result is stored. On x86-64 a product of two floats is a float
// product, so each helper widens its operands before it computes and returns a wide value;
// the caller rounds by assigning to a float (`narrow`). Keeping the rule in these helpers,
// rather than in casts scattered through the code, is what makes the results reproducible.
//
// Internal to the project (the routine and its test program); not part of the public API.
//
// svd/arithmetic/ holds the arithmetic rule and its proofs: the wide type (here, extended.h,
// magnitude.h), the build's checks of its floating point (build_checks.h) and the proofs that
// a double evaluation rounds as the wide one (fast_path.h). It includes nothing of the
// library but csvd.h: everything else stands on it.
#ifndef CSVD_WIDE_ARITHMETIC_H
#define CSVD_WIDE_ARITHMETIC_H

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "csvd.h"
#include "arithmetic/build_checks.h"
#include "arithmetic/extended.h"
#include "arithmetic/magnitude.h"

// Which evaluation of the extended format the build uses: the x87's own long double on
// 32- and 64-bit x86, where it is the 80-bit format and the fastest way; the software
// format of extended.h everywhere else, and in a build with CSVD_PORTABLE (the code every
// other platform runs, built on x86 for its tests and benchmarks). Both give the same bits.
#if LDBL_MANT_DIG == 64 && (defined(__x86_64__) || defined(__i386__)) && !defined(CSVD_PORTABLE)
#define CSVD_X87_WIDE 1
#else
#define CSVD_X87_WIDE 0
#endif

namespace csvd_wide {

#if CSVD_X87_WIDE
using Wide = long double;  // x87 80-bit extended: the precision the results are defined in
#else
using Wide = csvd_extended::Extended;
#endif

struct WideComplex {
    Wide re;
    Wide im;
};

inline Wide wide(float x) { return static_cast<Wide>(x); }

inline ComplexF narrow(WideComplex z) { return ComplexF{static_cast<float>(z.re), static_cast<float>(z.im)}; }

inline WideComplex wide(ComplexF z) { return WideComplex{wide(z.re), wide(z.im)}; }

// a * b
inline WideComplex mul(ComplexF a, ComplexF b)
{
    return WideComplex{wide(a.re) * b.re - wide(a.im) * b.im, wide(a.re) * b.im + wide(a.im) * b.re};
}

// conj(a) * b
inline WideComplex conj_mul(ComplexF a, ComplexF b)
{
    return WideComplex{wide(a.re) * b.re + wide(a.im) * b.im, wide(a.re) * b.im - wide(a.im) * b.re};
}

// a * conj(b), with a already wide (a product that is still inside its formula)
inline WideComplex mul_conj(WideComplex a, ComplexF b)
{
    return WideComplex{a.re * b.re + a.im * b.im, a.im * b.re - a.re * b.im};
}

// x * a for a real x
inline WideComplex scale(Wide x, ComplexF a) { return WideComplex{x * a.re, x * a.im}; }

inline WideComplex divide(ComplexF a, Wide d) { return WideComplex{a.re / d, a.im / d}; }

inline WideComplex add(ComplexF x, WideComplex y) { return WideComplex{x.re + y.re, x.im + y.im}; }

inline WideComplex sub(ComplexF x, WideComplex y) { return WideComplex{x.re - y.re, x.im - y.im}; }

// re*re + im*im
inline Wide squared_magnitude(ComplexF z) { return wide(z.re) * z.re + wide(z.im) * z.im; }

// |z|: the correctly rounded square root of re*re + im*im, the double pair's exact sum of
// squares, computed in integers (magnitude.h). The C library's hypot, which it stands for,
// is not correctly rounded everywhere and differs between C libraries.
inline double magnitude(ComplexF z) { return csvd_magnitude::magnitude(z.re, z.im); }

// A wide value as the platform's long double: exact where that has 64 or more significand
// bits, rounded to double where long double is double.
inline long double to_long_double(long double x) { return x; }
inline long double to_long_double(const csvd_extended::Extended &x)
{
    if (LDBL_MANT_DIG < 64 || x.kind() != csvd_extended::Extended::Kind::finite) return static_cast<double>(x);
    const long double magnitude = std::ldexp(static_cast<long double>(x.significand()), x.exponent() - 63);
    return x.negative() ? -magnitude : magnitude;
}

// Square roots take the formula converted to double and return a double.
inline double root(Wide x) { return std::sqrt(static_cast<double>(x)); }

}  // namespace csvd_wide

#endif  // CSVD_WIDE_ARITHMETIC_H
