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
// The address space and the arithmetic of the judgement.

// The last address, and the most bytes one argument may span (each as a 64-bit number).
constexpr std::uint64_t kLastAddress = UINTPTR_MAX;
constexpr std::uint64_t kLargestSpan = PTRDIFF_MAX;

// Bytes of a storage row.
constexpr std::uint64_t kRowPitch = std::uint64_t{kRowLength} * sizeof(ComplexF);

// The most rows a matrix may have: m rows span at most m * 64 bytes. Beyond any int where
// ptrdiff_t has 64 bits; 2^25 - 1 where it has 32.
constexpr int kMaxRows = PTRDIFF_MAX / kRowPitch < INT_MAX ? static_cast<int>(PTRDIFF_MAX / kRowPitch) : INT_MAX;

// The most matrices of a batch: the A of count matrices spans at least (count - 1) * 64 + 8
// bytes (strideA >= 8 m >= 8 elements, and one element).
constexpr std::uint64_t kMaxCount = (kLargestSpan - sizeof(ComplexF)) / kRowPitch + 1;

// Signed integers wide enough for the intersection's arithmetic: differences of addresses
// and products of two spans. 128 bits where ptrdiff_t has 64; 64 bits suffice where it has
// 32 (an address below 2^32, a span below 2^31).
#if PTRDIFF_MAX > INT32_MAX
#if defined(__SIZEOF_INT128__)
__extension__ typedef __int128 Wide;
#else
#error "the argument judgement needs a 128-bit integer type where ptrdiff_t has 64 bits"
#endif
#else
typedef std::int64_t Wide;
#endif

static_assert(sizeof(std::uintptr_t) <= sizeof(std::uint64_t) && sizeof(std::ptrdiff_t) <= sizeof(std::uint64_t),
              "addresses and offsets must fit 64 bits");

// Floor and ceiling of a / b, b > 0.
inline Wide floor_div(Wide a, Wide b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
inline Wide ceil_div(Wide a, Wide b) { return a >= 0 ? (a + b - 1) / b : -((-a) / b); }

// a mod b in 0..b-1, b > 0.
inline Wide floor_mod(Wide a, Wide b)
{
    const Wide r = a % b;
    return r < 0 ? r + b : r;
}

// The least x >= 0 with l <= (a x) mod m <= r, or -1 where there is none; 0 <= a,
// 0 <= l <= r < m. Where no multiple of a falls in [l, r] itself, every solution wraps past m:
// a x - m y in [l, r] for some y >= 1, at most one x per y (the window is narrower than a), and
// y is the least with (m y) mod a in [a - r mod a, a - l mod a], the same question for
// (m mod a, a): Euclid's steps, at most about 93 for 64-bit numbers. The products stay below
// m^2.
inline Wide least_in_window(Wide a, Wide m, Wide l, Wide r)
{
    a %= m;
    if (l == 0) return 0;
    if (a == 0) return -1;
    const Wide x = (l + a - 1) / a;
    if (a * x <= r) return x;
    const Wide y = least_in_window(m % a, a, a - r % a, a - l % a);
    if (y < 0) return -1;
    return (l + m * y + a - 1) / a;
}

// Whether some t in [0, last] has (alpha t + beta) mod m <= k; 0 <= alpha, beta < m, k >= 0.
inline bool window_reached(Wide alpha, Wide beta, Wide m, Wide k, Wide last)
{
    if (k >= m - 1 || beta <= k) return true;
    const Wide t = least_in_window(alpha, m, m - beta, m - beta + k);
    return t >= 0 && t <= last;
}

// Whether some t in [0, last] has t a in [lo, hi]; a >= 0.
inline bool multiple_in(Wide a, Wide last, Wide lo, Wide hi)
{
    if (last == 0 || a == 0) return lo <= 0 && 0 <= hi;
    const Wide first = lo > 0 ? ceil_div(lo, a) : 0, top = floor_div(hi, a);
    return first <= (top < last ? top : last);
}

// Whether some i in [0, I] and j in [0, J] have j b - i a in [lo, lo + width - 1]; a > 0
// where I > 0, b > 0 where J > 0, width >= 1. For each i the multiples j b lie in a window
// [g, g + width - 1], g = lo + i a: one where the window is at least b wide, and then a j in
// [0, J] exactly where the window meets [0, J b]; at most one otherwise, ceil(g / b) b, there
// exactly where (-g) mod b < width: a question of the residues of i a.
inline bool differences_meet(Wide a, Wide I, Wide b, Wide J, Wide lo, Wide width)
{
    if (I == 0) return multiple_in(b, J, lo, lo + width - 1);
    if (J == 0) return multiple_in(a, I, -(lo + width - 1), -lo);
    const Wide top = floor_div(J * b - lo, a);  // g <= J b
    const Wide last = top < I ? top : I;
    if (width >= b) {
        const Wide first = ceil_div(-(lo + width - 1), a);  // g + width - 1 >= 0
        return (first > 0 ? first : 0) <= last;
    }
    Wide first = ceil_div(1 - b - lo, a);  // g > -b
    if (first < 0) first = 0;
    if (first > last) return false;
    return window_reached(floor_mod(-a, b), floor_mod(-lo - first * a, b), b, width - 1, last - first);
}

// ---------------------------------------------------------------------------------------
// Regions: `count` blocks, from `base` (the lowest) one every `stride` bytes, each of `rows`
// rows at a pitch of one storage row, each row naming `width` bytes (1..64) from its start.
// count 0 names nothing. A region is built only where it lies within the address space
// (describe): its end, base + span, is an address (as the end of an object must be), and
// span <= PTRDIFF_MAX.
// Its blocks may overlap (a refused call's stride may be too small or negative).

struct Region {
    std::uint64_t base = 0;
    std::uint64_t stride = 0;
    std::uint64_t count = 0;
    std::uint64_t rows = 0;
    std::uint64_t width = 0;
};

inline std::uint64_t address(const void *p) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p)); }

