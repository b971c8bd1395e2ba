// SPDX-License-Identifier: MIT
// batch_portable.cpp - the batch's portable lanes, in standard C++ with the compiler's
// vector extensions: four wide on every platform (two 128-bit registers per vector of
// doubles on SSE2, NEON or VSX), and eight wide, the AVX-512 lanes' logic, for the tests.
#include "batch/lane_batch.h"

void csvd_batch_levels::decompose_portable(const BatchCall &call)
{
    csvd_batch::decompose_in_groups_of_four<csvd_batch::PortableLanes<4>>(call);
}

void csvd_batch_levels::decompose_portable_eight(const BatchCall &call)
{
    csvd_batch::decompose_in_groups_of_eight<csvd_batch::PortableLanes<8>>(call);
}
