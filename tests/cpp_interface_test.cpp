// SPDX-License-Identifier: MIT
// The C++ interface: every layout and shape gives the bits of CSVD (on A^H for a wide A),
// the batch form the bits of single calls, the least-squares solver LAPACK's solution in
// double, and every argument outside the limits an exception that names the limit.
#include <gtest/gtest.h>

#include <csvd.hpp>

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "lapack_reference.h"
#include "svd_harness.h"
#include "test_matrices.h"

namespace {

using csvd::Complex;
using csvd::MatrixView;
using csvd::Vectors;
using csvd::VectorView;
using Cd = std::complex<double>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Both parts are exactly representable in float, so an untouched element keeps exactly these bits
// and a test can tell it from a written one.
const Complex kSentinel(-1234.5f, 678.25f);
constexpr float kSentinelValue = -4321.5f;

// The declarations of same_bits in this namespace hide the global ones from unqualified lookup.
// The qualified call reaches the global overload for ComplexF, and the tests below write
// ::same_bits for the same reason when they compare floats.
bool same_bits(Complex x, ComplexF y) { return ::same_bits(ComplexF{x.real(), x.imag()}, y); }
bool same_bits(Complex x, Complex y) { return same_bits(x, ComplexF{y.real(), y.imag()}); }

// The test's own matrix: column-major, leading dimension rows.
struct Dense {
    // Kept as int because the shapes passed to csvd are small. Each index is formed as j * rows +
    // i and cast to size_t afterwards.
    int rows = 0, cols = 0;
    std::vector<Complex> x;
    // The elements are value-initialised to zero, and tests rely on it: Dense a(4, 2) is a zero
    // matrix as it stands, and the tests with identity columns or diag(1, 0) set just the nonzero
    // entries.
    Dense(int r, int c) : rows(r), cols(c), x(static_cast<std::size_t>(r * c)) {}
    Complex &operator()(int i, int j) { return x[static_cast<std::size_t>(j * rows + i)]; }
    Complex operator()(int i, int j) const { return x[static_cast<std::size_t>(j * rows + i)]; }
    // Both views borrow the storage of x, so the Dense must outlive them and x must not be
    // reassigned while one is in use. The const overload yields a view of const elements, so a
    // const Dense can be passed as input but not as an output.
    MatrixView<const Complex> view() const { return csvd::col_major(x.data(), rows, cols); }
    MatrixView<Complex> view() { return csvd::col_major(x.data(), rows, cols); }
};

Dense random_dense(Rng &rng, int rows, int cols)
{
    // Two draws per element, in storage order (down each column). The generator is advanced, so
    // the contents of a matrix depend on the seed, its shape and on what the test drew before it;
    // adding a draw ahead of this call changes every later matrix of that test.
    Dense a(rows, cols);
    for (auto &z : a.x) z = Complex(static_cast<float>(uniform(rng)), static_cast<float>(uniform(rng)));
    return a;
}

// X diag(sigma) Y^H rounded to float, for either orientation (sigma: min(rows, cols) values).
Dense dense_with_spectrum(Rng &rng, int rows, int cols, const std::vector<double> &sigma)
{
    // The filling is done for the tall orientation only. A wide matrix is made as the conjugate
    // transpose of a tall one, which has the same singular values, so sigma describes both.
    const bool wide = rows < cols;
    const int tall_rows = wide ? cols : rows, tall_cols = wide ? rows : cols;
    Storage storage = make_storage(tall_rows);
    fill_with_spectrum(rng, storage, tall_rows, tall_cols, sigma);
    Dense a(rows, cols);
    for (int i = 0; i < tall_rows; ++i) {
        for (int j = 0; j < tall_cols; ++j) {
            const ComplexF z = at(storage, i, j);
            // For a 3x6 matrix the storage is 6x3, and its element (5, 2) = z lands in a(2, 5) as
            // conj(z). Leaving out the negation would store the plain transpose, which has the
            // same singular values but is a different matrix.
            if (wide) a(j, i) = Complex(z.re, -z.im);
            else a(i, j) = Complex(z.re, z.im);
        }
    }
    return a;
}

std::vector<Cd> to_double(const Dense &a)
{
    // Widening float to double is exact, so LAPACK works on the very matrix csvd was given and the
    // rounding of the test data never counts as an error. The column-major order and the leading
    // dimension (rows) carry over.
    return std::vector<Cd>(a.x.begin(), a.x.end());
}

// ---------------------------------------------------------------------------------------
// Layouts: a buffer whose elements outside the view hold a sentinel, so that writes outside
// the view show up.

struct Layout {
    // Strides depend on the shape of the operand, so a layout holds two functions of (rows, cols)
    // and one layout serves A, U and V alike. The row stride is the distance in elements from (i,
    // j) to (i + 1, j), the column stride that from (i, j) to (i, j + 1).
    const char *name;
    std::ptrdiff_t (*row_stride)(std::ptrdiff_t rows, std::ptrdiff_t cols);
    std::ptrdiff_t (*col_stride)(std::ptrdiff_t rows, std::ptrdiff_t cols);
};

// For a 5x3 view the stride pairs (row, column) are (3, 1), (1, 5), (6, 1), (1, 10), (-3, 1) and
// (2, -11). In the last, a column spans 9 elements and the next starts 11 lower, so columns do not
// overlap. The constant lambdas spell out their return type: a lambda returning int does not
// convert to a pointer to a function returning ptrdiff_t.
const Layout kLayouts[] = {
    {"row_major", [](std::ptrdiff_t, std::ptrdiff_t c) { return c; }, [](std::ptrdiff_t, std::ptrdiff_t) -> std::ptrdiff_t { return 1; }},
    {"col_major", [](std::ptrdiff_t, std::ptrdiff_t) -> std::ptrdiff_t { return 1; }, [](std::ptrdiff_t r, std::ptrdiff_t) { return r; }},
    {"row_major_padded", [](std::ptrdiff_t, std::ptrdiff_t c) { return c + 3; }, [](std::ptrdiff_t, std::ptrdiff_t) -> std::ptrdiff_t { return 1; }},
    {"col_major_padded", [](std::ptrdiff_t, std::ptrdiff_t) -> std::ptrdiff_t { return 1; }, [](std::ptrdiff_t r, std::ptrdiff_t) { return r + 5; }},
    {"rows_reversed", [](std::ptrdiff_t, std::ptrdiff_t c) { return -c; }, [](std::ptrdiff_t, std::ptrdiff_t) -> std::ptrdiff_t { return 1; }},
    {"every_other_columns_reversed", [](std::ptrdiff_t, std::ptrdiff_t) -> std::ptrdiff_t { return 2; },
     [](std::ptrdiff_t r, std::ptrdiff_t) { return -(2 * r + 1); }},
};

// googletest finds PrintTo by argument-dependent lookup and uses it to describe a parameter in its
// messages; without it a struct is printed as raw bytes.
void PrintTo(const Layout &layout, std::ostream *os) { *os << layout.name; }

// Owns a buffer just large enough for one view under a given layout, plus guard elements at both
// ends, all set to the sentinel. A test hands view() to the library, then reads results back
// through the same view and asks written_outside() whether a gap or guard was hit.
class Strided {
public:
    Strided(const Layout &layout, std::ptrdiff_t rows, std::ptrdiff_t cols)
    {
        const std::ptrdiff_t rs = layout.row_stride(rows, cols), cs = layout.col_stride(rows, cols);
        // The offsets of the lowest and highest element relative to (0, 0); negative strides pull
        // lo below zero. For 5x3 with strides (2, -11), lo = -22 and hi = 8, so the buffer has 31
        // + 8 = 39 elements.
        const std::ptrdiff_t lo = std::min<std::ptrdiff_t>(0, (rows - 1) * rs) + std::min<std::ptrdiff_t>(0, (cols - 1) * cs);
        const std::ptrdiff_t hi = std::max<std::ptrdiff_t>(0, (rows - 1) * rs) + std::max<std::ptrdiff_t>(0, (cols - 1) * cs);
        buffer_.assign(static_cast<std::size_t>(hi - lo + 1 + 2 * kGuard), kSentinel);
        // Element (0, 0) sits at kGuard - lo, which puts the lowest element exactly at kGuard. In
        // the 5x3 example that is index 26: element (0, 2) is at 4 and (4, 0) at 34, with four
        // guards left on each side.
        view_ = MatrixView<Complex>{buffer_.data() + kGuard - lo, rows, cols, rs, cs};
    }
    MatrixView<Complex> view() const { return view_; }

