// SPDX-License-Identifier: MIT
// avx512.h - the AVX-512 level (F, DQ, VL): the batch's lane type eight doubles wide
// (Avx512Lanes, ZMM, opmask verdicts) and the single call's kernels for targets side by
// side. Built into every x86-64 library and run where the processor and the
// operating system have AVX-512. Internal to the library.
#ifndef CSVD_LEVELS_AVX512_H
#define CSVD_LEVELS_AVX512_H

#include <cstdint>

#include "arithmetic/fast_path.h"
#include "levels/instruction_level.h"
#include "levels/avx2.h"

#if CSVD_SSE2_FAST_PATH
#define CSVD_AVX512_TARGET __attribute__((target("avx2,avx512f,avx512dq,avx512vl")))

namespace csvd_fast {
namespace {

// The single call's kernels on AVX-512 (F, DQ, VL), where they pay: four complex numbers
// per register (real and imaginary parts interleaved, as the pair kernels above hold two)
// for targets that lie side by side. The formulas are the AVX2 kernels', lane for lane; a
// reflection's steps are proven by the interval of their additions rounded down and up
// (sum_within); the verdicts are opmask registers. (The rotations of whole rows of eight are
// lane_kernels.h's over Avx512Lanes.)
namespace avx512 {

// Four side-by-side complex floats widened, and back. (The zero-masked conversions: g++
// 12's plain ones read an undefined vector and warn.)
CSVD_AVX512_TARGET inline __m512d load4(const ComplexF *z) { return _mm512_maskz_cvtps_pd(0xFF, _mm256_loadu_ps(&z->re)); }
CSVD_AVX512_TARGET inline __m256 narrow(__m512d x) { return _mm512_maskz_cvtpd_ps(0xFF, x); }
CSVD_AVX512_TARGET inline void store4(ComplexF *z, __m256 f) { _mm256_storeu_ps(&z->re, f); }

CSVD_AVX512_TARGET inline __m512d swap(__m512d x) { return _mm512_maskz_permute_pd(0xFF, x, 0x55); }

// conj(a) * b and a * b for a given as (a.re, ...) and (a.im, ...) are p1 + p2 with p1 =
// a.re * b (both) and p2 below, each part as in avx2::conj_mul and mul: the products apart,
// for sum_within.
CSVD_AVX512_TARGET inline __m512d conj_mul_second(__m512d aim, __m512d b)
{
    const __m512d sign = _mm512_set_pd(-0.0, 0.0, -0.0, 0.0, -0.0, 0.0, -0.0, 0.0);
    return _mm512_xor_pd(_mm512_mul_pd(aim, swap(b)), sign);
}

CSVD_AVX512_TARGET inline __m512d mul_second(__m512d aim, __m512d b)
{
    const __m512d sign = _mm512_set_pd(0.0, -0.0, 0.0, -0.0, 0.0, -0.0, 0.0, -0.0);
    return _mm512_xor_pd(_mm512_mul_pd(aim, swap(b)), sign);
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
CSVD_AVX512_TARGET __attribute__((noinline)) __m256 zeros_rounded_to_nearest(__m256 above, __mmask8 zero, __m512d x,
                                                                       __m512d p1, __m512d p2)
{
    const __m512d t = kInnerMinus ? _mm512_sub_pd(p1, p2) : _mm512_add_pd(p1, p2);
    return _mm256_mask_blend_ps(zero, above, narrow(kOuterMinus ? _mm512_sub_pd(x, t) : _mm512_add_pd(x, t)));
}

template <bool kOuterMinus, bool kInnerMinus>
CSVD_AVX512_TARGET inline __m256 sum_within(__m512d x, __m512d p1, __m512d p2, __mmask8 &same)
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
// Kept at this level, with update_side_by_side: the kernels over lane types
// (levels/lane_kernels.h), the targets as the lanes, were slower here. Medians of 9
// alternating runs, CSVD new/old: over Avx512Lanes in groups of eight and Avx2Lanes' four for
// the rest, UV 4x4 1.127, 6x6 1.141, 8x8 1.077, 64x8 1.155 (S 8x8 1.056); the groups of eight
// alone over Avx512Lanes, the rest here, UV 8x8 1.074, 16x8 1.038, 64x8 1.039.
template <class Vector, class Targets>
CSVD_AVX512_TARGET bool project_side_by_side(Vector v, Targets x, int len, int r0, int count, ComplexF *q)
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
CSVD_AVX512_TARGET void update_side_by_side(Vector v, Targets x, int len, int r0, int count, const ComplexF *q)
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
                for (int r = 4 * g; r < 4 * g + 4; ++r) sse::subtract_product_wide(row[r], q[r], a);
            }
        }
    }
    if (4 * groups < count) avx2::update_pairs(v, x, len, r0 + 4 * groups, count - 4 * groups, q + 4 * groups);
}

}  // namespace avx512

}  // namespace
}  // namespace csvd_fast

