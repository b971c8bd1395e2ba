// SPDX-License-Identifier: MIT
#include "test_matrices.h"

#include <cmath>

namespace {
using Cd = std::complex<double>;
}

// The distribution is built anew for each draw, so rng carries all the state and the order of
// calls decides which matrix a seed yields.
double uniform(Rng &rng) { return std::uniform_real_distribution<double>(-1.0, 1.0)(rng); }

ComplexF round_to_float(Cd z) { return ComplexF{static_cast<float>(z.real()), static_cast<float>(z.imag())}; }

// Other columns keep their contents, and col0 == col1 writes nothing and leaves rng where it was.
void fill_random(Rng &rng, Storage &a, int m, int col0, int col1)
{
    for (int i = 0; i < m; ++i)
        for (int j = col0; j < col1; ++j) at(a, i, j) = round_to_float(Cd(uniform(rng), uniform(rng)));
}

// Columns of a random matrix made orthonormal by Gram-Schmidt (twice, for double accuracy).
static std::vector<std::vector<Cd>> orthonormal_columns(Rng &rng, int rows, int cols)
{
    // q[j] holds column j, so elements are addressed as q[column][row]. cols must not exceed rows:
    // a further column would have nothing but rounding noise left after the projections.
    std::vector<std::vector<Cd>> q(static_cast<std::size_t>(cols), std::vector<Cd>(static_cast<std::size_t>(rows)));
    for (int j = 0; j < cols; ++j) {
        auto &v = q[static_cast<std::size_t>(j)];
        for (auto &x : v) x = Cd(uniform(rng), uniform(rng));
        // The first pass leaves small components along earlier columns through rounding, above all
        // when the random column is nearly dependent on them; the second removes these.
        for (int pass = 0; pass < 2; ++pass) {
            for (int k = 0; k < j; ++k) {
                const auto &w = q[static_cast<std::size_t>(k)];
                // The conjugate belongs on the earlier, already normalised column w, so that
                // subtracting dot * w leaves v orthogonal to it.
                Cd dot = 0;
                for (int i = 0; i < rows; ++i) dot += std::conj(w[static_cast<std::size_t>(i)]) * v[static_cast<std::size_t>(i)];
                for (int i = 0; i < rows; ++i) v[static_cast<std::size_t>(i)] -= dot * w[static_cast<std::size_t>(i)];
            }
        }
        double norm = 0;
        for (const auto &x : v) norm += std::norm(x);
        for (auto &x : v) x /= std::sqrt(norm);
    }
    return q;
}

// Columns 0..n-1 of a: X * diag(sigma) * Y^H with random orthonormal X (m by n), Y (n by n).
void fill_with_spectrum(Rng &rng, Storage &a, int m, int n, const std::vector<double> &sigma)
{
    // Needs m >= n and n entries in sigma. X is drawn before Y, and swapping the two would change
    // the matrix for a given seed.
    const auto x = orthonormal_columns(rng, m, n);
    const auto y = orthonormal_columns(rng, n, n);
    for (int i = 0; i < m; ++i) {
        for (int j = 0; j < n; ++j) {
            Cd sum = 0;
            for (int k = 0; k < n; ++k)
                sum += x[static_cast<std::size_t>(k)][static_cast<std::size_t>(i)] * sigma[static_cast<std::size_t>(k)] *
                       std::conj(y[static_cast<std::size_t>(k)][static_cast<std::size_t>(j)]);
            // Rounding to float shifts the spectrum slightly, so the stored matrix has singular
            // values near sigma, not exactly equal to it.
            at(a, i, j) = round_to_float(sum);
        }
    }
}

// The real 3-by-3 matrix whose first QR step meets a zero-length rotation (0/0).
void put_zero_length_rotation_block(Storage &a)
{
    // Column 1 is twice column 0, so the rank is 2; the singular values are 5, sqrt(5) and 0. Just
    // these nine elements are written, so the storage needs at least three rows.
    const float block[3][3] = {{1, 2, 0}, {0, 0, 3}, {0, 0, 4}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) at(a, i, j) = ComplexF{block[i][j], 0.0f};
}

