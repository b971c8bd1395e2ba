// SPDX-License-Identifier: MIT
// lane_back_transform.h - U and V of every lane of a group transformed back with the
// reflections and phases of its reduction, as the single call does. Internal to the batch.
#ifndef CSVD_BATCH_LANE_BACK_TRANSFORM_H
#define CSVD_BATCH_LANE_BACK_TRANSFORM_H

#include "batch/lanes.h"
#include "batch/group.h"
#include "method/method.h"

namespace csvd_batch {
namespace {

// What a reflection of the back-transformation needs per active lane: the magnitude h the
// reduction's phase divided by (1 elsewhere), and the divisor h * z of the reflection.
template <class L>
struct BackReflection {
    alignas(64) double h[L::kWidth];
    Divisor<L> d;

    CSVD_LANE_TARGET BackReflection(const double (&magnitudes)[L::kWidth], const LaneFloat<L::kWidth> &z,
                                    const Active<L> &active)
    {
        for (int l = 0; l < L::kWidth; ++l) {
            h[l] = 1;
            d.wide[l] = 1;
        }
        for_each_lane(active.bits, [&](int l) {
            h[l] = magnitudes[l];
            d.wide[l] = static_cast<Wide>(h[l]) * z.v[l];
        });
        d.set_value();
    }
};

// U <- (left reflections and phases of the reduction) * U, last reflection first.
template <class G>
CSVD_LANE_TARGET void back_transform_u_step(G &g, const Shape &sh, int k)
{
    using L = typename G::Lanes;
    constexpr int W = G::kWidth;
    const Active<L> active = active_where_nonzero<L>(g.bd[k]);
    if (active.bits == 0) return;
    // |A[k][k]| is kept from the reduction; the left side takes the conjugate phase.
    const BackReflection<L> r(g.bd_phase[k], g.bd[k], active);
    const LeftReflection<G> x(g, sh, k);  // column k of A, rows k..m-1
    LaneComplex<W> q = quotients_to_real<L>(x.x[0], r.h, active);
    store<L>(q.im, L::negatef(L::loadf(q.im.v)));
    multiply<L>(q, &at(g.u, k, 0), 1, sh.nu, active);
    reflect<L>(LaneVector<W>{x.x, x.stride, false}, LaneTargets<W>{&at(g.u, k, 0), MaxDim, 1}, sh.m - k, sh.nu,
               r.d, active);
}

// V <- (right reflections and phases of the reduction) * V, last reflection first. The
// vector is the conjugate of row k, as in the single call.
template <class G>
CSVD_LANE_TARGET void back_transform_v_step(G &g, const Shape &sh, int k)
{
    using L = typename G::Lanes;
    constexpr int W = G::kWidth;
    const int k1 = k + 1;
    const Active<L> active = active_where_nonzero<L>(g.be[k1]);
    if (active.bits == 0) return;
    const BackReflection<L> r(g.be_phase[k1], g.be[k1], active);  // |A[k][k+1]|, likewise
    const LaneComplex<W> q = quotients_to_real<L>(at(g.a, k, k1), r.h, active);
    multiply<L>(q, &at(g.v, k1, 0), 1, sh.nv, active);
    reflect<L>(LaneVector<W>{&at(g.a, k, k1), 1, true}, LaneTargets<W>{&at(g.v, k1, 0), MaxDim, 1}, sh.n - k1,
               sh.nv, r.d, active);
}

template <class G>
CSVD_LANE_TARGET void back_transform_u(G &g, const Shape &sh)
{
    for (int k = sh.n - 1; k >= 0; --k) back_transform_u_step(g, sh, k);
}

template <class G>
CSVD_LANE_TARGET void back_transform_v(G &g, const Shape &sh)
{
    for (int k = sh.n - 2; k >= 0; --k) back_transform_v_step(g, sh, k);
}

// U and V of two groups, reflection by reflection side by side.
template <class G>
CSVD_LANE_TARGET void back_transform(G &g1, G &g2, const Shape &sh)
{
    for (int k = sh.n - 1; sh.nu > 0 && k >= 0; --k) {
        back_transform_u_step(g1, sh, k);
        back_transform_u_step(g2, sh, k);
    }
    for (int k = sh.n - 2; sh.nv > 0 && k >= 0; --k) {
        back_transform_v_step(g1, sh, k);
        back_transform_v_step(g2, sh, k);
    }
}

}  // namespace
}  // namespace csvd_batch

#endif  // CSVD_BATCH_LANE_BACK_TRANSFORM_H
