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
// elements is valid, and intersection is decided exactly. Addresses are compared as
// integers: the arguments may come from different allocations.
//
// The address space. Every element an argument names must lie within the address space,
// and each argument's elements within PTRDIFF_MAX bytes of its first (the largest object,
// and what keeps every offset the call forms, k * stride + i * 8 + j, within ptrdiff_t). A
// count, stride or row count that takes an argument beyond is a wrong argument like any
// other. Every product and sum below is bounded first, so that none overflows whatever the
// values, and every judgement takes a bounded number of steps: the intersection of two
// arguments is decided by arithmetic on their strides, not by a walk over their matrices.
//
// A refused call writes only s (NaN), and only where the judgement shows the values to lie
// within the address space, apart from one another and apart from every element another
// argument names: the caller's data survive the error.
#ifndef CSVD_ARGUMENT_LIMITS_H
#define CSVD_ARGUMENT_LIMITS_H

#include <cassert>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "calls/regions.h"
#include "csvd.h"

namespace csvd_detail {

// The verdict on a call's arguments: code 0 when the call runs, otherwise -i for the
// argument i (1-based) at fault, and the limit it breaks (for the debug stop).
struct Verdict {
    int code;
    const char *limit;
};

constexpr Verdict kRuns{0, nullptr};

// ---------------------------------------------------------------------------------------
// The shape (m, n, p, nu, nv), the same for CSVD and for every matrix of a batch, at
// parameter positions first..first + 4. p is compared with 8 - n rather than n + p
// with 8, so that no p overflows the sum.

inline bool n_within_limits(int n) { return n >= 1 && n <= kRowLength; }

// m's own limits (at least 1, rows within the address space), and m >= n, judged where n is
// within its own.
inline bool m_within_limits(int m, int n) { return m >= 1 && m <= kMaxRows && !(n_within_limits(n) && m < n); }

inline bool nu_within_limits(int m, int n, int nu) { return nu == 0 || (nu >= n && nu <= m && nu <= kRowLength); }

// The texts of the limit on p, which CSVD names separately and CSVDBatch together.
struct ExtraColumnTexts {
    const char *negative;
    const char *beyond;
};

inline Verdict judge_shape(int first, int m, int n, int p, int nu, int nv, ExtraColumnTexts p_texts)
{
    if (m > kMaxRows) return {-first, "m must be at most PTRDIFF_MAX / 64 (the rows must fit the address space)"};
    if (!m_within_limits(m, n)) return {-first, "m must be at least n"};
    if (!n_within_limits(n)) return {-(first + 1), "n must be in 1..8"};
    if (p < 0) return {-(first + 2), p_texts.negative};
    if (p > kRowLength - n) return {-(first + 2), p_texts.beyond};
    if (!nu_within_limits(m, n, nu)) return {-(first + 3), "nu must be 0 or in n..min(m, 8)"};
    if (nv != 0 && nv != n) return {-(first + 4), "nv must be 0 or n"};
    return kRuns;
}

// An argument's elements, and the texts of the codes that blame it: at its own position
// where its first matrix leaves the address space, at its stride's (CSVDBatch: the next
// position) where a later one does.
struct Placed {
    Described elements;
    const char *block_text;
    const char *span_text;
};

inline Verdict judge_placement(int position, const Placed &x)
{
    if (x.elements.fit == Fit::block_outside) return {-position, x.block_text};
    if (x.elements.fit == Fit::span_outside) return {-(position + 1), x.span_text};
    return kRuns;
}

// An output (s, U, V) in the order of the parameter list: null where it is needed, its
// stride (CSVDBatch; at the next position), its elements within the address space, and
// its elements against those of the arguments before it.
struct Output {
    int position;
    bool used;       // needed (for U and V: nu > 0, nv > 0)
    bool missing;    // null where it is needed
    bool stride_ok;  // its stride within its limit (or not used)
    Placed placed;   // described where it is used, not missing and its stride within its limit
    const char *missing_text;
    const char *stride_text;
    const char *overlap_text;
};

// The outputs in order, each after those before it, their elements against A's and those
// of the outputs before them. (Not inlined, here and below: the regions must not enlarge
// the frame that the decomposition runs under.)
template <int kOutputs>
__attribute__((noinline)) Verdict judge_outputs(const Region &a, const Output (&outputs)[kOutputs])
{
    for (int k = 0; k < kOutputs; ++k) {
        const Output &o = outputs[k];
        if (!o.used) continue;
        if (o.missing) return {-o.position, o.missing_text};
        if (!o.stride_ok) return {-(o.position + 1), o.stride_text};
        const Verdict placement = judge_placement(o.position, o.placed);
        if (placement.code != 0) return placement;
        const Region &r = o.placed.elements.region;
        bool meets = regions_intersect(r, a);
        for (int e = 0; e < k && !meets; ++e)
            meets = outputs[e].used && regions_intersect(r, outputs[e].placed.elements.region);
        if (meets) return {-o.position, o.overlap_text};
    }
    return kRuns;
}

// ---------------------------------------------------------------------------------------
// CSVD(A 1, m 2, n 3, p 4, nu 5, nv 6, s 7, U 8, V 9).

// One matrix of rows by cols elements at X, and n values at s.
inline Described one_matrix(const ComplexF *X, int rows, int cols)
{
    return describe(address(X), 1, 0, sizeof(ComplexF), static_cast<std::uint64_t>(rows),
                    static_cast<std::uint64_t>(cols) * sizeof(ComplexF));
}

inline Described one_value_array(const float *s, int n)
{
    return describe(address(s), 1, 0, sizeof(float), 1, static_cast<std::uint64_t>(n) * sizeof(float));
}

// From the first byte an argument names to the end of the last, [begin, end).
struct Span {
    std::uint64_t begin, end;
};

inline bool spans_meet(Span x, Span y) { return x.begin < y.end && y.begin < x.end; }

// The span of one block, where it lies within the address space.
inline bool block_span(const void *X, std::uint64_t rows, std::uint64_t width, Span &span)
{
    const std::uint64_t begin = address(X), extent = block_extent(rows, width);
    if (extent > kLastAddress - begin) return false;
    span = {begin, begin + extent};
    return true;
}

// The usual call, each argument in a buffer of its own: no two spans meet, so no two
// arguments intersect. Decided in a few instructions, before the exact judgement (which
// also decides whatever this leaves: a missing pointer, a span beyond the address space).
inline bool apart(const ComplexF *A, int m, int n, int p, int nu, int nv, const float *s, const ComplexF *U,
                  const ComplexF *V)
{
    if (s == nullptr || (nu > 0 && U == nullptr) || (nv > 0 && V == nullptr)) return false;
    const std::uint64_t rows = static_cast<std::uint64_t>(m), element = sizeof(ComplexF);
    Span a{}, values{}, u{}, v{};
    if (!block_span(A, rows, static_cast<std::uint64_t>(n + p) * element, a) ||
        !block_span(s, 1, static_cast<std::uint64_t>(n) * sizeof(float), values) || spans_meet(a, values))
        return false;
    if (nu > 0 && (!block_span(U, rows, static_cast<std::uint64_t>(nu) * element, u) || spans_meet(u, a) ||
                   spans_meet(u, values)))
        return false;
    if (nv == 0) return true;
    if (!block_span(V, static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(nv) * element, v)) return false;
    return !spans_meet(v, a) && !spans_meet(v, values) && (nu == 0 || !spans_meet(v, u));
}

__attribute__((noinline)) inline Verdict judge_call_exactly(const ComplexF *A, int m, int n, int p, int nu, int nv,
                                                            const float *s, const ComplexF *U, const ComplexF *V)
{
    const Placed a{one_matrix(A, m, n + p), "A's m rows must lie within the address space", nullptr};
    const Verdict placement = judge_placement(1, a);
    if (placement.code != 0) return placement;
    const auto output = [](int position, bool used, bool missing, Described elements, const char *missing_text,
                           const char *block_text, const char *overlap_text) {
        return Output{position, used,    missing,      true, Placed{elements, block_text, nullptr},
                      missing_text, nullptr, overlap_text};
    };
    const Described none{Fit::fits, {}};
    const Output outputs[] = {
        output(7, true, s == nullptr, s == nullptr ? none : one_value_array(s, n), "s must not be null",
               "s[0..n-1] must lie within the address space", "s must share no element with A"),
        output(8, nu > 0, U == nullptr, nu > 0 && U != nullptr ? one_matrix(U, m, nu) : none,
               "U must not be null when nu > 0", "U's m rows must lie within the address space",
               "U must share no element with A or s"),
        output(9, nv > 0, V == nullptr, nv > 0 && V != nullptr ? one_matrix(V, n, nv) : none,
               "V must not be null when nv > 0", "V's n rows must lie within the address space",
               "V must share no element with A, s or U"),
    };
    return judge_outputs(a.elements.region, outputs);
}

inline Verdict judge_call(const ComplexF *A, int m, int n, int p, int nu, int nv, const float *s, const ComplexF *U,
                          const ComplexF *V)
{
    if (A == nullptr) return {-1, "A must not be null"};
    const Verdict shape = judge_shape(2, m, n, p, nu, nv, {"p must be non-negative", "n + p must be at most 8"});
    if (shape.code != 0) return shape;
    if (apart(A, m, n, p, nu, nv, s, U, V)) return kRuns;
    return judge_call_exactly(A, m, n, p, nu, nv, s, U, V);
}

// ---------------------------------------------------------------------------------------
// CSVDBatch(count 1, A 2, strideA 3, m 4, n 5, p 6, nu 7, nv 8, s 9, strideS 10, U 11,
// strideU 12, V 13, strideV 14). Pointers matter only when there is a matrix, strides only
// when there is a second one.

// stride >= kRowLength * rows, without forming the product (it may not fit a 32-bit ptrdiff_t).
inline bool stride_holds_rows(std::ptrdiff_t stride, int rows) { return stride >= 0 && stride / kRowLength >= rows; }

// count matrices of rows by cols elements from X, stride elements apart, and count arrays of
// n values from s.
inline Described matrices(const ComplexF *X, std::ptrdiff_t count, std::ptrdiff_t stride, int rows, int cols)
{
    return describe(address(X), count, stride, sizeof(ComplexF), static_cast<std::uint64_t>(rows),
                    static_cast<std::uint64_t>(cols) * sizeof(ComplexF));
}

inline Described value_arrays(const float *s, std::ptrdiff_t count, std::ptrdiff_t stride, int n)
{
    return describe(address(s), count, stride, sizeof(float), 1, static_cast<std::uint64_t>(n) * sizeof(float));
}

inline bool count_within_limits(std::ptrdiff_t count)
{
    return count >= 0 && static_cast<std::uint64_t>(count) <= kMaxCount;
}

__attribute__((noinline)) inline Verdict judge_batch_elements(std::ptrdiff_t count, const ComplexF *A,
                                                              std::ptrdiff_t strideA, int m, int n, int p, int nu,
                                                              int nv, const float *s, std::ptrdiff_t strideS,
                                                              const ComplexF *U, std::ptrdiff_t strideU,
                                                              const ComplexF *V, std::ptrdiff_t strideV)
{
    const Placed a{matrices(A, count, strideA, m, n + p), "A's first matrix must lie within the address space",
                   "strideA must place the count matrices A within the address space"};
    const Verdict placement = judge_placement(2, a);
    if (placement.code != 0) return placement;
    const bool several = count >= 2;
    const bool s_stride_ok = !several || strideS >= n;
    const bool u_stride_ok = !several || nu == 0 || stride_holds_rows(strideU, m);
    const bool v_stride_ok = !several || nv == 0 || stride_holds_rows(strideV, n);
    const Described none{Fit::fits, {}};
    // A region is described only once its pointer is there and its stride holds its matrices.
    const Output outputs[] = {
        {9, true, s == nullptr, s_stride_ok,
         {s != nullptr && s_stride_ok ? value_arrays(s, count, strideS, n) : none,
          "the first values s[0..n-1] must lie within the address space",
          "strideS must place the count value arrays within the address space"},
         "s must not be null", "strideS must be at least n", "the values s must share no element with any A"},
        {11, nu > 0, U == nullptr, u_stride_ok,
         {nu > 0 && U != nullptr && u_stride_ok ? matrices(U, count, strideU, m, nu) : none,
          "U's first matrix must lie within the address space",
          "strideU must place the count matrices U within the address space"},
         "U must not be null when nu > 0", "strideU must be at least 8 m when nu > 0",
         "the matrices U must share no element with any A or s"},
        {13, nv > 0, V == nullptr, v_stride_ok,
         {nv > 0 && V != nullptr && v_stride_ok ? matrices(V, count, strideV, n, nv) : none,
          "V's first matrix must lie within the address space",
          "strideV must place the count matrices V within the address space"},
         "V must not be null when nv > 0", "strideV must be at least 8 n when nv > 0",
         "the matrices V must share no element with any A, s or U"},
    };
    return judge_outputs(a.elements.region, outputs);
}

inline Verdict judge_batch(std::ptrdiff_t count, const ComplexF *A, std::ptrdiff_t strideA, int m, int n, int p,
                           int nu, int nv, const float *s, std::ptrdiff_t strideS, const ComplexF *U,
                           std::ptrdiff_t strideU, const ComplexF *V, std::ptrdiff_t strideV)
{
    if (count < 0) return {-1, "count must be non-negative"};
    if (!count_within_limits(count))
        return {-1, "count must be at most 1 + (PTRDIFF_MAX - 8) / 64 (the matrices must fit the address space)"};
    const bool some = count >= 1, several = count >= 2;
    if (some && A == nullptr) return {-2, "A must not be null"};
    if (several && m_within_limits(m, n) && !stride_holds_rows(strideA, m)) return {-3, "strideA must be at least 8 m"};
    const char *p_text = "p must be non-negative and n + p at most 8";
    const Verdict shape = judge_shape(4, m, n, p, nu, nv, {p_text, p_text});
    if (shape.code != 0 || !some) return shape;
    return judge_batch_elements(count, A, strideA, m, n, p, nu, nv, s, strideS, U, strideU, V, strideV);
}

// ---------------------------------------------------------------------------------------
// What a refused call writes: NaN into the values, where they lie within the address space,
// apart from one another, and apart from every element that A, U and V name as far as
// their own arguments define them (a pointer that is null, a row or column count below 1
// or beyond 8 names nothing); each of those must lie within the address space too, so that
// the question has an answer. Nothing where any of that fails.

// The elements A, U and V name, with their strides (unused for one matrix) whatever their
// limits: each either names nothing, or lies within the address space, or makes `known`
// false.
struct Neighbours {
    Region a, u, v;
    bool known = true;
};

inline Neighbours neighbours(std::ptrdiff_t count, const ComplexF *A, std::ptrdiff_t strideA, int m, int n, int p,
                             int nu, int nv, const ComplexF *U, std::ptrdiff_t strideU, const ComplexF *V,
                             std::ptrdiff_t strideV)
{
    Neighbours others;
    const auto name = [&others, count](Region &r, const ComplexF *X, std::ptrdiff_t stride, int rows, int cols) {
        if (X == nullptr || rows < 1 || cols < 1) return;
        const Described d = matrices(X, count, stride, rows, cols);
        if (d.fit == Fit::fits)
            r = d.region;
        else
            others.known = false;
    };
    name(others.a, A, strideA, m, p >= 0 && p <= kRowLength - n ? n + p : n);
    if (nu >= 1 && nu <= kRowLength) name(others.u, U, strideU, m, nu);
    if (nv == n) name(others.v, V, strideV, n, nv);
    return others;
}

inline bool values_may_be_marked(const Described &values, const Neighbours &others)
{
    return values.fit == Fit::fits && others.known && !regions_intersect(values.region, others.a) &&
           !regions_intersect(values.region, others.u) && !regions_intersect(values.region, others.v);
}

// s[0..n-1] of a refused call: NaN where n is in 1..8, s is not null and the values may be
// marked; nothing otherwise.
__attribute__((noinline)) inline void mark_values_invalid(const ComplexF *A, int m, int n, int p, int nu, int nv,
                                                          float *s, const ComplexF *U, const ComplexF *V)
{
    if (!n_within_limits(n) || s == nullptr) return;
    if (!values_may_be_marked(one_value_array(s, n), neighbours(1, A, 0, m, n, p, nu, nv, U, 0, V, 0))) return;
    for (int k = 0; k < n; ++k) s[k] = std::numeric_limits<float>::quiet_NaN();
}

// The same for each matrix of a refused batch, where the batch is refused for one of its
// outputs (code -9 or below: s, U, V or their strides), so that count, A, strideA and the shape
// are within their limits and every matrix's A is well formed, or where it holds one matrix
// (marked as CSVD marks its values), s is not null and, for more than one matrix,
// strideS >= n (the value arrays apart), and the values may be marked. Nothing otherwise: a
// batch of several matrices refused for its count, its A or its shape has no matrix whose
// region the judgement could show, and a count it cannot hold to a buffer must not lead it to
// write count values (a count of 2^40 with a wrong m would write far past a small s).
constexpr int kFirstOutputCodeOfABatch = -9;

__attribute__((noinline)) inline void mark_batch_values_invalid(int code, std::ptrdiff_t count, const ComplexF *A,
                                                                std::ptrdiff_t strideA, int m, int n, int p, int nu,
                                                                int nv, float *s, std::ptrdiff_t strideS,
                                                                const ComplexF *U, std::ptrdiff_t strideU,
                                                                const ComplexF *V, std::ptrdiff_t strideV)
{
    if (code > kFirstOutputCodeOfABatch && count != 1) return;
    if (count < 1 || !count_within_limits(count) || !n_within_limits(n) || s == nullptr || (count > 1 && strideS < n))
        return;
    if (!values_may_be_marked(value_arrays(s, count, strideS, n),
                              neighbours(count, A, strideA, m, n, p, nu, nv, U, strideU, V, strideV)))
        return;
    // Every offset k * strideS + j is within the values' span, at most PTRDIFF_MAX bytes.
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
