// SPDX-License-Identifier: MIT
// lane_back_transform.h - U and V of every lane of a group transformed back with the
// reflections and phases of its reduction, as the single call does. Internal to the batch.
#ifndef CSVD_BATCH_LANE_BACK_TRANSFORM_H
#define CSVD_BATCH_LANE_BACK_TRANSFORM_H

#include "arithmetic/lanes.h"
#include "batch/group.h"
#include "method/method.h"

#if CSVD_SSE2_FAST_PATH

namespace csvd_batch {
namespace {

// U <- (left reflections and phases of the reduction) * U, last reflection first.
template <class G>
CSVD_AVX2 void back_transform_u_step(G &g, const Shape &sh, int k)
{
    {
        const Active active = active_where_nonzero(g.bd[k]);
        if (active.bits == 0) return;
        LaneComplex q{};
        Divisor d;
        for (int l = 0; l < kLanes; ++l) d.wide[l] = 1;
        for_each_lane(active.bits, [&](int l) {
            const double h = g.bd_phase[k][l];
            const ComplexF phase = csvd_detail::phase_to_real(lane(at(g.a, k, k), l), h);
            set_lane(q, l, ComplexF{phase.re, -phase.im});
            d.wide[l] = static_cast<Wide>(h) * g.bd[k].v[l];
        });
        set_divisor_value(d);
        multiply(q, &at(g.u, k, 0), 1, sh.nu, active);
        reflect(LaneVector{&at(g.a, k, k), MaxDim, false}, LaneTargets{&at(g.u, k, 0), MaxDim, 1}, sh.m - k, sh.nu, d,
                active);
    }
}

// V <- (right reflections and phases of the reduction) * V, last reflection first. The
// vector is the conjugate of row k, as in the single call.
template <class G>
CSVD_AVX2 void back_transform_v_step(G &g, const Shape &sh, int k)
{
    {
        const int k1 = k + 1;
        const Active active = active_where_nonzero(g.be[k1]);
        if (active.bits == 0) return;
        LaneComplex q{};
        Divisor d;
        for (int l = 0; l < kLanes; ++l) d.wide[l] = 1;
        for_each_lane(active.bits, [&](int l) {
            const double h = g.be_phase[k1][l];
            set_lane(q, l, csvd_detail::phase_to_real(lane(at(g.a, k, k1), l), h));
            d.wide[l] = static_cast<Wide>(h) * g.be[k1].v[l];
        });
        set_divisor_value(d);
        multiply(q, &at(g.v, k1, 0), 1, sh.nv, active);
        reflect(LaneVector{&at(g.a, k, k1), 1, true}, LaneTargets{&at(g.v, k1, 0), MaxDim, 1}, sh.n - k1, sh.nv, d,
                active);
    }
}

template <class G>
CSVD_AVX2 void back_transform_u(G &g, const Shape &sh)
{
    for (int k = sh.n - 1; k >= 0; --k) back_transform_u_step(g, sh, k);
}

template <class G>
CSVD_AVX2 void back_transform_v(G &g, const Shape &sh)
{
    for (int k = sh.n - 2; k >= 0; --k) back_transform_v_step(g, sh, k);
}

// U and V of two groups, reflection by reflection side by side.
template <class G>
CSVD_AVX2 void back_transform(G &g1, G &g2, const Shape &sh)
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

#endif  // CSVD_SSE2_FAST_PATH

#endif  // CSVD_BATCH_LANE_BACK_TRANSFORM_H
