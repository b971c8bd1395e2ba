// SPDX-License-Identifier: MIT
// Arguments whose elements intersect. Every argument here points into one shared buffer.
// The elements an argument names are m rows of A (columns 0..n+p-1), s[0..n-1], m rows of U
// (columns 0..nu-1) and n rows of V (columns 0..n-1), and of a batch those of every matrix:
// where two of them intersect the call is refused (s gets NaN unless it is among them,
// nothing else is written); where they share rows but not elements the call runs and gives
// the bits of the same call on separate buffers, writing nothing else in the buffer.
// CSVDCheck and CSVDBatchCheck are held to a brute-force intersection of the element sets
// over random layouts, misaligned ones included.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "argument_calls.h"
#include "csvd.h"

namespace {

// Offsets are in floats from the buffer's start: a row is 16, a column 2.
constexpr std::ptrdiff_t R = 2 * MaxDim;
constexpr std::ptrdiff_t C = 2;
constexpr std::ptrdiff_t kBufferFloats = 64 * R;

struct Layout : CallCounts {
    const char *name;
    std::ptrdiff_t a, s, u, v;  // offsets, floats
    int code;                   // 0: the call runs
    bool s_nan;                 // a refused call writes NaN into s
};

void PrintTo(const Layout &l, std::ostream *os) { *os << l.name; }

// CSVD on a 4 by 4 matrix with U and V unless stated; A at row 0, U at row 8, V at row
// 16, s at row 24 unless moved.
Layout single(const char *name, std::ptrdiff_t a, std::ptrdiff_t s, std::ptrdiff_t u, std::ptrdiff_t v, int code,
              bool s_nan = false, int n = 4, int p = 0, int nu = 4, int nv = 4)
{
    return {{false, 1, 4, n, p, nu, nv, 0, 0, 0, 0}, name, a, s, u, v, code, s_nan};
}

// CSVDBatch of three 4 by 4 matrices with U and V; strides given, V and s apart unless moved.
Layout batch(const char *name, std::ptrdiff_t a, std::ptrdiff_t stride_a, std::ptrdiff_t s, std::ptrdiff_t stride_s,
             std::ptrdiff_t u, std::ptrdiff_t stride_u, std::ptrdiff_t v, int code, bool s_nan = false)
{
    return {{true, 3, 4, 4, 0, 4, 4, stride_a, stride_s, stride_u, 32}, name, a, s, u, v, code, s_nan};
}

constexpr std::ptrdiff_t kU = 8 * R, kV = 16 * R, kS = 24 * R;

// Disjoint elements, shared rows included: the call runs.
const Layout kValidLayouts[] = {
    single("separate_rows", 0, kS, kU, kV, 0),
    single("u_beside_a_in_the_same_rows", 0, kS, 4 * C, kV, 0),
    single("u_beside_a_and_its_extra_columns", 0, kS, 4 * C, kV, 0, false, 2, 2, 4, 2),
    single("s_in_unused_columns_of_a", 0, 4 * C, kU, kV, 0),
    single("s_ends_where_a_begins", 8 * R, 8 * R - 4, kU + 8 * R, kV + 8 * R, 0),
    single("u_ends_in_the_row_above_a", 8 * R, kS, 4 * R, kV, 0),
    single("v_beside_u", 0, kS, kU, kU + 4 * C, 0),
    single("unused_u_and_v_may_be_a", 0, kS, 0, 0, 0, false, 4, 0, 0, 0),
    // Batches. A at row 0 with stride 32 (4 rows) unless stated; V at row 40 (stride 32).
    batch("batch_separate", 0, 32, 60 * R, 4, 12 * R, 32, 40 * R, 0),
    batch("batch_u_beside_a_in_the_same_rows", 0, 32, 60 * R, 4, 4 * C, 32, 40 * R, 0),
    batch("batch_a_and_u_interleaved", 0, 64, 60 * R, 4, 4 * R, 64, 40 * R, 0),
    batch("batch_s_in_the_gaps_of_a", 0, 40, 4 * R, 40 * 2, 16 * R, 32, 40 * R, 0),
};

// Intersecting elements: the call is refused.
const Layout kRefusedLayouts[] = {
    single("u_is_a", 0, kS, 0, kV, -8, true),
    single("u_one_column_into_a", 0, kS, 3 * C, kV, -8, true),
    single("u_wraps_into_the_next_row_of_a", 0, kS, 6 * C, kV, -8, true, 4, 2),
    single("u_last_row_is_a_first_row", 8 * R, kS, 5 * R, kV, -8, true),
    single("v_is_u", 0, kS, kU, kU, -9, true),
    single("v_is_a", 0, kS, kU, 0, -9, true),
    single("v_on_extra_columns_of_a", 0, kS, kU, 2 * C, -9, true, 2, 2, 2, 2),
    single("s_in_a", 0, R + 2 * C, kU, kV, -7),
    single("s_one_float_into_a", 8 * R, 8 * R - 3, kU + 8 * R, kV + 8 * R, -7),
    single("s_on_the_imaginary_part_of_a_last_column", 0, 3 * C + 1, kU, kV, -7),
    single("s_in_u", 0, kU + R, kU, kV, -8),
    single("s_in_v", 0, kV + 3 * R + 3 * C, kU, kV, -9),

    batch("batch_u_last_row_is_the_next_a_first", 0, 64, 60 * R, 4, 5 * R, 64, 40 * R, -11, true),
    batch("batch_s_in_the_third_a", 0, 32, 9 * R, 4, 12 * R, 32, 40 * R, -9),
    batch("batch_s_met_by_the_last_u_only", 0, 32, 23 * R + 2 * C, 4, 12 * R, 32, 40 * R, -11),
    batch("batch_first_v_is_the_last_u", 0, 32, 60 * R, 4, 12 * R, 32, 20 * R, -13, true),
};

// The shared buffer, varied finite values, and the pointers of one layout into it.
struct Shared {
    std::vector<float> buffer;
    ComplexF *a, *u, *v;
    float *s;

