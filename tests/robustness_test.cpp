// SPDX-License-Identifier: MIT
// Every finite matrix in float's range, and input that is not finite.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "method/method.h"
#include "svd_harness.h"
#include "test_matrices.h"

namespace {

// Runs CSVD on matrices whose entries span float's range and on matrices holding NaN or infinity.
// Tables of cases fill a Storage from a fixed seed, a GuardedCall runs the routine on it, and the
// results are judged in one of two ways: bit for bit against a second computation that must agree
// exactly, or by error ratios with thresholds where only accuracy can be asked. Non-finite input
// must instead give NaN results, and builds with assertions also check the message for each kind
// of bad argument.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Multiplies in double and rounds to float once. With a power of two as factor the product is
// exact, so an entry loses bits only if it leaves float's normal range.
Storage scaled(const Storage &a, int m, int cols, double factor)
{
    // Starting from a copy keeps the columns from cols on at their old scale.
    Storage b = a;
    for (int i = 0; i < m; ++i) {
        for (int j = 0; j < cols; ++j)
            at(b, i, j) = round_to_float(std::complex<double>(at(a, i, j).re, at(a, i, j).im) * factor);
    }
    return b;
}

// Entries of magnitude in [0.25, 1), so that 4^k A stays normal for |k| <= 60.
void fill_away_from_zero(Rng &rng, Storage &a, int m, int n)
{
    for (int i = 0; i < m; ++i) {
        for (int j = 0; j < n; ++j) {
            // One draw gives the magnitude and a separate one only its sign. The smallest
            // magnitude at k = -60 is 0.25 * 2^-120 = 2^-122, still above the smallest normal
            // float, 2^-126.
            const auto part = [&] { return std::copysign(0.25 + 0.75 * std::fabs(uniform(rng)), uniform(rng)); };
            at(a, i, j) = round_to_float(std::complex<double>(part(), part()));
        }
    }
}

// Rank at most 2 whatever the shape: the list is padded with zeros to eight values, so it is long
// enough for any n up to 8.
void fill_rank_deficient(Rng &rng, Storage &a, int m, int n)
{
    fill_with_spectrum(rng, a, m, n, std::vector<double>{1.0, 0.5, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0});
}

// Column j is multiplied by 2^(-3j), which is exact. With n = 6 the last column shrinks by 2^-15,
// so its entries can be as small as 0.25 * 2^-15 = 2^-17.
void fill_graded(Rng &rng, Storage &a, int m, int n)
{
    fill_away_from_zero(rng, a, m, n);
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j) at(a, i, j) = ComplexF{std::ldexp(at(a, i, j).re, -3 * j), std::ldexp(at(a, i, j).im, -3 * j)};
}

// The filler is a plain function pointer, not a std::function, because ScaleInvariance compares it
// with fill_rank_deficient to choose how many scales it expects.
struct Case {
    const char *name;
    int m, n;
    void (*fill)(Rng &, Storage &, int, int);
};

// Square and tall shapes, n odd and even. Only the 12-row case has m above 8, where nu = min(12,
// 8) = 8 asks for fewer columns of U than it has rows.
const Case kCases[] = {
    {"random_5x5", 5, 5, fill_away_from_zero},
    {"random_12x7", 12, 7, fill_away_from_zero},
    {"rank_deficient_6x4", 6, 4, fill_rank_deficient},
    {"rank_deficient_8x8", 8, 8, fill_rank_deficient},
    {"graded_7x6", 7, 6, fill_graded},
};

// The same seed gives the same matrix, so a test can rebuild a case for each scale. The n columns
// to decompose are drawn first, then the rest of the row; with n = 8 that second range is empty.
Storage make_case(const Case &c, unsigned seed)
{
    Rng rng(seed);
    Storage a = make_storage(c.m);
    c.fill(rng, a, c.m, c.n);
    fill_random(rng, a, c.m, c.n, MaxDim);  // extra columns
    return a;
}

// std::isnormal rejects zero along with subnormals, infinities and NaN, but a zero survives any
// scaling exactly and so has to be let through.
bool is_normal_or_zero(float x) { return x == 0.0f || std::isnormal(x); }

