// csvd.cpp - complex singular value decomposition (Golub-Reinsch).
//
// Phases, in the order CSVD runs them:
//   1. bidiagonalize: Householder reflections from the left and right, each followed by a
//      phase factor, reduce A to a real non-negative upper bidiagonal (bd, be).
//   2. negligibility threshold and identity start values of U and V.
//   3. diagonalize_bidiagonal: implicit-shift QR with plane rotations, bottom-up deflation.
//   4. sort_singular_values: selection sort, largest first, with U, V and the extra rows.
//   5. back-transform U and V with the reflections and phases stored in A.
//
// Arithmetic follows wide_arithmetic.h: float storage, each formula evaluated wide and
// rounded once when stored. The order of every operation is part of the result. Where the
// processor allows, fast_path.h evaluates the formulas in double with a test that proves the
// rounded result equal to the wide one, and hands the rare uncertain case back.
#include "csvd.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <utility>

#include "csvd_detail.h"
#include "fast_path.h"
#include "wide_arithmetic.h"

using namespace csvd_wide;
using namespace csvd_fast;
using namespace csvd_detail;

extern "C" {
const char cname[64] = "Quarnel - The singular value decomposition of a complex matrix";
const char cversion[64] = "Version 1.2, last revised 2026-12-22";
const char cauthor1[64] = "Copyright (c) 2026 The Quarnel developers";
const char cauthor2[64] = "All rights reserved";
}

namespace {

constexpr float kPrec = 1.5e-7f;    // relative precision; scales the threshold negl
constexpr ComplexF kZero{0.0f, 0.0f};
constexpr ComplexF kOne{1.0f, 0.0f};

inline ComplexF &at(ComplexF *X, int i, int j) { return X[i * MaxDim + j]; }
inline const ComplexF &at(const ComplexF *X, int i, int j) { return X[i * MaxDim + j]; }
inline ComplexF conj(ComplexF a) { return ComplexF{a.re, -a.im}; }

}  // namespace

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

}  // namespace csvd_detail

