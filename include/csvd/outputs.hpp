// SPDX-License-Identifier: MIT
// csvd/outputs.hpp - part of csvd.hpp (include that): whether the output views of a call
// share elements, decided exactly for any strides, and the exceptions that say so.
#ifndef CSVD_OUTPUTS_HPP
#define CSVD_OUTPUTS_HPP

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "views.hpp"

namespace csvd {
namespace detail {

// ---------------------------------------------------------------------------------------
// Output views that share elements. The elements one output view names (for svd_batch: the
// view of every matrix) are a footprint: the byte addresses base + sum of v[d] * stride[d]
// over its dimensions d, 0 <= v[d] < extent[d], each the start of an element of `width`
// bytes (4 for s, 8 for a complex element). Two footprints share an element where an element
// of one and an element of the other have a byte in common. This is decided exactly, for any
// strides and signs, as the question whether a sum of a few bounded integer terms reaches a
// short interval; addresses are compared as integers, so the views may come from different
// allocations.

// The largest span in bytes of one footprint. No memory holds that much (the widest virtual
// addresses of today's processors have 57 bits: x86-64 with five-level paging), so a view
// that spans more cannot be one whose elements exist; with this bound every sum below fits
// std::int64_t.
inline constexpr std::int64_t max_footprint_span = std::int64_t{1} << 60;

struct Footprint {
    std::uintptr_t base = 0;
    std::int64_t width = 0;
    int dims = 0;
    std::int64_t stride[3] = {};  // bytes, any sign
    std::int64_t extent[3] = {};  // at least 2: a dimension of one element adds nothing
    std::int64_t span = 0;        // sum of |stride| * (extent - 1)
    bool empty = false;           // no element at all
    bool too_large = false;       // span beyond max_footprint_span: judged no further
};

// One more dimension of `extent` elements `stride` elements apart (elements of f.width bytes),
// without forming a product that could overflow.
inline void add_dimension(Footprint &f, std::ptrdiff_t stride, std::ptrdiff_t extent)
{
    if (extent <= 0) f.empty = true;
    if (extent <= 1 || f.too_large) return;
    const std::uint64_t magnitude =
        stride < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(stride) : static_cast<std::uint64_t>(stride);
    const std::uint64_t room = static_cast<std::uint64_t>(max_footprint_span - f.span);
    const std::uint64_t steps = static_cast<std::uint64_t>(extent - 1), width = static_cast<std::uint64_t>(f.width);
    if (magnitude > room / width / steps) {
        f.too_large = true;
        return;
    }
    const auto bytes = static_cast<std::int64_t>(magnitude * width);
    f.stride[f.dims] = stride < 0 ? -bytes : bytes;
    f.extent[f.dims] = static_cast<std::int64_t>(extent);
    ++f.dims;
    f.span += bytes * static_cast<std::int64_t>(extent - 1);
}

template <class T>
Footprint matrix_footprint(const MatrixView<T> &x, std::ptrdiff_t count = 1, std::ptrdiff_t batch_stride = 0)
{
    Footprint f;
    f.base = reinterpret_cast<std::uintptr_t>(x.data);
    f.width = static_cast<std::int64_t>(sizeof(Complex));
    add_dimension(f, x.row_stride, x.rows);
    add_dimension(f, x.col_stride, x.cols);
    add_dimension(f, batch_stride, count);
    return f;
}

inline Footprint vector_footprint(const VectorView &x, std::ptrdiff_t count = 1, std::ptrdiff_t batch_stride = 0)
{
    Footprint f;
    f.base = reinterpret_cast<std::uintptr_t>(x.data);
    f.width = static_cast<std::int64_t>(sizeof(float));
    add_dimension(f, x.stride, x.size);
    add_dimension(f, batch_stride, count);
    return f;
}

// A term coef * v with v in [0, extent).
struct Term {
    std::int64_t coef = 0, extent = 1;
};

inline std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return a / b + (a % b != 0); }  // a >= 0, b > 0

// a * b mod m for 0 <= a, b < m, without overflow (m < 2^62).
inline std::uint64_t mul_mod(std::uint64_t a, std::uint64_t b, std::uint64_t m)
{
    if (a < (std::uint64_t{1} << 31) && b < (std::uint64_t{1} << 31)) return a * b % m;
    std::uint64_t product = 0;
    for (; b != 0; b >>= 1) {
        if (b & 1) {
            product += a;
            if (product >= m) product -= m;
        }
        a += a;
        if (a >= m) a -= m;
    }
    return product;
}

// Whether c1 * v1 + c2 * v2 lies in [lo, hi] for some v1 in [0, e1), v2 in [0, e2); c1, c2 > 0,
// 0 <= lo <= hi <= c1 * (e1 - 1) + c2 * (e2 - 1), hi - lo below 16. For each multiple T of
// g = gcd(c1, c2) in [lo, hi], the solutions of p v1 + q v2 = T / g (p = c1 / g, q = c2 / g)
// are v1 = r + q t, v2 = w - p t, with r the least v1 (T / g times the inverse of p, mod q);
// they meet the box where an interval of t is not empty.
inline bool two_terms_reach(Term a, Term b, std::int64_t lo, std::int64_t hi)
{
    // Extended Euclid: c1 * x = g (mod c2); |x| <= c2 / g, so nothing overflows.
    std::int64_t r0 = a.coef, r1 = b.coef, x0 = 1, x1 = 0;
    while (r1 != 0) {
        const std::int64_t quotient = r0 / r1;
        const std::int64_t r2 = r0 - quotient * r1, x2 = x0 - quotient * x1;
        r0 = r1;
        r1 = r2;
        x0 = x1;
        x1 = x2;
    }
    const std::int64_t g = r0, p = a.coef / g, q = b.coef / g;
    const auto inverse = static_cast<std::uint64_t>((x0 % q + q) % q);  // p * inverse = 1 (mod q)
    for (std::int64_t target = ceil_div(lo, g) * g; target <= hi; target += g) {
        const std::int64_t tau = target / g;
        const auto r = static_cast<std::int64_t>(
            mul_mod(static_cast<std::uint64_t>(tau % q), inverse, static_cast<std::uint64_t>(q)));
        if (r > a.extent - 1) continue;
        const std::int64_t left = tau - p * r;  // p * r <= c1 * (e1 - 1): no overflow
        if (left < 0) continue;
        const std::int64_t w = left / q;  // v2 at t = 0
        const std::int64_t t_high = std::min((a.extent - 1 - r) / q, w / p);
        const std::int64_t t_low = w > b.extent - 1 ? ceil_div(w - (b.extent - 1), p) : 0;
        if (t_low <= t_high) return true;
    }
    return false;
}

// Whether sum of terms[i].coef * v[i] lies in [lo, hi] for some v[i] in [0, terms[i].extent);
// every coef > 0 and extent >= 2, n <= 6. First the bounding test (the sum's range against
// the interval); then one term, the one of the largest coefficient, takes each value that
// leaves the interval within the others' range, and the others are judged for each. Where the
// elements of a footprint lie in disjoint blocks along its outermost dimension, as in most
// layouts, only the blocks that meet the other footprint's range are visited.
inline bool positive_terms_reach(Term *terms, int n, std::int64_t lo, std::int64_t hi)
{
    std::int64_t total = 0;
    for (int i = 0; i < n; ++i) total += terms[i].coef * (terms[i].extent - 1);
    if (hi < 0 || lo > total) return false;
    lo = std::max<std::int64_t>(lo, 0);
    hi = std::min(hi, total);
    if (n == 0) return true;
    if (n == 1) return ceil_div(lo, terms[0].coef) <= hi / terms[0].coef;
    if (n == 2) return two_terms_reach(terms[0], terms[1], lo, hi);
    int largest = 0;
    for (int i = 1; i < n; ++i)
        if (terms[i].coef > terms[largest].coef) largest = i;
    std::swap(terms[largest], terms[n - 1]);
    const Term t = terms[n - 1];
    const std::int64_t rest = total - t.coef * (t.extent - 1);
    const std::int64_t first = lo > rest ? ceil_div(lo - rest, t.coef) : 0;
    const std::int64_t last = std::min(hi / t.coef, t.extent - 1);
    for (std::int64_t v = first; v <= last; ++v)
        if (positive_terms_reach(terms, n - 1, lo - t.coef * v, hi - t.coef * v)) return true;
    return false;
}

// The same for terms of any sign: coef * v with coef < 0 is |coef| * (extent - 1 - v) -
// |coef| * (extent - 1), and a term of coefficient 0 or one value adds nothing.
inline bool terms_reach(const Term *terms, int n, std::int64_t lo, std::int64_t hi)
{
    Term positive[6];
    int count = 0;
    for (int i = 0; i < n; ++i) {
        if (terms[i].coef == 0 || terms[i].extent <= 1) continue;
        if (terms[i].coef < 0) {
            const std::int64_t shift = -terms[i].coef * (terms[i].extent - 1);
            lo += shift;
            hi += shift;
        }
        positive[count++] = Term{terms[i].coef < 0 ? -terms[i].coef : terms[i].coef, terms[i].extent};
    }
    return positive_terms_reach(positive, count, lo, hi);
}

// Whether two footprints (neither too large) share a byte: y - x in [-(wy - 1), wx - 1] for an
// element x of the first and y of the second.
inline bool footprints_meet(const Footprint &x, const Footprint &y)
{
    if (x.empty || y.empty) return false;
    // y.base - x.base; beyond 2^62 apart, two spans of at most 2^60 bytes cannot meet.
    constexpr std::uint64_t far = std::uint64_t{1} << 62;
    const std::uint64_t bx = x.base, by = y.base;
    std::int64_t offset = 0;
    if (by >= bx) {
        if (by - bx > far) return false;
        offset = static_cast<std::int64_t>(by - bx);
    } else {
        if (bx - by > far) return false;
        offset = -static_cast<std::int64_t>(bx - by);
    }
    Term terms[6];
    int n = 0;
    for (int d = 0; d < y.dims; ++d) terms[n++] = Term{y.stride[d], y.extent[d]};
    for (int d = 0; d < x.dims; ++d) terms[n++] = Term{-x.stride[d], x.extent[d]};
    return terms_reach(terms, n, -(y.width - 1) - offset, x.width - 1 - offset);
}

// Whether two distinct elements of one footprint (not too large) share a byte: a difference
// sum of delta[d] * stride[d] within (-width, width) with delta not all zero. Its first non-zero
// delta may be taken positive: for each dimension c, delta[c] in [1, extent), the deltas
// before it zero and those after it in (-extent, extent).
inline bool footprint_repeats(const Footprint &f)
{
    if (f.empty) return false;
    for (int c = 0; c < f.dims; ++c) {
        Term terms[3];
        int n = 0;
        std::int64_t shift = f.stride[c];  // delta[c] = 1 + v
        terms[n++] = Term{f.stride[c], f.extent[c] - 1};
        for (int d = c + 1; d < f.dims; ++d) {  // delta[d] = v - (extent - 1)
            shift -= f.stride[d] * (f.extent[d] - 1);
            terms[n++] = Term{f.stride[d], 2 * f.extent[d] - 1};
        }
        if (terms_reach(terms, n, -(f.width - 1) - shift, f.width - 1 - shift)) return true;
    }
    return false;
}

// An output view of a call: its name, its footprint for one matrix and, in svd_batch, for
// all of them (`batch`, with the name of its batch stride).
struct OutputView {
    const char *name;
    Footprint one, all;
    bool batch;
    const char *batch_stride_name;
};

// Throws where an output view is too large to exist, names one element twice, shares
// elements with itself across the matrices of a batch, or shares elements with another.
inline void check_outputs_apart(const char *function, const OutputView *outputs, int used)
{
    for (int k = 0; k < used; ++k) {
        const OutputView &o = outputs[k];
        if (o.one.too_large || o.all.too_large)
            fail(function, std::string("output view ") + o.name + " spans more than 2^60 bytes: its strides name no memory");
        if (footprint_repeats(o.one))
            fail(function, std::string("output view ") + o.name + " names an element more than once");
        if (o.batch && footprint_repeats(o.all))
            fail(function, std::string("output view ") + o.name + " of one matrix shares elements with " + o.name +
                               " of another (" + o.batch_stride_name + ")");
    }
    for (int k = 0; k < used; ++k)
        for (int e = 0; e < k; ++e)
            if (footprints_meet(outputs[e].all, outputs[k].all))
                fail(function, std::string("output views ") + outputs[e].name + " and " + outputs[k].name +
                                   " share elements");
}

}  // namespace detail
}  // namespace csvd

#endif  // CSVD_OUTPUTS_HPP
