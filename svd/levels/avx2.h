// SPDX-License-Identifier: MIT
// avx2.h - the AVX2 level: the batch's lane type four doubles wide (Avx2Lanes, YMM) and the
// single call's reflection kernels on AVX2 (its rotations are lane_kernels.h's over
// Avx2Lanes). Built into every x86-64 library and run where the processor and the
// operating system have AVX2. Internal to the library.
#ifndef CSVD_LEVELS_AVX2_H
#define CSVD_LEVELS_AVX2_H

#include <cstdint>

#include "arithmetic/fast_path.h"
#include "levels/instruction_level.h"
#include "levels/sse2.h"

#if CSVD_SSE2_FAST_PATH
// The instruction set of the level: on every function of its kernels, its lane type and the
// code built over them.
#define CSVD_AVX2_TARGET __attribute__((target("avx2")))

namespace csvd_fast {
namespace {

// The reflection kernels on AVX2: two complex numbers (two targets) per register, or four
// side by side split into real and imaginary parts.
namespace avx2 {


CSVD_AVX2_TARGET inline __m256d load(const ComplexF &z0, const ComplexF &z1)
{
    if (&z1 == &z0 + 1) return _mm256_cvtps_pd(_mm_loadu_ps(&z0.re));
    const __m128i lo = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(&z0));
    const __m128i hi = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(&z1));
    return _mm256_cvtps_pd(_mm_castsi128_ps(_mm_unpacklo_epi64(lo, hi)));
}

CSVD_AVX2_TARGET inline void store(ComplexF &z0, ComplexF &z1, __m128 f)
{
    if (&z1 == &z0 + 1) return _mm_storeu_ps(&z0.re, f);
    _mm_storel_pi(reinterpret_cast<__m64 *>(&z0), f);
    _mm_storeh_pi(reinterpret_cast<__m64 *>(&z1), f);
}

CSVD_AVX2_TARGET inline __m256d swap(__m256d x) { return _mm256_permute_pd(x, 0x5); }

CSVD_AVX2_TARGET inline __m256d conj_mul(__m256d are, __m256d aim, __m256d b)
{
    return _mm256_add_pd(_mm256_mul_pd(are, b), _mm256_xor_pd(_mm256_mul_pd(aim, swap(b)), _mm256_set_pd(-0.0, 0.0, -0.0, 0.0)));
}

CSVD_AVX2_TARGET inline __m256d mul(__m256d are, __m256d aim, __m256d b)
{
    return _mm256_add_pd(_mm256_mul_pd(are, b), _mm256_xor_pd(_mm256_mul_pd(aim, swap(b)), _mm256_set_pd(0.0, -0.0, 0.0, -0.0)));
}

CSVD_AVX2_TARGET inline __m128 round(__m256d t, __m256d u, __m128i &same)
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
CSVD_AVX2_TARGET inline __m128 round_result(__m256d t, __m128i &same)
{
    const __m128 inner = _mm256_cvtpd_ps(_mm256_mul_pd(t, _mm256_set1_pd(kInnerEnd)));
    const __m128 outer = _mm256_cvtpd_ps(_mm256_mul_pd(t, _mm256_set1_pd(kOuterEnd)));
    same = _mm_and_si128(same, _mm_cmpeq_epi32(_mm_castps_si128(inner), _mm_castps_si128(outer)));
    return inner;  // t lies between the ends: it rounds to both once `same` holds
}

inline bool certain(__m128i same) { return _mm_movemask_epi8(same) == 0xFFFF; }

template <class Vector, class Targets>
CSVD_AVX2_TARGET bool project_pairs(Vector v, Targets x, int len, int r0, int count, ComplexF *q)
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
CSVD_AVX2_TARGET void update_pairs(Vector v, Targets x, int len, int r0, int count, const ComplexF *q)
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
                sse::subtract_product_wide(e0, q[2 * r], a);
                sse::subtract_product_wide(e1, q[2 * r + 1], a);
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
                sse::subtract_product_wide(e, q[count - 1], a);
        }
    }
}

// The level the library runs (instruction_level.h) has AVX2.

// q[r] /= divisor in double, two at a time: the divisor rounded to double is within 2^-53
// of the wide one, so each quotient is within 2^-52 |t| of the extended result; the test
// is round_result's, the bound 2^-50 |t|. Stops before the first uncertain pair and
// returns how many are done.
CSVD_AVX2_TARGET inline int divide_pairs(ComplexF *q, int count, double divisor)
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

}  // namespace avx2

}  // namespace
}  // namespace csvd_fast

namespace csvd_batch {
namespace {

struct Avx2Lanes {
    static constexpr int kWidth = 4;
    static constexpr csvd_levels::Level kSingleCallLevel = csvd_levels::Level::avx2;  // the single call's copy at this level
    static constexpr bool kDirectedRounding = false;
    static constexpr bool kStepStartsAtOnce = false;  // lane_qr_phase.h's start_steps: measured no faster
    using D = __m256d;     // one double per lane
    using F = __m128;      // one float per lane
    using Mask = __m128;   // all ones or all zeros per lane
    using Same = __m128i;  // the rounding tests' verdicts: all ones while certain
    using I = __m128i;     // one 32-bit integer per lane

