// SPDX-License-Identifier: MIT
// argument_limits.h - the limits of CSVD's and CSVDBatch's arguments, checked in every
// build, and what a call outside them writes. Internal to the project; not part of the
// public API.
//
// The method's working arrays hold MaxDim (8) elements and its loops trust m, n, p, nu and nv,
// so a call outside the limits must not reach it. One judgement per call (judge_call,
// judge_batch) serves the call itself, its debug stop and the exported CSVDCheck and
// CSVDBatchCheck, so that they cannot disagree. It names the first argument, in the order
// of the parameter list, that breaks a limit of its own (LAPACK's INFO: -i for argument i);
// a limit that involves a later argument (m >= n, strideA >= 8 m, an output's elements,
// which its stride places) is judged once that argument meets its own limits, so that the
// code points at the argument at fault rather than at its neighbour.
//
// Regions. The elements an argument names are rows of 8 elements with a column range
// each (unused columns are never read or written), so storage that shares rows but not
// elements is valid, and intersection is decided exactly, row against row. Addresses are
// compared as integers: the arguments may come from different allocations.
//
// A refused call writes only s (NaN), and only where the caller's s is certain to have room
// and to share no element with another argument: the caller's data survive the error.
#ifndef CSVD_ARGUMENT_LIMITS_H
#define CSVD_ARGUMENT_LIMITS_H

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "csvd.h"

namespace csvd_detail {

// The row length of the storage and the largest n (under the prefixed name: the exported
// checks are compiled without the short ones).
constexpr int kRowLength = CSVD_MAX_DIM;

// The verdict on a call's arguments: code 0 when the call runs, otherwise -i for the
// argument i (1-based) at fault, and the limit it breaks (for the debug stop).
struct Verdict {
    int code;
    const char *limit;
};

constexpr Verdict kRuns{0, nullptr};

// ---------------------------------------------------------------------------------------
// Regions: `count` blocks, block k at base + k * stride (bytes), each of `rows` rows at a
// pitch of one storage row, each row naming `width` bytes from its start. count 0 names
// nothing. Blocks of one region are disjoint and in increasing order (the strides' limits
// make them so; a region whose stride breaks its limit is never built).

constexpr std::int64_t kRowPitch = std::int64_t{kRowLength} * std::int64_t{sizeof(ComplexF)};

struct Region {
    std::uint64_t base = 0;
    std::uint64_t stride = 0;
    std::int64_t count = 0;
    std::int64_t rows = 0;
    std::int64_t width = 0;
};

inline std::uint64_t address(const void *p) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p)); }

// Bytes from a block's first element to the end of its last.
inline std::uint64_t block_extent(const Region &r) { return static_cast<std::uint64_t>((r.rows - 1) * kRowPitch + r.width); }

inline std::uint64_t block_start(const Region &r, std::int64_t k) { return r.base + static_cast<std::uint64_t>(k) * r.stride; }

// rows by cols elements of X, and `count` such matrices at `stride` elements (count >= 2).
inline Region matrix_region(const ComplexF *X, int rows, int cols, std::ptrdiff_t count = 1,
                            std::ptrdiff_t stride = 0)
{
    Region r;
    if (X == nullptr || rows < 1 || cols < 1 || count < 1) return r;
    r.base = address(X);
    r.stride = count > 1 ? static_cast<std::uint64_t>(stride) * sizeof(ComplexF) : 0;
    r.count = count;
    r.rows = rows;
    r.width = std::int64_t{cols} * std::int64_t{sizeof(ComplexF)};
    return r;
}

// n values of s, and `count` such arrays at `stride` floats (count >= 2).
inline Region values_region(const float *s, int n, std::ptrdiff_t count = 1, std::ptrdiff_t stride = 0)
{
    Region r;
    if (s == nullptr || n < 1 || count < 1) return r;
    r.base = address(s);
    r.stride = count > 1 ? static_cast<std::uint64_t>(stride) * sizeof(float) : 0;
    r.count = count;
    r.rows = 1;
    r.width = std::int64_t{n} * std::int64_t{sizeof(float)};
    return r;
}