namespace {

// The arithmetic as the results are defined: each formula in the wide type.
template <class Vector, class Targets>
void project_wide(Vector v, Targets x, int len, int r0, int count, ComplexF *q)
{
    for (int r = 0; r < count; ++r) q[r] = kZero;
    for (int t = 0; t < len; ++t) {
        const ComplexF a = v(t);
        for (int r = 0; r < count; ++r) q[r] = narrow(add(q[r], conj_mul(a, x(r0 + r, t))));
    }
}

// The projections of one block: the AVX2 kernels where the processor has them (their
// uncertain cases redone in the wide arithmetic), the wide arithmetic otherwise.
template <class Vector, class Targets>
void project(Vector v, Targets x, int len, int r0, int count, ComplexF *q)
{
#if CSVD_SSE2_FAST_PATH
    if (avx2::available() && avx2::project(v, x, len, r0, count, q)) return;
#endif
    project_wide(v, x, len, r0, count, q);
}

// x_r[t] -= q_r v_t for every target of the block.
template <class Vector, class Targets>
void update(Vector v, Targets x, int len, int r0, int count, const ComplexF *q)
{
#if CSVD_SSE2_FAST_PATH
    if (avx2::available()) return avx2::update(v, x, len, r0, count, q);
#endif
    for (int t = 0; t < len; ++t) {
        const ComplexF a = v(t);
        for (int r = 0; r < count; ++r) {
            ComplexF &e = x(r0 + r, t);
            e = narrow(sub(e, mul(q[r], a)));
        }
    }
}

// q[r] /= divisor for every target of the block.
void divide_all(ComplexF *q, int count, Wide divisor)
{
    int done = 0;
#if CSVD_SSE2_FAST_PATH
    if (avx2::available()) done = avx2::divide_pairs(q, count, static_cast<double>(divisor));
#endif
    for (int r = done; r < count; ++r) q[r] = quotient(q[r], divisor);
}

// Applies the reflection I - v v^H / divisor to each of `targets` vectors x_r:
//   q_r = sum over t of conj(v_t) x_r[t]  (t increasing),  q_r /= divisor,  x_r[t] -= q_r v_t.
// v(t) and x(r, t) give the elements. The targets are independent, so they advance together
// (for each t, every r): one long dependency chain per target becomes several interleaved
// ones, while every element sees exactly the same operations in the same order.
template <class Vector, class Targets>
void reflect(Vector v, Targets x, int len, int targets, Wide divisor)
{
    for (int r0 = 0; r0 < targets; r0 += kTargetBlock) {
        const int count = std::min(kTargetBlock, targets - r0);
        ComplexF q[kTargetBlock];
        project(v, x, len, r0, count, q);
        divide_all(q, count, divisor);
        update(v, x, len, r0, count, q);
    }
}

// Householder reflection from the left on column k, rows k..m-1, applied to the later
// columns of A (extra columns included), then the phase that makes row k's new diagonal
// entry real. Returns the diagonal entry, 0 when the column is negligible.
float eliminate_column(ComplexF *A, int m, int np, int k, double &phase_magnitude)
{
    float z = 0.0f;
    for (int i = k; i < m; ++i) z = static_cast<float>(wide(z) + squared_magnitude(at(A, i, k)));
    if (!(z > kTolSq)) return 0.0f;

    z = static_cast<float>(root(z));
    const float w = static_cast<float>(magnitude(at(A, k, k)));
    ComplexF q = unit_phase(at(A, k, k), w);
    at(A, k, k) = narrow(scale(wide(z) + w, q));

    if (k != np - 1) {
        reflect([A, k](int t) { return at(A, k + t, k); },
                [A, k](int r, int t) -> ComplexF & { return at(A, k + t, k + 1 + r); }, m - k, np - k - 1,
                wide(z) * (wide(z) + w));
    }

    phase_magnitude = magnitude(at(A, k, k));
    q = phase_to_real(at(A, k, k), phase_magnitude);
    for (int j = k + 1; j < np; ++j) at(A, k, j) = narrow(mul(q, at(A, k, j)));
    return z;
}

// Householder reflection from the right on row k, columns k+1..n-1, applied to rows
// k+1..m-1, then the phase that makes column k+1's superdiagonal entry real. Returns the
// superdiagonal entry, 0 when the row is negligible.
float eliminate_row(ComplexF *A, int m, int n, int k, double &phase_magnitude)
{
    const int k1 = k + 1;
    float z = 0.0f;
    for (int j = k1; j < n; ++j) z = static_cast<float>(wide(z) + squared_magnitude(at(A, k, j)));
    if (!(z > kTolSq)) return 0.0f;

    z = static_cast<float>(root(z));
    const float w = static_cast<float>(magnitude(at(A, k, k1)));
    ComplexF q = unit_phase(at(A, k, k1), w);
    at(A, k, k1) = narrow(scale(wide(z) + w, q));

    reflect([A, k, k1](int t) { return at(A, k, k1 + t); },
            [A, k1](int r, int t) -> ComplexF & { return at(A, k1 + r, k1 + t); }, n - k1, m - k1,
            wide(z) * (wide(z) + w));

    phase_magnitude = magnitude(at(A, k, k1));
    q = phase_to_real(at(A, k, k1), phase_magnitude);
    for (int i = k1; i < m; ++i) at(A, i, k1) = narrow(mul(at(A, i, k1), q));
    return z;
}

// Reduces columns 0..n-1 of A to the bidiagonal (bd, be), leaving the reflection vectors
// in A. be[0] is 0. bd_phase[k] and be_phase[k] keep the magnitudes the phases divided by
// (set where bd[k], be[k] are not 0), which the back-transformation needs again.
void bidiagonalize(ComplexF *A, int m, int n, int p, float *bd, float *be, double *bd_phase, double *be_phase)
{
    be[0] = 0.0f;
    for (int k = 0;; ++k) {
        bd[k] = eliminate_column(A, m, n + p, k, bd_phase[k]);
        if (k == n - 1) return;
        be[k + 1] = eliminate_row(A, m, n, k, be_phase[k + 1]);
    }
}

}  // namespace

namespace csvd_detail {

// Copies the bidiagonal into the QR phase's arrays and returns the threshold below which
// an entry counts as zero: kPrec times the largest s[k] + e[k].
float negligibility_threshold(const float *bd, const float *be, int n, float *s, float *e)
{
    float negl = 0.0f;
    for (int k = 0; k < n; ++k) {
        s[k] = bd[k];
        e[k] = be[k];
        const float sum = static_cast<float>(wide(s[k]) + e[k]);
        if (sum > negl) negl = sum;
    }
    return static_cast<float>(wide(negl) * kPrec);
}

}  // namespace csvd_detail

