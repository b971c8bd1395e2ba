// SPDX-License-Identifier: MIT
// The software extended format against the x87's own, and |z| against its definition.
//
// Every platform without the x87 evaluates the routine's formulas in the software format,
// so it must give the x87's bits for every operation and every formula the method uses.
// Where the x87 is at hand (x86 with an 80-bit long double) each operation's full 80-bit
// result is compared, over operands chosen for the hard cases: ties and near-ties at 24, 53
// and 64 bits (short significands, exponent gaps around 64), cancellation, exponent
// extremes, subnormal float results, signed zeros. The formulas are then compared through
// float on inputs of the same kinds. Elsewhere the x87 comparisons are skipped; the
// portable 128-bit helpers are held to the compiler's 128-bit integers where it has them.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "arithmetic/extended.h"
#include "arithmetic/magnitude.h"

namespace {

using csvd_extended::Extended;
using csvd_extended::U128;

#if LDBL_MANT_DIG == 64 && (defined(__x86_64__) || defined(__i386__))
constexpr bool kHaveX87 = true;
#else
constexpr bool kHaveX87 = false;
#endif

[[maybe_unused]] std::uint32_t bits(float x)
{
    std::uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

[[maybe_unused]] std::uint64_t bits(double x)
{
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

[[maybe_unused]] float from_bits(std::uint32_t b)
{
    float x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

// The 80-bit pattern of an Extended value, as the x87 stores it (significand with its
// explicit integer bit, then sign and 15-bit biased exponent), or of a long double.
struct Pattern {
    std::uint64_t significand;
    std::uint16_t sign_exponent;
    bool operator==(const Pattern &o) const { return significand == o.significand && sign_exponent == o.sign_exponent; }
};

[[maybe_unused]] Pattern pattern(const Extended &x)
{
    const std::uint16_t sign = x.negative() ? 0x8000u : 0u;
    switch (x.kind()) {
    case Extended::Kind::zero: return Pattern{0, sign};
    case Extended::Kind::infinite: return Pattern{std::uint64_t{1} << 63, static_cast<std::uint16_t>(sign | 0x7FFFu)};
    case Extended::Kind::nan: return Pattern{x.significand(), static_cast<std::uint16_t>(sign | 0x7FFFu)};
    case Extended::Kind::finite: break;
    }
    return Pattern{x.significand(), static_cast<std::uint16_t>(sign | (x.exponent() + 16383))};
}

#if LDBL_MANT_DIG == 64
[[maybe_unused]] Pattern pattern(long double x)
{
    unsigned char raw[sizeof x];
    std::memcpy(raw, &x, sizeof x);
    Pattern p;
    std::memcpy(&p.significand, raw, 8);
    std::memcpy(&p.sign_exponent, raw + 8, 2);
    return p;
}

// An Extended and a long double of the same value, from significand, exponent and sign.
struct Pair {
    Extended e;
    long double x;
};

[[maybe_unused]] Pair make_pair(std::uint64_t significand, int exponent, bool negative)
{
    const long double magnitude = std::ldexp(static_cast<long double>(significand), exponent - 63);
    return Pair{Extended::make(Extended::Kind::finite, negative, significand, exponent), negative ? -magnitude : magnitude};
}
#endif

[[maybe_unused]] std::string hex(const Pattern &p)
{
    char text[48];
    std::snprintf(text, sizeof text, "%04x:%016llx", p.sign_exponent, static_cast<unsigned long long>(p.significand));
    return text;
}

// Significands whose products, sums and quotients land on and next to rounding ties:
// random ones, short ones (few significant bits, so results are exact or exact halves),
// all ones, and a tie pattern at 24 or 64 bits nudged by -1, 0 or +1.
[[maybe_unused]] std::uint64_t hard_significand(std::mt19937_64 &rng)
{
    const std::uint64_t top = std::uint64_t{1} << 63;
    switch (rng() % 6) {
    case 0: return top | rng();
    case 1: return top | ((rng() >> (rng() % 64)) << (rng() % 40));
    case 2: return top | (rng() & (~std::uint64_t{0} << (1 + rng() % 63)));
    case 3: return ~std::uint64_t{0} - (rng() % 4);
    case 4: return (top | (rng() & ~((std::uint64_t{1} << 40) - 1)) | (std::uint64_t{1} << 39)) + (rng() % 3) - 1;
    default: return top | (rng() % 8);
    }
}

[[maybe_unused]] int hard_exponent(std::mt19937_64 &rng, int base)
{
    switch (rng() % 5) {
    case 0: return base;                                      // equal: cancellation
    case 1: return base + static_cast<int>(rng() % 3) - 1;    // adjacent
    case 2: return base + static_cast<int>(rng() % 140) - 70;  // gaps around 64 bits
    case 3: return static_cast<int>(rng() % 600) - 300;        // the range float products reach
    default: return static_cast<int>(rng() % 300) - 150;       // float extremes, subnormal results
    }
}

TEST(Extended, EveryOperationAsTheX87)
{
#if LDBL_MANT_DIG == 64
    if (!kHaveX87) GTEST_SKIP() << "no x87 on this platform";
    std::mt19937_64 rng(20261223u);
    int compared = 0;
    for (int trial = 0; trial < 400000; ++trial) {
        const int ea = static_cast<int>(rng() % 600) - 300;
        const Pair a = make_pair(hard_significand(rng), ea, rng() & 1);
        const Pair b = make_pair(hard_significand(rng), hard_exponent(rng, ea), rng() & 1);
        const struct {
            const char *name;
            Extended e;
            long double x;
        } results[] = {{"+", a.e + b.e, a.x + b.x}, {"-", a.e - b.e, a.x - b.x}, {"*", a.e * b.e, a.x * b.x},
                       {"/", a.e / b.e, a.x / b.x}};
        for (const auto &r : results) {
            ASSERT_EQ(hex(pattern(r.e)), hex(pattern(r.x))) << r.name << " of " << hex(pattern(a.x)) << " and "
                                                            << hex(pattern(b.x));
            ++compared;
        }
        // Conversions of the operands and of the sum: to float (subnormal and overflowing
        // results included) and to double.
        for (const Pair &p : {a, b, Pair{a.e * b.e, a.x * b.x}}) {
            ASSERT_EQ(bits(static_cast<float>(p.e)), bits(static_cast<float>(p.x))) << "float of " << hex(pattern(p.x));
            ASSERT_EQ(bits(static_cast<double>(p.e)), bits(static_cast<double>(p.x))) << "double of " << hex(pattern(p.x));
        }
    }
    EXPECT_EQ(compared, 1600000);
#else
    GTEST_SKIP() << "no 80-bit long double on this platform";
#endif
}

TEST(Extended, SpecialValuesAsTheX87)
{
#if LDBL_MANT_DIG == 64
    if (!kHaveX87) GTEST_SKIP() << "no x87 on this platform";
    const float inf = INFINITY;
    const float values[] = {0.0f, -0.0f, 1.0f, -1.0f, 3.0f, inf, -inf, NAN, 0x1p-149f, -0x1p-149f, FLT_MAX, -FLT_MAX, 0x1.fffffep-127f};
    for (float x : values) {
        for (float y : values) {
            const Extended ex(x), ey(y);
            const long double lx = x, ly = y;
            EXPECT_EQ(hex(pattern(ex + ey)), hex(pattern(lx + ly))) << x << " + " << y;
            EXPECT_EQ(hex(pattern(ex - ey)), hex(pattern(lx - ly))) << x << " - " << y;
            EXPECT_EQ(hex(pattern(ex * ey)), hex(pattern(lx * ly))) << x << " * " << y;
            EXPECT_EQ(hex(pattern(ex / ey)), hex(pattern(lx / ly))) << x << " / " << y;
            EXPECT_EQ(bits(static_cast<float>(ex / ey)), bits(static_cast<float>(lx / ly))) << x << " / " << y;
        }
        EXPECT_EQ(hex(pattern(Extended(x))), hex(pattern(static_cast<long double>(x)))) << x;
        EXPECT_EQ(hex(pattern(Extended(static_cast<double>(x)))), hex(pattern(static_cast<long double>(x)))) << x;
    }
#else
    GTEST_SKIP() << "no 80-bit long double on this platform";
#endif
}

// Finite floats of the kinds the formulas meet (the range guard keeps NaN and infinity
// out of them): random, short significands (exact or tied
// results), close pairs (cancellation), signed zeros, subnormals and the range ends.
[[maybe_unused]] float hard_float(std::mt19937_64 &rng, float near)
{
    const std::uint32_t sign = static_cast<std::uint32_t>(rng() & 1) << 31;
    switch (rng() % 8) {
    case 0: return from_bits(sign | (static_cast<std::uint32_t>(rng() % 254 + 1) << 23) | (rng() & 0x7FFFFFu));
    case 1: return from_bits(sign | (static_cast<std::uint32_t>(127 - 30 + rng() % 60) << 23) | (rng() & 0x7F0000u));
    case 2: {  // cancellation with `near`
        const float x = from_bits(bits(near) + static_cast<std::uint32_t>(rng() % 5) - 2);
        return std::isfinite(x) ? x : near;
    }
    case 3: return from_bits(sign);
    case 4: return from_bits(sign | (rng() & 0x7FFFFFu));
    case 5: return from_bits(sign | (static_cast<std::uint32_t>(rng() % 2 ? 1 + rng() % 8 : 246 + rng() % 8) << 23) | (rng() & 0x7FFFFFu));
    default: return from_bits(sign | (static_cast<std::uint32_t>(127 - 20 + rng() % 40) << 23) | (rng() & 0x7FFFFFu));
    }
}

// The formulas of the method, as they are written there, for either wide type.
template <class W>
struct [[maybe_unused]] Formulas {
    static W w(float x) { return static_cast<W>(x); }
    static float product_sum(const float *v) { return static_cast<float>(w(v[0]) * v[1] + w(v[2]) * v[3]); }
    static float product_difference(const float *v) { return static_cast<float>(w(v[0]) * v[1] - w(v[2]) * v[3]); }
    static float rotation_length(const float *v) { return static_cast<float>(std::sqrt(static_cast<double>(w(v[0]) * v[0] + w(v[1]) * v[1]))); }
    static float sum_of_squares_step(const float *v) { return static_cast<float>(w(v[0]) + (w(v[1]) * v[1] + w(v[2]) * v[2])); }
    static float accumulate(const float *v) { return static_cast<float>(w(v[0]) + (w(v[1]) * v[2] + w(v[3]) * v[4])); }
    static float subtract_product(const float *v) { return static_cast<float>(w(v[0]) - (w(v[1]) * v[2] - w(v[3]) * v[4])); }
    static float scaled_sum(const float *v) { return static_cast<float>((w(v[0]) + v[1]) * v[2]); }
    static float quotient_by_divisor(const float *v) { return static_cast<float>(v[0] / (w(v[1]) * (w(v[1]) + v[2]))); }
    static float quotient_by_magnitude_product(const float *v) { return static_cast<float>(v[0] / (static_cast<W>(static_cast<double>(v[1])) * v[2])); }
    static float shift_numerator(const float *v)
    {
        const float y = v[0], z = v[1], g = v[2], h = v[3];
        return static_cast<float>(((w(y) - z) * (w(y) + z) + (w(g) - h) * (w(g) + h)) / ((w(h) + h) * y));
    }
    static float shift_start(const float *v)
    {
        const float x = v[0], z = v[1], y = v[2], f = v[3], g = v[4], h = v[5];
        return static_cast<float>(((w(x) - z) * (w(x) + z) + (w(y) / (w(f) + g) - h) * h) / x);
    }
    static float threshold(const float *v) { return static_cast<float>(w(v[0]) * v[1]); }
    static float cancellation_sine(const float *v) { return static_cast<float>(-w(v[0]) / v[1]); }
};

TEST(Extended, EveryFormulaAsTheX87)
{
#if LDBL_MANT_DIG == 64
    if (!kHaveX87) GTEST_SKIP() << "no x87 on this platform";
    using F = float (*)(const float *);
    struct Shape {
        const char *name;
        F extended, x87;
    };
    const Shape shapes[] = {
#define CSVD_FORMULA(name) {#name, &Formulas<Extended>::name, &Formulas<long double>::name}
        CSVD_FORMULA(product_sum), CSVD_FORMULA(product_difference), CSVD_FORMULA(rotation_length),
        CSVD_FORMULA(sum_of_squares_step), CSVD_FORMULA(accumulate), CSVD_FORMULA(subtract_product),
        CSVD_FORMULA(scaled_sum), CSVD_FORMULA(quotient_by_divisor), CSVD_FORMULA(quotient_by_magnitude_product),
        CSVD_FORMULA(shift_numerator), CSVD_FORMULA(shift_start), CSVD_FORMULA(threshold), CSVD_FORMULA(cancellation_sine),
#undef CSVD_FORMULA
    };
    std::mt19937_64 rng(7u);
    for (const Shape &shape : shapes) {
        for (int trial = 0; trial < 100000; ++trial) {
            float v[6];
            v[0] = hard_float(rng, 1.0f);
            for (int i = 1; i < 6; ++i) v[i] = hard_float(rng, v[i - 1]);
            const float e = shape.extended(v), x = shape.x87(v);
            ASSERT_EQ(bits(e), bits(x)) << shape.name << " of " << v[0] << " " << v[1] << " " << v[2] << " " << v[3]
                                        << " " << v[4] << " " << v[5];
        }
    }
#else
    GTEST_SKIP() << "no 80-bit long double on this platform";
#endif
}

TEST(Extended, PortableIntegerHelpersAsTheBuiltins)
{
    std::mt19937_64 rng(99u);
    for (int trial = 0; trial < 200000; ++trial) {
        const std::uint64_t a = rng() >> (rng() % 64), b = rng() >> (rng() % 64);
        const U128 p = csvd_extended::multiply_portable(a, b);
        const std::uint64_t d = (std::uint64_t{1} << 63) | rng() >> (rng() % 64);
        const U128 n{rng() % d, rng()};
        std::uint64_t remainder;
        const std::uint64_t q = csvd_extended::divide_portable(n, d, remainder);
#if defined(__SIZEOF_INT128__)
        const U128 builtin = csvd_extended::multiply(a, b);
        ASSERT_TRUE(p.hi == builtin.hi && p.lo == builtin.lo) << a << " * " << b;
        std::uint64_t builtin_remainder;
        ASSERT_EQ(q, csvd_extended::divide(n, d, builtin_remainder));
        ASSERT_EQ(remainder, builtin_remainder);
#else
        // Without 128-bit integers: q d + remainder = n, remainder < d, checked in halves.
        const U128 back = csvd_extended::multiply_portable(q, d);
        U128 sum{back.hi, back.lo + remainder};
        sum.hi += sum.lo < remainder;
        ASSERT_TRUE(sum.hi == n.hi && sum.lo == n.lo && remainder < d);
        ASSERT_EQ(p.lo, a * b);
#endif
    }
}

// |z| is the double nearest to sqrt(re^2 + im^2). Against the x87: the sum in 64 bits and
// its root are within 2^-63 relative of the exact root; wherever that leaves no doubt
// which double is nearest, it must be the one returned.
TEST(Magnitude, CorrectlyRoundedRootOfTheSumOfSquares)
{
    const struct {
        float re, im;
        double expected;
    } exact[] = {{3.0f, 4.0f, 5.0}, {-5.0f, 12.0f, 13.0}, {0.0f, -0.0f, 0.0}, {-0.0f, 2.5f, 2.5}, {0x1p-149f, 0.0f, 0x1p-149},
                 {FLT_MAX, 0.0f, static_cast<double>(FLT_MAX)}, {1.0f, 0x1p-40f, 1.0}, {INFINITY, NAN, INFINITY},
                 {0x1p-149f, 0x1p-149f, 0x1.6a09e667f3bcdp-149}, {1.0f, 1.0f, 0x1.6a09e667f3bcdp+0}};
    for (const auto &c : exact) {
        EXPECT_EQ(bits(csvd_magnitude::magnitude(c.re, c.im)), bits(c.expected)) << c.re << " " << c.im;
        EXPECT_EQ(bits(csvd_magnitude::magnitude_in_integers(c.re, c.im)), bits(c.expected)) << c.re << " " << c.im;
    }
    EXPECT_TRUE(std::isnan(csvd_magnitude::magnitude(NAN, 1.0f)));

    // The double evaluation against the integer one, which decides every pair exactly.
    std::mt19937_64 pairs(11u);
    for (int trial = 0; trial < 1000000; ++trial) {
        const float re = hard_float(pairs, 1.0f), im = hard_float(pairs, re);
        ASSERT_EQ(bits(csvd_magnitude::magnitude(re, im)), bits(csvd_magnitude::magnitude_in_integers(re, im)))
            << re << " " << im;
    }

#if LDBL_MANT_DIG == 64
    std::mt19937_64 rng(5u);
    int decided = 0;
    for (int trial = 0; trial < 300000; ++trial) {
        const float re = hard_float(rng, 1.0f), im = hard_float(rng, re);
        const double r = csvd_magnitude::magnitude(re, im);
        const long double root = std::sqrt(static_cast<long double>(re) * re + static_cast<long double>(im) * im);
        const long double below = std::nextafter(r, 0.0), above = std::nextafter(r, INFINITY);
        const long double margin = root * 0x1p-62L;
        const bool nearer_below = root + margin < (below + r) / 2, nearer_above = root - margin > (above + r) / 2;
        ASSERT_FALSE(nearer_below || nearer_above) << re << " " << im;
        decided += root - margin > (below + r) / 2 && root + margin < (above + r) / 2;
    }
    EXPECT_GT(decided, 290000);
#endif
}

}  // namespace
