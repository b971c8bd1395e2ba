// SPDX-License-Identifier: MIT
// checks.cpp - the argument checks CSVDCheck and CSVDBatchCheck: the judgement the calls
// themselves make (argument_limits.h), without a call.
#define CSVD_NO_SHORT_NAMES
#define CSVD_DEFINING_CHECKS
#include "csvd.h"

#include "calls/argument_limits.h"

extern "C" {
int CSVDCheck(const ComplexF *A, int m, int n, int p, int nu, int nv, const float *s, const ComplexF *U,
              const ComplexF *V)
{
    return csvd_detail::judge_call(A, m, n, p, nu, nv, s, U, V).code;
}

int CSVDBatchCheck(ptrdiff_t count, const ComplexF *A, ptrdiff_t strideA, int m, int n, int p, int nu, int nv,
                   const float *s, ptrdiff_t strideS, const ComplexF *U, ptrdiff_t strideU, const ComplexF *V,
                   ptrdiff_t strideV)
{
    return csvd_detail::judge_batch(count, A, strideA, m, n, p, nu, nv, s, strideS, U, strideU, V, strideV).code;
}
}