// Whether two blocks, of the same row pitch, share a byte. With y - x = q * pitch + r,
// 0 <= r < pitch, row j of y starts r bytes into the pitch of row q + j of x and, rows
// being at most a pitch long, reaches at most into row q + j + 1: it meets row q + j when r
// is below x's width, row q + j + 1 when it runs past the pitch's end, each where that row
// of x exists.
inline bool blocks_intersect(std::uint64_t x, const Region &X, std::uint64_t y, const Region &Y)
{
    const std::int64_t d = y >= x ? static_cast<std::int64_t>(y - x) : -static_cast<std::int64_t>(x - y);
    std::int64_t q = d / kRowPitch;
    std::int64_t r = d % kRowPitch;
    if (r < 0) {
        r += kRowPitch;
        --q;
    }
    // Some j in [0, Y.rows) with 0 <= j + c < X.rows.
    const auto rows_meet = [&](std::int64_t c) { return c > -Y.rows && c < X.rows; };
    return (r < X.width && rows_meet(q)) || (r + Y.width > kRowPitch && rows_meet(q + 1));
}

// Index of X's first block that ends after `limit`, where X's block i ends at or before it.
inline std::int64_t first_block_ending_after(const Region &X, std::uint64_t limit)
{
    if (X.stride == 0) return X.count;
    return static_cast<std::int64_t>((limit - X.base - block_extent(X)) / X.stride) + 1;
}

