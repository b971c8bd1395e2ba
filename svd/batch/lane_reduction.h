// SPDX-License-Identifier: MIT
// lane_reduction.h - the Householder reduction of every lane of a group to bidiagonal form,
// step for step as the single call's reduction. Internal to the batch.
#ifndef CSVD_BATCH_LANE_REDUCTION_H
#define CSVD_BATCH_LANE_REDUCTION_H

#include "arithmetic/lanes.h"
#include "batch/group.h"
#include "method/method.h"

#if CSVD_SSE2_FAST_PATH

namespace csvd_batch {
namespace {

// The head of a reflection, lane by lane: the new entry (z + w) * phase(a) at `head`, and
// the divisor z (z + w). Returns nothing for inactive lanes, whose divisor is 1.
CSVD_AVX2 void reflection_heads(LaneComplex &head, __m128 z, const Active &active, Divisor &d)
{
    alignas(16) float zl[kLanes];
    _mm_store_ps(zl, z);
    for (int l = 0; l < kLanes; ++l) d.wide[l] = 1;
    for_each_lane(active.bits, [&](int l) {
        const ComplexF a = lane(head, l);
        const float w = static_cast<float>(magnitude(a));
        const ComplexF q = csvd_detail::unit_phase(a, w);
        set_lane(head, l, narrow(scale(wide(zl[l]) + w, q)));
        d.wide[l] = wide(zl[l]) * (wide(zl[l]) + w);
    });
    set_divisor_value(d);
}

// The phase -conj(a)/|a| of each active lane's entry a, and |a| kept for later.
LaneComplex phases_to_real(const LaneComplex &a, const Active &active, double (&magnitudes)[kLanes])
{
    LaneComplex q{};
    for_each_lane(active.bits, [&](int l) {
        magnitudes[l] = magnitude(lane(a, l));
        set_lane(q, l, csvd_detail::phase_to_real(lane(a, l), magnitudes[l]));
    });
    return q;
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