// Bytes from a block's first element to the end of its last.
inline std::uint64_t block_extent(std::uint64_t rows, std::uint64_t width) { return (rows - 1) * kRowPitch + width; }
inline std::uint64_t block_extent(const Region &r) { return block_extent(r.rows, r.width); }

inline std::uint64_t region_span(const Region &r) { return (r.count - 1) * r.stride + block_extent(r); }

// Whether an argument's elements lie within the address space, and if not, whether its
// first block already leaves it (the pointer's or the row count's fault) or only its later
// ones do (the stride's).
enum class Fit { fits, block_outside, span_outside };

struct Described {
    Fit fit;
    Region region;
};

// `count` (>= 1) blocks of `rows` (1..INT_MAX) rows naming `width` bytes each, the first at
// `first`, each next one `stride` elements of `element` bytes on (strides unused for one).
inline Described describe(std::uint64_t first, std::ptrdiff_t count, std::ptrdiff_t stride, std::uint64_t element,
                          std::uint64_t rows, std::uint64_t width)
{
    const std::uint64_t extent = block_extent(rows, width);
    if (extent > kLargestSpan || extent > kLastAddress - first) return {Fit::block_outside, {}};
    const std::uint64_t magnitude =
        stride < 0 ? static_cast<std::uint64_t>(-(stride + 1)) + 1 : static_cast<std::uint64_t>(stride);
    if (count == 1 || magnitude == 0) return {Fit::fits, {first, 0, 1, rows, width}};  // blocks that coincide are one
    const std::uint64_t room = kLargestSpan - extent;
    if (magnitude > room / element) return {Fit::span_outside, {}};
    const std::uint64_t step = magnitude * element;
    const std::uint64_t gaps = static_cast<std::uint64_t>(count) - 1;
    if (gaps > room / step) return {Fit::span_outside, {}};
    const std::uint64_t reach = gaps * step;
    std::uint64_t base = first;
    if (stride > 0) {
        if (reach > kLastAddress - first - extent) return {Fit::span_outside, {}};
    } else {
        if (reach > first) return {Fit::span_outside, {}};
        base = first - reach;
    }
    return {Fit::fits, {base, step, static_cast<std::uint64_t>(count), rows, width}};
}

// Whether two regions share a byte.
//
// Block i of X (at x_i) and block j of Y (at y_j) share a byte exactly where d = y_j - x_i is
// 64 q + w with q a difference of row indices, -(rows Y - 1) <= q <= rows X - 1, and w one of
// column bytes, -(width Y - 1) <= w <= width X - 1: d in [L, H] = [-(extent Y - 1), extent X -
// 1] with (d + width Y - 1) mod 64 <= width X + width Y - 2 (every residue where the widths
// add up to 65 or more). The residue of d mod 64 depends on i and j only through i mod px
// and j mod py, the periods of the strides mod 64 (at most 16: strides are whole floats);
// within each pair of residue classes, d runs over j' B - i' A + d0 with A = px stride X, B =
// py stride Y, and whether it reaches [L, H] is differences_meet.
__attribute__((noinline)) inline bool regions_intersect(const Region &X, const Region &Y)
{
    if (X.count == 0 || Y.count == 0) return false;
    if (X.base + region_span(X) <= Y.base || Y.base + region_span(Y) <= X.base) return false;
    const Wide lo = -static_cast<Wide>(block_extent(Y) - 1), hi = static_cast<Wide>(block_extent(X) - 1);
    const bool every_residue = X.width + Y.width >= kRowPitch + 1;
    const Wide residues = static_cast<Wide>(X.width + Y.width - 2);
    const auto period = [every_residue](const Region &r) -> std::uint64_t {
        if (every_residue || r.count == 1) return 1;
        std::uint64_t g = kRowPitch, x = r.stride % kRowPitch;  // gcd(stride, 64)
        while (x != 0) {
            const std::uint64_t t = g % x;
            g = x;
            x = t;
        }
        return kRowPitch / g;
    };
    const std::uint64_t px = period(X), py = period(Y);
    const Wide gap = static_cast<Wide>(Y.base) - static_cast<Wide>(X.base);
    for (std::uint64_t ri = 0; ri < px && ri < X.count; ++ri) {
        for (std::uint64_t rj = 0; rj < py && rj < Y.count; ++rj) {
            const Wide d0 = gap + static_cast<Wide>(rj * Y.stride) - static_cast<Wide>(ri * X.stride);
            if (!every_residue && floor_mod(d0 + static_cast<Wide>(Y.width) - 1, kRowPitch) > residues) continue;
            const std::uint64_t I = (X.count - 1 - ri) / px, J = (Y.count - 1 - rj) / py;
            const Wide a = I > 0 ? static_cast<Wide>(px * X.stride) : 0, b = J > 0 ? static_cast<Wide>(py * Y.stride) : 0;
            if (differences_meet(a, static_cast<Wide>(I), b, static_cast<Wide>(J), lo - d0, hi - lo + 1)) return true;
        }
    }
    return false;
}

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
