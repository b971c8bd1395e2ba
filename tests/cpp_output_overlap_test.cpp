// SPDX-License-Identifier: MIT
// Output views that share elements: csvd.hpp refuses them with std::invalid_argument naming
// both views, before anything is written, and accepts views of one buffer whose elements
// interleave without sharing. The judgement itself is held to a count of every pair of
// elements, for strides of every sign and size.
#include <gtest/gtest.h>

#include <csvd.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "svd_harness.h"
#include "test_matrices.h"

namespace {

using csvd::Complex;
using csvd::MatrixView;
using csvd::Vectors;
using csvd::VectorView;
using csvd::detail::Footprint;

// ---------------------------------------------------------------------------------------
// The judgement against every pair of elements.

struct Dimension {
    std::int64_t stride;  // elements
    std::int64_t extent;
};

struct Layout {
    std::uint64_t base;  // bytes
    std::int64_t width;  // 4 or 8
    std::vector<Dimension> dims;
};

Footprint footprint_of(const Layout &l)
{
    Footprint f;
    f.base = static_cast<std::uintptr_t>(l.base);
    f.width = l.width;
    for (const Dimension &d : l.dims) csvd::detail::add_dimension(f, static_cast<std::ptrdiff_t>(d.stride), static_cast<std::ptrdiff_t>(d.extent));
    return f;
}

// Byte address of every element, in a signed 64-bit integer (the layouts below keep them far
// from its ends).
std::vector<std::int64_t> addresses(const Layout &l)
{
    std::vector<std::int64_t> out{static_cast<std::int64_t>(l.base)};
    for (const Dimension &d : l.dims) {
        std::vector<std::int64_t> next;
        for (std::int64_t a : out)
            for (std::int64_t v = 0; v < d.extent; ++v) next.push_back(a + v * d.stride * l.width);
        out = next;
    }
    return out;
}

bool bytes_meet(std::int64_t x, std::int64_t wx, std::int64_t y, std::int64_t wy) { return x < y + wy && y < x + wx; }

bool counted_meet(const Layout &x, const Layout &y)
{
    for (std::int64_t a : addresses(x))
        for (std::int64_t b : addresses(y))
            if (bytes_meet(a, x.width, b, y.width)) return true;
    return false;
}

bool counted_repeats(const Layout &x)
{
    const std::vector<std::int64_t> a = addresses(x);
    for (std::size_t i = 0; i < a.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (bytes_meet(a[i], x.width, a[j], x.width)) return true;
    return false;
}

std::string describe(const Layout &l)
{
    std::string out = "base " + std::to_string(l.base) + " width " + std::to_string(l.width);
    for (const Dimension &d : l.dims) out += " (" + std::to_string(d.stride) + " x " + std::to_string(d.extent) + ")";
    return out;
}

// A random layout of up to three dimensions: strides `scale` times a small number, plus a
// small number, so that layouts of the same scale interleave and collide; bases near `origin`.
Layout random_layout(std::mt19937_64 &rng, std::int64_t scale, std::uint64_t origin)
{
    auto pick = [&](std::int64_t lo, std::int64_t hi) { return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng); };
    Layout l;
    l.width = pick(0, 1) == 0 ? 4 : 8;
    l.base = origin + static_cast<std::uint64_t>(4 * pick(0, 24) + (scale > 1 ? pick(0, 3) * scale * 8 : 0));
    const int dims = static_cast<int>(pick(1, 3));
    for (int d = 0; d < dims; ++d) {
        const std::int64_t stride = pick(-3, 3) * scale + pick(-9, 9);
        l.dims.push_back({stride, pick(1, 5)});
    }
    return l;
}

TEST(OutputOverlapJudgement, AgreesWithEveryPairOfElements)
{
    std::mt19937_64 rng(20270105);
    const std::uint64_t origin = std::uint64_t{1} << 62;  // far from both ends of an int64_t
    int met = 0, apart = 0, repeated = 0;
    for (std::int64_t scale : {std::int64_t{1}, std::int64_t{10}, std::int64_t{1} << 20, std::int64_t{1} << 44}) {
        for (int trial = 0; trial < 6000; ++trial) {
            const Layout x = random_layout(rng, scale, origin), y = random_layout(rng, scale, origin);
            const Footprint fx = footprint_of(x), fy = footprint_of(y);
            ASSERT_FALSE(fx.too_large || fy.too_large);
            const bool meet = counted_meet(x, y);
            (meet ? met : apart) += 1;
            ASSERT_EQ(csvd::detail::footprints_meet(fx, fy), meet) << describe(x) << " / " << describe(y);
            ASSERT_EQ(csvd::detail::footprints_meet(fy, fx), meet) << describe(y) << " / " << describe(x);
            const bool repeats = counted_repeats(x);
            repeated += repeats;
            ASSERT_EQ(csvd::detail::footprint_repeats(fx), repeats) << describe(x);
        }
    }
    // Both answers are common, so that neither can pass for the other.
    EXPECT_GT(met, 2000);
    EXPECT_GT(apart, 2000);
    EXPECT_GT(repeated, 1000);
    std::printf("pairs that meet %d, apart %d; layouts that repeat an element %d\n", met, apart, repeated);
}

// Long dimensions, where counting is still possible: a column of 3000 elements against the
// interleaved columns of another, offset by each byte around a collision.
TEST(OutputOverlapJudgement, LongDimensionsAgreeWithEveryPairOfElements)
{
    const std::uint64_t origin = std::uint64_t{1} << 40;
    for (std::int64_t shift = -12; shift <= 12; shift += 4) {
        for (std::int64_t ld : {std::int64_t{7}, std::int64_t{8}, std::int64_t{6000}}) {
            const Layout x{origin, 8, {{2, 3000}, {ld, 2}}};
            const Layout y{origin + static_cast<std::uint64_t>(8 + shift), 8, {{2, 3000}, {ld, 2}}};
            const Layout s{origin + static_cast<std::uint64_t>(8 * 4001 + shift), 4, {{2, 8}}};
            SCOPED_TRACE(describe(y) + ", " + describe(s));
            EXPECT_EQ(csvd::detail::footprints_meet(footprint_of(x), footprint_of(y)), counted_meet(x, y));
            EXPECT_EQ(csvd::detail::footprints_meet(footprint_of(x), footprint_of(s)), counted_meet(x, s));
            EXPECT_EQ(csvd::detail::footprint_repeats(footprint_of(x)), counted_repeats(x));
        }
    }
}

// Strides near the end of the range: no product overflows, a footprint beyond 2^60 bytes is
// told apart, and one within it is judged exactly.
TEST(OutputOverlapJudgement, HugeStridesNeitherOverflowNorMislead)
{
    const std::int64_t big = std::int64_t{1} << 55;  // elements of 8 bytes: 2^58 bytes apart
    const std::uint64_t origin = std::uint64_t{1} << 61;
    const Layout rows{origin, 8, {{big, 4}}};  // 3 * 2^58 bytes: within 2^60
    EXPECT_FALSE(footprint_of(rows).too_large);
    EXPECT_FALSE(csvd::detail::footprint_repeats(footprint_of(rows)));
    const Layout between{origin + (std::uint64_t{1} << 57), 8, {{big, 3}}};  // halfway between rows
    const Layout on_row{origin + (std::uint64_t{1} << 59), 4, {{-big, 2}}};  // on row 2, and row 0
    EXPECT_FALSE(csvd::detail::footprints_meet(footprint_of(rows), footprint_of(between)));
    EXPECT_TRUE(csvd::detail::footprints_meet(footprint_of(rows), footprint_of(on_row)));
    EXPECT_EQ(counted_meet(rows, between), false);
    EXPECT_EQ(counted_meet(rows, on_row), true);

    // 2^57 elements of 8 bytes: a span of 2^60 bytes, the largest judged.
    for (std::int64_t stride : {std::int64_t{1} << 57, -(std::int64_t{1} << 57), std::numeric_limits<std::int64_t>::max(),
                                std::numeric_limits<std::int64_t>::min()}) {
        Footprint f;
        f.base = static_cast<std::uintptr_t>(origin);
        f.width = 8;
        csvd::detail::add_dimension(f, static_cast<std::ptrdiff_t>(stride), 2);
        EXPECT_EQ(f.too_large, stride != (std::int64_t{1} << 57) && stride != -(std::int64_t{1} << 57)) << stride;
        csvd::detail::add_dimension(f, static_cast<std::ptrdiff_t>(stride), 3);
        EXPECT_TRUE(f.too_large) << stride;
    }
    // Two footprints whose bases lie 2^63 bytes apart.
    const Layout low{std::uint64_t{64}, 8, {{1, 4}}}, high{(std::uint64_t{1} << 63) + 64, 8, {{1, 4}}};
    EXPECT_FALSE(csvd::detail::footprints_meet(footprint_of(low), footprint_of(high)));
    EXPECT_FALSE(csvd::detail::footprints_meet(footprint_of(high), footprint_of(low)));
}

// ---------------------------------------------------------------------------------------
// The calls: a table of views on shared buffers.

const Complex kSentinel(-1234.5f, 678.25f);

// One buffer of complex elements for every output of a case, seen also as floats (a complex
// is two floats, real part first), all holding the sentinel before the call.
struct Buffer {
    std::vector<Complex> z = std::vector<Complex>(512, kSentinel);
    Complex *at(std::ptrdiff_t i) { return z.data() + i; }
    float *floats(std::ptrdiff_t i) { return reinterpret_cast<float *>(z.data()) + i; }
};

bool untouched(const Buffer &b)
{
    for (const Complex &x : b.z)
        if (std::memcmp(&x, &kSentinel, sizeof x) != 0) return false;
    return true;
}

Rng &case_rng()
{
    static Rng rng(41);
    return rng;
}

std::vector<Complex> random_matrix(int count)
{
    std::vector<Complex> a(static_cast<std::size_t>(count));
    for (auto &z : a) z = Complex(static_cast<float>(uniform(case_rng())), static_cast<float>(uniform(case_rng())));
    return a;
}

struct Inputs {
    std::vector<Complex> a = random_matrix(4 * 4 * 3), b = random_matrix(6 * 4);
    MatrixView<const Complex> a4() const { return csvd::col_major(a.data(), 4, 4); }
    MatrixView<const Complex> a64() const { return csvd::col_major(a.data(), 6, 4); }  // 6 x 4 for lstsq
    MatrixView<const Complex> b64() const { return csvd::col_major(b.data(), 6, 4); }
};

// A case's call on the buffer, and the message its exception must hold ("" where it runs).
struct OverlapCase {
    const char *name;
    std::function<void(Buffer &, const Inputs &)> call;
    const char *message;
};
void PrintTo(const OverlapCase &c, std::ostream *os) { *os << c.name; }

// The element of svd's outputs (i, j) through a view, for comparing a run on the shared
// buffer with one on buffers of its own.
struct SvdOutputs {
    std::vector<float> s = std::vector<float>(4);
    std::vector<Complex> u = std::vector<Complex>(16), v = std::vector<Complex>(16);
};

void expect_same(const MatrixView<Complex> &got, const std::vector<Complex> &want, const char *what)
{
    for (std::ptrdiff_t i = 0; i < got.rows; ++i)
        for (std::ptrdiff_t j = 0; j < got.cols; ++j)
            EXPECT_EQ(std::memcmp(&got(i, j), &want[static_cast<std::size_t>(i + j * got.rows)], sizeof(Complex)), 0)
                << what << " (" << i << ", " << j << ")";
}

// svd of the 4x4 A on views of the buffer, held to svd on buffers of their own.
void svd_on(Buffer &, const Inputs &in, VectorView s, MatrixView<Complex> u, MatrixView<Complex> v)
{
    csvd::svd(in.a4(), s, u, v, Vectors::thin);
    SvdOutputs own;
    csvd::svd(in.a4(), {own.s.data(), 4}, csvd::col_major(own.u.data(), 4, 4), csvd::col_major(own.v.data(), 4, 4),
              Vectors::thin);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(std::memcmp(&s.data[i * s.stride], &own.s[static_cast<std::size_t>(i)], 4), 0) << "s " << i;
    if (u.data != nullptr) expect_same(u, own.u, "u");
    if (v.data != nullptr) expect_same(v, own.v, "v");
}

// svd_batch of three 4x4 matrices with the outputs at the given views and strides, held to svd
// of each matrix on buffers of its own.
void batch_on(const Inputs &in, VectorView s, std::ptrdiff_t s_stride, MatrixView<Complex> u, std::ptrdiff_t u_stride,
              MatrixView<Complex> v, std::ptrdiff_t v_stride)
{
    csvd::svd_batch(3, in.a4(), 16, s, s_stride, u, u_stride, v, v_stride, Vectors::thin);
    for (std::ptrdiff_t k = 0; k < 3; ++k) {
        SvdOutputs own;
        csvd::svd(csvd::col_major(in.a.data() + 16 * k, 4, 4), {own.s.data(), 4}, csvd::col_major(own.u.data(), 4, 4),
                  csvd::col_major(own.v.data(), 4, 4), Vectors::thin);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(std::memcmp(&s.data[k * s_stride + i * s.stride], &own.s[static_cast<std::size_t>(i)], 4), 0) << k;
        MatrixView<Complex> uk = u, vk = v;
        uk.data += k * u_stride;
        vk.data += k * v_stride;
        expect_same(uk, own.u, "u");
        expect_same(vk, own.v, "v");
    }
}

MatrixView<Complex> view(Complex *data, std::ptrdiff_t rows, std::ptrdiff_t cols, std::ptrdiff_t rs, std::ptrdiff_t cs)
{
    return {data, rows, cols, rs, cs};
}

const OverlapCase kCases[] = {
    // svd: u and v in one buffer.
    {"svd_u_and_v_the_same_view", [](Buffer &b, const Inputs &in) {
         csvd::svd(in.a4(), {b.floats(400), 4}, csvd::col_major(b.at(0), 4, 4), csvd::col_major(b.at(0), 4, 4), Vectors::thin);
     }, "csvd::svd: output views u and v share elements"},
    {"svd_u_and_v_columns_interleaved", [](Buffer &b, const Inputs &in) {
         svd_on(b, in, {b.floats(400), 4}, csvd::col_major(b.at(0), 4, 4, 8), csvd::col_major(b.at(4), 4, 4, 8));
     }, ""},
    {"svd_u_and_v_columns_interleaved_one_shared", [](Buffer &b, const Inputs &in) {
         csvd::svd(in.a4(), {b.floats(400), 4}, csvd::col_major(b.at(0), 4, 4, 8), csvd::col_major(b.at(3), 4, 4, 8),
                   Vectors::thin);
     }, "csvd::svd: output views u and v share elements"},
    {"svd_u_every_other_element_v_between", [](Buffer &b, const Inputs &in) {
         svd_on(b, in, {b.floats(400), 4}, view(b.at(0), 4, 4, 2, 8), view(b.at(1), 4, 4, 8, 2));
     }, ""},
    {"svd_u_every_other_element_v_transposed_on_it", [](Buffer &b, const Inputs &in) {
         csvd::svd(in.a4(), {b.floats(400), 4}, view(b.at(0), 4, 4, 2, 8), view(b.at(30), 4, 4, -8, -2), Vectors::thin);
     }, "csvd::svd: output views u and v share elements"},
    {"svd_rows_reversed_on_columns_reversed", [](Buffer &b, const Inputs &in) {
         csvd::svd(in.a4(), {b.floats(400), 4}, view(b.at(3 * 8), 4, 4, -8, 1), view(b.at(3 * 8 + 7), 4, 4, 1, -8),
                   Vectors::thin);
     }, "csvd::svd: output views u and v share elements"},
    {"svd_rows_reversed_beside_rows_reversed", [](Buffer &b, const Inputs &in) {
         svd_on(b, in, {b.floats(400), 4}, view(b.at(3 * 8), 4, 4, -8, 1), view(b.at(3 * 8 + 4), 4, 4, -8, 1));
     }, ""},
    // s among the complex elements: a float is half of one.
    {"svd_s_in_the_padding_of_u", [](Buffer &b, const Inputs &in) {
         svd_on(b, in, {b.floats(2 * 4), 4, 16}, csvd::col_major(b.at(0), 4, 4, 8), csvd::col_major(b.at(100), 4, 4));
     }, ""},
    {"svd_s_on_the_imaginary_part_of_u", [](Buffer &b, const Inputs &in) {
         csvd::svd(in.a4(), {b.floats(2 * 8 + 1), 4, 16}, csvd::col_major(b.at(0), 4, 4, 8), csvd::col_major(b.at(100), 4, 4),
                   Vectors::thin);
     }, "csvd::svd: output views s and u share elements"},
    {"svd_s_on_v_backwards", [](Buffer &b, const Inputs &in) {
         csvd::svd(in.a4(), {b.floats(2 * 115), 4, -2}, csvd::col_major(b.at(0), 4, 4), csvd::col_major(b.at(100), 4, 4),
                   Vectors::thin);
     }, "csvd::svd: output views s and v share elements"},
    {"svd_v_with_a_zero_column_stride", [](Buffer &b, const Inputs &in) {
         csvd::svd(in.a4(), {b.floats(400), 4}, {}, view(b.at(0), 4, 4, 1, 0), Vectors::thin);
     }, "csvd::svd: output view v names an element more than once"},
    {"svd_s_with_a_zero_stride", [](Buffer &b, const Inputs &in) {
         csvd::svd(in.a4(), {b.floats(400), 4, 0}, {}, {}, Vectors::none);
     }, "csvd::svd: output view s names an element more than once"},
    {"svd_u_and_v_on_one_buffer_without_vectors", [](Buffer &b, const Inputs &in) {  // u and v are not written
         csvd::svd(in.a4(), {b.floats(400), 4}, csvd::col_major(b.at(0), 4, 4), csvd::col_major(b.at(0), 4, 4), Vectors::none);
         for (int i = 0; i < 100; ++i) EXPECT_EQ(std::memcmp(b.at(i), &kSentinel, sizeof(Complex)), 0);
     }, ""},
    // svd_batch: the values of one matrix on those of the next, and views across matrices.
    {"batch_s_stride_2_for_4_values", [](Buffer &b, const Inputs &in) {
         csvd::svd_batch(3, in.a4(), 16, {b.floats(400), 4}, 2, {}, 0, {}, 0, Vectors::none);
     }, "csvd::svd_batch: output view s of one matrix shares elements with s of another (s_stride)"},
    {"batch_s_interleaved_by_matrix", [](Buffer &b, const Inputs &in) {  // value i of matrix k at 3 i + k
         batch_on(in, {b.floats(400), 4, 3}, 1, csvd::col_major(b.at(0), 4, 4), 16, csvd::col_major(b.at(48), 4, 4), 16);
     }, ""},
    {"batch_u_stride_0", [](Buffer &b, const Inputs &in) {
         csvd::svd_batch(3, in.a4(), 16, {b.floats(800), 4}, 4, csvd::col_major(b.at(0), 4, 4), 0, {}, 0, Vectors::thin);
     }, "csvd::svd_batch: output view u of one matrix shares elements with u of another (u_stride)"},
    {"batch_u_and_v_of_each_matrix_side_by_side", [](Buffer &b, const Inputs &in) {  // u_k, v_k in 32 elements
         batch_on(in, {b.floats(800), 4}, 4, csvd::col_major(b.at(0), 4, 4), 32, csvd::col_major(b.at(16), 4, 4), 32);
     }, ""},
    {"batch_v_of_one_matrix_on_u_of_the_next", [](Buffer &b, const Inputs &in) {
         csvd::svd_batch(3, in.a4(), 16, {b.floats(800), 4}, 4, csvd::col_major(b.at(0), 4, 4), 31,
                         csvd::col_major(b.at(16), 4, 4), 31, Vectors::thin);
     }, "csvd::svd_batch: output views u and v share elements"},
    {"batch_u_rows_of_all_matrices_interleaved", [](Buffer &b, const Inputs &in) {  // row i of matrix k at 12 i + 4 k
         batch_on(in, {b.floats(800), 4}, 4, view(b.at(0), 4, 4, 12, 1), 4, csvd::col_major(b.at(100), 4, 4), -16);
     }, ""},
    {"batch_u_rows_interleaved_one_too_close", [](Buffer &b, const Inputs &in) {
         csvd::svd_batch(3, in.a4(), 16, {b.floats(800), 4}, 4, view(b.at(0), 4, 4, 11, 1), 4,
                         csvd::col_major(b.at(100), 4, 4), 16, Vectors::thin);
     }, "csvd::svd_batch: output view u of one matrix shares elements with u of another (u_stride)"},
    {"batch_s_of_a_later_matrix_on_v_backwards", [](Buffer &b, const Inputs &in) {  // s of matrix 1 on v of matrix 2
         csvd::svd_batch(3, in.a4(), 16, {b.floats(2 * 148), 4}, -4, csvd::col_major(b.at(0), 4, 4), 16,
                         csvd::col_major(b.at(100), 4, 4), 16, Vectors::thin);
     }, "csvd::svd_batch: output views s and v share elements"},
    // lstsq and pinv.
    {"lstsq_x_and_s", [](Buffer &b, const Inputs &in) {
         csvd::lstsq(in.a64(), in.b64(), csvd::col_major(b.at(0), 4, 4), {b.floats(2 * 15 + 1), 4});
     }, "csvd::lstsq: output views x and s share elements"},
    {"lstsq_x_and_residuals", [](Buffer &b, const Inputs &in) {  // residual 1 on the imaginary part of x(3, 1)
         csvd::lstsq(in.a64(), in.b64(), csvd::col_major(b.at(0), 4, 4, 5), {b.floats(400), 4}, -1.0f, {b.floats(2 * 4), 4, 9});
     }, "csvd::lstsq: output views x and residuals share elements"},
    {"lstsq_s_and_residuals", [](Buffer &b, const Inputs &in) {
         csvd::lstsq(in.a64(), in.b64(), csvd::col_major(b.at(0), 4, 4), {b.floats(400), 4}, -1.0f, {b.floats(403), 4});
     }, "csvd::lstsq: output views s and residuals share elements"},
    {"lstsq_residuals_in_the_padding_of_x", [](Buffer &b, const Inputs &in) {
         const MatrixView<Complex> x = csvd::col_major(b.at(0), 4, 4, 5);
         const VectorView s{b.floats(400), 4}, residuals{b.floats(2 * 4), 4, 10};
         EXPECT_EQ(csvd::lstsq(in.a64(), in.b64(), x, s, -1.0f, residuals), 4);
         std::vector<Complex> own_x(16);
         std::vector<float> own_s(4), own_residuals(4);
         csvd::lstsq(in.a64(), in.b64(), csvd::col_major(own_x.data(), 4, 4), {own_s.data(), 4}, -1.0f,
                     {own_residuals.data(), 4});
         expect_same(x, own_x, "x");
         for (int i = 0; i < 4; ++i) {
             EXPECT_EQ(std::memcmp(&s.data[i], &own_s[static_cast<std::size_t>(i)], 4), 0) << "s " << i;
             EXPECT_EQ(std::memcmp(&residuals.data[10 * i], &own_residuals[static_cast<std::size_t>(i)], 4), 0) << i;
         }
     }, ""},
    {"pinv_x_rows_on_each_other", [](Buffer &b, const Inputs &in) {
         csvd::pinv(in.a64(), view(b.at(0), 4, 6, 3, 2));
     }, "csvd::pinv: output view x names an element more than once"},
    {"pinv_x_transposed_and_spread", [](Buffer &b, const Inputs &in) {
         const MatrixView<Complex> x = view(b.at(200), 4, 6, -2, 9);  // every other row, backwards
         csvd::pinv(in.a64(), x);
         std::vector<Complex> own(24);
         csvd::pinv(in.a64(), csvd::col_major(own.data(), 4, 6));
         expect_same(x, own, "x");
     }, ""},
};

class OutputOverlapTest : public ::testing::TestWithParam<OverlapCase> {};

TEST_P(OutputOverlapTest, RefusedBeforeAnythingIsWrittenOrRunAsWithBuffersOfTheirOwn)
{
    const OverlapCase &c = GetParam();
    Buffer buffer;
    const Inputs in;
    if (*c.message == '\0') {
        EXPECT_NO_THROW(c.call(buffer, in));
        return;
    }
    try {
        c.call(buffer, in);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument &e) {
        EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_TRUE(untouched(buffer)) << "an output was written before the exception";
}

INSTANTIATE_TEST_SUITE_P(CppInterface, OutputOverlapTest, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A view whose span exceeds any address space is refused as such (its elements cannot
// exist), and the product of its stride and extent does not overflow on the way.
TEST(CppInterfaceOutputOverlap, StridesBeyondAnyAddressSpaceAreRefused)
{
    Buffer buffer;
    const Inputs in;
    const std::ptrdiff_t huge = std::numeric_limits<std::ptrdiff_t>::max() / 2;
    try {
        csvd::svd(in.a4(), {buffer.floats(400), 4}, view(buffer.at(0), 4, 4, huge, 1), {}, Vectors::thin);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument &e) {
        EXPECT_EQ(std::string(e.what()), "csvd::svd: output view u spans more than 2^60 bytes: its strides name no memory");
    }
    try {
        csvd::svd_batch(3, in.a4(), 16, {buffer.floats(400), 4}, std::numeric_limits<std::ptrdiff_t>::min(), {}, 0, {}, 0,
                        Vectors::none);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument &e) {
        EXPECT_EQ(std::string(e.what()), "csvd::svd_batch: output view s spans more than 2^60 bytes: its strides name no memory");
    }
    EXPECT_TRUE(untouched(buffer));
}

}  // namespace
