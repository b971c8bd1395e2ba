// SPDX-License-Identifier: MIT
// lane_rounding.h - the rounding tests of fast_path.h on every lane of a lane type L
// (lane_types.h), written once over L: the proofs that the batch's formulas (batch/lanes.h)
// and the single call's kernels written over a lane type (lane_kernels.h) take. `same`
// keeps a lane's bits set only while each of its roundings is certain.
//
// The functions carry CSVD_LANE_TARGET, the instruction set of the lane types the including
// file instantiates them for (a batch file's lane type, a level's copy of the method), set
// before the first include; empty for the portable lanes. Internal to the library.
#ifndef CSVD_LEVELS_LANE_ROUNDING_H
#define CSVD_LEVELS_LANE_ROUNDING_H

#include "arithmetic/fast_path.h"
#include "levels/lane_types.h"

#ifndef CSVD_LANE_TARGET
#define CSVD_LANE_TARGET
#endif

// The small steps of the formulas (a rounding test, a load, a store), always inlined in an
// optimized build, as the portable lanes' own operations (levels/portable.h).
#define CSVD_LANE_STEP CSVD_PORTABLE_OP

namespace csvd_batch {
namespace {

// A formula x +- (p1 +- p2) of exact products, t = p1 +- p2 and u its double result: every
// number within B = 2^-51 (|t| + |u|) of u rounds to the returned float (u + B as
// max(u + B, u), so that a zero u with a zero bound keeps its sign).
template <class L>
CSVD_LANE_TARGET CSVD_LANE_STEP typename L::F round(typename L::D t, typename L::D u, typename L::Same &same)
{
    const typename L::D bound = L::mul(L::add(L::abs(t), L::abs(u)), L::set(0x1p-51));
    const typename L::F below = L::narrow(L::sub(u, bound));
    const typename L::F above = L::narrow(L::max(L::add(u, bound), u));
    L::keep_if_same(same, below, above);
    return below;  // every number within the bound rounds to it once `same` holds
}

// x +- (p1 +- p2) (kOuterMinus, kInnerMinus) for exact products p1 and p2, rounded to float:
// round's interval, or the lane type's own where its instructions round down and up at no
// extra cost (L::kDirectedRounding).
template <class L, bool kOuterMinus, bool kInnerMinus>
CSVD_LANE_TARGET CSVD_LANE_STEP typename L::F round_sum(typename L::D x, typename L::D p1, typename L::D p2,
                                                        typename L::Same &same)
{
    if constexpr (L::kDirectedRounding) {
        return L::template sum_within<kOuterMinus, kInnerMinus>(x, p1, p2, same);
    } else {
        const typename L::D t = kInnerMinus ? L::sub(p1, p2) : L::add(p1, p2);
        return round<L>(t, kOuterMinus ? L::sub(x, t) : L::add(x, t), same);
    }
}

// A result that is the formula itself (a product, a quotient, a root, p1 +- p2), with the
// relative ends t (1 -+ 2^-50) of rounded_result_if_certain.
template <class L>
CSVD_LANE_TARGET CSVD_LANE_STEP typename L::F round_result(typename L::D t, typename L::Same &same)
{
    const typename L::F inner = L::narrow(L::mul(t, L::set(csvd_fast::kInnerEnd)));
    const typename L::F outer = L::narrow(L::mul(t, L::set(csvd_fast::kOuterEnd)));
    L::keep_if_same(same, inner, outer);
    return inner;  // t lies between the ends: it rounds to both once `same` holds
}

}  // namespace
}  // namespace csvd_batch

#endif  // CSVD_LEVELS_LANE_ROUNDING_H
