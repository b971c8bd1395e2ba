// SPDX-License-Identifier: MIT
// lane_qr_phase.h - the QR phase on a group of bidiagonals, one per lane (its rotations in
// lane_rotations.h). Internal to the batch.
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

#include "batch/lane_rotations.h"
#include "batch/lanes.h"
#include "method/method.h"

namespace csvd_batch {
namespace {

// One lane's block of the current QR step, and the state its chase starts from.
struct StepStart {
    int l, k;
    float x, f;
};

// x's float where every number within `bound` of x rounds to it (the lane form of
// fast_path.h's round_within: x + bound as -((-x) - bound), for the sign of a zero).
template <class L>
CSVD_LANE_TARGET CSVD_LANE_STEP typename L::F round_within(typename L::D x, typename L::D bound, typename L::Same &same)
{
    const typename L::F below = L::narrow(L::sub(x, bound));
    const typename L::F above = L::narrow(L::negate(L::sub(L::negate(x), bound)));
    L::keep_if_same(same, below, above);
    return below;
}

// Lanes whose float f is finite (f * 0 is a zero then, a NaN for an infinity or a NaN).
template <class L>
CSVD_LANE_TARGET CSVD_LANE_STEP int finite_lanes(typename L::F f)
{
    return L::bits(L::equal(L::mulf(f, L::zerof()), L::zerof()));
}

// The inputs of the step starts of a round, lane by lane: w = s[k], x = s[l], y = s[k-1],
// g = e[k-1], h = e[k]. Idle lanes hold ones, which keep every divisor of the formulas
// non-zero there.
template <int W>
struct StartInputs {
    alignas(64) float w[W], x[W], y[W], g[W], h[W];

    StartInputs()
    {
        for (int l = 0; l < W; ++l) w[l] = x[l] = y[l] = g[l] = h[l] = 1.0f;
    }

    template <class L>
    void take(const LaneBidiagonal<L> &b, int lane, int l, int k)
    {
        w[lane] = b.s[k].v[lane];
        x[lane] = b.s[l].v[lane];
        y[lane] = b.s[k - 1].v[lane];
        g[lane] = b.e[k - 1].v[lane];
        h[lane] = b.e[k].v[lane];
    }
};

// The shift of each step, fast_path.h's shift_ratio on every lane: the same double
// evaluation and bound, so that a lane it proves has the extended formula's float. The
// lanes `redo` (uncertain or not finite) are left to the scalar function.
template <class L>
CSVD_LANE_TARGET CSVD_LANE_STEP typename L::F shift_ratios(typename L::F y, typename L::F w, typename L::F g,
                                                           typename L::F h, int &redo)
{
    using D = typename L::D;
    const D yw = L::widen(y), ww = L::widen(w), gw = L::widen(g), hw = L::widen(h);
    const D a = L::mul(L::sub(yw, ww), L::add(yw, ww));
    const D b = L::mul(L::sub(gw, hw), L::add(gw, hw));
    const D d = L::mul(L::add(hw, hw), yw);
    const D f = L::div(L::add(a, b), d);
    const D bound = L::mul(L::add(L::div(L::add(L::abs(a), L::abs(b)), L::abs(d)), L::abs(f)), L::set(0x1p-50));
    typename L::Same same = L::all_same();
    const typename L::F rounded = round_within<L>(f, bound, same);
    redo = L::uncertain(same) | (~finite_lanes<L>(rounded) & ((1 << L::kWidth) - 1));
    return rounded;
}

// The start of each chase, fast_path.h's chase_start on every lane, as shift_ratios.
template <class L>
CSVD_LANE_TARGET CSVD_LANE_STEP typename L::F chase_starts(typename L::F x, typename L::F w, typename L::F y,
                                                           typename L::F f, typename L::F g, typename L::F h, int &redo)
{
    using D = typename L::D;
    const D xw = L::widen(x), ww = L::widen(w), hw = L::widen(h);
    const D t = L::mul(L::sub(xw, ww), L::add(xw, ww));
    const D q = L::div(L::widen(y), L::add(L::widen(f), L::widen(g)));
    const D r = L::mul(L::sub(q, hw), hw);
    const D result = L::div(L::add(t, r), xw);
    const D size = L::div(L::add(L::abs(t), L::mul(L::abs(hw), L::add(L::abs(q), L::abs(hw)))), L::abs(xw));
    const D bound = L::mul(L::add(size, L::abs(result)), L::set(0x1p-49));
    typename L::Same same = L::all_same();
    const typename L::F rounded = round_within<L>(result, bound, same);
    redo = L::uncertain(same) | (~finite_lanes<L>(rounded) & ((1 << L::kWidth) - 1));
    return rounded;
}

// The shift of the step on block l..k of lane `lane` (w = s[k]) and the start of the chase,
// one lane at a time in the scalar formulas.
template <class L>
inline StepStart start_step(const LaneBidiagonal<L> &b, int lane, int l, int k)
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

// A lane type starts its steps all lanes at once (start_steps) rather than lane by lane
// where L::kStepStartsAtOnce: only where that measured faster, the eight lanes of AVX-512
// (bench_svd, alternating binaries, medians of five, two runs, CSVDBatch UV/S times faster:
// 4x4 1.08-1.13/1.11-1.13, 5x5 1.04-1.14/1.11-1.14, 8x8 1.00-1.09/1.02-1.11). With AVX2 the
// medians were 1.00/0.98 (4x4) and 1.00/0.98 (8x8), and the portable lanes took more
// instructions (callgrind, SSE2, UV 4x4 15985 -> 16191).

// The shift of the step on block l..k of each lane in `stepping` (w = s[k]) and the start
// of its chase, all lanes at once: the shift, the length sqrt(f*f + 1*1) signed as f, and
// the chase's first f. A lane the vector test cannot prove takes the scalar formula.
template <class L>
CSVD_LANE_TARGET void start_steps(const StartInputs<L::kWidth> &in, int stepping, StepStart (&start)[L::kWidth])
{
    using F = typename L::F;
    const F w = L::loadf(in.w), x = L::loadf(in.x), y = L::loadf(in.y), g = L::loadf(in.g), h = L::loadf(in.h);
    int redo = 0;
    F f = shift_ratios<L>(y, w, g, h, redo);
    if (redo & stepping) {
        alignas(64) float r[L::kWidth];
        L::storef(r, f);
        for_each_lane(redo & stepping, [&](int l) { r[l] = csvd_fast::shift_ratio(in.y[l], in.w[l], in.g[l], in.h[l]); });
        f = L::loadf(r);
    }
    F length = rotation_length<L>(f, L::setf(1.0f));
    length = L::select(L::less(f, L::zerof()), L::negatef(length), length);
    F first = chase_starts<L>(x, w, y, f, length, h, redo);
    if (redo & stepping) {
        const Floats<L> fs(f), lengths(length);
        alignas(64) float r[L::kWidth];
        L::storef(r, first);
        for_each_lane(redo & stepping,
                      [&](int l) { r[l] = csvd_fast::chase_start(in.x[l], in.w[l], in.y[l], fs[l], lengths[l], in.h[l]); });
        first = L::loadf(r);
    }
    const Floats<L> firsts(first);
    for_each_lane(stepping, [&](int l) {
        start[l].x = in.x[l];
        start[l].f = firsts[l];
    });
}

// One implicit-shift QR step for every lane in `stepping` (bit set), each on its own block:
// the bulge chased down by alternating right and left rotations. The chase keeps its state
// per lane; at position i a lane takes part when top < i <= bottom of its block.
template <class L>
struct Chase {
    using F = typename L::F;
    static constexpr int W = L::kWidth;
    typename L::I tops, bottoms;
    F x, f, cs, sn;
    int first, last;  // the positions any lane takes part in

