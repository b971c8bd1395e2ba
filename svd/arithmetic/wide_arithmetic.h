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
#ifndef CSVD_WIDE_ARITHMETIC_H
#define CSVD_WIDE_ARITHMETIC_H

#include <cfloat>
#include <cmath>

#include "csvd.h"

namespace csvd_wide {

#if LDBL_MANT_DIG == 64
using Wide = long double;  // x87 80-bit extended: the precision the results are defined in
#else
using Wide = double;       // no extended format (AArch64, MSVC): double intermediates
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

// |z| as the C library's cabs computes it: hypot of the parts in double. Written out as a
// square root of the sum of squares it would differ in the last bit now and then.
inline double magnitude(ComplexF z) { return std::hypot(static_cast<double>(z.re), static_cast<double>(z.im)); }

// Square roots take the formula converted to double and return a double.
inline double root(Wide x) { return std::sqrt(static_cast<double>(x)); }

}  // namespace csvd_wide

#endif  // CSVD_WIDE_ARITHMETIC_H