    // Description of the elements outside the view that no longer hold the sentinel.
    std::string written_outside() const
    {
        // Marks each index the view reaches, found by address so that it holds for any stride,
        // signed or padded. What remains unmarked is the gaps and the guards; an empty string
        // means none of them changed.
        std::vector<bool> inside(buffer_.size(), false);
        for (std::ptrdiff_t i = 0; i < view_.rows; ++i)
            for (std::ptrdiff_t j = 0; j < view_.cols; ++j)
                inside[static_cast<std::size_t>(&view_(i, j) - buffer_.data())] = true;
        std::string out;
        for (std::size_t k = 0; k < buffer_.size(); ++k)
            if (!inside[k] && !same_bits(buffer_[k], kSentinel)) out += "element " + std::to_string(k) + " written; ";
        return out;
    }

private:
    static constexpr std::ptrdiff_t kGuard = 4;
    std::vector<Complex> buffer_;
    // Points into buffer_, so the buffer must not be resized after construction, and a copy of a
    // Strided would still view the original's elements.
    MatrixView<Complex> view_;
};

// What CSVD gives for A (or A^H, imaginary parts negated, when A is wide), called with the
// nu and nv the interface documents, on guarded arrays.
struct Reference {
    // Whether the routine was run on A^H. If A^H = P S Q^H then A = Q S P^H, so the roles of the
    // two factors are exchanged, which the accessors below hide from the tests.
    bool wide;
    // Held through a pointer, so that moving the Reference out of csvd_reference leaves the call
    // object itself where it was built.
    std::unique_ptr<GuardedCall> call;
    // Element (i, j) of U and V of A: swapped factors of A^H for a wide A.
    ComplexF u(int i, int j) const { return wide ? call->v(i, j) : call->u(i, j); }
    ComplexF v(int i, int j) const { return wide ? call->u(i, j) : call->v(i, j); }
};

Reference csvd_reference(const Dense &a, Vectors vectors, bool want_u, bool want_v)
{
    // Builds by hand the tall problem that the interface is documented to solve, runs it through
    // CSVD and keeps the result. The routine is thus called with rows >= cols whatever the
    // orientation of A.
    const bool wide = a.rows < a.cols;
    const int rows = std::max(a.rows, a.cols), cols = std::min(a.rows, a.cols);
    Storage storage = make_storage(rows);
    for (int i = 0; i < a.rows; ++i) {
        for (int j = 0; j < a.cols; ++j) {
            const Complex z = a(i, j);
            if (wide) at(storage, j, i) = ComplexF{z.real(), -z.imag()};
            else at(storage, i, j) = ComplexF{z.real(), z.imag()};
        }
    }
    const bool any = vectors != Vectors::none;
    // For a wide A the caller's U comes from the routine's V and the reverse, so the wish is
    // exchanged before the counts are formed. Asking for U only of a 3x6 matrix gives routine_u =
    // false and routine_v = true.
    const bool routine_u = any && (wide ? want_v : want_u);
    const bool routine_v = any && (wide ? want_u : want_v);
    // For a 5x3 matrix, nu is 3 with thin and 5 with full vectors. V of the tall problem is
    // square, cols by cols, so nv is the same in both modes. An unwanted factor must have count 0
    // here, as the comparison is by bits for the same request.
    const int nu = routine_u ? (vectors == Vectors::full ? rows : cols) : 0;
    const int nv = routine_v ? cols : 0;
    Reference ref{wide, std::make_unique<GuardedCall>(Shape{rows, cols, 0, nu, nv}, storage)};
    ref.call->run();
    return ref;
}

struct ShapeCase {
    int m, n;
};
// Tall, square and wide shapes, down to a single row, column or element. Those with a side over 8
// (12x4, 40x8, 2x11) run with no or thin vectors only, the full form being limited to max(m, n) <=
// 8.
const ShapeCase kShapes[] = {{5, 3}, {8, 8}, {1, 1}, {8, 1}, {3, 6}, {1, 8}, {12, 4}, {40, 8}, {2, 11}};
void PrintTo(const ShapeCase &c, std::ostream *os) { *os << c.m << "x" << c.n; }

std::string vectors_name(Vectors vectors)
{
    return vectors == Vectors::none ? "none" : vectors == Vectors::thin ? "thin" : "full";
}

class LayoutTest : public ::testing::TestWithParam<std::tuple<Layout, ShapeCase>> {};

TEST_P(LayoutTest, SvdGivesTheBitsOfCsvd)
{
    const Layout &layout = std::get<0>(GetParam());
    const auto [m, n] = std::get<1>(GetParam());
    const int k = std::min(m, n);
    // The seed depends on the shape but not on the layout, so every layout decomposes the same
    // matrix and must give the same bits.
    Rng rng(static_cast<unsigned>(100 * m + n));
    const Dense a = random_dense(rng, m, n);

    struct Selection {
        const char *name;
        bool u, v;
    };
    for (Vectors vectors : {Vectors::none, Vectors::thin, Vectors::full}) {
        // Full vectors of a matrix with a side over 8 are refused with an exception; that refusal
        // has its own case among the bad calls.
        if (vectors == Vectors::full && std::max(m, n) > 8) continue;
        for (const Selection &which : {Selection{"u and v", true, true}, Selection{"u only", true, false},
                                       Selection{"v only", false, true}}) {
            SCOPED_TRACE(vectors_name(vectors) + ", " + which.name);
            const int u_cols = vectors == Vectors::full ? m : k, v_cols = vectors == Vectors::full ? n : k;
            // The three operands use the same layout, each with the strides for its own shape, and
            // each with its own buffer, so that a stray write is attributed to the right operand.
            Strided in(layout, m, n), u_buf(layout, m, u_cols), v_buf(layout, n, v_cols);
            for (int i = 0; i < m; ++i)
                for (int j = 0; j < n; ++j) in.view()(i, j) = a(i, j);
            // s through a vector view of stride 3.
            std::vector<float> s(static_cast<std::size_t>(3 * k + 2), kSentinelValue);
            // The view starts one element into the buffer. With k = 3 the buffer has 11 floats and
            // the values go to indices 1, 4 and 7; the other eight must keep the sentinel.
            const VectorView s_view{s.data() + 1, k, 3};

            // An empty view says that a factor is not wanted. With Vectors::none the views are
            // still passed, and the checks below require that they are left alone.
            csvd::svd(in.view(), s_view, which.u ? u_buf.view() : MatrixView<Complex>{},
                      which.v ? v_buf.view() : MatrixView<Complex>{}, vectors);

            const Reference ref = csvd_reference(a, vectors, which.u, which.v);
            for (int i = 0; i < k; ++i) EXPECT_TRUE(::same_bits(s_view.data[i * 3], ref.call->s(i))) << "s " << i;
            for (std::size_t i = 0; i < s.size(); ++i) {
                // The bound on (i - 1) / 3 takes care of the tail: with k = 3, index 10 also lies
                // on the stride of 3, but 9 / 3 = 3 is not below k, so it must hold the sentinel
                // too.
                const bool in_view = i >= 1 && (i - 1) % 3 == 0 && (i - 1) / 3 < static_cast<std::size_t>(k);
                if (!in_view) {
                    EXPECT_TRUE(::same_bits(s[i], kSentinelValue)) << "s buffer element " << i << " written";
                }
            }
            const bool vectors_wanted = vectors != Vectors::none;
            for (int i = 0; i < m; ++i)
                for (int j = 0; j < u_cols; ++j) {
                    // Each element either equals the reference bit for bit or was not asked for
                    // and still holds the sentinel; there is no third outcome, so a factor
                    // computed without being wanted fails as well.
                    if (vectors_wanted && which.u) EXPECT_TRUE(same_bits(u_buf.view()(i, j), ref.u(i, j))) << "u " << i << "," << j;
                    else EXPECT_TRUE(same_bits(u_buf.view()(i, j), kSentinel)) << "u " << i << "," << j << " written";
                }
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < v_cols; ++j) {
                    if (vectors_wanted && which.v) EXPECT_TRUE(same_bits(v_buf.view()(i, j), ref.v(i, j))) << "v " << i << "," << j;
                    else EXPECT_TRUE(same_bits(v_buf.view()(i, j), kSentinel)) << "v " << i << "," << j << " written";
                }
            // Covers the padding between rows or columns and the guards at both ends, which the
            // element loops above never visit.
            EXPECT_EQ(u_buf.written_outside(), "");
            EXPECT_EQ(v_buf.written_outside(), "");
            // The input is passed through a mutable view here, so this checks that svd works on a
            // copy and leaves the caller's matrix as it was.
            for (int i = 0; i < m; ++i)
                for (int j = 0; j < n; ++j) EXPECT_TRUE(same_bits(in.view()(i, j), a(i, j))) << "input changed";
        }
    }
}

// Every layout is combined with every shape, 54 tests. The generated names, such as col_major_5x3,
// must be unique within the suite and consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(CppInterface, LayoutTest, ::testing::Combine(::testing::ValuesIn(kLayouts), ::testing::ValuesIn(kShapes)),
                         [](const auto &info) {
                             const ShapeCase &c = std::get<1>(info.param);
                             return std::string(std::get<0>(info.param).name) + "_" + std::to_string(c.m) + "x" +
                                    std::to_string(c.n);
                         });

// ---------------------------------------------------------------------------------------
// Batch form: matrix k of each operand at its view shifted by k batch strides, one of them
// negative, across several CSVDBatch (or CSVDBatchFast) chunks, with a NaN matrix among the
// others.

class BatchTest : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(BatchTest, EachMatrixGetsTheBitsOfASingleCall)
{
    const auto [m, n] = GetParam();
    const int k = std::min(m, n);
    constexpr int kCount = 70;  // more than two chunks of 32, and not a multiple of any chunk
    // Index 33 lies past the first 32 matrices and is not the first of its successors, so the NaN
    // has ordinary neighbours on both sides.
    constexpr int kNanMatrix = 33;
    Rng rng(static_cast<unsigned>(7 * m + n));
    std::vector<Dense> as;
    for (int b = 0; b < kCount; ++b) as.push_back(random_dense(rng, m, n));
    // Position (m - 1, 0) exists in every shape of the suite, including 1x1. One bad real part is
    // enough to spoil that matrix.
    as[kNanMatrix](m - 1, 0) = Complex(kNaN, 0.0f);

    // A: column-major with ld = m + 1 and a gap between matrices; s: stride 2; U: row-major
    // with the last matrix first (negative batch stride); V: column-major.
    const std::ptrdiff_t a_stride = (m + 1) * n + 3;
    std::vector<Complex> a_buf(static_cast<std::size_t>(a_stride * kCount));
    for (int b = 0; b < kCount; ++b)
        for (int i = 0; i < m; ++i)
            for (int j = 0; j < n; ++j) a_buf[static_cast<std::size_t>(b * a_stride + j * (m + 1) + i)] = as[b](i, j);
    const auto a_view = csvd::col_major(static_cast<const Complex *>(a_buf.data()), m, n, m + 1);

