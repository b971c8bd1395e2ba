// SPDX-License-Identifier: MIT
/*
 * csvd.hpp - C++ interface of CSVD: any layout, any shape with min(m, n) <= 8, checked
 * arguments, a batch form and a least-squares solver. Header-only, C++17, namespace csvd.
 *
 * Example (a column-major 5-by-3 matrix, thin factors):
 *
 *     std::complex<float> a[15] = {...}, u[15], v[9];
 *     float s[3];
 *     csvd::svd(csvd::col_major(a, 5, 3), {s, 3}, csvd::col_major(u, 5, 3),
 *               csvd::col_major(v, 3, 3), csvd::Vectors::thin);
 *
 * Views. A MatrixView names element (i, j) as data[i * row_stride + j * col_stride]; the
 * strides are in elements and may have any size or sign, so one view covers row-major and
 * column-major storage with any leading dimension, Eigen's matrices, blocks and maps
 * (inner and outer stride, in the order of their storage) and numpy's buffers (byte
 * strides divided by 8). A VectorView names element k as data[k * stride].
 * The copy into and out of the routine's row-length-8 storage happens inside: inputs are
 * never modified. No two elements of the outputs a call writes (s, u, v; x, s, residuals;
 * for svd_batch those of every matrix) may share a byte, and this is checked: views of one
 * buffer whose elements interleave are accepted, views that share an element are refused.
 * An output must not share elements with an input either; that is not checked (an input is
 * read while outputs are written). An output view that is not wanted is an empty view ({});
 * a view with a null data pointer and a non-empty shape is an error.
 *
 * Results. Each function gives, to the bit, what CSVD gives for the copied matrix:
 *   m >= n  CSVD on A, with nu = n (thin U), m (full U) or 0 (no U), nv = n or 0.
 *   m <  n  (wide) CSVD on A^H, the n-by-m conjugate transpose (imaginary parts negated),
 *           whose factors swap roles: A^H = V * S * U^H. U of A is the V of A^H (m by m,
 *           computed with nv = m) and V of A is the U of A^H (computed with nu = m for
 *           thin, n for full). The results are those of CSVD on A^H, not of a separate
 *           method for wide matrices.
 * So s holds k = min(m, n) values, non-negative and non-increasing, and A = U diag(s) V^H
 * with V as CSVD returns it (not V^H). Accuracy is the routine's, as csvd.h states it.
 *
 * Non-finite input follows the routine's contract: no exception, s and every requested
 * element of U and V are NaN. Values the routine could not converge come back NaN too
 * (csvd.h), never as an exception.
 *
 * Checks. Every limit below is checked in every build, before anything is written; a
 * violation throws std::invalid_argument whose message names the function and the limit,
 * e.g. "csvd::svd: min(m, n) must be at most 8, got m = 9, n = 10", or the output views at
 * fault, e.g. "csvd::svd_batch: output views s and u share elements", "csvd::svd: output
 * view v names an element more than once" (a zero stride) or "csvd::svd_batch: output view
 * s of one matrix shares elements with s of another (s_stride)". Whether outputs share an
 * element is decided exactly for any strides; a view whose elements would span more than
 * 2^60 bytes names no memory and is refused as such. Outputs that are not written (u and v
 * with Vectors::none, residuals when m <= n) are not judged.
 *
 * Allocation. svd, lstsq, pinv, matrix_rank and cond allocate nothing when max(m, n) <= 8.
 * Beyond that (a tall or wide matrix whose long side exceeds 8) the routine's row-length-8
 * storage of A, and of its U when one is computed, lives in one std::vector<ComplexF> per
 * call: at most 2 * 8 * max(m, n) elements. svd_batch allocates one std::vector<ComplexF>
 * per call, the storage of the matrices one CSVDBatch call decomposes (see svd_batch): at
 * most 16 * max(2048, max(m, n)) + 2048 elements, whatever the count. Throwing builds the
 * message in a std::string.
 *
 * Stack. Measured on x86-64, g++ 12 and clang++ 14 at -O2/-O3 (docs/cpp-api.md has the
 * table, tests/cpp_stack_test.cpp holds it): svd, pinv, matrix_rank and cond at most 5.8 KiB
 * (limit 7 KiB), lstsq 6.6 KiB (limit 8 KiB; 1.6 KiB of them the storage of a matrix of up to
 * 8 rows, the rest mostly CSVD's own), so each runs on a thread with a 64 KiB stack; at -O0
 * up to 6 KiB more. svd_batch is almost all CSVDBatch's working copies of the matrices in its
 * vector lanes: at most 43.9 KiB at the AVX2 and SSE2 levels and with the portable lanes,
 * 51 KiB at the AVX-512 level (eight lanes up to 32 rows, or 64 without U; four above), so it
 * too runs on a 64 KiB thread.
 *
 * Threads. No state is kept between calls; calls on different data may run concurrently.
 *
 * Arithmetic. svd and svd_batch only copy; their bits are the routine's, whatever flags
 * compile this header. The solver's own sums (x, U^H B for a wide A or n = 8, the residuals)
 * are in double in the caller's translation unit, and assume IEEE arithmetic (no -ffast-math).
 */
#ifndef CSVD_HPP
#define CSVD_HPP

// One error, and nothing else from this header, for an older language standard (MSVC keeps
// __cplusplus at 199711L unless /Zc:__cplusplus is given, and reports the standard in
// _MSVC_LANG).
#if defined(_MSVC_LANG)
#define CSVD_HPP_LANGUAGE _MSVC_LANG
#else
#define CSVD_HPP_LANGUAGE __cplusplus
#endif
#if CSVD_HPP_LANGUAGE < 201703L
#error "csvd.hpp needs C++17: compile with -std=c++17 or later (MSVC: /std:c++17)"
#else

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "../csvd.h"

// The checks of the output views run in a frame of their own, which is gone before the
// routine's frames follow: inlined into an entry point, their locals would add to its frame
// for the whole call (clang++ -O3 inlined them, and lstsq took 640 bytes more).
#if defined(__GNUC__) || defined(__clang__)
#define CSVD_HPP_OUT_OF_LINE __attribute__((noinline))
#elif defined(_MSC_VER)
#define CSVD_HPP_OUT_OF_LINE __declspec(noinline)
#else
#define CSVD_HPP_OUT_OF_LINE
#endif

