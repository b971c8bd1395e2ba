// SPDX-License-Identifier: MIT
// instruction_level.cpp - the processor's vector instructions, the operating system's saved
// register state and CSVD_ENABLE_INSTRUCTIONS, read once.
#include "levels/instruction_level.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

// The x86-64 levels, except in the build of the portable arithmetic (no intrinsics).
#if defined(__x86_64__) && !defined(CSVD_PORTABLE)
#define CSVD_X86_LEVELS 1
#include <cpuid.h>
#else
#define CSVD_X86_LEVELS 0
#endif

namespace csvd_levels {
namespace {

#if CSVD_X86_LEVELS
// XCR0, the register state the operating system saves and restores (valid once CPUID says
// OSXSAVE).
std::uint64_t saved_register_state()
{
    std::uint32_t lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (std::uint64_t{hi} << 32) | lo;
}

// The highest level this processor and operating system support.
Level highest_level()
{
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return Level::portable;
    const bool osxsave = ecx & (1u << 27), avx = ecx & (1u << 28);
    if (!osxsave || !avx) return Level::portable;
    const std::uint64_t xcr0 = saved_register_state();
    const bool ymm_state = (xcr0 & 0x6) == 0x6;            // XMM and YMM
    const bool zmm_state = (xcr0 & 0xE6) == 0xE6;          // and opmask, ZMM0-15 high, ZMM16-31
    if (!ymm_state || !__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return Level::portable;
    const bool avx2 = ebx & (1u << 5);
    const bool avx512 = (ebx & (1u << 16)) && (ebx & (1u << 17)) && (ebx & (1u << 31));  // F, DQ, VL
    if (avx2 && avx512 && zmm_state) return Level::avx512;
    return avx2 ? Level::avx2 : Level::portable;
}
#else
Level highest_level() { return Level::portable; }
#endif

int rank(Level level)
{
    switch (level) {
    case Level::avx512: return 2;
    case Level::avx2: return 1;
    default: return 0;
    }
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The characters first..last-1 equal `name` but for the case of ASCII letters.
bool names(const char *first, const char *last, const char *name)
{
    for (; first != last; ++first, ++name) {
        if (*name == '\0') return false;
        const char c = *first >= 'a' && *first <= 'z' ? static_cast<char>(*first - 'a' + 'A') : *first;
        if (c != *name) return false;
    }
    return *name == '\0';
}

// The levels chosen (and detail::running_level) and the request read, kept as integers
// read and written atomically (relaxed: any thread that finds none chosen yet computes the
// same value), with -1 for not yet: no static guard, which would need the C++ runtime that C
// programs linking the static library lack.
constexpr int kNotYet = -1;
int highest_chosen = kNotYet;
int default_chosen = kNotYet;

template <class Choose>
auto chosen_once(int &slot, Choose choose) -> decltype(choose())
{
    int value = __atomic_load_n(&slot, __ATOMIC_RELAXED);
    if (value == kNotYet) {
        value = static_cast<int>(choose());
        __atomic_store_n(&slot, value, __ATOMIC_RELAXED);
    }
    return static_cast<decltype(choose())>(value);
}

Level highest() { return chosen_once(highest_chosen, highest_level); }

int request_chosen = kNotYet;  // a Request

// The cap a request sets; the highest level for none or one not understood.
Level cap_of(Request request)
{
    switch (request) {
    case Request::sse2: return Level::portable;
    case Request::avx2: return Level::avx2;
    default: return Level::avx512;
    }
}

}  // namespace

Request request_of(const char *value)
{
    if (value == nullptr) return Request::none;
    const char *first = value;
    while (blank(*first)) ++first;
    const char *last = first + std::strlen(first);
    while (last != first && blank(last[-1])) --last;
    if (first == last) return Request::none;
    if (names(first, last, "AVX512")) return Request::avx512;
    if (names(first, last, "AVX2")) return Request::avx2;
    if (names(first, last, "SSE2")) return Request::sse2;
    return Request::unknown;
}

Request environment_request()
{
    return chosen_once(request_chosen, [] { return request_of(std::getenv("CSVD_ENABLE_INSTRUCTIONS")); });
}

const char *request_name(Request request)
{
    switch (request) {
    case Request::avx512: return "AVX512";
    case Request::avx2: return "AVX2";
    case Request::sse2: return "SSE2";
    case Request::unknown: return "unknown";
    default: return "";
    }
}

const char *name(Level level)
{
    switch (level) {
    case Level::avx512: return "AVX512";
    case Level::avx2: return "AVX2";
    case Level::portable_eight: return "portable-8";
    default:
#if CSVD_X86_LEVELS
        return "SSE2";
#else
        return "portable";
#endif
    }
}

bool supported(Level level) { return rank(level) <= rank(highest()); }

Level default_level()
{
    return chosen_once(default_chosen, [] {
        const Level cap = cap_of(environment_request());
        return rank(cap) < rank(highest()) ? cap : highest();
    });
}

int detail::running_level = kNotYet;

Level detail::choose_running_level() { return chosen_once(running_level, default_level); }

void run_at(Level level) { __atomic_store_n(&detail::running_level, static_cast<int>(level), __ATOMIC_RELAXED); }

}  // namespace csvd_levels