namespace csvd_batch {
namespace {

struct Avx512Lanes {
    static constexpr int kWidth = 8;
    static constexpr csvd_levels::Level kSingleCallLevel = csvd_levels::Level::avx512;  // the single call's copy at this level
    static constexpr bool kDirectedRounding = true;  // sum_within below
    static constexpr bool kStepStartsAtOnce = true;   // lane_qr_phase.h's start_steps
    using D = __m512d;
    using F = __m256;
    using Mask = __mmask8;  // bit l for lane l
    using Same = __mmask8;
    using I = __m256i;

    CSVD_AVX512_TARGET static F loadf(const float *p) { return _mm256_load_ps(p); }
    CSVD_AVX512_TARGET static void storef(float *p, F x) { _mm256_store_ps(p, x); }
    CSVD_AVX512_TARGET static D loadd(const double *p) { return _mm512_load_pd(p); }
    CSVD_AVX512_TARGET static I loadi(const std::int32_t *p) { return _mm256_load_si256(reinterpret_cast<const __m256i *>(p)); }
    // The zero-masked forms where g++ 12's plain ones read an undefined vector (and warn).
    CSVD_AVX512_TARGET static D widen(F x) { return _mm512_maskz_cvtps_pd(0xFF, x); }
    CSVD_AVX512_TARGET static F narrow(D x) { return _mm512_maskz_cvtpd_ps(0xFF, x); }
    // Eight complex floats side by side, at any address, as lanes of real and of imaginary
    // parts in order, and back. (The forms that read no undefined vector: g++ 12 warns of those.)
    CSVD_AVX512_TARGET static void load_split(const ComplexF *z, D &re, D &im)
    {
        const __m512d lo = widen(_mm256_loadu_ps(&z[0].re));  // re0 im0 ... re3 im3
        const __m512d hi = widen(_mm256_loadu_ps(&z[4].re));  // re4 im4 ... re7 im7
        re = _mm512_permutex2var_pd(lo, _mm512_set_epi64(14, 12, 10, 8, 6, 4, 2, 0), hi);
        im = _mm512_permutex2var_pd(lo, _mm512_set_epi64(15, 13, 11, 9, 7, 5, 3, 1), hi);
    }
    CSVD_AVX512_TARGET static void store_split(ComplexF *z, F re, F im)
    {
        const __m256 a = _mm256_unpacklo_ps(re, im);  // re0 im0 re1 im1, re4 im4 re5 im5
        const __m256 b = _mm256_unpackhi_ps(re, im);  // re2 im2 re3 im3, re6 im6 re7 im7
        _mm256_storeu_ps(&z[0].re, _mm256_permute2f128_ps(a, b, 0x20));
        _mm256_storeu_ps(&z[4].re, _mm256_permute2f128_ps(a, b, 0x31));
    }