    CSVD_LANE_TARGET void begin(int stepping, const StepStart (&start)[W])
    {
        alignas(64) float x0[W] = {}, f0[W] = {};
        alignas(64) std::int32_t top[W], bottom[W];
        for (int l = 0; l < W; ++l) top[l] = MaxDim, bottom[l] = 0;  // empty for idle lanes
        first = MaxDim, last = 0;
        for_each_lane(stepping, [&](int l) {
            x0[l] = start[l].x;
            f0[l] = start[l].f;
            top[l] = start[l].l;
            bottom[l] = start[l].k;
            if (start[l].l + 1 < first) first = start[l].l + 1;
            if (start[l].k > last) last = start[l].k;
        });
        tops = L::loadi(top);
        bottoms = L::loadi(bottom);
        x = L::loadf(x0);
        f = L::loadf(f0);
        cs = L::setf(1.0f);
        sn = L::setf(1.0f);
    }

    bool covers(int i) const { return first <= i && i <= last; }

    // Chase position i: the rotation from the right on columns i-1, i, then from the left
    // on rows i-1, i.
    CSVD_LANE_TARGET void advance(LaneBidiagonal<L> &b, int i)
    {
        const typename L::Mask mask = L::inside(tops, bottoms, i);

        F g = L::loadf(b.e[i].v);
        F y = L::loadf(b.s[i].v);
        F h = L::mulf(sn, g);  // single products: the float product is the rounded wide one
        g = L::mulf(cs, g);

        F w = rotation_length<L>(h, f);  // from the right
        store_where<L>(b.e[i - 1], w, mask);
        F c, s;
        rotation_of<L>(f, h, w, c, s);
        cs = L::select(mask, c, cs);
        sn = L::select(mask, s, sn);
        f = L::select(mask, product_sum<L>(x, cs, g, sn), f);
        g = product_difference<L>(g, cs, x, sn);
        h = L::mulf(y, sn);
        y = L::mulf(y, cs);
        if (b.nv > 0) rotate_columns<L>(b.fv[i - 1], b.fv[i], b.n, cs, sn, mask);

        w = rotation_length<L>(h, f);  // from the left
        store_where<L>(b.s[i - 1], w, mask);
        rotation_of<L>(f, h, w, c, s);
        cs = L::select(mask, c, cs);
        sn = L::select(mask, s, sn);
        f = L::select(mask, product_sum<L>(cs, g, sn, y), f);
        x = L::select(mask, product_difference<L>(cs, y, sn, g), x);
        apply_left_rotation<L>(b, i - 1, i, cs, sn, mask);
    }

