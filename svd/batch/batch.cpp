// SPDX-License-Identifier: MIT
// batch.cpp - CSVDBatch: many matrices of one shape, each with the bits of a CSVD call.
//
// The range guard runs per matrix, as in CSVD: a matrix with a non-finite entry gets its
// NaN result at once and takes no lane. The others are gathered into groups stored one
// matrix per vector lane (arithmetic/lanes.h) and go through the method side by side
// (batch/lane_batch.h), with the lane type of the instruction level the library runs
// (arithmetic/instruction_level.h): eight lanes on AVX-512, four on AVX2, the portable lanes
// on x86-64's SSE2 baseline and on every other platform. Matrices with more rows than a
// group holds go through CSVD itself.
#include <cassert>
#include <cstddef>

#include "argument_limits.h"
#include "arithmetic/fast_path.h"
#include "arithmetic/instruction_level.h"
#include "batch/levels.h"
#include "csvd.h"
#include "method/method.h"

namespace {

void assert_batch_limits(std::ptrdiff_t count, const ComplexF *A, std::ptrdiff_t strideA, int m, int n, int p, int nu,
                         int nv, const float *s, std::ptrdiff_t strideS, const ComplexF *U, std::ptrdiff_t strideU,
                         const ComplexF *V, std::ptrdiff_t strideV)
{
    assert(count >= 0 && "CSVDBatch: count must be non-negative");
    assert(n >= 1 && n <= MaxDim && "CSVDBatch: n must be in 1..8");
    assert(m >= n && "CSVDBatch: m must be at least n");
    assert(p >= 0 && p <= MaxDim - n && "CSVDBatch: p must be non-negative and n + p at most 8");
    assert((nu == 0 || (nu >= n && nu <= m && nu <= MaxDim)) && "CSVDBatch: nu must be 0 or in n..min(m, 8)");
    assert((nv == 0 || nv == n) && "CSVDBatch: nv must be 0 or n");
    assert((count == 0 || nu == 0 || U != nullptr) && "CSVDBatch: U must not be null when nu > 0");
    assert((count == 0 || nv == 0 || V != nullptr) && "CSVDBatch: V must not be null when nv > 0");
    assert((count == 0 || (A != nullptr && s != nullptr)) && "CSVDBatch: A and s must not be null");
    assert((count <= 1 || strideA >= std::ptrdiff_t{MaxDim} * m) && "CSVDBatch: strideA must be at least 8 m");
    assert((count <= 1 || strideS >= n) && "CSVDBatch: strideS must be at least n");
    assert((nu == 0 || count <= 1 || strideU >= std::ptrdiff_t{MaxDim} * m) &&
           "CSVDBatch: strideU must be at least 8 m when nu > 0");
    assert((nv == 0 || count <= 1 || strideV >= std::ptrdiff_t{MaxDim} * n) &&
           "CSVDBatch: strideV must be at least 8 n when nv > 0");
    (void)count, (void)A, (void)strideA, (void)m, (void)n, (void)p, (void)nu, (void)nv, (void)s, (void)strideS, (void)U,
        (void)strideU, (void)V, (void)strideV;
}

void decompose_one_by_one(std::ptrdiff_t count, ComplexF *A, std::ptrdiff_t strideA, int m, int n, int p, int nu,
                          int nv, float *s, std::ptrdiff_t strideS, ComplexF *U, std::ptrdiff_t strideU, ComplexF *V,
                          std::ptrdiff_t strideV)
{
    for (std::ptrdiff_t k = 0; k < count; ++k)
        CSVD(A + k * strideA, m, n, p, nu, nv, s + k * strideS, nu > 0 ? U + k * strideU : nullptr,
             nv > 0 ? V + k * strideV : nullptr);
}

// The lanes of the level the library runs (instruction_level.h).
void decompose_in_groups(const csvd_batch_levels::BatchCall &call)
{
    using csvd_levels::Level;
    switch (csvd_levels::current()) {
#if CSVD_SSE2_FAST_PATH
    case Level::avx512: return csvd_batch_levels::decompose_avx512(call);
    case Level::avx2: return csvd_batch_levels::decompose_avx2(call);
#endif
    case Level::portable_eight: return csvd_batch_levels::decompose_portable_eight(call);
    default: return csvd_batch_levels::decompose_portable(call);
    }
}

}  // namespace

extern "C" void CSVDBatch(std::ptrdiff_t count, ComplexF *A, std::ptrdiff_t strideA, int m, int n, int p, int nu,
                          int nv, float *s, std::ptrdiff_t strideS, ComplexF *U, std::ptrdiff_t strideU, ComplexF *V,
                          std::ptrdiff_t strideV)
{
    assert_batch_limits(count, A, strideA, m, n, p, nu, nv, s, strideS, U, strideU, V, strideV);
    if (!csvd_detail::batch_within_limits(count, A, strideA, m, n, p, nu, nv, s, strideS, U, strideU, V, strideV)) {
        csvd_detail::mark_batch_values_invalid(count, n, s, strideS);
        return;
    }
    if (m <= csvd_batch_levels::kMaxGroupRows) {
        decompose_in_groups(csvd_batch_levels::BatchCall{count, A, strideA, m, n, p, nu, nv, s, strideS, U, strideU, V,
                                                         strideV});
        return;
    }
    decompose_one_by_one(count, A, strideA, m, n, p, nu, nv, s, strideS, U, strideU, V, strideV);
}

