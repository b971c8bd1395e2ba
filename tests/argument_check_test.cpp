// SPDX-License-Identifier: MIT
// Calls of CSVD, CSVDBatch and CSVDBatchFast outside the limits. CSVDCheck and CSVDBatchCheck name the
// argument at fault; the call itself, in a build whose library has no asserts, must return
// without touching A, U or V, write NaN into s[0..n-1] (of every matrix) exactly where
// csvd.h says, and write nothing else, and in a build with asserts stop at one naming the
// same argument. Every buffer is wider than any
// region a call could reach and filled with varied finite values, so that a decomposition
// that ran anyway, a stray write and a missing NaN all show up as changed or unchanged bits;
// under the sanitizers a write beyond the buffers is caught as well.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "argument_calls.h"
#include "csvd.h"
#include "svd_harness.h"
#include "test_matrices.h"

namespace {

// Elements of every buffer before the pointer handed to the call, and after the largest
// region of its matrices: room for three matrices of 16 rows, so that even a call that
// followed a negative stride stays inside the buffer.
constexpr std::ptrdiff_t kGuard = 3 * 16 * MaxDim;
// Space for the matrices themselves: three matrices of up to 16 rows.
constexpr std::ptrdiff_t kBody = 3 * 16 * MaxDim;

enum Nulls : unsigned { kNone = 0, kNullA = 1, kNullS = 2, kNullU = 4, kNullV = 8 };

// What a call leaves in s: nothing changed, or NaN in s[k * strideS + 0..n-1] of every
// matrix k (the single call: k = 0 only).
enum class Values { untouched, nan };

struct BadCall : CallCounts {
    const char *name;
    unsigned nulls;
    Values values;
    int code;  // what CSVDCheck or CSVDBatchCheck returns: -i for argument i at fault
};

// A failing row is named by its name, not by its bytes.
void PrintTo(const BadCall &c, std::ostream *os) { *os << c.name; }

BadCall single(const char *name, int m, int n, int p, int nu, int nv, unsigned nulls, Values values, int code)
{
    return {{false, 1, m, n, p, nu, nv, 0, 0, 0, 0}, name, nulls, values, code};
}

// Batches of shape m by n with U and V unless stated; minimal strides for 5 by 4 are 40, 4,
// 40 and 32.
BadCall batch(const char *name, std::ptrdiff_t count, int m, int n, int p, int nu, int nv, std::ptrdiff_t stride_a,
              std::ptrdiff_t stride_s, std::ptrdiff_t stride_u, std::ptrdiff_t stride_v, unsigned nulls,
              Values values, int code)
{
    return {{true, count, m, n, p, nu, nv, stride_a, stride_s, stride_u, stride_v}, name, nulls, values, code};
}

const BadCall kBadCalls[] = {
    // CSVD: each limit in turn, the others met.
    single("n_zero", 4, 0, 0, 0, 0, kNone, Values::untouched, -3),
    single("n_negative", 4, -1, 0, 0, 0, kNone, Values::untouched, -3),
    single("n_nine", 9, 9, 0, 0, 0, kNone, Values::untouched, -3),
    single("m_below_n", 3, 4, 0, 3, 4, kNone, Values::nan, -2),
    single("m_negative", -1, 2, 0, 0, 0, kNone, Values::nan, -2),
    // m >= n is judged where n is within its limits; m < 1 always.
    single("m_zero_and_n_zero", 0, 0, 0, 0, 0, kNone, Values::untouched, -2),
    single("m_below_n_nine", 4, 9, 0, 0, 0, kNone, Values::untouched, -3),
    single("p_negative", 4, 4, -1, 0, 0, kNone, Values::nan, -4),
    single("n_plus_p_above_8", 8, 5, 4, 0, 0, kNone, Values::nan, -4),
    single("p_near_int_max", 8, 5, INT_MAX - 2, 0, 0, kNone, Values::nan, -4),
    single("nu_negative", 6, 4, 0, -1, 0, kNone, Values::nan, -5),
    single("nu_below_n", 6, 4, 0, 3, 0, kNone, Values::nan, -5),
    single("nu_above_m", 5, 4, 0, 6, 0, kNone, Values::nan, -5),
    single("nu_above_8", 12, 4, 0, 9, 0, kNone, Values::nan, -5),
    single("nv_negative", 5, 4, 0, 0, -1, kNone, Values::nan, -6),
    single("nv_below_n", 5, 4, 0, 0, 3, kNone, Values::nan, -6),
    single("nv_above_n", 5, 4, 0, 0, 5, kNone, Values::nan, -6),
    single("null_A", 5, 4, 0, 5, 4, kNullA, Values::nan, -1),
    single("null_s", 5, 4, 0, 5, 4, kNullS, Values::untouched, -7),
    single("null_s_and_bad_shape", 3, 4, 0, 0, 0, kNullS, Values::untouched, -2),
    single("null_U", 5, 4, 0, 5, 4, kNullU, Values::nan, -8),
    single("null_V", 5, 4, 0, 5, 4, kNullV, Values::nan, -9),

    // CSVDBatch: the same shape limits, then count, pointers and strides. Several matrices
    // refused for their count, A, strideA or shape get no NaN: no matrix's region is shown.
    batch("batch_n_zero", 3, 4, 0, 0, 0, 0, 32, 4, 0, 0, kNone, Values::untouched, -5),
    batch("batch_n_nine", 3, 9, 9, 0, 0, 0, 72, 9, 0, 0, kNone, Values::untouched, -5),
    batch("batch_m_below_n", 3, 3, 4, 0, 0, 4, 40, 4, 0, 32, kNone, Values::untouched, -4),
    // strideA >= 8 m is judged where m is within its limits.
    batch("batch_m_below_n_and_strideA_below_8m", 3, 3, 4, 0, 0, 4, 8, 4, 0, 32, kNone, Values::untouched, -4),
    batch("batch_strideA_below_8m_and_n_nine", 3, 9, 9, 0, 0, 0, 8, 9, 0, 0, kNone, Values::untouched, -3),
    batch("batch_p_negative", 3, 5, 4, -1, 5, 4, 40, 4, 40, 32, kNone, Values::untouched, -6),
    batch("batch_n_plus_p_above_8", 3, 8, 6, 3, 0, 0, 64, 6, 0, 0, kNone, Values::untouched, -6),
    batch("batch_nu_below_n", 3, 5, 4, 0, 3, 4, 40, 4, 40, 32, kNone, Values::untouched, -7),
    batch("batch_nu_above_m", 3, 5, 4, 0, 6, 4, 40, 4, 48, 32, kNone, Values::untouched, -7),
    batch("batch_nu_above_8", 3, 12, 4, 0, 9, 0, 96, 4, 96, 0, kNone, Values::untouched, -7),
    batch("batch_nv_not_n", 3, 5, 4, 0, 5, 3, 40, 4, 40, 32, kNone, Values::untouched, -8),
    batch("count_negative", -1, 5, 4, 0, 5, 4, 40, 4, 40, 32, kNone, Values::untouched, -1),
    batch("batch_null_A", 3, 5, 4, 0, 5, 4, 40, 4, 40, 32, kNullA, Values::untouched, -2),
    batch("batch_null_s", 3, 5, 4, 0, 5, 4, 40, 4, 40, 32, kNullS, Values::untouched, -9),
    batch("batch_null_U", 3, 5, 4, 0, 5, 4, 40, 4, 40, 32, kNullU, Values::nan, -11),
    batch("batch_null_V", 3, 5, 4, 0, 5, 4, 40, 4, 40, 32, kNullV, Values::nan, -13),
    batch("strideA_below_8m", 3, 5, 4, 0, 5, 4, 39, 4, 40, 32, kNone, Values::untouched, -3),
    batch("strideA_negative", 3, 5, 4, 0, 5, 4, -40, 4, 40, 32, kNone, Values::untouched, -3),
    batch("strideU_below_8m", 3, 5, 4, 0, 5, 4, 40, 4, 39, 32, kNone, Values::nan, -12),
    batch("strideV_below_8n", 3, 5, 4, 0, 5, 4, 40, 4, 40, 31, kNone, Values::nan, -14),
    // Value arrays that would overlap (or run backwards) get no NaN.
    batch("strideS_below_n", 3, 5, 4, 0, 5, 4, 40, 3, 40, 32, kNone, Values::untouched, -10),
    batch("strideS_zero_and_bad_shape", 3, 3, 4, 0, 0, 0, 40, 0, 0, 0, kNone, Values::untouched, -4),
    // One matrix needs no strides: the shape's error alone decides, s[0..n-1] gets NaN.
    batch("one_matrix_bad_shape_zero_strides", 1, 3, 4, 0, 0, 4, 0, 0, 0, 0, kNone, Values::nan, -4),
};

// Finite values in [1, 1000), varying along the buffer and from buffer to buffer (seed).
float pattern_value(std::uint32_t seed, std::ptrdiff_t index)
{
    const std::uint32_t h = (seed * 2654435761u) ^ (static_cast<std::uint32_t>(index) * 40503u + 17u);
    return 1.0f + static_cast<float>(h % 1000003u) / 1024.0f;
}

template <typename T>
std::vector<T> pattern_buffer(std::uint32_t seed);

template <>
std::vector<float> pattern_buffer<float>(std::uint32_t seed)
{
    std::vector<float> b(static_cast<std::size_t>(2 * kGuard + kBody));
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = pattern_value(seed, static_cast<std::ptrdiff_t>(i));
    return b;
}

template <>
std::vector<ComplexF> pattern_buffer<ComplexF>(std::uint32_t seed)
{
    std::vector<ComplexF> b(static_cast<std::size_t>(2 * kGuard + kBody));
    for (std::size_t i = 0; i < b.size(); ++i)
        b[i] = ComplexF{pattern_value(seed, static_cast<std::ptrdiff_t>(2 * i)),
                        -pattern_value(seed, static_cast<std::ptrdiff_t>(2 * i + 1))};
    return b;
}

template <typename T>
T *handed(std::vector<T> &buffer, bool null)
{
    return null ? nullptr : buffer.data() + kGuard;
}

bool same_bits(const void *x, const void *y, std::size_t bytes) { return std::memcmp(x, y, bytes) == 0; }

// Indices (into the buffer) of the elements that changed; empty when none did.
template <typename T>
std::string changed_elements(const char *what, const std::vector<T> &before, const std::vector<T> &after)
{
    std::string out;
    int shown = 0;
    for (std::size_t i = 0; i < before.size() && shown < 8; ++i) {
        if (same_bits(&before[i], &after[i], sizeof(T))) continue;
        out += std::string(" ") + what + "[" + std::to_string(static_cast<std::ptrdiff_t>(i) - kGuard) + "]";
        ++shown;
    }
    return out;
}

// Offsets (relative to the pointer handed to the call) of the values that must be NaN.
std::vector<std::ptrdiff_t> nan_offsets(const BadCall &c)
{
    std::vector<std::ptrdiff_t> offsets;
    if (c.values == Values::untouched) return offsets;
    const std::ptrdiff_t matrices = c.batch ? c.count : 1;
    for (std::ptrdiff_t k = 0; k < matrices; ++k)
        for (int j = 0; j < c.n; ++j) offsets.push_back(k * (c.batch ? c.stride_s : 0) + j);
    return offsets;
}

// The buffers of one call, each with its pattern, and the pointers handed to the call.
struct Buffers {
    std::vector<ComplexF> A = pattern_buffer<ComplexF>(1), U = pattern_buffer<ComplexF>(2),
                          V = pattern_buffer<ComplexF>(3);
    std::vector<float> s = pattern_buffer<float>(4);
    ComplexF *a, *u, *v;
    float *sv;

