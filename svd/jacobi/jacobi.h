// SPDX-License-Identifier: MIT
// jacobi.h - the fast batch: one-sided Jacobi SVD in float, one matrix per vector lane.
// Written once over a float lane type L (float_lanes.h) and included once by each file that
// builds a lane type, with CSVD_LANE_TARGET its instruction set. Internal to the fast batch.
//
// A group of L::kWidth matrices of one shape goes through these steps side by side:
//   1. the range: a lane whose matrix holds a NaN or an infinity takes no further part (its
//      outputs become NaN); every other matrix is scaled by a power of two (exact) that brings
//      its largest |re|, |im| into [1/2, 1), so that no sum of squares below overflows or
//      loses the large values to underflow, whatever the finite input;
//   2. tall matrices (m > n): Householder QR, the extra columns B taken along (Q^H B); the
//      Jacobi sweeps then work on the n-by-n triangle R, and U = Q [U_R 0; 0 I];
//   3. one-sided Jacobi sweeps on the n-by-n matrix G (A itself when m = n, else R): each
//      pair of columns is rotated to orthogonality when its cosine exceeds a tolerance, lane
//      by lane; a lane stops after a sweep of its own that rotated nothing or only by small
//      angles (see sweep), the group when every lane has stopped or at the cap;
//   4. the values s_k = ||g_k||, U_R's columns g_k / s_k, zero columns of U_R completed to
//      an orthonormal basis; the values sorted, U_R's and V's columns with them;
//   5. the extra columns: Uf^H B, where Uf = Q [U_R 0; 0 I]; U formed; the outputs written.
//
// Every decision is taken per lane from that lane's data only (whether a pair rotates, when a
// lane's sweeps stop changing it, the completion, the order of equal values), and a lane that
// takes no action in a step keeps its bits (selections, not arithmetic on neutral values):
// a matrix's output bits do not depend on the other matrices of its group or batch. The
// arithmetic is a fixed sequence of IEEE basic operations on floats, so that every lane type
// and every platform gives the same bits.
//
// The steps live in householder.h (the lanes' layout, the QR and Q) and sweeps.h (the sweeps,
// the values, their order); this file holds the group: its storage, the range, and the
// driver of the steps.
#ifndef CSVD_JACOBI_JACOBI_H
#define CSVD_JACOBI_JACOBI_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "csvd.h"
#include "jacobi/float_lanes.h"
#include "jacobi/householder.h"
#include "jacobi/levels.h"
#include "jacobi/sweeps.h"

