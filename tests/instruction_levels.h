// SPDX-License-Identifier: MIT
// The instruction levels a test runs the library at, one test instance per level: every
// level the library has, each skipped by name where this processor lacks it.
#ifndef CSVD_TESTS_INSTRUCTION_LEVELS_H
#define CSVD_TESTS_INSTRUCTION_LEVELS_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arithmetic/instruction_level.h"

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

// A level's name as a test name ("AVX512", "portable_8").
inline std::string level_test_name(const ::testing::TestParamInfo<csvd_levels::Level> &info)
{
    std::string name = csvd_levels::name(info.param);
    for (char &c : name)
        if (c == '-') c = '_';
    return name;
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

// A test of one level: skipped, with the level named, where the processor lacks it.
class AtEveryLevel : public ::testing::TestWithParam<csvd_levels::Level> {
protected:
    void SetUp() override
    {
        if (!csvd_levels::supported(GetParam()))
            GTEST_SKIP() << "SKIP: this processor cannot run " << csvd_levels::name(GetParam());
    }
};

#define CSVD_INSTANTIATE_AT_EVERY_LEVEL(suite) \
    INSTANTIATE_TEST_SUITE_P(Levels, suite, ::testing::ValuesIn(library_levels()), level_test_name)

#endif  // CSVD_TESTS_INSTRUCTION_LEVELS_H
