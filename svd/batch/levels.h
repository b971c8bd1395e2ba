// SPDX-License-Identifier: MIT
// levels.h - the batch's lanes, one entry per lane type, each built in its own file with
// its instruction set (batch_avx512.cpp, batch_avx2.cpp, batch_portable.cpp). Internal to
// the batch.
#ifndef CSVD_BATCH_LEVELS_H
#define CSVD_BATCH_LEVELS_H

#include <cstddef>

#include "csvd.h"
#include "method/batch_call.h"

namespace csvd_batch_levels {

// The arguments of one call, already checked.
using BatchCall = csvd_detail::BatchCall;

// Rows a group holds at most; taller matrices go through CSVD one by one.
constexpr int kMaxGroupRows = 64;

// Rows up to which the eight-lane types' groups hold a copy of U: their copies of A and U
// take twice the stack of four lanes per row, and a batch must run on a 64 KiB thread.
// Taller matrices take groups without U's copy: none when the batch asks for no U (nu == 0),
// else U takes A's storage once A is final (A goes back to the caller's storage first).
constexpr int kMaxEightLaneRows = 32;

// The whole batch through groups of lanes (m <= kMaxGroupRows): eight lanes of AVX-512, four
// of AVX2 (x86-64 only, on processors that have them), the portable lanes four or eight wide
// (every platform).
void decompose_avx512(const BatchCall &call);
void decompose_avx2(const BatchCall &call);
void decompose_portable(const BatchCall &call);
void decompose_portable_eight(const BatchCall &call);

}  // namespace csvd_batch_levels

#endif  // CSVD_BATCH_LEVELS_H
