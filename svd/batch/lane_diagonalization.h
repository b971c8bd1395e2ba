// SPDX-License-Identifier: MIT
// lane_diagonalization.h - a group's start values, its QR phase (lane_qr_phase.h) and the
// ordering of each lane's results. Internal to the batch.
#ifndef CSVD_BATCH_LANE_DIAGONALIZATION_H
#define CSVD_BATCH_LANE_DIAGONALIZATION_H

#include <utility>

#include "batch/lanes.h"
#include "batch/group.h"
#include "batch/lane_qr_phase.h"
#include "method/method.h"

namespace csvd_batch {
namespace {

// Start values of U (identity columns 0..nu-1) in every lane.
template <class G>
void set_identity_u(G &g, const Shape &sh)
{
    for (int i = 0; i < sh.m; ++i) {
        for (int j = 0; j < sh.nu; ++j) {
            const float one = i == j ? 1.0f : 0.0f;
            for (int l = 0; l < G::kWidth; ++l) set_lane(at(g.u, i, j), l, ComplexF{one, 0.0f});
        }
    }
}

// The bidiagonals of the group and the start values of the QR phase: the threshold below
// which an entry is zero, and identity real factors.
template <class G>
void prepare_qr(G &g, const Shape &sh, LaneBidiagonal<typename G::Lanes> &b)
{
    b.a = g.a;
    b.n = sh.n, b.p = sh.p, b.nu = sh.nu, b.nv = sh.nv;
    for (int l = 0; l < G::kWidth; ++l) {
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
            for (int l = 0; l < G::kWidth; ++l) b.fu[c][j].v[l] = b.fv[c][j].v[l] = one;
        }
    }
}

// The values of lane l sorted as the single call sorts them, the lane's columns of the real
// factors and rows of the extra columns permuted alike.
template <class G>
void sort_lane(G &g, const Shape &sh, LaneBidiagonal<typename G::Lanes> &b, int l)
{
    float *s = g.s[l];
    for (int i = 0; i < sh.n; ++i) s[i] = b.s[i].v[l];
    csvd_detail::sort_descending(s, sh.n, [&](int j, int k) {
        for (int i = 0; i < sh.n; ++i) {
            std::swap(b.fu[j][i].v[l], b.fu[k][i].v[l]);
            std::swap(b.fv[j][i].v[l], b.fv[k][i].v[l]);
        }
        std::swap(b.v_negated[j][l], b.v_negated[k][l]);
        for (int c = sh.n; c < sh.n + sh.p; ++c) {
            LaneComplex<G::kWidth> &x = at(g.a, j, c);
            LaneComplex<G::kWidth> &y = at(g.a, k, c);
            std::swap(x.re.v[l], y.re.v[l]);
            std::swap(x.im.v[l], y.im.v[l]);
        }
    });
}

// Columns 0..n-1, rows 0..n-1 of U from its real factors fu (fu[c] column c), in every lane.
template <class G>
void store_u_real_factors(G &g, const Shape &sh, const LaneFloat<G::kWidth> (&fu)[MaxDim][MaxDim])
{
    for (int i = 0; i < sh.n; ++i)
        for (int c = 0; c < sh.n; ++c) at(g.u, i, c) = LaneComplex<G::kWidth>{fu[c][i], LaneFloat<G::kWidth>{}};
}

// A group that keeps U in A's storage, until A has gone: U's real factors, lane l's in rows
// and columns 0..n-1 of its member's U (where U's result goes at the end, or CSVD's when the
// lane is decomposed again), as ComplexF with imaginary parts 0, exactly as U takes them.
template <class G>
void park_u_real_factors(G &g, const Shape &sh, const LaneBidiagonal<typename G::Lanes> &b)
{
    for (int l = 0; l < g.size; ++l)
        for (int i = 0; i < sh.n; ++i)
            for (int c = 0; c < sh.n; ++c) g.member[l].U[i * MaxDim + c] = ComplexF{b.fu[c][i].v[l], 0.0f};
}

// Columns 0..n-1, rows 0..n-1 of U and V from the real factors, in every lane (a column of
// V whose sign changed has imaginary parts -0, as in the single call). A group that keeps U
// in A's storage keeps U's real factors until A has gone (start_u_in_a_storage).
template <class G>
void store_real_factors(G &g, const Shape &sh, const LaneBidiagonal<typename G::Lanes> &b)
{
    if constexpr (G::kUInA) {
        if (sh.nu > 0) park_u_real_factors(g, sh, b);
    } else if (sh.nu > 0) {
        store_u_real_factors(g, sh, b.fu);
    }
    for (int i = 0; sh.nv > 0 && i < sh.n; ++i) {
        for (int c = 0; c < sh.n; ++c) {
            LaneComplex<G::kWidth> &x = at(g.v, i, c);
            x.re = b.fv[c][i];
            for (int l = 0; l < G::kWidth; ++l) x.im.v[l] = b.v_negated[c][l] ? -0.0f : 0.0f;
        }
    }
}

// A group that keeps U in A's storage, once A is final and V transformed back: A to the
// members, U's start values in its place, the real factors back from the members' U (lanes
// beyond size from lane 0's member, whose lane they repeat).
template <class G>
void start_u_in_a_storage(G &g, const Shape &sh)
{
    hand_a_to_members(g, sh);
    set_identity_u(g, sh);
    const ComplexF *U[G::kWidth];
    for (int l = 0; l < G::kWidth; ++l) U[l] = g.member[l < g.size ? l : 0].U;
    gather_lanes(U, g.u, sh.n, sh.n);
}

template <class G>
CSVD_LANE_TARGET void diagonalize(G &g, const Shape &sh)
{
    LaneBidiagonal<typename G::Lanes> b;
    prepare_qr(g, sh, b);
    diagonalize_bidiagonals(b, csvd_detail::kMaxQrStepsPerValue);
    for (int l = 0; l < G::kWidth; ++l) sort_lane(g, sh, b, l);  // padding lanes too: no lane holds garbage
    store_real_factors(g, sh, b);
}

// Two groups at once, their QR phases interleaved.
template <class G>
CSVD_LANE_TARGET void diagonalize(G &g1, G &g2, const Shape &sh)
{
    LaneBidiagonal<typename G::Lanes> b1, b2;
    prepare_qr(g1, sh, b1);
    prepare_qr(g2, sh, b2);
    diagonalize_bidiagonals(b1, b2, csvd_detail::kMaxQrStepsPerValue);
    for (int l = 0; l < G::kWidth; ++l) sort_lane(g1, sh, b1, l);
    for (int l = 0; l < G::kWidth; ++l) sort_lane(g2, sh, b2, l);
    store_real_factors(g1, sh, b1);
    store_real_factors(g2, sh, b2);
}

}  // namespace
}  // namespace csvd_batch

#endif  // CSVD_BATCH_LANE_DIAGONALIZATION_H
