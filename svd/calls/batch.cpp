// SPDX-License-Identifier: MIT
// batch.cpp - CSVDBatch: many matrices of one shape, each with the bits of a CSVD call.
//
// The range guard runs per matrix, as in CSVD: a matrix with a non-finite entry gets its
// NaN result at once and takes no lane. The others are gathered into groups stored one
// matrix per vector lane (batch/lanes.h) and go through the method side by side
// (batch/lane_batch.h), with the lane type of the instruction level the library runs
// (levels/instruction_level.h): eight lanes on AVX-512, four on AVX2, the portable lanes
// on x86-64's SSE2 baseline and on every other platform. Matrices with more rows than a group
// holds go through CSVD itself.
#include <cstddef>

#include "calls/argument_limits.h"
#include "arithmetic/fast_path.h"
#include "levels/instruction_level.h"
#include "batch/levels.h"
#include "csvd.h"

namespace {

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
    const csvd_detail::Verdict verdict =
        csvd_detail::judge_batch(count, A, strideA, m, n, p, nu, nv, s, strideS, U, strideU, V, strideV);
    csvd_detail::assert_runs("CSVDBatch", verdict);
    if (verdict.code != 0) {
        csvd_detail::mark_batch_values_invalid(verdict.code, count, A, strideA, m, n, p, nu, nv, s, strideS, U, strideU, V, strideV);
        return;
    }
    if (m <= csvd_batch_levels::kMaxGroupRows) {
        decompose_in_groups(csvd_batch_levels::BatchCall{count, A, strideA, m, n, p, nu, nv, s, strideS, U, strideU, V,
                                                         strideV});
        return;
    }
    decompose_one_by_one(count, A, strideA, m, n, p, nu, nv, s, strideS, U, strideU, V, strideV);
}

