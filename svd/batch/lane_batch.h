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
// non-finite entry gets its NaN result here and takes no lane. The last group, when it holds
// only a few, is set aside for single calls (takes_single_calls).
class Members {
public:
    explicit Members(const csvd_batch_levels::BatchCall &call)
        : call_(call), sh_{call.m, call.n, call.p, call.nu, call.nv}
    {
    }

    const Shape &shape() const { return sh_; }

    // Keeps the members of g, the batch's last group, for single calls instead of lanes.
    template <class G>
    void set_aside(const G &g)
    {
        static_assert(G::kWidth <= kMaxAside, "a group holds at most eight members");
        for (int k = 0; k < g.size; ++k) aside_[k] = g.member[k];
        aside_size_ = g.size;
    }

    // The members set aside, one by one through the single call's method in its copy of the
    // level (bit for bit what the lanes would give them).
    template <csvd_levels::Level kLevel>
    void decompose_set_aside() const
    {
        for (int k = 0; k < aside_size_; ++k) {
            const Member &mb = aside_[k];
            csvd_detail::decompose_scaled<kLevel>(mb.A, sh_.m, sh_.n, sh_.p, sh_.nu, sh_.nv, mb.s, mb.U, mb.V,
                                                  mb.exponent);
        }
    }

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
    static constexpr int kMaxAside = 8;
    csvd_batch_levels::BatchCall call_;
    Shape sh_;
    std::ptrdiff_t next_ = 0;
    Member aside_[kMaxAside];
    int aside_size_ = 0;
};

// Whether the batch's last group, `size` matrices, takes single calls instead of the lanes.
// A group costs about as much however few of its lanes hold a matrix, so a last group of a
// few costs less as that many single calls. bench_svd, CSVDBatch<count> against count CSVD
// calls at 2x2, 4x4, 8x8, 16x8 and 64x8, medians of three rounds (2027-01-05), the batch's
// time over the single calls' (the range over the shapes, U and V; values only):
//   lanes            count 1                 count 2                 count 3
//   AVX-512, eight   2.05-3.03; 2.09-2.15    1.17-1.54; 1.07-1.09    0.79-1.05; 0.72-0.74
//   AVX2, four       1.61-2.59; 1.56-2.19    0.94-1.30; 0.86-1.13    0.63-0.87; 0.58-0.77
//   SSE2, portable   2.12-3.59; 1.96-3.18    1.22-1.79; 1.16-1.61    0.82-1.20; 0.78-1.10
// So: two, and on AVX-512 three from 16 rows with U or V (1.02-1.05); on AVX2 one, and two
// from 8 rows with U or V (1.15-1.30) or from 16 rows (1.03-1.13); in the portable lanes two,
// and three from 8 rows with U or V (1.09-1.20) or from 16 rows (1.00-1.10). The portable
// lanes of other platforms take SSE2's rule, eight portable lanes AVX-512's.
template <class L>
constexpr bool takes_single_calls(int size, const Shape &sh)
{
    const bool vectors = sh.nu > 0 || sh.nv > 0;
    if (L::kWidth == 8) return size <= 2 || (size == 3 && vectors && sh.m >= 16);
    if (L::kSingleCallLevel == csvd_levels::Level::avx2)
        return size <= 1 || (size == 2 && (sh.m >= 16 || (vectors && sh.m >= 8)));
    return size <= 2 || (size == 3 && (sh.m >= 16 || (vectors && sh.m >= 8)));
}

// Groups of L::kWidth matrices, two at a time. (Not inlined, here and below: the two
// drivers' groups must not share one stack frame.)
template <class L, int kRows>
CSVD_LANE_TARGET __attribute__((noinline)) void decompose_in_pairs(Members &members)
{
    Group<L, kRows> g1, g2;
    const Shape &sh = members.shape();
    while (members.fill(g1)) {
        if (takes_single_calls<L>(g1.size, sh)) return members.set_aside(g1);
        if (!members.fill(g2)) return decompose_group(g1, sh);
        if (takes_single_calls<L>(g2.size, sh)) {
            members.set_aside(g2);
            return decompose_group(g1, sh);
        }
        decompose_groups(g1, g2, sh);
    }
}

// Groups one at a time (tall matrices: two groups would take twice the stack for little
// gain, the reflections dominate), with or without U's copy.
template <class L, int kRows, UCopy kU = UCopy::held>
CSVD_LANE_TARGET __attribute__((noinline)) void decompose_one_group_at_a_time(Members &members)
{
    Group<L, kRows, kU> g;
    while (members.fill(g)) {
        if (takes_single_calls<L>(g.size, members.shape())) return members.set_aside(g);
        decompose_group(g, members.shape());
    }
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
    members.decompose_set_aside<L::kSingleCallLevel>();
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
    members.decompose_set_aside<L::kSingleCallLevel>();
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
