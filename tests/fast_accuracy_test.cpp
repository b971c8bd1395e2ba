// SPDX-License-Identifier: MIT
// CSVDBatchFast's accuracy against LAPACK in double (zgesvd's singular values; the factors'
// orthonormality and the backward error computed in double), over Gaussian, graded,
// rank-deficient, repeated-value, tiny and huge matrices of every shape with m <= 64 and a
// few taller ones, with every output (nu = min(m, 8), nv = n, p = 8 - n extra columns).
// The bounds (eps = 2^-23): max |s_i - sigma_i| <= 8 n eps sigma_1; ||I - U^H U||_F and
// ||I - V^H V||_F <= 8 n eps; ||A - U S V^H||_F <= 8 n eps ||A||_F; the extra columns within
// 8 n eps ||B||_F of U^H B (rows 0..nu-1) and of ||B||_F's norm (all rows). The worst ratio
// of each family is printed, so that the docs can quote what was measured.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "csvd.h"
#include "lapack_reference.h"
#include "level_test.h"
#include "test_matrices.h"

namespace {

using Cd = std::complex<double>;

// One kind of test matrix: fills columns 0..n-1 of m rows.
struct FastFamily {
    const char *name;
    void (*fill)(Rng &, Storage &, int m, int n);
};

double gaussian(Rng &rng) { return std::normal_distribution<double>(0.0, 1.0)(rng); }

void fill_gaussian(Rng &rng, Storage &a, int m, int n, double scale)
{
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j) at(a, i, j) = round_to_float(Cd(gaussian(rng), gaussian(rng)) * scale);
}

const std::vector<FastFamily> &fast_families()
{
    static const std::vector<FastFamily> families = {
        {"gaussian", [](Rng &rng, Storage &a, int m, int n) { fill_gaussian(rng, a, m, n, 1.0); }},
        // Rows and columns each graded over 10^6.
        {"graded",
         [](Rng &rng, Storage &a, int m, int n) {
             for (int i = 0; i < m; ++i)
                 for (int j = 0; j < n; ++j) {
                     const double r = m > 1 ? std::pow(10.0, -6.0 * i / (m - 1)) : 1.0;
                     const double c = n > 1 ? std::pow(10.0, -6.0 * j / (n - 1)) : 1.0;
                     at(a, i, j) = round_to_float(Cd(gaussian(rng), gaussian(rng)) * (r * c));
                 }
         }},
        {"rank_deficient",
         [](Rng &rng, Storage &a, int m, int n) {
             std::vector<double> sigma(static_cast<std::size_t>(n), 0.0);
             for (int k = 0; k < (n + 1) / 2; ++k) sigma[static_cast<std::size_t>(k)] = 1.0 / (k + 1);
             fill_with_spectrum(rng, a, m, n, sigma);
         }},
        {"repeated_values",
         [](Rng &rng, Storage &a, int m, int n) {
             std::vector<double> sigma(static_cast<std::size_t>(n));
             for (int k = 0; k < n; ++k) sigma[static_cast<std::size_t>(k)] = k < (n + 1) / 2 ? 1.0 : 0.25;
             fill_with_spectrum(rng, a, m, n, sigma);
         }},
        // Entries near the smallest normal float, some of them subnormal.
        {"tiny", [](Rng &rng, Storage &a, int m, int n) { fill_gaussian(rng, a, m, n, 0x1p-126); }},
        // ||A||_F near 2^126, entries near 2^127 / sqrt(m n): sigma_1 stays a float.
        {"huge",
         [](Rng &rng, Storage &a, int m, int n) { fill_gaussian(rng, a, m, n, 0x1p126 / std::sqrt(2.0 * m * n)); }},
    };
    return families;
}

void PrintTo(const FastFamily &f, std::ostream *os) { *os << f.name; }

// Worst ratios, in units of eps.
struct Worst {
    double sv = 0, orth_u = 0, orth_v = 0, backward = 0, extra = 0;
};