// Matrices inside [2^-20, 2^20] are never scaled: CSVD gives the bits of the method itself.
TEST(RangeScaling, InsideTheBandResultsAreThoseOfTheMethod)
{
    for (const Case &c : kCases) {
        for (int exponent : {-20, -12, 0, 12, 19}) {
            SCOPED_TRACE(std::string(c.name) + " 2^" + std::to_string(exponent));
            const Storage a = scaled(make_case(c, 7), c.m, c.n, std::ldexp(1.0, exponent));
            // p fills the row up to 8 columns and nu is the largest allowed, so the comparison
            // takes in everything the call can return. The extra columns keep their original
            // scale, since scaled() was given only n columns.
            const Shape shape{c.m, c.n, MaxDim - c.n, std::min(c.m, static_cast<int>(MaxDim)), c.n};
            GuardedCall call(shape, a);
            call.run();

            // The same input goes straight to decompose. It works in place, so a2 ends up holding
            // what the method leaves in A, and that must match the call's A in all 8 columns.
            Storage a2 = a;
            Storage u = make_storage(c.m);
            Storage v = make_storage(c.n);
            float s[MaxDim];
            csvd_detail::decompose(a2.data(), shape.m, shape.n, shape.p, shape.nu, shape.nv, s, u.data(), v.data());
            for (int k = 0; k < c.n; ++k) EXPECT_TRUE(same_bits(call.s(k), s[k])) << "k=" << k;
            for (int i = 0; i < c.m; ++i) {
                for (int j = 0; j < MaxDim; ++j) EXPECT_TRUE(same_bits(call.a(i, j), at(a2, i, j))) << i << "," << j;
                for (int j = 0; j < shape.nu; ++j) EXPECT_TRUE(same_bits(call.u(i, j), at(u, i, j))) << i << "," << j;
            }
            for (int i = 0; i < c.n; ++i)
                for (int j = 0; j < c.n; ++j) EXPECT_TRUE(same_bits(call.v(i, j), at(v, i, j))) << i << "," << j;
        }
    }
}

// 4^k A gives exactly 4^k s and the same U and V, for every k keeping 4^k A and 4^k s normal.
TEST(RangeScaling, ScaleInvariance)
{
    for (const Case &c : kCases) {
        const Storage a = make_case(c, 11);
        const Shape shape{c.m, c.n, 0, std::min(c.m, static_cast<int>(MaxDim)), c.n};
        GuardedCall base(shape, a);
        base.run();
        // Counts the scales really tested, so that the skipping below cannot empty the test
        // unnoticed. In the graded case an entry of 2^-17 stays normal down to k = -54, which
        // leaves 115 of the 121 scales before the singular values are considered.
        int compared = 0;
        for (int k = -60; k <= 60; ++k) {
            SCOPED_TRACE(std::string(c.name) + " k=" + std::to_string(k));
            const Storage b = scaled(a, c.m, c.n, std::ldexp(1.0, 2 * k));
            // Exact equality can be asked only while no bits are lost. One subnormal or overflowed
            // entry, or one such expected singular value, rules out this k.
            bool normal = true;
            for (int i = 0; i < c.m; ++i)
                for (int j = 0; j < c.n; ++j) normal = normal && is_normal_or_zero(at(b, i, j).re) && is_normal_or_zero(at(b, i, j).im);
            // The singular values need their own check: they can be far smaller than the entries,
            // or larger, and so leave the normal range first.
            for (int j = 0; j < c.n; ++j) normal = normal && is_normal_or_zero(std::ldexp(base.s(j), 2 * k));
            if (!normal) continue;
            ++compared;
            GuardedCall call(shape, b);
            call.run();
            for (int j = 0; j < c.n; ++j) EXPECT_TRUE(same_bits(call.s(j), std::ldexp(base.s(j), 2 * k))) << "s" << j;
            for (int i = 0; i < c.m; ++i)
                for (int j = 0; j < shape.nu; ++j) EXPECT_TRUE(same_bits(call.u(i, j), base.u(i, j))) << "U " << i << "," << j;
            for (int i = 0; i < c.n; ++i)
                for (int j = 0; j < c.n; ++j) EXPECT_TRUE(same_bits(call.v(i, j), base.v(i, j))) << "V " << i << "," << j;
            // Stops at the first scale that fails; an 8-by-8 case could otherwise add up to 136
            // messages (8 + 64 + 64) for each further k.
            if (::testing::Test::HasFailure()) return;
        }
        // Full-rank cases reach both ends; rank-deficient ones stop where 4^k s is subnormal.
        EXPECT_GE(compared, c.fill == fill_rank_deficient ? 20 : 110) << c.name;
    }
}

// Here fill gets no dimensions: each lambda has them written in, and they must agree with m and n
// of the same entry. std::function is needed because some lambdas capture the scale.
struct ExtremeCase {
    const char *name;
    int m, n;
    std::function<void(Rng &, Storage &)> fill;
};

