// SPDX-License-Identifier: MIT
// lane_kernels.h - the single call's kernels written once over a lane type L (lane_types.h):
// Avx512Lanes at the AVX-512 level, Avx2Lanes at AVX2, PortableLanes<4> at SSE2 and in the
// portable build (the vectors of NEON, VSX, the z vector facility or RISC-V's where the
// target has them). The elements of a row, or targets side by side, are the lanes; the
// proofs are lane_rounding.h's.
//
// The functions carry CSVD_LANE_TARGET, the instruction set of the level whose copy of the
// method includes them (set by that file, empty for the portable level). Internal to the
// library.
#ifndef CSVD_LEVELS_LANE_KERNELS_H
#define CSVD_LEVELS_LANE_KERNELS_H

#include "arithmetic/fast_path.h"
#include "levels/lane_rounding.h"
#include "levels/lane_types.h"

namespace csvd_fast {
namespace {
namespace lanes {

// A real rotation of two columns of a transposed factor, [x y] <- [x y] [cs -sn; sn cs], on
// elements 0..n-1 (n a multiple of L::kWidth), L::kWidth elements at a time: x cs + y sn and
// y cs - x sn, each p1 +- p2 of exact products in double, proven by round_result's interval
// (the bound 2^-50 |t| of the scalar product_sum). Stops before the first group with an
// uncertain element and returns how many elements are done; the caller finishes with the
// scalar formulas. x and y are aligned as L::loadf needs (RealFactors' rows are).
template <class L>
CSVD_LANE_TARGET inline int rotate_columns(float *x, float *y, int n, float cs, float sn)
{
    using D = typename L::D;
    const D c = L::broadcast(cs);
    const D s = L::broadcast(sn);
    int j = 0;
    for (; j + L::kWidth <= n; j += L::kWidth) {
        const D a = L::widen(L::loadf(x + j));
        const D b = L::widen(L::loadf(y + j));
        typename L::Same same = L::all_same();
        const typename L::F first = csvd_batch::round_result<L>(L::add(L::mul(a, c), L::mul(b, s)), same);
        const typename L::F second = csvd_batch::round_result<L>(L::sub(L::mul(b, c), L::mul(a, s)), same);
        if (L::uncertain(same) != 0) break;
        L::storef(x + j, first);
        L::storef(y + j, second);
    }
    return j;
}

// x -= q a in the wide arithmetic: the rare uncertain element, out of the kernels' loops.
__attribute__((noinline, cold)) inline void subtract_product_wide(ComplexF &x, ComplexF q, ComplexF a)
{
    x = narrow(sub(x, mul(q, a)));
}

// Targets of a reflection that lie side by side in memory (the columns of one row), at
// least `width` of them.
template <class Targets>
bool side_by_side(Targets x, int r0, int count, int width)
{
    return count >= width && &x(r0 + 1, 0) == &x(r0, 0) + 1;
}

// The projections q_r = sum over t of conj(v_t) x_r[t] of `groups` groups of L::kWidth
// side-by-side targets from r0, the targets as the lanes: each step x + (p1 +- p2) per part,
// proven by round_sum. False when any rounding was uncertain (the caller redoes the block in
// the wide arithmetic).
template <class L, class Vector, class Targets>
CSVD_LANE_TARGET bool project_side_by_side(Vector v, Targets x, int len, int r0, int groups, ComplexF *q)
{
    using D = typename L::D;
    constexpr int W = L::kWidth;
    D re[kTargetBlock / W], im[kTargetBlock / W];
    for (int g = 0; g < groups; ++g) re[g] = im[g] = L::zero();
    typename L::Same same = L::all_same();
    for (int t = 0; t < len; ++t) {
        const ComplexF a = v(t);
        const D are = L::set(a.re);
        const D aim = L::set(a.im);
        const ComplexF *row = &x(r0, t);
        for (int g = 0; g < groups; ++g) {
            D bre, bim;
            L::load_split(row + W * g, bre, bim);
            // conj(a) * b
            re[g] = L::widen(csvd_batch::round_sum<L, false, false>(re[g], L::mul(are, bre), L::mul(aim, bim), same));
            im[g] = L::widen(csvd_batch::round_sum<L, false, true>(im[g], L::mul(are, bim), L::mul(aim, bre), same));
        }
    }
    if (L::uncertain(same) != 0) return false;
    for (int g = 0; g < groups; ++g) L::store_split(q + W * g, L::narrow(re[g]), L::narrow(im[g]));
    return true;
}

// x_r[t] -= q_r v_t for the same targets; the elements of a group at t whose rounding is
// uncertain anywhere are evaluated wide one by one.
template <class L, class Vector, class Targets>
CSVD_LANE_TARGET void update_side_by_side(Vector v, Targets x, int len, int r0, int groups, const ComplexF *q)
{
    using D = typename L::D;
    constexpr int W = L::kWidth;
    D qre[kTargetBlock / W], qim[kTargetBlock / W];
    for (int g = 0; g < groups; ++g) L::load_split(q + W * g, qre[g], qim[g]);
    for (int t = 0; t < len; ++t) {
        const ComplexF a = v(t);
        const D are = L::set(a.re);
        const D aim = L::set(a.im);
        ComplexF *row = &x(r0, t);
        for (int g = 0; g < groups; ++g) {
            D ere, eim;
            L::load_split(row + W * g, ere, eim);
            // q * a
            typename L::Same same = L::all_same();
            const typename L::F fre = csvd_batch::round_sum<L, true, true>(ere, L::mul(qre[g], are), L::mul(qim[g], aim), same);
            const typename L::F fim = csvd_batch::round_sum<L, true, false>(eim, L::mul(qre[g], aim), L::mul(qim[g], are), same);
            if (L::uncertain(same) == 0) {
                L::store_split(row + W * g, fre, fim);
            } else {
                for (int r = W * g; r < W * g + W; ++r) subtract_product_wide(row[r], q[r], a);
            }
        }
    }
}

}  // namespace lanes
}  // namespace
}  // namespace csvd_fast

#endif  // CSVD_LEVELS_LANE_KERNELS_H