// The ratios of one matrix's result: all in units of eps, against 8 n.
Worst measure_one(const Storage &input, int m, int n, int p, int nu, const float *s, const ComplexF *u,
                  const ComplexF *v, const ComplexF *a_after)
{
    Worst w;
    std::vector<Cd> col(static_cast<std::size_t>(m * n));
    double norm_a = 0;
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < m; ++i) {
            const Cd z(at(input, i, j).re, at(input, i, j).im);
            col[static_cast<std::size_t>(j * m + i)] = z;
            norm_a += std::norm(z);
        }
    norm_a = std::sqrt(norm_a);
    const std::vector<double> sigma = lapack_singular_values(col, m, n);
    for (int k = 0; k < n; ++k)
        if (sigma[0] > 0) w.sv = std::max(w.sv, std::abs(double(s[k]) - sigma[static_cast<std::size_t>(k)]) / (sigma[0] * kEps));
        else w.sv = std::max(w.sv, std::abs(double(s[k])) > 0 ? 1e30 : 0.0);
    const auto uu = [&](int i, int j) { return Cd(u[i * MaxDim + j].re, u[i * MaxDim + j].im); };
    const auto vv = [&](int i, int j) { return Cd(v[i * MaxDim + j].re, v[i * MaxDim + j].im); };
    double eu = 0, ev = 0;
    for (int j = 0; j < nu; ++j)
        for (int k = 0; k < nu; ++k) {
            Cd d = j == k ? 1.0 : 0.0;
            for (int i = 0; i < m; ++i) d -= std::conj(uu(i, j)) * uu(i, k);
            eu += std::norm(d);
        }
    for (int j = 0; j < n; ++j)
        for (int k = 0; k < n; ++k) {
            Cd d = j == k ? 1.0 : 0.0;
            for (int i = 0; i < n; ++i) d -= std::conj(vv(i, j)) * vv(i, k);
            ev += std::norm(d);
        }
    w.orth_u = std::sqrt(eu) / kEps;
    w.orth_v = std::sqrt(ev) / kEps;
    double r = 0;
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j) {
            Cd d(at(input, i, j).re, at(input, i, j).im);
            for (int k = 0; k < n; ++k) d -= uu(i, k) * double(s[k]) * std::conj(vv(j, k));
            r += std::norm(d);
        }
    w.backward = norm_a > 0 ? std::sqrt(r) / (norm_a * kEps) : (r > 0 ? 1e30 : 0.0);
    // The extra columns: rows 0..nu-1 against U^H B, and the whole column's norm kept.
    double nb = 0, e = 0, nx = 0;
    for (int c = n; c < n + p; ++c) {
        for (int i = 0; i < m; ++i) {
            nb += std::norm(Cd(at(input, i, c).re, at(input, i, c).im));
            nx += std::norm(Cd(a_after[i * MaxDim + c].re, a_after[i * MaxDim + c].im));
        }
        for (int k = 0; k < nu; ++k) {
            Cd d(a_after[k * MaxDim + c].re, a_after[k * MaxDim + c].im);
            for (int i = 0; i < m; ++i) d -= std::conj(uu(i, k)) * Cd(at(input, i, c).re, at(input, i, c).im);
            e += std::norm(d);
        }
    }
    if (p > 0 && nb > 0)
        w.extra = std::max(std::sqrt(e) / std::sqrt(nb), std::abs(std::sqrt(nx) - std::sqrt(nb)) / std::sqrt(nb)) / kEps;
    return w;
}

std::vector<int> row_counts()
{
    std::vector<int> rows;
    for (int m = 1; m <= 16; ++m) rows.push_back(m);
    for (int m : {20, 24, 32, 40, 48, 63, 64, 65, 100, 200}) rows.push_back(m);
    return rows;
}

class FastAccuracy : public ::testing::TestWithParam<FastFamily> {};

