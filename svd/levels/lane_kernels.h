// SPDX-License-Identifier: MIT
// lane_kernels.h - the single call's kernels written once over a lane type L (lane_types.h):
// Avx512Lanes at the AVX-512 level, Avx2Lanes at AVX2, PortableLanes<4> at SSE2 and in the
// portable build (the vectors of NEON, VSX, the z vector facility or RISC-V's where the
// target has them). The elements of a row are the lanes; the proofs are lane_rounding.h's.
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
    const D c = L::set(cs);
    const D s = L::set(sn);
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

}  // namespace lanes
}  // namespace
}  // namespace csvd_fast

#endif  // CSVD_LEVELS_LANE_KERNELS_H