    explicit Shared(const Layout &l) : buffer(static_cast<std::size_t>(kBufferFloats))
    {
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> value(-1.0f, 1.0f);
        for (float &x : buffer) x = value(rng);
        // The offsets are float counts: the matrices' pointers are ComplexF pointers only
        // where a layout places them on an element boundary, the only ones a call reads.
        a = reinterpret_cast<ComplexF *>(buffer.data() + l.a);
        u = reinterpret_cast<ComplexF *>(buffer.data() + l.u);
        v = reinterpret_cast<ComplexF *>(buffer.data() + l.v);
        s = buffer.data() + l.s;
    }
};

int check(const Layout &l, const Shared &b) { return check_call(l, b.a, b.s, b.u, b.v); }

void call(const Layout &l, Shared &b) { make_call(l, b.a, b.s, b.u, b.v); }

// Float offsets of matrix k's element (i, j) and value j, as the call addresses them.
std::ptrdiff_t a_at(const Layout &l, std::ptrdiff_t k, int i, int j) { return l.a + 2 * (k * l.stride_a + i * MaxDim + j); }
std::ptrdiff_t u_at(const Layout &l, std::ptrdiff_t k, int i, int j) { return l.u + 2 * (k * l.stride_u + i * MaxDim + j); }
std::ptrdiff_t v_at(const Layout &l, std::ptrdiff_t k, int i, int j) { return l.v + 2 * (k * l.stride_v + i * MaxDim + j); }
std::ptrdiff_t s_at(const Layout &l, std::ptrdiff_t k, int j) { return l.s + k * l.stride_s + j; }

// Float offsets that differ between two buffers, as text; empty when none do.
std::string changed(const std::vector<float> &before, const std::vector<float> &after)
{
    std::string out;
    for (std::size_t i = 0; i < before.size() && out.size() < 120; ++i)
        if (std::memcmp(&before[i], &after[i], sizeof(float)) != 0) out += " " + std::to_string(i);
    return out;
}

class DistinctArguments : public testing::TestWithParam<Layout> {};
using RefusedLayout = DistinctArguments;
using RefusedLayoutDeathTest = DistinctArguments;
using ValidLayout = DistinctArguments;

// 0 for a valid layout; otherwise the later of the two intersecting arguments.
TEST_P(DistinctArguments, CheckGivesTheCode)
{
    const Layout &l = GetParam();
    Shared b(l);
    const std::vector<float> before = b.buffer;
    EXPECT_EQ(check(l, b), l.code);
    EXPECT_EQ(changed(before, b.buffer), "");
}

// A refused call writes NaN into s where s is not among the intersecting arguments, and
// nothing else.
TEST_P(RefusedLayout, CallWritesOnlyNaNIntoAnUninvolvedS)
{
    const Layout &l = GetParam();
    if (CSVD_LIBRARY_ASSERTS) GTEST_SKIP() << "the library is built with asserts, which stop such a call first";
    Shared b(l);
    std::vector<float> expected = b.buffer;
    if (l.s_nan)
        for (std::ptrdiff_t k = 0; k < l.count; ++k)
            for (int j = 0; j < l.n; ++j) expected[static_cast<std::size_t>(s_at(l, k, j))] = b.buffer[0];
    call(l, b);
    for (std::ptrdiff_t k = 0; l.s_nan && k < l.count; ++k) {
        for (int j = 0; j < l.n; ++j) {
            const std::size_t i = static_cast<std::size_t>(s_at(l, k, j));
            EXPECT_TRUE(std::isnan(b.buffer[i])) << "s[" << k << "][" << j << "]";
            expected[i] = b.buffer[i];
        }
    }
    EXPECT_EQ(changed(expected, b.buffer), "");
}

TEST_P(RefusedLayoutDeathTest, CallStopsNamingTheArgument)
{
    const Layout &l = GetParam();
    if (!CSVD_LIBRARY_ASSERTS) GTEST_SKIP() << "the library is built without asserts";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Shared b(l);
    EXPECT_DEATH(call(l, b), "share no element.*\\(argument " + std::to_string(-l.code) + "\\)");
}

// A valid layout gives, element for element, what CSVD gives on separate buffers, and
// writes nothing else in the shared buffer.
TEST_P(ValidLayout, CallGivesTheBitsOfSeparateBuffers)
{
    const Layout &l = GetParam();
    Shared b(l);
    std::vector<float> expected = b.buffer;
    for (std::ptrdiff_t k = 0; k < l.count; ++k) {
        std::vector<ComplexF> A(static_cast<std::size_t>(l.m * MaxDim)), U(A.size()), V(MaxDim * MaxDim);
        float s[MaxDim];
        for (int i = 0; i < l.m; ++i)
            for (int j = 0; j < l.n + l.p; ++j) std::memcpy(&A[i * MaxDim + j], &b.buffer[a_at(l, k, i, j)], 8);
        CSVD(A.data(), l.m, l.n, l.p, l.nu, l.nv, s, U.data(), V.data());
        for (int i = 0; i < l.m; ++i) {
            for (int j = 0; j < l.n + l.p; ++j) std::memcpy(&expected[a_at(l, k, i, j)], &A[i * MaxDim + j], 8);
            for (int j = 0; j < l.nu; ++j) std::memcpy(&expected[u_at(l, k, i, j)], &U[i * MaxDim + j], 8);
        }
        for (int i = 0; l.nv > 0 && i < l.n; ++i)
            for (int j = 0; j < l.n; ++j) std::memcpy(&expected[v_at(l, k, i, j)], &V[i * MaxDim + j], 8);
        for (int j = 0; j < l.n; ++j) expected[static_cast<std::size_t>(s_at(l, k, j))] = s[j];
    }
    call(l, b);
    EXPECT_FALSE(std::isnan(b.s[0]));
    EXPECT_EQ(changed(expected, b.buffer), "");
}

std::string layout_name(const testing::TestParamInfo<Layout> &info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Valid, DistinctArguments, testing::ValuesIn(kValidLayouts), layout_name);
INSTANTIATE_TEST_SUITE_P(Refused, DistinctArguments, testing::ValuesIn(kRefusedLayouts), layout_name);
INSTANTIATE_TEST_SUITE_P(Layouts, ValidLayout, testing::ValuesIn(kValidLayouts), layout_name);
INSTANTIATE_TEST_SUITE_P(Layouts, RefusedLayout, testing::ValuesIn(kRefusedLayouts), layout_name);
INSTANTIATE_TEST_SUITE_P(Layouts, RefusedLayoutDeathTest, testing::ValuesIn(kRefusedLayouts), layout_name);

// ---------------------------------------------------------------------------------------
// Random layouts against the element sets themselves.

// The float offsets each argument names, marked in a bitmap per argument.
class ElementSets {
public:
    explicit ElementSets(std::ptrdiff_t floats) : floats_(floats) {}