// Whether two regions share a byte: disjoint spans at once, otherwise the blocks of both in
// address order, each pair that overlaps in span decided row against row.
inline bool regions_intersect(const Region &X, const Region &Y)
{
    if (X.count == 0 || Y.count == 0) return false;
    const std::uint64_t ex = block_extent(X), ey = block_extent(Y);
    if (block_start(X, X.count - 1) + ex <= Y.base || block_start(Y, Y.count - 1) + ey <= X.base) return false;
    std::int64_t i = 0, j = 0;
    while (i < X.count && j < Y.count) {
        const std::uint64_t xs = block_start(X, i), ys = block_start(Y, j);
        if (xs + ex <= ys) {
            i = first_block_ending_after(X, ys);
        } else if (ys + ey <= xs) {
            j = first_block_ending_after(Y, xs);
        } else {
            if (blocks_intersect(xs, X, ys, Y)) return true;
            // The block that ends first meets no later block of the other.
            if (xs + ex <= ys + ey)
                ++i;
            else
                ++j;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------
// The shape (m, n, p, nu, nv), the same for CSVD and for every matrix of a batch, at
// parameter positions first..first + 4. p is compared with 8 - n rather than n + p
// with 8, so that no p overflows the sum.

inline bool n_within_limits(int n) { return n >= 1 && n <= kRowLength; }

// m's own limit, m >= n, judged where n is within its own.
inline bool m_within_limits(int m, int n) { return m >= 1 && !(n_within_limits(n) && m < n); }

inline bool nu_within_limits(int m, int n, int nu) { return nu == 0 || (nu >= n && nu <= m && nu <= kRowLength); }

// The texts of the limit on p, which CSVD names separately and CSVDBatch together.
struct ExtraColumnTexts {
    const char *negative;
    const char *beyond;
};

inline Verdict judge_shape(int first, int m, int n, int p, int nu, int nv, ExtraColumnTexts p_texts)
{
    if (!m_within_limits(m, n)) return {-first, "m must be at least n"};
    if (!n_within_limits(n)) return {-(first + 1), "n must be in 1..8"};
    if (p < 0) return {-(first + 2), p_texts.negative};
    if (p > kRowLength - n) return {-(first + 2), p_texts.beyond};
    if (!nu_within_limits(m, n, nu)) return {-(first + 3), "nu must be 0 or in n..min(m, 8)"};
    if (nv != 0 && nv != n) return {-(first + 4), "nv must be 0 or n"};
    return kRuns;
}

// An output (s, U, V) in the order of the parameter list: null where it is needed, its
// stride (CSVDBatch; at the next position) and its elements against those of the
// arguments before it.
struct Output {
    int position;
    bool missing;    // null where it is needed
    bool stride_ok;  // its stride within its limit (or not used)
    Region region;
    const char *missing_text;
    const char *stride_text;
    const char *overlap_text;
};

// The outputs in order, each after those before it, their elements against A's and those
// of the outputs before them.
template <int kOutputs>
Verdict judge_outputs(const Region &a, const Output (&outputs)[kOutputs])
{
    for (int k = 0; k < kOutputs; ++k) {
        const Output &o = outputs[k];
        if (o.missing) return {-o.position, o.missing_text};
        if (!o.stride_ok) return {-(o.position + 1), o.stride_text};
        bool meets = regions_intersect(o.region, a);
        for (int e = 0; e < k && !meets; ++e) meets = regions_intersect(o.region, outputs[e].region);
        if (meets) return {-o.position, o.overlap_text};
    }
    return kRuns;
}

// ---------------------------------------------------------------------------------------
// CSVD(A 1, m 2, n 3, p 4, nu 5, nv 6, s 7, U 8, V 9).

// From the first byte an argument names to the end of the last, [begin, end).
struct Span {
    std::uint64_t begin, end;
};

inline Span matrix_span(const ComplexF *X, int rows, int cols)
{
    const std::uint64_t begin = address(X);
    return {begin, begin + static_cast<std::uint64_t>((std::int64_t{rows} - 1) * kRowPitch +
                                                      std::int64_t{cols} * std::int64_t{sizeof(ComplexF)})};
}

inline bool spans_meet(Span x, Span y) { return x.begin < y.end && y.begin < x.end; }

// The usual call, each argument in a buffer of its own: no two spans meet, so no two
// arguments intersect. Decided in a few instructions, before the exact judgement.
inline bool apart(const ComplexF *A, int m, int n, int p, int nu, int nv, const float *s, const ComplexF *U,
                  const ComplexF *V)
{
    if (s == nullptr || (nu > 0 && U == nullptr) || (nv > 0 && V == nullptr)) return false;
    const Span a = matrix_span(A, m, n + p);
    const Span values{address(s), address(s) + static_cast<std::uint64_t>(n) * sizeof(float)};
    if (spans_meet(a, values)) return false;
    const Span u = nu > 0 ? matrix_span(U, m, nu) : Span{0, 0};
    if (nu > 0 && (spans_meet(u, a) || spans_meet(u, values))) return false;
    if (nv == 0) return true;
    const Span v = matrix_span(V, n, nv);
    return !spans_meet(v, a) && !spans_meet(v, values) && (nu == 0 || !spans_meet(v, u));
}

inline Verdict judge_call(const ComplexF *A, int m, int n, int p, int nu, int nv, const float *s, const ComplexF *U,
                          const ComplexF *V)
{
    if (A == nullptr) return {-1, "A must not be null"};
    const Verdict shape = judge_shape(2, m, n, p, nu, nv, {"p must be non-negative", "n + p must be at most 8"});
    if (shape.code != 0) return shape;
    if (apart(A, m, n, p, nu, nv, s, U, V)) return kRuns;
    const Output outputs[] = {
        {7, s == nullptr, true, values_region(s, n), "s must not be null", nullptr, "s must share no element with A"},
        {8, nu > 0 && U == nullptr, true, matrix_region(nu > 0 ? U : nullptr, m, nu), "U must not be null when nu > 0",
         nullptr, "U must share no element with A or s"},
        {9, nv > 0 && V == nullptr, true, matrix_region(nv > 0 ? V : nullptr, n, nv), "V must not be null when nv > 0",
         nullptr, "V must share no element with A, s or U"},
    };
    return judge_outputs(matrix_region(A, m, n + p), outputs);
}

// ---------------------------------------------------------------------------------------
// CSVDBatch(count 1, A 2, strideA 3, m 4, n 5, p 6, nu 7, nv 8, s 9, strideS 10, U 11,
// strideU 12, V 13, strideV 14). Pointers matter only when there is a matrix, strides only
// when there is a second one.

// stride >= kRowLength * rows, without forming the product (it may not fit a 32-bit ptrdiff_t).
inline bool stride_holds_rows(std::ptrdiff_t stride, int rows) { return stride >= 0 && stride / kRowLength >= rows; }

inline Verdict judge_batch(std::ptrdiff_t count, const ComplexF *A, std::ptrdiff_t strideA, int m, int n, int p,
                           int nu, int nv, const float *s, std::ptrdiff_t strideS, const ComplexF *U,
                           std::ptrdiff_t strideU, const ComplexF *V, std::ptrdiff_t strideV)
{
    if (count < 0) return {-1, "count must be non-negative"};
    const bool some = count >= 1, several = count >= 2;
    if (some && A == nullptr) return {-2, "A must not be null"};
    if (several && m_within_limits(m, n) && !stride_holds_rows(strideA, m)) return {-3, "strideA must be at least 8 m"};
    const char *p_text = "p must be non-negative and n + p at most 8";
    const Verdict shape = judge_shape(4, m, n, p, nu, nv, {p_text, p_text});
    if (shape.code != 0 || !some) return shape;
    const bool s_stride_ok = !several || strideS >= n;
    const bool u_stride_ok = !several || nu == 0 || stride_holds_rows(strideU, m);
    const bool v_stride_ok = !several || nv == 0 || stride_holds_rows(strideV, n);
    // A region is built only once its stride is known to hold its matrices.
    const Output outputs[] = {
        {9, s == nullptr, s_stride_ok, s_stride_ok ? values_region(s, n, count, strideS) : Region{},
         "s must not be null", "strideS must be at least n", "the values s must share no element with any A"},
        {11, nu > 0 && U == nullptr, u_stride_ok,
         u_stride_ok ? matrix_region(nu > 0 ? U : nullptr, m, nu, count, strideU) : Region{},
         "U must not be null when nu > 0", "strideU must be at least 8 m when nu > 0",
         "the matrices U must share no element with any A or s"},
        {13, nv > 0 && V == nullptr, v_stride_ok,
         v_stride_ok ? matrix_region(nv > 0 ? V : nullptr, n, nv, count, strideV) : Region{},
         "V must not be null when nv > 0", "strideV must be at least 8 n when nv > 0",
         "the matrices V must share no element with any A, s or U"},
    };
    return judge_outputs(matrix_region(A, m, n + p, count, strideA), outputs);
}

// ---------------------------------------------------------------------------------------
// What a refused call writes.

// The regions of A, U and V as far as the counts and strides define them (an argument
// whose own limits fail names no elements here), for the question whether s may be
// written.
struct Neighbours {
    Region a, u, v;
};

inline bool shares_no_element(const Region &values, const Neighbours &others)
{
    return !regions_intersect(values, others.a) && !regions_intersect(values, others.u) &&
           !regions_intersect(values, others.v);
}

inline Neighbours call_neighbours(const ComplexF *A, int m, int n, int p, int nu, int nv, const ComplexF *U,
                                  const ComplexF *V)
{
    const int a_columns = p >= 0 && p <= kRowLength - n ? n + p : n;
    const bool u_named = nu >= 1 && nu <= kRowLength, v_named = nv == n;
    return {matrix_region(A, m, a_columns), matrix_region(u_named ? U : nullptr, m, nu),
            matrix_region(v_named ? V : nullptr, n, nv)};
}

// s[0..n-1] of a refused call: NaN where s certainly has room (n in 1..8, s not null) and
// shares no element with A, U or V; nothing otherwise.
// (Not inlined, here and below: the refusal's regions must not enlarge the frame that the
// decomposition runs under.)
__attribute__((noinline)) inline void mark_values_invalid(const ComplexF *A, int m, int n, int p, int nu, int nv, float *s, const ComplexF *U,
                                const ComplexF *V)
{
    if (!n_within_limits(n) || s == nullptr) return;
    if (!shares_no_element(values_region(s, n), call_neighbours(A, m, n, p, nu, nv, U, V))) return;
    for (int k = 0; k < n; ++k) s[k] = std::numeric_limits<float>::quiet_NaN();
}

// The same for each matrix of a refused batch, where the value arrays of the matrices are
// certain to be disjoint and to have room (count >= 1, n in 1..8, s not null and, for more
// than one matrix, strideS >= n) and share no element with any A, U or V whose stride
// holds its matrices. Nothing otherwise.
__attribute__((noinline)) inline void mark_batch_values_invalid(std::ptrdiff_t count, const ComplexF *A, std::ptrdiff_t strideA, int m, int n,
                                      int p, int nu, int nv, float *s, std::ptrdiff_t strideS, const ComplexF *U,
                                      std::ptrdiff_t strideU, const ComplexF *V, std::ptrdiff_t strideV)
{
    if (count < 1 || !n_within_limits(n) || s == nullptr || (count > 1 && strideS < n)) return;
    Neighbours others = call_neighbours(A, m, n, p, nu, nv, U, V);
    const auto spread = [count](Region r, const ComplexF *X, std::ptrdiff_t stride, int rows) {
        if (count > 1 && !stride_holds_rows(stride, rows)) return Region{};
        if (r.count == 0) return r;
        return matrix_region(X, static_cast<int>(r.rows), static_cast<int>(r.width / std::int64_t{sizeof(ComplexF)}),
                             count, stride);
    };
    others.a = spread(others.a, A, strideA, m);
    others.u = spread(others.u, U, strideU, m);
    others.v = spread(others.v, V, strideV, n);
    if (!shares_no_element(values_region(s, n, count, strideS), others)) return;
    for (std::ptrdiff_t k = 0; k < count; ++k)
        for (int j = 0; j < n; ++j) s[k * strideS + j] = std::numeric_limits<float>::quiet_NaN();
}

// A build without NDEBUG stops at a refused call, naming the limit it breaks.
inline void assert_runs(const char *call, const Verdict &verdict)
{
#ifndef NDEBUG
    if (verdict.code != 0) std::fprintf(stderr, "%s: %s (argument %d)\n", call, verdict.limit, -verdict.code);
    assert(verdict.code == 0 && "the arguments break a limit, named on the line above");
#else
    (void)call, (void)verdict;
#endif
}

}  // namespace csvd_detail

#endif
