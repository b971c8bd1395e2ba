// SPDX-License-Identifier: MIT
// householder.h - the fast batch's matrices in the lanes and its Householder steps: the lanes'
// layout (and the caller's storage seen through it), complex products, the QR of a tall
// matrix and its Q, all written once over a float lane type L (float_lanes.h). Part of
// jacobi.h, the fast batch's main file. Internal to the fast batch.
#ifndef CSVD_JACOBI_HOUSEHOLDER_H
#define CSVD_JACOBI_HOUSEHOLDER_H

#include <cstddef>

#include "csvd.h"
#include "jacobi/float_lanes.h"

#ifndef CSVD_LANE_TARGET
#define CSVD_LANE_TARGET
#endif

// The small steps below are always inlined in an optimized build: g++ kept some out of line for
// the portable lanes, where each call passes its vectors through memory.
#if defined(__OPTIMIZE__)
#define CSVD_JACOBI_STEP inline __attribute__((always_inline))
#else
#define CSVD_JACOBI_STEP inline
#endif

namespace csvd_jacobi {
namespace {

constexpr int kRow = CSVD_MAX_DIM;  // row length of every matrix in the lanes' layout, as in the interface

// A Householder reflection is skipped where its column's norm lies below 2^-50 (the matrix
// scaled to a largest entry in [1/2, 1)): its divisors stay normal, and the entries it
// leaves below the diagonal, dropped from R, are below 2^-50 ||A||.
constexpr float kNegligibleColumn = 0x1p-50f;

// The lanes' layout: element (i, j) of a matrix has its real parts at
// [(i * kRow + j) * 2 W + lane], its imaginary parts W floats further: a row of the matrix is
// the transpose of the lanes' rows of interleaved floats (float_lanes.h's rows_to_lanes).
template <class L>
struct LaneMatrix {
    static constexpr int W = L::kWidth;
    float *data;
    CSVD_LANE_TARGET CSVD_JACOBI_STEP void get(int i, int j, typename L::F &r, typename L::F &x) const
    {
        const std::ptrdiff_t k = (static_cast<std::ptrdiff_t>(i) * kRow + j) * 2 * W;
        r = L::load(data + k);
        x = L::load(data + k + W);
    }
    CSVD_LANE_TARGET CSVD_JACOBI_STEP void put(int i, int j, typename L::F r, typename L::F x) const
    {
        const std::ptrdiff_t k = (static_cast<std::ptrdiff_t>(i) * kRow + j) * 2 * W;
        L::store(data + k, r);
        L::store(data + k + W, x);
    }
};

// The caller's storage as the lanes see it (matrices taller than kMaxCopiedRows): element (i, j)
// of lane l's matrix at base[l][i * 8 + j]; a lane without a matrix (base null) reads zeros
// and writes nothing.
template <class L>
struct CallerMatrix {
    static constexpr int W = L::kWidth;
    ComplexF *const *base;
    CSVD_LANE_TARGET void get(int i, int j, typename L::F &r, typename L::F &x) const
    {
        alignas(64) float rr[W], xx[W];
        const std::ptrdiff_t k = static_cast<std::ptrdiff_t>(i) * kRow + j;
        for (int l = 0; l < W; ++l) {
            const ComplexF z = base[l] ? base[l][k] : ComplexF{0.0f, 0.0f};
            rr[l] = z.re;
            xx[l] = z.im;
        }
        r = L::load(rr);
        x = L::load(xx);
    }
    CSVD_LANE_TARGET void put(int i, int j, typename L::F r, typename L::F x) const
    {
        alignas(64) float rr[W], xx[W];
        L::store(rr, r);
        L::store(xx, x);
        const std::ptrdiff_t k = static_cast<std::ptrdiff_t>(i) * kRow + j;
        for (int l = 0; l < W; ++l)
            if (base[l]) base[l][k] = ComplexF{rr[l], xx[l]};
    }
};

// Complex products, written out once: (a + ib) (c + id) and conj(a + ib) (c + id).
template <class L>
CSVD_LANE_TARGET CSVD_JACOBI_STEP void multiply(typename L::F a, typename L::F b, typename L::F c, typename L::F d,
                                      typename L::F &re, typename L::F &im)
{
    re = L::sub(L::mul(a, c), L::mul(b, d));
    im = L::add(L::mul(a, d), L::mul(b, c));
}
template <class L>
CSVD_LANE_TARGET CSVD_JACOBI_STEP void multiply_conjugate(typename L::F a, typename L::F b, typename L::F c, typename L::F d,
                                                typename L::F &re, typename L::F &im)
{
    re = L::add(L::mul(a, c), L::mul(b, d));
    im = L::sub(L::mul(a, d), L::mul(b, c));
}

// y <- H y (or H^H y with kConjugate) for columns first..last-1 of `a`, H = I - tau v v^H the
// reflection whose v (v(j) = 1) lies below the diagonal of column j: w = v^H y over rows j..m-1
// in row order, then y <- y - tau w v (conj(tau) w). All the columns go through each row at
// once, so that v's row is read once and the columns' sums run side by side.
template <class L, class M, bool kConjugate>
CSVD_LANE_TARGET void apply_reflection(const M &a, int m, int j, int first, int last, typename L::F tr,
                                       typename L::F ti)
{
    using F = typename L::F;
    if (first >= last) return;
    F wr[kRow], wi[kRow];
    for (int c = first; c < last; ++c) a.get(j, c, wr[c], wi[c]);
    for (int i = j + 1; i < m; ++i) {
        F vr, vi;
        a.get(i, j, vr, vi);
        for (int c = first; c < last; ++c) {
            F yr, yi, pr, pi;
            a.get(i, c, yr, yi);
            multiply_conjugate<L>(vr, vi, yr, yi, pr, pi);
            wr[c] = L::add(wr[c], pr);
            wi[c] = L::add(wi[c], pi);
        }
    }
    F fr[kRow], fi[kRow];
    for (int c = first; c < last; ++c) {
        if (kConjugate)
            multiply_conjugate<L>(tr, ti, wr[c], wi[c], fr[c], fi[c]);
        else
            multiply<L>(tr, ti, wr[c], wi[c], fr[c], fi[c]);
        F yr, yi;
        a.get(j, c, yr, yi);
        a.put(j, c, L::sub(yr, fr[c]), L::sub(yi, fi[c]));
    }
    for (int i = j + 1; i < m; ++i) {
        F vr, vi;
        a.get(i, j, vr, vi);
        for (int c = first; c < last; ++c) {
            F yr, yi, pr, pi;
            a.get(i, c, yr, yi);
            multiply<L>(vr, vi, fr[c], fi[c], pr, pi);
            a.put(i, c, L::sub(yr, pr), L::sub(yi, pi));
        }
    }
}

// Householder QR of the m-by-n matrix in columns 0..n-1 of `a`, the reflections applied to
// columns n..cols-1 too. H_j = I - tau_j v_j v_j^H with v_j(j) = 1; v_j's entries below the
// diagonal replace column j's, R is left on and above the diagonal (a real diagonal where
// the lane reflected), tau_j goes to tau_re/tau_im[j * W]. A lane whose column j has nothing
// to reflect (nothing below the diagonal and a real diagonal) or is negligible (norm below
// kNegligibleColumn) takes
// tau_j = 0 and keeps its column.
template <class L, class M>
CSVD_LANE_TARGET void householder_qr(const M &a, int m, int n, int cols, float *tau_re, float *tau_im)
{
    using F = typename L::F;
    constexpr int W = L::kWidth;
    const F zero = L::zero(), one = L::set(1.0f);
    for (int j = 0; j < n; ++j) {
        F ar, ai;
        a.get(j, j, ar, ai);
        F below = zero;
        for (int i = j + 1; i < m; ++i) {
            F xr, xi;
            a.get(i, j, xr, xi);
            below = L::add(below, L::add(L::mul(xr, xr), L::mul(xi, xi)));
        }
        const F norm = L::sqrt(L::add(L::add(L::mul(ar, ar), L::mul(ai, ai)), below));
        const typename L::Mask reflect = L::both(L::either(L::greater(below, zero), L::not_equal(ai, zero)),
                                                 L::greater(norm, L::set(kNegligibleColumn)));
        const F beta = L::select(L::less(ar, zero), norm, L::negate(norm));
        // v_i = x_i / (alpha - beta) = x_i conj(d) / |d|^2, d = alpha - beta, |d| >= norm.
        const F dr = L::sub(ar, beta);
        const F inverse = L::div(one, L::add(L::mul(dr, dr), L::mul(ai, ai)));
        for (int i = j + 1; i < m; ++i) {
            F xr, xi, vr, vi;
            a.get(i, j, xr, xi);
            multiply_conjugate<L>(dr, ai, xr, xi, vr, vi);  // conj(d) x
            a.put(i, j, L::select(reflect, L::mul(vr, inverse), xr), L::select(reflect, L::mul(vi, inverse), xi));
        }
        const F tr = L::select(reflect, L::div(L::sub(beta, ar), beta), zero);
        const F ti = L::select(reflect, L::div(L::negate(ai), beta), zero);
        L::store(tau_re + j * W, tr);
        L::store(tau_im + j * W, ti);
        a.put(j, j, L::select(reflect, beta, ar), L::select(reflect, zero, ai));
        // y <- H_j^H y = y - conj(tau) v (v^H y) for the columns to the right.
        apply_reflection<L, M, true>(a, m, j, j + 1, cols, tr, ti);
    }
}

// Columns 0..nu-1 of Q = H_0 H_1 ... H_{n-1} (m by nu, nu >= n) in place of the reflections
// that householder_qr left in `a`.
template <class L, class M>
CSVD_LANE_TARGET void form_q(const M &a, int m, int n, int nu, const float *tau_re, const float *tau_im)
{
    using F = typename L::F;
    constexpr int W = L::kWidth;
    const F zero = L::zero(), one = L::set(1.0f);
    for (int k = n; k < nu; ++k)
        for (int i = 0; i < m; ++i) a.put(i, k, i == k ? one : zero, zero);
    for (int j = n - 1; j >= 0; --j) {
        const F tr = L::load(tau_re + j * W), ti = L::load(tau_im + j * W);
        apply_reflection<L, M, false>(a, m, j, j + 1, nu, tr, ti);
        for (int i = j + 1; i < m; ++i) {
            F vr, vi, pr, pi;
            a.get(i, j, vr, vi);
            multiply<L>(tr, ti, vr, vi, pr, pi);
            a.put(i, j, L::negate(pr), L::negate(pi));
        }
        a.put(j, j, L::sub(one, tr), L::negate(ti));
        for (int i = 0; i < j; ++i) a.put(i, j, zero, zero);
    }
}

}  // namespace
}  // namespace csvd_jacobi

#endif  // CSVD_JACOBI_HOUSEHOLDER_H
