// SPDX-License-Identifier: MIT
// instruction_level.h - which vector instructions the library runs, chosen once per process.
// Internal to the library and its tests; not part of the public API.
//
// On x86-64 the level is the highest the processor and the operating system support (CPUID
// for the instructions, XGETBV for the register state the system saves: YMM for AVX2; ZMM
// and the opmask registers besides for AVX-512 F, DQ and VL), capped by the environment
// variable CSVD_ENABLE_INSTRUCTIONS:
//   AVX512  eight lanes of doubles in the batch and the single call's reflections and rotations
//   AVX2    four lanes (YMM)
//   SSE2    the x86-64 baseline: the batch runs the portable lanes (four lanes in two 128-bit
//           registers), the single call its SSE2 code
// The variable is read once, at the first call that needs the level; the name may be in any
// case and have blanks around it (" avx2 "); a value other than these three (or none) leaves
// the default. Elsewhere the level is always the portable lanes. Every level gives the same
// bits.
#ifndef CSVD_LEVELS_INSTRUCTION_LEVEL_H
#define CSVD_LEVELS_INSTRUCTION_LEVEL_H

namespace csvd_levels {

enum class Level {
    portable,        // the portable lanes, four wide ("SSE2" on x86-64)
    portable_eight,  // the portable lanes built eight wide: the AVX-512 logic on any machine (tests only)
    avx2,
    avx512,
};

// "AVX512", "AVX2", "SSE2" (on x86-64; "portable" elsewhere), "portable-8".
const char *name(Level level);

// True when this machine can run the level (the portable ones: always).
bool supported(Level level);

// The level the variable and the processor choose.
Level default_level();

// What a value of CSVD_ENABLE_INSTRUCTIONS asks for: nothing (unset, empty or blank), one of
// the three levels, or something the library does not understand (which leaves the default).
enum class Request { none, avx512, avx2, sse2, unknown };

// The request of a value (null: the variable is not set): the name in any case, with blanks
// (space, tab, newline, carriage return, vertical tab, form feed) around it.
Request request_of(const char *value);

// The request the variable made when the library read it, once, to choose the default level.
Request environment_request();

// "AVX512", "AVX2", "SSE2"; "" for none, "unknown" for a value not understood.
const char *request_name(Request request);

namespace detail {
// The level running, as an integer; -1 until the first call chooses it.
extern int running_level;
Level choose_running_level();
}  // namespace detail

// The level the library runs now: the default, or the one a test set. Read by each call's
// door (calls/), once per call, so the usual case is one load.
inline Level current()
{
    const int level = __atomic_load_n(&detail::running_level, __ATOMIC_RELAXED);
    return level >= 0 ? static_cast<Level>(level) : detail::choose_running_level();
}

// Tests: run `level` from now on (it must be supported). Not thread-safe: no call of the
// library may run meanwhile.
void run_at(Level level);

// The single call's vector kernels: AVX2 at levels avx2 and avx512, AVX-512 at avx512.
inline bool avx2_kernels()
{
    const Level level = current();
    return level == Level::avx2 || level == Level::avx512;
}
inline bool avx512_kernels() { return current() == Level::avx512; }

}  // namespace csvd_levels

#endif  // CSVD_LEVELS_INSTRUCTION_LEVEL_H
