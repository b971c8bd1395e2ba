// SPDX-License-Identifier: MIT
// group.h - a group of matrices of the batch, one per lane, and its way in and out of the
// caller's storage. Internal to the batch.
#ifndef CSVD_BATCH_GROUP_H
#define CSVD_BATCH_GROUP_H

#include <cfloat>
#include <cmath>

#include "arithmetic/lanes.h"

#if CSVD_SSE2_FAST_PATH

namespace csvd_batch {
namespace {

using namespace csvd_wide;

// Rows a group holds at most; taller matrices go through CSVD one by one.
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
template <int kRows>
struct Group {
    static constexpr int kMaxRows = kRows;
    LaneComplex a[kRows * MaxDim];
    LaneComplex u[kRows * MaxDim];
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
template <class G>
void load_group(G &g, const Shape &sh)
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

// True when the extra columns of lane l hold an infinity or a NaN. Inside the range guard's
// band the method's own columns stay finite, but the extra columns are not scaled: they may
// hold NaN or infinities, or overflow. Which NaN (its sign) such an element ends with depends
// on the instructions each formula took, so the lanes do not reproduce it.
template <class G>
bool extra_columns_not_finite(const G &g, const Shape &sh, int l)
{
    for (int i = 0; i < sh.m; ++i) {
        for (int j = sh.n; j < sh.n + sh.p; ++j) {
            const ComplexF z = lane(g.a[i * MaxDim + j], l);
            if (!(std::fabs(z.re) <= FLT_MAX && std::fabs(z.im) <= FLT_MAX)) return true;
        }
    }
    return false;
}

// Writes each matrix's results back, undoing the scaling where CSVD undoes it: s and
// columns 0..n-1 of A. A matrix whose extra columns came out non-finite is decomposed again
// by CSVD itself, from its input, which is still in place.
template <class G>
void store_group(const G &g, const Shape &sh)
{
    for (int l = 0; l < g.size; ++l) {
        const Member &mb = g.member[l];
        if (sh.p > 0 && extra_columns_not_finite(g, sh, l)) {
            CSVD(mb.A, sh.m, sh.n, sh.p, sh.nu, sh.nv, mb.s, mb.U, mb.V);
            continue;
        }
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

}  // namespace
}  // namespace csvd_batch

#endif  // CSVD_SSE2_FAST_PATH

#endif  // CSVD_BATCH_GROUP_H
