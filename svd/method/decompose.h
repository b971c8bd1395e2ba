// SPDX-License-Identifier: MIT
// decompose.h - the method written once over the level L: the phases in order, each a
// function of its own built with the level's instruction set and its kernels inlined.
// Included only by a level's file (decompose_avx512.cpp, decompose_avx2.cpp,
// decompose_portable.cpp), which sets CSVD_PHASE_COPY to the attributes of its phases.
//
//   1. bidiagonalize (reduction.h): Householder reflections from the left and right, each
//      followed by a phase factor, reduce A to a real non-negative upper bidiagonal (bd, be).
//   2. negligibility threshold and identity start values of U and V.
//   3. diagonalize (qr_phase.h): implicit-shift QR with plane rotations, bottom-up
//      deflation.
//   4. sort_singular_values (ordering.cpp): selection sort, largest first, with U, V and
//      the extra rows.
//   5. back-transform U and V with the reflections and phases stored in A
//      (back_transform.h).
//
// Arithmetic follows arithmetic/wide_arithmetic.h: float storage, each formula evaluated
// wide and rounded once when stored. The order of every operation is part of the result.
// Where the processor allows, the formulas are evaluated in double with a test that proves
// the rounded result equal to the wide one (arithmetic/fast_path.h), the rare uncertain case
// handed back.
#ifndef CSVD_METHOD_DECOMPOSE_H
#define CSVD_METHOD_DECOMPOSE_H

#ifndef CSVD_PHASE_COPY
#error "decompose.h is included by a level's copy of the method, which sets CSVD_PHASE_COPY"
#endif

#include "levels/instruction_level.h"
#include "method/back_transform.h"
#include "method/method.h"
#include "method/qr_phase.h"
#include "method/reduction.h"
#include "method/storage.h"

namespace csvd_detail {
namespace {

// Each phase a function of its own (noinline): the method's frame holds none of theirs
// while it calls another, and each inlines its kernels (flattened where the level has them).
template <Level L>
CSVD_PHASE_COPY void bidiagonalize_phase(ComplexF *A, int m, int n, int p, float *bd, float *be, double *bd_phase,
                                         double *be_phase)
{
    bidiagonalize<L>(A, m, n, p, bd, be, bd_phase, be_phase);
}

template <Level L>
CSVD_PHASE_COPY void diagonalize_phase(const QrTarget &t, int max_steps)
{
    diagonalize<L>(t, max_steps);
}

template <Level L>
CSVD_PHASE_COPY void back_transform_u_phase(const ComplexF *A, int m, int n, int nu, const float *bd,
                                            const double *bd_phase, ComplexF *U)
{
    back_transform_u<L>(A, m, n, nu, bd, bd_phase, U);
}

template <Level L>
CSVD_PHASE_COPY void back_transform_v_phase(const ComplexF *A, int n, int nv, const float *be,
                                            const double *be_phase, ComplexF *V)
{
    back_transform_v<L>(A, n, nv, be, be_phase, V);
}

// Columns 0..cols-1 of the identity, rows 0..rows-1, outside the leading n-by-n block:
// store_real_factor writes that block from the QR phase's factor, so it is not cleared
// first. (cols >= n: the routine computes U and V at least n columns wide.)
inline void set_identity_outside_leading_block(ComplexF *X, int rows, int cols, int n)
{
    for (int i = n; i < rows; ++i)
        for (int j = 0; j < cols; ++j) at(X, i, j) = kZero;
    for (int j = n; j < cols; ++j) {
        for (int i = 0; i < n; ++i) at(X, i, j) = kZero;
        at(X, j, j) = kOne;
    }
}

template <Level L>
void decompose_with(ComplexF *A, int m, int n, int p, int nu, int nv, float *s, ComplexF *U, ComplexF *V)
{
    float bd[MaxDim];
    float be[MaxDim];
    float e[MaxDim];
    double bd_phase[MaxDim];  // |A[k][k]| and |A[k][k+1]| of the phases, for the back-transformation
    double be_phase[MaxDim];
    bidiagonalize_phase<L>(A, m, n, p, bd, be, bd_phase, be_phase);
    const float negl = negligibility_threshold(bd, be, n, s, e);
    if (nu > 0) set_identity_outside_leading_block(U, m, nu, n);
    // V is n by n (nv = n): store_real_factor writes all of it

    RealFactors factors;
    if (nu > 0) set_identity(factors.u, n);
    if (nv > 0) set_identity(factors.v, n);
    for (bool &negated : factors.v_negated) negated = false;
    diagonalize_phase<L>(QrTarget{s, e, negl, n, p, nu, nv, A, &factors}, kMaxQrStepsPerValue);
    if (nu > 0) store_real_factor(factors.u, nullptr, n, U);
    if (nv > 0) store_real_factor(factors.v, factors.v_negated, n, V);
    sort_singular_values(A, n, p, nu, nv, s, U, V);
    if (nu > 0) back_transform_u_phase<L>(A, m, n, nu, bd, bd_phase, U);
    if (nv > 0 && n > 1) back_transform_v_phase<L>(A, n, nv, be, be_phase, V);
}

}  // namespace
}  // namespace csvd_detail

// The level's two entries of method.h: the method and its QR phase alone (for the tests).
#define CSVD_DEFINE_METHOD_COPY(level)                                                                      \
    template <>                                                                                              \
    void csvd_detail::decompose<csvd_levels::Level::level>(ComplexF * A, int m, int n, int p, int nu, int nv, \
                                                          float *s, ComplexF *U, ComplexF *V)                \
    {                                                                                                        \
        decompose_with<csvd_levels::Level::level>(A, m, n, p, nu, nv, s, U, V);                              \
    }                                                                                                        \
    template <>                                                                                              \
    void csvd_detail::diagonalize_bidiagonal<csvd_levels::Level::level>(const QrTarget &t, int max_steps)    \
    {                                                                                                        \
        diagonalize_phase<csvd_levels::Level::level>(t, max_steps);                                          \
    }

#endif  // CSVD_METHOD_DECOMPOSE_H
