// SPDX-License-Identifier: MIT
// sweeps.h - the fast batch's one-sided Jacobi sweeps on the n-by-n matrix G, the values and
// U_R's columns they leave (negligible ones completed), and their order, written once over a
// float lane type L (float_lanes.h). Part of jacobi.h, the fast batch's main file. Internal
// to the fast batch.
#ifndef CSVD_JACOBI_SWEEPS_H
#define CSVD_JACOBI_SWEEPS_H

#include <limits>

#include "jacobi/householder.h"

namespace csvd_jacobi {
namespace {

// A pair of columns rotates while |g_p^H g_q| > kTolerance * ||g_p|| * ||g_q||. With 2^-23
// (float's epsilon), the columns of U_R, g_k / ||g_k||, end orthogonal to about that much per
// pair, well inside the contract's n * 8 eps for ||I - U^H U||_F.
constexpr float kTolerance = 0x1p-23f;

// A lane's sweeps end after a sweep whose rotations all had angles and cosines below this
// (see sweep).
constexpr float kQuadratic = 0x1p-13f;

// The sweep cap. Rounding can leave a pair's cosine just above the tolerance for ever (each
// rotation sets it back to a rounding error that may exceed the tolerance again), so that
// "no rotation in a sweep" alone would not end every matrix. Gaussian 8-by-8 matrices need 5 or
// 6 sweeps, ones with two clusters of equal values up to 10 (measured in groups of sixteen);
// a matrix at the cap is as orthogonal as its last sweeps' rounding errors allow, and its
// result is kept.
constexpr int kMaxSweeps = 16;

// Columns of G (scaled to a largest entry in [1/2, 1)) whose norm lies below 2^-30 take no
// rotation and give no direction of U: they are completed as zero columns, and the value they
// leave, below 2^-29 sigma_1, is far below float's rounding of sigma_1. Above it every
// quantity of the rotation test stays a normal float: the squared norms above 2^-60, their
// products above 2^-120.
constexpr float kNegligible = 0x1p-30f;

// The rotation of columns p and q of x (n rows) where `rotate` is set: x_p <- c x_p - w x_q,
// x_q <- conj(w) x_p + c x_q; the other lanes keep their bits.
template <class L>
CSVD_LANE_TARGET inline void rotate_columns(LaneMatrix<L> x, int n, int p, int q, typename L::F c, typename L::F wr,
                                            typename L::F wi, typename L::Mask rotate)
{
    using F = typename L::F;
    const bool every = L::all(rotate);  // then the selections below would keep every new value
    for (int i = 0; i < n; ++i) {
        F xr, xi, yr, yi, pr, pi, qr, qi;
        x.get(i, p, xr, xi);
        x.get(i, q, yr, yi);
        multiply<L>(wr, wi, yr, yi, pr, pi);            // w y
        multiply_conjugate<L>(wr, wi, xr, xi, qr, qi);  // conj(w) x
        const F nxr = L::sub(L::mul(c, xr), pr), nxi = L::sub(L::mul(c, xi), pi);
        const F nyr = L::add(qr, L::mul(c, yr)), nyi = L::add(qi, L::mul(c, yi));
        if (every) {
            x.put(i, p, nxr, nxi);
            x.put(i, q, nyr, nyi);
        } else {
            x.put(i, p, L::select(rotate, nxr, xr), L::select(rotate, nxi, xi));
            x.put(i, q, L::select(rotate, nyr, yr), L::select(rotate, nyi, yi));
        }
    }
}

// The one-sided Jacobi sweeps on G (n by n in g), V accumulated when v is set (it must hold
// the identity). Returns the sweeps run.
//
// Each lane sweeps until a sweep of its own rotated no pair, or rotated each pair by an angle
// (|t|) below kQuadratic and only where its cosine was below kQuadratic too: the cosines left
// then are of the order of n kQuadratic^2 (one sweep's small rotations of the other pairs
// disturb a pair it orthogonalized by products of their angles and cosines), below float's
// rounding. (Equal values give large angles however small the cosine, and take the sweep
// that rotates nothing.) A lane that has stopped takes no further rotation while the others
// go on, so that its result is its own. The squared norms of the columns are computed at the
// start of each sweep and updated with each rotation (alpha - t |gamma|, beta + t |gamma|),
// so that a pair costs one complex dot product.
//
// The pairs come in rounds of disjoint pairs (the circle method: column N - 1 fixed, the
// others turning; N = n rounded up to even, pairs with column n dropped). A round's pairs are
// independent: their products, then their rotations' scalar chains (a few divisions and
// roots each), then the rotations themselves go side by side.
template <class L>
CSVD_LANE_TARGET int sweep(const LaneMatrix<L> &g, const LaneMatrix<L> *v, int n)
{
    using F = typename L::F;
    using Mask = typename L::Mask;
    constexpr int kPerRound = kRow / 2;
    const F zero = L::zero(), one = L::set(1.0f), negligible2 = L::set(kNegligible * kNegligible);
    const F up = L::set(0x1p40f), down = L::set(0x1p-40f);
    const F rotate_factor = L::set(0x1p80f * kTolerance * kTolerance),
            large_factor = L::set(0x1p80f * kQuadratic * kQuadratic), angle_factor = L::set(kQuadratic * kQuadratic);
    Mask active = L::greater(one, zero);  // every lane
    const int players = n + (n & 1);
    int sweeps = 0;
    while (sweeps < kMaxSweeps && L::any(active)) {
        ++sweeps;
        F squares[kRow];
        for (int k = 0; k < n; ++k) {
            F sum = zero;
            for (int i = 0; i < n; ++i) {
                F xr, xi;
                g.get(i, k, xr, xi);
                sum = L::add(sum, L::add(L::mul(xr, xr), L::mul(xi, xi)));
            }
            squares[k] = sum;
        }
        Mask large = L::none();
        for (int round = 0; round < players - 1; ++round) {
            int ps[kPerRound], qs[kPerRound], pairs = 0;
            for (int k = 0; k < players / 2; ++k) {
                const int a = k == 0 ? players - 1 : (round + k) % (players - 1);
                const int b = (round - k + players - 1) % (players - 1);
                if (a >= n || b >= n) continue;
                ps[pairs] = a < b ? a : b;
                qs[pairs] = a < b ? b : a;
                ++pairs;
            }
            F cr[kPerRound], ci[kPerRound];
            for (int k = 0; k < pairs; ++k) {
                F sr = zero, si = zero;
                for (int i = 0; i < n; ++i) {
                    F xr, xi, yr, yi, pr, pi;
                    g.get(i, ps[k], xr, xi);
                    g.get(i, qs[k], yr, yi);
                    multiply_conjugate<L>(xr, xi, yr, yi, pr, pi);
                    sr = L::add(sr, pr);
                    si = L::add(si, pi);
                }
                cr[k] = sr;
                ci[k] = si;
            }
            F cs[kPerRound], wrs[kPerRound], wis[kPerRound];
            Mask rotates[kPerRound];
            for (int k = 0; k < pairs; ++k) {
                const F alpha = squares[ps[k]], beta = squares[qs[k]];
                // gamma = g_p^H g_q and d = beta - alpha scaled by 2^40 (exact), so that their
                // squares stay normal floats: |gamma| > kTolerance sqrt(alpha beta) >= 2^-83
                // where a pair can rotate, and |gamma|, |d| <= 8 (G's entries below 1).
                const F gr = L::mul(cr[k], up), gi = L::mul(ci[k], up), d = L::mul(L::sub(beta, alpha), up);
                const F g2 = L::add(L::mul(gr, gr), L::mul(gi, gi));  // |gamma|^2 2^80
                const F product = L::mul(alpha, beta);
                // |gamma| > kTolerance sqrt(alpha beta), both columns above kNegligible.
                const Mask rotate =
                    L::both(L::both(active, L::greater(g2, L::mul(product, rotate_factor))),
                            L::both(L::greater(alpha, negligible2), L::greater(beta, negligible2)));
                // The rotation [c, s e; -s conj(e), c], e = gamma / |gamma|, t = s / c the smaller
                // root of t^2 + 2 zeta t - 1 = 0, zeta = d / (2 |gamma|), without a root of
                // |gamma|^2: t = sign(d) 2 |gamma| / D with D = |d| + sqrt(d^2 + 4 |gamma|^2),
                // c = D / sqrt(D^2 + 4 |gamma|^2), w = s conj(e) = sign(d) 2 conj(gamma) /
                // sqrt(D^2 + 4 |gamma|^2) (sign(0) = +1). All of degree 0 in (d, gamma): the
                // scaled values give them.
                const F four_g2 = L::add(L::add(g2, g2), L::add(g2, g2));
                const F big_d = L::add(L::abs(d), L::sqrt(L::add(L::mul(d, d), four_g2)));
                const F big_d2 = L::mul(big_d, big_d);
                const F h = L::div(one, L::sqrt(L::add(big_d2, four_g2)));
                const Mask negative = L::less(d, zero);
                const F two_h = L::add(h, h);
                const F factor = L::select(negative, L::negate(two_h), two_h);
                cs[k] = L::mul(big_d, h);
                wrs[k] = L::mul(factor, gr);
                wis[k] = L::negate(L::mul(factor, gi));
                rotates[k] = rotate;
                // The new squared norms: alpha - t |gamma|, beta + t |gamma|, with t |gamma| =
                // sign(d) 2 |gamma|^2 / D.
                const F shift_size = L::mul(L::div(L::add(g2, g2), big_d), down);
                const F shift = L::select(negative, L::negate(shift_size), shift_size);
                squares[ps[k]] = L::select(rotate, L::sub(alpha, shift), alpha);
                squares[qs[k]] = L::select(rotate, L::add(beta, shift), beta);
                // A sweep of this lane rotated by more than kQuadratic: |cos| = |gamma| /
                // sqrt(alpha beta) > kQuadratic, or |t| = 2 |gamma| / D > kQuadratic.
                large = L::either(large, L::both(rotate, L::either(L::greater(g2, L::mul(product, large_factor)),
                                                                   L::greater(four_g2, L::mul(big_d2, angle_factor)))));
            }
            for (int k = 0; k < pairs; ++k) {
                if (!L::any(rotates[k])) continue;
                rotate_columns<L>(g, n, ps[k], qs[k], cs[k], wrs[k], wis[k], rotates[k]);
                if (v) rotate_columns<L>(*v, n, ps[k], qs[k], cs[k], wrs[k], wis[k], rotates[k]);
            }
        }
        active = L::both(active, large);
    }
    return sweeps;
}

// s_k = ||g_k||; when unit is set, G's columns become U_R's: g_k / s_k, or for a negligible
// column (kNegligible) the unit vector e_j that the columns before it (and the non-negligible
// ones) leave largest, first j among equals, orthogonalized twice and normalized.
template <class L>
CSVD_LANE_TARGET void values_and_directions(const LaneMatrix<L> &g, float *s, int n, bool unit)
{
    using F = typename L::F;
    using Mask = typename L::Mask;
    constexpr int W = L::kWidth;
    const F zero = L::zero(), one = L::set(1.0f), negligible = L::set(kNegligible);
    Mask valid[kRow];
    bool any_negligible = false;
    for (int k = 0; k < n; ++k) {
        F sum = zero;
        for (int i = 0; i < n; ++i) {
            F r, x;
            g.get(i, k, r, x);
            sum = L::add(sum, L::add(L::mul(r, r), L::mul(x, x)));
        }
        const F value = L::sqrt(sum);
        L::store(s + k * W, value);
        if (!unit) continue;
        valid[k] = L::greater(value, negligible);
        const F inverse = L::div(one, value);
        for (int i = 0; i < n; ++i) {
            F r, x;
            g.get(i, k, r, x);
            g.put(i, k, L::select(valid[k], L::mul(r, inverse), zero), L::select(valid[k], L::mul(x, inverse), zero));
        }
        any_negligible = any_negligible || L::any(L::equal(L::select(valid[k], one, zero), zero));
    }
    if (!unit || !any_negligible) return;
    for (int k = 0; k < n; ++k) {
        const Mask need = L::equal(L::select(valid[k], one, zero), zero);
        if (!L::any(need)) continue;
        // The unit vector with the largest residual 1 - sum_i |U(j, i)|^2 (column k is zero).
        F best = L::set(-1.0f), best_row = zero;
        for (int j = 0; j < n; ++j) {
            F sum = zero;
            for (int i = 0; i < n; ++i) {
                F r, x;
                g.get(j, i, r, x);
                sum = L::add(sum, L::add(L::mul(r, r), L::mul(x, x)));
            }
            const F residual = L::sub(one, sum);
            const Mask better = L::greater(residual, best);
            best = L::select(better, residual, best);
            best_row = L::select(better, L::set(static_cast<float>(j)), best_row);
        }
        F rr[kRow], ri[kRow];
        for (int i = 0; i < n; ++i) {
            rr[i] = L::select(L::equal(best_row, L::set(static_cast<float>(i))), one, zero);
            ri[i] = zero;
        }
        for (int pass = 0; pass < 2; ++pass) {
            for (int c = 0; c < n; ++c) {
                if (c == k) continue;
                F dr = zero, di = zero;
                for (int i = 0; i < n; ++i) {
                    F ur, ui, pr, pi;
                    g.get(i, c, ur, ui);
                    multiply_conjugate<L>(ur, ui, rr[i], ri[i], pr, pi);
                    dr = L::add(dr, pr);
                    di = L::add(di, pi);
                }
                for (int i = 0; i < n; ++i) {
                    F ur, ui, pr, pi;
                    g.get(i, c, ur, ui);
                    multiply<L>(ur, ui, dr, di, pr, pi);
                    rr[i] = L::sub(rr[i], pr);
                    ri[i] = L::sub(ri[i], pi);
                }
            }
        }
        F sum = zero;
        for (int i = 0; i < n; ++i) sum = L::add(sum, L::add(L::mul(rr[i], rr[i]), L::mul(ri[i], ri[i])));
        const F inverse = L::div(one, L::sqrt(sum));
        for (int i = 0; i < n; ++i) {
            F r, x;
            g.get(i, k, r, x);
            g.put(i, k, L::select(need, L::mul(rr[i], inverse), r), L::select(need, L::mul(ri[i], inverse), x));
        }
        valid[k] = L::either(valid[k], need);
    }
}

// The order of the values, per lane: non-increasing, equal values in the order of their
// columns (a total order, so that the result does not depend on the sorting's steps). s is
// sorted in place; order[k * W + lane] receives the column of the k-th value.
template <class L>
CSVD_LANE_TARGET void sort_values(float *s, float *order, int n)
{
    using F = typename L::F;
    constexpr int W = L::kWidth;
    F value[kRow], column[kRow];
    for (int k = 0; k < n; ++k) {
        value[k] = L::load(s + k * W);
        column[k] = L::set(static_cast<float>(k));
    }
    for (int i = 0; i < n - 1; ++i) {
        for (int j = i + 1; j < n; ++j) {
            const typename L::Mask swap = L::either(
                L::greater(value[j], value[i]),
                L::both(L::equal(value[j], value[i]), L::less(column[j], column[i])));
            const F vi = value[i], ci = column[i];
            value[i] = L::select(swap, value[j], vi);
            value[j] = L::select(swap, vi, value[j]);
            column[i] = L::select(swap, column[j], ci);
            column[j] = L::select(swap, ci, column[j]);
        }
    }
    for (int k = 0; k < n; ++k) {
        L::store(s + k * W, value[k]);
        L::store(order + k * W, column[k]);
    }
}

// Columns 0..n-1 of an n-row matrix in the lanes' layout put in each lane's order: column k
// becomes the old column order[k], chosen lane by lane among the row's columns.
template <class L>
CSVD_LANE_TARGET void reorder_columns(const LaneMatrix<L> &x, int n, const float *order)
{
    using F = typename L::F;
    constexpr int W = L::kWidth;
    F wanted[kRow], columns[kRow];
    for (int k = 0; k < n; ++k) wanted[k] = L::load(order + k * W);
    for (int j = 0; j < n; ++j) columns[j] = L::set(static_cast<float>(j));
    for (int i = 0; i < n; ++i) {
        F re[kRow], im[kRow];
        for (int j = 0; j < n; ++j) x.get(i, j, re[j], im[j]);
        for (int k = 0; k < n; ++k) {
            F r = re[0], m = im[0];
            for (int j = 1; j < n; ++j) {
                const typename L::Mask here = L::equal(wanted[k], columns[j]);
                r = L::select(here, re[j], r);
                m = L::select(here, im[j], m);
            }
            x.put(i, k, r, m);
        }
    }
}

}  // namespace
}  // namespace csvd_jacobi

#endif  // CSVD_JACOBI_SWEEPS_H