    CSVD_AVX512_TARGET static D add(D a, D b) { return _mm512_add_pd(a, b); }
    CSVD_AVX512_TARGET static D sub(D a, D b) { return _mm512_sub_pd(a, b); }
    CSVD_AVX512_TARGET static D mul(D a, D b) { return _mm512_mul_pd(a, b); }
    CSVD_AVX512_TARGET static D div(D a, D b) { return _mm512_div_pd(a, b); }
    CSVD_AVX512_TARGET static D sqrt(D a) { return _mm512_maskz_sqrt_pd(0xFF, a); }
    CSVD_AVX512_TARGET static D max(D a, D b) { return _mm512_maskz_max_pd(0xFF, a, b); }
    CSVD_AVX512_TARGET static D abs(D a) { return _mm512_andnot_pd(_mm512_set1_pd(-0.0), a); }
    CSVD_AVX512_TARGET static D negate(D a) { return _mm512_xor_pd(a, _mm512_set1_pd(-0.0)); }
    CSVD_AVX512_TARGET static D set(double x) { return _mm512_set1_pd(x); }
    CSVD_AVX512_TARGET static D broadcast(double x) { return _mm512_set1_pd(x); }
    CSVD_AVX512_TARGET static D zero() { return _mm512_setzero_pd(); }

    CSVD_AVX512_TARGET static F mulf(F a, F b) { return _mm256_mul_ps(a, b); }
    CSVD_AVX512_TARGET static F divf(F a, F b) { return _mm256_div_ps(a, b); }
    CSVD_AVX512_TARGET static F negatef(F a) { return _mm256_xor_ps(a, _mm256_set1_ps(-0.0f)); }
    CSVD_AVX512_TARGET static F setf(float x) { return _mm256_set1_ps(x); }
    CSVD_AVX512_TARGET static F zerof() { return _mm256_setzero_ps(); }
    CSVD_AVX512_TARGET static F zero_outside(F x, Mask m) { return _mm256_maskz_mov_ps(m, x); }
    CSVD_AVX512_TARGET static F select(Mask m, F yes, F no) { return _mm256_mask_blend_ps(m, no, yes); }

    // The predicates of cmpgt/cmplt/cmpeq/cmpneq_ps: ordered but for not-equal.
    CSVD_AVX512_TARGET static Mask greater(F a, F b) { return _mm256_cmp_ps_mask(a, b, _CMP_GT_OS); }
    CSVD_AVX512_TARGET static Mask less(F a, F b) { return _mm256_cmp_ps_mask(a, b, _CMP_LT_OS); }
    CSVD_AVX512_TARGET static Mask equal(F a, F b) { return _mm256_cmp_ps_mask(a, b, _CMP_EQ_OQ); }
    CSVD_AVX512_TARGET static Mask not_equal(F a, F b) { return _mm256_cmp_ps_mask(a, b, _CMP_NEQ_UQ); }
    static Mask and_not(Mask a, Mask b) { return static_cast<Mask>(a & ~b); }
    static Mask all() { return 0xFF; }
    static int bits(Mask m) { return m; }

    static Same all_same() { return 0xFF; }
    CSVD_AVX512_TARGET static void keep_if_same(Same &s, F a, F b)
    {
        s = _mm256_mask_cmpeq_epi32_mask(s, _mm256_castps_si256(a), _mm256_castps_si256(b));
    }
    // p1 +- p2 of exact products proven by round_result's interval: the last bits' test
    // (PortableLanes' round_once in opmask form: as many instructions) measured no faster,
    // CSVDBatch UV before/after medians 4x4 0.958-1.013, 8x8 0.977-1.006 (rotations alone 0.998, 0.985).
    static constexpr bool kLastBitsInRotations = false;
    static int uncertain(Same s, Mask active) { return active & ~s & 0xFF; }
    static int uncertain(Same s) { return ~s & 0xFF; }

    CSVD_AVX512_TARGET static Mask inside(I tops, I bottoms, int i)
    {
        const __m256i position = _mm256_set1_epi32(i);
        return static_cast<Mask>(_mm256_cmpgt_epi32_mask(position, tops) & ~_mm256_cmpgt_epi32_mask(position, bottoms));
    }

    // x +- (p1 +- p2) for exact products, proven by the interval that the additions' embedded
    // rounding gives (sum_within above).
    template <bool kOuterMinus, bool kInnerMinus>
    CSVD_AVX512_TARGET static F sum_within(D x, D p1, D p2, Same &same)
    {
        return csvd_fast::avx512::sum_within<kOuterMinus, kInnerMinus>(x, p1, p2, same);
    }
};

}  // namespace
}  // namespace csvd_batch
#endif  // CSVD_SSE2_FAST_PATH

#endif  // CSVD_LEVELS_AVX512_H