namespace csvd_jacobi {
namespace {

// The group's working storage, on the stack of the call.
template <class L>
struct Group {
    static constexpr int W = L::kWidth;
    static constexpr int kSmall = kRow * kRow * W;
    alignas(64) float g[2 * kSmall];  // G, then U_R (n by n)
    alignas(64) float v[2 * kSmall];  // V (n by n), then U_R^H B's top rows (n by p) once V is out
    alignas(64) float tau_re[kRow * W], tau_im[kRow * W];
    alignas(64) float s[kRow * W];
    alignas(64) float scale_first[W], scale_second[W];  // 2^a, 2^b: the matrix times 2^(a+b)
    alignas(64) float scale_third[W];                   // R's own scale (tall matrices), 2^c
    bool finite[W];   // the lane holds a finite matrix
    bool present[W];  // the lane holds a matrix of the batch
};

// 2^e as a float, for e within float's normal exponents.
inline float power_of_two(int e)
{
    const std::uint32_t bits = static_cast<std::uint32_t>(e + 127) << 23;
    float x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

// The two powers of two whose product scales a matrix of largest |re|, |im| `largest` into
// [1/2, 1) (1 for a zero matrix): 2^a and 2^b with a, b within float's normal exponents, so
// that each factor and its inverse is a normal float.
inline void choose_scale(float largest, float &first, float &second)
{
    if (!(largest > 0.0f)) {
        first = second = 1.0f;
        return;
    }
    std::uint32_t bits;
    std::memcpy(&bits, &largest, sizeof bits);
    int e = static_cast<int>(bits >> 23) - 126;  // largest = f 2^e, f in [1/2, 1)
    if ((bits >> 23) == 0) (void)std::frexp(largest, &e);  // subnormal: exact too
    const int a = -e / 2, b = -e - a;
    first = power_of_two(a);
    second = power_of_two(b);
}

// The largest |re|, |im| over columns 0..n-1 of lane l's matrix, and whether all are finite.
inline bool inspect(const ComplexF *a, int m, int n, float &largest)
{
    // On the bit patterns: |x|'s order is its pattern's as an unsigned integer, and x is NaN or
    // infinite exactly where its exponent bits are all ones.
    std::uint32_t big = 0, exponents = 0;
    for (int i = 0; i < m; ++i) {
        const ComplexF *row = a + static_cast<std::ptrdiff_t>(i) * kRow;
        for (int j = 0; j < n; ++j) {
            std::uint32_t r, x;
            std::memcpy(&r, &row[j].re, sizeof r);
            std::memcpy(&x, &row[j].im, sizeof x);
            r &= 0x7FFFFFFFu;
            x &= 0x7FFFFFFFu;
            big = r > big ? r : big;
            big = x > big ? x : big;
        }
    }
    exponents = big & 0x7F800000u;
    std::memcpy(&largest, &big, sizeof largest);
    return exponents != 0x7F800000u;
}

// Where the rows of the lanes' matrices live: copied onto the stack (kRows > 0: matrices of at
// most kRows rows) or in the caller's A and U (kRows = 0).
template <class L, int kRows>
struct Storage {
    static constexpr int W = L::kWidth;
    alignas(64) float data[2 * kRows * kRow * W];
};

template <class L>
struct Storage<L, 0> {
    static constexpr int W = L::kWidth;
    ComplexF *a[W];  // lane l's A, null where the lane holds no finite matrix
    ComplexF *u[W];  // lane l's U, likewise
};

// One group: the matrices first .. first + lanes - 1 of the batch.
template <class L, int kRows>
CSVD_LANE_TARGET void decompose_group(const csvd_jacobi_levels::FastCall &c, std::ptrdiff_t first, int lanes,
                                      Group<L> &g, Storage<L, kRows> &st)
{
    constexpr bool kCopied = kRows > 0;
    using F = typename L::F;
    using Mask = typename L::Mask;
    constexpr int W = L::kWidth;
    const int m = c.m, n = c.n, p = c.p, nu = c.nu, cols = n + p;
    const bool unit = nu > 0 || p > 0;
    const float nan = std::numeric_limits<float>::quiet_NaN();

    // 1. The range, the scale, and the lanes' copies.
    for (int l = 0; l < W; ++l) {
        g.present[l] = l < lanes;
        g.finite[l] = g.present[l];
        g.scale_first[l] = g.scale_second[l] = 1.0f;
    }
    if constexpr (kCopied) {
        // Row by row, each row of the lanes' copy the transpose of the lanes' rows.
        for (int i = 0; i < m; ++i) {
            const float *rows[W];
            for (int l = 0; l < W; ++l)
                rows[l] = g.present[l] ? &c.A[(first + l) * c.strideA + static_cast<std::ptrdiff_t>(i) * kRow].re : nullptr;
            L::rows_to_lanes(rows, 2 * cols, st.data + static_cast<std::ptrdiff_t>(i) * kRow * 2 * W);
        }
        // The largest |re|, |im| per lane, and the lanes with a NaN or an infinity (x - x is
        // NaN exactly there).
        const LaneMatrix<L> copy{st.data};
        const F zero = L::zero();
        F big = zero;
        Mask bad = L::none();
        for (int i = 0; i < m; ++i)
            for (int j = 0; j < n; ++j) {
                F r, x;
                copy.get(i, j, r, x);
                big = L::max(big, L::max(L::abs(r), L::abs(x)));
                bad = L::either(bad, L::either(L::not_equal(L::sub(r, r), zero), L::not_equal(L::sub(x, x), zero)));
            }
        alignas(64) float largest[W], flags[W];
        L::store(largest, big);
        L::store(flags, L::select(bad, L::set(1.0f), zero));
        for (int l = 0; l < W; ++l) {
            g.finite[l] = g.present[l] && flags[l] == 0.0f;
            if (g.finite[l]) choose_scale(largest[l], g.scale_first[l], g.scale_second[l]);
        }
        if (L::any(bad))  // those lanes take zeros instead (their outputs become NaN)
            for (int i = 0; i < m; ++i)
                for (int j = 0; j < cols; ++j) {
                    F r, x;
                    copy.get(i, j, r, x);
                    copy.put(i, j, L::select(bad, zero, r), L::select(bad, zero, x));
                }
        const F s1 = L::load(g.scale_first), s2 = L::load(g.scale_second);
        for (int i = 0; i < m; ++i)
            for (int j = 0; j < n; ++j) {
                F r, x;
                copy.get(i, j, r, x);
                copy.put(i, j, L::mul(L::mul(r, s1), s2), L::mul(L::mul(x, s1), s2));
            }
    } else {
        for (int l = 0; l < W; ++l) {
            ComplexF *a = g.present[l] ? c.A + (first + l) * c.strideA : nullptr;
            float largest = 0.0f;
            g.finite[l] = a && inspect(a, m, n, largest);
            if (g.finite[l]) choose_scale(largest, g.scale_first[l], g.scale_second[l]);
            const float s1 = g.scale_first[l], s2 = g.scale_second[l];
            st.a[l] = g.finite[l] ? a : nullptr;
            st.u[l] = g.finite[l] && nu > 0 ? c.U + (first + l) * c.strideU : nullptr;
            if (g.finite[l])
                for (std::ptrdiff_t i = 0; i < m; ++i)
                    for (int j = 0; j < n; ++j) {
                        ComplexF &z = a[i * kRow + j];
                        z = ComplexF{(z.re * s1) * s2, (z.im * s1) * s2};
                    }
        }
    }
    const auto work = [&]() {
        if constexpr (kCopied)
            return LaneMatrix<L>{st.data};
        else
            return CallerMatrix<L>{st.a};
    }();

    // 2. QR of tall matrices; G.
    const LaneMatrix<L> gm{g.g}, vm{g.v}, tm{g.v};
    const F zero = L::zero(), one = L::set(1.0f);
    if (m > n) householder_qr<L>(work, m, n, cols, g.tau_re, g.tau_im);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            F r = zero, x = zero;
            if (m == n || i <= j) work.get(i, j, r, x);
            gm.put(i, j, r, x);
        }
    // R's entries reach ||A||'s order: R is scaled again to a largest entry in [1/2, 1), as the
    // sweeps' ranges need.
    for (int l = 0; l < W; ++l) g.scale_third[l] = 1.0f;
    if (m > n) {
        F big = zero;
        for (int i = 0; i < n; ++i)
            for (int j = i; j < n; ++j) {
                F r, x;
                gm.get(i, j, r, x);
                big = L::max(big, L::max(L::abs(r), L::abs(x)));
            }
        alignas(64) float largest[W];
        L::store(largest, big);
        for (int l = 0; l < W; ++l) {
            float first, second;
            choose_scale(largest[l], first, second);
            g.scale_third[l] = first * second;  // exact: R's largest entry lies in [2^-3, 2^0.5 sqrt(m)]
        }
        const F third = L::load(g.scale_third);
        for (int i = 0; i < n; ++i)
            for (int j = i; j < n; ++j) {
                F r, x;
                gm.get(i, j, r, x);
                gm.put(i, j, L::mul(r, third), L::mul(x, third));
            }
    }
    if (c.nv > 0)
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) vm.put(i, j, i == j ? one : zero, zero);

