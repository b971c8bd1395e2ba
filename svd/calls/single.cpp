// SPDX-License-Identifier: MIT
// single.cpp - CSVD: complex singular value decomposition (Golub-Reinsch), one matrix.
//
// The call's door: the argument judgement (argument_limits.h), the range guard
// (method/range_guard.cpp), then the method (method/decompose.h) in the copy of the level
// the library runs, chosen once per call (levels/instruction_level.h).
//
// svd/calls/ holds what the library exports: the doors of the single call (single.cpp) and
// the batch (batch.cpp), the checks that export their argument judgement (checks.cpp,
// argument_limits.h) and the identification strings. It may include method/, batch/,
// levels/, arithmetic/ and csvd.h; nothing includes it.
#include "csvd.h"

#include "calls/argument_limits.h"
#include "arithmetic/fast_path.h"
#include "levels/instruction_level.h"
#include "method/method.h"

namespace csvd_detail {

void decompose(ComplexF *A, int m, int n, int p, int nu, int nv, float *s, ComplexF *U, ComplexF *V)
{
    using csvd_levels::Level;
    switch (csvd_levels::current()) {
#if CSVD_SSE2_FAST_PATH
    case Level::avx512: return decompose<Level::avx512>(A, m, n, p, nu, nv, s, U, V);
    case Level::avx2: return decompose<Level::avx2>(A, m, n, p, nu, nv, s, U, V);
#endif
    default: return decompose<Level::portable>(A, m, n, p, nu, nv, s, U, V);
    }
}

void diagonalize_bidiagonal(const QrTarget &t, int max_steps)
{
    using csvd_levels::Level;
    switch (csvd_levels::current()) {
#if CSVD_SSE2_FAST_PATH
    case Level::avx512: return diagonalize_bidiagonal<Level::avx512>(t, max_steps);
    case Level::avx2: return diagonalize_bidiagonal<Level::avx2>(t, max_steps);
#endif
    default: return diagonalize_bidiagonal<Level::portable>(t, max_steps);
    }
}

}  // namespace csvd_detail

extern "C" void CSVD(ComplexF *A, int m, int n, int p, int nu, int nv, float *s, ComplexF *U, ComplexF *V)
{
    using namespace csvd_detail;
    const Verdict verdict = judge_call(A, m, n, p, nu, nv, s, U, V);
    assert_runs("CSVD", verdict);
    if (verdict.code != 0) {
        mark_values_invalid(A, m, n, p, nu, nv, s, U, V);
        return;
    }

    float amax = 0.0f;
    if (!finite_and_largest(A, m, n, amax)) {
        fill_not_a_number(m, n, nu, nv, s, U, V);
        return;
    }
    const int exponent = scaling_exponent(amax, m);
    using csvd_levels::Level;
    switch (csvd_levels::current()) {
#if CSVD_SSE2_FAST_PATH
    case Level::avx512: return decompose_scaled<Level::avx512>(A, m, n, p, nu, nv, s, U, V, exponent);
    case Level::avx2: return decompose_scaled<Level::avx2>(A, m, n, p, nu, nv, s, U, V, exponent);
#endif
    default: return decompose_scaled<Level::portable>(A, m, n, p, nu, nv, s, U, V, exponent);
    }
}
