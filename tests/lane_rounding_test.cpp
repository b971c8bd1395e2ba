// SPDX-License-Identifier: MIT
// The lanes' proof of a sum x +- (p1 +- p2) of a float and two exact products, the formula of
// every step of a reflection, in each of its four sign patterns: where a lane's rounding is
// reported certain, its float must be the wide arithmetic's, bit for bit. The sums lie at
// every distance from 2^-20 down to 2^-90 of a float midpoint, where the double evaluation
// alone often rounds the other way, and include exact zeros of every sign combination
// (products that cancel or vanish, zero and negative zero x), whose signs differ between
// the ways of rounding the steps. Likewise the proof of a formula p1 +- p2 rounded once (the
// rotations of the factors, the products, the complex products, and the single call's
// vector rotation), at exact float midpoints, below FLT_MIN and at exact zeros.
//
// Built once per lane type (lanes_under_test.h); a lane type this processor cannot run is
// skipped by name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lanes_under_test.h"

#include "batch/lanes.h"
#include "batch/lane_qr_phase.h"
#include "levels/lane_kernels.h"

namespace {

using lanes_under_test::kLanes;
using lanes_under_test::kLevel;
using lanes_under_test::TestLanes;

// x +- (a*b +- c*d)
struct Sum {
    float x, a, b, c, d;
};

std::uint32_t bits_of(float x)
{
    std::uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

template <bool kOuterMinus, bool kInnerMinus>
float wide_sum(const Sum &s)
{
    using csvd_wide::wide;
    const csvd_wide::Wide t = kInnerMinus ? wide(s.a) * s.b - wide(s.c) * s.d : wide(s.a) * s.b + wide(s.c) * s.d;
    return static_cast<float>(kOuterMinus ? wide(s.x) - t : wide(s.x) + t);
}

// The lanes' float of each sum and whether it was proven, kLanes sums at a time.
template <bool kOuterMinus, bool kInnerMinus>
CSVD_LANE_TARGET __attribute__((noinline)) void lane_sums(const Sum *sums, float *result, int *certain)
{
    using L = TestLanes;
    alignas(64) float x[kLanes], a[kLanes], b[kLanes], c[kLanes], d[kLanes];
    for (int l = 0; l < kLanes; ++l) {
        x[l] = sums[l].x, a[l] = sums[l].a, b[l] = sums[l].b, c[l] = sums[l].c, d[l] = sums[l].d;
    }
    const typename L::D p1 = L::mul(L::widen(L::loadf(a)), L::widen(L::loadf(b)));
    const typename L::D p2 = L::mul(L::widen(L::loadf(c)), L::widen(L::loadf(d)));
    typename L::Same same = L::all_same();
    const typename L::F f = csvd_batch::round_sum<L, kOuterMinus, kInnerMinus>(L::widen(L::loadf(x)), p1, p2, same);
    alignas(64) float out[kLanes];
    L::storef(out, f);
    const int uncertain = L::uncertain(same);
    for (int l = 0; l < kLanes; ++l) {
        result[l] = out[l];
        certain[l] = !(uncertain >> l & 1);
    }
}

// x is a float midpoint's neighbourhood: c*d = 3 q (q odd, a 25-bit integer once scaled) is
// halfway between two floats, x a float near it, and a*b moves the exact sum 2^-k of it away.
std::vector<Sum> near_midpoints(std::mt19937 &rng)
{
    std::uniform_int_distribution<std::uint32_t> odd_q((1u << 24) / 6 + 1, (1u << 22) - 1);
    std::uniform_int_distribution<std::uint32_t> fraction(0, (1u << 23) - 1);
    std::vector<Sum> sums;
    for (int k = 20; k <= 90; ++k) {
        for (int trial = 0; trial < 24; ++trial) {
            const int scale = trial % 7 - 3;
            const float q = static_cast<float>(2 * odd_q(rng) + 1);
            const float c = std::ldexp(3.0f, scale);
            const float b = 1.0f + std::ldexp(static_cast<float>(fraction(rng)), -23);
            const float a = std::ldexp(trial % 2 ? -1.0f : 1.0f, scale + 25 - k);
            // x: zero, or a float that the sum's midpoint stays next to after the subtraction
            const float x = trial % 3 == 0 ? 0.0f : std::ldexp(static_cast<float>(1 << (trial % 5)), scale + 25);
            sums.push_back(Sum{x, a, b, c, q});
        }
    }
    return sums;
}

// Exact zeros: x in {0, -0} (or, with `cancelling`, in {1, -1}, which the products then
// cancel) with products that vanish (signed zero factors) or cancel each other.
std::vector<Sum> zeros(bool cancelling)
{
    std::vector<Sum> sums;
    const float xs[] = {0.0f, -0.0f};
    const float factors[] = {0.0f, -0.0f, 1.0f, -1.0f};
    for (float x : xs)
        for (float a : factors)
            for (float c : factors) {
                if (cancelling) {
                    sums.push_back(Sum{x + 1.0f, 1.0f, a, 1.0f, c});
                    sums.push_back(Sum{x - 1.0f, 1.0f, a, 1.0f, c});
                } else {
                    sums.push_back(Sum{x, a, 1.0f, c, 1.0f});
                    sums.push_back(Sum{x, a, -1.0f, c, 1.0f});
                    sums.push_back(Sum{x, 0.0f, a, c, 0.0f});
                }
            }
    return sums;
}

// Random sums of moderate spread, the usual case: nearly all are proven.
std::vector<Sum> random_sums(std::mt19937 &rng)
{
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    std::vector<Sum> sums;
    for (int i = 0; i < 4000; ++i) sums.push_back(Sum{u(rng), u(rng), u(rng), u(rng), u(rng)});
    return sums;
}

struct Counts {
    int proven = 0, total = 0;
};

template <bool kOuterMinus, bool kInnerMinus>
Counts check(const std::vector<Sum> &sums, const char *pattern)
{
    Counts counts;
    for (std::size_t first = 0; first < sums.size(); first += kLanes) {
        Sum group[kLanes];
        for (int l = 0; l < kLanes; ++l) group[l] = sums[(first + l) % sums.size()];
        float result[kLanes];
        int certain[kLanes];
        lane_sums<kOuterMinus, kInnerMinus>(group, result, certain);
        for (int l = 0; l < kLanes && first + l < sums.size(); ++l) {
            ++counts.total;
            if (!certain[l]) continue;
            ++counts.proven;
            const Sum &s = group[l];
            EXPECT_EQ(bits_of(result[l]), bits_of(wide_sum<kOuterMinus, kInnerMinus>(s)))
                << pattern << ": x " << s.x << " a " << s.a << " b " << s.b << " c " << s.c << " d " << s.d;
        }
    }
    return counts;
}

template <bool kOuterMinus, bool kInnerMinus>
void check_pattern(const char *pattern)
{
    std::mt19937 rng(21);
    const Counts near = check<kOuterMinus, kInnerMinus>(near_midpoints(rng), pattern);
    const Counts zero = check<kOuterMinus, kInnerMinus>(zeros(false), pattern);
    const Counts cancelled = check<kOuterMinus, kInnerMinus>(zeros(true), pattern);
    const Counts random = check<kOuterMinus, kInnerMinus>(random_sums(rng), pattern);
    // A test that proved nothing would pass the comparisons above: the easy cases must be
    // proven, and the hard ones must not all be. A bound around the double result cannot
    // prove a float x cancelled by the products (the bound is not zero there); the interval
    // of the additions rounded down and up can.
    EXPECT_EQ(zero.proven, zero.total) << pattern << ": vanishing products are certain";
    if (TestLanes::kDirectedRounding) {
        EXPECT_EQ(cancelled.proven, cancelled.total) << pattern << ": cancellation";
    }
    EXPECT_GT(random.proven, random.total * 99 / 100) << pattern;
    EXPECT_LT(near.proven, near.total) << pattern;
    EXPECT_GT(near.proven, near.total / 4) << pattern;
}

class LaneRounding : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!csvd_levels::supported(kLevel))
            GTEST_SKIP() << "SKIP: this build or processor cannot run the " << csvd_levels::name(kLevel) << " lanes";
    }
};