void fill_scaled(Rng &rng, Storage &a, int m, int n, double scale)
{
    fill_random(rng, a, m, 0, n);
    a = scaled(a, m, n, scale);
}

std::vector<ExtremeCase> extreme_cases()
{
    std::vector<ExtremeCase> cases;
    // The band ends near 1e-6 and 1e6, so all of these lie outside it. At the far ends even
    // squares leave float's range: (2e19)^2 = 4e38 exceeds FLT_MAX, about 3.4e38, and (1e-30)^2 =
    // 1e-60 rounds to zero.
    for (double scale : {1e-30, 1e-20, 1e-16, 1e-10, 1e10, 2e19, 1e20, 1e30}) {
        cases.push_back({"scale", 6, 5, [scale](Rng &rng, Storage &a) { fill_scaled(rng, a, 6, 5, scale); }});
        cases.push_back({"scale_tall", 40, 8, [scale](Rng &rng, Storage &a) { fill_scaled(rng, a, 40, 8, scale); }});
    }
    // Columns about 60 decimal orders apart in one matrix: no single factor brings both near 1.
    cases.push_back({"huge_and_tiny_columns", 7, 6, [](Rng &rng, Storage &a) {
                         fill_random(rng, a, 7, 0, 6);
                         for (int i = 0; i < 7; ++i) {
                             at(a, i, 1) = round_to_float(std::complex<double>(at(a, i, 1).re, at(a, i, 1).im) * 1e30);
                             at(a, i, 4) = round_to_float(std::complex<double>(at(a, i, 4).re, at(a, i, 4).im) * 1e-30);
                         }
                     }});
    cases.push_back({"denormal_entries", 5, 4, [](Rng &rng, Storage &a) {
                         fill_scaled(rng, a, 5, 4, 1e-30);
                         // Subnormal floats have fewer significant bits: -3e-42 is about 2141
                         // times the smallest one, 2^-149, which leaves 12 bits.
                         for (int i = 0; i < 5; ++i) at(a, i, 2) = ComplexF{1e-40f * static_cast<float>(i + 1), -3e-42f};
                     }});
    // The factor 1e-39 is itself below the smallest normal float, about 1.2e-38.
    cases.push_back({"all_denormal", 4, 3, [](Rng &rng, Storage &a) { fill_scaled(rng, a, 4, 3, 1e-39); }});
    return cases;
}

// Far outside the band: singular values against LAPACK relative to the largest, and a
// backward-stable decomposition with unitary factors.
TEST(RangeScaling, ExtremeScalesAgainstLapack)
{
    for (const ExtremeCase &c : extreme_cases()) {
        Rng rng(5);
        Storage a = make_storage(c.m);
        c.fill(rng, a);
        // The extra columns are filled after the scaling and so stay at ordinary size beside a
        // huge or tiny matrix.
        fill_random(rng, a, c.m, c.n, MaxDim);
        SCOPED_TRACE(std::string(c.name) + " amax " + std::to_string(std::fabs(at(a, 0, 0).re)));
        GuardedCall call(Shape{c.m, c.n, MaxDim - c.n, std::min(c.m, static_cast<int>(MaxDim)), c.n}, a);
        call.run();
        EXPECT_EQ(call.writes_outside_regions(), "");
        EXPECT_EQ(ratios_over_thresholds(measure(call, a, reference_singular_values(a, c.m, c.n))), "");
        for (int k = 0; k < c.n; ++k) EXPECT_TRUE(std::isfinite(call.s(k)));
    }
}

TEST(RangeScaling, SingularValueAboveTheLargestFloatIsInfinite)
{
    Storage a = make_storage(4);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) at(a, i, j) = ComplexF{FLT_MAX, 0.0f};  // sigma = 4 FLT_MAX, rank 1
    GuardedCall call(Shape{4, 4, 0, 4, 4}, a);
    call.run();
    EXPECT_EQ(call.s(0), kInf);
    // The exact values are zero, so the bound is relative to the largest one. The factor 4.0 makes
    // the product a double; 4 * FLT_MAX does not fit in a float.
    for (int k = 1; k < 4; ++k) EXPECT_LT(call.s(k), kMaxSvRatio * kEps * 4.0 * FLT_MAX);
    // No reference is passed, as the singular values were checked above.
    Ratios r = measure(call, a, {});
    r.recon = 0;  // not measurable with an infinite singular value
    EXPECT_EQ(ratios_over_thresholds(r), "");
}

