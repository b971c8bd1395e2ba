// SPDX-License-Identifier: MIT
// lane_rotations.h - the QR phase's rotations on a group of bidiagonals, one per lane: the
// group's bidiagonals and factors, the rounded-once formulas of a rotation on all lanes,
// and the rotations of the factors' columns and the extra rows, masked to the lanes that
// take part. Internal to the batch (lane_qr_phase.h).
#ifndef CSVD_BATCH_LANE_ROTATIONS_H
#define CSVD_BATCH_LANE_ROTATIONS_H

#include <cmath>
#include <cstdint>

#include "batch/lanes.h"
#include "method/method.h"

namespace csvd_batch {
namespace {

// What the QR phase of a group works on: the bidiagonals, the transposed real factors of U
// and V (as in the single call, fu[c][j] = Re U[j][c]) and the extra columns of A.
template <class L>
struct LaneBidiagonal {
    static constexpr int kWidth = L::kWidth;
    LaneFloat<kWidth> s[MaxDim];
    LaneFloat<kWidth> e[MaxDim];
    LaneFloat<kWidth> fu[MaxDim][MaxDim];
    LaneFloat<kWidth> fv[MaxDim][MaxDim];
    bool v_negated[MaxDim][kWidth];
    float negl[kWidth];
    LaneComplex<kWidth> *a;  // the group's A, row length MaxDim
    int n, p, nu, nv;
};

// a*b + c*d (kSum) or a*b - c*d, rounded once (fast_path.h's product_sum and
// product_difference), with b and d given in double (the floats, exactly).
template <class L, bool kSum>
CSVD_LANE_TARGET CSVD_LANE_STEP typename L::F products(typename L::F a, typename L::D b, typename L::F c, typename L::D d)
{
    const typename L::D ab = L::mul(L::widen(a), b);
    const typename L::D cd = L::mul(L::widen(c), d);
    const typename L::D t = kSum ? L::add(ab, cd) : L::sub(ab, cd);
    typename L::Same same = L::all_same();
    // The interval: the last bits' test took more instructions here (levels/, each lane type's
    // kLastBitsInRotations).
    typename L::F f = round_result<L>(t, same);
    if (L::uncertain(same)) {
        alignas(64) float r[L::kWidth];
        const Floats<L> x(a), z(c), y(L::narrow(b)), w(L::narrow(d));  // b, d: floats, exactly
        for (int l = 0; l < L::kWidth; ++l)
            r[l] = kSum ? csvd_fast::product_sum(x[l], y[l], z[l], w[l])
                        : csvd_fast::product_difference(x[l], y[l], z[l], w[l]);
        f = L::loadf(r);
    }
    return f;
}

template <class L>
CSVD_LANE_TARGET CSVD_LANE_STEP typename L::F product_sum(typename L::F a, typename L::F b, typename L::F c, typename L::F d)
{
    return products<L, true>(a, L::widen(b), c, L::widen(d));
}

template <class L>
CSVD_LANE_TARGET CSVD_LANE_STEP typename L::F product_difference(typename L::F a, typename L::F b, typename L::F c,
                                                         typename L::F d)
{
    return products<L, false>(a, L::widen(b), c, L::widen(d));
}

// sqrt(h*h + f*f), rounded once (fast_path.h's rotation_length).
template <class L>
CSVD_LANE_TARGET CSVD_LANE_STEP typename L::F rotation_length(typename L::F h, typename L::F f)
{
    const typename L::D hw = L::widen(h), fw = L::widen(f);
    const typename L::D r = L::sqrt(L::add(L::mul(hw, hw), L::mul(fw, fw)));
    typename L::Same same = L::all_same();
    typename L::F w = round_result<L>(r, same);
    if (L::uncertain(same)) {
        alignas(64) float out[L::kWidth];
        const Floats<L> x(h), y(f);
        for (int l = 0; l < L::kWidth; ++l) out[l] = csvd_fast::rotation_length(x[l], y[l]);
        w = L::loadf(out);
    }
    return w;
}

// (cs, sn) = (f, h) / w, the identity rotation where w = 0.
template <class L>
CSVD_LANE_TARGET CSVD_LANE_STEP void rotation_of(typename L::F f, typename L::F h, typename L::F w, typename L::F &cs,
                                         typename L::F &sn)
{
    const typename L::Mask zero = L::equal(w, L::zerof());
    cs = L::select(zero, L::setf(1.0f), L::divf(f, w));
    sn = L::select(zero, L::zerof(), L::divf(h, w));
}

template <class L>
CSVD_LANE_TARGET CSVD_LANE_STEP void store_where(LaneFloat<L::kWidth> &x, typename L::F f, typename L::Mask mask)
{
    L::storef(x.v, L::select(mask, f, L::loadf(x.v)));
}

// Columns x, y (elements 0..n-1) of a real factor <- [x y] * [cs -sn; sn cs], masked: the
// single call's formulas x cs + y sn and y cs - x sn. kAll: every lane is in its block, and
// the stores need no blending.
template <class L, bool kAll>
CSVD_LANE_TARGET inline void rotate_columns_of(LaneFloat<L::kWidth> *x, LaneFloat<L::kWidth> *y, int n,
                                               typename L::F cs, typename L::F sn, typename L::Mask mask)
{
    using D = typename L::D;
    const D c = L::widen(cs);
    const D s = L::widen(sn);
    for (int j = 0; j < n; ++j) {
        const typename L::F a = L::loadf(x[j].v);
        const typename L::F b = L::loadf(y[j].v);
        const D aw = L::widen(a), bw = L::widen(b);
        typename L::Same same = L::all_same();  // one test, one branch for both new elements
        typename L::F first = round_once<L, L::kLastBitsInRotations>(L::add(L::mul(aw, c), L::mul(bw, s)), same);
        typename L::F second = round_once<L, L::kLastBitsInRotations>(L::sub(L::mul(bw, c), L::mul(aw, s)), same);
        if (L::uncertain(same)) {
            first = products<L, true>(a, c, b, s);
            second = products<L, false>(b, c, a, s);
        }
        L::storef(x[j].v, kAll ? first : L::select(mask, first, a));
        L::storef(y[j].v, kAll ? second : L::select(mask, second, b));
    }
}

template <class L>
CSVD_LANE_TARGET inline void rotate_columns(LaneFloat<L::kWidth> *x, LaneFloat<L::kWidth> *y, int n, typename L::F cs,
                                            typename L::F sn, typename L::Mask mask)
{
    if (L::bits(mask) == (1 << L::kWidth) - 1)
        rotate_columns_of<L, true>(x, y, n, cs, sn, mask);
    else
        rotate_columns_of<L, false>(x, y, n, cs, sn, mask);
}

// Rows r1, r2 of the extra columns <- [cs sn; -sn cs] * [r1; r2], masked.
template <class L>
CSVD_LANE_TARGET inline void rotate_extra_rows(const LaneBidiagonal<L> &b, int r1, int r2, typename L::F cs,
                                               typename L::F sn, typename L::Mask mask)
{
    for (int j = b.n; j < b.n + b.p; ++j) {
        LaneComplex<L::kWidth> &q = b.a[r1 * MaxDim + j];
        LaneComplex<L::kWidth> &r = b.a[r2 * MaxDim + j];
        const typename L::F qre = L::loadf(q.re.v), qim = L::loadf(q.im.v);
        const typename L::F rre = L::loadf(r.re.v), rim = L::loadf(r.im.v);
        store_where<L>(q.re, product_sum<L>(qre, cs, rre, sn), mask);
        store_where<L>(q.im, product_sum<L>(qim, cs, rim, sn), mask);
        store_where<L>(r.re, product_difference<L>(rre, cs, qre, sn), mask);
        store_where<L>(r.im, product_difference<L>(rim, cs, qim, sn), mask);
    }
}

template <class L>
CSVD_LANE_TARGET inline void apply_left_rotation(LaneBidiagonal<L> &b, int r1, int r2, typename L::F cs,
                                                 typename L::F sn, typename L::Mask mask)
{
    if (b.nu > 0) rotate_columns<L>(b.fu[r1], b.fu[r2], b.n, cs, sn, mask);
    if (b.p != 0) rotate_extra_rows<L>(b, r1, r2, cs, sn, mask);
}

}  // namespace
}  // namespace csvd_batch

#endif  // CSVD_BATCH_LANE_ROTATIONS_H
