// SPDX-License-Identifier: MIT
// batch.cpp - CSVDBatch: many matrices of one shape, each with the bits of a CSVD call.
//
// The range guard runs per matrix, as in CSVD: a matrix with a non-finite entry gets its
// NaN result at once and takes no lane. The others are gathered kLanes at a time into a
// group stored one matrix per vector lane (batch_lanes.h) and go through the method side
// by side:
//   1. the reduction to bidiagonal form, column and row reflections on all lanes at once;
//   2. the QR phase, the sorting and the start values of U and V, matrix by matrix (their
//      control flow differs from matrix to matrix), with the single call's own functions;
//   3. the back-transformation of U and V on all lanes at once.
// Where the lanes cannot be used (no AVX2, a build with the wide arithmetic only, or more
// rows than a group holds) every matrix goes through CSVD itself.
#include <cassert>
#include <cmath>
#include <cstddef>

#include "batch_lanes.h"
#include "batch_qr.h"
#include "csvd.h"
#include "csvd_detail.h"

namespace {

void assert_batch_limits(std::ptrdiff_t count, const ComplexF *A, std::ptrdiff_t strideA, int m, int n, int nu,
                         int nv, const float *s, std::ptrdiff_t strideS, const ComplexF *U, std::ptrdiff_t strideU,
                         const ComplexF *V, std::ptrdiff_t strideV)
{
    assert(count >= 0 && "CSVDBatch: count must be non-negative");
    assert((count == 0 || (A != nullptr && s != nullptr)) && "CSVDBatch: A and s must not be null");
    assert((count <= 1 || strideA >= std::ptrdiff_t{MaxDim} * m) && "CSVDBatch: strideA must be at least 8 m");
    assert((count <= 1 || strideS >= n) && "CSVDBatch: strideS must be at least n");
    assert((nu == 0 || count <= 1 || strideU >= std::ptrdiff_t{MaxDim} * m) &&
           "CSVDBatch: strideU must be at least 8 m when nu > 0");
    assert((nv == 0 || count <= 1 || strideV >= std::ptrdiff_t{MaxDim} * n) &&
           "CSVDBatch: strideV must be at least 8 n when nv > 0");
    (void)count, (void)A, (void)strideA, (void)m, (void)n, (void)nu, (void)nv, (void)s, (void)strideS, (void)U,
        (void)strideU, (void)V, (void)strideV;
}

void decompose_one_by_one(std::ptrdiff_t count, ComplexF *A, std::ptrdiff_t strideA, int m, int n, int p, int nu,
                          int nv, float *s, std::ptrdiff_t strideS, ComplexF *U, std::ptrdiff_t strideU, ComplexF *V,
                          std::ptrdiff_t strideV)
{
    for (std::ptrdiff_t k = 0; k < count; ++k)
        CSVD(A + k * strideA, m, n, p, nu, nv, s + k * strideS, nu > 0 ? U + k * strideU : nullptr,
             nv > 0 ? V + k * strideV : nullptr);
}

}  // namespace

#if CSVD_SSE2_FAST_PATH

