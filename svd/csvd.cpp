// SPDX-License-Identifier: MIT
// csvd.cpp - complex singular value decomposition (Golub-Reinsch), one matrix.
//
// CSVD runs the range guard (method/range_guard.cpp), then the method's phases in order:
//   1. bidiagonalize (method/reduction.cpp): Householder reflections from the left and
//      right, each followed by a phase factor, reduce A to a real non-negative upper
//      bidiagonal (bd, be).
//   2. negligibility threshold and identity start values of U and V.
//   3. diagonalize_bidiagonal (method/qr_phase.cpp): implicit-shift QR with plane rotations,
//      bottom-up deflation.
//   4. sort_singular_values (method/ordering.cpp): selection sort, largest first, with U, V
//      and the extra rows.
//   5. back-transform U and V with the reflections and phases stored in A (ordering.cpp).
//
// Arithmetic follows arithmetic/wide_arithmetic.h: float storage, each formula evaluated
// wide and rounded once when stored. The order of every operation is part of the result.
// Where the processor allows, arithmetic/fast_path.h evaluates the formulas in double with
// a test that proves the rounded result equal to the wide one, and hands the rare
// uncertain case back.
#include "csvd.h"

#include <cmath>

#include "argument_limits.h"
#include "arithmetic/fast_path.h"
#include "arithmetic/wide_arithmetic.h"
#include "method/method.h"
#include "method/storage.h"

using namespace csvd_wide;
using namespace csvd_detail;

namespace {

// Columns 0..cols-1 of the identity, rows 0..rows-1, outside the leading n-by-n block:
// store_real_factor writes that block from the QR phase's factor, so it is not cleared
// first. (cols >= n: the routine computes U and V at least n columns wide.)
void set_identity_outside_leading_block(ComplexF *X, int rows, int cols, int n)
{
    for (int i = n; i < rows; ++i)
        for (int j = 0; j < cols; ++j) at(X, i, j) = kZero;
    for (int j = n; j < cols; ++j) {
        for (int i = 0; i < n; ++i) at(X, i, j) = kZero;
        at(X, j, j) = kOne;
    }
}

}  // namespace

namespace csvd_detail {

void decompose(ComplexF *A, int m, int n, int p, int nu, int nv, float *s, ComplexF *U, ComplexF *V)
{
    float bd[MaxDim];
    float be[MaxDim];
    float e[MaxDim];
    double bd_phase[MaxDim];  // |A[k][k]| and |A[k][k+1]| of the phases, for the back-transformation
    double be_phase[MaxDim];
    bidiagonalize(A, m, n, p, bd, be, bd_phase, be_phase);
    const float negl = negligibility_threshold(bd, be, n, s, e);
    if (nu > 0) set_identity_outside_leading_block(U, m, nu, n);
    // V is n by n (nv = n): store_real_factor writes all of it

    RealFactors factors;
    if (nu > 0) set_identity(factors.u, n);
    if (nv > 0) set_identity(factors.v, n);
    for (bool &negated : factors.v_negated) negated = false;
    diagonalize_bidiagonal(QrTarget{s, e, negl, n, p, nu, nv, A, &factors}, kMaxQrStepsPerValue);
    if (nu > 0) store_real_factor(factors.u, nullptr, n, U);
    if (nv > 0) store_real_factor(factors.v, factors.v_negated, n, V);
    sort_singular_values(A, n, p, nu, nv, s, U, V);
    if (nu > 0) back_transform_u(A, m, n, nu, bd, bd_phase, U);
    if (nv > 0 && n > 1) back_transform_v(A, n, nv, be, be_phase, V);
}

}  // namespace csvd_detail

extern "C" void CSVD(ComplexF *A, int m, int n, int p, int nu, int nv, float *s, ComplexF *U, ComplexF *V)
{
    const Verdict verdict = judge_call(A, m, n, p, nu, nv, s, U, V);
    assert_runs("CSVD", verdict);
    if (verdict.code != 0) {
        mark_values_invalid(A, m, n, p, nu, nv, s, U, V);
        return;
    }

    float amax = 0.0f;
    if (!finite_and_largest(A, m, n, amax)) {
        fill_not_a_number(m, n, nu, nv, s, U, V);
        return;
    }
    const int exponent = scaling_exponent(amax, m);
    if (exponent != 0) scale_columns(A, m, n, exponent);
    csvd_detail::decompose(A, m, n, p, nu, nv, s, U, V);
    if (p > 0) unify_not_a_number(A, m, n, p);
    if (exponent != 0) {
        for (int k = 0; k < n; ++k) s[k] = std::ldexp(s[k], -exponent);
        scale_columns(A, m, n, -exponent);
    }
}
