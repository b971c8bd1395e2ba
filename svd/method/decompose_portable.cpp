// SPDX-License-Identifier: MIT
// decompose_portable.cpp - the single call's method in the scalar formulas: SSE2 on x86-64
// (its kernels one complex number per register), portable code on every other platform.
#define CSVD_PHASE_COPY __attribute__((noinline))
#include "method/decompose.h"

CSVD_DEFINE_METHOD_COPY(portable)
