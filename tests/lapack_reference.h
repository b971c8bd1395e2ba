// SPDX-License-Identifier: MIT
// Double-precision singular values from reference LAPACK, the independent truth of the
// accuracy tests.
#ifndef CSVD_TESTS_LAPACK_REFERENCE_H
#define CSVD_TESTS_LAPACK_REFERENCE_H

#include <complex>
#include <vector>

// Singular values, non-increasing, of the m-by-n column-major matrix a (leading dimension m).
std::vector<double> lapack_singular_values(std::vector<std::complex<double>> a, int m, int n);

#endif