namespace {

// Columns 0..cols-1 of the identity, rows 0..rows-1.
void set_identity_columns(ComplexF *X, int rows, int cols)
{
    for (int j = 0; j < cols; ++j) {
        for (int i = 0; i < rows; ++i) at(X, i, j) = kZero;
        at(X, j, j) = kOne;
    }
}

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
// kernel takes whole groups of four, the zero padding of the rows included.
void rotate_columns(float *x, float *y, int n, float cs, float sn)
{
    int done = 0;
#if CSVD_SSE2_FAST_PATH
    if (avx2::available()) done = avx2::rotate_columns(x, y, n <= 4 ? 4 : MaxDim, cs, sn);
#endif
    rotate_columns_from(x, y, done, n, cs, sn);
}

}  // namespace

namespace csvd_detail {

// Identity start values of the real factors, rows 0..n-1 zero-padded to their full width.
void set_identity(float (*x)[MaxDim], int n)
{
    for (int c = 0; c < n; ++c)
        for (int j = 0; j < MaxDim; ++j) x[c][j] = c == j ? 1.0f : 0.0f;
}

// Columns 0..n-1, rows 0..n-1 of U or V from the real factor of the QR phase.
void store_real_factor(const float (*x)[MaxDim], const bool *negated, int n, ComplexF *X)
{
    for (int c = 0; c < n; ++c)
        for (int j = 0; j < n; ++j) at(X, j, c) = ComplexF{x[c][j], negated && negated[c] ? -0.0f : 0.0f};
}

}  // namespace csvd_detail

namespace {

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

void apply_left_rotation(const csvd_detail::QrTarget &t, int r1, int r2, float cs, float sn)
{
    if (t.nu > 0) rotate_columns(t.factors->u[r1], t.factors->u[r2], t.n, cs, sn);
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
        apply_left_rotation(t, l - 1, i, cs, sn);
    }
}

// One implicit-shift QR step on the block l..k (w = s[k]): the shift from the trailing
// 2-by-2, then a bulge chased down by alternating right and left rotations.
void qr_step(const csvd_detail::QrTarget &t, int l, int k, float w)
{
    float x = t.s[l];
    float y = t.s[k - 1];
    float g = t.e[k - 1];
    float h = t.e[k];
    float f = static_cast<float>(((wide(y) - w) * (wide(y) + w) + (wide(g) - h) * (wide(g) + h)) /
                                 ((wide(h) + h) * y));
    g = static_cast<float>(root(wide(f) * f + 1));
    if (f < 0.0f) g = -g;
    f = static_cast<float>(((wide(x) - w) * (wide(x) + w) + (wide(y) / (wide(f) + g) - h) * h) / x);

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
        if (t.nv > 0) rotate_columns(t.factors->v[i - 1], t.factors->v[i], t.n, cs, sn);

        w = rotation_length(h, f);  // from the left
        t.s[i - 1] = w;
        rotation_of(f, h, w, cs, sn);
        f = product_sum(cs, g, sn, y);
        x = product_difference(cs, y, sn, g);
        apply_left_rotation(t, i - 1, i, cs, sn);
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

}  // namespace

namespace csvd_detail {

// Selection sort, largest first (the lowest index among equal values), permuting the
// columns of U and V and the rows of the extra columns alike.
void sort_singular_values(ComplexF *A, int n, int p, int nu, int nv, float *s, ComplexF *U, ComplexF *V)
{
    for (int k = 0; k < n; ++k) {
        float g = -1.0f;
        int j = k;
        for (int i = k; i < n; ++i) {
            if (!(g >= s[i])) {
                g = s[i];
                j = i;
            }
        }
        if (j == k) continue;
        s[j] = s[k];
        s[k] = g;
        for (int i = 0; nv > 0 && i < n; ++i) std::swap(at(V, i, j), at(V, i, k));
        // rows n..m-1 of these columns of U are still zero
        for (int i = 0; nu > 0 && i < n; ++i) std::swap(at(U, i, j), at(U, i, k));
        for (int i = n; i < n + p; ++i) std::swap(at(A, j, i), at(A, k, i));
    }
}

}  // namespace csvd_detail

