// SPDX-License-Identifier: MIT
// reflection.h - a Householder reflection applied to several targets, shared by the
// reduction and the back-transformation: the wide arithmetic that defines its results, and
// the kernels of levels/ at the levels that have them (SSE2, AVX-512 and the AVX2 pairs per
// level, the side-by-side targets of AVX2 and of the portable build over their lane types).
#ifndef CSVD_METHOD_REFLECTION_H
#define CSVD_METHOD_REFLECTION_H

#include <algorithm>

#include "arithmetic/fast_path.h"
#include "levels/kernels.h"
#include "arithmetic/wide_arithmetic.h"
#include "method/method.h"
#include "method/storage.h"

namespace csvd_detail {
// Internal linkage, as the fast path's kernels it calls.
namespace {

using namespace csvd_wide;
using namespace csvd_fast;

// The arithmetic as the results are defined: each formula in the wide type. The rare
// fallback of the kernels, kept out of the phases' frames.
template <class Vector, class Targets>
__attribute__((noinline, cold)) void project_wide(Vector v, Targets x, int len, int r0, int count, ComplexF *q)
{
    for (int r = 0; r < count; ++r) q[r] = kZero;
    for (int t = 0; t < len; ++t) {
        const ComplexF a = v(t);
        for (int r = 0; r < count; ++r) q[r] = narrow(add(q[r], conj_mul(a, x(r0 + r, t))));
    }
}

// The projections of one block at the SSE2 level or in the portable kernels, or in the wide
// arithmetic alone; the levels with AVX2 take reflect_block below. In the portable kernels
// targets side by side go in groups of four to the kernel over PortableLanes<4>
// (levels/lane_kernels.h, the targets as the lanes), the rest one by one (callgrind, the
// portable build's CSVD per matrix: UV 8x8 193425 -> 187513, 64x8 1268431 -> 1166197, S 8x8
// 85794 -> 78043). The SSE2 level keeps its kernels, one complex number per register, for
// every target: the kernel over PortableLanes<4> took more instructions there (sse2.h).
#if !CSVD_SSE2_FAST_PATH
// The portable build's kernels for side-by-side targets, out of line: inlined, their vectors
// and the wide arithmetic's fallbacks made the reduction's frames twice as large, past the
// single call's stack limit (docs/cpp-api.md).
template <class Vector, class Targets>
__attribute__((noinline)) bool project_side_by_side(Vector v, Targets x, int len, int r0, int groups, ComplexF *q)
{
    return lanes::project_side_by_side<csvd_batch::PortableLanes<4>>(v, x, len, r0, groups, q);
}

template <class Vector, class Targets>
__attribute__((noinline)) void update_side_by_side(Vector v, Targets x, int len, int r0, int groups, const ComplexF *q)
{
    lanes::update_side_by_side<csvd_batch::PortableLanes<4>>(v, x, len, r0, groups, q);
}
#endif

template <class Vector, class Targets>
void project(Vector v, Targets x, int len, int r0, int count, ComplexF *q)
{
#if CSVD_SSE2_FAST_PATH
    if (!sse::project(v, x, len, r0, count, q)) project_wide(v, x, len, r0, count, q);
#else
    if (!kFastPath) return project_wide(v, x, len, r0, count, q);
    int rest = 0;  // the first target after the groups
    if (lanes::side_by_side(x, r0, count, 4)) {
        rest = count & ~3;
        if (!project_side_by_side(v, x, len, r0, count / 4, q)) project_wide(v, x, len, r0, rest, q);
    }
    portable::project(v, x, len, r0 + rest, count - rest, q + rest);
#endif
}

// x_r[t] -= q_r v_t for every target of the block, likewise.
template <class Vector, class Targets>
void update(Vector v, Targets x, int len, int r0, int count, const ComplexF *q)
{
#if CSVD_SSE2_FAST_PATH
    sse::update(v, x, len, r0, count, q);
#else
    if (kFastPath) {
        int rest = 0;
        if (lanes::side_by_side(x, r0, count, 4)) {
            rest = count & ~3;
            update_side_by_side(v, x, len, r0, count / 4, q);
        }
        return portable::update(v, x, len, r0 + rest, count - rest, q + rest);
    }
    for (int t = 0; t < len; ++t) {
        const ComplexF a = v(t);
        for (int r = 0; r < count; ++r) {
            ComplexF &e = x(r0 + r, t);
            e = narrow(sub(e, mul(q[r], a)));
        }
    }
#endif
}

// q[r] /= divisor for every target of the block, one at a time.
inline void divide_each(ComplexF *q, int from, int count, Wide divisor)
{
#if CSVD_SSE2_FAST_PATH
    for (int r = from; r < count; ++r) q[r] = quotient(q[r], divisor);
#else
    const double rounded = static_cast<double>(divisor);  // once, not per target
    for (int r = from; r < count; ++r) q[r] = portable::quotient(q[r], divisor, rounded);
#endif
}

#if CSVD_SSE2_FAST_PATH
// One block of a reflection in the vector kernels of a level: for targets side by side the
// AVX-512 kernels (kWide) or the kernel over Avx2Lanes (levels/lane_kernels.h, the targets
// as the lanes, in groups of four), the rest and targets apart in the AVX2 pair kernels; a
// projection whose rounding is uncertain anywhere is redone in the wide arithmetic. Inlined
// into the phases' copies built for the level's instruction set, so that the kernels inline
// in turn: a block costs no calls.
// (Forced only in an optimized build: without optimization g++ gives the forced copy an
// exception table, and a C program linking the static library would need the C++ runtime.)
#if defined(__OPTIMIZE__)
#define CSVD_BLOCK_INLINE __attribute__((always_inline)) inline
#else
#define CSVD_BLOCK_INLINE inline
#endif
template <bool kWide, class Vector, class Targets>
CSVD_BLOCK_INLINE void reflect_block(Vector v, Targets x, int len, int r0, int count, Wide divisor)
{
    ComplexF q[kTargetBlock];
    if (lanes::side_by_side(x, r0, count, 4)) {
        if constexpr (kWide) {
            if (!avx512::project_side_by_side(v, x, len, r0, count, q)) project_wide(v, x, len, r0, count, q);
            divide_each(q, avx2::divide_pairs(q, count, static_cast<double>(divisor)), count, divisor);
            return avx512::update_side_by_side(v, x, len, r0, count, q);
        }
        const int fours = count / 4;
        const int rest = 4 * fours;  // the first target after the groups
        const bool proven = lanes::project_side_by_side<csvd_batch::Avx2Lanes>(v, x, len, r0, fours, q) &&
                            (rest == count || avx2::project_pairs(v, x, len, r0 + rest, count - rest, q + rest));
        if (!proven) project_wide(v, x, len, r0, count, q);
        divide_each(q, avx2::divide_pairs(q, count, static_cast<double>(divisor)), count, divisor);
        lanes::update_side_by_side<csvd_batch::Avx2Lanes>(v, x, len, r0, fours, q);
        if (rest < count) avx2::update_pairs(v, x, len, r0 + rest, count - rest, q + rest);
        return;
    }
    if (!avx2::project_pairs(v, x, len, r0, count, q)) project_wide(v, x, len, r0, count, q);
    divide_each(q, avx2::divide_pairs(q, count, static_cast<double>(divisor)), count, divisor);
    avx2::update_pairs(v, x, len, r0, count, q);
}
#endif

// Applies the reflection I - v v^H / divisor to each of `targets` vectors x_r:
//   q_r = sum over t of conj(v_t) x_r[t]  (t increasing),  q_r /= divisor,  x_r[t] -= q_r v_t.
// v(t) and x(r, t) give the elements. The targets are independent, so they advance together
// (for each t, every r): one long dependency chain per target becomes several interleaved
// ones, while every element sees exactly the same operations in the same order. L names
// the level whose kernels it takes: the caller is the copy of its phase built for that
// level's instruction set (decompose.h).
template <csvd_levels::Level L, class Vector, class Targets>
void reflect(Vector v, Targets x, int len, int targets, Wide divisor)
{
    for (int r0 = 0; r0 < targets; r0 += kTargetBlock) {
        const int count = std::min(kTargetBlock, targets - r0);
#if CSVD_SSE2_FAST_PATH
        if constexpr (L == csvd_levels::Level::avx2 || L == csvd_levels::Level::avx512) {
            reflect_block<L == csvd_levels::Level::avx512>(v, x, len, r0, count, divisor);
            continue;
        }
#endif
        ComplexF q[kTargetBlock];
        project(v, x, len, r0, count, q);
        divide_each(q, 0, count, divisor);
        update(v, x, len, r0, count, q);
    }
}

}  // namespace
}  // namespace csvd_detail

#endif  // CSVD_METHOD_REFLECTION_H
