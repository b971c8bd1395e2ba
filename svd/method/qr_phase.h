// SPDX-License-Identifier: MIT
// qr_phase.h - the bidiagonal driven to diagonal form by implicit-shift QR steps, written
// once over the level L whose kernels its rotations take (included by a level's copy of the
// method, decompose.h).
//
// Bottom-up: for each k from n-1 down, split tests find the unreduced block l..k (with a
// cancellation when a diagonal entry is negligible), QR steps with a shift from the
// trailing 2-by-2 chase a bulge down the block until e[k] is negligible, and a negative
// s[k] moves its sign into V. Rotations from the right act on V, from the left on U and on
// the extra columns of A.
#ifndef CSVD_METHOD_QR_PHASE_H
#define CSVD_METHOD_QR_PHASE_H

#include <cmath>
#include <limits>

#include "arithmetic/fast_path.h"
#include "arithmetic/wide_arithmetic.h"
#include "levels/kernels.h"
#include "method/method.h"
#include "method/storage.h"

namespace csvd_detail {
namespace {

using namespace csvd_wide;
using namespace csvd_fast;
using csvd_levels::Level;

// Elements from..n-1 of two columns of a real factor (rows of the transposed storage).
void rotate_columns_from(float *x, float *y, int from, int n, float cs, float sn)
{
    for (int j = from; j < n; ++j) {
        const float a = x[j];
        const float b = y[j];
        x[j] = product_sum(a, cs, b, sn);
        y[j] = product_difference(b, cs, a, sn);
    }
}

// Columns x, y (rows 0..n-1) of a real factor  <-  [x y] * [cs -sn; sn cs]. The vector
// kernel over the level's lane type (levels/lane_kernels.h) takes whole groups of its lanes,
// the zero padding of the rows included: four elements, or the whole row of eight (on
// AVX-512 one group, Avx2Lanes' four for n <= 4); the scalar formulas finish from the first
// uncertain group on. The portable lanes leave rows of two to the scalar formulas: four lanes
// for two elements took longer at the SSE2 level (medians of 7 alternating runs, CSVD UV 2x2
// new/old 1.096, 0.995 with the scalar formulas).
template <Level L>
void rotate_columns(float *x, float *y, int n, float cs, float sn)
{
    int done = 0;
    const int extent = n <= 4 ? 4 : MaxDim;
#if CSVD_SSE2_FAST_PATH
    if constexpr (L == Level::avx512) {
        done = n > 4 ? lanes::rotate_columns<csvd_batch::Avx512Lanes>(x, y, MaxDim, cs, sn)
                     : lanes::rotate_columns<csvd_batch::Avx2Lanes>(x, y, 4, cs, sn);
    } else if constexpr (L == Level::avx2) {
        done = lanes::rotate_columns<csvd_batch::Avx2Lanes>(x, y, extent, cs, sn);
    } else if (n > 2) {
        done = lanes::rotate_columns<csvd_batch::PortableLanes<4>>(x, y, extent, cs, sn);
    }
#else
    if (kFastPath && n > 2) done = lanes::rotate_columns<csvd_batch::PortableLanes<4>>(x, y, extent, cs, sn);
#endif
    rotate_columns_from(x, y, done, n, cs, sn);
}

// Rows r1, r2 of the extra columns n..n+p-1 of A  <-  [cs sn; -sn cs] * [r1; r2].
void rotate_extra_rows(ComplexF *A, int n, int p, int r1, int r2, float cs, float sn)
{
    for (int j = n; j < n + p; ++j) {
        const ComplexF q = at(A, r1, j);
        const ComplexF r = at(A, r2, j);
        at(A, r1, j) = ComplexF{product_sum(q.re, cs, r.re, sn), product_sum(q.im, cs, r.im, sn)};
        at(A, r2, j) = ComplexF{product_difference(r.re, cs, q.re, sn), product_difference(r.im, cs, q.im, sn)};
    }
}

template <Level L>
void apply_left_rotation(const csvd_detail::QrTarget &t, int r1, int r2, float cs, float sn)
{
    if (t.nu > 0) rotate_columns<L>(t.factors->u[r1], t.factors->u[r2], t.n, cs, sn);
    if (t.p != 0) rotate_extra_rows(t.A, t.n, t.p, r1, r2, cs, sn);
}

// Rotation (cs, sn) = (f, h) / w that maps (f, h) onto (w, 0). A zero vector (reached when
// the bottom diagonal entry is exactly 0) takes the identity rotation instead of 0/0.
void rotation_of(float f, float h, float w, float &cs, float &sn)
{
    if (w == 0.0f) {
        cs = 1.0f;
        sn = 0.0f;
        return;
    }
    cs = f / w;  // single quotients, likewise
    sn = h / w;
}

// Split test: the top l of the unreduced block ending at k. Sets cancel when s[l-1] is
// negligible while e[l] is not, so that e[l] must be chased out from the left first.
int find_block_top(const csvd_detail::QrTarget &t, int k, bool &cancel)
{
    for (int l = k;; --l) {
        if (t.negl >= std::fabs(t.e[l])) {
            cancel = false;
            return l;
        }
        // e[0] is 0, so l >= 1 here
        if (t.negl >= std::fabs(t.s[l - 1])) {
            cancel = true;
            return l;
        }
    }
}

// s[l-1] is negligible: rotations from the left mixing row l-1 with rows l..k chase e[l]
// out of the block.
template <Level L>
void cancel_superdiagonal(const csvd_detail::QrTarget &t, int l, int k)
{
    float cs = 0.0f;
    float sn = 1.0f;
    for (int i = l; i <= k; ++i) {
        const float f = static_cast<float>(wide(sn) * t.e[i]);
        t.e[i] = static_cast<float>(wide(cs) * t.e[i]);
        if (t.negl >= std::fabs(f)) return;
        const float h = t.s[i];
        const float w = static_cast<float>(root(wide(f) * f + wide(h) * h));
        t.s[i] = w;
        cs = static_cast<float>(wide(h) / w);
        sn = static_cast<float>(-wide(f) / w);
        apply_left_rotation<L>(t, l - 1, i, cs, sn);
    }
}

// One implicit-shift QR step on the block l..k (w = s[k]): the shift from the trailing
// 2-by-2, then a bulge chased down by alternating right and left rotations.
template <Level L>
void qr_step(const csvd_detail::QrTarget &t, int l, int k, float w)
{
    float x = t.s[l];
    float y = t.s[k - 1];
    float g = t.e[k - 1];
    float h = t.e[k];
    float f = shift_ratio(y, w, g, h);
    g = rotation_length(f, 1.0f);  // sqrt(f*f + 1*1): the same formula
    if (f < 0.0f) g = -g;
    f = chase_start(x, w, y, f, g, h);

    float cs = 1.0f;
    float sn = 1.0f;
    for (int i = l + 1; i <= k; ++i) {
        g = t.e[i];
        y = t.s[i];
        h = sn * g;  // single products: the float product is the rounded wide one
        g = cs * g;

        w = rotation_length(h, f);  // from the right
        t.e[i - 1] = w;
        rotation_of(f, h, w, cs, sn);
        f = product_sum(x, cs, g, sn);
        g = product_difference(g, cs, x, sn);
        h = y * sn;
        y = y * cs;
        if (t.nv > 0) rotate_columns<L>(t.factors->v[i - 1], t.factors->v[i], t.n, cs, sn);

        w = rotation_length(h, f);  // from the left
        t.s[i - 1] = w;
        rotation_of(f, h, w, cs, sn);
        f = product_sum(cs, g, sn, y);
        x = product_difference(cs, y, sn, g);
        apply_left_rotation<L>(t, i - 1, i, cs, sn);
    }
    t.e[l] = 0.0f;
    t.e[k] = f;
    t.s[k] = x;
}

// A converged entry that came out negative moves its sign into V.
void make_non_negative(const csvd_detail::QrTarget &t, int k, float w)
{
    if (w >= 0.0f) return;
    t.s[k] = -w;
    if (t.nv == 0) return;
    for (int j = 0; j < t.n; ++j) t.factors->v[k][j] = -t.factors->v[k][j];
    t.factors->v_negated[k] = true;
}

// Drives the bidiagonal to diagonal form, s[k] >= 0 (method.h, diagonalize_bidiagonal),
// with the rotation kernels of the level L.
template <Level L>
void diagonalize(const QrTarget &t, int max_steps)
{
    for (int k = t.n - 1; k >= 0; --k) {
        float w;
        for (int steps = 0;; ++steps) {
            bool cancel = false;
            const int l = find_block_top(t, k, cancel);
            if (cancel) cancel_superdiagonal<L>(t, l, k);
            w = t.s[k];
            if (l == k) break;
            if (steps == max_steps) {
                for (int i = 0; i <= k; ++i) t.s[i] = std::numeric_limits<float>::quiet_NaN();
                return;
            }
            qr_step<L>(t, l, k, w);
        }
        make_non_negative(t, k, w);
    }
}

}  // namespace
}  // namespace csvd_detail

#endif  // CSVD_METHOD_QR_PHASE_H
