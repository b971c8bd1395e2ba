// SPDX-License-Identifier: MIT
// batch_avx2.cpp - the batch's lanes four wide on AVX2. Built into every x86-64 library;
// run where the processor and the operating system have AVX2.
#include "arithmetic/fast_path.h"
#include "batch/levels.h"

#if CSVD_SSE2_FAST_PATH

#define CSVD_LANE_TARGET CSVD_AVX2_TARGET
#include "batch/lane_batch.h"

void csvd_batch_levels::decompose_avx2(const BatchCall &call)
{
    csvd_batch::decompose_in_groups_of_four<csvd_batch::Avx2Lanes>(call);
}

#endif
