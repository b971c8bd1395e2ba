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
#ifndef CSVD_JACOBI_JACOBI_H
#define CSVD_JACOBI_JACOBI_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "csvd.h"
#include "jacobi/float_lanes.h"
#include "jacobi/levels.h"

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

// A Householder reflection is skipped where its column's norm lies below 2^-50 (the matrix
// scaled to a largest entry in [1/2, 1)): its divisors stay normal, and the entries it
// leaves below the diagonal, dropped from R, are below 2^-50 ||A||.
constexpr float kNegligibleColumn = 0x1p-50f;

// Columns of G (scaled to a largest entry in [1/2, 1)) whose norm lies below 2^-30 take no
// rotation and give no direction of U: they are completed as zero columns, and the value they
// leave, below 2^-29 sigma_1, is far below float's rounding of sigma_1. Above it every
// quantity of the rotation test stays a normal float: the squared norms above 2^-60, their
// products above 2^-120.
constexpr float kNegligible = 0x1p-30f;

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

// The one-sided Jacobi sweeps on G (n by n in g), V accumulated when v is set (it must hold
// the identity). Returns the sweeps run.
//
// Each lane sweeps until a sweep of its own rotated no pair, or rotated each pair by an angle
// (|t|) below kQuadratic and only where its cosine was below kQuadratic too: the cosines left
// then are of the order of n kQuadratic^2 (one sweep's small rotations of the other pairs
// disturb a pair it orthogonalized by products of their angles and cosines), below float's
// rounding. (Equal values give large angles however small the cosine, and take the sweep
// that rotates nothing.) A lane that has stopped takes no further rotation while
// the others go on, so that its result is its own. The squared norms of the columns are
// computed at the start of each sweep and updated with each rotation (alpha - t |gamma|,
// beta + t |gamma|), so that a pair costs one complex dot product.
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
