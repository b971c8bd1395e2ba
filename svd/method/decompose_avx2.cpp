// SPDX-License-Identifier: MIT
// decompose_avx2.cpp - the single call's method on AVX2, its phases flattened with the
// level's kernels. Built into every x86-64 library; run where the processor and the
// operating system have AVX2.
#include "levels/avx2.h"

#if CSVD_SSE2_FAST_PATH
#define CSVD_PHASE_COPY __attribute__((noinline, flatten)) CSVD_AVX2_TARGET
#define CSVD_LANE_TARGET CSVD_AVX2_TARGET  // the kernels over lane types (levels/lane_kernels.h)
#include "method/decompose.h"

CSVD_DEFINE_METHOD_COPY(avx2)
#endif
