// SPDX-License-Identifier: MIT
// csvd/views.hpp - part of csvd.hpp (include that): the views of the caller's storage, the
// choice of singular vectors, and the checks of shapes and pointers that every call shares.
#ifndef CSVD_VIEWS_HPP
#define CSVD_VIEWS_HPP

#include <algorithm>
#include <complex>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "../csvd.h"

// The checks of the output views run in a frame of their own, which is gone before the
// routine's frames follow: inlined into an entry point, their locals would add to its frame
// for the whole call (clang++ -O3 inlined them, and lstsq took 640 bytes more).
#ifndef CSVD_HPP_OUT_OF_LINE
#if defined(__GNUC__) || defined(__clang__)
#define CSVD_HPP_OUT_OF_LINE __attribute__((noinline))
#elif defined(_MSC_VER)
#define CSVD_HPP_OUT_OF_LINE __declspec(noinline)
#else
#define CSVD_HPP_OUT_OF_LINE
#endif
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

// Which routine decomposes: exact, CSVD's method and bits (the default), or fast, the fast
// batch CSVDBatchFast (one-sided Jacobi in float lanes: float accuracy relative to the largest
// singular value, its own bits, the same for a matrix whatever its batch, level or platform;
// csvd.h states its contract). Method::fast leaves the other results as this header states
// them: the same shapes, views, wide matrices through A^H, checks and NaN for non-finite input.
enum class Method { exact, fast };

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


}  // namespace detail
}  // namespace csvd

#endif  // CSVD_VIEWS_HPP
