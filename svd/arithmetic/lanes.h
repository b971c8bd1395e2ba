// SPDX-License-Identifier: MIT
// lanes.h - one matrix per vector lane: the storage of a group of matrices that the
// batch decomposes side by side, and the formulas of the method on all lanes at once.
// Internal to the batch.
//
// A group holds kLanes matrices element by element: the (i, j) entries of all of them lie
// next to each other (the matrix index varies fastest), so a formula of the method becomes
// one vector instruction over the group, in double precision with the rounding test of
// fast_path.h per lane. A lane whose rounding is uncertain is recomputed in the wide
// arithmetic for that element alone; the other lanes go on. Lanes may also be inactive for
// a step (a negligible column or row of that matrix): the step then leaves them untouched.
// Every lane therefore receives exactly the operations, in the same order, that the single
// call applies to its matrix, and the same bits.
#ifndef CSVD_ARITHMETIC_LANES_H
#define CSVD_ARITHMETIC_LANES_H

#include <cstddef>

#include "csvd.h"
#include "arithmetic/fast_path.h"
#include "arithmetic/wide_arithmetic.h"
#include "method/method.h"

#if CSVD_SSE2_FAST_PATH

namespace csvd_batch {
namespace {

using namespace csvd_wide;

constexpr int kLanes = 4;  // doubles per AVX2 register

// One float per matrix of the group.
struct alignas(16) LaneFloat {
    float v[kLanes];
};

// One complex entry per matrix of the group.
struct LaneComplex {
    LaneFloat re, im;
};

inline ComplexF lane(const LaneComplex &z, int l) { return ComplexF{z.re.v[l], z.im.v[l]}; }

inline void set_lane(LaneComplex &z, int l, ComplexF c)
{
    z.re.v[l] = c.re;
    z.im.v[l] = c.im;
}

// Lanes l with bit l set in `lanes`, lowest first; no lane (the usual case where the mask
// is of uncertain lanes) costs one test.
template <class F>
inline void for_each_lane(int lanes, F f)
{
    for (; lanes != 0; lanes &= lanes - 1) f(__builtin_ctz(static_cast<unsigned>(lanes)));
}

// Replaces the lanes `redo` of the float pair (re, im) by f(l), the wide result.
template <class F>
CSVD_AVX2 inline void patch_lanes(__m128 &re, __m128 &im, int redo, F f)
{
    alignas(16) float r[kLanes];
    alignas(16) float i[kLanes];
    _mm_store_ps(r, re);
    _mm_store_ps(i, im);
    for_each_lane(redo, [&](int l) {
        const ComplexF c = f(l);
        r[l] = c.re;
        i[l] = c.im;
    });
    re = _mm_load_ps(r);
    im = _mm_load_ps(i);
}

// Lanes taking part in a step: a float mask (all ones or all zeros per lane) and its bits.
struct Active {
    __m128 mask;
    int bits;
};

CSVD_AVX2 inline __m256d load(const LaneFloat &x) { return _mm256_cvtps_pd(_mm_load_ps(x.v)); }

// Stores f in the active lanes and keeps the others.
CSVD_AVX2 inline void store(LaneFloat &x, __m128 f, const Active &active)
{
    _mm_store_ps(x.v, _mm_blendv_ps(_mm_load_ps(x.v), f, active.mask));
}

// Lanes where x > threshold, and where x != 0.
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

// Active lanes whose rounding was uncertain.
CSVD_AVX2 inline int uncertain(__m128i same, const Active &active)
{
    return _mm_movemask_ps(_mm_andnot_ps(_mm_castsi128_ps(same), active.mask));
}

CSVD_AVX2 inline __m256d negate(__m256d x) { return _mm256_xor_pd(x, _mm256_set1_pd(-0.0)); }

// The vector v of a reflection: v(t) = base[t * stride], conjugated when `conjugate`.
struct LaneVector {
    const LaneComplex *base;
    std::ptrdiff_t stride;
    bool conjugate;
    ComplexF at(int t, int l) const
    {
        const ComplexF a = lane(base[t * stride], l);
        return conjugate ? ComplexF{a.re, -a.im} : a;
    }
};

// The targets of a reflection: x(r, t) = base[t * t_stride + r * r_stride].
struct LaneTargets {
    LaneComplex *base;
    std::ptrdiff_t t_stride;
    std::ptrdiff_t r_stride;
    LaneComplex &at(int r, int t) const { return base[t * t_stride + r * r_stride]; }
};

// The kernels below walk v and the targets along t with pointers and strides held in locals:
// read through the descriptors, every store to a target could have changed their fields, and
// the compiler would load them and multiply again at every step.
struct Walk {
    const LaneComplex *a;  // v(t)
    LaneComplex *e;        // x(r0, t); x(r0 + r, t) is e[r * r_stride]
    std::ptrdiff_t v_stride, t_stride, r_stride;

