// SPDX-License-Identifier: MIT
// lanes.h - one matrix per vector lane: the storage of a group of matrices that the
// batch decomposes side by side, and the formulas of the method on all lanes at once,
// written once over a lane type L (lane_types.h: eight lanes on AVX-512, four on AVX2, the
// portable vectors elsewhere). Internal to the batch.
//
// A group holds L::kWidth matrices element by element: the (i, j) entries of all of them lie
// next to each other (the matrix index varies fastest), so a formula of the method becomes
// one vector instruction over the group, in double precision with the rounding test of
// fast_path.h per lane. A lane whose rounding is uncertain is recomputed in the wide
// arithmetic for that element alone; the other lanes go on. Lanes may also be inactive for
// a step (a negligible column or row of that matrix): the step then leaves them untouched.
// Every lane therefore receives exactly the operations, in the same order, that the single
// call applies to its matrix, and the same bits.
//
// The functions here and in batch/ carry CSVD_LANE_TARGET, the instruction set of the lane
// type the including file instantiates them for (empty for the portable lanes).
#ifndef CSVD_ARITHMETIC_LANES_H
#define CSVD_ARITHMETIC_LANES_H

#include <cstddef>

#include "csvd.h"
#include "arithmetic/fast_path.h"
#include "levels/lane_rounding.h"  // round, round_sum, round_result; CSVD_LANE_TARGET, CSVD_LANE_STEP
#include "levels/lane_types.h"
#include "arithmetic/wide_arithmetic.h"
#include "method/method.h"

namespace csvd_batch {
namespace {

using namespace csvd_wide;

// One float per matrix of the group.
template <int W>
struct alignas(4 * W) LaneFloat {
    float v[W];
};

// One complex entry per matrix of the group.
template <int W>
struct LaneComplex {
    LaneFloat<W> re, im;
};

template <int W>
inline ComplexF lane(const LaneComplex<W> &z, int l)
{
    return ComplexF{z.re.v[l], z.im.v[l]};
}

template <int W>
inline void set_lane(LaneComplex<W> &z, int l, ComplexF c)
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

// The rounding tests of fast_path.h on every lane (round, round_sum, round_result) are in
// levels/lane_rounding.h, which the single call's kernels over a lane type share.

// A result p1 +- p2 of exact products, d its double evaluation: d's float, proven by its
// last bits (L::round_once) where kByLastBits, the lane type's choice for the kernel
// (L::kLastBitsInRotations: where that measured no slower), else by round_result's interval.
template <class L, bool kByLastBits>
CSVD_LANE_TARGET CSVD_LANE_STEP typename L::F round_once(typename L::D d, typename L::Same &same)
{
    if constexpr (kByLastBits)
        return L::round_once(d, same);
    else
        return round_result<L>(d, same);
}

// Replaces the lanes `redo` of the float pair (re, im) by f(l), the wide result.
template <class L, class Fn>
CSVD_LANE_TARGET inline void patch_lanes(typename L::F &re, typename L::F &im, int redo, Fn f)
{
    alignas(64) float r[L::kWidth];
    alignas(64) float i[L::kWidth];
    L::storef(r, re);
    L::storef(i, im);
    for_each_lane(redo, [&](int l) {
        const ComplexF c = f(l);
        r[l] = c.re;
        i[l] = c.im;
    });
    re = L::loadf(r);
    im = L::loadf(i);
}

// The lanes of a float vector, for the work done lane by lane.
template <class L>
struct Floats {
    alignas(64) float v[L::kWidth];
    CSVD_LANE_TARGET CSVD_LANE_STEP explicit Floats(typename L::F x) { L::storef(v, x); }
    float operator[](int l) const { return v[l]; }
};

// Lanes taking part in a step: a mask and its bits.
template <class L>
struct Active {
    typename L::Mask mask;
    int bits;
    bool all() const { return bits == (1 << L::kWidth) - 1; }
};

template <class L>
CSVD_LANE_TARGET CSVD_LANE_STEP Active<L> active_where(typename L::Mask mask)
{
    return Active<L>{mask, L::bits(mask)};
}

template <class L>
CSVD_LANE_TARGET CSVD_LANE_STEP typename L::D load(const LaneFloat<L::kWidth> &x)
{
    return L::widen(L::loadf(x.v));
}

// Stores f in the active lanes and keeps the others.
template <class L>
CSVD_LANE_TARGET CSVD_LANE_STEP void store(LaneFloat<L::kWidth> &x, typename L::F f, const Active<L> &active)
{
    L::storef(x.v, L::select(active.mask, f, L::loadf(x.v)));
}

template <class L>
CSVD_LANE_TARGET CSVD_LANE_STEP void store(LaneFloat<L::kWidth> &x, typename L::F f)
{
    L::storef(x.v, f);
}

// Lanes where x > threshold, and where x != 0.
template <class L>
CSVD_LANE_TARGET CSVD_LANE_STEP Active<L> active_where_greater(typename L::F x, float threshold)
{
    return active_where<L>(L::greater(x, L::setf(threshold)));
}

template <class L>
CSVD_LANE_TARGET CSVD_LANE_STEP Active<L> active_where_nonzero(const LaneFloat<L::kWidth> &x)
{
    return active_where<L>(L::not_equal(L::loadf(x.v), L::zerof()));
}

// The vector v of a reflection: v(t) = base[t * stride], conjugated when `conjugate`.
template <int W>
struct LaneVector {
    const LaneComplex<W> *base;
    std::ptrdiff_t stride;
    bool conjugate;
    ComplexF at(int t, int l) const
    {
        const ComplexF a = lane(base[t * stride], l);
        return conjugate ? ComplexF{a.re, -a.im} : a;
    }
};

// The targets of a reflection: x(r, t) = base[t * t_stride + r * r_stride].
template <int W>
struct LaneTargets {
    LaneComplex<W> *base;
    std::ptrdiff_t t_stride;
    std::ptrdiff_t r_stride;
    LaneComplex<W> &at(int r, int t) const { return base[t * t_stride + r * r_stride]; }
};

// The kernels below walk v and the targets along t with pointers and strides held in locals:
// read through the descriptors, every store to a target could have changed their fields, and
// the compiler would load them and multiply again at every step.
template <int W>
struct Walk {
    const LaneComplex<W> *a;  // v(t)
    LaneComplex<W> *e;        // x(r0, t); x(r0 + r, t) is e[r * r_stride]
    std::ptrdiff_t v_stride, t_stride, r_stride;

