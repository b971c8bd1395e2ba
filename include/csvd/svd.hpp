// SPDX-License-Identifier: MIT
// csvd/svd.hpp - part of csvd.hpp (include that): svd and svd_batch, the copy of A into the
// routine's storage and of its results into the caller's views.
#ifndef CSVD_SVD_HPP
#define CSVD_SVD_HPP

#include <algorithm>
#include <cstddef>
#include <vector>

#include "../csvd.h"
#include "outputs.hpp"
#include "views.hpp"

namespace csvd {
namespace detail {

// How one decomposition maps onto a CSVD call: the routine sees `rows` by `cols` (A, or A^H
// when A is wide) and computes nu columns of its U and nv of its V.
struct Plan {
    std::ptrdiff_t m = 0, n = 0, k = 0;
    bool wide = false;
    int rows = 0, cols = 0, nu = 0, nv = 0;
    bool want_u = false, want_v = false;
};

inline void check_method(const char *function, Method method)
{
    if (method != Method::exact && method != Method::fast)
        fail(function, "method must be Method::exact or fast, got " + str(static_cast<std::ptrdiff_t>(method)));
}

// Checks every argument of svd (and of each matrix of svd_batch) and makes the plan.
inline Plan plan_svd(const char *function, const MatrixView<const Complex> &a, const VectorView &s,
                     const MatrixView<Complex> &u, const MatrixView<Complex> &v, Vectors vectors)
{
    if (vectors != Vectors::none && vectors != Vectors::thin && vectors != Vectors::full)
        fail(function, "vectors must be Vectors::none, thin or full, got " + str(static_cast<std::ptrdiff_t>(vectors)));
    Plan plan;
    plan.m = a.rows;
    plan.n = a.cols;
    check_sizes(function, plan.m, plan.n);
    check_data(function, "a", a);
    plan.k = std::min(plan.m, plan.n);
    check_vector(function, "s", s, plan.k, "min(m, n)");
    const bool full = vectors == Vectors::full;
    if (full && std::max(plan.m, plan.n) > max_dim)
        fail(function, "Vectors::full needs max(m, n) at most 8, got m = " + str(plan.m) + ", n = " + str(plan.n));
    plan.want_u = vectors != Vectors::none && !is_empty(u);
    plan.want_v = vectors != Vectors::none && !is_empty(v);
    if (plan.want_u) {
        if (full) check_shape(function, "u", u, plan.m, plan.m, "m x m for Vectors::full");
        else check_shape(function, "u", u, plan.m, plan.k, "m x min(m, n) for Vectors::thin");
    }
    if (plan.want_v) {
        if (full) check_shape(function, "v", v, plan.n, plan.n, "n x n for Vectors::full");
        else check_shape(function, "v", v, plan.n, plan.k, "n x min(m, n) for Vectors::thin");
    }

    plan.wide = plan.m < plan.n;
    plan.rows = static_cast<int>(std::max(plan.m, plan.n));
    plan.cols = static_cast<int>(plan.k);
    // Columns of the routine's U: thin gives the k singular vectors, full completes the basis.
    // Wide: the routine's U is V of A, its V (k by k) is U of A.
    const int routine_u_cols = full ? plan.rows : plan.cols;
    plan.nu = (plan.wide ? plan.want_v : plan.want_u) ? routine_u_cols : 0;
    plan.nv = (plan.wide ? plan.want_u : plan.want_v) ? plan.cols : 0;
    return plan;
}

// The outputs of svd, or of svd_batch's count matrices at their batch strides, apart: s, and
// u and v where they are written.
CSVD_HPP_OUT_OF_LINE inline void check_svd_outputs(const char *function, const Plan &plan, const VectorView &s, const MatrixView<Complex> &u,
                              const MatrixView<Complex> &v, std::ptrdiff_t count = 1, std::ptrdiff_t s_stride = 0,
                              std::ptrdiff_t u_stride = 0, std::ptrdiff_t v_stride = 0)
{
    const bool batch = count > 1;
    OutputView outputs[3];
    int used = 0;
    outputs[used++] = {"s", vector_footprint(s), vector_footprint(s, count, s_stride), batch, "s_stride"};
    if (plan.want_u) outputs[used++] = {"u", matrix_footprint(u), matrix_footprint(u, count, u_stride), batch, "u_stride"};
    if (plan.want_v) outputs[used++] = {"v", matrix_footprint(v), matrix_footprint(v, count, v_stride), batch, "v_stride"};
    check_outputs_apart(function, outputs, used);
}

// A (or A^H) into the routine's storage.
inline void load_matrix(const Plan &plan, const MatrixView<const Complex> &a, ComplexF *storage)
{
    if (plan.wide) {
        for (std::ptrdiff_t i = 0; i < plan.m; ++i)
            for (std::ptrdiff_t j = 0; j < plan.n; ++j) at(storage, j, i) = conj_to_storage(a(i, j));
    } else {
        for (std::ptrdiff_t i = 0; i < plan.m; ++i)
            for (std::ptrdiff_t j = 0; j < plan.n; ++j) at(storage, i, j) = to_storage(a(i, j));
    }
}

inline void store_block(const ComplexF *storage, std::ptrdiff_t rows, std::ptrdiff_t cols,
                        const MatrixView<Complex> &out)
{
    for (std::ptrdiff_t i = 0; i < rows; ++i)
        for (std::ptrdiff_t j = 0; j < cols; ++j) out(i, j) = from_storage(at(storage, i, j));
}

// The routine's s, U and V into the caller's views, U and V swapped for a wide matrix.
inline void store_results(const Plan &plan, const float *s_storage, const ComplexF *u_storage,
                          const ComplexF *v_storage, const VectorView &s, const MatrixView<Complex> &u,
                          const MatrixView<Complex> &v)
{
    for (std::ptrdiff_t i = 0; i < plan.k; ++i) s.data[i * s.stride] = s_storage[i];
    const ComplexF *u_of_a = plan.wide ? v_storage : u_storage;
    const ComplexF *v_of_a = plan.wide ? u_storage : v_storage;
    if (plan.want_u) store_block(u_of_a, u.rows, u.cols, u);
    if (plan.want_v) store_block(v_of_a, v.rows, v.cols, v);
}

// Storage of the routine's A, U, V and s for one matrix of `rows` rows: on the stack while
// rows <= 8 (1.6 KiB), else A and U (without U when with_u is false) in one vector. V is
// k by k, k <= 8, always on the stack.
class Workspace {
public:
    explicit Workspace(int rows, bool with_u = true)
    {
        const std::ptrdiff_t elements = max_dim * static_cast<std::ptrdiff_t>(rows);
        if (rows <= max_dim) {
            a_ = small_a_;
            u_ = small_u_;
        } else {
            large_.resize(static_cast<std::size_t>((with_u ? 2 : 1) * elements));
            a_ = large_.data();
            u_ = with_u ? large_.data() + elements : nullptr;
        }
    }
    Workspace(const Workspace &) = delete;
    Workspace &operator=(const Workspace &) = delete;

