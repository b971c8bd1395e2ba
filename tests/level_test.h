// SPDX-License-Identifier: MIT
// GoogleTest tests run at every instruction level the library has, one test instance per
// level, each skipped by name where this processor lacks it.
#ifndef CSVD_TESTS_LEVEL_TEST_H
#define CSVD_TESTS_LEVEL_TEST_H

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "instruction_levels.h"

namespace csvd_levels {
// GoogleTest prints a level by its name.
inline void PrintTo(Level level, std::ostream *out) { *out << name(level); }
}  // namespace csvd_levels

// A level's name as a test name ("AVX512", "portable_8").
inline std::string level_test_name(const ::testing::TestParamInfo<csvd_levels::Level> &info)
{
    std::string name = csvd_levels::name(info.param);
    for (char &c : name)
        if (c == '-') c = '_';
    return name;
}

// A test of one level: skipped, with the level named, where the processor lacks it.
class AtEveryLevel : public ::testing::TestWithParam<csvd_levels::Level> {
protected:
    void SetUp() override
    {
        if (!csvd_levels::supported(GetParam()))
            GTEST_SKIP() << "SKIP: this build or processor cannot run " << csvd_levels::name(GetParam());
    }
};

#define CSVD_INSTANTIATE_AT_EVERY_LEVEL(suite) \
    INSTANTIATE_TEST_SUITE_P(Levels, suite, ::testing::ValuesIn(library_levels()), level_test_name)

#endif  // CSVD_TESTS_LEVEL_TEST_H
