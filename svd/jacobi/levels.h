// SPDX-License-Identifier: MIT
// levels.h - the fast batch's lanes, one entry per float lane type, each built in its own file
// with its instruction set (jacobi_avx512.cpp, jacobi_avx2.cpp, jacobi_portable.cpp).
// Internal to the fast batch and its tests.
#ifndef CSVD_JACOBI_LEVELS_H
#define CSVD_JACOBI_LEVELS_H

#include <cstddef>

#include "csvd.h"

namespace csvd_jacobi_levels {

// The arguments of one CSVDBatchFast call, already checked.
struct FastCall {
    std::ptrdiff_t count;
    ComplexF *A;
    std::ptrdiff_t strideA;
    int m, n, p, nu, nv;
    float *s;
    std::ptrdiff_t strideS;
    ComplexF *U;
    std::ptrdiff_t strideU;
    ComplexF *V;
    std::ptrdiff_t strideV;
};

// Rows up to which a group copies its matrices into the lanes' layout on the stack, in a copy
// sized for kMaxSmallCopiedRows rows or for kMaxCopiedRows; taller matrices are worked on where
// they lie (A, then U), through gathers and scatters.
constexpr int kMaxSmallCopiedRows = 24;
constexpr int kMaxCopiedRows = 64;

// The whole batch: sixteen float lanes of AVX-512, eight of AVX2 (x86-64 only, on processors
// that have them), the portable lanes eight or sixteen wide (every platform).
void decompose_fast_avx512(const FastCall &call);
void decompose_fast_avx2(const FastCall &call);
void decompose_fast_portable(const FastCall &call);
void decompose_fast_portable_sixteen(const FastCall &call);

}  // namespace csvd_jacobi_levels

#endif  // CSVD_JACOBI_LEVELS_H