namespace csvd {

using Complex = std::complex<float>;

// Row length of the routine's storage, the largest min(m, n), and the most columns (n plus
// the extra ones) one call of the routine carries.
inline constexpr std::ptrdiff_t max_dim = 8;

namespace detail {
// X, as a type that depends on U.
template <class X, class U> struct Same {
    using type = X;
};
}  // namespace detail

// Element (i, j) is data[i * row_stride + j * col_stride]; strides in elements, any sign or
// size (row-major: row_stride = ld, col_stride = 1; column-major: 1 and ld). The index is
// formed in std::ptrdiff_t, so a view may span any part of the address space.
// T is Complex (outputs) or const Complex (inputs); a MatrixView<Complex> converts to a
// MatrixView<const Complex>.
template <class T> struct MatrixView {
    static_assert(std::is_same_v<std::remove_const_t<T>, Complex>,
                  "csvd::MatrixView: the element type must be std::complex<float> or const std::complex<float>; "
                  "convert other types (std::complex<double>, float, ...) before the call");

    T *data = nullptr;
    std::ptrdiff_t rows = 0, cols = 0;
    std::ptrdiff_t row_stride = 0, col_stride = 0;

    T &operator()(std::ptrdiff_t i, std::ptrdiff_t j) const { return data[i * row_stride + j * col_stride]; }

    // A view of Complex is also a view of const Complex. For another element type, which the
    // static_assert has already stopped, the conversions let the calls with that view
    // compile past it, so that the static_assert stays the one error reported. (Templates
    // with a dependent target, so that no view has a conversion to its own type.)
    template <class U = T, std::enable_if_t<std::is_same_v<U, T> && !std::is_same_v<U, const Complex>, int> = 0>
    operator typename detail::Same<MatrixView<const Complex>, U>::type() const
    {
        if constexpr (std::is_same_v<U, Complex>) return {data, rows, cols, row_stride, col_stride};
        else return {};
    }
    template <class U = T, std::enable_if_t<std::is_same_v<U, T> && !std::is_same_v<std::remove_const_t<U>, Complex>, int> = 0>
    operator typename detail::Same<MatrixView<Complex>, U>::type() const
    {
        return {};
    }
};

// Element k is data[k * stride].
struct VectorView {
    float *data = nullptr;
    std::ptrdiff_t size = 0;
    std::ptrdiff_t stride = 1;
};

// Which singular vectors: none (values only); thin (U m×k, V n×k, k = min(m, n));
// full (U m×m, V n×n; needs max(m, n) <= 8).
enum class Vectors { none, thin, full };

namespace detail {

[[noreturn]] inline void fail(const char *function, const std::string &what)
{
    throw std::invalid_argument(std::string("csvd::") + function + ": " + what);
}

inline std::string str(std::ptrdiff_t x) { return std::to_string(x); }
inline std::string shape_str(std::ptrdiff_t rows, std::ptrdiff_t cols) { return str(rows) + " x " + str(cols); }

inline void check_layout_ld(const char *function, std::ptrdiff_t rows, std::ptrdiff_t cols, std::ptrdiff_t ld,
                            const char *ld_minimum, std::ptrdiff_t minimum)
{
    if (rows < 0 || cols < 0)
        fail(function, "rows and cols must be non-negative, got " + shape_str(rows, cols));
    if (ld != -1 && ld < minimum)
        fail(function, std::string("ld must be -1 (default) or at least ") + ld_minimum + " = " + str(minimum) +
                           ", got " + str(ld));
}

}  // namespace detail

// Row-major storage, row i starting at data + i * ld (ld = -1: cols).
template <class T> MatrixView<T> row_major(T *data, std::ptrdiff_t rows, std::ptrdiff_t cols, std::ptrdiff_t ld = -1)
{
    detail::check_layout_ld("row_major", rows, cols, ld, "cols", cols);
    return {data, rows, cols, ld == -1 ? cols : ld, 1};
}

// Column-major storage, column j starting at data + j * ld (ld = -1: rows).
template <class T> MatrixView<T> col_major(T *data, std::ptrdiff_t rows, std::ptrdiff_t cols, std::ptrdiff_t ld = -1)
{
    detail::check_layout_ld("col_major", rows, cols, ld, "rows", rows);
    return {data, rows, cols, 1, ld == -1 ? rows : ld};
}

namespace detail {

template <class T> bool is_empty(const MatrixView<T> &x)
{
    return x.data == nullptr && x.rows == 0 && x.cols == 0;
}
inline bool is_empty(const VectorView &x) { return x.data == nullptr && x.size == 0; }

inline ComplexF to_storage(Complex z) { return ComplexF{z.real(), z.imag()}; }
inline ComplexF conj_to_storage(Complex z) { return ComplexF{z.real(), -z.imag()}; }
inline Complex from_storage(ComplexF z) { return Complex(z.re, z.im); }
inline ComplexF &at(ComplexF *storage, std::ptrdiff_t i, std::ptrdiff_t j) { return storage[i * max_dim + j]; }
inline ComplexF at(const ComplexF *storage, std::ptrdiff_t i, std::ptrdiff_t j) { return storage[i * max_dim + j]; }

inline void check_sizes(const char *function, std::ptrdiff_t m, std::ptrdiff_t n)
{
    if (m < 1 || n < 1) fail(function, "m and n must be at least 1, got m = " + str(m) + ", n = " + str(n));
    if (std::min(m, n) > max_dim)
        fail(function, "min(m, n) must be at most 8, got m = " + str(m) + ", n = " + str(n));
    if (std::max(m, n) > std::numeric_limits<int>::max())  // the routine counts rows in an int
        fail(function, "max(m, n) must be at most " + str(std::numeric_limits<int>::max()) + ", got m = " + str(m) +
                           ", n = " + str(n));
}

template <class T> void check_data(const char *function, const char *name, const MatrixView<T> &x)
{
    if (x.data == nullptr && x.rows > 0 && x.cols > 0) fail(function, std::string(name) + ".data must not be null");
}

template <class T>
void check_shape(const char *function, const char *name, const MatrixView<T> &x, std::ptrdiff_t rows,
                 std::ptrdiff_t cols, const char *expected)
{
    if (x.rows != rows || x.cols != cols)
        fail(function, std::string(name) + " must be " + expected + " = " + shape_str(rows, cols) + ", got " +
                           shape_str(x.rows, x.cols));
    check_data(function, name, x);
}

inline void check_vector(const char *function, const char *name, const VectorView &x, std::ptrdiff_t size,
                         const char *expected)
{
    if (x.size != size)
        fail(function, std::string(name) + ".size must be " + expected + " = " + str(size) + ", got " + str(x.size));
    if (x.data == nullptr && size > 0) fail(function, std::string(name) + ".data must not be null");
}

// ---------------------------------------------------------------------------------------
// Output views that share elements. The elements one output view names (for svd_batch: the
// view of every matrix) are a footprint: the byte addresses base + sum of v[d] * stride[d]
// over its dimensions d, 0 <= v[d] < extent[d], each the start of an element of `width`
// bytes (4 for s, 8 for a complex element). Two footprints share an element where an element
// of one and an element of the other have a byte in common. This is decided exactly, for any
// strides and signs, as the question whether a sum of a few bounded integer terms reaches a
// short interval; addresses are compared as integers, so the views may come from different
// allocations.

// The largest span in bytes of one footprint. No memory holds more (an address space of 64
// bits holds 2^64 bytes, and no processor maps more than 2^57), so a view that spans more
// cannot be one whose elements exist; with this bound every sum below fits std::int64_t.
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

// How one decomposition maps onto a CSVD call: the routine sees `rows` by `cols` (A, or A^H
// when A is wide) and computes nu columns of its U and nv of its V.
struct Plan {
    std::ptrdiff_t m = 0, n = 0, k = 0;
    bool wide = false;
    int rows = 0, cols = 0, nu = 0, nv = 0;
    bool want_u = false, want_v = false;
};

// Checks every argument of svd (and of each matrix of svd_batch) and makes the plan.
inline Plan plan_svd(const char *function, const MatrixView<const Complex> &a, const VectorView &s,
                     const MatrixView<Complex> &u, const MatrixView<Complex> &v, Vectors vectors)
{
    if (vectors != Vectors::none && vectors != Vectors::thin && vectors != Vectors::full)
        fail(function, "vectors must be Vectors::none, thin or full, got " + str(static_cast<std::ptrdiff_t>(vectors)));
    Plan plan;
    plan.m = a.rows;
    plan.n = a.cols;
    check_sizes(function, plan.m, plan.n);
    check_data(function, "a", a);
    plan.k = std::min(plan.m, plan.n);
    check_vector(function, "s", s, plan.k, "min(m, n)");
    const bool full = vectors == Vectors::full;
    if (full && std::max(plan.m, plan.n) > max_dim)
        fail(function, "Vectors::full needs max(m, n) at most 8, got m = " + str(plan.m) + ", n = " + str(plan.n));
    plan.want_u = vectors != Vectors::none && !is_empty(u);
    plan.want_v = vectors != Vectors::none && !is_empty(v);
    if (plan.want_u) {
        if (full) check_shape(function, "u", u, plan.m, plan.m, "m x m for Vectors::full");
        else check_shape(function, "u", u, plan.m, plan.k, "m x min(m, n) for Vectors::thin");
    }
    if (plan.want_v) {
        if (full) check_shape(function, "v", v, plan.n, plan.n, "n x n for Vectors::full");
        else check_shape(function, "v", v, plan.n, plan.k, "n x min(m, n) for Vectors::thin");
    }

    plan.wide = plan.m < plan.n;
    plan.rows = static_cast<int>(std::max(plan.m, plan.n));
    plan.cols = static_cast<int>(plan.k);
    // Columns of the routine's U: thin gives the k singular vectors, full completes the basis.
    // Wide: the routine's U is V of A, its V (k by k) is U of A.
    const int routine_u_cols = full ? plan.rows : plan.cols;
    plan.nu = (plan.wide ? plan.want_v : plan.want_u) ? routine_u_cols : 0;
    plan.nv = (plan.wide ? plan.want_u : plan.want_v) ? plan.cols : 0;
    return plan;
}

// The outputs of svd, or of svd_batch's count matrices at their batch strides, apart: s, and
// u and v where they are written.
CSVD_HPP_OUT_OF_LINE inline void check_svd_outputs(const char *function, const Plan &plan, const VectorView &s, const MatrixView<Complex> &u,
                              const MatrixView<Complex> &v, std::ptrdiff_t count = 1, std::ptrdiff_t s_stride = 0,
                              std::ptrdiff_t u_stride = 0, std::ptrdiff_t v_stride = 0)
{
    const bool batch = count > 1;
    OutputView outputs[3];
    int used = 0;
    outputs[used++] = {"s", vector_footprint(s), vector_footprint(s, count, s_stride), batch, "s_stride"};
    if (plan.want_u) outputs[used++] = {"u", matrix_footprint(u), matrix_footprint(u, count, u_stride), batch, "u_stride"};
    if (plan.want_v) outputs[used++] = {"v", matrix_footprint(v), matrix_footprint(v, count, v_stride), batch, "v_stride"};
    check_outputs_apart(function, outputs, used);
}

// A (or A^H) into the routine's storage.
inline void load_matrix(const Plan &plan, const MatrixView<const Complex> &a, ComplexF *storage)
{
    if (plan.wide) {
        for (std::ptrdiff_t i = 0; i < plan.m; ++i)
            for (std::ptrdiff_t j = 0; j < plan.n; ++j) at(storage, j, i) = conj_to_storage(a(i, j));
    } else {
        for (std::ptrdiff_t i = 0; i < plan.m; ++i)
            for (std::ptrdiff_t j = 0; j < plan.n; ++j) at(storage, i, j) = to_storage(a(i, j));
    }
}

inline void store_block(const ComplexF *storage, std::ptrdiff_t rows, std::ptrdiff_t cols,
                        const MatrixView<Complex> &out)
{
    for (std::ptrdiff_t i = 0; i < rows; ++i)
        for (std::ptrdiff_t j = 0; j < cols; ++j) out(i, j) = from_storage(at(storage, i, j));
}

// The routine's s, U and V into the caller's views, U and V swapped for a wide matrix.
inline void store_results(const Plan &plan, const float *s_storage, const ComplexF *u_storage,
                          const ComplexF *v_storage, const VectorView &s, const MatrixView<Complex> &u,
                          const MatrixView<Complex> &v)
{
    for (std::ptrdiff_t i = 0; i < plan.k; ++i) s.data[i * s.stride] = s_storage[i];
    const ComplexF *u_of_a = plan.wide ? v_storage : u_storage;
    const ComplexF *v_of_a = plan.wide ? u_storage : v_storage;
    if (plan.want_u) store_block(u_of_a, u.rows, u.cols, u);
    if (plan.want_v) store_block(v_of_a, v.rows, v.cols, v);
}

// Storage of the routine's A, U, V and s for one matrix of `rows` rows: on the stack while
// rows <= 8 (1.6 KiB), else A and U (without U when with_u is false) in one vector. V is
// k by k, k <= 8, always on the stack.
class Workspace {
public:
    explicit Workspace(int rows, bool with_u = true)
    {
        const std::ptrdiff_t elements = max_dim * static_cast<std::ptrdiff_t>(rows);
        if (rows <= max_dim) {
            a_ = small_a_;
            u_ = small_u_;
        } else {
            large_.resize(static_cast<std::size_t>((with_u ? 2 : 1) * elements));
            a_ = large_.data();
            u_ = with_u ? large_.data() + elements : nullptr;
        }
    }
    Workspace(const Workspace &) = delete;
    Workspace &operator=(const Workspace &) = delete;

