// SPDX-License-Identifier: MIT
// Test matrices: random fills, prescribed spectra and the table of matrix families.
#ifndef CSVD_TESTS_TEST_MATRICES_H
#define CSVD_TESTS_TEST_MATRICES_H

#include <complex>
#include <ostream>
#include <random>
#include <vector>

#include "svd_harness.h"

using Rng = std::mt19937;

double uniform(Rng &rng);  // in (-1, 1)
ComplexF round_to_float(std::complex<double> z);

// Columns col0..col1-1 of rows 0..m-1: real and imaginary parts uniform in (-1, 1).
void fill_random(Rng &rng, Storage &a, int m, int col0, int col1);

// Columns 0..n-1 of a: X * diag(sigma) * Y^H with random orthonormal X (m by n), Y (n by n).
void fill_with_spectrum(Rng &rng, Storage &a, int m, int n, const std::vector<double> &sigma);

// The real 3-by-3 matrix whose first QR step meets a zero-length rotation (0/0), top left.
void put_zero_length_rotation_block(Storage &a);

struct Family {
    const char *name;
    int min_n;  // smallest n the family is defined for
    void (*fill)(Rng &, Storage &, int m, int n);
};

const std::vector<Family> &matrix_families();

// How test names and failure messages show a family.
void PrintTo(const Family &family, std::ostream *os);

#endif
