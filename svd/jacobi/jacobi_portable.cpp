// SPDX-License-Identifier: MIT
// jacobi_portable.cpp - the fast batch's portable lanes, in standard C++ with the compiler's
// vector extensions: eight floats wide on every platform (two 128-bit registers on SSE2, NEON,
// VSX or the z vector facility), and sixteen wide, the AVX-512 lanes' width, for the tests.
#include "jacobi/jacobi.h"

void csvd_jacobi_levels::decompose_fast_portable(const FastCall &call)
{
    csvd_jacobi::decompose_batch<csvd_jacobi::FloatPortableLanes<8>>(call);
}

void csvd_jacobi_levels::decompose_fast_portable_sixteen(const FastCall &call)
{
    csvd_jacobi::decompose_batch<csvd_jacobi::FloatPortableLanes<16>>(call);
}