    ComplexF *a() { return a_; }
    ComplexF *u() { return u_; }
    ComplexF *v() { return small_v_; }
    float *s() { return s_; }

private:
    ComplexF small_a_[max_dim * max_dim];
    ComplexF small_u_[max_dim * max_dim];
    ComplexF small_v_[max_dim * max_dim];
    float s_[max_dim];
    std::vector<ComplexF> large_;
    ComplexF *a_ = nullptr;
    ComplexF *u_ = nullptr;
};

// Rows of storage in one chunk of svd_batch while the matrices have at most 8 rows: 32
// matrices of 8 rows. It bounds chunk * cols too, the singular values of any chunk.
inline constexpr std::ptrdiff_t batch_chunk_rows = 256;

// Matrices handed to one CSVDBatch call: enough for the routine to gain from decomposing
// many at once (it takes matrices of up to 64 rows a lane at a time), few enough that the
// workspace stays bounded. 256 rows of storage while rows <= 8 (shorter matrices fill it
// further), 32 matrices up to 64 rows, and beyond that, where CSVDBatch decomposes the
// matrices one by one anyway, as many as fit in 2048 rows, at least one; never more than
// count.
inline std::ptrdiff_t batch_chunk(std::ptrdiff_t count, int rows)
{
    const std::ptrdiff_t chunk =
        rows <= max_dim ? batch_chunk_rows / rows : std::clamp<std::ptrdiff_t>(2048 / rows, 1, 32);
    return std::min(chunk, count);
}

// Storage of the routine's A, U (when with_u), V and s for `chunk` matrices of `rows` rows
// and `cols` columns, matrix k at k times the strides, in one vector: tens of KiB for a full
// chunk, which belongs on the heap, not on a stack that CSVDBatch itself uses. s stays on the
// stack: chunk * cols <= 256 values (batch_chunk).
class BatchWorkspace {
public:
    BatchWorkspace(std::ptrdiff_t chunk, int rows, int cols, bool with_u)
        : stride_a(max_dim * rows), stride_v(max_dim * cols), stride_s(cols)
    {
        const std::ptrdiff_t a_elements = chunk * stride_a, u_elements = with_u ? a_elements : 0;
        storage_.resize(static_cast<std::size_t>(a_elements + u_elements + chunk * stride_v));
        a_ = storage_.data();
        u_ = with_u ? a_ + a_elements : nullptr;
        v_ = a_ + a_elements + u_elements;
    }
    BatchWorkspace(const BatchWorkspace &) = delete;
    BatchWorkspace &operator=(const BatchWorkspace &) = delete;

