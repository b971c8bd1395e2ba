// SPDX-License-Identifier: MIT
// lane_qr_phase.h - the QR phase on a group of bidiagonals, one per lane. Internal to batch.cpp.
//
// Each lane runs the single call's sequence exactly: for k from n-1 down, split test,
// cancellation when a diagonal entry is negligible, convergence, or an implicit-shift QR
// step on the block l..k. Lanes differ in their blocks, step counts and deflations, so the
// decisions are taken lane by lane, and the work that dominates, the bulge chase with its
// rotations of V, U and the extra rows, runs on all lanes that are stepping at once: at
// chase position i a lane takes part when l < i <= k of its own block, the others keep
// their values.
#ifndef CSVD_BATCH_LANE_QR_PHASE_H
#define CSVD_BATCH_LANE_QR_PHASE_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "arithmetic/lanes.h"
#include "method/method.h"

#if CSVD_SSE2_FAST_PATH

namespace csvd_batch {
namespace {

// What the QR phase of a group works on: the bidiagonals, the transposed real factors of U
// and V (as in the single call, fu[c][j] = Re U[j][c]) and the extra columns of A.
struct LaneBidiagonal {
    LaneFloat s[MaxDim];
    LaneFloat e[MaxDim];
    LaneFloat fu[MaxDim][MaxDim];
    LaneFloat fv[MaxDim][MaxDim];
    bool v_negated[MaxDim][kLanes];
    float negl[kLanes];
    LaneComplex *a;  // the group's A, row length MaxDim
    int n, p, nu, nv;
};

// a*b + c*d (kSum) or a*b - c*d, rounded once (fast_path.h's product_sum and
// product_difference), with b and d given in double (the floats, exactly).
template <bool kSum>
CSVD_AVX2 inline __m128 products(__m128 a, __m256d b, __m128 c, __m256d d)
{
    const __m256d ab = _mm256_mul_pd(widen(a), b);
    const __m256d cd = _mm256_mul_pd(widen(c), d);
    const __m256d t = kSum ? _mm256_add_pd(ab, cd) : _mm256_sub_pd(ab, cd);
    __m128i same = _mm_set1_epi32(-1);
    __m128 f = csvd_fast::avx2::round_result(t, same);
    if (_mm_movemask_ps(_mm_castsi128_ps(same)) != 0xF) {
        alignas(16) float r[kLanes], x[kLanes], z[kLanes], y[kLanes], w[kLanes];
        _mm_store_ps(r, f), _mm_store_ps(x, a), _mm_store_ps(z, c);
        _mm_store_ps(y, _mm256_cvtpd_ps(b)), _mm_store_ps(w, _mm256_cvtpd_ps(d));  // floats, exactly
        for (int l = 0; l < kLanes; ++l)
            r[l] = kSum ? csvd_fast::product_sum(x[l], y[l], z[l], w[l])
                        : csvd_fast::product_difference(x[l], y[l], z[l], w[l]);
        f = _mm_load_ps(r);
    }
    return f;
}

CSVD_AVX2 inline __m128 product_sum(__m128 a, __m128 b, __m128 c, __m128 d)
{
    return products<true>(a, widen(b), c, widen(d));
}

CSVD_AVX2 inline __m128 product_difference(__m128 a, __m128 b, __m128 c, __m128 d)
{
    return products<false>(a, widen(b), c, widen(d));
}

// sqrt(h*h + f*f), rounded once (fast_path.h's rotation_length).
CSVD_AVX2 inline __m128 rotation_length(__m128 h, __m128 f)
{
    const __m256d r =
        _mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(widen(h), widen(h)), _mm256_mul_pd(widen(f), widen(f))));
    __m128i same = _mm_set1_epi32(-1);
    __m128 w = csvd_fast::avx2::round_result(r, same);
    if (_mm_movemask_ps(_mm_castsi128_ps(same)) != 0xF) {
        alignas(16) float out[kLanes], x[kLanes], y[kLanes];
        _mm_store_ps(out, w), _mm_store_ps(x, h), _mm_store_ps(y, f);
        for (int l = 0; l < kLanes; ++l) out[l] = csvd_fast::rotation_length(x[l], y[l]);
        w = _mm_load_ps(out);
    }
    return w;
}

