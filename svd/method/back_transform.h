// SPDX-License-Identifier: MIT
// back_transform.h - U and V transformed back with the reflections and phases of the
// reduction, written once over the level L whose kernels the reflections take (included by
// a level's copy of the method, decompose.h).
#ifndef CSVD_METHOD_BACK_TRANSFORM_H
#define CSVD_METHOD_BACK_TRANSFORM_H

#include "arithmetic/fast_path.h"
#include "arithmetic/wide_arithmetic.h"
#include "levels/instruction_level.h"
#include "method/method.h"
#include "method/phase.h"
#include "method/reflection.h"
#include "method/storage.h"

namespace csvd_detail {
namespace {

using namespace csvd_wide;
using namespace csvd_fast;
using csvd_levels::Level;

// U <- (left reflections and phases of the reduction) * U, last reflection first.
template <Level L>
void back_transform_u(const ComplexF *A, int m, int n, int nu, const float *bd, const double *bd_phase, ComplexF *U)
{
    for (int k = n - 1; k >= 0; --k) {
        if (bd[k] == 0.0f) continue;
        // |A[k][k]| is kept from the reduction: the element is unchanged since its phase. The
        // left side takes the conjugate phase (negation and conjugation are exact).
        const double h = bd_phase[k];
        const ComplexF q = conj(phase::to_real(at(A, k, k), h));
        for (int j = 0; j < nu; ++j) at(U, k, j) = complex_product(q, at(U, k, j));

        reflect<L>([A, k](int t) { return at(A, k + t, k); }, [U, k](int r, int t) -> ComplexF & { return at(U, k + t, r); },
                m - k, nu, static_cast<Wide>(h) * bd[k]);
    }
}

// V <- (right reflections and phases of the reduction) * V, last reflection first.
template <Level L>
void back_transform_v(const ComplexF *A, int n, int nv, const float *be, const double *be_phase, ComplexF *V)
{
    for (int k = n - 2; k >= 0; --k) {
        const int k1 = k + 1;
        if (be[k1] == 0.0f) continue;
        const double h = be_phase[k1];  // |A[k][k+1]|, likewise
        const ComplexF q = phase::to_real(at(A, k, k1), h);
        for (int j = 0; j < nv; ++j) at(V, k1, j) = complex_product(q, at(V, k1, j));

        // The V side projects with A's row unconjugated and updates with its conjugate: the
        // same reflection with v = conj(row k), and the very same arithmetic.
        reflect<L>([A, k, k1](int t) { return conj(at(A, k, k1 + t)); },
                [V, k1](int r, int t) -> ComplexF & { return at(V, k1 + t, r); }, n - k1, nv,
                static_cast<Wide>(h) * be[k1]);
    }
}

}  // namespace
}  // namespace csvd_detail

#endif  // CSVD_METHOD_BACK_TRANSFORM_H
