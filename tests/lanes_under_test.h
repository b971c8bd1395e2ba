// SPDX-License-Identifier: MIT
// lanes_under_test.h - the lane type a per-lane-type test is built for: CSVD_TEST_LANES is
// AVX512, AVX2, PORTABLE8, PORTABLE4 or PLAIN8 (the portable lanes as plain arrays, the form
// for compilers without vector extensions), and CSVD_LANE_TARGET its instruction set. The
// test includes this before the lane kernels and gets TestLanes, kLevel (the instruction
// level that runs them) and kLanes.
#ifndef CSVD_TESTS_LANES_UNDER_TEST_H
#define CSVD_TESTS_LANES_UNDER_TEST_H

#include "arithmetic/fast_path.h"

#define CSVD_TEST_LANES_IS(x) (CSVD_TEST_LANES == x)
#define AVX512 1
#define AVX2 2
#define PORTABLE8 3
#define PORTABLE4 4
#define PLAIN8 5
#if CSVD_TEST_LANES_IS(PLAIN8)
#define CSVD_PLAIN_LANES
#endif
#if CSVD_TEST_LANES_IS(AVX512) || CSVD_TEST_LANES_IS(AVX2)
#if !CSVD_SSE2_FAST_PATH
#error "the AVX-512 and AVX2 lanes are built on x86-64 only"
#endif
#endif
#if CSVD_TEST_LANES_IS(AVX512)
#define CSVD_LANE_TARGET CSVD_AVX512_TARGET
#elif CSVD_TEST_LANES_IS(AVX2)
#define CSVD_LANE_TARGET CSVD_AVX2_TARGET
#endif

#include "levels/lane_types.h"
#include "levels/instruction_level.h"

namespace lanes_under_test {

#if CSVD_TEST_LANES_IS(AVX512)
using TestLanes = csvd_batch::Avx512Lanes;
constexpr csvd_levels::Level kLevel = csvd_levels::Level::avx512;
#elif CSVD_TEST_LANES_IS(AVX2)
using TestLanes = csvd_batch::Avx2Lanes;
constexpr csvd_levels::Level kLevel = csvd_levels::Level::avx2;
#elif CSVD_TEST_LANES_IS(PORTABLE8) || CSVD_TEST_LANES_IS(PLAIN8)
using TestLanes = csvd_batch::PortableLanes<8>;
constexpr csvd_levels::Level kLevel = csvd_levels::Level::portable_eight;
#else
using TestLanes = csvd_batch::PortableLanes<4>;
constexpr csvd_levels::Level kLevel = csvd_levels::Level::portable;
#endif
constexpr int kLanes = TestLanes::kWidth;

}  // namespace lanes_under_test

#endif  // CSVD_TESTS_LANES_UNDER_TEST_H
