// SPDX-License-Identifier: MIT
// csvd/solve.hpp - part of csvd.hpp (include that): least squares (lstsq), and the
// decomposition of A scaled where its range asks for it, which csvd/derived.hpp shares.
#ifndef CSVD_SOLVE_HPP
#define CSVD_SOLVE_HPP

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>

#include "../csvd.h"
#include "outputs.hpp"
#include "svd.hpp"
#include "views.hpp"

namespace csvd {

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

// The relative cut-off of lstsq and pinv: rcond itself, or eps * max(m, n) for rcond < 0.
inline float relative_cutoff(const char *function, float rcond, std::ptrdiff_t m, std::ptrdiff_t n)
{
    if (std::isnan(rcond)) fail(function, "rcond must not be NaN");
    return rcond < 0 ? std::numeric_limits<float>::epsilon() * static_cast<float>(std::max(m, n)) : rcond;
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

}  // namespace csvd

#endif  // CSVD_SOLVE_HPP
