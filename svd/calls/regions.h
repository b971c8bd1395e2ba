// SPDX-License-Identifier: MIT
// regions.h - the elements an argument names, as regions of the address space, and whether
// two regions share an element: the arithmetic of the argument judgement (argument_limits.h).
// Internal to the calls.
//
// Every product and sum is bounded first, so that none overflows whatever the values, and
// every decision takes a bounded number of steps: the intersection of two strided regions is
// decided by arithmetic on their strides, not by a walk over their blocks.
#ifndef CSVD_CALLS_REGIONS_H
#define CSVD_CALLS_REGIONS_H

#include <climits>
#include <cstddef>
#include <cstdint>

#include "csvd.h"

namespace csvd_detail {

// The row length of the storage and the largest n (under the prefixed name: the exported
// checks are compiled without the short ones).
constexpr int kRowLength = CSVD_MAX_DIM;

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

}  // namespace csvd_detail

#endif  // CSVD_CALLS_REGIONS_H
