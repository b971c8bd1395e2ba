// SPDX-License-Identifier: MIT
// The library's version as the build read it (the CMake project version, passed in as
// CSVD_PROJECT_VERSION) against the header's macros and the version line, and the short
// names of csvd.h as aliases of the prefixed ones.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "csvd.h"

namespace {

std::string header_version()
{
    char text[40];
    std::snprintf(text, sizeof text, "%d.%d.%d", CSVD_VERSION_MAJOR, CSVD_VERSION_MINOR, CSVD_VERSION_PATCH);
    return text;
}

TEST(Version, ProjectVersionIsTheHeaders) { EXPECT_EQ(std::string(CSVD_PROJECT_VERSION), header_version()); }

TEST(Version, VersionLineNamesItAndADate)
{
    const std::string line = csvd_cversion;
    const std::string head = "Version " + header_version() + ", last revised ";
    ASSERT_EQ(line.compare(0, head.size(), head), 0) << line;
    const std::string date = line.substr(head.size());
    ASSERT_EQ(date.size(), 10u) << line;
    for (std::size_t i = 0; i < date.size(); ++i)
        EXPECT_TRUE(i == 4 || i == 7 ? date[i] == '-' : date[i] >= '0' && date[i] <= '9') << line;
}

TEST(Identification, NoticeLinesGiveTheLicence)
{
    EXPECT_NE(std::strstr(csvd_cauthor1, "Copyright"), nullptr) << csvd_cauthor1;
    EXPECT_NE(std::strstr(csvd_cauthor2, "MIT License"), nullptr) << csvd_cauthor2;
}

TEST(ShortNames, AreThePrefixedObjects)
{
    static_assert(MaxDim == CSVD_MAX_DIM && CSVD_MAX_DIM == 8, "MaxDim is the row length 8");
    static_assert(sizeof cname == 64 && sizeof cversion == 64 && sizeof cauthor1 == 64 && sizeof cauthor2 == 64,
                  "the strings keep their 64-character arrays");
    EXPECT_EQ(&cname[0], &csvd_cname[0]);
    EXPECT_EQ(&cversion[0], &csvd_cversion[0]);
    EXPECT_EQ(&cauthor1[0], &csvd_cauthor1[0]);
    EXPECT_EQ(&cauthor2[0], &csvd_cauthor2[0]);
}

// (1 + 2^-12)^2 + 3^2 = 10 + 2^-11 + 2^-24 needs 28 significant bits: a float evaluation
// would lose the last term; the wide one (double or extended) keeps it exactly.
TEST(ShortNames, NormIsTheSquaredMagnitudeInWidePrecision)
{
    const ComplexF z{1.0f + 0x1p-12f, 3.0f};
    const long double expected = 10.0L + 0x1p-11L + 0x1p-24L;
    EXPECT_EQ(csvd_norm(z), expected);
    EXPECT_EQ(Norm(z), expected);
}

}  // namespace
