// SPDX-License-Identifier: MIT
// batch_avx512.cpp - the batch's lanes eight wide on AVX-512 (F, DQ, VL). Built into every
// x86-64 library; run where the processor and the operating system have AVX-512.
#include "arithmetic/fast_path.h"
#include "batch/levels.h"

#if CSVD_SSE2_FAST_PATH

#define CSVD_LANE_TARGET CSVD_AVX512_TARGET
#include "batch/lane_batch.h"

void csvd_batch_levels::decompose_avx512(const BatchCall &call)
{
    csvd_batch::decompose_in_groups_of_eight<csvd_batch::Avx512Lanes>(call);
}

#endif
