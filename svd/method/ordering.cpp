// SPDX-License-Identifier: MIT
// ordering.cpp - singular values sorted largest first, then U and V transformed back with
// the reflections and phases of the reduction.
#include <utility>

#include "arithmetic/fast_path.h"
#include "arithmetic/wide_arithmetic.h"
#include "method/method.h"
#include "method/storage.h"
#include "method/reflection.h"

using namespace csvd_wide;
using namespace csvd_fast;

namespace csvd_detail {

void sort_singular_values(ComplexF *A, int n, int p, int nu, int nv, float *s, ComplexF *U, ComplexF *V)
{
    sort_descending(s, n, [&](int j, int k) {
        for (int i = 0; nv > 0 && i < n; ++i) std::swap(at(V, i, j), at(V, i, k));
        // rows n..m-1 of these columns of U are still zero
        for (int i = 0; nu > 0 && i < n; ++i) std::swap(at(U, i, j), at(U, i, k));
        for (int i = n; i < n + p; ++i) std::swap(at(A, j, i), at(A, k, i));
    });
}

namespace {

// U <- (left reflections and phases of the reduction) * U, last reflection first.
template <KernelSet K>
void back_transform_u_with(const ComplexF *A, int m, int n, int nu, const float *bd, const double *bd_phase, ComplexF *U)
{
    for (int k = n - 1; k >= 0; --k) {
        if (bd[k] == 0.0f) continue;
        // |A[k][k]| is kept from the reduction: the element is unchanged since its phase. The
        // left side takes the conjugate phase (negation and conjugation are exact).
        const double h = bd_phase[k];
        const ComplexF q = conj(phase_to_real(at(A, k, k), h));
        for (int j = 0; j < nu; ++j) at(U, k, j) = complex_product(q, at(U, k, j));

        reflect<K>([A, k](int t) { return at(A, k + t, k); }, [U, k](int r, int t) -> ComplexF & { return at(U, k + t, r); },
                m - k, nu, static_cast<Wide>(h) * bd[k]);
    }
}

// V <- (right reflections and phases of the reduction) * V, last reflection first.
template <KernelSet K>
void back_transform_v_with(const ComplexF *A, int n, int nv, const float *be, const double *be_phase, ComplexF *V)
{
    for (int k = n - 2; k >= 0; --k) {
        const int k1 = k + 1;
        if (be[k1] == 0.0f) continue;
        const double h = be_phase[k1];  // |A[k][k+1]|, likewise
        const ComplexF q = phase_to_real(at(A, k, k1), h);
        for (int j = 0; j < nv; ++j) at(V, k1, j) = complex_product(q, at(V, k1, j));

        // The V side projects with A's row unconjugated and updates with its conjugate: the
        // same reflection with v = conj(row k), and the very same arithmetic.
        reflect<K>([A, k, k1](int t) { return conj(at(A, k, k1 + t)); },
                [V, k1](int r, int t) -> ComplexF & { return at(V, k1 + t, r); }, n - k1, nv,
                static_cast<Wide>(h) * be[k1]);
    }
}

// Each copy a function of its own (noinline here): the dispatch below then holds none of
// their frames while it calls another.
__attribute__((noinline)) void back_transform_u_scalar(const ComplexF *A, int m, int n, int nu, const float *bd,
                                                       const double *bd_phase, ComplexF *U)
{
    back_transform_u_with<KernelSet::scalar>(A, m, n, nu, bd, bd_phase, U);
}

__attribute__((noinline)) void back_transform_v_scalar(const ComplexF *A, int n, int nv, const float *be,
                                                       const double *be_phase, ComplexF *V)
{
    back_transform_v_with<KernelSet::scalar>(A, n, nv, be, be_phase, V);
}

#if CSVD_SSE2_FAST_PATH
__attribute__((flatten)) CSVD_AVX2 void back_transform_u_avx2(const ComplexF *A, int m, int n, int nu, const float *bd,
                                                              const double *bd_phase, ComplexF *U)
{
    back_transform_u_with<KernelSet::avx2>(A, m, n, nu, bd, bd_phase, U);
}

__attribute__((flatten)) CSVD_AVX512 void back_transform_u_avx512(const ComplexF *A, int m, int n, int nu, const float *bd,
                                                                  const double *bd_phase, ComplexF *U)
{
    back_transform_u_with<KernelSet::avx512>(A, m, n, nu, bd, bd_phase, U);
}

__attribute__((flatten)) CSVD_AVX2 void back_transform_v_avx2(const ComplexF *A, int n, int nv, const float *be,
                                                              const double *be_phase, ComplexF *V)
{
    back_transform_v_with<KernelSet::avx2>(A, n, nv, be, be_phase, V);
}

__attribute__((flatten)) CSVD_AVX512 void back_transform_v_avx512(const ComplexF *A, int n, int nv, const float *be,
                                                                  const double *be_phase, ComplexF *V)
{
    back_transform_v_with<KernelSet::avx512>(A, n, nv, be, be_phase, V);
}
#endif

}  // namespace

void back_transform_u(const ComplexF *A, int m, int n, int nu, const float *bd, const double *bd_phase, ComplexF *U)
{
#if CSVD_SSE2_FAST_PATH
    switch (vector_kernels()) {
    case Kernels::avx512: return back_transform_u_avx512(A, m, n, nu, bd, bd_phase, U);
    case Kernels::avx2: return back_transform_u_avx2(A, m, n, nu, bd, bd_phase, U);
    case Kernels::sse2: break;
    }
#endif
    back_transform_u_scalar(A, m, n, nu, bd, bd_phase, U);
}

void back_transform_v(const ComplexF *A, int n, int nv, const float *be, const double *be_phase, ComplexF *V)
{
#if CSVD_SSE2_FAST_PATH
    switch (vector_kernels()) {
    case Kernels::avx512: return back_transform_v_avx512(A, n, nv, be, be_phase, V);
    case Kernels::avx2: return back_transform_v_avx2(A, n, nv, be, be_phase, V);
    case Kernels::sse2: break;
    }
#endif
    back_transform_v_scalar(A, n, nv, be, be_phase, V);
}

}  // namespace csvd_detail
