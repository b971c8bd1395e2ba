// SPDX-License-Identifier: MIT
// CSVD against independent truth, over every shape the interface allows and a table of
// matrix families: singular values against double-precision LAPACK, A = U S V^H, unitary
// U and V, ordering, the extra columns against U^H B, nothing written outside the
// documented regions, and outputs that do not depend on which other outputs were requested.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <random>

#include "svd_harness.h"
#include "test_matrices.h"

namespace {

// Random matrices drawn per family and size (m, n); each is decomposed in every shape.
constexpr unsigned kTrialsPerSize = 10;

std::vector<int> row_counts()
{
    std::vector<int> ms;
    for (int m = 1; m <= 16; ++m) ms.push_back(m);
    for (int m : {24, 40, 64}) ms.push_back(m);
    return ms;
}

// The bound csvd.h states for max |s_i - sigma_i| / (sigma_1 eps) at m rows. It grows with m
// because the method stores every sum over the rows as a float after each term: sqrt(m) from
// the roundings, m^2 once the terms are small against the sum's spacing.
double singular_value_bound(int m)
{
    return kMaxSvRatio + std::sqrt(static_cast<double>(m)) / 4 + static_cast<double>(m) * m / 1e9;
}

// Every ratio within its threshold, the singular values' within the bound for m rows.
void expect_within_bounds(const Ratios &r, int m)
{
    Ratios factors = r;
    factors.sv = 0;  // held to the bound for m rows instead of the fixed threshold
    EXPECT_EQ(ratios_over_thresholds(factors), "");
    EXPECT_LT(r.sv, singular_value_bound(m));
}

// Every (p, nu, nv) the interface allows for m rows and n columns.
std::vector<Shape> shapes_for(int m, int n)
{
    std::vector<Shape> shapes;
    for (int p = 0; n + p <= MaxDim; ++p) {
        std::vector<int> nus{0};
        for (int nu = n; nu <= std::min(m, static_cast<int>(MaxDim)); ++nu) nus.push_back(nu);
        for (int nu : nus)
            for (int nv : {0, n}) shapes.push_back(Shape{m, n, p, nu, nv});
    }
    return shapes;
}

// Bitwise differences between a call and the call that requested every output: the
// singular values, the first n columns of A, and each requested column of U, V and B.
std::string differences_from(const GuardedCall &full, const GuardedCall &call)
{
    const Shape &sh = call.shape();
    std::string diff;
    for (int k = 0; k < sh.n; ++k)
        if (!same_bits(full.s(k), call.s(k))) diff += "s differs; ";
    for (int i = 0; i < sh.m; ++i) {
        for (int j = 0; j < sh.n + sh.p; ++j)
            if (!same_bits(full.a(i, j), call.a(i, j))) diff += "A differs; ";
        for (int j = 0; j < sh.nu; ++j)
            if (!same_bits(full.u(i, j), call.u(i, j))) diff += "U differs; ";
    }
    for (int i = 0; sh.nv > 0 && i < sh.n; ++i)
        for (int j = 0; j < sh.n; ++j)
            if (!same_bits(full.v(i, j), call.v(i, j))) diff += "V differs; ";
    return diff;
}

std::string check_singular_values(const GuardedCall &call)
{
    std::string problems;
    for (int k = 0; k < call.shape().n; ++k) {
        if (!std::isfinite(call.s(k)) || call.s(k) < 0) problems += "s not finite and non-negative; ";
        if (k > 0 && call.s(k) > call.s(k - 1)) problems += "s not sorted; ";
    }
    return problems;
}

bool factors_finite(const GuardedCall &call)
{
    const Shape &sh = call.shape();
    bool finite = true;
    for (int i = 0; i < sh.m; ++i)
        for (int j = 0; j < sh.nu; ++j) finite = finite && std::isfinite(call.u(i, j).re) && std::isfinite(call.u(i, j).im);
    for (int i = 0; sh.nv > 0 && i < sh.n; ++i)
        for (int j = 0; j < sh.n; ++j) finite = finite && std::isfinite(call.v(i, j).re) && std::isfinite(call.v(i, j).im);
    return finite;
}

class Accuracy : public ::testing::TestWithParam<Family> {};

TEST_P(Accuracy, EveryShapeAgainstLapack)
{
    const Family &family = GetParam();
    Ratios worst;
    for (int m : row_counts()) {
        for (int n = family.min_n; n <= std::min(m, static_cast<int>(MaxDim)); ++n) {
          for (unsigned trial = 0; trial < kTrialsPerSize; ++trial) {
            const unsigned seed = 1000003u * static_cast<unsigned>(m) + 101u * static_cast<unsigned>(n) + trial;
            Rng rng(seed);
            Storage input = make_storage(m);
            family.fill(rng, input, m, n);
            fill_random(rng, input, m, n, MaxDim);
            const std::vector<double> sigma = reference_singular_values(input, m, n);

            GuardedCall full(Shape{m, n, MaxDim - n, std::min(m, static_cast<int>(MaxDim)), n}, input);
            full.run();
            for (const Shape &shape : shapes_for(m, n)) {
                SCOPED_TRACE(std::string(family.name) + " " + shape.str() + " seed=" + std::to_string(seed));
                GuardedCall call(shape, input);
                call.run();
                EXPECT_EQ(call.writes_outside_regions(), "");
                EXPECT_EQ(check_singular_values(call), "");
                EXPECT_TRUE(factors_finite(call));
                EXPECT_EQ(differences_from(full, call), "");

                const Ratios r = measure(call, input, sigma);
                expect_within_bounds(r, m);
                worst.sv = std::max(worst.sv, r.sv);
                worst.recon = std::max(worst.recon, r.recon);
                worst.orth_u = std::max(worst.orth_u, r.orth_u);
                worst.orth_v = std::max(worst.orth_v, r.orth_v);
                worst.extra = std::max(worst.extra, r.extra);
                if (::testing::Test::HasFailure()) return;
            }
          }
        }
    }
    std::cout << "worst ratios (eps units) " << family.name << ": sv " << worst.sv << ", recon " << worst.recon
              << ", orth_u " << worst.orth_u << ", orth_v " << worst.orth_v << ", extra " << worst.extra << "\n";
}

INSTANTIATE_TEST_SUITE_P(Families, Accuracy, ::testing::ValuesIn(matrix_families()),
                         [](const ::testing::TestParamInfo<Family> &info) { return std::string(info.param.name); });

// Tall matrices, where the bound of the singular values grows with m: random m-by-n with
// U and V, against LAPACK, and the factors held to their fixed bounds.
struct TallShape {
    int m, n;
};

void PrintTo(const TallShape &shape, std::ostream *os) { *os << shape.m << "x" << shape.n; }

class TallAccuracy : public ::testing::TestWithParam<TallShape> {};

TEST_P(TallAccuracy, SingularValuesWithinTheBoundForTheirRows)
{
    const auto [m, n] = GetParam();
    constexpr unsigned kTrials = 3;
    double worst = 0;
    for (unsigned trial = 0; trial < kTrials; ++trial) {
        const unsigned seed = 7919u * static_cast<unsigned>(m) + 31u * static_cast<unsigned>(n) + trial;
        SCOPED_TRACE("seed=" + std::to_string(seed));
        Rng rng(seed);
        Storage input = make_storage(m);
        fill_random(rng, input, m, 0, n);
        GuardedCall call(Shape{m, n, 0, n, n}, input);
        call.run();
        const Ratios r = measure(call, input, reference_singular_values(input, m, n));
        expect_within_bounds(r, m);
        worst = std::max(worst, r.sv);
    }
    std::cout << "worst singular value ratio (eps units) " << m << "x" << n << ": " << worst << ", bound "
              << singular_value_bound(m) << "\n";
}

INSTANTIATE_TEST_SUITE_P(Rows, TallAccuracy,
                         ::testing::Values(TallShape{1000, 1}, TallShape{1000, 8}, TallShape{20000, 1},
                                           TallShape{20000, 8}, TallShape{100000, 1}, TallShape{100000, 8}),
                         [](const ::testing::TestParamInfo<TallShape> &info) {
                             return std::to_string(info.param.m) + "x" + std::to_string(info.param.n);
                         });

// Cases whose result is known exactly or in closed form.
TEST(KnownResults, SingleColumnGivesItsNorm)
{
    Storage a = make_storage(3);
    at(a, 0, 0) = ComplexF{3.0f, 0.0f};
    at(a, 1, 0) = ComplexF{0.0f, 4.0f};
    at(a, 2, 0) = ComplexF{0.0f, 0.0f};
    GuardedCall call(Shape{3, 1, 0, 3, 1}, a);
    call.run();
    EXPECT_EQ(call.s(0), 5.0f);
    EXPECT_TRUE(same_bits(call.v(0, 0), ComplexF{1.0f, 0.0f}));
}

TEST(KnownResults, ZeroLengthRotationMatrixHasSpectrum5Sqrt5Zero)
{
    Storage a = make_storage(3);
    put_zero_length_rotation_block(a);
    GuardedCall call(Shape{3, 3, 0, 3, 3}, a);
    call.run();
    EXPECT_NEAR(call.s(0), 5.0, 2 * 5.0 * kEps);
    EXPECT_NEAR(call.s(1), std::sqrt(5.0), 2 * 5.0 * kEps);
    EXPECT_LE(call.s(2), 2 * 5.0 * kEps);
    EXPECT_TRUE(factors_finite(call));
}

TEST(KnownResults, ZeroMatrixKeepsIdentityFactors)
{
    const Storage a = make_storage(4);
    GuardedCall call(Shape{4, 3, 0, 4, 3}, a);
    call.run();
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) EXPECT_TRUE(same_bits(call.u(i, j), ComplexF{i == j ? 1.0f : 0.0f, 0.0f}));
        for (int j = 0; i < 3 && j < 3; ++j) EXPECT_TRUE(same_bits(call.v(i, j), ComplexF{i == j ? 1.0f : 0.0f, 0.0f}));
    }
    for (int k = 0; k < 3; ++k) EXPECT_EQ(call.s(k), 0.0f);
}

}  // namespace