TEST_F(LaneRounding, SumPlusSum) { check_pattern<false, false>("x + (p1 + p2)"); }
TEST_F(LaneRounding, SumPlusDifference) { check_pattern<false, true>("x + (p1 - p2)"); }
TEST_F(LaneRounding, DifferenceOfSum) { check_pattern<true, false>("x - (p1 + p2)"); }
TEST_F(LaneRounding, DifferenceOfDifference) { check_pattern<true, true>("x - (p1 - p2)"); }

// a*b +- c*d, one rounding: the formula of the rotations and the complex products.
struct Products {
    float a, b, c, d;
};

float wide_products(const Products &p, bool difference)
{
    using csvd_wide::wide;
    return static_cast<float>(difference ? wide(p.a) * p.b - wide(p.c) * p.d : wide(p.a) * p.b + wide(p.c) * p.d);
}

// Exact float midpoints a*b, with c*d at 0, 1/2, 1 and 2 halves of a*b's last place in 64
// bits on either side (where the extended sum stays on the midpoint, ties, or leaves it):
// in the normal range, at the overflow threshold and below FLT_MIN, where the midpoints
// have other last bits (3 * 2^-150; 2^-150, halfway to the least subnormal; FLT_MIN -
// 2^-150, which rounds up to FLT_MIN; one in [2^-127, 2^-126)); both signs. Then results
// below FLT_MIN that are no midpoints, exact subnormal floats, and exact zeros.
std::vector<Products> crafted_products(std::mt19937 &rng)
{
    const Products midpoints[] = {
        {4097.0f, 4097.0f, 0, 0},
        {4097.0f, 4099.0f, 0, 0},
        {4097.0f, 0x1p-60f * 4099.0f, 0, 0},
        {31.0f * 601.0f, 1801.0f * 0x1p103f, 0, 0},
        {3.0f * 0x1p-75f, 0x1p-75f, 0, 0},
        {0x1p-75f, 0x1p-75f, 0, 0},
        {16777215.0f * 0x1p-75f, 0x1p-75f, 0, 0},
        {8388609.0f * 0x1p-75f, 0x1p-75f, 0, 0},
        {4097.0f * 0x1p-70f, 4099.0f * 0x1p-70f, 0, 0},
    };
    std::vector<Products> cases;
    for (const Products &m : midpoints) {
        const int e = std::ilogb(static_cast<double>(m.a) * m.b);  // a*b in [2^e, 2^(e+1))
        const int split = (e - 64) / 2;                             // half = 2^(e-64) as c*d, both normal
        for (float distance : {0.0f, 0.5f, 1.0f, 2.0f})
            for (float side : {1.0f, -1.0f})
                for (float sign : {1.0f, -1.0f})
                    cases.push_back(Products{sign * m.a, m.b, std::ldexp(side * distance, e - 64 - split),
                                             std::ldexp(1.0f, split)});
    }
    std::uniform_int_distribution<std::int32_t> integer(-(1 << 23), 1 << 23);
    for (int i = 0; i < 64; ++i) {
        const float a = std::ldexp(static_cast<float>(integer(rng)), -75 - 23);
        const float c = std::ldexp(static_cast<float>(integer(rng)), -75 - 23 - i % 8);
        cases.push_back(Products{a, 0x1p-52f, c, 0x1p-50f});                          // below FLT_MIN
        cases.push_back(Products{static_cast<float>(integer(rng)), 0x1p-149f, 0.0f, 1.0f});  // a subnormal float
    }
    for (float x : {0.0f, -0.0f})
        for (float y : {0.0f, -0.0f}) cases.push_back(Products{x, 1.0f, y, 1.0f});
    cases.push_back(Products{3.0f, 5.0f, 5.0f, 3.0f});
    return cases;
}