    ComplexF *a() { return a_; }
    ComplexF *u() { return u_; }
    ComplexF *v() { return small_v_; }
    float *s() { return s_; }

private:
    ComplexF small_a_[max_dim * max_dim];
    ComplexF small_u_[max_dim * max_dim];
    ComplexF small_v_[max_dim * max_dim];
    float s_[max_dim];
    std::vector<ComplexF> large_;
    ComplexF *a_ = nullptr;
    ComplexF *u_ = nullptr;
};

// Rows of storage in one chunk of svd_batch while the matrices have at most 8 rows: 32
// matrices of 8 rows. It bounds chunk * cols too, the singular values of any chunk.
inline constexpr std::ptrdiff_t batch_chunk_rows = 256;

// Matrices handed to one CSVDBatch call: enough for the routine to gain from decomposing
// many at once (it takes matrices of up to 64 rows a lane at a time), few enough that the
// workspace stays bounded. 256 rows of storage while rows <= 8 (shorter matrices fill it
// further), 32 matrices up to 64 rows, and beyond that, where CSVDBatch decomposes the
// matrices one by one anyway, as many as fit in 2048 rows, at least one; never more than
// count.
inline std::ptrdiff_t batch_chunk(std::ptrdiff_t count, int rows)
{
    const std::ptrdiff_t chunk =
        rows <= max_dim ? batch_chunk_rows / rows : std::clamp<std::ptrdiff_t>(2048 / rows, 1, 32);
    return std::min(chunk, count);
}

// Storage of the routine's A, U (when with_u), V and s for `chunk` matrices of `rows` rows
// and `cols` columns, matrix k at k times the strides, in one vector: tens of KiB for a full
// chunk, which belongs on the heap, not on a stack that CSVDBatch itself uses. s stays on the
// stack: chunk * cols <= 256 values (batch_chunk).
class BatchWorkspace {
public:
    BatchWorkspace(std::ptrdiff_t chunk, int rows, int cols, bool with_u)
        : stride_a(max_dim * rows), stride_v(max_dim * cols), stride_s(cols)
    {
        const std::ptrdiff_t a_elements = chunk * stride_a, u_elements = with_u ? a_elements : 0;
        storage_.resize(static_cast<std::size_t>(a_elements + u_elements + chunk * stride_v));
        a_ = storage_.data();
        u_ = with_u ? a_ + a_elements : nullptr;
        v_ = a_ + a_elements + u_elements;
    }
    BatchWorkspace(const BatchWorkspace &) = delete;
    BatchWorkspace &operator=(const BatchWorkspace &) = delete;

