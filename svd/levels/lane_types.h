// SPDX-License-Identifier: MIT
// lane_types.h - the contract of the vector types the batch's lanes run on, one per instruction level, all
// with the same operations: the lane kernels (lanes.h), the batch's phases (batch/) and the
// single call's kernels over lane types (lane_kernels.h) are written once over a lane type L
// and instantiated for each.
//
//   Avx512Lanes    eight doubles (ZMM), eight floats (YMM); masks are __mmask8
//   Avx2Lanes      four doubles (YMM), four floats (XMM); masks are float vectors
//   PortableLanes<W>  W doubles in standard C++ with the compiler's vector extensions (g++,
//                  clang++): SSE2 on x86-64, NEON, VSX, the z vector facility or RISC-V's as
//                  the target has them, plain code where it has none
//
// Loads and stores: loadf, storef, loadd and loadi take addresses aligned to the vector's size
// (the batch's lane storage, RealFactors' rows); load_split and store_split take kWidth
// complex floats side by side at any address (the targets of a reflection in a row of a
// matrix) as a vector of real and one of imaginary parts, the lanes in an order of the type's
// own that store_split undoes (Avx2Lanes: numbers 0, 2, 1, 3).
//
// set(x) and broadcast(x) give the same vector, x in every lane; broadcast builds it in
// registers where set may go through memory (the portable lanes' set, as the batch's code
// was measured with), for code that needs the value at once.
//
// Every type gives the same bits for the same operation: IEEE double arithmetic, correctly
// rounded conversions to float, max(a, b) = a > b ? a : b (the second operand for two zeros
// and for NaN, as the x86 instruction), comparisons of floats as C++'s. A lane type's
// functions carry its instruction set as a target attribute; the code built over it carries
// the same attribute (CSVD_LANE_TARGET, set by the file that instantiates it), so that one
// x86-64 build holds every level and runs the one the processor has.
//
// Internal to the library and its tests: the batch (batch/) and the single call's kernels
// over lane types (lane_kernels.h).
//
// svd/levels/ holds one file per instruction level, each with that level's lane type and the
// single call's kernels for it (sse2.h, avx2.h, avx512.h, portable.h), the kernels written
// once over the lane types (lane_kernels.h, with the rounding tests on every lane,
// lane_rounding.h), and the choice of the level the library runs (instruction_level.h). It
// may include arithmetic/ and csvd.h only.
#ifndef CSVD_LEVELS_LANE_TYPES_H
#define CSVD_LEVELS_LANE_TYPES_H

#include "levels/avx512.h"    // Avx512Lanes
#include "levels/avx2.h"      // Avx2Lanes
#include "levels/portable.h"  // PortableLanes<W>

#endif  // CSVD_LEVELS_LANE_TYPES_H
