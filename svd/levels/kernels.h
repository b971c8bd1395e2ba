// SPDX-License-Identifier: MIT
// kernels.h - the single call's kernels of every level this build holds (sse2.h, avx2.h,
// avx512.h on x86-64; portable.h everywhere; lane_kernels.h's over the lane types) and the
// level running: what the method's phases include. Internal to the library.
#ifndef CSVD_LEVELS_KERNELS_H
#define CSVD_LEVELS_KERNELS_H

#include "levels/avx512.h"
#include "levels/instruction_level.h"
#include "levels/lane_kernels.h"
#include "levels/portable.h"

#endif  // CSVD_LEVELS_KERNELS_H
