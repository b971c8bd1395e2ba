// SPDX-License-Identifier: MIT
// csvd/derived.hpp - part of csvd.hpp (include that): the pseudo-inverse (pinv), the rank
// (matrix_rank) and the condition number (cond), numpy.linalg's, from the scaled
// decomposition of csvd/solve.hpp.
#ifndef CSVD_DERIVED_HPP
#define CSVD_DERIVED_HPP

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>

#include "../csvd.h"
#include "outputs.hpp"
#include "solve.hpp"
#include "views.hpp"

namespace csvd {

namespace detail {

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

template <class T> bool has_not_a_number(const MatrixView<T> &a)
{
    for (std::ptrdiff_t i = 0; i < a.rows; ++i)
        for (std::ptrdiff_t j = 0; j < a.cols; ++j)
            if (std::isnan(a(i, j).real()) || std::isnan(a(i, j).imag())) return true;
    return false;
}

CSVD_HPP_OUT_OF_LINE inline void check_pinv_output(const MatrixView<Complex> &x)
{
    const OutputView outputs[1] = {{"x", matrix_footprint(x), matrix_footprint(x), false, nullptr}};
    check_outputs_apart("pinv", outputs, 1);
}

}  // namespace detail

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

#endif  // CSVD_DERIVED_HPP