    CSVD_LANE_TARGET void end(LaneBidiagonal<L> &b, int stepping, const StepStart (&start)[W]) const
    {
        const Floats<L> xs(x), fs(f);
        for_each_lane(stepping, [&](int l) {
            b.e[start[l].l].v[l] = 0.0f;
            b.e[start[l].k].v[l] = fs[l];
            b.s[start[l].k].v[l] = xs[l];
        });
    }
};

// Scalar rotations of one lane, for the rare cancellation.
template <int W>
inline void rotate_lane_columns(LaneFloat<W> *x, LaneFloat<W> *y, int n, int lane, float cs, float sn)
{
    for (int j = 0; j < n; ++j) {
        const float a = x[j].v[lane];
        const float c = y[j].v[lane];
        x[j].v[lane] = csvd_fast::product_sum(a, cs, c, sn);
        y[j].v[lane] = csvd_fast::product_difference(c, cs, a, sn);
    }
}

template <class L>
inline void apply_lane_left_rotation(LaneBidiagonal<L> &b, int ln, int r1, int r2, float cs, float sn)
{
    if (b.nu > 0) rotate_lane_columns(b.fu[r1], b.fu[r2], b.n, ln, cs, sn);
    for (int j = b.n; j < b.n + b.p; ++j) {
        LaneComplex<L::kWidth> &q = b.a[r1 * MaxDim + j];
        LaneComplex<L::kWidth> &r = b.a[r2 * MaxDim + j];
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
template <class L>
inline int find_block_top(const LaneBidiagonal<L> &b, int lane, int k, bool &cancel)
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
template <class L>
inline void cancel_superdiagonal(LaneBidiagonal<L> &b, int lane, int l, int k)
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
template <class L>
inline void make_non_negative(LaneBidiagonal<L> &b, int lane, int k, float w)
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
// step (its block in `start`, true) or is done (false).
template <class L>
inline bool advance_lane(LaneBidiagonal<L> &b, int lane, LaneProgress &pr, int max_steps, StepStart &start)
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
        start.l = l;
        start.k = pr.k;
        return true;
    }
    return false;
}

// The lanes of one group that need a QR step now, and where their steps start.
template <class L>
struct Round {
    LaneProgress progress[L::kWidth];
    StepStart start[L::kWidth];
    int stepping;

    explicit Round(int n)
    {
        for (LaneProgress &pr : progress) pr = LaneProgress{n - 1, 0};
    }

    // Advances every lane to its next QR step, lane by lane, and starts the steps: all
    // stepping lanes at once where the lane type does (kStepStartsAtOnce); false when every lane
    // is done.
    CSVD_LANE_TARGET bool next(LaneBidiagonal<L> &b, int max_steps)
    {
        stepping = 0;
        if constexpr (L::kStepStartsAtOnce) {
            StartInputs<L::kWidth> inputs;
            for (int l = 0; l < L::kWidth; ++l) {
                if (!advance_lane(b, l, progress[l], max_steps, start[l])) continue;
                stepping |= 1 << l;
                inputs.take(b, l, start[l].l, start[l].k);
            }
            if (stepping != 0) start_steps<L>(inputs, stepping, start);
        } else {
            for (int l = 0; l < L::kWidth; ++l) {
                if (!advance_lane(b, l, progress[l], max_steps, start[l])) continue;
                stepping |= 1 << l;
                start[l] = start_step(b, l, start[l].l, start[l].k);
            }
        }
        return stepping != 0;
    }
};

// Drives every lane's bidiagonal to diagonal form, s[k] >= 0, as diagonalize_bidiagonal
// does for one matrix (NaN for the values of a lane that does not converge).
template <class L>
CSVD_LANE_TARGET void diagonalize_bidiagonals(LaneBidiagonal<L> &b, int max_steps)
{
    Round<L> round(b.n);
    while (round.next(b, max_steps)) {
        Chase<L> chase;
        chase.begin(round.stepping, round.start);
        for (int i = chase.first; i <= chase.last; ++i) chase.advance(b, i);
        chase.end(b, round.stepping, round.start);
    }
}

// The same for two groups at once: the chases of both advance position by position in one
// loop, so that the processor overlaps two dependency chains instead of waiting on one.
template <class L>
CSVD_LANE_TARGET void diagonalize_bidiagonals(LaneBidiagonal<L> &b1, LaneBidiagonal<L> &b2, int max_steps)
{
    Round<L> round1(b1.n), round2(b2.n);
    bool more1 = round1.next(b1, max_steps);
    bool more2 = round2.next(b2, max_steps);
    while (more1 || more2) {
        Chase<L> chase1, chase2;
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

#endif  // CSVD_BATCH_LANE_QR_PHASE_H
