// SPDX-License-Identifier: MIT
// sse2.h - the SSE2 level (x86-64's baseline): the single call's reflection kernels with
// one complex number per SSE register, and its quotient. The batch runs the
// portable lanes at this level (portable.h). Internal to the library.
#ifndef CSVD_LEVELS_SSE2_H
#define CSVD_LEVELS_SSE2_H

#include "arithmetic/fast_path.h"

#if CSVD_SSE2_FAST_PATH
namespace csvd_fast {
namespace {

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

namespace sse {

// x -= q a in the wide arithmetic: the rare uncertain element, out of the kernels' loops.
__attribute__((noinline, cold)) inline void subtract_product_wide(ComplexF &x, ComplexF q, ComplexF a)
{
    x = narrow(sub(x, csvd_wide::mul(q, a)));
}

}  // namespace sse

// The reflection kernels at the SSE2 level: avx2::project_pairs' and update_pairs'
// arithmetic for an odd last target, for every target. (The rotations are lane_kernels.h's
// over PortableLanes<4>.)
namespace sse {

// Projections of `count` targets; false when a rounding was uncertain (the caller redoes
// them in the wide arithmetic). Kept at this level, with update, for targets side by side
// too: the kernels over PortableLanes<4> (levels/lane_kernels.h), the targets as the lanes,
// took more instructions (callgrind, CSVD per matrix, UV 4x4 19003 -> 22291, 8x8 97579 ->
// 115292, S 8x8 39685 -> 44768).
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
                subtract_product_wide(e, q[r], a);
        }
    }
}

}  // namespace sse

}  // namespace
}  // namespace csvd_fast
#endif  // CSVD_SSE2_FAST_PATH

#endif  // CSVD_LEVELS_SSE2_H
