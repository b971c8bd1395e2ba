// SPDX-License-Identifier: MIT
// Double-precision singular values from reference LAPACK, the independent truth of the
// accuracy tests.
#ifndef CSVD_TESTS_LAPACK_REFERENCE_H
#define CSVD_TESTS_LAPACK_REFERENCE_H

#include <complex>
#include <vector>

// Singular values, non-increasing, of the m-by-n column-major matrix a (leading dimension m).
std::vector<double> lapack_singular_values(std::vector<std::complex<double>> a, int m, int n);

// Least squares min ||A x - B|| in double (zgelsd): A m-by-n and B m-by-r column-major
// (leading dimensions m), singular values <= rcond * s[0] treated as zero (rcond < 0: machine
// precision of double). Returns x, n-by-r column-major; *rank receives the effective rank.
std::vector<std::complex<double>> lapack_least_squares(std::vector<std::complex<double>> a, int m, int n,
                                                       const std::vector<std::complex<double>> &b, int r,
                                                       double rcond, int *rank);

#endif
