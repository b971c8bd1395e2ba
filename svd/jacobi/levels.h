// SPDX-License-Identifier: MIT
// levels.h - the fast batch's lanes, one entry per float lane type, each built in its own file
// with its instruction set (jacobi_avx512.cpp, jacobi_avx2.cpp, jacobi_portable.cpp).
// Internal to the fast batch and its tests.
#ifndef CSVD_JACOBI_LEVELS_H
#define CSVD_JACOBI_LEVELS_H

#include <cstddef>

#include "csvd.h"
#include "method/batch_call.h"

namespace csvd_jacobi_levels {

// The arguments of one call, already checked.
using FastCall = csvd_detail::BatchCall;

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