    for (const csvd::Method method : {csvd::Method::exact, csvd::Method::fast})
    for (Vectors vectors : {Vectors::none, Vectors::thin, Vectors::full}) {
        if (vectors == Vectors::full && std::max(m, n) > 8) continue;
        SCOPED_TRACE(vectors_name(vectors) + (method == csvd::Method::fast ? ", fast" : ", exact"));
        const int u_cols = vectors == Vectors::full ? m : k, v_cols = vectors == Vectors::full ? n : k;
        // With k = 3, s_stride is 7: the values of one matrix occupy offsets 0, 2 and 4, while 1,
        // 3, 5 and 6 belong to nobody and are checked for the sentinel afterwards.
        const std::ptrdiff_t s_stride = 2 * k + 1, u_size = m * u_cols, v_size = n * v_cols;
        std::vector<float> s_buf(static_cast<std::size_t>(s_stride * kCount), kSentinelValue);
        std::vector<Complex> u_buf(static_cast<std::size_t>(u_size * kCount), kSentinel);
        std::vector<Complex> v_buf(static_cast<std::size_t>(v_size * kCount), kSentinel);
        const VectorView s_view{s_buf.data(), k, 2};
        // The view is that of matrix 0, which lies in the last block; with the batch stride
        // -u_size, matrix b lies in block kCount - 1 - b. For thin 4x3 factors (12 elements)
        // matrix 0 starts at 69 * 12 = 828 and matrix 69 at 0.
        const auto u_view = csvd::row_major(u_buf.data() + (kCount - 1) * u_size, m, u_cols);
        const auto v_view = csvd::col_major(v_buf.data(), n, v_cols);

        csvd::svd_batch(kCount, a_view, a_stride, s_view, s_stride, u_view, -u_size, v_view, v_size, vectors, method);

        for (int b = 0; b < kCount; ++b) {
            SCOPED_TRACE("matrix " + std::to_string(b));
            std::vector<float> s(static_cast<std::size_t>(k));
            Dense u(m, u_cols), v(n, v_cols);
            // The single call uses tightly packed column-major operands while the batch uses other
            // layouts, so equal bits here also rest on results not depending on the layout, which
            // LayoutTest checks for the exact method.
            csvd::svd(as[b].view(), {s.data(), k}, u.view(), v.view(), vectors, method);
            for (int i = 0; i < k; ++i)
                ASSERT_TRUE(::same_bits(s_buf[static_cast<std::size_t>(b * s_stride + 2 * i)], s[static_cast<std::size_t>(i)]));
            if (vectors == Vectors::none) continue;
            // Offsets are taken from u_view.data, the start of matrix 0, and therefore go down
            // with b. V, below, is indexed from the start of its buffer because its batch stride
            // is positive.
            for (int i = 0; i < m; ++i)
                for (int j = 0; j < u_cols; ++j)
                    ASSERT_TRUE(same_bits(u_view.data[-b * u_size + i * u_cols + j], u(i, j))) << "u " << i << "," << j;
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < v_cols; ++j)
                    ASSERT_TRUE(same_bits(v_buf[static_cast<std::size_t>(b * v_size + j * n + i)], v(i, j))) << "v " << i << "," << j;
        }
        // The comparison with the single call already covers this matrix; this line confirms that
        // the NaN really reached the results, so the check on its neighbours is not an empty one.
        EXPECT_TRUE(std::isnan(s_buf[static_cast<std::size_t>(kNanMatrix * s_stride)]));
        for (int b = 0; b < kCount; ++b)  // the gaps of the s stride stay untouched
            for (std::ptrdiff_t g = 0; g < s_stride; ++g) {
                // The two conditions are the gaps between values (odd offsets) and the room after
                // the last value (offsets from 2 * k on), such as offset 6 for k = 3.
                if (g % 2 != 0 || g >= 2 * k) {
                    ASSERT_TRUE(::same_bits(s_buf[static_cast<std::size_t>(b * s_stride + g)], kSentinelValue));
                }
            }
        // The views of U and V were passed in this mode as well, so their buffers prove that none
        // means no vector output even when there is room for it.
        if (vectors == Vectors::none) {
            for (const Complex &z : u_buf) ASSERT_TRUE(same_bits(z, kSentinel));
            for (const Complex &z : v_buf) ASSERT_TRUE(same_bits(z, kSentinel));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(CppInterface, BatchTest, ::testing::Values(ShapeCase{4, 3}, ShapeCase{8, 8}, ShapeCase{3, 5},
                                                                    ShapeCase{1, 1}, ShapeCase{10, 3}, ShapeCase{2, 9}),
                         [](const auto &info) { return std::to_string(info.param.m) + "x" + std::to_string(info.param.n); });

// Method::fast: what CSVDBatchFast gives for the copied A (or A^H, U and V swapped, for a
// wide A), bit for bit, in every mode; a method outside the enumeration is refused.
class FastMethodTest : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(FastMethodTest, SvdGivesTheBitsOfCsvdBatchFast)
{
    const auto [m, n] = GetParam();
    // The direct call below is made on the tall orientation, rows by k, like the reference for the
    // exact method.
    const int k = std::min(m, n), rows = std::max(m, n);
    const bool wide = m < n;
    Rng rng(static_cast<unsigned>(31 * m + n));
    const Dense a = random_dense(rng, m, n);
    for (Vectors vectors : {Vectors::none, Vectors::thin, Vectors::full}) {
        if (vectors == Vectors::full && rows > 8) continue;
        SCOPED_TRACE(vectors_name(vectors));
        const int u_cols = vectors == Vectors::full ? m : k, v_cols = vectors == Vectors::full ? n : k;
        std::vector<float> s(static_cast<std::size_t>(k));
        Dense u(m, u_cols), v(n, v_cols);
        const bool any = vectors != Vectors::none;
        csvd::svd(a.view(), {s.data(), k}, any ? u.view() : MatrixView<Complex>{}, any ? v.view() : MatrixView<Complex>{},
                  vectors, csvd::Method::fast);

        // V of the tall problem is k by k, hence the smaller storage for it, whereas A and U need
        // all its rows.
        Storage in = make_storage(rows), ru = make_storage(rows), rv = make_storage(k);
        for (int i = 0; i < m; ++i)
            for (int j = 0; j < n; ++j) {
                const Complex z = a(i, j);
                // The matrix given to the routine for a wide A is the conjugate transpose: element
                // (i, j) goes to (j, i) with its imaginary part negated.
                if (wide) at(in, j, i) = ComplexF{z.real(), -z.imag()};
                else at(in, i, j) = ComplexF{z.real(), z.imag()};
            }
        const int nu = any ? (vectors == Vectors::full ? rows : k) : 0, nv = any ? k : 0;
        float rs[8];
        // With a count of 1 no second matrix is addressed, so the strides between matrices can be
        // 0.
        CSVDBatchFast(1, in.data(), 0, rows, k, 0, nu, nv, rs, 0, ru.data(), 0, rv.data(), 0);
        for (int i = 0; i < k; ++i) EXPECT_TRUE(::same_bits(s[static_cast<std::size_t>(i)], rs[i])) << "s " << i;
        if (!any) continue;
        // U of A: the routine's U, or for a wide A the routine's V; V of A likewise.
        const Storage &ua = wide ? rv : ru, &va = wide ? ru : rv;
        for (int i = 0; i < m; ++i)
            for (int j = 0; j < u_cols; ++j) EXPECT_TRUE(same_bits(u(i, j), at(ua, i, j))) << "u " << i << "," << j;
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < v_cols; ++j) EXPECT_TRUE(same_bits(v(i, j), at(va, i, j))) << "v " << i << "," << j;
    }
    std::vector<float> s(static_cast<std::size_t>(k));
    // Values outside the enumeration can arrive through a cast, so both entry points must reject
    // them. The single call gets one above and the batch one below the valid values, together with
    // otherwise valid arguments so that nothing else can cause the exception.
    EXPECT_THROW(csvd::svd(a.view(), {s.data(), k}, {}, {}, Vectors::none, static_cast<csvd::Method>(2)),
                 std::invalid_argument);
    EXPECT_THROW(csvd::svd_batch(1, a.view(), 0, {s.data(), k}, 0, {}, 0, {}, 0, Vectors::none,
                                 static_cast<csvd::Method>(-1)),
                 std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(CppInterface, FastMethodTest,
                         ::testing::Values(ShapeCase{4, 4}, ShapeCase{6, 3}, ShapeCase{3, 7}, ShapeCase{1, 1},
                                           ShapeCase{40, 8}, ShapeCase{2, 70}),
                         [](const auto &info) { return std::to_string(info.param.m) + "x" + std::to_string(info.param.n); });

TEST(CppInterfaceBatch, CountZeroWritesNothing)
{
    // The operands have valid shapes and the mode is thin, so the call passes as an ordinary one
    // but for its count; the sentinels in s show that a count of zero is accepted and touches no
    // output.
    Complex a[4] = {};
    float s[2] = {kSentinelValue, kSentinelValue};
    csvd::svd_batch(0, csvd::col_major(a, 2, 2), 4, {s, 2}, 2, {}, 0, {}, 0, Vectors::thin);
    EXPECT_TRUE(::same_bits(s[0], kSentinelValue));
    EXPECT_TRUE(::same_bits(s[1], kSentinelValue));
}

// ---------------------------------------------------------------------------------------
// Non-finite input: the routine's contract (NaN results), no exception.

TEST(CppInterface, NonFiniteInputGivesNaNResults)
{
    // An infinity must give the same NaN results as a NaN does, not an infinite singular value.
    for (const float bad : {kNaN, std::numeric_limits<float>::infinity()}) {
        for (const ShapeCase shape : {ShapeCase{5, 3}, ShapeCase{3, 5}}) {
            const auto [m, n] = shape;
            const int k = std::min(m, n);
            Rng rng(5);
            Dense a = random_dense(rng, m, n);
            // Position (1, 2) exists in both 5x3 and 3x5. Just the imaginary part is bad, so a
            // check of real parts alone would miss it.
            a(1, 2) = Complex(0.0f, bad);
            std::vector<float> s(static_cast<std::size_t>(k));
            Dense u(m, k), v(n, k);
            ASSERT_NO_THROW(csvd::svd(a.view(), {s.data(), k}, u.view(), v.view(), Vectors::thin));
            for (float x : s) EXPECT_TRUE(std::isnan(x));
            // Both parts of each element must be NaN: a half-valid factor would be easier to
            // mistake for a result.
            for (const Complex &z : u.x) EXPECT_TRUE(std::isnan(z.real()) && std::isnan(z.imag()));
            for (const Complex &z : v.x) EXPECT_TRUE(std::isnan(z.real()) && std::isnan(z.imag()));

            Dense b = random_dense(rng, m, 2), x(n, 2);
            int rank = -1;
            ASSERT_NO_THROW(rank = csvd::lstsq(a.view(), b.view(), x.view(), {s.data(), k}));
            // Rank 0 here comes with NaN in x. A rank of 0 caused by a large rcond or a zero
            // matrix gives x = 0 instead, so a caller can tell the two apart by looking at x or s,
            // not at the rank alone.
            EXPECT_EQ(rank, 0);
            for (float sv : s) EXPECT_TRUE(std::isnan(sv));
            for (const Complex &z : x.x) EXPECT_TRUE(std::isnan(z.real()) && std::isnan(z.imag()));
        }
    }
}

// ---------------------------------------------------------------------------------------
// Least squares against zgelsd in double, on the same float matrix and right-hand sides.

struct LstsqCase {
    // One least-squares problem: an m by n matrix with singular values sigma, r right-hand sides,
    // the cut and the rank that must come out. sigma has min(m, n) values, listed from the largest
    // down, because the tests divide by the one at rank - 1.
    const char *name;
    int m, n, r;
    std::vector<double> sigma;
    double rcond;  // < 0: the default
    double noise;  // size of the part of B outside the range of A
    int rank;      // expected
};

// The cut is relative to the largest value: in rank_deficient_6x4 the cut of 1e-4 drops 1e-9 and
// leaves rank 3. For n < 8 the right-hand sides go in groups of 8 - n, so 8x7 solves its three one
// at a time and 20x4 its six as 4 + 2. The noise is 0 in the square and wide cases.
const LstsqCase kLstsqCases[] = {
    {"well_conditioned_6x3", 6, 3, 2, {1.0, 0.7, 0.4}, -1, 0.1, 3},
    {"ill_conditioned_7x4", 7, 4, 3, {1.0, 1e-1, 1e-2, 1e-4}, -1, 1e-3, 4},
    {"rank_deficient_6x4", 6, 4, 2, {1.0, 0.5, 0.2, 1e-9}, 1e-4, 0.1, 3},
    {"exactly_rank_two_8x5", 8, 5, 3, {2.0, 0.5, 0.0, 0.0, 0.0}, -1, 0.1, 2},
    {"consistent_square_5x5", 5, 5, 1, {1.0, 0.8, 0.6, 0.4, 0.2}, -1, 0.0, 5},
    {"groups_of_one_8x7", 8, 7, 3, {1.0, 0.9, 0.8, 0.5, 0.3, 0.2, 0.1}, -1, 0.1, 7},
    {"groups_of_four_20x4", 20, 4, 6, {1.0, 0.6, 0.3, 0.1}, -1, 0.5, 4},
    {"wide_3x6", 3, 6, 2, {1.0, 0.5, 0.25}, -1, 0.0, 3},
    {"wide_rank_deficient_4x7", 4, 7, 3, {1.0, 0.3, 1e-9, 1e-9}, 1e-5, 0.0, 2},
    {"wide_3x12", 3, 12, 9, {1.0, 0.2, 0.05}, -1, 0.0, 3},
    // n = 8 leaves no extra column: solved through the first 8 columns of U.
    {"square_8x8", 8, 8, 2, {1.0, 0.9, 0.7, 0.5, 0.4, 0.3, 0.2, 0.1}, -1, 0.0, 8},
    {"tall_8_columns_9x8", 9, 8, 1, {1.0, 0.9, 0.7, 0.5, 0.4, 0.3, 0.2, 0.1}, -1, 0.1, 8},
    {"tall_8_columns_30x8", 30, 8, 4, {1.0, 0.8, 0.5, 0.3, 0.1, 0.05, 1e-2, 1e-3}, -1, 0.3, 8},
    {"rank_deficient_8_columns_12x8", 12, 8, 2, {1.0, 0.5, 0.3, 0.2, 0.1, 1e-9, 1e-9, 1e-9}, 1e-5, 0.1, 5},
};

void PrintTo(const LstsqCase &c, std::ostream *os) { *os << c.name; }

double frobenius(const std::vector<Cd> &x)
{
    // std::norm is the squared magnitude, so this is the square root of the sum of |z|^2. In
    // double, squares of values from the whole float range neither overflow nor vanish.
    double sum = 0;
    for (const Cd &z : x) sum += std::norm(z);
    return std::sqrt(sum);
}

class LstsqTest : public ::testing::TestWithParam<LstsqCase> {};

// Forward error of x against the double solution, in units of the first-order bound
// eps * max(m, n) * kappa * (1 + kappa * ||r|| / (||A|| ||x||)), kappa = s[0] / s[rank - 1] of
// the kept part of the spectrum.
TEST_P(LstsqTest, AgreesWithLapackInDouble)
{
    // Compares rank, solution, singular values and residuals with the references, in that order.
    // The solution's error is measured against a bound that grows with the conditioning, so one
    // limit of 8 serves the whole table.
    const LstsqCase &c = GetParam();
    const int k = std::min(c.m, c.n);
    Rng rng(static_cast<unsigned>(31 * c.m + c.n));
    const Dense a = dense_with_spectrum(rng, c.m, c.n, c.sigma);
    const Dense x0 = random_dense(rng, c.n, c.r), noise = random_dense(rng, c.m, c.r);
    Dense b(c.m, c.r);
    for (int j = 0; j < c.r; ++j)
        for (int i = 0; i < c.m; ++i) {
            // B = A x0 + noise, summed in double and rounded to float once. The reference is
            // solved with the rounded B, so that rounding affects both solutions alike and x0
            // itself is never compared.
            Cd sum = c.noise * Cd(noise(i, j));
            for (int q = 0; q < c.n; ++q) sum += Cd(a(i, q)) * Cd(x0(q, j));
            b(i, j) = Complex(static_cast<float>(sum.real()), static_cast<float>(sum.imag()));
        }

    Dense x(c.n, c.r);
    std::vector<float> s(static_cast<std::size_t>(k));
    // Filled with the sentinel because lstsq leaves residuals untouched in some cases, and the end
    // of this test has to tell that apart from a residual of 0.
    std::vector<float> residuals(static_cast<std::size_t>(c.r), kSentinelValue);
    const int rank = csvd::lstsq(a.view(), b.view(), x.view(), {s.data(), k}, static_cast<float>(c.rcond),
                                 {residuals.data(), c.r});

    const double eps = kEps;
    // lstsq gets the negative rcond and applies its default, while LAPACK is given the value that
    // default stands for, eps * max(m, n). Both ranks are then checked against the table, so a
    // change of the default shows up here.
    const double cut = c.rcond < 0 ? eps * std::max(c.m, c.n) : c.rcond;
    int lapack_rank = -1;
    const std::vector<Cd> xd = lapack_least_squares(to_double(a), c.m, c.n, to_double(b), c.r, cut, &lapack_rank);
    EXPECT_EQ(rank, c.rank);
    EXPECT_EQ(lapack_rank, c.rank);

    const std::vector<double> sd = lapack_singular_values(to_double(a), c.m, c.n);
    // The last value kept, not the last of all, decides the conditioning. For rank_deficient_6x4
    // that is 1.0 / 0.2 = 5; dividing by the dropped 1e-9 would give 1e9 and a bound that accepts
    // almost anything.
    const double kappa = sd[0] / sd[static_cast<std::size_t>(c.rank - 1)];
    double r_norm2 = 0;
    std::vector<double> r_ref(static_cast<std::size_t>(c.r));
    for (int j = 0; j < c.r; ++j) {
        for (int i = 0; i < c.m; ++i) {
            // The residual A x - b of the reference solution, in double. Its squared norm is kept
            // per right-hand side for the comparison with residuals, and summed over all of them
            // for the error bound.
            Cd res = -Cd(b(i, j));
            for (int q = 0; q < c.n; ++q) res += Cd(a(i, q)) * xd[static_cast<std::size_t>(j * c.n + q)];
            r_ref[static_cast<std::size_t>(j)] += std::norm(res);
        }
        r_norm2 += r_ref[static_cast<std::size_t>(j)];
    }
    std::vector<Cd> diff(xd.size());
    for (std::size_t i = 0; i < xd.size(); ++i) diff[i] = Cd(x.x[i]) - xd[i];
    // The size of the residual relative to ||A|| ||x||. For a consistent system rho is near 0 and
    // the bound is eps * max(m, n) * kappa; with a real residual the term in kappa squared joins
    // it.
    const double rho = std::sqrt(r_norm2) / (sd[0] * frobenius(xd));
    // The relative error of x divided by the bound. A value near 1 means the error is as large as
    // first-order theory allows, which leaves a factor of 8 before the test fails.
    const double ratio = frobenius(diff) / (frobenius(xd) * eps * std::max(c.m, c.n) * kappa * (1 + kappa * rho));
    EXPECT_LT(ratio, 8) << "kappa " << kappa << ", rho " << rho;
    RecordProperty("forward_error_ratio", std::to_string(ratio));

    // The tolerance is absolute, a multiple of the largest singular value, so small singular
    // values are held to fewer correct digits than large ones.
    for (int i = 0; i < k; ++i)
        EXPECT_LE(std::fabs(s[static_cast<std::size_t>(i)] - sd[static_cast<std::size_t>(i)]), 8 * eps * sd[0]) << "s " << i;

    // Residuals only when the rank is full and there are more rows than columns.
    double b_norm2 = 0;
    for (const Complex &z : b.x) b_norm2 += std::norm(Cd(z));
    for (int j = 0; j < c.r; ++j) {
        const float got = residuals[static_cast<std::size_t>(j)];
        // Otherwise the entries must still be the sentinel. The residuals are squared norms, so
        // their tolerance is scaled by the squared norm of B and not by the residual, which may be
        // close to zero.
        if (rank == c.n && c.m > c.n)
            EXPECT_LE(std::fabs(got - r_ref[static_cast<std::size_t>(j)]), 8 * eps * c.m * b_norm2) << "residual " << j;
        else
            EXPECT_TRUE(::same_bits(got, kSentinelValue)) << "residual " << j << " written";
    }
}

INSTANTIATE_TEST_SUITE_P(CppInterface, LstsqTest, ::testing::ValuesIn(kLstsqCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(CppInterfaceLstsq, RankFollowsRcondAsLapack)
{
    Rng rng(11);
    // The values lie a factor of 10 or more apart, so each cut in the list falls well between two
    // of them and rounding cannot change the expected rank.
    const Dense a = dense_with_spectrum(rng, 6, 5, {1.0, 1e-1, 1e-2, 1e-3, 1e-5});
    const Dense b = random_dense(rng, 6, 1);
    struct Cut {
        float rcond;
        int rank;
    };
    // A value counts when it exceeds rcond * s[0]: with 0.05 these are 1 and 0.1, with 5e-4 four
    // values. With 2.0 not even s[0] itself passes, which gives rank 0. Zero keeps all five, and
    // -1 selects the default.
    for (const Cut cut : {Cut{2.0f, 0}, Cut{0.5f, 1}, Cut{0.05f, 2}, Cut{5e-3f, 3}, Cut{5e-4f, 4}, Cut{1e-6f, 5},
                          Cut{-1.0f, 5}, Cut{0.0f, 5}}) {
        SCOPED_TRACE("rcond " + std::to_string(cut.rcond));
        Dense x(5, 1);
        float s[5];
        EXPECT_EQ(csvd::lstsq(a.view(), b.view(), x.view(), {s, 5}, cut.rcond), cut.rank);
        if (cut.rcond > 0 && cut.rcond < 1) {  // zgelsd replaces other values by its eps
            int lapack_rank = -1;
            lapack_least_squares(to_double(a), 6, 5, to_double(b), 1, cut.rcond, &lapack_rank);
            EXPECT_EQ(lapack_rank, cut.rank);
        }
        if (cut.rank == 0) {
            // With no singular value kept, the minimum-norm solution is the zero vector, not
            // whatever x held before.
            for (const Complex &z : x.x) EXPECT_EQ(z, Complex(0.0f, 0.0f));
        }
    }
}

TEST(CppInterfaceLstsq, ZeroMatrixHasRankZeroAndZeroSolution)
{
    // No entry is set, so A is zero. The cut relative to s[0] is then 0 as well, and counting
    // values at or above it would give 2; the expected rank is 0, with x set to zero and no
    // division by a zero singular value.
    const Dense a(4, 2);
    Rng rng(3);
    const Dense b = random_dense(rng, 4, 2);
    Dense x(2, 2);
    float s[2];
    EXPECT_EQ(csvd::lstsq(a.view(), b.view(), x.view(), {s, 2}), 0);
    EXPECT_EQ(s[0], 0.0f);
    EXPECT_EQ(s[1], 0.0f);
    for (const Complex &z : x.x) EXPECT_EQ(z, Complex(0.0f, 0.0f));
}

// More right-hand sides than extra columns: each group of 8 - n is an independent call, so
// the one call equals, to the bit, one call per group; s equals svd's with V wanted.
TEST(CppInterfaceLstsq, GroupsOfRightHandSidesAreIndependentCalls)
{
    constexpr int m = 9, n = 5, r = 5;  // groups of 3: columns 0..2 and 3..4
    Rng rng(17);
    const Dense a = random_dense(rng, m, n), b = random_dense(rng, m, r);
    Dense x(n, r);
    float s[n], residuals[r];
    // All five right-hand sides in one call. A has full rank and more rows than columns, so the
    // residuals are written and can be compared too.
    const int rank = csvd::lstsq(a.view(), b.view(), x.view(), {s, n}, -1.0f, {residuals, r});
    EXPECT_EQ(rank, n);

    // Each pair is the first column and the size of a group. The second group is smaller than 8 -
    // n = 3, so the test covers a partly filled last group.
    for (const auto &[first, count] : {std::pair{0, 3}, std::pair{3, 2}}) {
        Dense b_group(m, count), x_group(n, count);
        for (int j = 0; j < count; ++j)
            for (int i = 0; i < m; ++i) b_group(i, j) = b(i, first + j);
        float s_group[n], residuals_group[3];
        csvd::lstsq(a.view(), b_group.view(), x_group.view(), {s_group, n}, -1.0f, {residuals_group, count});
        for (int j = 0; j < count; ++j) {
            for (int i = 0; i < n; ++i) EXPECT_TRUE(same_bits(x(i, first + j), x_group(i, j))) << i << "," << first + j;
            EXPECT_TRUE(::same_bits(residuals[first + j], residuals_group[j]));
        }
        // s must not depend on which group it was taken from: it matches the one large call for
        // the full and for the short group.
        for (int i = 0; i < n; ++i) EXPECT_TRUE(::same_bits(s[i], s_group[i]));
    }

    float s_svd[n];
    Dense v(n, n);
    csvd::svd(a.view(), {s_svd, n}, {}, v.view(), Vectors::thin);
    for (int i = 0; i < n; ++i) EXPECT_TRUE(::same_bits(s[i], s_svd[i])) << "s " << i;
}

// ---------------------------------------------------------------------------------------
// Least squares near the ends of float's range: A and B of the table above scaled by powers
// of two, so that B lies near 1e38 or 1e-38 or in the subnormal range, or A is tiny or huge.
// The solution is held to zgelsd in double on the same float data, with the bound of
// AgreesWithLapackInDouble plus half the subnormal spacing per element of x (the best a float
// can hold of a solution below 2^-126).

struct RangeShape {
    int m, n, r;
    std::vector<double> sigma;
};
void PrintTo(const RangeShape &c, std::ostream *os) { *os << c.m << "x" << c.n << "_r" << c.r; }

const RangeShape kRangeShapes[] = {
    {6, 3, 2, {1.0, 0.6, 0.2}},                        // extra columns, one group
    {9, 6, 5, {1.0, 0.8, 0.6, 0.4, 0.2, 0.1}},         // extra columns, three groups
    {12, 8, 2, {1.0, 0.8, 0.6, 0.5, 0.4, 0.3, 0.2, 0.1}},  // through U
    {8, 8, 1, {1.0, 0.8, 0.6, 0.5, 0.4, 0.3, 0.2, 0.1}},
    {3, 7, 2, {1.0, 0.5, 0.25}},                       // wide
};

// A pair of binary exponents for A and B. Using powers of two moves the data through float's range
// without changing its digits, as long as the result is not subnormal.
struct RangeScale {
    const char *name;
    // The largest real or imaginary part of A lies in [2^(a_exponent-1), 2^a_exponent), that of B
    // in [2^(b_exponent-1), 2^b_exponent).
    int a_exponent, b_exponent;
};
void PrintTo(const RangeScale &c, std::ostream *os) { *os << c.name; }

// An exponent of 128 puts the largest part between 2^127 and 2^128, the top of float's range, and
// -135 puts all of B below 2^-126, among the subnormals. Opposite exponents, such as -120 with 0,
// make x itself huge or tiny.
const RangeScale kRangeScales[] = {
    {"b_near_3e38", 0, 128},          {"b_near_1e_minus_38", 0, -125}, {"b_subnormal", 0, -135},
    {"a_tiny_x_huge", -120, 0},       {"a_huge_x_tiny", 120, 0},       {"a_and_b_huge", 120, 128},
    {"a_and_b_tiny", -120, -120},     {"a_tiny_b_subnormal", -100, -135},
    {"a_huge_b_near_3e38_x_unit", 126, 128},
    {"a_near_3e38_s_beyond_float", 128, 0},  // s[0] infinite, x near 2^-128 representable
    {"a_and_b_near_1e_minus_38", -126, -126},
};

// Exponent e with 2^(e-1) <= the largest real or imaginary part < 2^e.
int largest_exponent(const std::vector<Cd> &x)
{
    // Looks at real and imaginary parts separately, since those are what must fit in a float.
    // frexp returns a fraction in [0.5, 1): for 3 it is 0.75 * 2^2, so e = 2 and 2 <= 3 < 4. An
    // all-zero x gives 0.
    double largest = 0;
    for (const Cd &z : x) largest = std::max({largest, std::fabs(z.real()), std::fabs(z.imag())});
    int e = 0;
    std::frexp(largest, &e);
    return e;
}

// x * 2^shift rounded to float.
std::vector<Complex> rounded_scaled(const std::vector<Cd> &x, int shift)
{
    // ldexp is applied in double, where these shifts are exact, so the conversion to float is the
    // single rounding, also when the result is subnormal.
    std::vector<Complex> out;
    for (const Cd &z : x)
        out.emplace_back(static_cast<float>(std::ldexp(z.real(), shift)), static_cast<float>(std::ldexp(z.imag(), shift)));
    return out;
}

class LstsqRangeTest : public ::testing::TestWithParam<std::tuple<RangeShape, RangeScale>> {};

TEST_P(LstsqRangeTest, AgreesWithLapackInDouble)
{
    // The problem is built at ordinary size first and scaled as a last step, so every scale of one
    // shape starts from the same matrix and right-hand sides.
    const auto &[c, scale] = GetParam();
    const int k = std::min(c.m, c.n);
    Rng rng(static_cast<unsigned>(7 * c.m + c.n));
    const Dense a1 = dense_with_spectrum(rng, c.m, c.n, c.sigma);
    const Dense x0 = random_dense(rng, c.n, c.r), noise = random_dense(rng, c.m, c.r);
    std::vector<Cd> b1(static_cast<std::size_t>(c.m * c.r));
    // Noise is added only to tall systems, where B can have a part outside the range of A. For
    // square and wide ones of full rank any B is in the range and the residual is zero anyway.
    const double noise_size = c.m > c.n ? 0.1 : 0.0;
    for (int j = 0; j < c.r; ++j)
        for (int i = 0; i < c.m; ++i) {
            Cd &sum = b1[static_cast<std::size_t>(j * c.m + i)];
            sum = noise_size * Cd(noise(i, j));
            for (int q = 0; q < c.n; ++q) sum += Cd(a1(i, q)) * Cd(x0(q, j));
        }
    Dense a(c.m, c.n), b(c.m, c.r);
    // The shift is the wanted exponent minus the present one. If the largest part is 0.3, its
    // exponent is -1, and a target of 128 gives a shift of 129: 0.3 * 2^129 = 0.6 * 2^128, inside
    // the wanted interval.
    a.x = rounded_scaled(to_double(a1), scale.a_exponent - largest_exponent(to_double(a1)));
    b.x = rounded_scaled(b1, scale.b_exponent - largest_exponent(b1));

    Dense x(c.n, c.r);
    std::vector<float> s(static_cast<std::size_t>(k));
    std::vector<float> residuals(static_cast<std::size_t>(c.r), kSentinelValue);
    const int rank = csvd::lstsq(a.view(), b.view(), x.view(), {s.data(), k}, -1.0f, {residuals.data(), c.r});
    // An assertion, because the condition number below divides by the last of all k singular
    // values and the bound has meaning only if all of them were kept.
    ASSERT_EQ(rank, k);

    int lapack_rank = -1;
    const std::vector<Cd> xd =
        lapack_least_squares(to_double(a), c.m, c.n, to_double(b), c.r, kEps * std::max(c.m, c.n), &lapack_rank);
    ASSERT_EQ(lapack_rank, k);
    const std::vector<double> sd = lapack_singular_values(to_double(a), c.m, c.n);
    const double kappa = sd[0] / sd[static_cast<std::size_t>(k - 1)];

    std::vector<double> r_ref(static_cast<std::size_t>(c.r));
    double r_norm2 = 0, b_norm2 = 0;
    for (int j = 0; j < c.r; ++j) {
        for (int i = 0; i < c.m; ++i) {
            Cd res = -Cd(b(i, j));
            for (int q = 0; q < c.n; ++q) res += Cd(a(i, q)) * xd[static_cast<std::size_t>(j * c.n + q)];
            // Formed in double: with B near 3e38 the squares reach about 1e77, far beyond float
            // but well within double.
            r_ref[static_cast<std::size_t>(j)] += std::norm(res);
            b_norm2 += std::norm(Cd(b(i, j)));
        }
        r_norm2 += r_ref[static_cast<std::size_t>(j)];
    }
    std::vector<Cd> diff(xd.size());
    // Checked ahead of the error ratio, so that an overflow inside lstsq is reported as such, with
    // the offending x, rather than as an infinite or NaN ratio.
    bool finite = true;
    for (std::size_t i = 0; i < xd.size(); ++i) {
        finite = finite && std::isfinite(x.x[i].real()) && std::isfinite(x.x[i].imag());
        diff[i] = Cd(x.x[i]) - xd[i];
    }
    ASSERT_TRUE(finite) << "x(0, 0) = " << x.x[0].real() << " + " << x.x[0].imag() << "i";
    const double rho = std::sqrt(r_norm2) / (sd[0] * frobenius(xd));
    // The smallest positive float is 2^-149, so rounding to the nearest float in the subnormal
    // range errs by up to 2^-150. This term matters when x is tiny; for ordinary sizes it vanishes
    // beside the relative part of the bound.
    const double half_subnormal_spacing = std::ldexp(1.0, -150);
    const double bound = frobenius(xd) * kEps * std::max(c.m, c.n) * kappa * (1 + kappa * rho) +
                         std::sqrt(static_cast<double>(xd.size())) * half_subnormal_spacing;
    const double ratio = frobenius(diff) / bound;
    EXPECT_LT(ratio, 8) << "kappa " << kappa << ", rho " << rho << ", |x| " << frobenius(xd);
    RecordProperty("forward_error_ratio", std::to_string(ratio));

    // A singular value beyond float's range is infinite; within 8 eps of its end it may be either.
    const double largest = std::numeric_limits<float>::max(), s_tolerance = 8 * kEps * std::min(sd[0], largest);
    for (int i = 0; i < k; ++i) {
        const float got = s[static_cast<std::size_t>(i)];
        const double want = sd[static_cast<std::size_t>(i)];
        // An infinite result is accepted only if the true value is beyond the largest float or
        // within the tolerance of it; a finite one must be close as usual.
        if (std::isinf(got)) EXPECT_GE(want, largest - s_tolerance) << "s " << i << " infinite";
        else EXPECT_LE(std::fabs(got - want), s_tolerance) << "s " << i << " = " << got << ", want " << want;
    }
    // The routine's results are exact under scaling by powers of 4, so a scaled A gives svd's s.
    std::vector<float> s_svd(static_cast<std::size_t>(k));
    // The solver may scale A internally, so its s has to be scaled back. Bitwise equality with svd
    // on the unscaled A shows that this round trip loses nothing, at the ends of the range
    // included.
    csvd::svd(a.view(), {s_svd.data(), k}, {}, {}, Vectors::none);
    for (int i = 0; i < k; ++i)
        EXPECT_TRUE(::same_bits(s[static_cast<std::size_t>(i)], s_svd[static_cast<std::size_t>(i)]))
            << "s " << i << " = " << s[static_cast<std::size_t>(i)] << ", svd's " << s_svd[static_cast<std::size_t>(i)];

    // A residual beyond float's range is infinite; one below it rounds toward zero.
    for (int j = 0; j < c.r; ++j) {
        const float got = residuals[static_cast<std::size_t>(j)];
        const double want = r_ref[static_cast<std::size_t>(j)];
        // The rank is known to be k here, so the shape alone decides whether residuals are
        // written.
        if (c.m <= c.n) {
            EXPECT_TRUE(::same_bits(got, kSentinelValue)) << "residual " << j << " written";
        } else if (want > std::numeric_limits<float>::max()) {
            EXPECT_TRUE(std::isinf(got)) << "residual " << j << " = " << got << ", want " << want;
        } else {
            // The floor of one smallest subnormal covers the other end. With B near 2^-120 the
            // squares are near 2^-240, and the nearest float is 0, for which a purely relative
            // tolerance would be too strict.
            const double tolerance = std::max(8 * kEps * c.m * b_norm2, double(std::numeric_limits<float>::denorm_min()));
            EXPECT_LE(std::fabs(got - want), tolerance) << "residual " << j << " = " << got << ", want " << want;
        }
    }
}

// Five shapes and eleven scales give 55 tests, named after both, for example 6x3_r... without the
// r: 6x3_b_subnormal.
INSTANTIATE_TEST_SUITE_P(CppInterface, LstsqRangeTest,
                         ::testing::Combine(::testing::ValuesIn(kRangeShapes), ::testing::ValuesIn(kRangeScales)),
                         [](const auto &info) {
                             const RangeShape &c = std::get<0>(info.param);
                             return std::to_string(c.m) + "x" + std::to_string(c.n) + "_" +
                                    std::get<1>(info.param).name;
                         });

// Two columns of the 3x3 identity and b = (3e38, 3e38, 0): the solution is b's first two
// entries and the residual 0. Near float's largest, the routine's sums with an unscaled b
// overflow (x came back NaN).
TEST(CppInterfaceLstsq, RightHandSideNearTheLargestFloatGivesItsSolution)
{
    Dense a(3, 2), b(3, 1), x(2, 1);
    a(0, 0) = a(1, 1) = Complex(1.0f, 0.0f);
    b(0, 0) = b(1, 0) = Complex(3e38f, 0.0f);
    float s[2], residual = kSentinelValue;
    EXPECT_EQ(csvd::lstsq(a.view(), b.view(), x.view(), {s, 2}, -1.0f, {&residual, 1}), 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_FLOAT_EQ(x(i, 0).real(), 3e38f) << i;
        EXPECT_EQ(x(i, 0).imag(), 0.0f) << i;
    }
    EXPECT_EQ(residual, 0.0f);
}

// ---------------------------------------------------------------------------------------
// pinv, matrix_rank and cond against LAPACK in double on the same float matrix, and the
// four conditions that define the pseudo-inverse x (A x A = A, x A x = x, A x and x A
// Hermitian), in units of eps * max(m, n) * kappa (kappa of the singular values kept): each
// below 1, where 0.3 is the largest seen.

// x * y in double, x rows by inner and y inner by cols, column-major.
std::vector<Cd> product(const std::vector<Cd> &x, int rows, int inner, const std::vector<Cd> &y, int cols)
{
    // The output starts at zero and is accumulated over q; y has inner rows, so its element (q, j)
    // lies at j * inner + q. The caller must pass vectors whose sizes match the dimensions given.
    std::vector<Cd> out(static_cast<std::size_t>(rows * cols));
    for (int j = 0; j < cols; ++j)
        for (int q = 0; q < inner; ++q)
            for (int i = 0; i < rows; ++i)
                out[static_cast<std::size_t>(j * rows + i)] +=
                    x[static_cast<std::size_t>(q * rows + i)] * y[static_cast<std::size_t>(j * inner + q)];
    return out;
}

std::vector<Cd> difference(const std::vector<Cd> &x, const std::vector<Cd> &y)
{
    std::vector<Cd> out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = x[i] - y[i];
    return out;
}

// x - x^H for a square x of size n.
std::vector<Cd> skew_part(const std::vector<Cd> &x, int n)
{
    // This is zero exactly when x is Hermitian, so its norm measures how far x is from that. The
    // diagonal contributes twice the imaginary part of each entry.
    std::vector<Cd> out(x.size());
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i)
            out[static_cast<std::size_t>(j * n + i)] =
                x[static_cast<std::size_t>(j * n + i)] - std::conj(x[static_cast<std::size_t>(i * n + j)]);
    return out;
}

// pinv in double: zgelsd's minimum-norm solution for B = I (m by m), rank cut at rcond * s[0].
std::vector<Cd> lapack_pinv(const Dense &a, double rcond, int *rank)
{
    // The minimum-norm solution for the unit vector e_j is column j of the pseudo-inverse, so
    // solving for the whole identity gives an n by m matrix in column-major order, the layout of
    // the x it is compared with.
    std::vector<Cd> identity(static_cast<std::size_t>(a.rows * a.rows));
    for (int i = 0; i < a.rows; ++i) identity[static_cast<std::size_t>(i * a.rows + i)] = 1.0;
    return lapack_least_squares(to_double(a), a.rows, a.cols, identity, a.rows, rcond, rank);
}

// A factor relative to s[0]. lapack_pinv takes it as it is, while the rank test multiplies it by
// sd[0] because matrix_rank's tol is absolute.
double default_cut(int m, int n) { return kEps * std::max(m, n); }

// The k = min(m, n) singular values of A in double.
std::vector<double> reference_values(const Dense &a)
{
    std::vector<double> sd = lapack_singular_values(to_double(a), a.rows, a.cols);
    // Makes sure that exactly k values remain, so that back() is the smallest singular value of A
    // and counting runs over no others.
    sd.resize(static_cast<std::size_t>(std::min(a.rows, a.cols)));
    return sd;
}

struct SpectrumCase {
    const char *name;
    int m, n;
    std::vector<double> sigma;
    // The two users read this differently: pinv compares singular values with cut * s[0],
    // matrix_rank with cut itself.
    float cut;  // rcond of pinv, tol of matrix_rank; < 0: the default
    int rank;   // expected
};
void PrintTo(const SpectrumCase &c, std::ostream *os) { *os << c.name; }

Dense spectrum_matrix(const SpectrumCase &c)
{
    Rng rng(static_cast<unsigned>(97 * c.m + c.n));
    return dense_with_spectrum(rng, c.m, c.n, c.sigma);
}

// In rcond_relative_to_s0_6x3 the cut is 0.3 * 4 = 1.2, which drops 0.8 and leaves rank 2; taken
// as an absolute limit, 0.3 would keep all three values. The wide cases and the single row go
// through the conjugate transpose.
const SpectrumCase kPinvCases[] = {
    {"well_conditioned_5x3", 5, 3, {1.0, 0.7, 0.4}, -1, 3},
    {"square_8x8", 8, 8, {1.0, 0.9, 0.7, 0.5, 0.4, 0.3, 0.2, 0.1}, -1, 8},
    {"ill_conditioned_6x4", 6, 4, {1.0, 1e-1, 1e-2, 1e-3}, -1, 4},
    {"exactly_rank_two_8x5", 8, 5, {2.0, 0.5, 0.0, 0.0, 0.0}, -1, 2},
    {"cut_by_rcond_7x4", 7, 4, {1.0, 0.5, 1e-9, 1e-9}, 1e-4f, 2},
    {"rcond_relative_to_s0_6x3", 6, 3, {4.0, 2.0, 0.8}, 0.3f, 2},
    {"tall_40x8", 40, 8, {1.0, 0.8, 0.6, 0.5, 0.4, 0.3, 0.2, 0.1}, -1, 8},
    {"wide_3x6", 3, 6, {1.0, 0.5, 0.25}, -1, 3},
    {"wide_rank_two_4x7", 4, 7, {1.0, 0.3, 0.0, 0.0}, -1, 2},
    {"wide_2x11", 2, 11, {1.0, 0.1}, -1, 2},
    {"one_by_one", 1, 1, {0.5}, -1, 1},
    {"column_8x1", 8, 1, {2.0}, -1, 1},
    {"row_1x8", 1, 8, {3.0}, -1, 1},
    {"zero_4x3", 4, 3, {0.0, 0.0, 0.0}, -1, 0},
};

class PinvTest : public ::testing::TestWithParam<SpectrumCase> {};

TEST_P(PinvTest, AgreesWithLapackAndMeetsThePseudoInverseConditions)
{
    const SpectrumCase &c = GetParam();
    const Dense a = spectrum_matrix(c);
    // The pseudo-inverse of an m by n matrix is n by m.
    Dense x(c.n, c.m);
    const int rank = csvd::pinv(a.view(), x.view(), c.cut);
    EXPECT_EQ(rank, c.rank);

    int lapack_rank = -1;
    const std::vector<Cd> xd = lapack_pinv(a, c.cut < 0 ? default_cut(c.m, c.n) : c.cut, &lapack_rank);
    EXPECT_EQ(lapack_rank, c.rank);
    const std::vector<Cd> xf = to_double(x), ad = to_double(a);
    // With rank 0 there is no last kept singular value and no condition number, so the ratios
    // below cannot be formed. The result must be positive zero in every element, and the test ends
    // there.
    if (c.rank == 0) {
        for (const Complex &z : x.x) EXPECT_TRUE(same_bits(z, Complex(0.0f, 0.0f)));
        return;
    }
    const std::vector<double> sd = reference_values(a);
    // The common unit of the five ratios. It uses the last value kept, at index rank - 1, so
    // dropped values do not loosen the limits.
    const double unit = kEps * std::max(c.m, c.n) * sd[0] / sd[static_cast<std::size_t>(c.rank - 1)];
    const double forward = frobenius(difference(xf, xd)) / (frobenius(xd) * unit);
    // A X is m by m and X A is n by n. Each serves twice: in one of the two product conditions and
    // in its own symmetry condition.
    const std::vector<Cd> ax = product(ad, c.m, c.n, xf, c.m), xa = product(xf, c.n, c.m, ad, c.n);
    // A X A = A but for the singular values cut, whose part of A has the norm `cut_part`.
    double cut_part = 0;
    for (std::size_t i = static_cast<std::size_t>(c.rank); i < sd.size(); ++i) cut_part += sd[i] * sd[i];
    cut_part = std::sqrt(cut_part);
    // When values are cut, A X A is A without their part, so the difference from A has at least
    // about that norm even for a perfect X. For the 6x3 case above this is 0.8, which is taken off
    // before the rest is measured as an error.
    const double axa =
        (frobenius(difference(product(ax, c.m, c.m, ad, c.n), ad)) - cut_part) / (frobenius(ad) * unit);
    const double xax = frobenius(difference(product(xa, c.n, c.n, xf, c.m), xf)) / (frobenius(xf) * unit);
    // Not divided by a norm of A X: this product is an orthogonal projector, whose Frobenius norm
    // is the square root of the rank and so does not depend on the scale of A.
    const double ax_hermitian = frobenius(skew_part(ax, c.m)) / unit;
    const double xa_hermitian = frobenius(skew_part(xa, c.n)) / unit;
    EXPECT_LT(forward, 1);
    EXPECT_LT(axa, 1);
    EXPECT_LT(xax, 1);
    EXPECT_LT(ax_hermitian, 1);
    EXPECT_LT(xa_hermitian, 1);
    RecordProperty("ratios", std::to_string(forward) + " " + std::to_string(axa) + " " + std::to_string(xax) + " " +
                                 std::to_string(ax_hermitian) + " " + std::to_string(xa_hermitian));
}

INSTANTIATE_TEST_SUITE_P(CppInterface, PinvTest, ::testing::ValuesIn(kPinvCases),
                         [](const auto &info) { return std::string(info.param.name); });

// In absolute_tol_6x5 the limit 0.75 keeps 4, 2 and 1, so the rank is 3. Read as a relative limit
// it would be 0.75 * 4 = 3 and the rank 1, so the case tells the two meanings apart.
const SpectrumCase kRankCases[] = {
    {"full_5x3", 5, 3, {1.0, 0.5, 0.1}, -1, 3},
    {"exactly_rank_two_8x5", 8, 5, {2.0, 0.5, 0.0, 0.0, 0.0}, -1, 2},
    {"wide_rank_one_3x7", 3, 7, {1.0, 0.0, 0.0}, -1, 1},
    {"small_but_above_the_default_8x8", 8, 8, {1.0, 0.9, 0.7, 0.5, 0.4, 0.3, 0.2, 1e-5}, -1, 8},
    {"tall_rank_six_30x8", 30, 8, {1.0, 0.8, 0.5, 0.3, 0.1, 0.05, 0.0, 0.0}, -1, 6},
    {"absolute_tol_6x5", 6, 5, {4.0, 2.0, 1.0, 0.5, 0.25}, 0.75f, 3},
    {"absolute_tol_wide_3x5", 3, 5, {4.0, 2.0, 1.0}, 1.5f, 2},
    {"tol_above_every_value_4x4", 4, 4, {1.0, 0.5, 0.2, 0.1}, 2.0f, 0},
    {"zero_4x4", 4, 4, {0.0, 0.0, 0.0, 0.0}, -1, 0},
};

class MatrixRankTest : public ::testing::TestWithParam<SpectrumCase> {};

TEST_P(MatrixRankTest, CountsAsNumpysRuleOnLapacksValues)
{
    const SpectrumCase &c = GetParam();
    const Dense a = spectrum_matrix(c);
    const std::vector<double> sd = reference_values(a);
    const double tol = c.cut < 0 ? sd[0] * default_cut(c.m, c.n) : c.cut;
    // Checks the table against LAPACK's values first. If this fails, the expected rank or the
    // generated matrix is at fault, not matrix_rank.
    EXPECT_EQ(std::count_if(sd.begin(), sd.end(), [tol](double x) { return x > tol; }), c.rank) << "LAPACK's count";
    EXPECT_EQ(csvd::matrix_rank(a.view(), c.cut), c.rank);
}

INSTANTIATE_TEST_SUITE_P(CppInterface, MatrixRankTest, ::testing::ValuesIn(kRankCases),
                         [](const auto &info) { return std::string(info.param.name); });

struct CondCase {
    const char *name;
    int m, n;
    std::vector<double> sigma;
};
void PrintTo(const CondCase &c, std::ostream *os) { *os << c.name; }

const CondCase kCondCases[] = {
    {"tall_5x3", 5, 3, {1.0, 0.5, 0.1}},
    {"square_graded_8x8", 8, 8, {1.0, 0.5, 0.2, 0.1, 0.05, 1e-2, 5e-3, 1e-3}},
    {"wide_3x6", 3, 6, {1.0, 0.2, 0.05}},
    {"tall_40x8", 40, 8, {1.0, 0.8, 0.6, 0.5, 0.4, 0.3, 0.2, 0.1}},
    {"ill_conditioned_6x2", 6, 2, {1.0, 1e-4}},
    {"one_by_one", 1, 1, {0.25}},
};

class CondTest : public ::testing::TestWithParam<CondCase> {};

// Each singular value carries an error of a few eps * s[0], so the quotient's relative error
// is a few eps * kappa: below eps * max(m, n) * kappa.
TEST_P(CondTest, AgreesWithLapackInDouble)
{
    const CondCase &c = GetParam();
    Rng rng(static_cast<unsigned>(89 * c.m + c.n));
    const Dense a = dense_with_spectrum(rng, c.m, c.n, c.sigma);
    const std::vector<double> sd = reference_values(a);
    // reference_values holds exactly min(m, n) values, largest first, so the ends of the vector
    // are the two needed for the condition number.
    const double kappa = sd.front() / sd.back();
    const double unit = kEps * std::max(c.m, c.n) * kappa;
    EXPECT_LT(std::fabs(csvd::cond(a.view()) - kappa) / (kappa * unit), 1);
    EXPECT_LT(std::fabs(csvd::cond(a.view(), 2) - kappa) / (kappa * unit), 1);
    // With p = -2 the result is the reciprocal, smallest over largest. Its relative error has the
    // same bound, so the absolute one is scaled by 1 / kappa instead of kappa.
    EXPECT_LT(std::fabs(csvd::cond(a.view(), -2) - 1 / kappa) / (unit / kappa), 1);
}

INSTANTIATE_TEST_SUITE_P(CppInterface, CondTest, ::testing::ValuesIn(kCondCases),
                         [](const auto &info) { return std::string(info.param.name); });

// numpy's special values: a NaN quotient is +inf unless A holds a NaN, a zero singular
// value gives +inf (p = 2) and 0 (p = -2).
TEST(CppInterfaceCond, SpecialValuesAsNumpy)
{
    const float inf = std::numeric_limits<float>::infinity();
    // Both quotients are 0 / 0 here, a NaN, yet the matrix holds no NaN itself, so the answer is
    // infinity for either sign of p.
    Dense zero(4, 3);
    EXPECT_EQ(csvd::cond(zero.view()), inf);
    EXPECT_EQ(csvd::cond(zero.view(), -2), inf);
    // diag(1, 0): largest over smallest is 1 / 0, infinite, and smallest over largest is 0 / 1.
    Dense singular(2, 2);
    singular(0, 0) = 1.0f;
    EXPECT_EQ(csvd::cond(singular.view()), inf);
    EXPECT_EQ(csvd::cond(singular.view(), -2), 0.0f);
    Rng rng(41);
    for (const ShapeCase shape : {ShapeCase{5, 3}, ShapeCase{3, 5}}) {
        Dense a = random_dense(rng, shape.m, shape.n);
        // An infinite entry makes the singular values NaN, but again A holds no NaN, so cond must
        // look at the entries and not just at the quotient. Replacing the same entry by a NaN
        // turns the answer into NaN.
        a(1, 2) = Complex(std::numeric_limits<float>::infinity(), 0.0f);
        EXPECT_EQ(csvd::cond(a.view()), inf);
        EXPECT_EQ(csvd::cond(a.view(), -2), inf);
        a(1, 2) = Complex(0.0f, kNaN);
        EXPECT_TRUE(std::isnan(csvd::cond(a.view())));
        EXPECT_TRUE(std::isnan(csvd::cond(a.view(), -2)));
    }
}

TEST(CppInterface, NonFiniteInputGivesNaNPseudoInverseAndRankZero)
{
    for (const float bad : {kNaN, std::numeric_limits<float>::infinity()}) {
        for (const ShapeCase shape : {ShapeCase{5, 3}, ShapeCase{3, 5}}) {
            Rng rng(43);
            Dense a = random_dense(rng, shape.m, shape.n);
            // Position (2, 1) exists in both shapes. The NaN or infinity is in the real part here
            // and the imaginary part is an ordinary 1, the reverse of the least-squares test
            // above.
            a(2, 1) = Complex(bad, 1.0f);
            Dense x(shape.n, shape.m);
            EXPECT_EQ(csvd::pinv(a.view(), x.view()), 0);
            for (const Complex &z : x.x) EXPECT_TRUE(std::isnan(z.real()) && std::isnan(z.imag()));
            EXPECT_EQ(csvd::matrix_rank(a.view()), 0);
            // An explicit tolerance of 0 must not change the answer: a NaN is not greater than 0,
            // so no value counts.
            EXPECT_EQ(csvd::matrix_rank(a.view(), 0.0f), 0);
        }
    }
}

// A near the largest float: s[0] lies beyond float's range, and the three still give A's
// pseudo-inverse, rank and condition number (A is decomposed scaled by a power of 4).
TEST(CppInterface, PseudoInverseRankAndCondOfAMatrixNearTheLargestFloat)
{
    for (const ShapeCase shape : {ShapeCase{8, 8}, ShapeCase{3, 7}, ShapeCase{20, 5}}) {
        const auto [m, n] = shape;
        Rng rng(static_cast<unsigned>(53 * m + n));
        Dense a = random_dense(rng, m, n);
        // Multiplying by 2^127 is exact for elements of ordinary size, so this matrix has the
        // condition number it had before, and only its position in float's range is extreme.
        for (Complex &z : a.x) z = Complex(std::ldexp(z.real(), 127), std::ldexp(z.imag(), 127));
        const std::vector<double> sd = reference_values(a);
        // A precondition of the test, not of the library: if s[0] fitted in a float, the calls
        // below would no longer exercise the case the test is for.
        ASSERT_GT(sd[0], std::numeric_limits<float>::max()) << "the test needs s[0] beyond float's range";
        const int k = std::min(m, n);
        const double kappa = sd.front() / sd.back(), unit = kEps * std::max(m, n) * kappa;

        Dense x(n, m);
        EXPECT_EQ(csvd::pinv(a.view(), x.view()), k);
        int lapack_rank = -1;
        const std::vector<Cd> xd = lapack_pinv(a, default_cut(m, n), &lapack_rank);
        EXPECT_LT(frobenius(difference(to_double(x), xd)) / (frobenius(xd) * unit), 1);
        EXPECT_EQ(csvd::matrix_rank(a.view()), k);
        // The absolute tolerance is given in the units of the caller's A. Half the smallest
        // singular value must keep all k, which fails if the tolerance is compared with the values
        // of the scaled matrix without being scaled itself.
        EXPECT_EQ(csvd::matrix_rank(a.view(), static_cast<float>(sd.back() / 2)), k);
        EXPECT_LT(std::fabs(csvd::cond(a.view()) - kappa) / (kappa * unit), 1);
    }
}

// ---------------------------------------------------------------------------------------
// Views whose elements lie gigabytes apart: csvd.hpp forms i * row_stride + j * col_stride
// and the batch offsets in std::ptrdiff_t (in int they would wrap past 2^31). The views live
// in a sparse anonymous mapping of 64 GiB of address space, of which only the pages touched
// take memory.

class SparseMapping {
public:
    explicit SparseMapping(std::size_t elements) : bytes_(elements * sizeof(Complex))
    {
        // MAP_NORESERVE asks for address space without reserving swap for it. Anonymous pages read
        // as zero and take memory when first written, so a handful of matrices costs a few pages.
        void *p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        // A failed mapping is recorded as a null pointer rather than thrown, so that the test can
        // skip itself on a machine with limited address space.
        data_ = p == MAP_FAILED ? nullptr : static_cast<Complex *>(p);
    }
    ~SparseMapping()
    {
        if (data_ != nullptr) munmap(data_, bytes_);
    }
    // The destructor unmaps the range, so a copy would unmap it a second time.
    SparseMapping(const SparseMapping &) = delete;
    SparseMapping &operator=(const SparseMapping &) = delete;
    Complex *data() const { return data_; }

private:
    std::size_t bytes_;
    Complex *data_ = nullptr;
};

// Writes element by element through the target view, whose strides may be of any size or sign; the
// view must have at least the shape of the source.
void copy_into(const Dense &from, const MatrixView<Complex> &to)
{
    for (int i = 0; i < from.rows; ++i)
        for (int j = 0; j < from.cols; ++j) to(i, j) = from(i, j);
}

void expect_same_bits(const MatrixView<Complex> &got, const Dense &expected, const char *what)
{
    for (int i = 0; i < expected.rows; ++i)
        for (int j = 0; j < expected.cols; ++j)
            EXPECT_TRUE(same_bits(got(i, j), expected(i, j))) << what << " (" << i << ", " << j << ")";
}

TEST(CppInterface, ViewsWithStridesBeyondTwoToThe31)
{
    // The value does not fit in a 32-bit int, so already the offset of the second row or column
    // would be wrong if formed in int. Four such steps of 8-byte elements make up the 64 GiB.
    constexpr std::ptrdiff_t far = (std::ptrdiff_t{1} << 31) + 3;  // elements
    const SparseMapping mapping(static_cast<std::size_t>(4 * far + 4096));
    if (mapping.data() == nullptr) GTEST_SKIP() << "no 64 GiB of address space for a sparse mapping";
    Complex *base = mapping.data();
    const int m = 4, n = 3, k = 3, r = 2;
    Rng rng(59);
    const Dense a = random_dense(rng, m, n), b = random_dense(rng, m, r);

    // Rows of A, columns of B, U and x, and the matrices of a batch, each 2^31 + 3 elements
    // apart; x's rows run backwards.
    const MatrixView<Complex> a_far{base, m, n, far, 1}, b_far{base + 16, m, r, 1, far};
    // x_far starts at its last block and its rows step down by far, so its row 2 is at far + 48
    // and stays inside the mapping. This covers large negative offsets as well.
    const MatrixView<Complex> u_far{base + 32, m, k, 1, far}, x_far{base + 3 * far + 48, n, r, -far, 1};
    const MatrixView<Complex> pinv_far{base + 64, n, m, 1, far};
    copy_into(a, a_far);
    copy_into(b, b_far);

    float s[3], s_far[3];
    Dense u(m, k), v(n, k), v_far(n, k);
    csvd::svd(a.view(), {s, k}, u.view(), v.view(), Vectors::thin);
    csvd::svd(a_far, {s_far, k}, u_far, v_far.view(), Vectors::thin);
    for (int i = 0; i < k; ++i) EXPECT_TRUE(::same_bits(s_far[i], s[i])) << "s " << i;
    expect_same_bits(u_far, u, "svd's U");
    expect_same_bits(v_far.view(), v, "svd's V");

    Dense x(n, r);
    // Both calls run inside the comparison, one on the far and one on the compact operands; the
    // ranks are compared here and the solutions afterwards.
    EXPECT_EQ(csvd::lstsq(a_far, b_far, x_far, {s_far, k}), csvd::lstsq(a.view(), b.view(), x.view(), {s, k}));
    expect_same_bits(x_far, x, "lstsq's x");

    Dense p(n, m);
    EXPECT_EQ(csvd::pinv(a_far, pinv_far), csvd::pinv(a.view(), p.view()));
    expect_same_bits(pinv_far, p, "pinv");
    EXPECT_EQ(csvd::matrix_rank(a_far), csvd::matrix_rank(a.view()));
    EXPECT_TRUE(::same_bits(csvd::cond(a_far), csvd::cond(a.view())));

    // Three matrices 2^31 + 3 elements apart, each stored column-major, through svd_batch.
    const int count = 3;
    // The three matrices are drawn as one matrix of 9 columns; matrix q is its columns 3 * q to 3
    // * q + 2, which lie together in column-major storage and can later be viewed without copying.
    const Dense batch = random_dense(rng, m, n * count);
    const MatrixView<Complex> first_far{base + 128, m, n, 1, m};
    // Reaches matrix q by adding q * far to the data pointer, in ptrdiff_t because far is one.
    // This is the same step the batch stride describes to svd_batch.
    for (int q = 0; q < count; ++q)
        for (int i = 0; i < m; ++i)
            for (int j = 0; j < n; ++j) first_far.data[q * far + i + j * m] = batch(i, q * n + j);
    float s_batch[count * k];
    csvd::svd_batch(count, first_far, far, {s_batch, k}, k, {}, 0, {}, 0, Vectors::none);
    for (int q = 0; q < count; ++q) {
        csvd::svd(csvd::col_major(batch.x.data() + q * n * m, m, n), {s, k}, {}, {}, Vectors::none);
        for (int i = 0; i < k; ++i) EXPECT_TRUE(::same_bits(s_batch[q * k + i], s[i])) << "matrix " << q << ", s " << i;
    }
}

// ---------------------------------------------------------------------------------------
// Bad arguments: std::invalid_argument naming the limit, in every build, nothing written.

struct BadCall {
    const char *name;
    // The call is stored and not made when the table is built, so that the exception is raised
    // inside the test that expects it.
    std::function<void()> call;
    const char *message;  // expected part of what()
};

class BadArgumentTest : public ::testing::TestWithParam<BadCall> {};
void PrintTo(const BadCall &c, std::ostream *os) { *os << c.name; }

// Operands large enough for every call below; they must keep the sentinel.
struct Operands {
    // The largest operand below is the 12x12 output with 144 elements, and the largest s has 9.
    // The spare floats at the end of s serve as residuals in one case.
    std::vector<Complex> a = std::vector<Complex>(200, Complex(1.0f, 0.5f));
    std::vector<Complex> out = std::vector<Complex>(200, kSentinel);
    std::vector<float> s = std::vector<float>(16, kSentinelValue);
};
Operands &operands()
{
    // Created on first use and shared by all the cases, so it does not depend on the order in
    // which globals are initialised. A case that wrote to it would also make later cases in the
    // same process fail.
    static Operands o;
    return o;
}
MatrixView<const Complex> in(int rows, int cols) { return csvd::col_major(static_cast<const Complex *>(operands().a.data()), rows, cols); }
MatrixView<Complex> out(int rows, int cols) { return csvd::col_major(operands().out.data(), rows, cols); }
VectorView s_of(int size) { return {operands().s.data(), size}; }

// Each entry breaks one rule with the other arguments kept in order, and expects a part of the
// message that names the rule and mostly the values received. The part is specific enough that an
// exception for another reason does not pass.
const BadCall kBadCalls[] = {
    {"svd_min_side_over_8", [] { csvd::svd(in(9, 10), s_of(9), {}, {}, Vectors::none); },
     "csvd::svd: min(m, n) must be at most 8, got m = 9, n = 10"},
    {"svd_n_9_square", [] { csvd::svd(in(9, 9), s_of(9), out(9, 9), {}, Vectors::thin); }, "min(m, n) must be at most 8"},
    {"svd_zero_rows", [] { csvd::svd(in(0, 3), s_of(0), {}, {}, Vectors::none); },
     "csvd::svd: m and n must be at least 1, got m = 0, n = 3"},
    {"svd_s_too_short", [] { csvd::svd(in(5, 3), s_of(2), {}, {}, Vectors::none); },
     "csvd::svd: s.size must be min(m, n) = 3, got 2"},
    {"svd_s_null", [] { csvd::svd(in(5, 3), VectorView{nullptr, 3}, {}, {}, Vectors::none); }, "s.data must not be null"},
    {"svd_a_null", [] { csvd::svd(MatrixView<const Complex>{nullptr, 5, 3, 1, 5}, s_of(3), {}, {}, Vectors::none); },
     "a.data must not be null"},
    {"svd_full_tall_over_8", [] { csvd::svd(in(12, 3), s_of(3), out(12, 12), {}, Vectors::full); },
     "Vectors::full needs max(m, n) at most 8, got m = 12, n = 3"},
    {"svd_u_thin_shape", [] { csvd::svd(in(5, 3), s_of(3), out(5, 5), {}, Vectors::thin); },
     "u must be m x min(m, n) for Vectors::thin = 5 x 3, got 5 x 5"},
    {"svd_u_full_shape", [] { csvd::svd(in(5, 3), s_of(3), out(5, 3), {}, Vectors::full); },
     "u must be m x m for Vectors::full = 5 x 5, got 5 x 3"},
    {"svd_v_thin_shape_wide", [] { csvd::svd(in(3, 5), s_of(3), {}, out(5, 5), Vectors::thin); },
     "v must be n x min(m, n) for Vectors::thin = 5 x 3, got 5 x 5"},
    {"svd_v_full_shape", [] { csvd::svd(in(5, 3), s_of(3), {}, out(3, 2), Vectors::full); },
     "v must be n x n for Vectors::full = 3 x 3, got 3 x 2"},
    {"svd_u_null_with_shape", [] { csvd::svd(in(5, 3), s_of(3), MatrixView<Complex>{nullptr, 5, 3, 1, 5}, {}, Vectors::thin); },
     "u.data must not be null"},
    {"svd_vectors_out_of_range", [] { csvd::svd(in(5, 3), s_of(3), {}, {}, static_cast<Vectors>(7)); },
     "vectors must be Vectors::none, thin or full"},
    {"batch_negative_count", [] { csvd::svd_batch(-1, in(2, 2), 4, s_of(2), 2, {}, 0, {}, 0, Vectors::none); },
     "csvd::svd_batch: count must be non-negative, got -1"},
    {"batch_min_side_over_8", [] { csvd::svd_batch(1, in(9, 9), 81, s_of(9), 9, {}, 0, {}, 0, Vectors::none); },
     "csvd::svd_batch: min(m, n) must be at most 8"},
    {"batch_v_shape", [] { csvd::svd_batch(2, in(4, 3), 12, s_of(3), 3, {}, 0, out(3, 2), 6, Vectors::thin); },
     "csvd::svd_batch: v must be n x min(m, n)"},
    {"lstsq_min_side_over_8", [] { csvd::lstsq(in(9, 9), in(9, 1), out(9, 1), s_of(9)); },
     "csvd::lstsq: min(m, n) must be at most 8, got m = 9, n = 9"},
    {"lstsq_b_rows", [] { csvd::lstsq(in(6, 3), in(5, 1), out(3, 1), s_of(3)); },
     "csvd::lstsq: b must have m = 6 rows, got 5 x 1"},
    {"lstsq_x_shape", [] { csvd::lstsq(in(6, 3), in(6, 2), out(3, 1), s_of(3)); },
     "csvd::lstsq: x must be n x b.cols = 3 x 2, got 3 x 1"},
    {"lstsq_s_size", [] { csvd::lstsq(in(3, 6), in(3, 1), out(6, 1), s_of(6)); },
     "csvd::lstsq: s.size must be min(m, n) = 3, got 6"},
    {"lstsq_residuals_size", [] { csvd::lstsq(in(6, 3), in(6, 2), out(3, 2), s_of(3), -1.0f, {operands().s.data() + 8, 1}); },
     "csvd::lstsq: residuals.size must be b.cols = 2, got 1"},
    {"lstsq_rcond_nan", [] { csvd::lstsq(in(6, 3), in(6, 1), out(3, 1), s_of(3), kNaN); },
     "csvd::lstsq: rcond must not be NaN"},
    {"pinv_min_side_over_8", [] { csvd::pinv(in(9, 9), out(9, 9)); },
     "csvd::pinv: min(m, n) must be at most 8, got m = 9, n = 9"},
    {"pinv_x_shape", [] { csvd::pinv(in(6, 3), out(6, 3)); }, "csvd::pinv: x must be n x m = 3 x 6, got 6 x 3"},
    {"pinv_rcond_nan", [] { csvd::pinv(in(6, 3), out(3, 6), kNaN); }, "csvd::pinv: rcond must not be NaN"},
    {"pinv_a_null", [] { csvd::pinv(MatrixView<const Complex>{nullptr, 3, 2, 1, 3}, out(2, 3)); },
     "csvd::pinv: a.data must not be null"},
    {"matrix_rank_zero_cols", [] { csvd::matrix_rank(in(3, 0)); },
     "csvd::matrix_rank: m and n must be at least 1, got m = 3, n = 0"},
    {"matrix_rank_tol_nan", [] { csvd::matrix_rank(in(3, 3), kNaN); }, "csvd::matrix_rank: tol must not be NaN"},
    {"cond_p_1", [] { csvd::cond(in(3, 3), 1); }, "csvd::cond: p must be 2 or -2, got 1"},
    {"cond_min_side_over_8", [] { csvd::cond(in(10, 9)); }, "csvd::cond: min(m, n) must be at most 8"},
    {"row_major_short_ld", [] { csvd::row_major(operands().out.data(), 2, 4, 3); },
     "csvd::row_major: ld must be -1 (default) or at least cols = 4, got 3"},
    {"col_major_negative_rows", [] { csvd::col_major(operands().out.data(), -1, 4); },
     "csvd::col_major: rows and cols must be non-negative, got -1 x 4"},
};

TEST_P(BadArgumentTest, ThrowsInvalidArgumentNamingTheLimit)
{
    const BadCall &bad = GetParam();
    try {
        bad.call();
        // Reached only if the call returned, which means that the bad argument was accepted.
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument &e) {
        EXPECT_NE(std::string(e.what()).find(bad.message), std::string::npos) << e.what();
    }
    // The arguments must be checked before anything is written, so after the exception both
    // outputs still hold the sentinel throughout.
    for (const Complex &z : operands().out) ASSERT_TRUE(same_bits(z, kSentinel)) << "an output was written";
    for (float x : operands().s) ASSERT_TRUE(::same_bits(x, kSentinelValue)) << "s was written";
}

INSTANTIATE_TEST_SUITE_P(CppInterface, BadArgumentTest, ::testing::ValuesIn(kBadCalls),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(CppInterface, EmptyRightHandSidesAndNEightGiveTheRank)
{
    Rng rng(23);
    const Dense a = random_dense(rng, 10, 8);
    float s[8];
    // With no right-hand sides B and x have no elements, so null data is accepted for them and the
    // call reduces to the rank and the singular values. Having n = 8 at the same time leaves no
    // room for extra columns either.
    EXPECT_EQ(csvd::lstsq(a.view(), csvd::col_major(static_cast<const Complex *>(nullptr), 10, 0),
                          csvd::col_major(static_cast<Complex *>(nullptr), 8, 0), {s, 8}),
              8);
    float s_svd[8];
    Dense v(8, 8);
    csvd::svd(a.view(), {s_svd, 8}, {}, v.view(), Vectors::thin);
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(::same_bits(s[i], s_svd[i]));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// No heap in the single calls while max(m, n) <= 8, and one vector per svd_batch call:
// operator new counted around the calls (the sanitizers bring their own allocator, so their
// build leaves this out).
#ifdef CSVD_TEST_COUNTS_ALLOCATIONS
namespace {
// Plain counters without synchronisation, which suits calls that allocate on the thread that runs
// the test.
int allocations = 0;
std::size_t largest_allocation = 0;  // bytes
}
// Not inlined, nor the deletes: g++ would otherwise pair the malloc and free it sees inside
// with the new and delete expressions of the program and warn of a mismatch.
[[gnu::noinline]] void *operator new(std::size_t size)
{
    // This replaces the allocation function of the whole program, so the test's own vectors and
    // strings count too. Tests therefore build their data first and reset a counter directly
    // before the calls they measure.
    ++allocations;
    largest_allocation = std::max(largest_allocation, size);
    // malloc(0) may return a null pointer, while operator new must return a usable one, hence at
    // least one byte is requested.
    if (void *p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void *p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void *p, std::size_t) noexcept { std::free(p); }

namespace {
TEST(CppInterfaceAllocation, NoHeapWhileTheLongSideIsAtMost8)
{
    Rng rng(29);
    const Dense a = random_dense(rng, 8, 5), wide = random_dense(rng, 3, 8), b = random_dense(rng, 8, 3);
    const Dense batch = random_dense(rng, 8, 5 * 40);
    const Dense square = random_dense(rng, 8, 8);
    // All the storage, results included, is created before the counter is reset; a Dense built
    // after that would be counted as an allocation of the library.
    Dense u(8, 8), v(8, 8), x(5, 3), x_wide(8, 3), x_square(8, 3), x_pinv(5, 8), u_batch(8, 5 * 40);
    float s[8], s_batch[5 * 40];

    allocations = 0;
    // The 8x8 buffers of u and v are reused through views of the shape each call demands, as
    // creating a matching Dense per call would allocate.
    csvd::svd(a.view(), {s, 5}, csvd::col_major(u.x.data(), 8, 8), csvd::col_major(v.x.data(), 5, 5), Vectors::full);
    csvd::svd(wide.view(), {s, 3}, csvd::col_major(u.x.data(), 3, 3), csvd::col_major(v.x.data(), 8, 3), Vectors::thin);
    csvd::lstsq(a.view(), b.view(), x.view(), {s, 5});
    // Takes the first 3 rows of the 8x3 matrix b by passing a leading dimension of 8, larger than
    // the number of rows in the view.
    csvd::lstsq(wide.view(), csvd::col_major(b.x.data(), 3, 3, 8), x_wide.view(), {s, 3});
    csvd::lstsq(square.view(), b.view(), x_square.view(), {s, 8});  // n = 8: through U
    csvd::pinv(a.view(), x_pinv.view());
    csvd::pinv(wide.view(), csvd::col_major(u.x.data(), 8, 3));
    EXPECT_GT(csvd::matrix_rank(square.view()), 0);
    EXPECT_GT(csvd::cond(wide.view()), 0.0f);
    EXPECT_EQ(allocations, 0);

    // The batch's chunk storage is one vector, whatever the count.
    allocations = 0;
    csvd::svd_batch(40, csvd::col_major(batch.x.data(), 8, 5), 40, {s_batch, 5}, 5,
                    csvd::col_major(u_batch.x.data(), 8, 5), 40, {}, 0, Vectors::thin);
    EXPECT_EQ(allocations, 1);

    // The batch's workspace is bounded whatever the count: 16 * max(2048, rows) + 2048
    // elements (a chunk of A and U, and its V).
    struct BatchShape {
        int count, m, n;
    };
    // A long column, many small matrices, a mix of both and a wide shape. For 3 matrices of 5000x2
    // the bound is 16 * 5000 + 2048 = 82048 elements; for 1000 of 4x4 it is 16 * 2048 + 2048 =
    // 34816, independent of the count.
    for (const BatchShape shape : {BatchShape{3, 5000, 2}, BatchShape{1000, 4, 4}, BatchShape{100, 40, 8},
                                   BatchShape{2, 3, 300}}) {
        const auto [count, m, n] = shape;
        const int k = std::min(m, n);
        const Dense many = random_dense(rng, m * n, count);  // matrix q in column q, column-major
        Dense u_many(m * k, count);
        std::vector<float> s_many(static_cast<std::size_t>(count * k));
        // Reset after the inputs and outputs exist, since those are themselves larger than the
        // workspace in some cases.
        largest_allocation = 0;
        csvd::svd_batch(count, csvd::col_major(many.x.data(), m, n), m * n, {s_many.data(), k}, k,
                        csvd::col_major(u_many.x.data(), m, k), m * k, {}, 0, Vectors::thin);
        const std::size_t bound = (16 * std::max(2048, std::max(m, n)) + 2048) * sizeof(ComplexF);
        EXPECT_LE(largest_allocation, bound) << count << " matrices of " << m << " x " << n;
    }

    // The counter sees the storage of a long side beyond 8: one vector.
    const Dense tall = random_dense(rng, 9, 2);
    allocations = 0;
    csvd::svd(tall.view(), {s, 2}, {}, {}, Vectors::none);
    EXPECT_EQ(allocations, 1);
}
}  // namespace
#endif