    ComplexF *a(std::ptrdiff_t k) { return a_ + k * stride_a; }
    ComplexF *u(std::ptrdiff_t k) { return u_ == nullptr ? nullptr : u_ + k * stride_a; }
    ComplexF *v(std::ptrdiff_t k) { return v_ + k * stride_v; }
    float *s(std::ptrdiff_t k) { return s_ + k * stride_s; }

    const std::ptrdiff_t stride_a, stride_v, stride_s;

private:
    std::vector<ComplexF> storage_;
    ComplexF *a_ = nullptr;
    ComplexF *u_ = nullptr;
    ComplexF *v_ = nullptr;
    float s_[batch_chunk_rows];
};

template <class T> MatrixView<T> shifted(MatrixView<T> x, std::ptrdiff_t offset)
{
    if (x.data != nullptr) x.data += offset;
    return x;
}
inline VectorView shifted(VectorView x, std::ptrdiff_t offset)
{
    if (x.data != nullptr) x.data += offset;
    return x;
}

}  // namespace detail

// The instruction level the calls run: "AVX512", "AVX2", "SSE2" or "portable"
// (CSVDInstructionLevel); and what the library made of CSVD_ENABLE_INSTRUCTIONS: the level's
// name when understood, "" when unset or blank, "unknown" otherwise (CSVDInstructionRequest).
inline const char *instruction_level() { return CSVDInstructionLevel(); }
inline const char *instruction_request() { return CSVDInstructionRequest(); }

// A = U·diag(s)·V^H for any m, n with min(m, n) <= 8 (V, not V^H, as CSVD returns it).
//   a        in   m by n, m >= 1, n >= 1, min(m, n) <= 8.
//   s        out  k = min(m, n) singular values, non-negative, non-increasing; size k.
//   u        out  Vectors::thin: m by k; Vectors::full: m by m. {} for no U.
//   v        out  Vectors::thin: n by k; Vectors::full: n by n. {} for no V.
//   vectors  none: u and v ignored; thin; full: needs max(m, n) <= 8.
// m < n: decomposed through A^H, results those of CSVD on A^H (see the top of this file);
// its thin U is already square, m by m.
//   method   exact (CSVD) or fast (CSVDBatchFast with one matrix).
inline void svd(MatrixView<const Complex> a, VectorView s, MatrixView<Complex> u, MatrixView<Complex> v,
                Vectors vectors, Method method = Method::exact)
{
    detail::check_method("svd", method);
    const detail::Plan plan = detail::plan_svd("svd", a, s, u, v, vectors);
    detail::check_svd_outputs("svd", plan, s, u, v);
    detail::Workspace work(plan.rows, plan.nu > 0);
    detail::load_matrix(plan, a, work.a());
    if (method == Method::fast)
        CSVDBatchFast(1, work.a(), 0, plan.rows, plan.cols, 0, plan.nu, plan.nv, work.s(), 0, work.u(), 0, work.v(), 0);
    else
        CSVD(work.a(), plan.rows, plan.cols, 0, plan.nu, plan.nv, work.s(), work.u(), work.v());
    detail::store_results(plan, work.s(), work.u(), work.v(), s, u, v);
}

// count matrices of one shape; matrix k of each operand is its view shifted by k times its
// batch stride (elements, any sign). Every result bit of matrix k equals what svd gives for
// that matrix alone. Limits as for svd, and count >= 0. The matrices are copied in chunks
// into row-length-8 storage, one vector allocated per call, and decomposed by one CSVDBatch
// call per chunk: 256 / max(m, n) matrices while max(m, n) <= 8, 32 up to 64 rows, and as
// many as fit in 2048 rows beyond (at least one), or count if smaller. Method::fast: each chunk
// through CSVDBatchFast, every result bit of matrix k then what svd with Method::fast gives
// for it alone.
inline void svd_batch(std::ptrdiff_t count, MatrixView<const Complex> a, std::ptrdiff_t a_stride, VectorView s,
                      std::ptrdiff_t s_stride, MatrixView<Complex> u, std::ptrdiff_t u_stride,
                      MatrixView<Complex> v, std::ptrdiff_t v_stride, Vectors vectors,
                      Method method = Method::exact)
{
    detail::check_method("svd_batch", method);
    if (count < 0) detail::fail("svd_batch", "count must be non-negative, got " + detail::str(count));
    const detail::Plan plan = detail::plan_svd("svd_batch", a, s, u, v, vectors);
    if (count == 0) return;
    detail::check_svd_outputs("svd_batch", plan, s, u, v, count, s_stride, u_stride, v_stride);

    const std::ptrdiff_t chunk = detail::batch_chunk(count, plan.rows);
    detail::BatchWorkspace work(chunk, plan.rows, plan.cols, plan.nu > 0);
    for (std::ptrdiff_t first = 0; first < count; first += chunk) {
        const std::ptrdiff_t here = std::min(chunk, count - first);
        for (std::ptrdiff_t k = 0; k < here; ++k)
            detail::load_matrix(plan, detail::shifted(a, (first + k) * a_stride), work.a(k));
        (method == Method::fast ? CSVDBatchFast : CSVDBatch)(here, work.a(0), work.stride_a, plan.rows, plan.cols, 0,
                                                              plan.nu, plan.nv, work.s(0), work.stride_s, work.u(0),
                                                              work.stride_a, work.v(0), work.stride_v);
        for (std::ptrdiff_t k = 0; k < here; ++k) {
            const std::ptrdiff_t index = first + k;
            detail::store_results(plan, work.s(k), work.u(k), work.v(k), detail::shifted(s, index * s_stride),
                                  detail::shifted(u, index * u_stride), detail::shifted(v, index * v_stride));
        }
    }
}


}  // namespace csvd

#endif  // CSVD_SVD_HPP
