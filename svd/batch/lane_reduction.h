// SPDX-License-Identifier: MIT
// lane_reduction.h - the Householder reduction of every lane of a group to bidiagonal form,
// step for step as the single call's reduction. Internal to the batch.
#ifndef CSVD_BATCH_LANE_REDUCTION_H
#define CSVD_BATCH_LANE_REDUCTION_H

#include <cfloat>

#include "batch/lanes.h"
#include "batch/group.h"
#include "method/method.h"

namespace csvd_batch {
namespace {

// |a| rounded to float in every lane, as the single call's correctly rounded magnitude. In
// double re*re + im*im is within 2^-53 of its exact value and its square root within
// 1.5 * 2^-53 of |a|: where every number within 2^-50 of the root rounds to the same float,
// that float is |a| rounded; the other lanes take the single call's magnitude.
template <class L>
CSVD_LANE_TARGET inline typename L::F magnitude_as_float(const LaneComplex<L::kWidth> &a, const Active<L> &active)
{
    const typename L::D re = load<L>(a.re);
    const typename L::D im = load<L>(a.im);
    const typename L::D r = L::sqrt(L::add(L::mul(re, re), L::mul(im, im)));
    typename L::Same same = L::all_same();
    typename L::F w = round_result<L>(r, same);
    if (const int redo = L::uncertain(same, active.mask)) {
        alignas(64) float f[L::kWidth];
        L::storef(f, w);
        for_each_lane(redo, [&](int l) { f[l] = static_cast<float>(magnitude(lane(a, l))); });
        w = L::loadf(f);
    }
    return w;
}

// The head of a reflection in every active lane: the new entry (z + w) * q at `head`, q the
// unit phase of its old value a (a / w, w = |a| as a float; 1 where a is 0; the subnormal
// case lane by lane), and the divisor z (z + w) (1 in inactive lanes). The product is
// (z + w) * q.re in double, within 2^-52 of its exact value.
template <class L>
CSVD_LANE_TARGET inline void reflection_heads(LaneComplex<L::kWidth> &head, typename L::F z, const Active<L> &active,
                                       Divisor<L> &d)
{
    using F = typename L::F;
    const F w = magnitude_as_float<L>(head, active);
    const F are = L::loadf(head.re.v);
    const F aim = L::loadf(head.im.v);
    const typename L::Mask zero = L::equal(w, L::zerof());
    F qre = L::select(zero, L::setf(1.0f), L::divf(are, w));
    F qim = L::select(zero, L::zerof(), L::divf(aim, w));
    const Floats<L> wl(w);
    const typename L::Mask subnormal = L::and_not(L::less(w, L::setf(FLT_MIN)), zero);
    if (const int tiny = L::bits(subnormal) & active.bits)
        patch_lanes<L>(qre, qim, tiny, [&](int l) { return csvd_detail::unit_phase(lane(head, l), wl[l]); });

    const typename L::D sum = L::add(L::widen(z), L::widen(w));
    const typename L::D tre = L::mul(sum, L::widen(qre));
    const typename L::D tim = L::mul(sum, L::widen(qim));
    typename L::Same same = L::all_same();
    F fre = round_result<L>(tre, same);
    F fim = round_result<L>(tim, same);
    const Floats<L> zl(z);
    if (const int redo = L::uncertain(same, active.mask)) {
        const Floats<L> qrel(qre), qiml(qim);
        patch_lanes<L>(fre, fim, redo,
                       [&](int l) { return narrow(scale(wide(zl[l]) + wl[l], ComplexF{qrel[l], qiml[l]})); });
    }
    store<L>(head.re, fre, active);
    store<L>(head.im, fim, active);

    for (int l = 0; l < L::kWidth; ++l) d.wide[l] = 1;
    for_each_lane(active.bits, [&](int l) { d.wide[l] = wide(zl[l]) * (wide(zl[l]) + wl[l]); });
    d.set_value();
}

// The phase -conj(a)/h of each active lane's entry a, h = |a| (magnitude.h's, in double, kept
// for the back-transformation): a quotient per part, rounded once.
template <class L>
CSVD_LANE_TARGET LaneComplex<L::kWidth> phases_to_real(const LaneComplex<L::kWidth> &a, const Active<L> &active,
                                                       double (&magnitudes)[L::kWidth])
{
    alignas(64) double h[L::kWidth];
    for (double &x : h) x = 1;
    for_each_lane(active.bits, [&](int l) { h[l] = magnitudes[l] = magnitude(lane(a, l)); });
    return quotients_to_real<L>(a, h, active);
}

// Householder reflection from the left on column k (rows k..m-1) of every lane, then the
// phase that makes the diagonal entry real; bd[k] receives z, or 0 where negligible.
template <class G>
CSVD_LANE_TARGET void eliminate_column(G &g, const Shape &sh, int k)
{
    using L = typename G::Lanes;
    constexpr int W = G::kWidth;
    const int np = sh.n + sh.p;
    typename L::F z = sum_of_squares<L>(&at(g.a, k, k), MaxDim, sh.m - k);
    const Active<L> active = active_where_greater<L>(z, csvd_detail::kTolSq);
    if (active.bits == 0) {
        store<L>(g.bd[k], L::zerof());
        return;
    }
    z = L::narrow(L::sqrt(L::widen(z)));
    Divisor<L> d;
    reflection_heads<L>(at(g.a, k, k), z, active, d);
    if (k != np - 1)
        reflect<L>(LaneVector<W>{&at(g.a, k, k), MaxDim, false}, LaneTargets<W>{&at(g.a, k, k + 1), MaxDim, 1},
                   sh.m - k, np - k - 1, d, active);
    const LaneComplex<W> q = phases_to_real<L>(at(g.a, k, k), active, g.bd_phase[k]);
    multiply<L>(q, &at(g.a, k, k + 1), 1, np - k - 1, active);
    store<L>(g.bd[k], L::zero_outside(z, active.mask));
}

// Householder reflection from the right on row k (columns k+1..n-1) of every lane, then the
// phase that makes the superdiagonal entry real; be[k+1] receives z, or 0 where negligible.
template <class G>
CSVD_LANE_TARGET void eliminate_row(G &g, const Shape &sh, int k)
{
    using L = typename G::Lanes;
    constexpr int W = G::kWidth;
    const int k1 = k + 1;
    typename L::F z = sum_of_squares<L>(&at(g.a, k, k1), 1, sh.n - k1);
    const Active<L> active = active_where_greater<L>(z, csvd_detail::kTolSq);
    if (active.bits == 0) {
        store<L>(g.be[k1], L::zerof());
        return;
    }
    z = L::narrow(L::sqrt(L::widen(z)));
    Divisor<L> d;
    reflection_heads<L>(at(g.a, k, k1), z, active, d);
    reflect<L>(LaneVector<W>{&at(g.a, k, k1), 1, false}, LaneTargets<W>{&at(g.a, k1, k1), 1, MaxDim}, sh.n - k1,
               sh.m - k1, d, active);
    const LaneComplex<W> q = phases_to_real<L>(at(g.a, k, k1), active, g.be_phase[k1]);
    multiply<L>(q, &at(g.a, k1, k1), MaxDim, sh.m - k1, active);
    store<L>(g.be[k1], L::zero_outside(z, active.mask));
}

template <class G>
CSVD_LANE_TARGET void bidiagonalize(G &g, const Shape &sh)
{
    for (float &x : g.be[0].v) x = 0.0f;
    for (int k = 0;; ++k) {
        eliminate_column(g, sh, k);
        if (k == sh.n - 1) return;
        eliminate_row(g, sh, k);
    }
}

// Two groups, step by step side by side: each step's chains (sums of squares, projections,
// the lane-by-lane heads) are short, and the other group's step fills their latency.
template <class G>
CSVD_LANE_TARGET void bidiagonalize(G &g1, G &g2, const Shape &sh)
{
    for (float &x : g1.be[0].v) x = 0.0f;
    for (float &x : g2.be[0].v) x = 0.0f;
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

#endif  // CSVD_BATCH_LANE_REDUCTION_H
