// SPDX-License-Identifier: MIT
// checks.cpp - the argument checks CSVDCheck and CSVDBatchCheck: the judgement the calls
// themselves make (argument_limits.h), without a call, and the texts of their codes; and the
// instruction level the calls run (levels/instruction_level.h).
#define CSVD_NO_SHORT_NAMES
#define CSVD_DEFINING_CHECKS
#include "csvd.h"

#include "calls/argument_limits.h"
#include "levels/instruction_level.h"

namespace {

// The rows of the tables of the codes in docs/c-api.md (which the tests hold these to), code
// -i at index i, in ASCII: "-" for the minus sign, ">=" for the sign of at least.
const char *const kCallMessages[] = {
    "the arguments are valid",
    "argument 1 (A): A is null, or its m rows run past the end of the address space",
    "argument 2 (m): m < n (or m < 1, or m > PTRDIFF_MAX / 64)",
    "argument 3 (n): n is not in 1..8",
    "argument 4 (p): p < 0 or n + p > 8",
    "argument 5 (nu): nu is neither 0 nor in n..min(m, 8)",
    "argument 6 (nv): nv is neither 0 nor n",
    "argument 7 (s): s is null, or s[0..n-1] runs past the end of the address space or intersects A",
    "argument 8 (U): nu > 0 and U is null, or U runs past the end of the address space or intersects A or s",
    "argument 9 (V): nv > 0 and V is null, or V runs past the end of the address space or intersects A, s or U",
};

const char *const kBatchMessages[] = {
    "the arguments are valid",
    "argument 1 (count): count < 0, or count > 1 + (PTRDIFF_MAX - 8) / 64",
    "argument 2 (A): count >= 1 and A is null, or the first A runs past the end of the address space",
    "argument 3 (strideA): count >= 2 and strideA < 8m, or the matrices A at strideA do not lie within the address "
    "space",
    "argument 4 (m): m < n (or m < 1, or m > PTRDIFF_MAX / 64)",
    "argument 5 (n): n is not in 1..8",
    "argument 6 (p): p < 0 or n + p > 8",
    "argument 7 (nu): nu is neither 0 nor in n..min(m, 8)",
    "argument 8 (nv): nv is neither 0 nor n",
    "argument 9 (s): count >= 1 and s is null, or the first values run past the end of the address space, or the "
    "values intersect an A",
    "argument 10 (strideS): count >= 2 and strideS < n, or the value arrays at strideS do not lie within the address "
    "space",
    "argument 11 (U): count >= 1, nu > 0 and U is null, or the first U runs past the end of the address space, or a U "
    "intersects an A or the values",
    "argument 12 (strideU): count >= 2, nu > 0 and strideU < 8m, or the matrices U at strideU do not lie within the "
    "address space",
    "argument 13 (V): count >= 1, nv > 0 and V is null, or the first V runs past the end of the address space, or a V "
    "intersects an A, the values or a U",
    "argument 14 (strideV): count >= 2, nv > 0 and strideV < 8n, or the matrices V at strideV do not lie within the "
    "address space",
};

template <int kCount>
const char *message_of(const char *const (&messages)[kCount], int code, const char *unknown)
{
    return code <= 0 && code > -kCount ? messages[-code] : unknown;
}

}  // namespace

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

const char *CSVDCheckMessage(int code) { return message_of(kCallMessages, code, "not a code of CSVDCheck"); }

const char *CSVDBatchCheckMessage(int code) { return message_of(kBatchMessages, code, "not a code of CSVDBatchCheck"); }

// The test-only eight-wide portable lanes are the portable lanes too.
const char *CSVDInstructionLevel(void)
{
    using csvd_levels::Level;
    const Level level = csvd_levels::current();
    return level == Level::portable_eight ? "portable" : csvd_levels::name(level);
}

const char *CSVDInstructionRequest(void)
{
    csvd_levels::default_level();  // the variable is read with the choice of the default
    return csvd_levels::request_name(csvd_levels::environment_request());
}
}