    std::vector<bool> matrices(std::ptrdiff_t base, std::ptrdiff_t count, std::ptrdiff_t stride, int rows,
                               int cols) const
    {
        std::vector<bool> set(static_cast<std::size_t>(floats_));
        for (std::ptrdiff_t k = 0; k < count; ++k)
            for (int i = 0; i < rows; ++i)
                for (int j = 0; j < 2 * cols; ++j) set[static_cast<std::size_t>(base + 2 * (k * stride + i * MaxDim) + j)] = true;
        return set;
    }

    std::vector<bool> values(std::ptrdiff_t base, std::ptrdiff_t count, std::ptrdiff_t stride, int n) const
    {
        std::vector<bool> set(static_cast<std::size_t>(floats_));
        for (std::ptrdiff_t k = 0; k < count; ++k)
            for (int j = 0; j < n; ++j) set[static_cast<std::size_t>(base + k * stride + j)] = true;
        return set;
    }

private:
    std::ptrdiff_t floats_;
};

bool meet(const std::vector<bool> &x, const std::vector<bool> &y)
{
    for (std::size_t i = 0; i < x.size(); ++i)
        if (x[i] && y[i]) return true;
    return false;
}

std::vector<bool> either(std::vector<bool> x, const std::vector<bool> &y)
{
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = x[i] || y[i];
    return x;
}

// The code a valid shape gets from the element sets: s, U, V in turn against the
// arguments before them.
int expected_code(const std::vector<bool> &a, const std::vector<bool> &s, const std::vector<bool> &u,
                  const std::vector<bool> &v, int s_position)
{
    if (meet(s, a)) return -s_position;
    const std::vector<bool> before_u = either(a, s);
    if (meet(u, before_u)) return -(s_position + (s_position == 7 ? 1 : 2));
    if (meet(v, either(before_u, u))) return -(s_position + (s_position == 7 ? 2 : 4));
    return 0;
}

struct RandomShape {
    int m, n, p, nu, nv;
};

RandomShape random_shape(std::mt19937 &rng)
{
    const auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    RandomShape sh;
    sh.m = pick(1, 6);
    sh.n = pick(1, sh.m);
    sh.p = pick(0, MaxDim - sh.n);
    sh.nu = pick(0, 1) ? 0 : pick(sh.n, sh.m);
    sh.nv = pick(0, 1) ? 0 : sh.n;
    return sh;
}

TEST(DistinctArgumentsRandom, SingleCallCheckIsTheElementSetsIntersection)
{
    std::mt19937 rng(11);
    constexpr std::ptrdiff_t kSpan = 12 * R;  // placements within 12 rows: many intersections
    const ElementSets sets(kSpan + 8 * R);
    std::vector<float> buffer(static_cast<std::size_t>(kSpan + 8 * R));
    int refused = 0;
    for (int trial = 0; trial < 4000; ++trial) {
        const RandomShape sh = random_shape(rng);
        std::uniform_int_distribution<std::ptrdiff_t> place(0, kSpan - 1);
        const std::ptrdiff_t a = place(rng), s = place(rng), u = place(rng), v = place(rng);
        const int code = CSVDCheck(reinterpret_cast<ComplexF *>(&buffer[a]), sh.m, sh.n, sh.p, sh.nu, sh.nv, &buffer[s],
                                   reinterpret_cast<ComplexF *>(&buffer[u]), reinterpret_cast<ComplexF *>(&buffer[v]));
        const int expected =
            expected_code(sets.matrices(a, 1, 0, sh.m, sh.n + sh.p), sets.values(s, 1, 0, sh.n),
                          sets.matrices(u, sh.nu > 0 ? 1 : 0, 0, sh.m, sh.nu),
                          sets.matrices(v, sh.nv > 0 ? 1 : 0, 0, sh.n, sh.nv), 7);
        ASSERT_EQ(code, expected) << "trial " << trial << ": m " << sh.m << " n " << sh.n << " p " << sh.p << " nu "
                                  << sh.nu << " nv " << sh.nv << ", offsets A " << a << " s " << s << " U " << u
                                  << " V " << v;
        refused += code != 0;
    }
    // Both answers must be common for the comparison to mean something.
    EXPECT_GT(refused, 400);
    EXPECT_LT(refused, 3600);
}

TEST(DistinctArgumentsRandom, BatchCheckIsTheElementSetsIntersection)
{
    std::mt19937 rng(13);
    constexpr std::ptrdiff_t kSpan = 40 * R;
    const ElementSets sets(kSpan + 40 * R);
    std::vector<float> buffer(static_cast<std::size_t>(kSpan + 40 * R));
    const auto pick = [&rng](std::ptrdiff_t lo, std::ptrdiff_t hi) {
        return std::uniform_int_distribution<std::ptrdiff_t>(lo, hi)(rng);
    };
    int refused = 0;
    for (int trial = 0; trial < 3000; ++trial) {
        const RandomShape sh = random_shape(rng);
        const std::ptrdiff_t count = pick(1, 3);
        const std::ptrdiff_t stride_a = MaxDim * sh.m + pick(0, 12), stride_s = sh.n + pick(0, 20),
                             stride_u = MaxDim * sh.m + pick(0, 12), stride_v = MaxDim * sh.n + pick(0, 12);
        const std::ptrdiff_t a = pick(0, kSpan / 2), s = pick(0, kSpan / 2), u = pick(0, kSpan / 2),
                             v = pick(0, kSpan / 2);
        const int code = CSVDBatchCheck(count, reinterpret_cast<ComplexF *>(&buffer[a]), stride_a, sh.m, sh.n, sh.p,
                                        sh.nu, sh.nv, &buffer[s], stride_s, reinterpret_cast<ComplexF *>(&buffer[u]),
                                        stride_u, reinterpret_cast<ComplexF *>(&buffer[v]), stride_v);
        const int expected = expected_code(
            sets.matrices(a, count, stride_a, sh.m, sh.n + sh.p), sets.values(s, count, stride_s, sh.n),
            sets.matrices(u, sh.nu > 0 ? count : 0, stride_u, sh.m, sh.nu),
            sets.matrices(v, sh.nv > 0 ? count : 0, stride_v, sh.n, sh.nv), 9);
        ASSERT_EQ(code, expected) << "trial " << trial << ": count " << count << " m " << sh.m << " n " << sh.n
                                  << " p " << sh.p << " nu " << sh.nu << " nv " << sh.nv << ", A " << a << "/"
                                  << stride_a << " s " << s << "/" << stride_s << " U " << u << "/" << stride_u
                                  << " V " << v << "/" << stride_v;
        refused += code != 0;
    }
    EXPECT_GT(refused, 300);
    EXPECT_LT(refused, 2700);
}

}  // namespace
