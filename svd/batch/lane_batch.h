// SPDX-License-Identifier: MIT
// lane_batch.h - a batch through groups of lanes of one lane type: the matrices gathered
// L::kWidth at a time after the range guard, each group through the method's phases side by
// side, two groups at a time where they are short. Included once by each file that builds a
// lane type (with CSVD_LANE_TARGET its instruction set). Internal to the batch.
//   1. the reduction to bidiagonal form, column and row reflections on all lanes at once;
//   2. the QR phase on all lanes at once, each lane with its own blocks, steps and
//      deflations, then the sorting lane by lane with the single call's own function;
//   3. the back-transformation of U and V on all lanes at once.
//
// svd/batch/ holds the batch's groups: the storage of a group (group.h), the method's
// formulas on all lanes (lanes.h) and its phases over a lane type, one 15-line file per lane
// type. It may include method/method.h, levels/, arithmetic/ and csvd.h, never calls/.
#ifndef CSVD_BATCH_LANE_BATCH_H
#define CSVD_BATCH_LANE_BATCH_H

#include <cstddef>

#include "batch/group.h"
#include "batch/lane_back_transform.h"
#include "batch/lane_diagonalization.h"
#include "batch/lane_reduction.h"
#include "batch/levels.h"
#include "csvd.h"
#include "method/method.h"

namespace csvd_batch {
namespace {

// The method on the group's lanes, phase by phase as the single call runs it.
template <class G>
CSVD_LANE_TARGET void decompose_group(G &g, const Shape &sh)
{
    load_group(g, sh);
    bidiagonalize(g, sh);
    if (computes_u<G>(sh) && !G::kUInA) set_identity_u(g, sh);
    diagonalize(g, sh);
    if (sh.nv > 0 && sh.n > 1) back_transform_v(g, sh);  // before A goes (U's and V's are independent)
    if constexpr (G::kUInA) start_u_in_a_storage(g, sh);
    if (computes_u<G>(sh)) back_transform_u(g, sh);
    store_group(g, sh);
}

// Two groups side by side, phase by phase and step by step, so that the chains of one (the
// QR chase above all, bound by latency) overlap with the other's.
template <class G>
CSVD_LANE_TARGET void decompose_groups(G &g1, G &g2, const Shape &sh)
{
    load_group(g1, sh);
    load_group(g2, sh);
    bidiagonalize(g1, g2, sh);
    if (computes_u<G>(sh)) {
        set_identity_u(g1, sh);
        set_identity_u(g2, sh);
    }
    diagonalize(g1, g2, sh);
    back_transform(g1, g2, sh);
    store_group(g1, sh);
    store_group(g2, sh);
}

// The batch's matrices in the caller's order, after the range guard: a matrix with a
// non-finite entry gets its NaN result here and takes no lane.
class Members {
public:
    explicit Members(const csvd_batch_levels::BatchCall &call)
        : call_(call), sh_{call.m, call.n, call.p, call.nu, call.nv}
    {
    }

    const Shape &shape() const { return sh_; }

    // Fills up to G::kWidth members into g; false when there are none left.
    template <class G>
    bool fill(G &g)
    {
        g.size = 0;
        for (; next_ < call_.count && g.size < G::kWidth; ++next_) {
            const std::ptrdiff_t k = next_;
            Member mb{call_.A + k * call_.strideA, call_.s + k * call_.strideS,
                      sh_.nu > 0 ? call_.U + k * call_.strideU : nullptr,
                      sh_.nv > 0 ? call_.V + k * call_.strideV : nullptr, 0};
            float amax = 0.0f;
            if (!csvd_detail::finite_and_largest(mb.A, sh_.m, sh_.n, amax)) {
                csvd_detail::fill_not_a_number(sh_.m, sh_.n, sh_.nu, sh_.nv, mb.s, mb.U, mb.V);
                continue;
            }
            mb.exponent = csvd_detail::scaling_exponent(amax, sh_.m);
            g.member[g.size++] = mb;
        }
        return g.size > 0;
    }

private:
    csvd_batch_levels::BatchCall call_;
    Shape sh_;
    std::ptrdiff_t next_ = 0;
};

// Groups of L::kWidth matrices, two at a time. (Not inlined, here and below: the two
// drivers' groups must not share one stack frame.)
template <class L, int kRows>
CSVD_LANE_TARGET __attribute__((noinline)) void decompose_in_pairs(Members &members)
{
    Group<L, kRows> g1, g2;
    while (members.fill(g1)) {
        if (members.fill(g2))
            decompose_groups(g1, g2, members.shape());
        else
            decompose_group(g1, members.shape());
    }
}

// Groups one at a time (tall matrices: two groups would take twice the stack for little
// gain, the reflections dominate), with or without U's copy.
template <class L, int kRows, UCopy kU = UCopy::held>
CSVD_LANE_TARGET __attribute__((noinline)) void decompose_one_group_at_a_time(Members &members)
{
    Group<L, kRows, kU> g;
    while (members.fill(g)) decompose_group(g, members.shape());
}

// The batch (m <= kMaxRows) in groups: two at a time up to kPairedRows rows, one at a time
// above. The bounds size the groups' copies of the matrices, the stack the call takes.
template <class L, int kPairedRows, int kMaxRows>
void decompose_in_groups(const csvd_batch_levels::BatchCall &call)
{
    Members members(call);
    if (call.m <= kPairedRows)
        decompose_in_pairs<L, kPairedRows>(members);
    else
        decompose_one_group_at_a_time<L, kMaxRows>(members);
}

// The batch (m <= kMaxRows) one group at a time, in groups that hold no copy of U: none when
// the batch asks for no U, else U in A's storage once A is final.
template <class L, int kMaxRows>
void decompose_in_groups_without_u_copy(const csvd_batch_levels::BatchCall &call)
{
    Members members(call);
    if (call.nu == 0)
        decompose_one_group_at_a_time<L, kMaxRows, UCopy::none>(members);
    else
        decompose_one_group_at_a_time<L, kMaxRows, UCopy::in_a>(members);
}

// Four lanes: two groups together up to 16 rows, one up to 64 (about 31 and 42 KiB of stack).
template <class L>
void decompose_in_groups_of_four(const csvd_batch_levels::BatchCall &call)
{
    decompose_in_groups<L, 16, kMaxGroupRows>(call);
}

// Eight lanes take twice the stack per row, so that a batch still runs on a 64 KiB thread:
// two groups together up to 8 rows, one up to csvd_batch_levels::kMaxEightLaneRows, and
// above, up to kMaxGroupRows, one that holds no copy of U (none, or U in A's storage).
template <class L>
void decompose_in_groups_of_eight(const csvd_batch_levels::BatchCall &call)
{
    if (call.m <= csvd_batch_levels::kMaxEightLaneRows)
        decompose_in_groups<L, 8, csvd_batch_levels::kMaxEightLaneRows>(call);
    else
        decompose_in_groups_without_u_copy<L, kMaxGroupRows>(call);
}

}  // namespace
}  // namespace csvd_batch

#endif  // CSVD_BATCH_LANE_BATCH_H