    // 3, 4. The sweeps, the values and U_R, the order.
    (void)sweep<L>(gm, c.nv > 0 ? &vm : nullptr, n);
    values_and_directions<L>(gm, g.s, n, unit);
    alignas(64) float order[kRow * W];
    sort_values<L>(g.s, order, n);
    if (unit) reorder_columns<L>(gm, n, order);
    if (c.nv > 0) reorder_columns<L>(vm, n, order);

    // Rows of a matrix of the lanes' layout to each lane's output (NaN for a non-finite input).
    const auto write = [&](ComplexF *out, std::ptrdiff_t stride, const float *data, int rows, int columns) {
        for (std::ptrdiff_t i = 0; i < rows; ++i) {
            float *targets[W];
            for (int l = 0; l < W; ++l) {
                ComplexF *row = out + (first + l) * stride + i * kRow;
                targets[l] = g.present[l] && g.finite[l] ? &row->re : nullptr;
                if (g.present[l] && !g.finite[l])
                    for (int j = 0; j < columns; ++j) row[j] = ComplexF{nan, nan};
            }
            L::lanes_to_rows(data + i * kRow * 2 * W, 2 * columns, targets);
        }
    };
    if (c.nv > 0) write(c.V, c.strideV, g.v, n, n);  // V is final: its storage takes U_R^H B next

    // 5. The extra columns: rows 0..n-1 of Q^H B become U_R^H times them.
    if (p > 0) {
        for (int k = 0; k < n; ++k)
            for (int j = 0; j < p; ++j) {
                F tr = zero, ti = zero;
                for (int i = 0; i < n; ++i) {
                    F ur, ui, br, bi, pr, pi;
                    gm.get(i, k, ur, ui);
                    work.get(i, n + j, br, bi);
                    multiply_conjugate<L>(ur, ui, br, bi, pr, pi);
                    tr = L::add(tr, pr);
                    ti = L::add(ti, pi);
                }
                tm.put(k, j, tr, ti);
            }
        for (int k = 0; k < n; ++k)
            for (int j = 0; j < p; ++j) {
                F tr, ti;
                tm.get(k, j, tr, ti);
                work.put(k, n + j, tr, ti);
            }
        if constexpr (kCopied) {
            for (int i = 0; i < m; ++i) {
                float *rows[W];
                for (int l = 0; l < W; ++l)
                    rows[l] = g.finite[l] ? &c.A[(first + l) * c.strideA + static_cast<std::ptrdiff_t>(i) * kRow + n].re : nullptr;
                L::lanes_to_rows(st.data + (static_cast<std::ptrdiff_t>(i) * kRow + n) * 2 * W, 2 * p, rows);
            }
        }
    }