    explicit Buffers(unsigned nulls)
        : a(handed(A, nulls & kNullA)), u(handed(U, nulls & kNullU)), v(handed(V, nulls & kNullV)),
          sv(handed(s, nulls & kNullS))
    {
    }
};

int check(const BadCall &c, const Buffers &b) { return check_call(c, b.a, b.sv, b.u, b.v); }

void call(const BadCall &c, Buffers &b) { make_call(c, b.a, b.sv, b.u, b.v); }

class ArgumentCheck : public testing::TestWithParam<BadCall> {};

// The check names the argument at fault and touches nothing.
TEST_P(ArgumentCheck, CheckNamesTheArgumentAtFault)
{
    const BadCall &c = GetParam();
    Buffers b(c.nulls);
    const Buffers before(c.nulls);
    EXPECT_EQ(check(c, b), c.code);
    EXPECT_EQ(changed_elements("A", before.A, b.A) + changed_elements("U", before.U, b.U) +
                  changed_elements("V", before.V, b.V) + changed_elements("s", before.s, b.s),
              "");
}

TEST_P(ArgumentCheck, CallReturnsWritingOnlyTheDocumentedNaN)
{
    if (CSVD_LIBRARY_ASSERTS) GTEST_SKIP() << "the library is built with asserts, which stop such a call first";
    const BadCall &c = GetParam();

    Buffers b(c.nulls);
    const Buffers before(c.nulls);
    std::vector<float> s_expected = b.s;
    call(c, b);

    EXPECT_EQ(changed_elements("A", before.A, b.A), "");
    EXPECT_EQ(changed_elements("U", before.U, b.U), "");
    EXPECT_EQ(changed_elements("V", before.V, b.V), "");
    for (std::ptrdiff_t offset : nan_offsets(c)) {
        const std::size_t i = static_cast<std::size_t>(kGuard + offset);
        EXPECT_TRUE(std::isnan(b.s[i])) << "s[" << offset << "] is not NaN";
        s_expected[i] = b.s[i];  // any NaN will do
    }
    // Everything else in s keeps its bits.
    EXPECT_EQ(changed_elements("s", s_expected, b.s), "");
}

// Where the library has asserts, the call stops at one naming the argument the check names.
using ArgumentCheckDeathTest = ArgumentCheck;

TEST_P(ArgumentCheckDeathTest, CallStopsNamingTheArgumentTheCheckNames)
{
    if (!CSVD_LIBRARY_ASSERTS) GTEST_SKIP() << "the library is built without asserts";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const BadCall &c = GetParam();
    Buffers b(c.nulls);
    EXPECT_DEATH(call(c, b), "\\(argument " + std::to_string(-c.code) + "\\)");
}

std::string bad_call_name(const testing::TestParamInfo<BadCall> &info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(OutsideTheLimits, ArgumentCheck, testing::ValuesIn(kBadCalls), bad_call_name);
INSTANTIATE_TEST_SUITE_P(OutsideTheLimits, ArgumentCheckDeathTest, testing::ValuesIn(kBadCalls), bad_call_name);

// CSVDBatchFast takes CSVDBatch's judgement and refusal: the batch rows again through it.
std::vector<BadCall> fast_batch_calls()
{
    std::vector<BadCall> calls;
    for (BadCall c : kBadCalls)
        if (c.batch) {
            c.fast = true;
            calls.push_back(c);
        }
    return calls;
}

INSTANTIATE_TEST_SUITE_P(FastBatchOutsideTheLimits, ArgumentCheck, testing::ValuesIn(fast_batch_calls()), bad_call_name);
INSTANTIATE_TEST_SUITE_P(FastBatchOutsideTheLimits, ArgumentCheckDeathTest, testing::ValuesIn(fast_batch_calls()),
                         bad_call_name);

// The other side of the stride limits: one matrix uses no stride, so a batch of one with
// every stride 0 is within the limits (in every build) and gives the single call's bits.
TEST(BatchStrides, OneMatrixNeedsNone)
{
    const int m = 6, n = 4, p = 2;
    Rng rng(7);
    Storage a = make_storage(m);
    fill_random(rng, a, m, 0, n + p);
    Storage a_single = a, u_single = make_storage(m), v_single = make_storage(MaxDim), u = u_single, v = v_single;
    float s_single[MaxDim] = {}, s[MaxDim] = {};
    CSVD(a_single.data(), m, n, p, m, n, s_single, u_single.data(), v_single.data());
    CSVDBatch(1, a.data(), 0, m, n, p, m, n, s, 0, u.data(), 0, v.data(), 0);
    EXPECT_FALSE(std::isnan(s[0]));
    EXPECT_TRUE(same_bits(s, s_single, sizeof s));
    EXPECT_TRUE(same_bits(a.data(), a_single.data(), a.size() * sizeof(ComplexF)));
    EXPECT_TRUE(same_bits(u.data(), u_single.data(), u.size() * sizeof(ComplexF)));
    EXPECT_TRUE(same_bits(v.data(), v_single.data(), v.size() * sizeof(ComplexF)));
}

}  // namespace