namespace {

// U <- (left reflections and phases of the reduction) * U, last reflection first.
void back_transform_u(const ComplexF *A, int m, int n, int nu, const float *bd, const double *bd_phase, ComplexF *U)
{
    for (int k = n - 1; k >= 0; --k) {
        if (bd[k] == 0.0f) continue;
        // |A[k][k]| is kept from the reduction: the element is unchanged since its phase. The
        // left side takes the conjugate phase (negation and conjugation are exact).
        const double h = bd_phase[k];
        const ComplexF q = conj(phase_to_real(at(A, k, k), h));
        for (int j = 0; j < nu; ++j) at(U, k, j) = narrow(mul(q, at(U, k, j)));

        reflect([A, k](int t) { return at(A, k + t, k); }, [U, k](int r, int t) -> ComplexF & { return at(U, k + t, r); },
                m - k, nu, static_cast<Wide>(h) * bd[k]);
    }
}

// V <- (right reflections and phases of the reduction) * V, last reflection first.
void back_transform_v(const ComplexF *A, int n, int nv, const float *be, const double *be_phase, ComplexF *V)
{
    for (int k = n - 2; k >= 0; --k) {
        const int k1 = k + 1;
        if (be[k1] == 0.0f) continue;
        const double h = be_phase[k1];  // |A[k][k+1]|, likewise
        const ComplexF q = phase_to_real(at(A, k, k1), h);
        for (int j = 0; j < nv; ++j) at(V, k1, j) = narrow(mul(q, at(V, k1, j)));

        // The V side projects with A's row unconjugated and updates with its conjugate: the
        // same reflection with v = conj(row k), and the very same arithmetic.
        reflect([A, k, k1](int t) { return conj(at(A, k, k1 + t)); },
                [V, k1](int r, int t) -> ComplexF & { return at(V, k1 + t, r); }, n - k1, nv,
                static_cast<Wide>(h) * be[k1]);
    }
}

void assert_limits(int m, int n, int p, int nu, int nv, const ComplexF *A, const float *s, const ComplexF *U,
                   const ComplexF *V)
{
    assert(n >= 1 && n <= MaxDim && "CSVD: n must be in 1..8");
    assert(m >= n && "CSVD: m must be at least n");
    assert(p >= 0 && "CSVD: p must be non-negative");
    assert(n + p <= MaxDim && "CSVD: n + p must be at most 8");
    assert((nu == 0 || (nu >= n && nu <= m && nu <= MaxDim)) && "CSVD: nu must be 0 or in n..min(m, 8)");
    assert((nv == 0 || nv == n) && "CSVD: nv must be 0 or n");
    assert(A != nullptr && s != nullptr && "CSVD: A and s must not be null");
    assert((nu == 0 || U != nullptr) && "CSVD: U must not be null when nu > 0");
    assert((nv == 0 || V != nullptr) && "CSVD: V must not be null when nv > 0");
    (void)m, (void)n, (void)p, (void)nu, (void)nv, (void)A, (void)s, (void)U, (void)V;
}

}  // namespace

namespace csvd_detail {

void diagonalize_bidiagonal(const QrTarget &t, int max_steps)
{
    for (int k = t.n - 1; k >= 0; --k) {
        float w;
        for (int steps = 0;; ++steps) {
            bool cancel = false;
            const int l = find_block_top(t, k, cancel);
            if (cancel) cancel_superdiagonal(t, l, k);
            w = t.s[k];
            if (l == k) break;
            if (steps == max_steps) {
                for (int i = 0; i <= k; ++i) t.s[i] = std::numeric_limits<float>::quiet_NaN();
                return;
            }
            qr_step(t, l, k, w);
        }
        make_non_negative(t, k, w);
    }
}

}  // namespace csvd_detail

extern "C" long double Norm(ComplexF z) { return squared_magnitude(z); }

