// SPDX-License-Identifier: MIT
// batch.cpp - CSVDBatch: many matrices of one shape, each with the bits of a CSVD call.
//
// The range guard runs per matrix, as in CSVD: a matrix with a non-finite entry gets its
// NaN result at once and takes no lane. The others are gathered kLanes at a time into a
// group stored one matrix per vector lane (arithmetic/lanes.h) and go through the method side
// by side:
//   1. the reduction to bidiagonal form, column and row reflections on all lanes at once;
//   2. the QR phase on all lanes at once, each lane with its own blocks, steps and
//      deflations, then the sorting lane by lane with the single call's own function;
//   3. the back-transformation of U and V on all lanes at once.
// Where the lanes cannot be used (no AVX2, a build with the wide arithmetic only, or more
// rows than a group holds) every matrix goes through CSVD itself.
#include <cassert>
#include <cstddef>

#include "argument_limits.h"
#include "arithmetic/fast_path.h"
#include "batch/group.h"
#include "batch/lane_back_transform.h"
#include "batch/lane_diagonalization.h"
#include "batch/lane_reduction.h"
#include "csvd.h"
#include "method/method.h"

namespace {

void decompose_one_by_one(std::ptrdiff_t count, ComplexF *A, std::ptrdiff_t strideA, int m, int n, int p, int nu,
                          int nv, float *s, std::ptrdiff_t strideS, ComplexF *U, std::ptrdiff_t strideU, ComplexF *V,
                          std::ptrdiff_t strideV)
{
    for (std::ptrdiff_t k = 0; k < count; ++k)
        CSVD(A + k * strideA, m, n, p, nu, nv, s + k * strideS, nu > 0 ? U + k * strideU : nullptr,
             nv > 0 ? V + k * strideV : nullptr);
}

}  // namespace

#if CSVD_SSE2_FAST_PATH

namespace csvd_batch {
namespace {

// The method on the group's lanes, phase by phase as the single call runs it.
template <class G>
CSVD_AVX2 void decompose_group(G &g, const Shape &sh)
{
    load_group(g, sh);
    bidiagonalize(g, sh);
    if (sh.nu > 0) set_identity_u(g, sh);
    diagonalize(g, sh);
    if (sh.nu > 0) back_transform_u(g, sh);
    if (sh.nv > 0 && sh.n > 1) back_transform_v(g, sh);
    store_group(g, sh);
}

// Two groups side by side, phase by phase and step by step, so that the chains of one (the
// QR chase above all, bound by latency) overlap with the other's.
template <class G>
CSVD_AVX2 void decompose_groups(G &g1, G &g2, const Shape &sh)
{
    load_group(g1, sh);
    load_group(g2, sh);
    bidiagonalize(g1, g2, sh);
    if (sh.nu > 0) {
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
    Members(std::ptrdiff_t count, ComplexF *A, std::ptrdiff_t strideA, const Shape &sh, float *s,
            std::ptrdiff_t strideS, ComplexF *U, std::ptrdiff_t strideU, ComplexF *V, std::ptrdiff_t strideV)
        : count_(count), A_(A), strideA_(strideA), sh_(sh), s_(s), strideS_(strideS), U_(U), strideU_(strideU), V_(V),
          strideV_(strideV)
    {
    }

    // Fills up to kLanes members into g; false when there are none left.
    template <class G>
    bool fill(G &g)
    {
        g.size = 0;
        for (; next_ < count_ && g.size < kLanes; ++next_) {
            const std::ptrdiff_t k = next_;
            Member mb{A_ + k * strideA_, s_ + k * strideS_, sh_.nu > 0 ? U_ + k * strideU_ : nullptr,
                      sh_.nv > 0 ? V_ + k * strideV_ : nullptr, 0};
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
    std::ptrdiff_t count_, next_ = 0;
    ComplexF *A_;
    std::ptrdiff_t strideA_;
    Shape sh_;
    float *s_;
    std::ptrdiff_t strideS_;
    ComplexF *U_;
    std::ptrdiff_t strideU_;
    ComplexF *V_;
    std::ptrdiff_t strideV_;
};

// Groups of kLanes matrices, two at a time. (Not inlined, here and below: the two drivers'
// groups must not share one stack frame.)
template <int kRows>
__attribute__((noinline)) void decompose_in_pairs(Members &members, const Shape &sh)
{
    Group<kRows> g1, g2;
    while (members.fill(g1)) {
        if (members.fill(g2))
            decompose_groups(g1, g2, sh);
        else
            decompose_group(g1, sh);
    }
}

// Groups of kLanes matrices, one at a time (tall matrices: two groups would take twice the
// stack for little gain, the reflections dominate).
template <int kRows>
__attribute__((noinline)) void decompose_one_group_at_a_time(Members &members, const Shape &sh)
{
    Group<kRows> g;
    while (members.fill(g)) decompose_group(g, sh);
}

// Rows up to which two groups are decomposed together.
constexpr int kPairedRows = 16;

void decompose_in_groups(std::ptrdiff_t count, ComplexF *A, std::ptrdiff_t strideA, const Shape &sh, float *s,
                         std::ptrdiff_t strideS, ComplexF *U, std::ptrdiff_t strideU, ComplexF *V,
                         std::ptrdiff_t strideV)
{
    Members members(count, A, strideA, sh, s, strideS, U, strideU, V, strideV);
    if (sh.m <= kPairedRows)
        decompose_in_pairs<kPairedRows>(members, sh);
    else
        decompose_one_group_at_a_time<kMaxGroupRows>(members, sh);
}

}  // namespace
}  // namespace csvd_batch

#endif  // CSVD_SSE2_FAST_PATH

extern "C" void CSVDBatch(std::ptrdiff_t count, ComplexF *A, std::ptrdiff_t strideA, int m, int n, int p, int nu,
                          int nv, float *s, std::ptrdiff_t strideS, ComplexF *U, std::ptrdiff_t strideU, ComplexF *V,
                          std::ptrdiff_t strideV)
{
    const csvd_detail::Verdict verdict =
        csvd_detail::judge_batch(count, A, strideA, m, n, p, nu, nv, s, strideS, U, strideU, V, strideV);
    csvd_detail::assert_runs("CSVDBatch", verdict);
    if (verdict.code != 0) {
        csvd_detail::mark_batch_values_invalid(count, A, strideA, m, n, p, nu, nv, s, strideS, U, strideU, V, strideV);
        return;
    }
#if CSVD_SSE2_FAST_PATH
    if (m <= csvd_batch::kMaxGroupRows && csvd_fast::avx2::available()) {
        csvd_batch::decompose_in_groups(count, A, strideA, csvd_batch::Shape{m, n, p, nu, nv}, s, strideS, U, strideU,
                                        V, strideV);
        return;
    }
#endif
    decompose_one_by_one(count, A, strideA, m, n, p, nu, nv, s, strideS, U, strideU, V, strideV);
}