// (cs, sn) = (f, h) / w, the identity rotation where w = 0.
CSVD_AVX2 inline void rotation_of(__m128 f, __m128 h, __m128 w, __m128 &cs, __m128 &sn)
{
    const __m128 zero = _mm_cmpeq_ps(w, _mm_setzero_ps());
    cs = _mm_blendv_ps(_mm_div_ps(f, w), _mm_set1_ps(1.0f), zero);
    sn = _mm_blendv_ps(_mm_div_ps(h, w), _mm_setzero_ps(), zero);
}

CSVD_AVX2 inline __m128 select(__m128 mask, __m128 x, __m128 old) { return _mm_blendv_ps(old, x, mask); }

CSVD_AVX2 inline void store_where(LaneFloat &x, __m128 f, __m128 mask)
{
    _mm_store_ps(x.v, _mm_blendv_ps(_mm_load_ps(x.v), f, mask));
}

// Columns x, y (elements 0..n-1) of a real factor <- [x y] * [cs -sn; sn cs], masked: the
// single call's formulas x cs + y sn and y cs - x sn. kAll: every lane is in its block, and
// the stores need no blending.
template <bool kAll>
CSVD_AVX2 inline void rotate_columns_of(LaneFloat *x, LaneFloat *y, int n, __m128 cs, __m128 sn, __m128 mask)
{
    const __m256d c = widen(cs);
    const __m256d s = widen(sn);
    for (int j = 0; j < n; ++j) {
        const __m128 a = _mm_load_ps(x[j].v);
        const __m128 b = _mm_load_ps(y[j].v);
        const __m256d aw = widen(a), bw = widen(b);
        __m128i same = _mm_set1_epi32(-1);  // one test, one branch for both new elements
        __m128 first = csvd_fast::avx2::round_result(_mm256_add_pd(_mm256_mul_pd(aw, c), _mm256_mul_pd(bw, s)), same);
        __m128 second = csvd_fast::avx2::round_result(_mm256_sub_pd(_mm256_mul_pd(bw, c), _mm256_mul_pd(aw, s)), same);
        if (_mm_movemask_ps(_mm_castsi128_ps(same)) != 0xF) {
            first = products<true>(a, c, b, s);
            second = products<false>(b, c, a, s);
        }
        _mm_store_ps(x[j].v, kAll ? first : _mm_blendv_ps(a, first, mask));
        _mm_store_ps(y[j].v, kAll ? second : _mm_blendv_ps(b, second, mask));
    }
}

CSVD_AVX2 inline void rotate_columns(LaneFloat *x, LaneFloat *y, int n, __m128 cs, __m128 sn, __m128 mask)
{
    if (_mm_movemask_ps(mask) == 0xF)
        rotate_columns_of<true>(x, y, n, cs, sn, mask);
    else
        rotate_columns_of<false>(x, y, n, cs, sn, mask);
}

// Rows r1, r2 of the extra columns <- [cs sn; -sn cs] * [r1; r2], masked.
CSVD_AVX2 inline void rotate_extra_rows(const LaneBidiagonal &b, int r1, int r2, __m128 cs, __m128 sn, __m128 mask)
{
    for (int j = b.n; j < b.n + b.p; ++j) {
        LaneComplex &q = b.a[r1 * MaxDim + j];
        LaneComplex &r = b.a[r2 * MaxDim + j];
        const __m128 qre = _mm_load_ps(q.re.v), qim = _mm_load_ps(q.im.v);
        const __m128 rre = _mm_load_ps(r.re.v), rim = _mm_load_ps(r.im.v);
        store_where(q.re, product_sum(qre, cs, rre, sn), mask);
        store_where(q.im, product_sum(qim, cs, rim, sn), mask);
        store_where(r.re, product_difference(rre, cs, qre, sn), mask);
        store_where(r.im, product_difference(rim, cs, qim, sn), mask);
    }
}