    ComplexF *a(std::ptrdiff_t k) { return a_ + k * stride_a; }
    ComplexF *u(std::ptrdiff_t k) { return u_ == nullptr ? nullptr : u_ + k * stride_a; }
    ComplexF *v(std::ptrdiff_t k) { return v_ + k * stride_v; }
    float *s(std::ptrdiff_t k) { return s_ + k * stride_s; }

    const std::ptrdiff_t stride_a, stride_v, stride_s;

private:
    std::vector<ComplexF> storage_;
    ComplexF *a_ = nullptr;
    ComplexF *u_ = nullptr;
    ComplexF *v_ = nullptr;
    float s_[batch_chunk_rows];
};

template <class T> MatrixView<T> shifted(MatrixView<T> x, std::ptrdiff_t offset)
{
    if (x.data != nullptr) x.data += offset;
    return x;
}
inline VectorView shifted(VectorView x, std::ptrdiff_t offset)
{
    if (x.data != nullptr) x.data += offset;
    return x;
}

}  // namespace detail

// A = U·diag(s)·V^H for any m, n with min(m, n) <= 8 (V, not V^H, as CSVD returns it).
//   a        in   m by n, m >= 1, n >= 1, min(m, n) <= 8.
//   s        out  k = min(m, n) singular values, non-negative, non-increasing; size k.
//   u        out  Vectors::thin: m by k; Vectors::full: m by m. {} for no U.
//   v        out  Vectors::thin: n by k; Vectors::full: n by n. {} for no V.
//   vectors  none: u and v ignored; thin; full: needs max(m, n) <= 8.
// m < n: decomposed through A^H, results those of CSVD on A^H (see the top of this file);
// its thin U is already square, m by m.
inline void svd(MatrixView<const Complex> a, VectorView s, MatrixView<Complex> u, MatrixView<Complex> v,
                Vectors vectors)
{
    const detail::Plan plan = detail::plan_svd("svd", a, s, u, v, vectors);
    detail::check_svd_outputs("svd", plan, s, u, v);
    detail::Workspace work(plan.rows, plan.nu > 0);
    detail::load_matrix(plan, a, work.a());
    CSVD(work.a(), plan.rows, plan.cols, 0, plan.nu, plan.nv, work.s(), work.u(), work.v());
    detail::store_results(plan, work.s(), work.u(), work.v(), s, u, v);
}

// count matrices of one shape; matrix k of each operand is its view shifted by k times its
// batch stride (elements, any sign). Every result bit of matrix k equals what svd gives for
// that matrix alone. Limits as for svd, and count >= 0. The matrices are copied in chunks
// into row-length-8 storage, one vector allocated per call, and decomposed by one CSVDBatch
// call per chunk: 256 / max(m, n) matrices while max(m, n) <= 8, 32 up to 64 rows, and as
// many as fit in 2048 rows beyond (at least one), or count if smaller.
inline void svd_batch(std::ptrdiff_t count, MatrixView<const Complex> a, std::ptrdiff_t a_stride, VectorView s,
                      std::ptrdiff_t s_stride, MatrixView<Complex> u, std::ptrdiff_t u_stride,
                      MatrixView<Complex> v, std::ptrdiff_t v_stride, Vectors vectors)
{
    if (count < 0) detail::fail("svd_batch", "count must be non-negative, got " + detail::str(count));
    const detail::Plan plan = detail::plan_svd("svd_batch", a, s, u, v, vectors);
    if (count == 0) return;
    detail::check_svd_outputs("svd_batch", plan, s, u, v, count, s_stride, u_stride, v_stride);

    const std::ptrdiff_t chunk = detail::batch_chunk(count, plan.rows);
    detail::BatchWorkspace work(chunk, plan.rows, plan.cols, plan.nu > 0);
    for (std::ptrdiff_t first = 0; first < count; first += chunk) {
        const std::ptrdiff_t here = std::min(chunk, count - first);
        for (std::ptrdiff_t k = 0; k < here; ++k)
            detail::load_matrix(plan, detail::shifted(a, (first + k) * a_stride), work.a(k));
        CSVDBatch(here, work.a(0), work.stride_a, plan.rows, plan.cols, 0, plan.nu, plan.nv, work.s(0), work.stride_s,
                  work.u(0), work.stride_a, work.v(0), work.stride_v);
        for (std::ptrdiff_t k = 0; k < here; ++k) {
            const std::ptrdiff_t index = first + k;
            detail::store_results(plan, work.s(k), work.u(k), work.v(k), detail::shifted(s, index * s_stride),
                                  detail::shifted(u, index * u_stride), detail::shifted(v, index * v_stride));
        }
    }
}

namespace detail {

// Complex arithmetic of the solver in double, written out so that it needs no library call
// and the single rounding to float happens when x is stored.
struct Wide {
    double re = 0, im = 0;
};
inline Wide widen(Complex z) { return {z.real(), z.imag()}; }
inline Wide widen(ComplexF z) { return {z.re, z.im}; }
inline Complex narrow(Wide z) { return Complex(static_cast<float>(z.re), static_cast<float>(z.im)); }
inline void add_product(Wide &sum, Wide x, Wide y)
{
    sum.re += x.re * y.re - x.im * y.im;
    sum.im += x.re * y.im + x.im * y.re;
}
inline void add_conj_product(Wide &sum, Wide x, Wide y)  // sum += conj(x) * y
{
    sum.re += x.re * y.re + x.im * y.im;
    sum.im += x.re * y.im - x.im * y.re;
}
inline double squared_magnitude(Wide z) { return z.re * z.re + z.im * z.im; }

// Singular values above rcond * s[0] count; with s[0] = 0 none does.
inline int effective_rank(const float *s, std::ptrdiff_t k, float rcond)
{
    const float cut = rcond * s[0];
    int rank = 0;
    while (rank < k && s[rank] > cut) ++rank;
    return rank;
}

inline void fill_not_a_number(const MatrixView<Complex> &x, std::ptrdiff_t col0, std::ptrdiff_t col1)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (std::ptrdiff_t j = col0; j < col1; ++j)
        for (std::ptrdiff_t i = 0; i < x.rows; ++i) x(i, j) = Complex(nan, nan);
}

// Exponent e with 2^(e-1) <= the largest real or imaginary part of column j of B < 2^e, or 0
// for a zero column and for one holding an infinity (whose results are not finite anyway; a
// NaN is passed over and shows in the results by itself). The column travels through the
// routine as B(:, j) * 2^-e, near 1: the routine's single-precision sums of products with it
// neither overflow (B near 3e38) nor lose digits in the subnormal range (B near 1e-38),
// and a power of two scales without rounding.
inline int column_exponent(const MatrixView<const Complex> &b, std::ptrdiff_t j)
{
    float largest = 0;
    for (std::ptrdiff_t i = 0; i < b.rows; ++i)
        largest = std::max({largest, std::fabs(b(i, j).real()), std::fabs(b(i, j).imag())});
    if (largest == 0 || std::isinf(largest)) return 0;
    int e = 0;
    std::frexp(largest, &e);
    return e;
}

inline ComplexF scaled_to_storage(Complex z, int e)
{
    return ComplexF{std::ldexp(z.real(), -e), std::ldexp(z.imag(), -e)};
}

// Even exponent 2j by which A is scaled down (A * 2^-2j) on its way into the routine when its
// largest real or imaginary part lies outside [2^-64, 2^64], else 0. The routine's results are
// exact under scaling by a power of 4, so s is svd's s scaled, to the bit; but s itself may
// lie beyond float's range (A near 3e38: s[0] up to sqrt(m n) times its largest entry) or in
// its subnormal range (tiny A), where the rank and 1 / s[i] would be lost, while x can still
// be representable. The rank is found and x formed from the scaled s.
inline int matrix_exponent(const MatrixView<const Complex> &a)
{
    float largest = 0;
    for (std::ptrdiff_t i = 0; i < a.rows; ++i)
        for (std::ptrdiff_t j = 0; j < a.cols; ++j)
            largest = std::max({largest, std::fabs(a(i, j).real()), std::fabs(a(i, j).imag())});
    if (largest == 0 || std::isinf(largest)) return 0;
    int e = 0;
    std::frexp(largest, &e);
    return e >= -64 && e <= 64 ? 0 : e - (e & 1);
}

inline void scale_storage(ComplexF *storage, std::ptrdiff_t rows, std::ptrdiff_t cols, int e)
{
    if (e == 0) return;
    for (std::ptrdiff_t i = 0; i < rows; ++i)
        for (std::ptrdiff_t j = 0; j < cols; ++j) {
            ComplexF &z = at(storage, i, j);
            z = ComplexF{std::ldexp(z.re, -e), std::ldexp(z.im, -e)};
        }
}

// The routine's thin decomposition of A * 2^-e, e = matrix_exponent(a), or of its conjugate
// transpose when A is wide (the routine works on the long side): its k = min(m, n) singular
// values and, with vectors, the factors of A in the routine's storage, U of A (m by k) and
// V of A (n by k). Their bits are svd's for the scaled matrix.
class ScaledDecomposition {
public:
    ScaledDecomposition(const MatrixView<const Complex> &a, bool vectors)
        : wide_(a.rows < a.cols),
          rows_(static_cast<int>(std::max(a.rows, a.cols))),
          cols_(static_cast<int>(std::min(a.rows, a.cols))),
          exponent_(matrix_exponent(a)),
          work_(rows_, vectors)
    {
        Plan plan;
        plan.m = a.rows;
        plan.n = a.cols;
        plan.wide = wide_;
        load_matrix(plan, a, work_.a());
        scale_storage(work_.a(), rows_, cols_, exponent_);
        const int columns = vectors ? cols_ : 0;
        CSVD(work_.a(), rows_, cols_, 0, columns, columns, work_.s(), work_.u(), work_.v());
    }