    Walk(const LaneVector &v, const LaneTargets &x, int r0)
        : a(v.base), e(&x.at(r0, 0)), v_stride(v.stride), t_stride(x.t_stride), r_stride(x.r_stride)
    {
    }
    LaneComplex &target(int r) const { return e[r * r_stride]; }
    void next()
    {
        a += v_stride;
        e += t_stride;
    }
};

// The divisor of a reflection per lane: the wide value the formulas divide by, and its
// rounding to double, which the vector quotient uses.
struct Divisor {
    Wide wide[kLanes];
    __m256d value;
};

// The vector value from the wide ones.
CSVD_AVX2 inline void set_divisor_value(Divisor &d)
{
    d.value = _mm256_set_pd(static_cast<double>(d.wide[3]), static_cast<double>(d.wide[2]),
                            static_cast<double>(d.wide[1]), static_cast<double>(d.wide[0]));
}

// sum over i of |x(i)|^2, x(i) = base[i * stride], accumulated in float as the single call
// does: z = float(z + (re*re + im*im)), a formula x + (p1 + p2) of exact products.
CSVD_AVX2 inline __m128 sum_of_squares(const LaneComplex *base, std::ptrdiff_t stride, int len)
{
    const Active all{_mm_castsi128_ps(_mm_set1_epi32(-1)), (1 << kLanes) - 1};
    __m128 z = _mm_setzero_ps();
    for (int i = 0; i < len; ++i) {
        const LaneComplex &x = base[i * stride];
        const __m256d re = load(x.re);
        const __m256d im = load(x.im);
        const __m256d t = _mm256_add_pd(_mm256_mul_pd(re, re), _mm256_mul_pd(im, im));
        __m128i same = _mm_set1_epi32(-1);
        __m128 next = csvd_fast::avx2::round(t, _mm256_add_pd(_mm256_cvtps_pd(z), t), same);
        if (const int redo = uncertain(same, all)) {
            alignas(16) float f[kLanes];
            alignas(16) float previous[kLanes];
            _mm_store_ps(f, next);
            _mm_store_ps(previous, z);
            for_each_lane(redo, [&](int l) {
                f[l] = static_cast<float>(wide(previous[l]) + squared_magnitude(lane(x, l)));
            });
            next = _mm_load_ps(f);
        }
        z = next;
    }
    return z;
}

// Projections q_r = sum over t of conj(v_t) x_r[t] for the targets r0..r0+kCount-1, each
// rounded to float after every term (x + (p1 +- p2) per part). Lanes whose rounding was
// uncertain anywhere are recomputed in the wide arithmetic, the whole projection of the block.
template <int kCount, bool kConjugate>
CSVD_AVX2 void project(const LaneVector &v, const LaneTargets &x, int len, int r0, const Active &active,
                       LaneComplex *q)
{
    __m256d re[kCount], im[kCount];
    for (int r = 0; r < kCount; ++r) re[r] = im[r] = _mm256_setzero_pd();
    __m128i same = _mm_set1_epi32(-1);
    Walk w(v, x, r0);
    for (int t = 0; t < len; ++t, w.next()) {
        const __m256d are = load(w.a->re);
        const __m256d aim = kConjugate ? negate(load(w.a->im)) : load(w.a->im);
        for (int r = 0; r < kCount; ++r) {
            const LaneComplex &b = w.target(r);
            const __m256d bre = load(b.re);
            const __m256d bim = load(b.im);
            const __m256d tre = _mm256_add_pd(_mm256_mul_pd(are, bre), _mm256_mul_pd(aim, bim));
            const __m256d tim = _mm256_sub_pd(_mm256_mul_pd(are, bim), _mm256_mul_pd(aim, bre));
            re[r] = _mm256_cvtps_pd(csvd_fast::avx2::round(tre, _mm256_add_pd(re[r], tre), same));
            im[r] = _mm256_cvtps_pd(csvd_fast::avx2::round(tim, _mm256_add_pd(im[r], tim), same));
        }
    }
    for (int r = 0; r < kCount; ++r) {
        _mm_store_ps(q[r].re.v, _mm256_cvtpd_ps(re[r]));
        _mm_store_ps(q[r].im.v, _mm256_cvtpd_ps(im[r]));
    }
    for_each_lane(uncertain(same, active), [&](int l) {
        for (int r = 0; r < kCount; ++r) {
            ComplexF sum{0.0f, 0.0f};
            for (int t = 0; t < len; ++t) sum = narrow(add(sum, conj_mul(v.at(t, l), lane(x.at(r0 + r, t), l))));
            set_lane(q[r], l, sum);
        }
    });
}

// q_r /= divisor for each target of the block (a single quotient per part).
CSVD_AVX2 inline void divide(LaneComplex *q, int count, const Divisor &d, const Active &active)
{
    for (int r = 0; r < count; ++r) {
        const __m256d tre = _mm256_div_pd(load(q[r].re), d.value);
        const __m256d tim = _mm256_div_pd(load(q[r].im), d.value);
        __m128i same = _mm_set1_epi32(-1);
        __m128 fre = csvd_fast::avx2::round_result(tre, same);
        __m128 fim = csvd_fast::avx2::round_result(tim, same);
        if (const int redo = uncertain(same, active))
            patch_lanes(fre, fim, redo, [&](int l) { return narrow(csvd_wide::divide(lane(q[r], l), d.wide[l])); });
        _mm_store_ps(q[r].re.v, fre);
        _mm_store_ps(q[r].im.v, fim);
    }
}

CSVD_AVX2 inline __m256d widen(__m128 x) { return _mm256_cvtps_pd(x); }

// -conj(a) / h in every lane for h > 0 given in double: a single quotient per part, the
// same float through any wider format once the test has passed (fast_path.h's quotient).
CSVD_AVX2 inline LaneComplex quotients_to_real(const LaneComplex &a, const double (&h)[kLanes], const Active &active)
{
    const __m256d d = _mm256_load_pd(h);
    const __m256d tre = _mm256_div_pd(negate(load(a.re)), d);
    const __m256d tim = _mm256_div_pd(load(a.im), d);
    __m128i same = _mm_set1_epi32(-1);
    __m128 fre = csvd_fast::avx2::round_result(tre, same);
    __m128 fim = csvd_fast::avx2::round_result(tim, same);
    if (const int redo = uncertain(same, active))
        patch_lanes(fre, fim, redo, [&](int l) { return csvd_detail::phase_to_real(lane(a, l), h[l]); });
    LaneComplex q;
    _mm_store_ps(q.re.v, fre);
    _mm_store_ps(q.im.v, fim);
    return q;
}

// x_j <- q x_j for x_j = base[j * stride], j < count: a complex product (p1 -+ p2 per part).
CSVD_AVX2 inline void multiply(const LaneComplex &q, LaneComplex *base, std::ptrdiff_t stride, int count,
                               const Active &active)
{
    const __m256d qre = load(q.re);
    const __m256d qim = load(q.im);
    for (int j = 0; j < count; ++j) {
        LaneComplex &e = base[j * stride];
        const __m256d ere = load(e.re);
        const __m256d eim = load(e.im);
        const __m256d tre = _mm256_sub_pd(_mm256_mul_pd(qre, ere), _mm256_mul_pd(qim, eim));
        const __m256d tim = _mm256_add_pd(_mm256_mul_pd(qre, eim), _mm256_mul_pd(qim, ere));
        __m128i same = _mm_set1_epi32(-1);
        __m128 fre = csvd_fast::avx2::round_result(tre, same);
        __m128 fim = csvd_fast::avx2::round_result(tim, same);
        if (const int redo = uncertain(same, active))
            patch_lanes(fre, fim, redo, [&](int l) { return narrow(mul(lane(q, l), lane(e, l))); });
        store(e.re, fre, active);
        store(e.im, fim, active);
    }
}

// Stores f in every lane, or only in the active ones.
template <bool kMasked>
CSVD_AVX2 inline void store_lanes(LaneFloat &x, __m128 f, const Active &active)
{
    if (kMasked)
        store(x, f, active);
    else
        _mm_store_ps(x.v, f);
}

// x_r[t] -= q_r v_t for the targets r0..r0+kCount-1 (x - (p1 -+ p2) per part). The
// rounding test is folded over the block's targets at each t, with one branch: a lane that
// was uncertain for any of them gets the wide formula for all of them (where the test had
// passed, that is the same float).
template <int kCount, bool kConjugate, bool kMasked>
CSVD_AVX2 void update(const LaneVector &v, const LaneTargets &x, int len, int r0, const Active &active,
                      const LaneComplex *q)
{
    __m256d qre[kCount], qim[kCount];
    for (int r = 0; r < kCount; ++r) {
        qre[r] = load(q[r].re);
        qim[r] = load(q[r].im);
    }
    Walk w(v, x, r0);
    for (int t = 0; t < len; ++t, w.next()) {
        const __m256d are = load(w.a->re);
        const __m256d aim = kConjugate ? negate(load(w.a->im)) : load(w.a->im);
        __m128 fre[kCount], fim[kCount];
        __m128i same = _mm_set1_epi32(-1);
        for (int r = 0; r < kCount; ++r) {
            const LaneComplex &e = w.target(r);
            const __m256d tre = _mm256_sub_pd(_mm256_mul_pd(qre[r], are), _mm256_mul_pd(qim[r], aim));
            const __m256d tim = _mm256_add_pd(_mm256_mul_pd(qre[r], aim), _mm256_mul_pd(qim[r], are));
            fre[r] = csvd_fast::avx2::round(tre, _mm256_sub_pd(load(e.re), tre), same);
            fim[r] = csvd_fast::avx2::round(tim, _mm256_sub_pd(load(e.im), tim), same);
        }
        if (const int redo = uncertain(same, active))
            for (int r = 0; r < kCount; ++r) {
                const LaneComplex &e = w.target(r);
                patch_lanes(fre[r], fim[r], redo,
                            [&](int l) { return narrow(sub(lane(e, l), mul(lane(q[r], l), v.at(t, l)))); });
            }
        for (int r = 0; r < kCount; ++r) {
            LaneComplex &e = w.target(r);
            store_lanes<kMasked>(e.re, fre[r], active);
            store_lanes<kMasked>(e.im, fim[r], active);
        }
    }
}

template <int kCount, bool kConjugate, bool kMasked>
CSVD_AVX2 void reflect_block(const LaneVector &v, const LaneTargets &x, int len, int r0, const Divisor &d,
                             const Active &active)
{
    LaneComplex q[kCount];
    project<kCount, kConjugate>(v, x, len, r0, active, q);
    divide(q, kCount, d, active);
    update<kCount, kConjugate, kMasked>(v, x, len, r0, active, q);
}

template <bool kConjugate, bool kMasked>
CSVD_AVX2 void reflect_targets(const LaneVector &v, const LaneTargets &x, int len, int targets, const Divisor &d,
                               const Active &active)
{
    int r0 = 0;
    for (; r0 + 2 <= targets; r0 += 2) reflect_block<2, kConjugate, kMasked>(v, x, len, r0, d, active);
    if (r0 < targets) reflect_block<1, kConjugate, kMasked>(v, x, len, r0, d, active);
}

// Applies I - v v^H / divisor to the targets 0..targets-1 of every active lane, as the
// single call's reflect does: projection, division, update, target by target (the targets
// are independent, so pairs advance together). Inactive lanes are left untouched; when
// every lane is active the stores need no blending.
CSVD_AVX2 inline void reflect(const LaneVector &v, const LaneTargets &x, int len, int targets, const Divisor &d,
                              const Active &active)
{
    const bool all = active.bits == (1 << kLanes) - 1;
    if (v.conjugate)
        all ? reflect_targets<true, false>(v, x, len, targets, d, active)
            : reflect_targets<true, true>(v, x, len, targets, d, active);
    else
        all ? reflect_targets<false, false>(v, x, len, targets, d, active)
            : reflect_targets<false, true>(v, x, len, targets, d, active);
}

}  // namespace
}  // namespace csvd_batch

#endif  // CSVD_SSE2_FAST_PATH

#endif  // CSVD_ARITHMETIC_LANES_H
