// SPDX-License-Identifier: MIT
// The lanes' proof of a sum x +- (p1 +- p2) of a float and two exact products, the formula of
// every step of a reflection, in each of its four sign patterns: where a lane's rounding is
// reported certain, its float must be the wide arithmetic's, bit for bit. The sums lie at
// every distance from 2^-20 down to 2^-90 of a float midpoint, where the double evaluation
// alone often rounds the other way, and include exact zeros of every sign combination
// (products that cancel or vanish, zero and negative zero x), whose signs differ between
// the ways of rounding the steps.
//
// Built once per lane type (lanes_under_test.h); a lane type this processor cannot run is
// skipped by name.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lanes_under_test.h"

#include "arithmetic/lanes.h"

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

}  // namespace
