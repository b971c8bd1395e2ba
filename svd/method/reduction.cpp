// SPDX-License-Identifier: MIT
// reduction.cpp - Householder reduction of A to a real upper bidiagonal matrix.
//
// Column k is reflected from the left (rows k..m-1), then row k from the right (columns
// k+1..n-1); each reflection is followed by the phase that makes its new entry real and
// non-negative. The reflection vectors stay in A for the back-transformation.
#include <cmath>
#include <limits>

#include "arithmetic/fast_path.h"
#include "arithmetic/wide_arithmetic.h"
#include "method/method.h"
#include "method/storage.h"
#include "method/reflection.h"

using namespace csvd_wide;
using namespace csvd_fast;

namespace csvd_detail {

// Unit phase of a: a / w with w = |a| rounded to float, or 1 when a is zero. A subnormal w
// keeps only a few significant bits, and dividing by it would give a phase far from
// modulus 1 and so a reflection that is not unitary: there the unrounded |a| is used.
ComplexF unit_phase(ComplexF a, float w)
{
    if (w == 0.0f) return kOne;
    if (w < std::numeric_limits<float>::min()) return quotient(a, magnitude(a));
    // A single quotient of floats rounds to the same float through any wider format.
    return ComplexF{a.re / w, a.im / w};
}

// -conj(a) / h with h = |a|, a the stored diagonal entry (z + w) q of a reflection: the
// phase that turns the reflection's result -q z into the real value z.
ComplexF phase_to_real(ComplexF a, double h) { return quotient(ComplexF{-a.re, a.im}, h); }

namespace {

// Householder reflection from the left on column k, rows k..m-1, applied to the later
// columns of A (extra columns included), then the phase that makes row k's new diagonal
// entry real. Returns the diagonal entry, 0 when the column is negligible.
template <KernelSet K>
float eliminate_column(ComplexF *A, int m, int np, int k, double &phase_magnitude)
{
    float z = 0.0f;
    for (int i = k; i < m; ++i) z = add_squared_magnitude(z, at(A, i, k));
    if (!(z > kTolSq)) return 0.0f;

    z = static_cast<float>(root(z));
    const float w = static_cast<float>(magnitude(at(A, k, k)));
    ComplexF q = unit_phase(at(A, k, k), w);
    at(A, k, k) = narrow(scale(wide(z) + w, q));

    if (k != np - 1) {
        reflect<K>([A, k](int t) { return at(A, k + t, k); },
                [A, k](int r, int t) -> ComplexF & { return at(A, k + t, k + 1 + r); }, m - k, np - k - 1,
                wide(z) * (wide(z) + w));
    }

    phase_magnitude = magnitude(at(A, k, k));
    q = phase_to_real(at(A, k, k), phase_magnitude);
    for (int j = k + 1; j < np; ++j) at(A, k, j) = complex_product(q, at(A, k, j));
    return z;
}

// Householder reflection from the right on row k, columns k+1..n-1, applied to rows
// k+1..m-1, then the phase that makes column k+1's superdiagonal entry real. Returns the
// superdiagonal entry, 0 when the row is negligible.
template <KernelSet K>
float eliminate_row(ComplexF *A, int m, int n, int k, double &phase_magnitude)
{
    const int k1 = k + 1;
    float z = 0.0f;
    for (int j = k1; j < n; ++j) z = add_squared_magnitude(z, at(A, k, j));
    if (!(z > kTolSq)) return 0.0f;

    z = static_cast<float>(root(z));
    const float w = static_cast<float>(magnitude(at(A, k, k1)));
    ComplexF q = unit_phase(at(A, k, k1), w);
    at(A, k, k1) = narrow(scale(wide(z) + w, q));

    reflect<K>([A, k, k1](int t) { return at(A, k, k1 + t); },
            [A, k1](int r, int t) -> ComplexF & { return at(A, k1 + r, k1 + t); }, n - k1, m - k1,
            wide(z) * (wide(z) + w));

    phase_magnitude = magnitude(at(A, k, k1));
    q = phase_to_real(at(A, k, k1), phase_magnitude);
    for (int i = k1; i < m; ++i) at(A, i, k1) = complex_product(at(A, i, k1), q);
    return z;
}

// The reduction with the kernels K.
template <KernelSet K>
void bidiagonalize_with(ComplexF *A, int m, int n, int p, float *bd, float *be, double *bd_phase, double *be_phase)
{
    be[0] = 0.0f;
    for (int k = 0;; ++k) {
        bd[k] = eliminate_column<K>(A, m, n + p, k, bd_phase[k]);
        if (k == n - 1) return;
        be[k + 1] = eliminate_row<K>(A, m, n, k, be_phase[k + 1]);
    }
}

// Each copy a function of its own (noinline here): the dispatch below then holds none of
// their frames while it calls another.
__attribute__((noinline)) void bidiagonalize_scalar(ComplexF *A, int m, int n, int p, float *bd, float *be,
                                                    double *bd_phase, double *be_phase)
{
    bidiagonalize_with<KernelSet::scalar>(A, m, n, p, bd, be, bd_phase, be_phase);
}

#if CSVD_SSE2_FAST_PATH
__attribute__((flatten)) CSVD_AVX2 void bidiagonalize_avx2(ComplexF *A, int m, int n, int p, float *bd, float *be,
                                                           double *bd_phase, double *be_phase)
{
    bidiagonalize_with<KernelSet::avx2>(A, m, n, p, bd, be, bd_phase, be_phase);
}

__attribute__((flatten)) CSVD_AVX512 void bidiagonalize_avx512(ComplexF *A, int m, int n, int p, float *bd, float *be,
                                                               double *bd_phase, double *be_phase)
{
    bidiagonalize_with<KernelSet::avx512>(A, m, n, p, bd, be, bd_phase, be_phase);
}
#endif

}  // namespace

// Reduces columns 0..n-1 of A to the bidiagonal (bd, be), leaving the reflection vectors
// in A. be[0] is 0. bd_phase[k] and be_phase[k] keep the magnitudes the phases divided by
// (set where bd[k], be[k] are not 0), which the back-transformation needs again.
void bidiagonalize(ComplexF *A, int m, int n, int p, float *bd, float *be, double *bd_phase, double *be_phase)
{
#if CSVD_SSE2_FAST_PATH
    switch (vector_kernels()) {
    case Kernels::avx512: return bidiagonalize_avx512(A, m, n, p, bd, be, bd_phase, be_phase);
    case Kernels::avx2: return bidiagonalize_avx2(A, m, n, p, bd, be, bd_phase, be_phase);
    case Kernels::sse2: break;
    }
#endif
    bidiagonalize_scalar(A, m, n, p, bd, be, bd_phase, be_phase);
}

}  // namespace csvd_detail
