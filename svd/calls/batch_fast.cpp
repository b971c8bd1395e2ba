// SPDX-License-Identifier: MIT
// batch_fast.cpp - CSVDBatchFast: many matrices of one shape, each decomposed to float
// accuracy by one-sided Jacobi in float lanes (jacobi/jacobi.h), with CSVDBatch's arguments,
// limits and judgement of them.
//
// The lanes are those of the instruction level the library runs (levels/instruction_level.h):
// sixteen floats on AVX-512, eight on AVX2, the portable lanes eight wide on x86-64's SSE2
// baseline and on every other platform. Each lane type gives every matrix the same bits.
#include <cstddef>

#include "calls/argument_limits.h"
#include "arithmetic/fast_path.h"
#include "levels/instruction_level.h"
#include "csvd.h"
#include "jacobi/levels.h"

extern "C" void CSVDBatchFast(std::ptrdiff_t count, ComplexF *A, std::ptrdiff_t strideA, int m, int n, int p, int nu,
                              int nv, float *s, std::ptrdiff_t strideS, ComplexF *U, std::ptrdiff_t strideU,
                              ComplexF *V, std::ptrdiff_t strideV)
{
    const csvd_detail::Verdict verdict =
        csvd_detail::judge_batch(count, A, strideA, m, n, p, nu, nv, s, strideS, U, strideU, V, strideV);
    csvd_detail::assert_runs("CSVDBatchFast", verdict);
    if (verdict.code != 0) {
        csvd_detail::mark_batch_values_invalid(verdict.code, count, A, strideA, m, n, p, nu, nv, s, strideS, U, strideU, V,
                                               strideV);
        return;
    }
    if (count == 0) return;
    const csvd_jacobi_levels::FastCall call{count, A, strideA, m, n, p, nu, nv, s, strideS, U, strideU, V, strideV};
    using csvd_levels::Level;
    switch (csvd_levels::current()) {
#if CSVD_SSE2_FAST_PATH
    case Level::avx512: return csvd_jacobi_levels::decompose_fast_avx512(call);
    case Level::avx2: return csvd_jacobi_levels::decompose_fast_avx2(call);
#endif
    case Level::portable_eight: return csvd_jacobi_levels::decompose_fast_portable_sixteen(call);
    default: return csvd_jacobi_levels::decompose_fast_portable(call);
    }
}
