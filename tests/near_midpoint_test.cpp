// SPDX-License-Identifier: MIT
// The fast path's rounding test on formulas a*b +- c*d whose exact value lies at or next to
// a float midpoint, at every distance from 2^-20 down to 2^-90 of the value: where the double
// evaluation cannot prove its float, the result must still be the wide arithmetic's, bit
// for bit. The cases are hard enough to matter: for many of them the double evaluation
// alone, rounded to float, gives other bits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "arithmetic/fast_path.h"
#if CSVD_SSE2_FAST_PATH
#define CSVD_LANE_TARGET CSVD_AVX2_TARGET  // the rotation over Avx2Lanes below
#endif
#include "levels/avx2.h"
#include "levels/instruction_level.h"
#include "levels/lane_kernels.h"

namespace {

std::uint32_t bits_of(float x)
{
    std::uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// c*d is a float midpoint: 3 q with q odd in [2^24 / 3, 2^23) is an odd 25-bit integer,
// halfway between two floats once scaled. a*b = +-2^-k (c*d) (1 + random bits) moves the exact
// value that far from it.
struct NearMidpoint {
    float a, b, c, d;
};

NearMidpoint near_midpoint(std::mt19937 &rng, int k, bool negative, int scale)
{
    std::uniform_int_distribution<std::uint32_t> odd_q((1u << 24) / 6 + 1, (1u << 22) - 1);
    std::uniform_int_distribution<std::uint32_t> fraction(0, (1u << 23) - 1);
    const float q = static_cast<float>(2 * odd_q(rng) + 1);
    const float c = std::ldexp(3.0f, scale);
    const float b = 1.0f + std::ldexp(static_cast<float>(fraction(rng)), -23);
    const float a = std::ldexp(negative ? -1.0f : 1.0f, scale + 25 - k);  // |c*d| ~ 2^(scale + 25)
    return NearMidpoint{a, b, c, q};
}

struct Formula {
    const char *name;
    float (*fast)(float, float, float, float);
    float (*wide)(float, float, float, float);
    double (*in_double)(float, float, float, float);
};

const Formula kFormulas[] = {
    {"a*b + c*d", csvd_fast::product_sum,
     [](float a, float b, float c, float d) { return static_cast<float>(csvd_wide::wide(a) * b + csvd_wide::wide(c) * d); },
     [](float a, float b, float c, float d) { return static_cast<double>(a) * b + static_cast<double>(c) * d; }},
    {"c*d - a*b", [](float a, float b, float c, float d) { return csvd_fast::product_difference(c, d, a, b); },
     [](float a, float b, float c, float d) { return static_cast<float>(csvd_wide::wide(c) * d - csvd_wide::wide(a) * b); },
     [](float a, float b, float c, float d) { return static_cast<double>(c) * d - static_cast<double>(a) * b; }},
};

TEST(NearMidpoint, ScalarFormulasGiveTheWideBits)
{
    std::mt19937 rng(11);
    for (const Formula &f : kFormulas) {
        int double_alone_differs = 0;
        for (int k = 20; k <= 90; ++k) {
            for (int trial = 0; trial < 200; ++trial) {
                const NearMidpoint x = near_midpoint(rng, k, trial % 2 != 0, trial % 7 - 3);
                SCOPED_TRACE(std::string(f.name) + " k " + std::to_string(k) + " trial " + std::to_string(trial));
                const float wide = f.wide(x.a, x.b, x.c, x.d);
                ASSERT_EQ(bits_of(f.fast(x.a, x.b, x.c, x.d)), bits_of(wide));
                if (bits_of(static_cast<float>(f.in_double(x.a, x.b, x.c, x.d))) != bits_of(wide)) ++double_alone_differs;
            }
        }
        EXPECT_GT(double_alone_differs, 100) << f.name;
    }
}

// Sums a*b + c*d whose double value is a float midpoint m exactly, with the products' exact
// residual at the distances that decide the extended result: none, below, at and above half
// of m's last place in 64 bits, on both sides, for midpoints whose even neighbour lies below
// and above, at the overflow threshold (halfway between FLT_MAX and 2^128) and among the
// subnormal floats; and sums that are zeros of either sign. Each must give the wide bits.
TEST(NearMidpoint, ExactMidpointsGiveTheWideBits)
{
    struct Case {
        const char *name;
        float a, b;  // a*b: the midpoint
        float half, scale;  // half * scale: half of a*b's last place in 64 bits, 2^(e - 64) for a*b in [2^e, 2^(e+1))
    };
    const Case midpoints[] = {
        {"4097 * 4097, even neighbour below", 4097.0f, 4097.0f, 0x1p-40f, 1.0f},
        {"4097 * 4099, even neighbour above", 4097.0f, 4099.0f, 0x1p-40f, 1.0f},
        {"scaled down", 4097.0f, 0x1p-60f * 4099.0f, 0x1p-100f, 1.0f},
        {"overflow threshold (2^25 - 1) 2^103", 31.0f * 601.0f, 1801.0f * 0x1p103f, 0x1p63f, 1.0f},
        {"subnormal 3 * 2^-150", 3.0f * 0x1p-75f, 0x1p-75f, 0x1p-107f, 0x1p-106f},
    };
    const float distances[] = {0.0f, 0.5f, 1.0f, 2.0f};  // multiples of `half`
    for (const Case &m : midpoints) {
        // a*b halfway between the float it rounds to and that float's neighbour on its other side
        const double p = static_cast<double>(m.a) * m.b;
        const float f = static_cast<float>(p);
        const float g = std::nextafter(f, p > f ? INFINITY : -INFINITY);
        const double f_value = std::isinf(f) ? std::ldexp(1.0, 128) : f;  // 2^128, where it overflows
        ASSERT_TRUE(f_value != p && f_value + g == 2 * p) << m.name << ": not a midpoint";
        for (float distance : distances) {
            for (float side : {1.0f, -1.0f}) {
                const float c = side * distance * m.half, d = m.scale;
                SCOPED_TRACE(std::string(m.name) + " residual " + std::to_string(side * distance) + " half");
                const float wide_sum = static_cast<float>(csvd_wide::wide(m.a) * m.b + csvd_wide::wide(c) * d);
                const float wide_difference = static_cast<float>(csvd_wide::wide(m.a) * m.b - csvd_wide::wide(c) * d);
                EXPECT_EQ(bits_of(csvd_fast::product_sum(m.a, m.b, c, d)), bits_of(wide_sum));
                EXPECT_EQ(bits_of(csvd_fast::product_difference(m.a, m.b, c, d)), bits_of(wide_difference));
            }
        }
    }
    for (float x : {0.0f, -0.0f})
        for (float y : {0.0f, -0.0f}) {
            EXPECT_EQ(bits_of(csvd_fast::product_sum(x, 1.0f, y, 1.0f)),
                      bits_of(static_cast<float>(csvd_wide::wide(x) * 1.0f + csvd_wide::wide(y) * 1.0f)));
            EXPECT_EQ(bits_of(csvd_fast::product_difference(x, 1.0f, y, 1.0f)),
                      bits_of(static_cast<float>(csvd_wide::wide(x) * 1.0f - csvd_wide::wide(y) * 1.0f)));
        }
    EXPECT_EQ(bits_of(csvd_fast::product_difference(3.0f, 5.0f, 5.0f, 3.0f)), bits_of(0.0f));  // exact cancellation: +0
}

// The single call's vector rotation (levels/lane_kernels.h) over the AVX2 level's lanes on
// x86-64, over the portable level's elsewhere.
#if CSVD_SSE2_FAST_PATH
using RotationLanes = csvd_batch::Avx2Lanes;
bool rotation_runs() { return csvd_levels::avx2_kernels(); }
#else
using RotationLanes = csvd_batch::PortableLanes<4>;
bool rotation_runs() { return true; }
#endif

CSVD_LANE_TARGET __attribute__((noinline)) int vector_rotation(float *x, float *y, float cs, float sn)
{
    return csvd_fast::lanes::rotate_columns<RotationLanes>(x, y, 8, cs, sn);
}

// The vector rotation of two factor columns, x cs + y sn and y cs - x sn, with y sn a
// midpoint and x cs that far from it: the groups it proves (it stops at the first it cannot)
// must hold the wide bits. A test whose bound were too small would prove groups at the
// distances where the double evaluation alone is wrong.
TEST(NearMidpoint, VectorRotationGivesTheWideBits)
{
    if (!rotation_runs()) GTEST_SKIP() << "no AVX2";
    std::mt19937 rng(12);
    int proven = 0;
    for (int k = 20; k <= 90; ++k) {
        for (int trial = 0; trial < 50; ++trial) {
            const NearMidpoint m = near_midpoint(rng, k, trial % 2 != 0, 0);
            const float cs = m.b, sn = m.d;
            alignas(32) float x[8], y[8];
            float x0[8], y0[8];
            for (int j = 0; j < 8; ++j) {
                x0[j] = x[j] = std::ldexp(j % 2 ? -m.a : m.a, -(j % 3));
                y0[j] = y[j] = m.c;
            }
            const int done = vector_rotation(x, y, cs, sn);
            proven += done;
            for (int j = 0; j < done; ++j) {
                SCOPED_TRACE("k " + std::to_string(k) + " trial " + std::to_string(trial) + " element " + std::to_string(j));
                EXPECT_EQ(bits_of(x[j]), bits_of(static_cast<float>(csvd_wide::wide(x0[j]) * cs + csvd_wide::wide(y0[j]) * sn)));
                EXPECT_EQ(bits_of(y[j]), bits_of(static_cast<float>(csvd_wide::wide(y0[j]) * cs - csvd_wide::wide(x0[j]) * sn)));
            }
        }
    }
    EXPECT_GT(proven, 0);
}

}  // namespace
