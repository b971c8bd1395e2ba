// SPDX-License-Identifier: MIT
// The choice of the instruction level: CSVD_ENABLE_INSTRUCTIONS caps the default (CTest runs
// this program once per value, with the level the value must give in
// CSVD_TEST_EXPECTED_LEVEL), and a test can run the library at any level it has.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "levels/instruction_level.h"
#include "instruction_levels.h"

namespace {

using csvd_levels::Level;

// The highest supported level at or below `cap`.
Level capped(Level cap)
{
    if (cap == Level::avx512 && csvd_levels::supported(Level::avx512)) return Level::avx512;
    if (cap != Level::portable && csvd_levels::supported(Level::avx2)) return Level::avx2;
    return Level::portable;
}

Level level_named(const std::string &name)
{
    if (name == "AVX512") return Level::avx512;
    if (name == "AVX2") return Level::avx2;
    return Level::portable;
}

TEST(InstructionLevel, TheVariableCapsTheDefault)
{
    const char *expected = std::getenv("CSVD_TEST_EXPECTED_LEVEL");
    if (expected == nullptr) GTEST_SKIP() << "SKIP: CTest runs this with CSVD_ENABLE_INSTRUCTIONS set";
    const Level want = capped(level_named(expected));
    EXPECT_STREQ(csvd_levels::name(csvd_levels::default_level()), csvd_levels::name(want))
        << "the level expected for CSVD_ENABLE_INSTRUCTIONS=" << expected;
    EXPECT_EQ(csvd_levels::current(), want);
    EXPECT_EQ(csvd_levels::avx2_kernels(), want == Level::avx2 || want == Level::avx512);
    EXPECT_EQ(csvd_levels::avx512_kernels(), want == Level::avx512);
}

// What the library finds the processor supports, against the compiler's own reading of
// CPUID (__builtin_cpu_supports; Linux enables the registers of the extensions it knows).
// The portable lanes run everywhere.
TEST(InstructionLevel, SupportIsWhatTheProcessorHas)
{
    EXPECT_TRUE(csvd_levels::supported(Level::portable));
    EXPECT_TRUE(csvd_levels::supported(Level::portable_eight));
#if defined(__x86_64__) && !defined(CSVD_PORTABLE)
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2");
    const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                        __builtin_cpu_supports("avx512vl");
    EXPECT_EQ(csvd_levels::supported(Level::avx2), avx2);
    EXPECT_EQ(csvd_levels::supported(Level::avx512), avx512);
#endif
}

TEST(InstructionLevel, RunAtSetsTheLevelUntilTheScopeEnds)
{
    const Level before = csvd_levels::current();
    for (const Level level : library_levels()) {
        if (!csvd_levels::supported(level)) continue;
        {
            const RunAt at(level);
            EXPECT_EQ(csvd_levels::current(), level) << csvd_levels::name(level);
        }
        EXPECT_EQ(csvd_levels::current(), before);
    }
}

}  // namespace