std::vector<Products> random_products(std::mt19937 &rng)
{
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    std::vector<Products> cases;
    for (int i = 0; i < 4000; ++i) cases.push_back(Products{u(rng), u(rng), u(rng), u(rng)});
    return cases;
}

template <class Check>
void in_groups(const std::vector<Products> &cases, Check check)
{
    for (std::size_t first = 0; first < cases.size(); first += kLanes) {
        Products group[kLanes];
        for (int l = 0; l < kLanes; ++l) group[l] = cases[(first + l) % cases.size()];
        check(group, static_cast<int>(std::min<std::size_t>(kLanes, cases.size() - first)));
    }
}

struct Operands {
    alignas(64) float a[kLanes], b[kLanes], c[kLanes], d[kLanes];
    explicit Operands(const Products *p)
    {
        for (int l = 0; l < kLanes; ++l) a[l] = p[l].a, b[l] = p[l].b, c[l] = p[l].c, d[l] = p[l].d;
    }
};

// The proof alone: the lanes' float of p1 +- p2 and whether it was proven.
template <bool kDifference>
CSVD_LANE_TARGET __attribute__((noinline)) int rounded_once(const Products *p, float *result)
{
    using L = TestLanes;
    const Operands o(p);
    const typename L::D p1 = L::mul(L::widen(L::loadf(o.a)), L::widen(L::loadf(o.b)));
    const typename L::D p2 = L::mul(L::widen(L::loadf(o.c)), L::widen(L::loadf(o.d)));
    typename L::Same same = L::all_same();
    const typename L::D t = kDifference ? L::sub(p1, p2) : L::add(p1, p2);
    L::storef(result, csvd_batch::round_once<L, L::kLastBitsInRotations>(t, same));  // the lane type's test
    return L::uncertain(same);
}