    // The singular values of A * 2^-exponent(); NaN for a non-finite A (failed()).
    float *s() { return work_.s(); }
    int exponent() const { return exponent_; }
    bool failed() { return std::isnan(work_.s()[0]); }
    ComplexF *u_of_a() { return wide_ ? work_.v() : work_.u(); }
    ComplexF *v_of_a() { return wide_ ? work_.u() : work_.v(); }

private:
    bool wide_;
    int rows_, cols_, exponent_;
    Workspace work_;
};

// x(:, j) = 2^e * sum over i < rank of W(:, i) * c[i] / s[i], W (x.rows rows) in the
// routine's storage; in double, so that neither the quotients nor the scaling back overflow
// or underflow before the one rounding to float.
inline void store_solution(const ComplexF *w, const float *s, int rank, const Wide *c, int e,
                           const MatrixView<Complex> &x, std::ptrdiff_t j)
{
    Wide scaled[max_dim];
    for (int i = 0; i < rank; ++i) scaled[i] = Wide{c[i].re / s[i], c[i].im / s[i]};
    for (std::ptrdiff_t q = 0; q < x.rows; ++q) {
        Wide sum;
        for (int i = 0; i < rank; ++i) add_product(sum, widen(at(w, q, i)), scaled[i]);
        x(q, j) = narrow(Wide{std::ldexp(sum.re, e), std::ldexp(sum.im, e)});
    }
}

// The singular values of A from those of A * 2^-e: infinite beyond float's range.
inline void store_singular_values(const float *from, std::ptrdiff_t k, int e, const VectorView &s)
{
    for (std::ptrdiff_t i = 0; i < k; ++i) s.data[i * s.stride] = std::ldexp(from[i], e);
}

// m >= n, n <= 7: B travels through the routine in the extra columns, at most 8 - n at a
// time, each column scaled by its own power of two (column_exponent); each group is a call of
// its own on the same A, so every group sees the same s and V.
inline int solve_tall_in_extra_columns(const MatrixView<const Complex> &a, const MatrixView<const Complex> &b,
                                       const MatrixView<Complex> &x, const VectorView &s, float rcond,
                                       const VectorView &residuals)
{
    const std::ptrdiff_t m = a.rows, n = a.cols, r = b.cols, group = max_dim - n;
    Workspace work(static_cast<int>(m), false);
    const int a_exponent = matrix_exponent(a);
    int rank = 0;
    std::ptrdiff_t first = 0;
    do {
        const std::ptrdiff_t p = std::min(group, r - first);
        int exponent[max_dim] = {};
        for (std::ptrdiff_t j = 0; j < p; ++j) exponent[j] = column_exponent(b, first + j);
        ComplexF *storage = work.a();
        for (std::ptrdiff_t i = 0; i < m; ++i) {
            for (std::ptrdiff_t j = 0; j < n; ++j) at(storage, i, j) = scaled_to_storage(a(i, j), a_exponent);
            for (std::ptrdiff_t j = 0; j < p; ++j) at(storage, i, n + j) = scaled_to_storage(b(i, first + j), exponent[j]);
        }
        CSVD(storage, static_cast<int>(m), static_cast<int>(n), static_cast<int>(p), 0, static_cast<int>(n),
             work.s(), nullptr, work.v());
        if (first == 0) {
            store_singular_values(work.s(), n, a_exponent, s);
            rank = effective_rank(work.s(), n, rcond);
        }
        if (std::isnan(work.s()[0])) {  // non-finite A: the routine's NaN results carry on to x
            fill_not_a_number(x, first, first + p);
            rank = 0;
        } else {
            for (std::ptrdiff_t j = 0; j < p; ++j) {
                Wide c[max_dim];  // rows 0..n-1 of U^H b
                for (std::ptrdiff_t i = 0; i < n; ++i) c[i] = widen(at(storage, i, n + j));
                store_solution(work.v(), work.s(), rank, c, exponent[j] - a_exponent, x, first + j);
                if (residuals.data != nullptr && rank == n && m > n) {
                    double sum = 0;  // rows n..m-1 of U^H b are the part of b outside the range of A
                    for (std::ptrdiff_t i = n; i < m; ++i) sum += squared_magnitude(widen(at(storage, i, n + j)));
                    residuals.data[(first + j) * residuals.stride] = static_cast<float>(std::ldexp(sum, 2 * exponent[j]));
                }
            }
        }
        first += p;
    } while (first < r);
    return rank;
}

// m >= n = 8: no column is left beside A's, so U's first n columns (nu = n <= 8 whatever m)
// are formed and U^H b summed in double from them, where b needs no scaling. The residual is
// ||b - U (U^H b)||^2, the part of b outside the range of A, summed in double.
inline int solve_tall_with_u(const MatrixView<const Complex> &a, const MatrixView<const Complex> &b,
                             const MatrixView<Complex> &x, const VectorView &s, float rcond,
                             const VectorView &residuals)
{
    const std::ptrdiff_t m = a.rows, n = a.cols, r = b.cols;
    ScaledDecomposition d(a, true);
    store_singular_values(d.s(), n, d.exponent(), s);
    if (d.failed()) {
        fill_not_a_number(x, 0, r);
        return 0;
    }
    const int rank = effective_rank(d.s(), n, rcond);
    const bool with_residuals = residuals.data != nullptr && rank == n && m > n;
    const ComplexF *u_of_a = d.u_of_a();
    for (std::ptrdiff_t j = 0; j < r; ++j) {
        Wide c[max_dim];
        for (std::ptrdiff_t i = 0; i < n; ++i)
            for (std::ptrdiff_t q = 0; q < m; ++q) add_conj_product(c[i], widen(at(u_of_a, q, i)), widen(b(q, j)));
        store_solution(d.v_of_a(), d.s(), rank, c, -d.exponent(), x, j);
        if (with_residuals) {
            double sum = 0;
            for (std::ptrdiff_t q = 0; q < m; ++q) {
                Wide outside = widen(b(q, j));  // b - U c, c = U^H b
                for (std::ptrdiff_t i = 0; i < n; ++i) {
                    const Wide u = widen(at(u_of_a, q, i));
                    add_product(outside, Wide{-u.re, -u.im}, c[i]);
                }
                sum += squared_magnitude(outside);
            }
            residuals.data[j * residuals.stride] = static_cast<float>(sum);
        }
    }
    return rank;
}

// m < n: the minimum-norm solution from the decomposition of A^H (U of A is its V, V of A
// its U); U^H b is formed from U in double, as the extra columns belong to A^H's rows, and
// needs no scaling of b.
inline int solve_wide(const MatrixView<const Complex> &a, const MatrixView<const Complex> &b,
                      const MatrixView<Complex> &x, const VectorView &s, float rcond)
{
    const std::ptrdiff_t m = a.rows, r = b.cols;
    ScaledDecomposition d(a, true);
    store_singular_values(d.s(), m, d.exponent(), s);
    if (d.failed()) {
        fill_not_a_number(x, 0, r);
        return 0;
    }
    const int rank = effective_rank(d.s(), m, rcond);
    const ComplexF *u_of_a = d.u_of_a();
    for (std::ptrdiff_t j = 0; j < r; ++j) {
        Wide c[max_dim];
        for (int i = 0; i < rank; ++i)
            for (std::ptrdiff_t q = 0; q < m; ++q) add_conj_product(c[i], widen(at(u_of_a, q, i)), widen(b(q, j)));
        store_solution(d.v_of_a(), d.s(), rank, c, -d.exponent(), x, j);
    }
    return rank;
}

// x = V diag(1 / s) U^H over the singular values above rcond * s[0], in double from the
// scaled decomposition and rounded once: column j of x is the solution for the j-th column
// of the identity. Returns the rank.
inline int store_pseudo_inverse(ScaledDecomposition &d, std::ptrdiff_t k, float rcond, const MatrixView<Complex> &x)
{
    if (d.failed()) {
        fill_not_a_number(x, 0, x.cols);
        return 0;
    }
    const int rank = effective_rank(d.s(), k, rcond);
    const ComplexF *u_of_a = d.u_of_a();
    for (std::ptrdiff_t j = 0; j < x.cols; ++j) {
        Wide c[max_dim];  // row j of U, conjugated: U^H e_j
        for (int i = 0; i < rank; ++i) {
            const ComplexF z = at(u_of_a, j, i);
            c[i] = Wide{z.re, -static_cast<double>(z.im)};
        }
        store_solution(d.v_of_a(), d.s(), rank, c, -d.exponent(), x, j);
    }
    return rank;
}

// The relative cut-off of lstsq and pinv: rcond itself, or eps * max(m, n) for rcond < 0.
inline float relative_cutoff(const char *function, float rcond, std::ptrdiff_t m, std::ptrdiff_t n)
{
    if (std::isnan(rcond)) fail(function, "rcond must not be NaN");
    return rcond < 0 ? std::numeric_limits<float>::epsilon() * static_cast<float>(std::max(m, n)) : rcond;
}

template <class T> bool has_not_a_number(const MatrixView<T> &a)
{
    for (std::ptrdiff_t i = 0; i < a.rows; ++i)
        for (std::ptrdiff_t j = 0; j < a.cols; ++j)
            if (std::isnan(a(i, j).real()) || std::isnan(a(i, j).imag())) return true;
    return false;
}

// lstsq's x, s and residuals apart; residuals are an output only where they may be written
// (m > n), else the caller passes an empty view.
CSVD_HPP_OUT_OF_LINE inline void check_lstsq_outputs(const MatrixView<Complex> &x, const VectorView &s,
                                                     const VectorView &residuals)
{
    const OutputView outputs[3] = {{"x", matrix_footprint(x), matrix_footprint(x), false, nullptr},
                                   {"s", vector_footprint(s), vector_footprint(s), false, nullptr},
                                   {"residuals", vector_footprint(residuals), vector_footprint(residuals), false, nullptr}};
    check_outputs_apart("lstsq", outputs, is_empty(residuals) ? 2 : 3);
}

CSVD_HPP_OUT_OF_LINE inline void check_pinv_output(const MatrixView<Complex> &x)
{
    const OutputView outputs[1] = {{"x", matrix_footprint(x), matrix_footprint(x), false, nullptr}};
    check_outputs_apart("pinv", outputs, 1);
}

inline void check_matrix(const char *function, const MatrixView<const Complex> &a)
{
    check_sizes(function, a.rows, a.cols);
    check_data(function, "a", a);
}

}  // namespace detail