// Every shape with every output, a batch of 24 matrices per shape (more than one group of
// AVX2's lanes and fewer than two of AVX-512's), at the level the library runs.
TEST_P(FastAccuracy, EveryShapeWithinTheBounds)
{
    const FastFamily &family = GetParam();
    Rng rng(20270105u);
    Worst worst;
    std::string worst_shape[5];
    constexpr int kCount = 24;
    for (int m : row_counts()) {
        for (int n = 1; n <= std::min(m, static_cast<int>(MaxDim)); ++n) {
            const int p = MaxDim - n, nu = std::min(m, static_cast<int>(MaxDim)), nv = n;
            std::vector<Storage> inputs(kCount, make_storage(m));
            std::vector<ComplexF> a(static_cast<std::size_t>(kCount * m * MaxDim)), u(a.size()),
                v(static_cast<std::size_t>(kCount * n * MaxDim));
            std::vector<float> s(static_cast<std::size_t>(kCount * n));
            for (int k = 0; k < kCount; ++k) {
                family.fill(rng, inputs[static_cast<std::size_t>(k)], m, n);
                for (int i = 0; i < m; ++i)
                    for (int c = n; c < n + p; ++c)
                        at(inputs[static_cast<std::size_t>(k)], i, c) = round_to_float(Cd(gaussian(rng), gaussian(rng)));
                std::copy(inputs[static_cast<std::size_t>(k)].begin(), inputs[static_cast<std::size_t>(k)].begin() + m * MaxDim,
                          a.begin() + k * m * MaxDim);
            }
            CSVDBatchFast(kCount, a.data(), m * MaxDim, m, n, p, nu, nv, s.data(), n, u.data(), m * MaxDim, v.data(),
                          n * MaxDim);
            for (int k = 0; k < kCount; ++k) {
                const Worst w = measure_one(inputs[static_cast<std::size_t>(k)], m, n, p, nu, &s[static_cast<std::size_t>(k * n)],
                                            &u[static_cast<std::size_t>(k * m * MaxDim)], &v[static_cast<std::size_t>(k * n * MaxDim)],
                                            &a[static_cast<std::size_t>(k * m * MaxDim)]);
                const double bound = 8.0 * n;
                const std::string where = std::to_string(m) + "x" + std::to_string(n) + " #" + std::to_string(k);
                EXPECT_LE(w.sv, bound) << where;
                EXPECT_LE(w.orth_u, bound) << where;
                EXPECT_LE(w.orth_v, bound) << where;
                EXPECT_LE(w.backward, bound) << where;
                EXPECT_LE(w.extra, bound) << where;
                for (int j = 0; j + 1 < n; ++j) EXPECT_GE(s[static_cast<std::size_t>(k * n + j)], s[static_cast<std::size_t>(k * n + j + 1)]) << where;
                const double got[5] = {w.sv / n, w.orth_u / n, w.orth_v / n, w.backward / n, w.extra / n};
                double *best[5] = {&worst.sv, &worst.orth_u, &worst.orth_v, &worst.backward, &worst.extra};
                for (int q = 0; q < 5; ++q)
                    if (got[q] > *best[q]) {
                        *best[q] = got[q];
                        worst_shape[q] = std::to_string(m) + "x" + std::to_string(n);
                    }
            }
        }
    }
    std::printf("[ worst    ] %-16s in units of n eps (bound 8): values %.2f (%s), U %.2f (%s), V %.2f (%s), "
                "backward %.2f (%s), extra columns %.2f (%s)\n",
                family.name, worst.sv, worst_shape[0].c_str(), worst.orth_u, worst_shape[1].c_str(), worst.orth_v,
                worst_shape[2].c_str(), worst.backward, worst_shape[3].c_str(), worst.extra, worst_shape[4].c_str());
}

INSTANTIATE_TEST_SUITE_P(Families, FastAccuracy, ::testing::ValuesIn(fast_families()),
                         [](const ::testing::TestParamInfo<FastFamily> &info) { return std::string(info.param.name); });