// The lane kernels, fallback included: products, the rotation of two factor columns
// (x cs + y sn, y cs - x sn with x = a, cs = b, y = c, sn = d) and the complex product
// q e with q = (a, c), e = (b, -+d), whose real part is a*b +- c*d.
CSVD_LANE_TARGET __attribute__((noinline)) void lane_products(const Products *p, float *sum, float *difference)
{
    using L = TestLanes;
    const Operands o(p);
    const typename L::F a = L::loadf(o.a), b = L::loadf(o.b), c = L::loadf(o.c), d = L::loadf(o.d);
    L::storef(sum, csvd_batch::product_sum<L>(a, b, c, d));
    L::storef(difference, csvd_batch::product_difference<L>(a, b, c, d));
}

CSVD_LANE_TARGET __attribute__((noinline)) void lane_rotation(const Products *p, float *first, float *second)
{
    using L = TestLanes;
    const Operands o(p);
    csvd_batch::LaneFloat<kLanes> x[1], y[1];
    std::memcpy(x[0].v, o.a, sizeof o.a);
    std::memcpy(y[0].v, o.c, sizeof o.c);
    csvd_batch::rotate_columns<L>(x, y, 1, L::loadf(o.b), L::loadf(o.d), L::all());
    std::memcpy(first, x[0].v, sizeof o.a);
    std::memcpy(second, y[0].v, sizeof o.c);
}

CSVD_LANE_TARGET __attribute__((noinline)) void lane_complex_product(const Products *p, bool difference, ComplexF *out)
{
    using L = TestLanes;
    csvd_batch::LaneComplex<kLanes> q, e;
    for (int l = 0; l < kLanes; ++l) {
        csvd_batch::set_lane(q, l, ComplexF{p[l].a, p[l].c});
        csvd_batch::set_lane(e, l, ComplexF{p[l].b, difference ? p[l].d : -p[l].d});
    }
    csvd_batch::multiply<L>(q, &e, 1, 1, csvd_batch::active_where<L>(L::all()));
    for (int l = 0; l < kLanes; ++l) out[l] = csvd_batch::lane(e, l);
}

std::string operands(const Products &p)
{
    char text[160];
    std::snprintf(text, sizeof text, "a %a b %a c %a d %a", p.a, p.b, p.c, p.d);
    return text;
}

// Where a lane's rounding of p1 +- p2 is reported certain its float is the wide one; every
// exact zero and nearly every random formula is proven, and exact midpoints are not all.
TEST_F(LaneRounding, ProductsRoundedOnceAreProvenOnlyWhereTheyAreTheWideBits)
{
    std::mt19937 rng(33);
    for (bool difference : {false, true}) {
        int crafted_proven = 0, crafted_total = 0, random_proven = 0, random_total = 0;
        const auto check = [&](int &proven, int &total) {
            return [&, difference](const Products *group, int count) {
                alignas(64) float result[kLanes];
                const int uncertain = difference ? rounded_once<true>(group, result) : rounded_once<false>(group, result);
                for (int l = 0; l < count; ++l) {
                    ++total;
                    if (uncertain >> l & 1) continue;
                    ++proven;
                    EXPECT_EQ(bits_of(result[l]), bits_of(wide_products(group[l], difference)))
                        << (difference ? "difference " : "sum ") << operands(group[l]);
                }
            };
        };
        in_groups(crafted_products(rng), check(crafted_proven, crafted_total));
        in_groups(random_products(rng), check(random_proven, random_total));
        EXPECT_LT(crafted_proven, crafted_total);
        EXPECT_GT(crafted_proven, crafted_total / 4);
        EXPECT_GT(random_proven, random_total * 99 / 100);
    }
}

