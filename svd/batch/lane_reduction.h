// SPDX-License-Identifier: MIT
// lane_reduction.h - the Householder reduction of every lane of a group to bidiagonal form,
// step for step as the single call's reduction. Internal to the batch.
#ifndef CSVD_BATCH_LANE_REDUCTION_H
#define CSVD_BATCH_LANE_REDUCTION_H

#include <cfloat>

#include "arithmetic/lanes.h"
#include "batch/group.h"
#include "method/method.h"

#if CSVD_SSE2_FAST_PATH

namespace csvd_batch {
namespace {

// |a| rounded to float in every lane, as the single call's correctly rounded magnitude. In
// double re*re + im*im is within 2^-53 of its exact value and its square root within
// 1.5 * 2^-53 of |a|: where every number within 2^-50 of the root rounds to the same float,
// that float is |a| rounded; the other lanes take the single call's magnitude.
CSVD_AVX2 inline __m128 magnitude_as_float(const LaneComplex &a, const Active &active)
{
    const __m256d re = load(a.re);
    const __m256d im = load(a.im);
    const __m256d r = _mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(re, re), _mm256_mul_pd(im, im)));
    __m128i same = _mm_set1_epi32(-1);
    __m128 w = csvd_fast::avx2::round_result(r, same);
    if (const int redo = uncertain(same, active)) {
        alignas(16) float f[kLanes];
        _mm_store_ps(f, w);
        for_each_lane(redo, [&](int l) { f[l] = static_cast<float>(magnitude(lane(a, l))); });
        w = _mm_load_ps(f);
    }
    return w;
}

// The head of a reflection in every active lane: the new entry (z + w) * q at `head`, q the
// unit phase of its old value a (a / w, w = |a| as a float; 1 where a is 0; the subnormal
// case lane by lane), and the divisor z (z + w) (1 in inactive lanes). The product is
// (z + w) * q.re in double, within 2^-52 of its exact value.
CSVD_AVX2 void reflection_heads(LaneComplex &head, __m128 z, const Active &active, Divisor &d)
{
    const __m128 w = magnitude_as_float(head, active);
    const __m128 are = _mm_load_ps(head.re.v);
    const __m128 aim = _mm_load_ps(head.im.v);
    const __m128 zero = _mm_cmpeq_ps(w, _mm_setzero_ps());
    __m128 qre = _mm_blendv_ps(_mm_div_ps(are, w), _mm_set1_ps(1.0f), zero);
    __m128 qim = _mm_blendv_ps(_mm_div_ps(aim, w), _mm_setzero_ps(), zero);
    const __m128 subnormal = _mm_andnot_ps(zero, _mm_cmplt_ps(w, _mm_set1_ps(FLT_MIN)));
    if (const int tiny = _mm_movemask_ps(_mm_and_ps(subnormal, active.mask)))
        patch_lanes(qre, qim, tiny, [&](int l) { return csvd_detail::unit_phase(lane(head, l), w[l]); });

    const __m256d sum = _mm256_add_pd(widen(z), widen(w));
    const __m256d tre = _mm256_mul_pd(sum, widen(qre));
    const __m256d tim = _mm256_mul_pd(sum, widen(qim));
    __m128i same = _mm_set1_epi32(-1);
    __m128 fre = csvd_fast::avx2::round_result(tre, same);
    __m128 fim = csvd_fast::avx2::round_result(tim, same);
    if (const int redo = uncertain(same, active))
        patch_lanes(fre, fim, redo,
                    [&](int l) { return narrow(scale(wide(z[l]) + w[l], ComplexF{qre[l], qim[l]})); });
    store(head.re, fre, active);
    store(head.im, fim, active);

    for (int l = 0; l < kLanes; ++l) d.wide[l] = 1;
    for_each_lane(active.bits, [&](int l) { d.wide[l] = wide(z[l]) * (wide(z[l]) + w[l]); });
    set_divisor_value(d);
}