// min ||A x - B|| column by column: x = pinv(A) B with the singular values below the cut-off
// treated as zero (the minimum-norm solution when A is wide or rank-deficient).
//   a          in   m by n, m >= 1, n >= 1, min(m, n) <= 8.
//   b          in   m by r, r >= 0.
//   x          out  n by r.
//   s          out  the k = min(m, n) singular values of A, as svd gives them; size k.
//                   (Infinite where beyond float's range: x is solved all the same.)
//   rcond      in   singular values s[i] <= rcond * s[0] count as zero; rcond < 0 means
//                   eps * max(m, n) with eps = 2^-23, single precision's machine epsilon.
//                   Not NaN. The routine computes s in single precision, accurate to about
//                   eps * s[0]: a smaller singular value cannot be told from zero. (numpy's
//                   lstsq computes even complex64 input in double and cuts at double's
//                   2^-52 * max(m, n), so on the same matrix it may count a larger rank.)
//   residuals  out  {} or size r: squared residual norm of each column of B, written only
//                   when rank == n and m > n (numpy's convention), else left untouched.
//   returns         the effective rank, the number of singular values above the cut-off.
// Every shape within these limits is solved:
// m >= n, n <= 7: U^H B comes from the routine's extra columns without forming U, at most
//   8 - n columns per call; more columns are split into groups, each an independent call of
//   the routine on the same A with the same s and V. Each column of B travels scaled by a
//   power of two that brings its largest part near 1, so that the routine's sums with it stay
//   finite and normal, and x is scaled back in double: a finite problem whose solution and
//   residual are representable in float gets them, whether B is near 3e38 or subnormal. The
//   residuals are the squared norms of rows n..m-1 of U^H B, summed in double.
// m >= n = 8: the first 8 columns of U are formed (whatever m) and U^H B and the residuals
//   B - U U^H B are summed in double from them.
// m < n: the minimum-norm solution through A^H; U (m by m) and the thin V are formed, and
//   U^H B is summed in double. No residuals.
// A whose largest part lies outside [2^-64, 2^64] enters the routine scaled by a power of 4
// (exact, and so are its results), so that its singular values, near float's range's ends,
// neither overflow nor turn subnormal before the rank and x are formed from them.
// x is accumulated in double and rounded once; a residual beyond float's range is infinite.
// Non-finite A: s and x are NaN, rank 0 (numpy raises or does not return; see the package).
inline int lstsq(MatrixView<const Complex> a, MatrixView<const Complex> b, MatrixView<Complex> x, VectorView s,
                 float rcond = -1.0f, VectorView residuals = {})
{
    const char *function = "lstsq";
    const std::ptrdiff_t m = a.rows, n = a.cols, r = b.cols;
    detail::check_matrix(function, a);
    if (b.rows != m || r < 0)
        detail::fail(function, "b must have m = " + detail::str(m) + " rows, got " + detail::shape_str(b.rows, r));
    detail::check_data(function, "b", b);
    detail::check_shape(function, "x", x, n, r, "n x b.cols");
    detail::check_vector(function, "s", s, std::min(m, n), "min(m, n)");
    if (!detail::is_empty(residuals)) detail::check_vector(function, "residuals", residuals, r, "b.cols");
    detail::check_lstsq_outputs(x, s, !detail::is_empty(residuals) && m > n ? residuals : VectorView{});
    rcond = detail::relative_cutoff(function, rcond, m, n);
    if (m < n) return detail::solve_wide(a, b, x, s, rcond);
    if (n < max_dim) return detail::solve_tall_in_extra_columns(a, b, x, s, rcond, residuals);
    return detail::solve_tall_with_u(a, b, x, s, rcond, residuals);
}

