// SPDX-License-Identifier: MIT
// build_checks.h - what the arithmetic requires of the compiler, target and flags. A build
// that cannot give the defined bits stops here with the reason, instead of building a
// library that gives other bits. Internal to the library.
#ifndef CSVD_ARITHMETIC_BUILD_CHECKS_H
#define CSVD_ARITHMETIC_BUILD_CHECKS_H

#include <cfloat>
#include <cstdint>
#include <limits>

// IEEE 754 binary32 and binary64: every bound of the fast path's rounding test, and the
// software extended format's conversions, are stated for them.
static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<float>::digits == 24,
              "csvd needs IEEE 754 single precision for float");
static_assert(std::numeric_limits<double>::is_iec559 && std::numeric_limits<double>::digits == 53,
              "csvd needs IEEE 754 double precision for double");

// The NaN the library stores for every NaN result (method.h's not_a_number) has the same
// bits everywhere: positive, quiet, no payload.
static_assert(__builtin_bit_cast(std::uint32_t, std::numeric_limits<float>::quiet_NaN()) == 0x7FC00000u,
              "csvd needs quiet_NaN() to be the float 0x7fc00000");

// Each float and double operation must be rounded to its own type: with excess precision
// (the x87 evaluating float and double code, FLT_EVAL_METHOD 1 or 2) a float result is
// not rounded when the code stores it, and the double evaluation is not the one the
// rounding test is proven for.
#if !defined(FLT_EVAL_METHOD) || FLT_EVAL_METHOD != 0
#error "csvd needs float and double evaluated in their own precision (FLT_EVAL_METHOD 0): on 32-bit x86 build with -msse2 -mfpmath=sse (the project's CMake adds them)"
#endif

// Value-changing optimisations reorder or drop the roundings the results are made of.
#if defined(__FAST_MATH__)
#error "csvd must not be built with -ffast-math (or -Ofast): its results are defined to the bit"
#endif
#if defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__
#error "csvd must not be built with -ffinite-math-only: it returns NaN and infinity where its contract says so"
#endif

// Contraction of a*b + c into a fused multiply-add changes a rounding. The build turns it
// off with -ffp-contract=off; clang also honours the pragma, for code built without it.
#if defined(__clang__)
#pragma clang fp contract(off)
#endif

#endif  // CSVD_ARITHMETIC_BUILD_CHECKS_H