// Found by the fuzzer: a subnormal leading entry of a row to be reflected, whose magnitude
// rounds to a subnormal float with few significant bits. Dividing by that magnitude gave a
// phase far from modulus 1, a reflection that was not unitary, and V off by 8 eps.
TEST(RangeScaling, SubnormalLeadingEntryKeepsTheReflectionUnitary)
{
    Storage a = make_storage(4);
    at(a, 0, 0) = ComplexF{1.0007629f, 2.000015f};
    // In units of 2^-149 this entry is (-64, 127). Its magnitude is sqrt(20225) = 142.21, which as
    // a float becomes 142: a relative error of 0.15 percent, where a normal float would be off by
    // less than 1e-7.
    at(a, 0, 1) = ComplexF{-8.968310e-44f, 1.779649e-43f};
    at(a, 0, 2) = ComplexF{1.0f, 2.003944f};
    at(a, 0, 3) = ComplexF{2.322792e-41f, 2.327276e-41f};
    at(a, 1, 0) = ComplexF{2.277951e-41f, 2.295887e-41f};
    at(a, 1, 1) = ComplexF{2.295887e-41f, 5.877472e-39f};
    GuardedCall call(Shape{4, 4, 0, 4, 4}, a);
    call.run();
    EXPECT_EQ(ratios_over_thresholds(measure(call, a, reference_singular_values(a, 4, 4))), "");
}

struct NonFinite {
    const char *name;
    std::function<void(Storage &)> spoil;  // of the 5-by-4 matrix
};

// The single bad values sit in the first, an inner and the last entry of the 5-by-4 matrix, each
// in one part only. All the spoilt entries lie in columns 0 to 3, the ones decomposed.
const NonFinite kNonFinite[] = {
    {"one_nan", [](Storage &a) { at(a, 2, 1).re = kNaN; }},
    {"one_plus_inf", [](Storage &a) { at(a, 4, 3).im = kInf; }},
    {"one_minus_inf", [](Storage &a) { at(a, 0, 0).re = -kInf; }},
    {"nan_column", [](Storage &a) {
         for (int i = 0; i < 5; ++i) at(a, i, 2) = ComplexF{kNaN, kNaN};
     }},
    {"all_nan", [](Storage &a) {
         for (int i = 0; i < 5; ++i)
             for (int j = 0; j < 4; ++j) at(a, i, j) = ComplexF{kNaN, kNaN};
     }},
    {"inf_and_nan", [](Storage &a) {
         at(a, 1, 1) = ComplexF{kInf, -kInf};
         at(a, 3, 0).im = kNaN;
     }},
};

TEST(NonFiniteInput, GivesNaNAndLeavesAUnchanged)
{
    for (const NonFinite &c : kNonFinite) {
        // All of U and V with two extra columns, singular values alone, and a thin U without V.
        for (const Shape &shape : {Shape{5, 4, 2, 5, 4}, Shape{5, 4, 0, 0, 0}, Shape{5, 4, 1, 4, 0}}) {
            SCOPED_TRACE(std::string(c.name) + " " + shape.str());
            Rng rng(3);
            Storage a = make_storage(5);
            fill_random(rng, a, 5, 0, MaxDim);
            c.spoil(a);
            GuardedCall call(shape, a);
            call.run();
            EXPECT_EQ(call.writes_outside_regions(), "");
            for (int k = 0; k < 4; ++k) EXPECT_TRUE(std::isnan(call.s(k)));
            for (int i = 0; i < 5; ++i) {
                // The comparison is by bits because A holds NaN here, and NaN compares unequal to
                // itself.
                for (int j = 0; j < shape.n + shape.p; ++j) EXPECT_TRUE(same_bits(call.a(i, j), at(a, i, j)));
                for (int j = 0; j < shape.nu; ++j) EXPECT_TRUE(std::isnan(call.u(i, j).re) && std::isnan(call.u(i, j).im));
            }
            // With nv = 0 there is no V to read, and unlike the loop over U the bounds here do not
            // depend on the shape, hence the extra condition.
            for (int i = 0; shape.nv > 0 && i < 4; ++i)
                for (int j = 0; j < 4; ++j) EXPECT_TRUE(std::isnan(call.v(i, j).re) && std::isnan(call.v(i, j).im));
        }
    }
}