// The pseudo-inverse x = A^+ = V diag(1 / s) U^H, numpy.linalg.pinv's, over the singular
// values above the cut-off (the others count as zero, as in lstsq: x = lstsq(A, I)).
//   a      in   m by n, m >= 1, n >= 1, min(m, n) <= 8.
//   x      out  n by m.
//   rcond  in   singular values s[i] <= rcond * s[0] count as zero; rcond < 0 (the default)
//               means eps * max(m, n) with eps = 2^-23, as for lstsq and as matrix_rank's
//               default. Not NaN. numpy's own default, 1e-15, is a few units of double's
//               epsilon, the precision numpy computes in; at single precision the computed
//               s[i] of an exactly singular matrix are about eps * s[0], not zero, and a
//               cut-off below that inverts them into values near 1 / (eps * s[0]). Pass
//               1e-15f for numpy's cut-off exactly.
//   returns     the rank used, the number of singular values above the cut-off.
// m < n: through A^H, as svd. A whose largest part lies outside [2^-64, 2^64] is decomposed
// scaled by a power of 4, as in lstsq, so that the singular values neither overflow nor turn
// subnormal before they are inverted; x is summed in double and rounded once.
// A zero matrix gives x = 0 and rank 0; a non-finite A gives x NaN and rank 0.
inline int pinv(MatrixView<const Complex> a, MatrixView<Complex> x, float rcond = -1.0f)
{
    const char *function = "pinv";
    detail::check_matrix(function, a);
    detail::check_shape(function, "x", x, a.cols, a.rows, "n x m");
    detail::check_pinv_output(x);
    rcond = detail::relative_cutoff(function, rcond, a.rows, a.cols);
    detail::ScaledDecomposition d(a, true);
    return detail::store_pseudo_inverse(d, std::min(a.rows, a.cols), rcond, x);
}