// One matrix through CSVDBatchFast with every output; A keeps what the call leaves.
struct FastResult {
    int m, n, p, nu, nv;
    std::vector<ComplexF> a, u, v;
    std::vector<float> s;
};

FastResult run_fast(const Storage &input, int m, int n, int p, int nu, int nv)
{
    FastResult r{m, n, p, nu, nv, std::vector<ComplexF>(input.begin(), input.begin() + m * MaxDim),
                 std::vector<ComplexF>(static_cast<std::size_t>(m * MaxDim)),
                 std::vector<ComplexF>(static_cast<std::size_t>(n * MaxDim)), std::vector<float>(static_cast<std::size_t>(n))};
    CSVDBatchFast(1, r.a.data(), 0, m, n, p, nu, nv, r.s.data(), 0, r.u.data(), 0, r.v.data(), 0);
    return r;
}

bool same_bits(const std::vector<ComplexF> &x, const std::vector<ComplexF> &y, int rows, int cols)
{
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
            if (std::memcmp(&x[static_cast<std::size_t>(i * MaxDim + j)], &y[static_cast<std::size_t>(i * MaxDim + j)],
                            sizeof(ComplexF)) != 0)
                return false;
    return true;
}

// A NaN or an infinity among columns 0..n-1 (at (row, column)) makes every value and every
// requested element of U and V NaN and leaves A as it was; one among the extra columns only
// changes nothing of s, U and V.
struct NonFinite {
    const char *name;
    int m, n, p, row, column;
    float value;
};

class FastNonFinite : public ::testing::TestWithParam<NonFinite> {};

TEST_P(FastNonFinite, GivesNaNOrLeavesTheFactorsAlone)
{
    const NonFinite &c = GetParam();
    const int nu = std::min(c.m, static_cast<int>(MaxDim)), nv = c.n;
    Rng rng(5u);
    Storage input = make_storage(c.m);
    fill_random(rng, input, c.m, 0, c.n + c.p);
    const FastResult finite = run_fast(input, c.m, c.n, c.p, nu, nv);
    if (c.column < c.n) at(input, c.row, c.column).im = c.value;
    else at(input, c.row, c.column).re = c.value;
    const FastResult r = run_fast(input, c.m, c.n, c.p, nu, nv);
    if (c.column < c.n) {
        for (float x : r.s) EXPECT_TRUE(std::isnan(x));
        for (int i = 0; i < c.m; ++i)
            for (int j = 0; j < nu; ++j) EXPECT_TRUE(std::isnan(r.u[static_cast<std::size_t>(i * MaxDim + j)].re) &&
                                                     std::isnan(r.u[static_cast<std::size_t>(i * MaxDim + j)].im));
        for (int i = 0; i < c.n; ++i)
            for (int j = 0; j < c.n; ++j) EXPECT_TRUE(std::isnan(r.v[static_cast<std::size_t>(i * MaxDim + j)].re));
        EXPECT_TRUE(same_bits(r.a, std::vector<ComplexF>(input.begin(), input.begin() + c.m * MaxDim), c.m, c.n + c.p))
            << "A changed";
    } else {
        EXPECT_EQ(std::memcmp(r.s.data(), finite.s.data(), sizeof(float) * r.s.size()), 0);
        EXPECT_TRUE(same_bits(r.u, finite.u, c.m, nu));
        EXPECT_TRUE(same_bits(r.v, finite.v, c.n, c.n));
    }
}