namespace csvd_batch {
namespace {

using namespace csvd_wide;

// Rows a group holds; taller matrices go through CSVD one by one.
constexpr int kMaxGroupRows = 64;

// The shape of the batch, the same for every matrix.
struct Shape {
    int m, n, p, nu, nv;
};

// One matrix of the caller's batch and the power of 2 the range guard scaled it by.
struct Member {
    ComplexF *A;
    float *s;
    ComplexF *U;
    ComplexF *V;
    int exponent;
};

// kLanes matrices, entry by entry. Lanes beyond `size` repeat lane 0, so that every lane
// holds a matrix the method can run on; their results are dropped.
struct Group {
    LaneComplex a[kMaxGroupRows * MaxDim];
    LaneComplex u[kMaxGroupRows * MaxDim];
    LaneComplex v[MaxDim * MaxDim];
    LaneFloat bd[MaxDim];
    LaneFloat be[MaxDim];
    double bd_phase[MaxDim][kLanes];  // |A[k][k]| and |A[k][k+1]| of the phases
    double be_phase[MaxDim][kLanes];
    float s[kLanes][MaxDim];
    Member member[kLanes];
    int size;
};

inline LaneComplex &at(LaneComplex *X, int i, int j) { return X[i * MaxDim + j]; }

// Copies the group's matrices into the lanes, columns 0..n-1 scaled as the range guard
// decided (as CSVD scales them in place).
void load_group(Group &g, const Shape &sh)
{
    for (int l = 0; l < kLanes; ++l) {
        const Member &mb = g.member[l < g.size ? l : 0];
        for (int i = 0; i < sh.m; ++i) {
            for (int j = 0; j < sh.n + sh.p; ++j) {
                ComplexF z = mb.A[i * MaxDim + j];
                if (mb.exponent != 0 && j < sh.n) z = ComplexF{std::ldexp(z.re, mb.exponent), std::ldexp(z.im, mb.exponent)};
                set_lane(at(g.a, i, j), l, z);
            }
        }
    }
}

// Writes each matrix's results back, undoing the scaling where CSVD undoes it: s and
// columns 0..n-1 of A.
void store_group(const Group &g, const Shape &sh)
{
    for (int l = 0; l < g.size; ++l) {
        const Member &mb = g.member[l];
        for (int i = 0; i < sh.m; ++i) {
            for (int j = 0; j < sh.n + sh.p; ++j) {
                ComplexF z = lane(g.a[i * MaxDim + j], l);
                if (mb.exponent != 0 && j < sh.n) z = ComplexF{std::ldexp(z.re, -mb.exponent), std::ldexp(z.im, -mb.exponent)};
                mb.A[i * MaxDim + j] = z;
            }
        }
        for (int k = 0; k < sh.n; ++k) mb.s[k] = mb.exponent != 0 ? std::ldexp(g.s[l][k], -mb.exponent) : g.s[l][k];
        for (int i = 0; sh.nu > 0 && i < sh.m; ++i)
            for (int j = 0; j < sh.nu; ++j) mb.U[i * MaxDim + j] = lane(g.u[i * MaxDim + j], l);
        for (int i = 0; sh.nv > 0 && i < sh.n; ++i)
            for (int j = 0; j < sh.n; ++j) mb.V[i * MaxDim + j] = lane(g.v[i * MaxDim + j], l);
    }
}

CSVD_AVX2 inline Active active_where_greater(__m128 x, float threshold)
{
    const __m128 mask = _mm_cmpgt_ps(x, _mm_set1_ps(threshold));
    return Active{mask, _mm_movemask_ps(mask)};
}

CSVD_AVX2 inline Active active_where_nonzero(const LaneFloat &x)
{
    const __m128 mask = _mm_cmpneq_ps(_mm_load_ps(x.v), _mm_setzero_ps());
    return Active{mask, _mm_movemask_ps(mask)};
}

CSVD_AVX2 inline void set_divisor_value(Divisor &d)
{
    d.value = _mm256_set_pd(static_cast<double>(d.wide[3]), static_cast<double>(d.wide[2]),
                            static_cast<double>(d.wide[1]), static_cast<double>(d.wide[0]));
}

// The head of a reflection, lane by lane: the new entry (z + w) * phase(a) at `head`, and
// the divisor z (z + w). Returns nothing for inactive lanes, whose divisor is 1.
CSVD_AVX2 void reflection_heads(LaneComplex &head, __m128 z, const Active &active, Divisor &d)
{
    alignas(16) float zl[kLanes];
    _mm_store_ps(zl, z);
    for (int l = 0; l < kLanes; ++l) d.wide[l] = 1;
    for_each_lane(active.bits, [&](int l) {
        const ComplexF a = lane(head, l);
        const float w = static_cast<float>(magnitude(a));
        const ComplexF q = csvd_detail::unit_phase(a, w);
        set_lane(head, l, narrow(scale(wide(zl[l]) + w, q)));
        d.wide[l] = wide(zl[l]) * (wide(zl[l]) + w);
    });
    set_divisor_value(d);
}

// The phase -conj(a)/|a| of each active lane's entry a, and |a| kept for later.
LaneComplex phases_to_real(const LaneComplex &a, const Active &active, double (&magnitudes)[kLanes])
{
    LaneComplex q{};
    for_each_lane(active.bits, [&](int l) {
        magnitudes[l] = magnitude(lane(a, l));
        set_lane(q, l, csvd_detail::phase_to_real(lane(a, l), magnitudes[l]));
    });
    return q;
}

// Householder reflection from the left on column k (rows k..m-1) of every lane, then the
// phase that makes the diagonal entry real; bd[k] receives z, or 0 where negligible.
CSVD_AVX2 void eliminate_column(Group &g, const Shape &sh, int k)
{
    const int np = sh.n + sh.p;
    __m128 z = sum_of_squares(&at(g.a, k, k), MaxDim, sh.m - k);
    const Active active = active_where_greater(z, csvd_detail::kTolSq);
    if (active.bits == 0) {
        _mm_store_ps(g.bd[k].v, _mm_setzero_ps());
        return;
    }
    z = _mm256_cvtpd_ps(_mm256_sqrt_pd(_mm256_cvtps_pd(z)));
    Divisor d;
    reflection_heads(at(g.a, k, k), z, active, d);
    if (k != np - 1)
        reflect(LaneVector{&at(g.a, k, k), MaxDim, false}, LaneTargets{&at(g.a, k, k + 1), MaxDim, 1}, sh.m - k,
                np - k - 1, d, active);
    const LaneComplex q = phases_to_real(at(g.a, k, k), active, g.bd_phase[k]);
    multiply(q, &at(g.a, k, k + 1), 1, np - k - 1, active);
    _mm_store_ps(g.bd[k].v, _mm_and_ps(z, active.mask));
}

// Householder reflection from the right on row k (columns k+1..n-1) of every lane, then the
// phase that makes the superdiagonal entry real; be[k+1] receives z, or 0 where negligible.
CSVD_AVX2 void eliminate_row(Group &g, const Shape &sh, int k)
{
    const int k1 = k + 1;
    __m128 z = sum_of_squares(&at(g.a, k, k1), 1, sh.n - k1);
    const Active active = active_where_greater(z, csvd_detail::kTolSq);
    if (active.bits == 0) {
        _mm_store_ps(g.be[k1].v, _mm_setzero_ps());
        return;
    }
    z = _mm256_cvtpd_ps(_mm256_sqrt_pd(_mm256_cvtps_pd(z)));
    Divisor d;
    reflection_heads(at(g.a, k, k1), z, active, d);
    reflect(LaneVector{&at(g.a, k, k1), 1, false}, LaneTargets{&at(g.a, k1, k1), 1, MaxDim}, sh.n - k1, sh.m - k1, d,
            active);
    const LaneComplex q = phases_to_real(at(g.a, k, k1), active, g.be_phase[k1]);
    multiply(q, &at(g.a, k1, k1), MaxDim, sh.m - k1, active);
    _mm_store_ps(g.be[k1].v, _mm_and_ps(z, active.mask));
}

CSVD_AVX2 void bidiagonalize(Group &g, const Shape &sh)
{
    _mm_store_ps(g.be[0].v, _mm_setzero_ps());
    for (int k = 0;; ++k) {
        eliminate_column(g, sh, k);
        if (k == sh.n - 1) return;
        eliminate_row(g, sh, k);
    }
}

// Start values of U (identity columns 0..nu-1) in every lane.
void set_identity_u(Group &g, const Shape &sh)
{
    for (int i = 0; i < sh.m; ++i) {
        for (int j = 0; j < sh.nu; ++j) {
            const float one = i == j ? 1.0f : 0.0f;
            for (int l = 0; l < kLanes; ++l) set_lane(at(g.u, i, j), l, ComplexF{one, 0.0f});
        }
    }
}

// The bidiagonals of the group and the start values of the QR phase: the threshold below
// which an entry is zero, and identity real factors.
void prepare_qr(Group &g, const Shape &sh, LaneBidiagonal &b)
{
    b.a = g.a;
    b.n = sh.n, b.p = sh.p, b.nu = sh.nu, b.nv = sh.nv;
    for (int l = 0; l < kLanes; ++l) {
        float bd[MaxDim], be[MaxDim], s[MaxDim], e[MaxDim];
        for (int k = 0; k < sh.n; ++k) {
            bd[k] = g.bd[k].v[l];
            be[k] = g.be[k].v[l];
        }
        b.negl[l] = csvd_detail::negligibility_threshold(bd, be, sh.n, s, e);
        for (int k = 0; k < sh.n; ++k) {
            b.s[k].v[l] = s[k];
            b.e[k].v[l] = e[k];
            b.v_negated[k][l] = false;
        }
    }
    for (int c = 0; c < sh.n; ++c) {
        for (int j = 0; j < sh.n; ++j) {
            const float one = c == j ? 1.0f : 0.0f;
            for (int l = 0; l < kLanes; ++l) b.fu[c][j].v[l] = b.fv[c][j].v[l] = one;
        }
    }
}

// The QR phase's results of one lane into its U, V and s, sorted as the single call sorts
// them (its own function, on a copy of the lane).
void sort_lane(Group &g, const Shape &sh, const LaneBidiagonal &b, int l)
{
    float *s = g.s[l];
    ComplexF extra[MaxDim * MaxDim];  // rows 0..n-1 of the extra columns
    ComplexF U[MaxDim * MaxDim], V[MaxDim * MaxDim];
    for (int i = 0; i < sh.n; ++i) {
        s[i] = b.s[i].v[l];
        for (int j = sh.n; j < sh.n + sh.p; ++j) extra[i * MaxDim + j] = lane(at(g.a, i, j), l);
        for (int c = 0; c < sh.n; ++c) {
            U[i * MaxDim + c] = ComplexF{b.fu[c][i].v[l], 0.0f};
            V[i * MaxDim + c] = ComplexF{b.fv[c][i].v[l], b.v_negated[c][l] ? -0.0f : 0.0f};
        }
    }
    csvd_detail::sort_singular_values(extra, sh.n, sh.p, sh.nu, sh.nv, s, U, V);
    for (int i = 0; i < sh.n; ++i) {
        for (int j = sh.n; j < sh.n + sh.p; ++j) set_lane(at(g.a, i, j), l, extra[i * MaxDim + j]);
        for (int j = 0; sh.nu > 0 && j < sh.n; ++j) set_lane(at(g.u, i, j), l, U[i * MaxDim + j]);
        for (int j = 0; sh.nv > 0 && j < sh.n; ++j) set_lane(at(g.v, i, j), l, V[i * MaxDim + j]);
    }
}

CSVD_AVX2 void diagonalize(Group &g, const Shape &sh)
{
    LaneBidiagonal b;
    prepare_qr(g, sh, b);
    diagonalize_bidiagonals(b, csvd_detail::kMaxQrStepsPerValue);
    for (int l = 0; l < kLanes; ++l) sort_lane(g, sh, b, l);  // padding lanes too: no lane holds garbage
}

// U <- (left reflections and phases of the reduction) * U, last reflection first.
CSVD_AVX2 void back_transform_u(Group &g, const Shape &sh)
{
    for (int k = sh.n - 1; k >= 0; --k) {
        const Active active = active_where_nonzero(g.bd[k]);
        if (active.bits == 0) continue;
        LaneComplex q{};
        Divisor d;
        for (int l = 0; l < kLanes; ++l) d.wide[l] = 1;
        for_each_lane(active.bits, [&](int l) {
            const double h = g.bd_phase[k][l];
            const ComplexF phase = csvd_detail::phase_to_real(lane(at(g.a, k, k), l), h);
            set_lane(q, l, ComplexF{phase.re, -phase.im});
            d.wide[l] = static_cast<Wide>(h) * g.bd[k].v[l];
        });
        set_divisor_value(d);
        multiply(q, &at(g.u, k, 0), 1, sh.nu, active);
        reflect(LaneVector{&at(g.a, k, k), MaxDim, false}, LaneTargets{&at(g.u, k, 0), MaxDim, 1}, sh.m - k, sh.nu, d,
                active);
    }
}

// V <- (right reflections and phases of the reduction) * V, last reflection first. The
// vector is the conjugate of row k, as in the single call.
CSVD_AVX2 void back_transform_v(Group &g, const Shape &sh)
{
    for (int k = sh.n - 2; k >= 0; --k) {
        const int k1 = k + 1;
        const Active active = active_where_nonzero(g.be[k1]);
        if (active.bits == 0) continue;
        LaneComplex q{};
        Divisor d;
        for (int l = 0; l < kLanes; ++l) d.wide[l] = 1;
        for_each_lane(active.bits, [&](int l) {
            const double h = g.be_phase[k1][l];
            set_lane(q, l, csvd_detail::phase_to_real(lane(at(g.a, k, k1), l), h));
            d.wide[l] = static_cast<Wide>(h) * g.be[k1].v[l];
        });
        set_divisor_value(d);
        multiply(q, &at(g.v, k1, 0), 1, sh.nv, active);
        reflect(LaneVector{&at(g.a, k, k1), 1, true}, LaneTargets{&at(g.v, k1, 0), MaxDim, 1}, sh.n - k1, sh.nv, d,
                active);
    }
}

CSVD_AVX2 void decompose_group(Group &g, const Shape &sh)
{
    load_group(g, sh);
    bidiagonalize(g, sh);
    if (sh.nu > 0) set_identity_u(g, sh);
    diagonalize(g, sh);
    if (sh.nu > 0) back_transform_u(g, sh);
    if (sh.nv > 0 && sh.n > 1) back_transform_v(g, sh);
    store_group(g, sh);
}

void decompose_in_groups(std::ptrdiff_t count, ComplexF *A, std::ptrdiff_t strideA, const Shape &sh, float *s,
                         std::ptrdiff_t strideS, ComplexF *U, std::ptrdiff_t strideU, ComplexF *V,
                         std::ptrdiff_t strideV)
{
    Group g;
    g.size = 0;
    for (std::ptrdiff_t k = 0; k < count; ++k) {
        Member mb{A + k * strideA, s + k * strideS, sh.nu > 0 ? U + k * strideU : nullptr,
                  sh.nv > 0 ? V + k * strideV : nullptr, 0};
        float amax = 0.0f;
        if (!csvd_detail::finite_and_largest(mb.A, sh.m, sh.n, amax)) {
            csvd_detail::fill_not_a_number(sh.m, sh.n, sh.nu, sh.nv, mb.s, mb.U, mb.V);
            continue;
        }
        mb.exponent = csvd_detail::scaling_exponent(amax, sh.m);
        g.member[g.size++] = mb;
        if (g.size == kLanes) {
            decompose_group(g, sh);
            g.size = 0;
        }
    }
    if (g.size > 0) decompose_group(g, sh);
}

}  // namespace
}  // namespace csvd_batch

#endif  // CSVD_SSE2_FAST_PATH

extern "C" void CSVDBatch(std::ptrdiff_t count, ComplexF *A, std::ptrdiff_t strideA, int m, int n, int p, int nu,
                          int nv, float *s, std::ptrdiff_t strideS, ComplexF *U, std::ptrdiff_t strideU, ComplexF *V,
                          std::ptrdiff_t strideV)
{
    assert_batch_limits(count, A, strideA, m, n, nu, nv, s, strideS, U, strideU, V, strideV);
#if CSVD_SSE2_FAST_PATH
    if (m <= csvd_batch::kMaxGroupRows && csvd_fast::avx2::available()) {
        csvd_batch::decompose_in_groups(count, A, strideA, csvd_batch::Shape{m, n, p, nu, nv}, s, strideS, U, strideU,
                                        V, strideV);
        return;
    }
#endif
    decompose_one_by_one(count, A, strideA, m, n, p, nu, nv, s, strideS, U, strideU, V, strideV);
}