CSVD_AVX2 inline void apply_left_rotation(LaneBidiagonal &b, int r1, int r2, __m128 cs, __m128 sn, __m128 mask)
{
    if (b.nu > 0) rotate_columns(b.fu[r1], b.fu[r2], b.n, cs, sn, mask);
    if (b.p != 0) rotate_extra_rows(b, r1, r2, cs, sn, mask);
}

// One lane's block of the current QR step, and the state its chase starts from.
struct StepStart {
    int l, k;
    float x, f;
};

// The shift of the step on block l..k of lane `lane` (w = s[k]) and the start of the chase.
inline StepStart start_step(const LaneBidiagonal &b, int lane, int l, int k)
{
    const float w = b.s[k].v[lane];
    const float x = b.s[l].v[lane];
    const float y = b.s[k - 1].v[lane];
    float g = b.e[k - 1].v[lane];
    const float h = b.e[k].v[lane];
    float f = csvd_fast::shift_ratio(y, w, g, h);
    g = csvd_fast::rotation_length(f, 1.0f);  // sqrt(f*f + 1*1): the same formula
    if (f < 0.0f) g = -g;
    f = csvd_fast::chase_start(x, w, y, f, g, h);
    return StepStart{l, k, x, f};
}

// One implicit-shift QR step for every lane in `stepping` (bit set), each on its own block:
// the bulge chased down by alternating right and left rotations. The chase keeps its state
// per lane; at position i a lane takes part when top < i <= bottom of its block.
struct Chase {
    __m128i tops, bottoms;
    __m128 x, f, cs, sn;
    int first, last;  // the positions any lane takes part in

    CSVD_AVX2 void begin(int stepping, const StepStart (&start)[kLanes])
    {
        alignas(16) float x0[kLanes] = {}, f0[kLanes] = {};
        alignas(16) std::int32_t top[kLanes] = {MaxDim, MaxDim, MaxDim, MaxDim};  // empty for
        alignas(16) std::int32_t bottom[kLanes] = {0, 0, 0, 0};                    // idle lanes
        first = MaxDim, last = 0;
        for_each_lane(stepping, [&](int l) {
            x0[l] = start[l].x;
            f0[l] = start[l].f;
            top[l] = start[l].l;
            bottom[l] = start[l].k;
            if (start[l].l + 1 < first) first = start[l].l + 1;
            if (start[l].k > last) last = start[l].k;
        });
        tops = _mm_load_si128(reinterpret_cast<const __m128i *>(top));
        bottoms = _mm_load_si128(reinterpret_cast<const __m128i *>(bottom));
        x = _mm_load_ps(x0);
        f = _mm_load_ps(f0);
        cs = _mm_set1_ps(1.0f);
        sn = _mm_set1_ps(1.0f);
    }

    bool covers(int i) const { return first <= i && i <= last; }

    // Chase position i: the rotation from the right on columns i-1, i, then from the left
    // on rows i-1, i.
    CSVD_AVX2 void advance(LaneBidiagonal &b, int i)
    {
        const __m128i position = _mm_set1_epi32(i);
        const __m128 mask = _mm_castsi128_ps(
            _mm_andnot_si128(_mm_cmpgt_epi32(position, bottoms), _mm_cmpgt_epi32(position, tops)));

        __m128 g = _mm_load_ps(b.e[i].v);
        __m128 y = _mm_load_ps(b.s[i].v);
        __m128 h = _mm_mul_ps(sn, g);  // single products: the float product is the rounded wide one
        g = _mm_mul_ps(cs, g);

        __m128 w = rotation_length(h, f);  // from the right
        store_where(b.e[i - 1], w, mask);
        __m128 c, s;
        rotation_of(f, h, w, c, s);
        cs = select(mask, c, cs);
        sn = select(mask, s, sn);
        f = select(mask, product_sum(x, cs, g, sn), f);
        g = product_difference(g, cs, x, sn);
        h = _mm_mul_ps(y, sn);
        y = _mm_mul_ps(y, cs);
        if (b.nv > 0) rotate_columns(b.fv[i - 1], b.fv[i], b.n, cs, sn, mask);

        w = rotation_length(h, f);  // from the left
        store_where(b.s[i - 1], w, mask);
        rotation_of(f, h, w, c, s);
        cs = select(mask, c, cs);
        sn = select(mask, s, sn);
        f = select(mask, product_sum(cs, g, sn, y), f);
        x = select(mask, product_difference(cs, y, sn, g), x);
        apply_left_rotation(b, i - 1, i, cs, sn, mask);
    }

