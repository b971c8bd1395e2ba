// SPDX-License-Identifier: MIT
// The instruction levels the tests and the fuzzer run the library at: every level the
// library has on this platform, and a way to run one of them.
#ifndef CSVD_TESTS_INSTRUCTION_LEVELS_H
#define CSVD_TESTS_INSTRUCTION_LEVELS_H

#include <string>
#include <vector>

#include "levels/instruction_level.h"

// Every level of this platform's library: the portable lanes four and eight wide, and on
// x86-64 AVX2 and AVX-512.
inline std::vector<csvd_levels::Level> library_levels()
{
    using csvd_levels::Level;
#if defined(__x86_64__) && !defined(CSVD_PORTABLE)
    return {Level::portable, Level::portable_eight, Level::avx2, Level::avx512};
#else
    return {Level::portable, Level::portable_eight};
#endif
}

// Runs the library at a level for the life of the object, then at the one before.
class RunAt {
public:
    explicit RunAt(csvd_levels::Level level) : previous_(csvd_levels::current()) { csvd_levels::run_at(level); }
    ~RunAt() { csvd_levels::run_at(previous_); }
    RunAt(const RunAt &) = delete;
    RunAt &operator=(const RunAt &) = delete;

private:
    csvd_levels::Level previous_;
};

#endif  // CSVD_TESTS_INSTRUCTION_LEVELS_H