    Walk(const LaneVector<W> &v, const LaneTargets<W> &x, int r0)
        : a(v.base), e(&x.at(r0, 0)), v_stride(v.stride), t_stride(x.t_stride), r_stride(x.r_stride)
    {
    }
    LaneComplex<W> &target(int r) const { return e[r * r_stride]; }
    void next()
    {
        a += v_stride;
        e += t_stride;
    }
};

// The divisor of a reflection per lane: the wide value the formulas divide by, and its
// rounding to double, which the vector quotient uses.
template <class L>
struct Divisor {
    Wide wide[L::kWidth];
    typename L::D value;

    // The vector value from the wide ones.
    CSVD_LANE_TARGET void set_value()
    {
        alignas(64) double d[L::kWidth];
        for (int l = 0; l < L::kWidth; ++l) d[l] = static_cast<double>(wide[l]);
        value = L::loadd(d);
    }
};

// sum over i of |x(i)|^2, x(i) = base[i * stride], accumulated in float as the single call
// does: z = float(z + (re*re + im*im)), a formula x + (p1 + p2) of exact products.
template <class L>
CSVD_LANE_TARGET inline typename L::F sum_of_squares(const LaneComplex<L::kWidth> *base, std::ptrdiff_t stride, int len)
{
    typename L::F z = L::zerof();
    for (int i = 0; i < len; ++i) {
        const LaneComplex<L::kWidth> &x = base[i * stride];
        const typename L::D re = load<L>(x.re);
        const typename L::D im = load<L>(x.im);
        typename L::Same same = L::all_same();
        typename L::F next = round_sum<L, false, false>(L::widen(z), L::mul(re, re), L::mul(im, im), same);
        if (const int redo = L::uncertain(same)) {
            alignas(64) float f[L::kWidth];
            const Floats<L> previous(z);
            L::storef(f, next);
            for_each_lane(redo, [&](int l) {
                f[l] = static_cast<float>(wide(previous[l]) + squared_magnitude(lane(x, l)));
            });
            next = L::loadf(f);
        }
        z = next;
    }
    return z;
}

// Projections q_r = sum over t of conj(v_t) x_r[t] for the targets r0..r0+kCount-1, each
// rounded to float after every term (x + (p1 +- p2) per part). Lanes whose rounding was
// uncertain anywhere are recomputed in the wide arithmetic, the whole projection of the block.
template <class L, int kCount, bool kConjugate>
CSVD_LANE_TARGET void project(const LaneVector<L::kWidth> &v, const LaneTargets<L::kWidth> &x, int len, int r0,
                              const Active<L> &active, LaneComplex<L::kWidth> *q)
{
    using D = typename L::D;
    D re[kCount], im[kCount];
    for (int r = 0; r < kCount; ++r) re[r] = im[r] = L::zero();
    typename L::Same same = L::all_same();
    Walk<L::kWidth> w(v, x, r0);
    for (int t = 0; t < len; ++t, w.next()) {
        const D are = load<L>(w.a->re);
        const D aim = kConjugate ? L::negate(load<L>(w.a->im)) : load<L>(w.a->im);
        for (int r = 0; r < kCount; ++r) {
            const LaneComplex<L::kWidth> &b = w.target(r);
            const D bre = load<L>(b.re);
            const D bim = load<L>(b.im);
            re[r] = L::widen(round_sum<L, false, false>(re[r], L::mul(are, bre), L::mul(aim, bim), same));
            im[r] = L::widen(round_sum<L, false, true>(im[r], L::mul(are, bim), L::mul(aim, bre), same));
        }
    }
    for (int r = 0; r < kCount; ++r) {
        store<L>(q[r].re, L::narrow(re[r]));
        store<L>(q[r].im, L::narrow(im[r]));
    }
    for_each_lane(L::uncertain(same, active.mask), [&](int l) {
        for (int r = 0; r < kCount; ++r) {
            ComplexF sum{0.0f, 0.0f};
            for (int t = 0; t < len; ++t) sum = narrow(add(sum, conj_mul(v.at(t, l), lane(x.at(r0 + r, t), l))));
            set_lane(q[r], l, sum);
        }
    });
}

// q_r /= divisor for each target of the block (a single quotient per part).
template <class L>
CSVD_LANE_TARGET inline void divide(LaneComplex<L::kWidth> *q, int count, const Divisor<L> &d, const Active<L> &active)
{
    for (int r = 0; r < count; ++r) {
        const typename L::D tre = L::div(load<L>(q[r].re), d.value);
        const typename L::D tim = L::div(load<L>(q[r].im), d.value);
        typename L::Same same = L::all_same();
        typename L::F fre = round_result<L>(tre, same);
        typename L::F fim = round_result<L>(tim, same);
        if (const int redo = L::uncertain(same, active.mask))
            patch_lanes<L>(fre, fim, redo, [&](int l) { return narrow(csvd_wide::divide(lane(q[r], l), d.wide[l])); });
        store<L>(q[r].re, fre);
        store<L>(q[r].im, fim);
    }
}

// -conj(a) / h in every lane for h > 0 given in double: a single quotient per part, the
// same float through any wider format once the test has passed (the single call's quotient).
template <class L>
CSVD_LANE_TARGET inline LaneComplex<L::kWidth> quotients_to_real(const LaneComplex<L::kWidth> &a,
                                                                 const double (&h)[L::kWidth], const Active<L> &active)
{
    const typename L::D d = L::loadd(h);
    const typename L::D tre = L::div(L::negate(load<L>(a.re)), d);
    const typename L::D tim = L::div(load<L>(a.im), d);
    typename L::Same same = L::all_same();
    typename L::F fre = round_result<L>(tre, same);
    typename L::F fim = round_result<L>(tim, same);
    if (const int redo = L::uncertain(same, active.mask))
        patch_lanes<L>(fre, fim, redo, [&](int l) { return csvd_detail::phase_to_real(lane(a, l), h[l]); });
    LaneComplex<L::kWidth> q;
    store<L>(q.re, fre);
    store<L>(q.im, fim);
    return q;
}

// x_j <- q x_j for x_j = base[j * stride], j < count: a complex product (p1 -+ p2 per part).
template <class L>
CSVD_LANE_TARGET inline void multiply(const LaneComplex<L::kWidth> &q, LaneComplex<L::kWidth> *base,
                                      std::ptrdiff_t stride, int count, const Active<L> &active)
{
    using D = typename L::D;
    const D qre = load<L>(q.re);
    const D qim = load<L>(q.im);
    for (int j = 0; j < count; ++j) {
        LaneComplex<L::kWidth> &e = base[j * stride];
        const D ere = load<L>(e.re);
        const D eim = load<L>(e.im);
        const D tre = L::sub(L::mul(qre, ere), L::mul(qim, eim));
        const D tim = L::add(L::mul(qre, eim), L::mul(qim, ere));
        // The interval: the last bits' test took more instructions here (levels/, each lane type's
        // kLastBitsInRotations).
        typename L::Same same = L::all_same();
        typename L::F fre = round_result<L>(tre, same);
        typename L::F fim = round_result<L>(tim, same);
        if (const int redo = L::uncertain(same, active.mask))
            patch_lanes<L>(fre, fim, redo, [&](int l) { return narrow(mul(lane(q, l), lane(e, l))); });
        store<L>(e.re, fre, active);
        store<L>(e.im, fim, active);
    }
}

// Stores f in every lane, or only in the active ones.
template <class L, bool kMasked>
CSVD_LANE_TARGET CSVD_LANE_STEP void store_lanes(LaneFloat<L::kWidth> &x, typename L::F f, const Active<L> &active)
{
    if (kMasked)
        store<L>(x, f, active);
    else
        store<L>(x, f);
}

// x_r[t] -= q_r v_t for the targets r0..r0+kCount-1 (x - (p1 -+ p2) per part). The
// rounding test is folded over the block's targets at each t, with one branch: a lane that
// was uncertain for any of them gets the wide formula for all of them (where the test had
// passed, that is the same float).
template <class L, int kCount, bool kConjugate, bool kMasked>
CSVD_LANE_TARGET void update(const LaneVector<L::kWidth> &v, const LaneTargets<L::kWidth> &x, int len, int r0,
                             const Active<L> &active, const LaneComplex<L::kWidth> *q)
{
    using D = typename L::D;
    D qre[kCount], qim[kCount];
    for (int r = 0; r < kCount; ++r) {
        qre[r] = load<L>(q[r].re);
        qim[r] = load<L>(q[r].im);
    }
    Walk<L::kWidth> w(v, x, r0);
    for (int t = 0; t < len; ++t, w.next()) {
        const D are = load<L>(w.a->re);
        const D aim = kConjugate ? L::negate(load<L>(w.a->im)) : load<L>(w.a->im);
        typename L::F fre[kCount], fim[kCount];
        typename L::Same same = L::all_same();
        for (int r = 0; r < kCount; ++r) {
            const LaneComplex<L::kWidth> &e = w.target(r);
            fre[r] = round_sum<L, true, true>(load<L>(e.re), L::mul(qre[r], are), L::mul(qim[r], aim), same);
            fim[r] = round_sum<L, true, false>(load<L>(e.im), L::mul(qre[r], aim), L::mul(qim[r], are), same);
        }
        if (const int redo = L::uncertain(same, active.mask))
            for (int r = 0; r < kCount; ++r) {
                const LaneComplex<L::kWidth> &e = w.target(r);
                patch_lanes<L>(fre[r], fim[r], redo,
                               [&](int l) { return narrow(sub(lane(e, l), mul(lane(q[r], l), v.at(t, l)))); });
            }
        for (int r = 0; r < kCount; ++r) {
            LaneComplex<L::kWidth> &e = w.target(r);
            store_lanes<L, kMasked>(e.re, fre[r], active);
            store_lanes<L, kMasked>(e.im, fim[r], active);
        }
    }
}

template <class L, int kCount, bool kConjugate, bool kMasked>
CSVD_LANE_TARGET void reflect_block(const LaneVector<L::kWidth> &v, const LaneTargets<L::kWidth> &x, int len, int r0,
                                    const Divisor<L> &d, const Active<L> &active)
{
    LaneComplex<L::kWidth> q[kCount];
    project<L, kCount, kConjugate>(v, x, len, r0, active, q);
    divide<L>(q, kCount, d, active);
    update<L, kCount, kConjugate, kMasked>(v, x, len, r0, active, q);
}

template <class L, bool kConjugate, bool kMasked>
CSVD_LANE_TARGET void reflect_targets(const LaneVector<L::kWidth> &v, const LaneTargets<L::kWidth> &x, int len,
                                      int targets, const Divisor<L> &d, const Active<L> &active)
{
    int r0 = 0;
    for (; r0 + 2 <= targets; r0 += 2) reflect_block<L, 2, kConjugate, kMasked>(v, x, len, r0, d, active);
    if (r0 < targets) reflect_block<L, 1, kConjugate, kMasked>(v, x, len, r0, d, active);
}

// Applies I - v v^H / divisor to the targets 0..targets-1 of every active lane, as the
// single call's reflect does: projection, division, update, target by target (the targets
// are independent, so pairs advance together). Inactive lanes are left untouched; when
// every lane is active the stores need no blending.
template <class L>
CSVD_LANE_TARGET inline void reflect(const LaneVector<L::kWidth> &v, const LaneTargets<L::kWidth> &x, int len,
                                     int targets, const Divisor<L> &d, const Active<L> &active)
{
    if (v.conjugate)
        active.all() ? reflect_targets<L, true, false>(v, x, len, targets, d, active)
                     : reflect_targets<L, true, true>(v, x, len, targets, d, active);
    else
        active.all() ? reflect_targets<L, false, false>(v, x, len, targets, d, active)
                     : reflect_targets<L, false, true>(v, x, len, targets, d, active);
}

}  // namespace
}  // namespace csvd_batch

#endif  // CSVD_ARITHMETIC_LANES_H