namespace csvd_detail {

// Range scaling. The method accumulates sums of squared magnitudes in float and compares
// them with the absolute threshold kTolSq, so on its own it overflows for entries near
// 1e19 and declares a matrix of entries near 1e-16 negligible. CSVD therefore measures
// amax = max |re|, |im| over the n columns (within sqrt(2) of the largest |z|) and, when
// amax lies outside [kBandLow, band_high(m)], scales those columns by a power of 4 that
// brings amax near 1. Powers of 4 are exact, so every rounding of the method (square roots
// included) scales with them and the decomposition of 4^j A is 4^j times that of A with the
// same U and V.
//
// Low end: an entry that matters has magnitude at least kPrec * amax, and its square must
// stay clear of kTolSq: (kPrec * 2^-20)^2 = 2^-85.3 > 2^17 * kTolSq (kTolSq = 2^-102.4).
// The margin also keeps the rounding residue of a rank-deficient matrix (columns near
// eps * amax, eps = 2^-23) above kTolSq, so that it is reduced alike at every scale.
// High end: during the reduction every entry and every partial column or row is bounded by
// ||A||_F <= sqrt(2 m n) amax <= 4 sqrt(m) amax, and a new diagonal entry z + w by twice
// that, so the largest sum of squares is below 64 m amax^2. Keeping it under 2^126, two
// binades below the float maximum, needs amax <= 2^((120 - log2 m) / 2). Both ends lie
// outside (2^-20, 2^20) (m < 2^31), so matrices with amax in that range are never scaled.
constexpr int kBandLowExponent = -20;

int band_high_exponent(int m)
{
    int log2_m = 0;
    while ((1LL << log2_m) < m) ++log2_m;
    return (120 - log2_m) / 2;
}

// One pass over the n columns: false if any part is not finite; amax otherwise.
bool finite_and_largest(const ComplexF *A, int m, int n, float &amax)
{
    float largest = 0.0f;
    bool finite = true;
    for (int i = 0; i < m; ++i) {
        for (int j = 0; j < n; ++j) {
            const float re = std::fabs(at(A, i, j).re);
            const float im = std::fabs(at(A, i, j).im);
            finite = finite && re <= std::numeric_limits<float>::max() && im <= std::numeric_limits<float>::max();
            // plain comparisons: a NaN is caught by `finite`, and fmax is a library call
            if (re > largest) largest = re;
            if (im > largest) largest = im;
        }
    }
    amax = largest;
    return finite;
}

// Exponent e (even) such that 2^e * amax is near 1, or 0 when amax is inside the band.
int scaling_exponent(float amax, int m)
{
    if (amax == 0.0f) return 0;
    // In the band 2^kBandLowExponent <= amax < 2^band_high_exponent(m) (44..60): two plain
    // comparisons on every call, the library's frexp only for the matrices that are scaled.
    if (amax >= std::ldexp(1.0f, kBandLowExponent) && amax < static_cast<float>(1ULL << band_high_exponent(m)))
        return 0;
    int e = 0;
    std::frexp(amax, &e);  // amax = f * 2^e, f in [0.5, 1)
    return -2 * (e / 2);
}

void scale_columns(ComplexF *A, int m, int n, int exponent)
{
    for (int i = 0; i < m; ++i) {
        for (int j = 0; j < n; ++j) {
            ComplexF &a = at(A, i, j);
            a = ComplexF{std::ldexp(a.re, exponent), std::ldexp(a.im, exponent)};
        }
    }
}

// Result of a matrix with a non-finite entry: NaN singular values and factors.
void fill_not_a_number(int m, int n, int nu, int nv, float *s, ComplexF *U, ComplexF *V)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int k = 0; k < n; ++k) s[k] = nan;
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < nu; ++j) at(U, i, j) = ComplexF{nan, nan};
    for (int i = 0; nv > 0 && i < n; ++i)
        for (int j = 0; j < n; ++j) at(V, i, j) = ComplexF{nan, nan};
}

}  // namespace csvd_detail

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
    if (nu > 0) set_identity_columns(U, m, nu);
    if (nv > 0) set_identity_columns(V, n, nv);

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
    assert_limits(m, n, p, nu, nv, A, s, U, V);

    float amax = 0.0f;
    if (!finite_and_largest(A, m, n, amax)) {
        fill_not_a_number(m, n, nu, nv, s, U, V);
        return;
    }
    const int exponent = scaling_exponent(amax, m);
    if (exponent != 0) scale_columns(A, m, n, exponent);
    csvd_detail::decompose(A, m, n, p, nu, nv, s, U, V);
    if (exponent != 0) {
        for (int k = 0; k < n; ++k) s[k] = std::ldexp(s[k], -exponent);
        scale_columns(A, m, n, -exponent);
    }
}
