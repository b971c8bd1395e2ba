// SPDX-License-Identifier: MIT
// decompose_avx512.cpp - the single call's method on AVX-512, its phases flattened with the
// level's kernels. Built into every x86-64 library; run where the processor and the
// operating system have AVX-512.
#include "levels/avx512.h"

#if CSVD_SSE2_FAST_PATH
#define CSVD_PHASE_COPY __attribute__((noinline, flatten)) CSVD_AVX512_TARGET
#define CSVD_LANE_TARGET CSVD_AVX512_TARGET  // the kernels over lane types (levels/lane_kernels.h)
#include "method/decompose.h"

CSVD_DEFINE_METHOD_COPY(avx512)
#endif
