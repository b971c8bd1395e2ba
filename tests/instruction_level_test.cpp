// SPDX-License-Identifier: MIT
// The choice of the instruction level: CSVD_ENABLE_INSTRUCTIONS caps the default (CTest runs
// this program once per value, with the level the value must give in
// CSVD_TEST_EXPECTED_LEVEL and what the library must make of it in
// CSVD_TEST_EXPECTED_REQUEST), how a value is read, and a test can run the library at any
// level it has; CSVDInstructionLevel names the level that runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "csvd.h"
#include "csvd.hpp"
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
    EXPECT_STREQ(CSVDInstructionLevel(), csvd_levels::name(want));
    EXPECT_STREQ(csvd::instruction_level(), csvd_levels::name(want));
    const char *request = std::getenv("CSVD_TEST_EXPECTED_REQUEST");
    ASSERT_NE(request, nullptr) << "CTest sets CSVD_TEST_EXPECTED_REQUEST with CSVD_TEST_EXPECTED_LEVEL";
    EXPECT_STREQ(csvd::instruction_request(), request);
    EXPECT_STREQ(CSVDInstructionRequest(), request) << "for CSVD_ENABLE_INSTRUCTIONS='" << std::getenv("CSVD_ENABLE_INSTRUCTIONS") << "'";
}

// How a value of the variable is read: the three names in any case, with blanks around them;
// nothing for no value or a blank one; anything else, a blank inside or a character more or
// less included, not understood.
TEST(InstructionLevel, TheVariableIsReadInAnyCaseWithBlanksAround)
{
    using csvd_levels::Request;
    const struct {
        const char *value;
        Request request;
    } table[] = {
        {nullptr, Request::none},      {"", Request::none},           {" \t\n", Request::none},
        {"AVX512", Request::avx512},   {"avx512", Request::avx512},   {"Avx512", Request::avx512},
        {" aVx512\t", Request::avx512}, {"AVX2", Request::avx2},       {" avx2 ", Request::avx2},
        {"\tAvX2\r\n", Request::avx2}, {"SSE2", Request::sse2},       {"sse2\n", Request::sse2},
        {"\v\fSsE2", Request::sse2},    {"AVX 2", Request::unknown},   {"AVX2x", Request::unknown},
        {"AVX", Request::unknown},     {"AVX-512", Request::unknown}, {"avx3", Request::unknown},
        {"SSE", Request::unknown},     {"portable", Request::unknown}, {"AVX2,SSE2", Request::unknown},
        {"\xC3\x85VX2", Request::unknown},
    };
    for (const auto &row : table) {
        const std::string shown = row.value == nullptr ? "(unset)" : "'" + std::string(row.value) + "'";
        EXPECT_EQ(csvd_levels::request_of(row.value), row.request) << shown;
    }
    EXPECT_STREQ(csvd_levels::request_name(Request::none), "");
    EXPECT_STREQ(csvd_levels::request_name(Request::avx512), "AVX512");
    EXPECT_STREQ(csvd_levels::request_name(Request::avx2), "AVX2");
    EXPECT_STREQ(csvd_levels::request_name(Request::sse2), "SSE2");
    EXPECT_STREQ(csvd_levels::request_name(Request::unknown), "unknown");
}

// The level's name follows a test's choice of level, the eight-wide portable lanes being the
// portable lanes ("SSE2" on x86-64, where the four-wide ones are the SSE2 level).
TEST(InstructionLevel, CSVDInstructionLevelNamesTheLevelRunning)
{
#if defined(__x86_64__) && !defined(CSVD_PORTABLE)
    const char *portable = "SSE2";
#else
    const char *portable = "portable";
#endif
    const struct {
        Level level;
        const char *name;
    } table[] = {{Level::portable, portable}, {Level::portable_eight, "portable"}, {Level::avx2, "AVX2"},
                 {Level::avx512, "AVX512"}};
    for (const auto &row : table) {
        if (!csvd_levels::supported(row.level)) continue;
        const RunAt at(row.level);
        EXPECT_STREQ(CSVDInstructionLevel(), row.name) << csvd_levels::name(row.level);
    }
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
