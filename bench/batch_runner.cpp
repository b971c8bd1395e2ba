// SPDX-License-Identifier: MIT
#include "batch_runner.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>

namespace bench {

namespace {

// The factors each mode asks for, as the single-call CSVD runner does: full U for m <= 8,
// thin above.
int columns_of_u(const Pool &pool, Mode mode)
{
    // A 5-by-4 pool gives 5 columns, a 64-by-8 pool gives 8. The 0 of the other mode also leaves U
    // without storage in the constructor.
    return mode == Mode::Vectors ? (pool.m <= MaxDim ? pool.m : pool.n) : 0;
}
int columns_of_v(const Pool &pool, Mode mode) { return mode == Mode::Vectors ? pool.n : 0; }

}  // namespace

std::size_t BatchRunner::bytes_per_matrix(const Pool &pool, Mode mode)
{
    const std::size_t rows_a = static_cast<std::size_t>(pool.m);
    // Counts rows, not columns: a stored row takes MaxDim elements however few of them are used.
    const std::size_t rows_u = columns_of_u(pool, mode) > 0 ? rows_a : 0;
    const std::size_t rows_v = columns_of_v(pool, mode) > 0 ? static_cast<std::size_t>(pool.n) : 0;
    // input and A, U, V (rows of 8), s
    return sizeof(ComplexF) * MaxDim * (2 * rows_a + rows_u + rows_v) + sizeof(float) * static_cast<std::size_t>(pool.n);
}

std::ptrdiff_t large_batch_count(const Pool &pool, Mode mode)
{
    // Rounds up. With an 8-byte ComplexF, 8 by 8 with vectors takes 2080 bytes, so 64 MiB needs
    // 32264 matrices; a pool of 64 then makes that 505 pools, 32320 matrices.
    const std::size_t matrices = (kLargeBatchBytes + BatchRunner::bytes_per_matrix(pool, mode) - 1) /
                                 BatchRunner::bytes_per_matrix(pool, mode);
    const std::size_t pools = (matrices + pool.rows8.size() - 1) / pool.rows8.size();
    return static_cast<std::ptrdiff_t>(pools * pool.rows8.size());
}

// The strides are computed from nu_, nv_ and stride_a_, so those members must stay declared before
// them in the class.
BatchRunner::BatchRunner(const Pool &pool, Mode mode, std::ptrdiff_t count, bool fast)
    : m_(pool.m), n_(pool.n), nu_(columns_of_u(pool, mode)), nv_(columns_of_v(pool, mode)), count_(count), fast_(fast),
      stride_a_(std::ptrdiff_t{MaxDim} * pool.m), stride_u_(nu_ > 0 ? stride_a_ : 0),
      stride_v_(nv_ > 0 ? std::ptrdiff_t{MaxDim} * pool.n : 0)
{
    // Value-initialised, so that every page is touched before any timing starts.
    input_.resize(static_cast<std::size_t>(count * stride_a_));
    a_.resize(input_.size());
    // Stays empty when the stride is 0; run() then passes a null pointer.
    u_.resize(static_cast<std::size_t>(count * stride_u_));
    v_.resize(static_cast<std::size_t>(count * stride_v_));
    s_.resize(static_cast<std::size_t>(count * n_));
    for (std::ptrdiff_t k = 0; k < count; ++k) {
        const std::vector<ComplexF> &in = pool.rows8[static_cast<std::size_t>(k) % pool.rows8.size()];
        std::copy(in.begin(), in.end(), input_.begin() + k * stride_a_);
    }
}

// Reads input_ and writes only the slice's own ranges of the other buffers. The range is not
// checked: first + count must not exceed count_.
void BatchRunner::run(std::ptrdiff_t first, std::ptrdiff_t count)
{
    ComplexF *a = a_.data() + first * stride_a_;
    // The previous call overwrote A, so a repeated run needs fresh inputs.
    std::memcpy(a, input_.data() + first * stride_a_, sizeof(ComplexF) * static_cast<std::size_t>(count * stride_a_));
    float *s = s_.data() + first * n_;
    (fast_ ? CSVDBatchFast : CSVDBatch)(count, a, stride_a_, m_, n_, 0, nu_, nv_, s, n_, nu_ > 0 ? u_.data() + first * stride_u_ : nullptr,
              stride_u_, nv_ > 0 ? v_.data() + first * stride_v_ : nullptr, stride_v_);
    // Together with the clobber below, keeps the compiler from dropping the results as unused.
    benchmark::DoNotOptimize(s);
    benchmark::ClobberMemory();
}

}  // namespace bench