    // U: U_R itself when m = n; else Q's first nu columns, the first n times U_R.
    if (nu > 0 && m > n) {
        const auto q = [&]() {
            if constexpr (kCopied) {
                return work;
            } else {
                for (int l = 0; l < W; ++l)
                    if (st.u[l])
                        for (std::ptrdiff_t i = 0; i < m; ++i)
                            std::memcpy(st.u[l] + i * kRow, st.a[l] + i * kRow, sizeof(ComplexF) * static_cast<std::size_t>(n));
                return CallerMatrix<L>{st.u};
            }
        }();
        form_q<L>(q, m, n, nu, g.tau_re, g.tau_im);
        for (int i = 0; i < m; ++i) {
            F rr[kRow], ri[kRow];
            for (int k = 0; k < n; ++k) rr[k] = ri[k] = zero;
            for (int j = 0; j < n; ++j) {
                F qr, qi;
                q.get(i, j, qr, qi);
                for (int k = 0; k < n; ++k) {
                    F ur, ui, pr, pi;
                    gm.get(j, k, ur, ui);
                    multiply<L>(qr, qi, ur, ui, pr, pi);
                    rr[k] = L::add(rr[k], pr);
                    ri[k] = L::add(ri[k], pi);
                }
            }
            for (int k = 0; k < n; ++k) q.put(i, k, rr[k], ri[k]);
        }
    }

    // The outputs. Row by row across the lanes, so that the rows read from the lanes' copies
    // stay in the first-level cache while each lane's matrix takes its share.
    for (int l = 0; l < W; ++l) {
        if (!g.present[l]) continue;
        float *s = c.s + (first + l) * c.strideS;
        // Exact: powers of two.
        const float u1 = 1.0f / g.scale_first[l], u2 = 1.0f / g.scale_second[l], u3 = 1.0f / g.scale_third[l];
        for (int j = 0; j < n; ++j) s[j] = g.finite[l] ? ((g.s[j * W + l] * u3) * u1) * u2 : nan;
    }
    if (nu > 0) {
        if (m == n) {
            write(c.U, c.strideU, g.g, n, n);
        } else if constexpr (kCopied) {
            write(c.U, c.strideU, st.data, m, nu);
        } else {
            for (int l = 0; l < W; ++l)  // the others' U is in place
                if (g.present[l] && !g.finite[l])
                    for (std::ptrdiff_t i = 0; i < m; ++i)
                        for (int j = 0; j < nu; ++j) c.U[(first + l) * c.strideU + i * kRow + j] = ComplexF{nan, nan};
        }
    }
}

// The whole batch, a group of L::kWidth matrices at a time. Out of line, so that each size of
// the copies has a frame of its own (clang++ -O3 merged the inlined sizes into one frame: 92 KiB
// at the AVX-512 level for matrices of any height).
template <class L, int kRows>
__attribute__((noinline)) CSVD_LANE_TARGET void decompose_groups(const csvd_jacobi_levels::FastCall &c)
{
    constexpr int W = L::kWidth;
    Group<L> g;
    Storage<L, kRows> st;
    for (std::ptrdiff_t first = 0; first < c.count; first += W) {
        const std::ptrdiff_t left = c.count - first;
        decompose_group<L, kRows>(c, first, left < W ? static_cast<int>(left) : W, g, st);
    }
}

// Matrices of up to 24 rows take a copy that leaves the call within a 64 KiB thread's stack
// at every level; up to 64 rows, one twice that size (about 90 KiB of stack with sixteen
// lanes); taller ones are worked on in the caller's A and U.
template <class L>
CSVD_LANE_TARGET void decompose_batch(const csvd_jacobi_levels::FastCall &c)
{
    if (c.m <= csvd_jacobi_levels::kMaxSmallCopiedRows)
        decompose_groups<L, csvd_jacobi_levels::kMaxSmallCopiedRows>(c);
    else if (c.m <= csvd_jacobi_levels::kMaxCopiedRows)
        decompose_groups<L, csvd_jacobi_levels::kMaxCopiedRows>(c);
    else
        decompose_groups<L, 0>(c);
}

}  // namespace
}  // namespace csvd_jacobi

#endif  // CSVD_JACOBI_JACOBI_H