    CSVD_AVX2 void end(LaneBidiagonal &b, int stepping, const StepStart (&start)[kLanes]) const
    {
        alignas(16) float xs[kLanes], fs[kLanes];
        _mm_store_ps(xs, x);
        _mm_store_ps(fs, f);
        for_each_lane(stepping, [&](int l) {
            b.e[start[l].l].v[l] = 0.0f;
            b.e[start[l].k].v[l] = fs[l];
            b.s[start[l].k].v[l] = xs[l];
        });
    }
};

// Scalar rotations of one lane, for the rare cancellation.
inline void rotate_lane_columns(LaneFloat *x, LaneFloat *y, int n, int lane, float cs, float sn)
{
    for (int j = 0; j < n; ++j) {
        const float a = x[j].v[lane];
        const float c = y[j].v[lane];
        x[j].v[lane] = csvd_fast::product_sum(a, cs, c, sn);
        y[j].v[lane] = csvd_fast::product_difference(c, cs, a, sn);
    }
}

inline void apply_lane_left_rotation(LaneBidiagonal &b, int ln, int r1, int r2, float cs, float sn)
{
    if (b.nu > 0) rotate_lane_columns(b.fu[r1], b.fu[r2], b.n, ln, cs, sn);
    for (int j = b.n; j < b.n + b.p; ++j) {
        LaneComplex &q = b.a[r1 * MaxDim + j];
        LaneComplex &r = b.a[r2 * MaxDim + j];
        const ComplexF qv = lane(q, ln);
        const ComplexF rv = lane(r, ln);
        set_lane(q, ln,
                 ComplexF{csvd_fast::product_sum(qv.re, cs, rv.re, sn), csvd_fast::product_sum(qv.im, cs, rv.im, sn)});
        set_lane(r, ln,
                 ComplexF{csvd_fast::product_difference(rv.re, cs, qv.re, sn),
                          csvd_fast::product_difference(rv.im, cs, qv.im, sn)});
    }
}

// Split test of one lane: the top l of the unreduced block ending at k; cancel when
// s[l-1] is negligible while e[l] is not.
inline int find_block_top(const LaneBidiagonal &b, int lane, int k, bool &cancel)
{
    const float negl = b.negl[lane];
    for (int l = k;; --l) {
        if (negl >= std::fabs(b.e[l].v[lane])) {
            cancel = false;
            return l;
        }
        if (negl >= std::fabs(b.s[l - 1].v[lane])) {
            cancel = true;
            return l;
        }
    }
}

// s[l-1] of one lane is negligible: left rotations chase e[l] out of the block.
inline void cancel_superdiagonal(LaneBidiagonal &b, int lane, int l, int k)
{
    float cs = 0.0f;
    float sn = 1.0f;
    for (int i = l; i <= k; ++i) {
        float &ei = b.e[i].v[lane];
        const float f = static_cast<float>(wide(sn) * ei);
        ei = static_cast<float>(wide(cs) * ei);
        if (b.negl[lane] >= std::fabs(f)) return;
        const float h = b.s[i].v[lane];
        const float w = static_cast<float>(root(wide(f) * f + wide(h) * h));
        b.s[i].v[lane] = w;
        cs = static_cast<float>(wide(h) / w);
        sn = static_cast<float>(-wide(f) / w);
        apply_lane_left_rotation(b, lane, l - 1, i, cs, sn);
    }
}