// The rank of A, numpy.linalg.matrix_rank's: the number of singular values above tol.
//   a    in  m by n, m >= 1, n >= 1, min(m, n) <= 8.
//   tol  in  an absolute threshold, or for tol < 0 (the default) numpy's
//            s[0] * max(m, n) * eps with single precision's eps = 2^-23 (numpy's eps of
//            float32). Not NaN.
// The singular values are svd's, of A scaled by a power of 4 when its largest part lies
// outside [2^-64, 2^64] (as in lstsq), and compared with tol in double: the rank of a matrix
// near float's largest value, whose s[0] is beyond float's range, is counted all the same.
// A zero matrix has rank 0; so has a non-finite one (its singular values are NaN).
inline int matrix_rank(MatrixView<const Complex> a, float tol = -1.0f)
{
    const char *function = "matrix_rank";
    detail::check_matrix(function, a);
    if (std::isnan(tol)) detail::fail(function, "tol must not be NaN");
    const std::ptrdiff_t k = std::min(a.rows, a.cols);
    detail::ScaledDecomposition d(a, false);
    if (tol < 0) return detail::effective_rank(d.s(), k, detail::relative_cutoff(function, -1.0f, a.rows, a.cols));
    int rank = 0;
    while (rank < k && std::ldexp(static_cast<double>(d.s()[rank]), d.exponent()) > tol) ++rank;
    return rank;
}

// The 2-norm condition number, numpy.linalg.cond's for p = None or 2: s[0] / s[k-1], the
// largest singular value over the smallest (k = min(m, n)); for p = -2 its inverse,
// s[k-1] / s[0]. Other norms (1, inf, Frobenius) need A^-1 and are not offered.
//   a  in  m by n, m >= 1, n >= 1, min(m, n) <= 8.
//   p  in  2 or -2.
// The singular values are those of A scaled by a power of 4 when its largest part lies
// outside [2^-64, 2^64], whose quotient is A's. As numpy: a quotient that is NaN (0 / 0, a
// zero matrix, or the NaN values of a non-finite A) is +inf unless A has a NaN element, and
// a singular value of zero gives +inf for p = 2 (0 for p = -2). An ill-conditioned matrix
// gives at most about 1 / eps: its smallest singular value carries an error of about
// eps * s[0] (numpy computes in double and finds larger values).
inline float cond(MatrixView<const Complex> a, int p = 2)
{
    const char *function = "cond";
    detail::check_matrix(function, a);
    if (p != 2 && p != -2) detail::fail(function, "p must be 2 or -2, got " + detail::str(p));
    detail::ScaledDecomposition d(a, false);
    const float largest = d.s()[0], smallest = d.s()[std::min(a.rows, a.cols) - 1];
    const float ratio = p == 2 ? largest / smallest : smallest / largest;
    if (std::isnan(ratio) && !detail::has_not_a_number(a)) return std::numeric_limits<float>::infinity();
    return ratio;
}

}  // namespace csvd

#undef CSVD_HPP_OUT_OF_LINE
#endif  // C++17
#undef CSVD_HPP_LANGUAGE
#endif  // CSVD_HPP
