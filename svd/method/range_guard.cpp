// SPDX-License-Identifier: MIT
// range_guard.cpp - what CSVD does around the method: the scan for non-finite entries and
// the scaling that keeps every matrix inside the method's safe range.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "arithmetic/fast_path.h"
#include "levels/kernels.h"
#include "arithmetic/wide_arithmetic.h"
#include "method/method.h"
#include "method/storage.h"

namespace csvd_detail {

// Range scaling. The method accumulates sums of squared magnitudes in float and compares
// them with the absolute threshold kTolSq, so on its own it overflows for entries near
// 1e19 and declares a matrix of entries near 1e-16 negligible. CSVD therefore measures
// amax = max |re|, |im| over the n columns (within sqrt(2) of the largest |z|) and, when
// amax lies outside [kBandLow, band_high(m)], scales those columns by a power of 4 that
// brings amax near 1. Powers of 4 are exact, so every rounding of the method (square roots
// included) scales with them and the decomposition of 4^j A is 4^j times that of A with the
// same U and V.
//
// Low end: an entry that matters has magnitude at least kPrec * amax, and its square must
// stay clear of kTolSq: (kPrec * 2^-20)^2 = 2^-85.3 > 2^17 * kTolSq (kTolSq = 2^-102.4).
// The margin also keeps the rounding residue of a rank-deficient matrix (columns near
// eps * amax, eps = 2^-23) above kTolSq, so that it is reduced alike at every scale.
// High end: during the reduction every entry and every partial column or row is bounded by
// ||A||_F <= sqrt(2 m n) amax <= 4 sqrt(m) amax, and a new diagonal entry z + w by twice
// that, so the largest sum of squares is below 64 m amax^2. Keeping it under 2^126, two
// binades below the float maximum, needs amax <= 2^((120 - log2 m) / 2). Both ends lie
// outside (2^-20, 2^20) (m < 2^31), so matrices with amax in that range are never scaled.
constexpr int kBandLowExponent = -20;

namespace {

int band_high_exponent(int m)
{
    int log2_m = 0;
    while ((1LL << log2_m) < m) ++log2_m;
    return (120 - log2_m) / 2;
}

// The magnitudes as bit patterns, sign cleared: for non-negative floats the integer order
// is the numeric order, and infinities and NaN lie above every finite value, so one integer
// maximum gives both amax and the finiteness.
#if CSVD_SSE2_FAST_PATH
// Two entries (four parts) per step. With the sign cleared the patterns are non-negative as
// signed integers too, so SSE2's signed compare orders them; SSE2 has no 32-bit maximum,
// hence the select.
__m128i larger_magnitudes(__m128i largest, __m128i parts)
{
    const __m128i x = _mm_and_si128(parts, _mm_set1_epi32(0x7FFFFFFF));
    const __m128i greater = _mm_cmpgt_epi32(x, largest);
    return _mm_or_si128(_mm_and_si128(greater, x), _mm_andnot_si128(greater, largest));
}

std::uint32_t largest_magnitude_bits(const ComplexF *A, int m, int n)
{
    __m128i largest = _mm_setzero_si128();
    for (int i = 0; i < m; ++i) {
        const ComplexF *row = &at(A, i, 0);
        int j = 0;
        for (; j + 2 <= n; j += 2)
            largest = larger_magnitudes(largest, _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + j)));
        if (j < n)  // the last entry of an odd row; the upper half loads as zeros
            largest = larger_magnitudes(largest, _mm_loadl_epi64(reinterpret_cast<const __m128i *>(row + j)));
    }
    alignas(16) std::uint32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i *>(lanes), largest);
    std::uint32_t result = 0;
    for (std::uint32_t bits : lanes) result = bits > result ? bits : result;
    return result;
}
#else
std::uint32_t largest_magnitude_bits(const ComplexF *A, int m, int n)
{
    std::uint32_t largest = 0;
    for (int i = 0; i < m; ++i) {
        const ComplexF *row = &at(A, i, 0);
        for (int j = 0; j < n; ++j) {
            std::uint32_t parts[2];
            std::memcpy(parts, &row[j], sizeof parts);
            for (std::uint32_t bits : parts) {
                bits &= 0x7FFFFFFFu;
                largest = bits > largest ? bits : largest;
            }
        }
    }
    return largest;
}
#endif

}  // namespace

// One pass over the n columns: false if any part is not finite; amax otherwise.
bool finite_and_largest(const ComplexF *A, int m, int n, float &amax)
{
    const std::uint32_t largest = largest_magnitude_bits(A, m, n);
    std::memcpy(&amax, &largest, sizeof amax);
    return largest < 0x7F800000u;  // the bits of +infinity
}

// Exponent e (even) such that 2^e * amax is near 1, or 0 when amax is inside the band.
int scaling_exponent(float amax, int m)
{
    if (amax == 0.0f) return 0;
    // In the band 2^kBandLowExponent <= amax < 2^band_high_exponent(m) (44..60): two plain
    // comparisons on every call, the library's frexp only for the matrices that are scaled.
    if (amax >= std::ldexp(1.0f, kBandLowExponent) && amax < static_cast<float>(1ULL << band_high_exponent(m)))
        return 0;
    int e = 0;
    std::frexp(amax, &e);  // amax = f * 2^e, f in [0.5, 1)
    return -2 * (e / 2);
}

void scale_columns(ComplexF *A, int m, int n, int exponent)
{
    for (int i = 0; i < m; ++i) {
        for (int j = 0; j < n; ++j) {
            ComplexF &a = at(A, i, j);
            a = ComplexF{std::ldexp(a.re, exponent), std::ldexp(a.im, exponent)};
        }
    }
}

// Result of a matrix with a non-finite entry: NaN singular values and factors.
void fill_not_a_number(int m, int n, int nu, int nv, float *s, ComplexF *U, ComplexF *V)
{
    const float nan = not_a_number();
    for (int k = 0; k < n; ++k) s[k] = nan;
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < nu; ++j) at(U, i, j) = ComplexF{nan, nan};
    for (int i = 0; nv > 0 && i < n; ++i)
        for (int j = 0; j < n; ++j) at(V, i, j) = ComplexF{nan, nan};
}

// The extra columns after the method: each NaN part becomes the library's one NaN. Which NaN
// an operation returns is the hardware's choice (x86 gives its default NaN, negative, for an
// invalid operation and passes a NaN operand through; other processors give a positive one or
// keep no payload), and the kernels of each level take different instructions, so without this
// the sign and payload of such a part would differ between levels and platforms. Tested on the
// bits (the magnitude's bits above those of infinity), so that the pass is one compare per part.
void unify_not_a_number(ComplexF *A, int m, int n, int p)
{
    const float nan = not_a_number();
    for (int i = 0; i < m; ++i) {
        float *row = &at(A, i, n).re;
        for (int k = 0; k < 2 * p; ++k) {
            std::uint32_t bits;
            std::memcpy(&bits, &row[k], sizeof bits);
            if ((bits & 0x7FFFFFFFu) > 0x7F800000u) row[k] = nan;
        }
    }
}

}  // namespace csvd_detail