TEST_F(LaneRounding, LaneProductsRotationsAndComplexProductsGiveTheWideBits)
{
    std::mt19937 rng(34);
    std::vector<Products> cases = crafted_products(rng);
    const std::vector<Products> random = random_products(rng);
    cases.insert(cases.end(), random.begin(), random.begin() + 400);
    in_groups(cases, [](const Products *group, int count) {
        alignas(64) float sum[kLanes], difference[kLanes], first[kLanes], second[kLanes];
        ComplexF plus[kLanes], minus[kLanes];
        lane_products(group, sum, difference);
        lane_rotation(group, first, second);
        lane_complex_product(group, false, plus);
        lane_complex_product(group, true, minus);
        for (int l = 0; l < count; ++l) {
            using csvd_wide::wide;
            const Products &p = group[l];
            SCOPED_TRACE(operands(p));
            EXPECT_EQ(bits_of(sum[l]), bits_of(wide_products(p, false)));
            EXPECT_EQ(bits_of(difference[l]), bits_of(wide_products(p, true)));
            EXPECT_EQ(bits_of(first[l]), bits_of(wide_products(p, false)));
            EXPECT_EQ(bits_of(second[l]), bits_of(static_cast<float>(wide(p.c) * p.b - wide(p.a) * p.d)));
            const ComplexF q{p.a, p.c};
            const ComplexF wide_plus = csvd_wide::narrow(csvd_wide::mul(q, ComplexF{p.b, -p.d}));
            const ComplexF wide_minus = csvd_wide::narrow(csvd_wide::mul(q, ComplexF{p.b, p.d}));
            EXPECT_EQ(bits_of(plus[l].re), bits_of(wide_plus.re));
            EXPECT_EQ(bits_of(plus[l].im), bits_of(wide_plus.im));
            EXPECT_EQ(bits_of(minus[l].re), bits_of(wide_minus.re));
            EXPECT_EQ(bits_of(minus[l].im), bits_of(wide_minus.im));
        }
    });
}

// The single call's vector rotation of two factor columns (levels/lane_kernels.h), the
// elements of a row as the lanes, on the same formulas: rows of eight as the method's
// copies run it, in groups of the lane type's width.
CSVD_LANE_TARGET __attribute__((noinline)) int single_call_rotation(float *x, float *y, float cs, float sn)
{
    return csvd_fast::lanes::rotate_columns<TestLanes>(x, y, 8, cs, sn);
}

// Every element it reports done holds the wide bits, and it stops only at a group with an
// element it cannot prove.
TEST_F(LaneRounding, SingleCallRotationGivesTheWideBits)
{
    std::mt19937 rng(35);
    int done_total = 0;
    for (const Products &p : crafted_products(rng)) {
        alignas(32) float x[8], y[8];
        for (int j = 0; j < 8; ++j) x[j] = p.a, y[j] = p.c;
        const int done = single_call_rotation(x, y, p.b, p.d);
        EXPECT_EQ(done % kLanes, 0);
        done_total += done;
        for (int j = 0; j < done; ++j) {
            SCOPED_TRACE(operands(p));
            EXPECT_EQ(bits_of(x[j]), bits_of(wide_products(p, false)));
            EXPECT_EQ(bits_of(y[j]), bits_of(static_cast<float>(csvd_wide::wide(p.c) * p.b - csvd_wide::wide(p.a) * p.d)));
        }
        for (int j = done; j < 8; ++j) {  // left for the scalar formulas, untouched
            EXPECT_EQ(bits_of(x[j]), bits_of(p.a));
            EXPECT_EQ(bits_of(y[j]), bits_of(p.c));
        }
        if (done < 8) {  // every element is the same: the interval failed for it
            bool first_certain, second_certain;
            csvd_fast::rounded_result_if_certain(static_cast<double>(p.a) * p.b + static_cast<double>(p.c) * p.d, first_certain);
            csvd_fast::rounded_result_if_certain(static_cast<double>(p.c) * p.b - static_cast<double>(p.a) * p.d, second_certain);
            EXPECT_FALSE(first_certain && second_certain) << operands(p);
        }
    }
    EXPECT_GT(done_total, 0);
}