// A converged entry that came out negative moves its sign into V.
inline void make_non_negative(LaneBidiagonal &b, int lane, int k, float w)
{
    if (w >= 0.0f) return;
    b.s[k].v[lane] = -w;
    if (b.nv == 0) return;
    for (int j = 0; j < b.n; ++j) b.fv[k][j].v[lane] = -b.fv[k][j].v[lane];
    b.v_negated[k][lane] = true;
}

// Where one lane stands in the QR phase.
struct LaneProgress {
    int k;      // the value being converged, -1 when the lane is done
    int steps;  // QR steps taken on it
};

// Advances one lane through splits, cancellations and convergences until it needs a QR
// step (returned in `start`, true) or is done (false).
inline bool advance_lane(LaneBidiagonal &b, int lane, LaneProgress &pr, int max_steps, StepStart &start)
{
    while (pr.k >= 0) {
        bool cancel = false;
        const int l = find_block_top(b, lane, pr.k, cancel);
        if (cancel) cancel_superdiagonal(b, lane, l, pr.k);
        const float w = b.s[pr.k].v[lane];
        if (l == pr.k) {
            make_non_negative(b, lane, pr.k, w);
            --pr.k;
            pr.steps = 0;
            continue;
        }
        if (pr.steps == max_steps) {
            for (int i = 0; i <= pr.k; ++i) b.s[i].v[lane] = std::numeric_limits<float>::quiet_NaN();
            pr.k = -1;
            return false;
        }
        ++pr.steps;
        start = start_step(b, lane, l, pr.k);
        return true;
    }
    return false;
}

// The lanes of one group that need a QR step now, and where their steps start.
struct Round {
    LaneProgress progress[kLanes];
    StepStart start[kLanes];
    int stepping;

    explicit Round(int n)
    {
        for (LaneProgress &pr : progress) pr = LaneProgress{n - 1, 0};
    }

    // Advances every lane to its next QR step; false when every lane is done.
    bool next(LaneBidiagonal &b, int max_steps)
    {
        stepping = 0;
        for (int l = 0; l < kLanes; ++l)
            if (advance_lane(b, l, progress[l], max_steps, start[l])) stepping |= 1 << l;
        return stepping != 0;
    }
};

// Drives every lane's bidiagonal to diagonal form, s[k] >= 0, as diagonalize_bidiagonal
// does for one matrix (NaN for the values of a lane that does not converge).
CSVD_AVX2 void diagonalize_bidiagonals(LaneBidiagonal &b, int max_steps)
{
    Round round(b.n);
    while (round.next(b, max_steps)) {
        Chase chase;
        chase.begin(round.stepping, round.start);
        for (int i = chase.first; i <= chase.last; ++i) chase.advance(b, i);
        chase.end(b, round.stepping, round.start);
    }
}

// The same for two groups at once: the chases of both advance position by position in one
// loop, so that the processor overlaps two dependency chains instead of waiting on one.
CSVD_AVX2 void diagonalize_bidiagonals(LaneBidiagonal &b1, LaneBidiagonal &b2, int max_steps)
{
    Round round1(b1.n), round2(b2.n);
    bool more1 = round1.next(b1, max_steps);
    bool more2 = round2.next(b2, max_steps);
    while (more1 || more2) {
        Chase chase1, chase2;
        chase1.begin(more1 ? round1.stepping : 0, round1.start);
        chase2.begin(more2 ? round2.stepping : 0, round2.start);
        const int first = std::min(chase1.first, chase2.first);
        const int last = std::max(chase1.last, chase2.last);
        for (int i = first; i <= last; ++i) {
            if (chase1.covers(i)) chase1.advance(b1, i);
            if (chase2.covers(i)) chase2.advance(b2, i);
        }
        if (more1) {
            chase1.end(b1, round1.stepping, round1.start);
            more1 = round1.next(b1, max_steps);
        }
        if (more2) {
            chase2.end(b2, round2.stepping, round2.start);
            more2 = round2.next(b2, max_steps);
        }
    }
}

}  // namespace
}  // namespace csvd_batch

#endif  // CSVD_SSE2_FAST_PATH

#endif  // CSVD_BATCH_LANE_QR_PHASE_H
