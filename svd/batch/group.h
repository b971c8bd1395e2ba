// SPDX-License-Identifier: MIT
// group.h - a group of matrices of the batch, one per lane, and its way in and out of the
// caller's storage. Internal to the batch.
#ifndef CSVD_BATCH_GROUP_H
#define CSVD_BATCH_GROUP_H

#include <cfloat>
#include <cmath>

#include "batch/lanes.h"
#include "batch/levels.h"

namespace csvd_batch {
namespace {

using namespace csvd_wide;

using csvd_batch_levels::kMaxGroupRows;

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

// Where a group keeps U: a copy of its own (held); none, for a batch that asks for no U
// (nu == 0), so that a group of 64 rows takes half the stack; or in A's storage (in_a), which
// U takes over once A is final: after the QR phase and V's back-transformation, A goes to the
// members' own storage (hand_a_to_members) and U's back-transformation reads its reflections
// from there.
enum class UCopy { held, none, in_a };

// The lanes' copy of U, kRows rows (row length MaxDim) ...
template <int W, int kRows, UCopy kU>
struct LaneU {
    LaneComplex<W> u[kRows * MaxDim];
};

// ... or none. The phases still name u, in code that runs only when nu > 0; a null pointer
// keeps that code compiling, and would make a use fault at once instead of writing past the
// group.
template <int W, int kRows>
struct LaneU<W, kRows, UCopy::none> {
    static constexpr LaneComplex<W> *u = nullptr;
};

// ... or A's storage, once A has gone to the members (null until then, so that a use too
// early faults). U's real factors wait in the members' U meanwhile (park_u_real_factors).
template <int W, int kRows>
struct LaneU<W, kRows, UCopy::in_a> {
    LaneComplex<W> *u = nullptr;
    int redo = 0;  // lanes whose extra columns came out non-finite, found before A went
};

// L::kWidth matrices of up to kRows rows, entry by entry, with or without U's copy. Lanes
// beyond `size` repeat lane 0, so that every lane holds a matrix the method can run on; their
// results are dropped.
template <class L, int kRows, UCopy kU = UCopy::held>
struct Group : LaneU<L::kWidth, kRows, kU> {
    using Lanes = L;
    static constexpr int kWidth = L::kWidth;
    static constexpr int kMaxRows = kRows;
    static constexpr bool kHoldsU = kU != UCopy::none;
    static constexpr bool kUInA = kU == UCopy::in_a;
    LaneComplex<kWidth> a[kRows * MaxDim];
    LaneComplex<kWidth> v[MaxDim * MaxDim];
    LaneFloat<kWidth> bd[MaxDim];
    LaneFloat<kWidth> be[MaxDim];
    alignas(64) double bd_phase[MaxDim][kWidth];  // |A[k][k]| and |A[k][k+1]| of the phases
    alignas(64) double be_phase[MaxDim][kWidth];
    float s[kWidth][MaxDim];
    Member member[kWidth];
    int size;
};

// True when the group computes U: the batch asks for it, and the group has a place for it.
// (Constant false without one, so that the compiler drops U's code there.)
template <class G>
constexpr bool computes_u(const Shape &sh)
{
    return G::kHoldsU && sh.nu > 0;
}

template <int W>
inline LaneComplex<W> &at(LaneComplex<W> *X, int i, int j)
{
    return X[i * MaxDim + j];
}

// Rows 0..rows-1, columns 0..cols-1 of W matrices X[0..W-1] into the lanes of Y (row
// length MaxDim each). On x86-64, four lanes at a time, two entries of each matrix at a time:
// a 4-by-4 transpose; an odd last column and other widths entry by entry. Columns beyond
// cols are neither read nor written.
template <int W>
inline void gather_lanes(const ComplexF *const (&X)[W], LaneComplex<W> *Y, int rows, int cols)
{
    for (int i = 0; i < rows; ++i) {
        int j = 0;
#if CSVD_SSE2_FAST_PATH
        for (; W % 4 == 0 && j + 2 <= cols; j += 2) {
            for (int l = 0; l < W; l += 4) {
                __m128 r0 = _mm_loadu_ps(&X[l][i * MaxDim + j].re);
                __m128 r1 = _mm_loadu_ps(&X[l + 1][i * MaxDim + j].re);
                __m128 r2 = _mm_loadu_ps(&X[l + 2][i * MaxDim + j].re);
                __m128 r3 = _mm_loadu_ps(&X[l + 3][i * MaxDim + j].re);
                _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
                _mm_storeu_ps(at(Y, i, j).re.v + l, r0);
                _mm_storeu_ps(at(Y, i, j).im.v + l, r1);
                _mm_storeu_ps(at(Y, i, j + 1).re.v + l, r2);
                _mm_storeu_ps(at(Y, i, j + 1).im.v + l, r3);
            }
        }
#endif
        for (; j < cols; ++j)
            for (int l = 0; l < W; ++l) set_lane(at(Y, i, j), l, X[l][i * MaxDim + j]);
    }
}

// The reverse: the lanes of Y into W matrices X[0..W-1].
template <int W>
inline void scatter_lanes(const LaneComplex<W> *Y, ComplexF *const (&X)[W], int rows, int cols)
{
    for (int i = 0; i < rows; ++i) {
        int j = 0;
#if CSVD_SSE2_FAST_PATH
        for (; W % 4 == 0 && j + 2 <= cols; j += 2) {
            for (int l = 0; l < W; l += 4) {
                __m128 r0 = _mm_loadu_ps(Y[i * MaxDim + j].re.v + l);
                __m128 r1 = _mm_loadu_ps(Y[i * MaxDim + j].im.v + l);
                __m128 r2 = _mm_loadu_ps(Y[i * MaxDim + j + 1].re.v + l);
                __m128 r3 = _mm_loadu_ps(Y[i * MaxDim + j + 1].im.v + l);
                _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
                _mm_storeu_ps(&X[l][i * MaxDim + j].re, r0);
                _mm_storeu_ps(&X[l + 1][i * MaxDim + j].re, r1);
                _mm_storeu_ps(&X[l + 2][i * MaxDim + j].re, r2);
                _mm_storeu_ps(&X[l + 3][i * MaxDim + j].re, r3);
            }
        }
#endif
        for (; j < cols; ++j)
            for (int l = 0; l < W; ++l) X[l][i * MaxDim + j] = lane(Y[i * MaxDim + j], l);
    }
}

// Copies the group's matrices into the lanes, columns 0..n-1 scaled as the range guard
// decided (as CSVD scales them in place).
template <class G>
void load_group(G &g, const Shape &sh)
{
    const ComplexF *A[G::kWidth];
    for (int l = 0; l < G::kWidth; ++l) A[l] = g.member[l < g.size ? l : 0].A;
    gather_lanes(A, g.a, sh.m, sh.n + sh.p);
    for (int l = 0; l < G::kWidth; ++l) {
        const int exponent = g.member[l < g.size ? l : 0].exponent;
        if (exponent == 0) continue;
        for (int i = 0; i < sh.m; ++i) {
            for (int j = 0; j < sh.n; ++j) {
                const ComplexF z = lane(at(g.a, i, j), l);
                set_lane(at(g.a, i, j), l, ComplexF{std::ldexp(z.re, exponent), std::ldexp(z.im, exponent)});
            }
        }
    }
}

// True when the extra columns of lane l hold an infinity or a NaN. Inside the range guard's
// band the method's own columns stay finite, but the extra columns are not scaled: they may
// hold NaN or infinities, or overflow. Which NaN (its sign) such an element ends with depends
// on the instructions each formula took, so the lanes do not reproduce it: such a matrix goes
// to CSVD, which gives every NaN part of the extra columns the library's one NaN.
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

// The lanes (bit l for lane l, l < size) whose matrices CSVD decomposes again: those whose
// extra columns came out non-finite.
template <class G>
int lanes_to_redo(const G &g, const Shape &sh)
{
    int redo = 0;
    for (int l = 0; sh.p > 0 && l < g.size; ++l)
        if (extra_columns_not_finite(g, sh, l)) redo |= 1 << l;
    return redo;
}

// The ldexp by -exponent that undoes the range guard's scaling of an entry.
inline ComplexF unscaled(ComplexF z, int exponent)
{
    return ComplexF{std::ldexp(z.re, -exponent), std::ldexp(z.im, -exponent)};
}

// A group that keeps U in A's storage: A, final after the QR phase and V's back-transformation,
// goes into each member's A (columns 0..n-1 still scaled, undone at the store, so that the
// reflections U's back-transformation reads back keep every bit), but for the lanes CSVD
// decomposes again, whose input must stay in place; then u names A's storage.
template <class G>
void hand_a_to_members(G &g, const Shape &sh)
{
    static_assert(G::kUInA, "only a group that keeps U in A's storage gives A up");
    g.redo = lanes_to_redo(g, sh);
    if (g.size == G::kWidth && g.redo == 0) {
        ComplexF *A[G::kWidth];
        for (int l = 0; l < G::kWidth; ++l) A[l] = g.member[l].A;
        scatter_lanes(g.a, A, sh.m, sh.n + sh.p);
    } else {
        for (int l = 0; l < g.size; ++l) {
            if (g.redo & (1 << l)) continue;
            for (int i = 0; i < sh.m; ++i)
                for (int j = 0; j < sh.n + sh.p; ++j) g.member[l].A[i * MaxDim + j] = lane(at(g.a, i, j), l);
        }
    }
    g.u = g.a;
}

// Column k, rows k..m-1, of every lane's A: the vector of the reduction's k-th left
// reflection, x[t * stride] its row k + t. In the group's copy of A ...
template <class G, bool kUInA = G::kUInA>
struct LeftReflection {
    const LaneComplex<G::kWidth> *x;
    static constexpr int stride = MaxDim;
    LeftReflection(const G &g, const Shape &, int k) : x(&g.a[k * MaxDim + k]) {}
};

// ... or, once A has gone to the members, gathered from their storage (lanes beyond size
// from lane 0's, as load_group fills them).
template <class G>
struct LeftReflection<G, true> {
    LaneComplex<G::kWidth> column[G::kMaxRows];
    const LaneComplex<G::kWidth> *x = column;
    static constexpr int stride = 1;
    LeftReflection(const G &g, const Shape &sh, int k)
    {
        for (int l = 0; l < G::kWidth; ++l) {
            const ComplexF *A = g.member[l < g.size ? l : 0].A;
            for (int i = k; i < sh.m; ++i) set_lane(column[i - k], l, A[i * MaxDim + k]);
        }
    }
};

// Writes the results of lane l back into its matrix, undoing the scaling where CSVD undoes
// it: s and columns 0..n-1 of A (in the member's own storage, where A already is in a group
// that keeps U in A's).
template <class G>
void store_lane(const G &g, const Shape &sh, int l)
{
    const Member &mb = g.member[l];
    for (int i = 0; i < sh.m; ++i) {
        if constexpr (G::kUInA) {
            ComplexF *row = mb.A + i * MaxDim;
            for (int j = 0; mb.exponent != 0 && j < sh.n; ++j) row[j] = unscaled(row[j], mb.exponent);
        } else {
            for (int j = 0; j < sh.n + sh.p; ++j) {
                const ComplexF z = lane(g.a[i * MaxDim + j], l);
                mb.A[i * MaxDim + j] = mb.exponent != 0 && j < sh.n ? unscaled(z, mb.exponent) : z;
            }
        }
    }
    for (int k = 0; k < sh.n; ++k) mb.s[k] = mb.exponent != 0 ? std::ldexp(g.s[l][k], -mb.exponent) : g.s[l][k];
    for (int i = 0; computes_u<G>(sh) && i < sh.m; ++i)
        for (int j = 0; j < sh.nu; ++j) mb.U[i * MaxDim + j] = lane(g.u[i * MaxDim + j], l);
    for (int i = 0; sh.nv > 0 && i < sh.n; ++i)
        for (int j = 0; j < sh.n; ++j) mb.V[i * MaxDim + j] = lane(g.v[i * MaxDim + j], l);
}

// Writes each matrix's results back: all matrices at once by transposes when the group is
// full and none was scaled, lane by lane otherwise. A matrix whose extra columns came out
// non-finite is decomposed again by CSVD itself, from its input, which is still in place.
template <class G>
void store_group(const G &g, const Shape &sh)
{
    int redo = 0;
    if constexpr (G::kUInA)
        redo = g.redo;
    else
        redo = lanes_to_redo(g, sh);
    bool scaled = false;
    for (int l = 0; l < g.size; ++l) scaled = scaled || g.member[l].exponent != 0;
    if (g.size == G::kWidth && redo == 0 && !scaled) {
        ComplexF *A[G::kWidth], *U[G::kWidth], *V[G::kWidth];
        for (int l = 0; l < G::kWidth; ++l) {
            A[l] = g.member[l].A, U[l] = g.member[l].U, V[l] = g.member[l].V;
            for (int k = 0; k < sh.n; ++k) g.member[l].s[k] = g.s[l][k];
        }
        if (!G::kUInA) scatter_lanes(g.a, A, sh.m, sh.n + sh.p);
        if (computes_u<G>(sh)) scatter_lanes(g.u, U, sh.m, sh.nu);
        if (sh.nv > 0) scatter_lanes(g.v, V, sh.n, sh.n);
        return;
    }
    for (int l = 0; l < g.size; ++l) {
        const Member &mb = g.member[l];
        if (redo & (1 << l))
            CSVD(mb.A, sh.m, sh.n, sh.p, sh.nu, sh.nv, mb.s, mb.U, mb.V);
        else
            store_lane(g, sh, l);
    }
}

}  // namespace
}  // namespace csvd_batch

#endif  // CSVD_BATCH_GROUP_H
