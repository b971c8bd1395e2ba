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

}  // namespace