// The single call's reflection kernels for targets side by side (levels/lane_kernels.h), the
// targets as the lanes: eight targets, the columns of a row-major block of kLen rows.
constexpr int kLen = 6;
constexpr int kTargets = 8;

struct SideBySide {
    ComplexF v[kLen];
    ComplexF x[kLen][kTargets];  // x[t][r]: target r, element t
};

CSVD_LANE_TARGET __attribute__((noinline)) bool side_by_side_projection(SideBySide &b, ComplexF *q)
{
    const auto v = [&b](int t) { return b.v[t]; };
    const auto x = [&b](int r, int t) -> ComplexF & { return b.x[t][r]; };
    return csvd_fast::lanes::project_side_by_side<TestLanes>(v, x, kLen, 0, kTargets / kLanes, q);
}

CSVD_LANE_TARGET __attribute__((noinline)) void side_by_side_update(SideBySide &b, const ComplexF *q)
{
    const auto v = [&b](int t) { return b.v[t]; };
    const auto x = [&b](int r, int t) -> ComplexF & { return b.x[t][r]; };
    csvd_fast::lanes::update_side_by_side<TestLanes>(v, x, kLen, 0, kTargets / kLanes, q);
}

// Random parts of many magnitudes, a fifth of them zeros of either sign (exact zero sums
// whose signs the ways of rounding treat differently), and cancelling pairs.
float random_part(std::mt19937 &rng)
{
    std::uniform_int_distribution<int> kind(0, 9), exponent(-30, 30);
    std::uniform_real_distribution<float> u(1.0f, 2.0f);
    const int k = kind(rng);
    if (k < 2) return k == 0 ? 0.0f : -0.0f;
    const float x = std::ldexp(u(rng), k < 6 ? 0 : exponent(rng));
    return k % 2 ? -x : x;
}

// Where the projection reports every rounding certain, each q_r holds the wide bits of
// sum over t of conj(v_t) x_r[t], rounded after every term; the update x_r[t] -= q_r v_t
// holds the wide bits in every element, its uncertain groups evaluated wide. Each target's
// lane is its own: a lane order that the loads and stores did not undo would move results
// between targets.
TEST_F(LaneRounding, SideBySideReflectionKernelsGiveTheWideBits)
{
    std::mt19937 rng(41);
    int proven = 0;
    for (int trial = 0; trial < 400; ++trial) {
        SideBySide b;
        for (int t = 0; t < kLen; ++t) {
            b.v[t] = ComplexF{random_part(rng), random_part(rng)};
            for (int r = 0; r < kTargets; ++r) b.x[t][r] = ComplexF{random_part(rng), random_part(rng)};
        }
        if (trial % 4 == 3)  // target 1 cancels target 0's projection at the last step
            b.x[kLen - 1][1] = ComplexF{-b.x[kLen - 1][0].re, -b.x[kLen - 1][0].im};
        ComplexF wide_q[kTargets];
        for (int r = 0; r < kTargets; ++r) {
            wide_q[r] = ComplexF{0.0f, 0.0f};
            for (int t = 0; t < kLen; ++t)
                wide_q[r] = csvd_wide::narrow(csvd_wide::add(wide_q[r], csvd_wide::conj_mul(b.v[t], b.x[t][r])));
        }
        ComplexF q[kTargets];
        if (side_by_side_projection(b, q)) {
            ++proven;
            for (int r = 0; r < kTargets; ++r) {
                SCOPED_TRACE("trial " + std::to_string(trial) + " target " + std::to_string(r));
                EXPECT_EQ(bits_of(q[r].re), bits_of(wide_q[r].re));
                EXPECT_EQ(bits_of(q[r].im), bits_of(wide_q[r].im));
            }
        }
        const SideBySide before = b;
        side_by_side_update(b, wide_q);
        for (int t = 0; t < kLen; ++t)
            for (int r = 0; r < kTargets; ++r) {
                const ComplexF e = csvd_wide::narrow(csvd_wide::sub(before.x[t][r], csvd_wide::mul(wide_q[r], b.v[t])));
                SCOPED_TRACE("trial " + std::to_string(trial) + " target " + std::to_string(r) + " element " + std::to_string(t));
                EXPECT_EQ(bits_of(b.x[t][r].re), bits_of(e.re));
                EXPECT_EQ(bits_of(b.x[t][r].im), bits_of(e.im));
            }
    }
    EXPECT_GT(proven, 200);
}

}  // namespace