// The scan for non-finite entries takes the entries of a row two at a time: the last entry
// of an odd row, and either part of any entry, must still be seen.
TEST(NonFiniteInput, IsSeenInEveryColumnAndPartOfOddAndEvenWidths)
{
    // The bad value goes into the last row, so the scan has to reach the end of the matrix. With n
    // = 5, columns 0 to 3 form two pairs and column 4 is left alone. The widths add up to 19
    // columns, which makes 76 calls.
    for (int n : {1, 2, 3, 5, 8}) {
        for (int j = 0; j < n; ++j) {
            for (bool imaginary : {false, true}) {
                for (float bad : {kNaN, -kInf}) {
                    SCOPED_TRACE("n " + std::to_string(n) + " column " + std::to_string(j) +
                                 (imaginary ? " im " : " re ") + std::to_string(bad));
                    Rng rng(5);
                    Storage a = make_storage(n);
                    fill_random(rng, a, n, 0, MaxDim);
                    (imaginary ? at(a, n - 1, j).im : at(a, n - 1, j).re) = bad;
                    GuardedCall call(Shape{n, n, 0, 0, 0}, a);
                    call.run();
                    for (int k = 0; k < n; ++k) EXPECT_TRUE(std::isnan(call.s(k)));
                }
            }
        }
    }
}

TEST(NonFiniteInput, OnlyInExtraColumnsLeavesTheDecompositionAlone)
{
    Rng rng(9);
    Storage a = make_storage(6);
    fill_random(rng, a, 6, 0, MaxDim);
    // Columns 0 to 4 are decomposed and columns 5 to 7 are extra; each extra column gets a bad
    // entry below, after the clean run.
    const Shape shape{6, 5, 3, 6, 5};
    GuardedCall clean(shape, a);
    clean.run();
    at(a, 0, 5).re = kNaN;
    at(a, 3, 6) = ComplexF{kInf, kNaN};
    at(a, 5, 7).im = -kInf;
    GuardedCall spoilt(shape, a);
    spoilt.run();
    // Equal bits show that neither the scan for non-finite entries nor the choice of scale looks
    // past column n - 1. The extra columns themselves are not compared, since they differ from the
    // start.
    for (int k = 0; k < 5; ++k) EXPECT_TRUE(same_bits(clean.s(k), spoilt.s(k)));
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j) EXPECT_TRUE(same_bits(clean.u(i, j), spoilt.u(i, j)));
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j) EXPECT_TRUE(same_bits(clean.v(i, j), spoilt.v(i, j)));
}

#ifndef NDEBUG
// The message is a regular expression for EXPECT_DEATH, which is why the plus sign and the
// parentheses in the table are escaped.
struct BadArguments {
    const char *name;
    int m, n, p, nu, nv;
    bool null_u, null_v;
    const char *message;
};

// The entry n_nine also breaks the limit on n + p, so the range of n has to be checked first for
// its message to appear. The null pointers come with a non-zero nu or nv, without which U or V
// would not be needed.
const BadArguments kBadArguments[] = {
    {"n_zero", 4, 0, 0, 0, 0, false, false, "n must be in 1..8"},
    {"n_nine", 9, 9, 0, 0, 0, false, false, "n must be in 1..8"},
    {"m_below_n", 3, 4, 0, 0, 0, false, false, "m must be at least n"},
    {"p_negative", 4, 4, -1, 0, 0, false, false, "p must be non-negative"},
    {"n_plus_p", 8, 5, 4, 0, 0, false, false, "n \\+ p must be at most 8"},
    {"nu_below_n", 6, 4, 0, 3, 0, false, false, "nu must be 0 or in n..min\\(m, 8\\)"},
    {"nu_above_m", 5, 4, 0, 6, 0, false, false, "nu must be 0 or in n..min\\(m, 8\\)"},
    {"nu_above_8", 12, 4, 0, 9, 0, false, false, "nu must be 0 or in n..min\\(m, 8\\)"},
    {"nv_not_n", 5, 4, 0, 0, 3, false, false, "nv must be 0 or n"},
    {"null_u", 5, 4, 0, 5, 0, true, false, "U must not be null"},
    {"null_v", 5, 4, 0, 0, 4, false, true, "V must not be null"},
};

TEST(DebugAssertionsDeathTest, EachViolatedLimitIsNamed)
{
    // This style starts the test program afresh for each death test instead of carrying on in a
    // forked copy, which matters if other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const BadArguments &c : kBadArguments) {
        SCOPED_TRACE(c.name);
        // Sixteen rows are more than the largest m in the table, 12, and s has room for the nine
        // values of n_nine.
        ComplexF A[16 * MaxDim] = {};
        ComplexF U[16 * MaxDim];
        ComplexF V[MaxDim * MaxDim];
        float s[16];
        // The call runs in a child process, which must die with the message on its standard error;
        // the loop here then goes on to the next limit.
        EXPECT_DEATH(CSVD(A, c.m, c.n, c.p, c.nu, c.nv, s, c.null_u ? nullptr : U, c.null_v ? nullptr : V), c.message);
    }
}
#endif

}  // namespace
