// SPDX-License-Identifier: MIT
// reduction.h - Householder reduction of A to a real upper bidiagonal matrix, written once
// over the level L whose kernels its reflections take (included by a level's copy of the
// method, decompose.h).
//
// Column k is reflected from the left (rows k..m-1), then row k from the right (columns
// k+1..n-1); each reflection is followed by the phase that makes its new entry real and
// non-negative. The reflection vectors stay in A for the back-transformation.
#ifndef CSVD_METHOD_REDUCTION_H
#define CSVD_METHOD_REDUCTION_H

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

// Householder reflection from the left on column k, rows k..m-1, applied to the later
// columns of A (extra columns included), then the phase that makes row k's new diagonal
// entry real. Returns the diagonal entry, 0 when the column is negligible.
template <Level L>
float eliminate_column(ComplexF *A, int m, int np, int k, double &phase_magnitude)
{
    float z = 0.0f;
    for (int i = k; i < m; ++i) z = add_squared_magnitude(z, at(A, i, k));
    if (!(z > kTolSq)) return 0.0f;

    z = static_cast<float>(root(z));
    const float w = static_cast<float>(magnitude(at(A, k, k)));
    ComplexF q = phase::unit(at(A, k, k), w);
    at(A, k, k) = narrow(scale(wide(z) + w, q));

    if (k != np - 1) {
        reflect<L>([A, k](int t) { return at(A, k + t, k); },
                [A, k](int r, int t) -> ComplexF & { return at(A, k + t, k + 1 + r); }, m - k, np - k - 1,
                wide(z) * (wide(z) + w));
    }

    phase_magnitude = magnitude(at(A, k, k));
    q = phase::to_real(at(A, k, k), phase_magnitude);
    for (int j = k + 1; j < np; ++j) at(A, k, j) = complex_product(q, at(A, k, j));
    return z;
}

// Householder reflection from the right on row k, columns k+1..n-1, applied to rows
// k+1..m-1, then the phase that makes column k+1's superdiagonal entry real. Returns the
// superdiagonal entry, 0 when the row is negligible.
template <Level L>
float eliminate_row(ComplexF *A, int m, int n, int k, double &phase_magnitude)
{
    const int k1 = k + 1;
    float z = 0.0f;
    for (int j = k1; j < n; ++j) z = add_squared_magnitude(z, at(A, k, j));
    if (!(z > kTolSq)) return 0.0f;

    z = static_cast<float>(root(z));
    const float w = static_cast<float>(magnitude(at(A, k, k1)));
    ComplexF q = phase::unit(at(A, k, k1), w);
    at(A, k, k1) = narrow(scale(wide(z) + w, q));

    reflect<L>([A, k, k1](int t) { return at(A, k, k1 + t); },
            [A, k1](int r, int t) -> ComplexF & { return at(A, k1 + r, k1 + t); }, n - k1, m - k1,
            wide(z) * (wide(z) + w));

    phase_magnitude = magnitude(at(A, k, k1));
    q = phase::to_real(at(A, k, k1), phase_magnitude);
    for (int i = k1; i < m; ++i) at(A, i, k1) = complex_product(at(A, i, k1), q);
    return z;
}

// Reduces columns 0..n-1 of A to the bidiagonal (bd, be), leaving the reflection vectors
// in A. be[0] is 0. bd_phase[k] and be_phase[k] keep the magnitudes the phases divided by
// (set where bd[k], be[k] are not 0), which the back-transformation needs again.
template <Level L>
void bidiagonalize(ComplexF *A, int m, int n, int p, float *bd, float *be, double *bd_phase, double *be_phase)
{
    be[0] = 0.0f;
    for (int k = 0;; ++k) {
        bd[k] = eliminate_column<L>(A, m, n + p, k, bd_phase[k]);
        if (k == n - 1) return;
        be[k + 1] = eliminate_row<L>(A, m, n, k, be_phase[k + 1]);
    }
}

}  // namespace
}  // namespace csvd_detail

#endif  // CSVD_METHOD_REDUCTION_H
