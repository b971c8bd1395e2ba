// SPDX-License-Identifier: MIT
// jacobi_avx2.cpp - the fast batch's lanes eight wide on AVX2. Built into every x86-64
// library; run where the processor and the operating system have AVX2.
#include "arithmetic/fast_path.h"
#include "jacobi/levels.h"

#if CSVD_SSE2_FAST_PATH

#include "jacobi/float_lanes.h"
#define CSVD_LANE_TARGET CSVD_JACOBI_AVX2_TARGET
#include "jacobi/jacobi.h"

void csvd_jacobi_levels::decompose_fast_avx2(const FastCall &call)
{
    csvd_jacobi::decompose_batch<csvd_jacobi::FloatAvx2Lanes>(call);
}

#endif