// The phase -conj(a)/h of each active lane's entry a, h = |a| (magnitude.h's, in double, kept
// for the back-transformation): a quotient per part, rounded once.
CSVD_AVX2 LaneComplex phases_to_real(const LaneComplex &a, const Active &active, double (&magnitudes)[kLanes])
{
    alignas(32) double h[kLanes] = {1, 1, 1, 1};
    for_each_lane(active.bits, [&](int l) { h[l] = magnitudes[l] = magnitude(lane(a, l)); });
    return quotients_to_real(a, h, active);
}

// Householder reflection from the left on column k (rows k..m-1) of every lane, then the
// phase that makes the diagonal entry real; bd[k] receives z, or 0 where negligible.
template <class G>
CSVD_AVX2 void eliminate_column(G &g, const Shape &sh, int k)
{
    const int np = sh.n + sh.p;
    __m128 z = sum_of_squares(&at(g.a, k, k), MaxDim, sh.m - k);
    const Active active = active_where_greater(z, csvd_detail::kTolSq);
    if (active.bits == 0) {
        _mm_store_ps(g.bd[k].v, _mm_setzero_ps());
        return;
    }
    z = _mm256_cvtpd_ps(_mm256_sqrt_pd(_mm256_cvtps_pd(z)));
    Divisor d;
    reflection_heads(at(g.a, k, k), z, active, d);
    if (k != np - 1)
        reflect(LaneVector{&at(g.a, k, k), MaxDim, false}, LaneTargets{&at(g.a, k, k + 1), MaxDim, 1}, sh.m - k,
                np - k - 1, d, active);
    const LaneComplex q = phases_to_real(at(g.a, k, k), active, g.bd_phase[k]);
    multiply(q, &at(g.a, k, k + 1), 1, np - k - 1, active);
    _mm_store_ps(g.bd[k].v, _mm_and_ps(z, active.mask));
}

// Householder reflection from the right on row k (columns k+1..n-1) of every lane, then the
// phase that makes the superdiagonal entry real; be[k+1] receives z, or 0 where negligible.
template <class G>
CSVD_AVX2 void eliminate_row(G &g, const Shape &sh, int k)
{
    const int k1 = k + 1;
    __m128 z = sum_of_squares(&at(g.a, k, k1), 1, sh.n - k1);
    const Active active = active_where_greater(z, csvd_detail::kTolSq);
    if (active.bits == 0) {
        _mm_store_ps(g.be[k1].v, _mm_setzero_ps());
        return;
    }
    z = _mm256_cvtpd_ps(_mm256_sqrt_pd(_mm256_cvtps_pd(z)));
    Divisor d;
    reflection_heads(at(g.a, k, k1), z, active, d);
    reflect(LaneVector{&at(g.a, k, k1), 1, false}, LaneTargets{&at(g.a, k1, k1), 1, MaxDim}, sh.n - k1, sh.m - k1, d,
            active);
    const LaneComplex q = phases_to_real(at(g.a, k, k1), active, g.be_phase[k1]);
    multiply(q, &at(g.a, k1, k1), MaxDim, sh.m - k1, active);
    _mm_store_ps(g.be[k1].v, _mm_and_ps(z, active.mask));
}

template <class G>
CSVD_AVX2 void bidiagonalize(G &g, const Shape &sh)
{
    _mm_store_ps(g.be[0].v, _mm_setzero_ps());
    for (int k = 0;; ++k) {
        eliminate_column(g, sh, k);
        if (k == sh.n - 1) return;
        eliminate_row(g, sh, k);
    }
}

// Two groups, step by step side by side: each step's chains (sums of squares, projections,
// the lane-by-lane heads) are short, and the other group's step fills their latency.
template <class G>
CSVD_AVX2 void bidiagonalize(G &g1, G &g2, const Shape &sh)
{
    _mm_store_ps(g1.be[0].v, _mm_setzero_ps());
    _mm_store_ps(g2.be[0].v, _mm_setzero_ps());
    for (int k = 0;; ++k) {
        eliminate_column(g1, sh, k);
        eliminate_column(g2, sh, k);
        if (k == sh.n - 1) return;
        eliminate_row(g1, sh, k);
        eliminate_row(g2, sh, k);
    }
}

}  // namespace
}  // namespace csvd_batch

#endif  // CSVD_SSE2_FAST_PATH

#endif  // CSVD_BATCH_LANE_REDUCTION_H