    CSVD_AVX2_TARGET static F loadf(const float *p) { return _mm_load_ps(p); }
    CSVD_AVX2_TARGET static void storef(float *p, F x) { _mm_store_ps(p, x); }
    CSVD_AVX2_TARGET static D loadd(const double *p) { return _mm256_load_pd(p); }
    CSVD_AVX2_TARGET static I loadi(const std::int32_t *p) { return _mm_load_si128(reinterpret_cast<const __m128i *>(p)); }
    CSVD_AVX2_TARGET static D widen(F x) { return _mm256_cvtps_pd(x); }
    CSVD_AVX2_TARGET static F narrow(D x) { return _mm256_cvtpd_ps(x); }
    // Four complex floats side by side, at any address, as lanes of real and of imaginary
    // parts (lanes 0, 1, 2, 3 hold numbers 0, 2, 1, 3), and back.
    CSVD_AVX2_TARGET static void load_split(const ComplexF *z, D &re, D &im)
    {
        const __m256 f = _mm256_loadu_ps(&z->re);
        const __m256d lo = _mm256_cvtps_pd(_mm256_castps256_ps128(f));   // re0 im0 re1 im1
        const __m256d hi = _mm256_cvtps_pd(_mm256_extractf128_ps(f, 1));  // re2 im2 re3 im3
        re = _mm256_unpacklo_pd(lo, hi);
        im = _mm256_unpackhi_pd(lo, hi);
    }
    CSVD_AVX2_TARGET static void store_split(ComplexF *z, F re, F im)
    {
        const __m128 a = _mm_unpacklo_ps(re, im);  // re0 im0 re2 im2
        const __m128 b = _mm_unpackhi_ps(re, im);  // re1 im1 re3 im3
        _mm_storeu_ps(&z[0].re, _mm_movelh_ps(a, b));
        _mm_storeu_ps(&z[2].re, _mm_movehl_ps(b, a));
    }

    CSVD_AVX2_TARGET static D add(D a, D b) { return _mm256_add_pd(a, b); }
    CSVD_AVX2_TARGET static D sub(D a, D b) { return _mm256_sub_pd(a, b); }
    CSVD_AVX2_TARGET static D mul(D a, D b) { return _mm256_mul_pd(a, b); }
    CSVD_AVX2_TARGET static D div(D a, D b) { return _mm256_div_pd(a, b); }
    CSVD_AVX2_TARGET static D sqrt(D a) { return _mm256_sqrt_pd(a); }
    CSVD_AVX2_TARGET static D max(D a, D b) { return _mm256_max_pd(a, b); }
    CSVD_AVX2_TARGET static D abs(D a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }
    CSVD_AVX2_TARGET static D negate(D a) { return _mm256_xor_pd(a, _mm256_set1_pd(-0.0)); }
    CSVD_AVX2_TARGET static D set(double x) { return _mm256_set1_pd(x); }
    CSVD_AVX2_TARGET static D broadcast(double x) { return _mm256_set1_pd(x); }
    CSVD_AVX2_TARGET static D zero() { return _mm256_setzero_pd(); }

    CSVD_AVX2_TARGET static F mulf(F a, F b) { return _mm_mul_ps(a, b); }
    CSVD_AVX2_TARGET static F divf(F a, F b) { return _mm_div_ps(a, b); }
    CSVD_AVX2_TARGET static F negatef(F a) { return _mm_xor_ps(a, _mm_set1_ps(-0.0f)); }
    CSVD_AVX2_TARGET static F setf(float x) { return _mm_set1_ps(x); }
    CSVD_AVX2_TARGET static F zerof() { return _mm_setzero_ps(); }
    CSVD_AVX2_TARGET static F zero_outside(F x, Mask m) { return _mm_and_ps(x, m); }
    CSVD_AVX2_TARGET static F select(Mask m, F yes, F no) { return _mm_blendv_ps(no, yes, m); }

    CSVD_AVX2_TARGET static Mask greater(F a, F b) { return _mm_cmpgt_ps(a, b); }
    CSVD_AVX2_TARGET static Mask less(F a, F b) { return _mm_cmplt_ps(a, b); }
    CSVD_AVX2_TARGET static Mask equal(F a, F b) { return _mm_cmpeq_ps(a, b); }
    CSVD_AVX2_TARGET static Mask not_equal(F a, F b) { return _mm_cmpneq_ps(a, b); }
    CSVD_AVX2_TARGET static Mask and_not(Mask a, Mask b) { return _mm_andnot_ps(b, a); }  // a and not b
    CSVD_AVX2_TARGET static Mask all() { return _mm_castsi128_ps(_mm_set1_epi32(-1)); }
    CSVD_AVX2_TARGET static int bits(Mask m) { return _mm_movemask_ps(m); }

    CSVD_AVX2_TARGET static Same all_same() { return _mm_set1_epi32(-1); }
    CSVD_AVX2_TARGET static void keep_if_same(Same &s, F a, F b)
    {
        s = _mm_and_si128(s, _mm_cmpeq_epi32(_mm_castps_si128(a), _mm_castps_si128(b)));
    }
    // p1 +- p2 of exact products proven by round_result's interval: the last bits' test
    // (PortableLanes' round_once) took more instructions on four lanes, their verdicts packed
    // from 64 to 32 bits (callgrind, CSVDBatch UV per matrix: 4x4 8737 -> 9001, 8x8 39977 -> 41678).
    static constexpr bool kLastBitsInRotations = false;
    CSVD_AVX2_TARGET static int uncertain(Same s, Mask active) { return _mm_movemask_ps(_mm_andnot_ps(_mm_castsi128_ps(s), active)); }
    CSVD_AVX2_TARGET static int uncertain(Same s) { return _mm_movemask_ps(_mm_castsi128_ps(s)) ^ 0xF; }

    // Lanes where top < i <= bottom.
    CSVD_AVX2_TARGET static Mask inside(I tops, I bottoms, int i)
    {
        const __m128i position = _mm_set1_epi32(i);
        return _mm_castsi128_ps(_mm_andnot_si128(_mm_cmpgt_epi32(position, bottoms), _mm_cmpgt_epi32(position, tops)));
    }
};

}  // namespace
}  // namespace csvd_batch
#endif  // CSVD_SSE2_FAST_PATH

#endif  // CSVD_LEVELS_AVX2_H