const float kNaN = std::numeric_limits<float>::quiet_NaN(), kInf = std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P(Inputs, FastNonFinite,
                         ::testing::Values(NonFinite{"nan_square", 4, 4, 2, 3, 1, kNaN},
                                           NonFinite{"infinity_tall", 24, 5, 1, 20, 4, kInf},
                                           NonFinite{"minus_infinity_first", 8, 8, 0, 0, 0, -kInf},
                                           NonFinite{"nan_taller_than_a_copy", 80, 3, 2, 79, 2, kNaN},
                                           NonFinite{"nan_in_extra_column", 6, 3, 3, 2, 4, kNaN},
                                           NonFinite{"infinity_in_extra_column_tall", 70, 2, 1, 69, 2, kInf}),
                         [](const ::testing::TestParamInfo<NonFinite> &info) { return std::string(info.param.name); });

// A zero matrix: zero values exactly, and U and V still orthonormal (U completed from the unit
// vectors, V the identity's rotations: none).
TEST(FastSpecialMatrices, ZeroMatrixKeepsOrthonormalFactors)
{
    for (const auto &shape : {std::pair<int, int>{1, 1}, {3, 3}, {8, 8}, {9, 4}, {64, 8}, {100, 6}}) {
        const int m = shape.first, n = shape.second, nu = std::min(m, static_cast<int>(MaxDim));
        Storage input = make_storage(m);
        const FastResult r = run_fast(input, m, n, 0, nu, n);
        for (float x : r.s) EXPECT_EQ(x, 0.0f) << m << "x" << n;
        const Worst w = measure_one(input, m, n, 0, nu, r.s.data(), r.u.data(), r.v.data(), r.a.data());
        EXPECT_LE(w.orth_u, 1.0) << m << "x" << n;
        EXPECT_LE(w.orth_v, 1.0) << m << "x" << n;
    }
}

// Scaling A by a power of two (keeping its entries and its values normal floats) scales the
// values by exactly that power and leaves every bit of U, V and the extra columns as it was:
// each matrix is brought to the same range by a power of two first.
TEST(FastSpecialMatrices, PowerOfTwoScalesTheValuesExactly)
{
    Rng rng(17u);
    for (const auto &shape : {std::pair<int, int>{2, 2}, {5, 5}, {8, 8}, {16, 8}, {64, 7}, {90, 4}}) {
        const int m = shape.first, n = shape.second, p = MaxDim - n, nu = std::min(m, static_cast<int>(MaxDim));
        Storage input = make_storage(m);
        fill_random(rng, input, m, 0, MaxDim);
        for (int i = 0; i < m; ++i)
            for (int j = 0; j < n; ++j)  // entries away from zero, so that no scaled one is subnormal
                at(input, i, j) = ComplexF{at(input, i, j).re + 2.0f, at(input, i, j).im - 2.0f};
        const FastResult base = run_fast(input, m, n, p, nu, n);
        for (int k : {-100, -37, 13, 100}) {
            Storage scaled = input;
            for (int i = 0; i < m; ++i)
                for (int j = 0; j < n; ++j)
                    at(scaled, i, j) = ComplexF{std::ldexp(at(input, i, j).re, k), std::ldexp(at(input, i, j).im, k)};
            const FastResult r = run_fast(scaled, m, n, p, nu, n);
            for (int j = 0; j < n; ++j)
                EXPECT_EQ(r.s[static_cast<std::size_t>(j)], std::ldexp(base.s[static_cast<std::size_t>(j)], k)) << m << "x" << n << " 2^" << k;
            EXPECT_TRUE(same_bits(r.u, base.u, m, nu)) << m << "x" << n << " 2^" << k;
            EXPECT_TRUE(same_bits(r.v, base.v, n, n)) << m << "x" << n << " 2^" << k;
            std::vector<ComplexF> extra_r(r.a), extra_base(base.a);
            for (int i = 0; i < m; ++i)
                for (int j = 0; j < n; ++j) extra_r[static_cast<std::size_t>(i * MaxDim + j)] = extra_base[static_cast<std::size_t>(i * MaxDim + j)] = {};
            EXPECT_TRUE(same_bits(extra_r, extra_base, m, MaxDim)) << m << "x" << n << " 2^" << k;
        }
    }
}

}  // namespace