// The table is built on the first call and lives until the program ends, so the reference stays
// valid. The lambdas capture nothing, which lets them convert to the plain function pointer in
// Family. Some fills write few elements or none and rely on storage zeroed by make_storage.
const std::vector<Family> &matrix_families()
{
    static const std::vector<Family> families = {
    {"random", 1, [](Rng &rng, Storage &a, int m, int n) { fill_random(rng, a, m, 0, n); }},
    {"real", 1,
     [](Rng &rng, Storage &a, int m, int n) {
         fill_random(rng, a, m, 0, n);
         for (int i = 0; i < m; ++i)
             for (int j = 0; j < n; ++j) at(a, i, j).im = 0.0f;
     }},
    {"imaginary", 1,
     [](Rng &rng, Storage &a, int m, int n) {
         fill_random(rng, a, m, 0, n);
         for (int i = 0; i < m; ++i)
             for (int j = 0; j < n; ++j) at(a, i, j).re = 0.0f;
     }},
    {"rank_deficient", 2,
     [](Rng &rng, Storage &a, int m, int n) {
         std::vector<double> sigma(static_cast<std::size_t>(n), 0.0);
         // For n = 5 this gives 1, 1/2, 1/3, 0, 0. With n = 1 no zero would remain, hence the
         // minimum of 2.
         for (int k = 0; k < (n + 1) / 2; ++k) sigma[static_cast<std::size_t>(k)] = 1.0 / (k + 1);
         fill_with_spectrum(rng, a, m, n, sigma);
     }},
    {"zero_column_and_row", 1,
     [](Rng &rng, Storage &a, int m, int n) {
         fill_random(rng, a, m, 0, n);
         // For m = 7 and n = 5 this clears column 2 and row 3. With n = 1 the single column is
         // cleared, leaving a zero matrix.
         for (int i = 0; i < m; ++i) at(a, i, (n - 1) / 2) = ComplexF{0.0f, 0.0f};
         for (int j = 0; j < n; ++j) at(a, m / 2, j) = ComplexF{0.0f, 0.0f};
     }},
    {"graded", 2,
     [](Rng &rng, Storage &a, int m, int n) {
         fill_random(rng, a, m, 0, n);
         for (int i = 0; i < m; ++i) {
             for (int j = 0; j < n; ++j) {
                 // Columns shrink tenfold each, down to 10^-7 for column 7. Rows halve from 1 to
                 // 1/128 and start again at row 8, which keeps tall matrices from fading out.
                 const double scale = std::pow(10.0, -j) * std::pow(0.5, i % 8);
                 at(a, i, j) = round_to_float(Cd(at(a, i, j).re, at(a, i, j).im) * scale);
             }
         }
     }},
    {"repeated_values", 2,
     [](Rng &rng, Storage &a, int m, int n) {
         std::vector<double> sigma(static_cast<std::size_t>(n));
         // For n = 5 the values are 1, 1, 0.25, 0.25, 0.25.
         for (int k = 0; k < n; ++k) sigma[static_cast<std::size_t>(k)] = k < n / 2 ? 1.0 : 0.25;
         fill_with_spectrum(rng, a, m, n, sigma);
     }},
    {"all_zero", 1, [](Rng &, Storage &, int, int) {}},
    {"zero_length_rotation", 3, [](Rng &, Storage &a, int, int) { put_zero_length_rotation_block(a); }},
    {"zero_length_rotation_in_block", 3,
     [](Rng &rng, Storage &a, int m, int n) {
         put_zero_length_rotation_block(a);
         fill_random(rng, a, m, 3, n);
         // The random fill covered all m rows of columns 3 and up, so its top three rows are
         // cleared after it. Together with the zeros below the block, this leaves two uncoupled
         // diagonal blocks, and the singular values of the 3-by-3 one remain part of the result.
         for (int i = 0; i < 3; ++i)
             for (int j = 3; j < n; ++j) at(a, i, j) = ComplexF{0.0f, 0.0f};
         for (int i = 3; i < m; ++i)
             for (int j = 0; j < 3; ++j) at(a, i, j) = ComplexF{0.0f, 0.0f};
     }},
    };
    return families;
}

// GoogleTest finds this overload by argument-dependent lookup; without it, the struct would be
// printed as raw bytes.
void PrintTo(const Family &family, std::ostream *os) { *os << family.name; }
