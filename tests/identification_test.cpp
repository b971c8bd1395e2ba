// SPDX-License-Identifier: MIT
// The library's version as the build read it (the CMake project version, passed in as
// CSVD_PROJECT_VERSION) against the header's macros and the version line, the short
// names of csvd.h as aliases of the prefixed ones, and the texts of the check codes against
// the tables of docs/c-api.md (CSVD_C_API_DOC).
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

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

// The tables of the check codes in docs/c-api.md, each a map from code to the message its row
// gives: "argument i (name): " and the limit, the page's typography in ASCII. Rows that name a
// range of codes ("-4 .. -8 | m, n, p, nu, nv | as -2 .. -6 of CSVDCheck") take the texts of
// the codes they refer to in the table before.
struct CodeTable {
    std::map<int, std::string> messages;
    std::map<int, std::string> arguments;
};

std::string replace_all(std::string text, const std::string &from, const std::string &to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string ascii(std::string text)
{
    text = replace_all(text, "\u2212", "-");
    text = replace_all(text, "\u2265", ">=");
    text = replace_all(text, "\u2264", "<=");
    text = replace_all(text, "`", "");
    const std::size_t first = text.find_first_not_of(' '), last = text.find_last_not_of(' ');
    return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

std::vector<std::string> split(const std::string &text, const std::string &by)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t at = text.find(by); at != std::string::npos; start = at + by.size(), at = text.find(by, start))
        parts.push_back(ascii(text.substr(start, at - start)));
    parts.push_back(ascii(text.substr(start)));
    return parts;
}

std::vector<CodeTable> code_tables()
{
    std::ifstream page(CSVD_C_API_DOC);
    std::vector<CodeTable> tables;
    std::string line;
    bool inside = false;
    while (std::getline(page, line)) {
        if (line.rfind("| code | argument |", 0) == 0) {
            tables.emplace_back();
            inside = true;
            continue;
        }
        if (!inside || line.rfind("|---", 0) == 0) continue;
        if (line.rfind("|", 0) != 0) {
            inside = false;
            continue;
        }
        const std::vector<std::string> cells = split(line.substr(1, line.size() - 2), "|");
        if (cells.size() != 3) {
            ADD_FAILURE() << "a row of three cells expected: " << line;
            continue;
        }
        CodeTable &table = tables.back();
        const std::vector<std::string> codes = split(cells[0], "..");
        if (codes.size() == 1) {
            const int code = std::atoi(codes[0].c_str());
            table.arguments[code] = cells[1];
            table.messages[code] = code == 0 ? "" : "argument " + std::to_string(-code) + " (" + cells[1] + "): " + cells[2];
            continue;
        }
        // A range of codes: the arguments listed, the texts of a range of the table before.
        const std::vector<std::string> names = split(cells[1], ",");
        const int first = std::atoi(codes[0].c_str()), last = std::atoi(codes[1].c_str());
        int referred = 0;
        if (std::sscanf(cells[2].c_str(), "as %d", &referred) != 1 || tables.size() < 2 ||
            names.size() != static_cast<std::size_t>(first - last + 1)) {
            ADD_FAILURE() << "a range of codes, its arguments and the codes of the table before they refer to expected: "
                          << line;
            continue;
        }
        for (int code = first; code >= last; --code) {
            const std::string &referred_message = tables[tables.size() - 2].messages[referred - (first - code)];
            const std::string limit = referred_message.substr(referred_message.find("): ") + 3);
            const std::string &name = names[static_cast<std::size_t>(first - code)];
            table.arguments[code] = name;
            table.messages[code] = "argument " + std::to_string(-code) + " (" + name + "): " + limit;
        }
    }
    return tables;
}

// Each row of both tables is its function's text for the code; each code names the argument of
// that place in the parameter list; no code is missing; 0 and the codes of neither table have
// their fixed texts.
TEST(CheckMessages, AreTheRowsOfTheDocumentedTables)
{
    const std::vector<CodeTable> tables = code_tables();
    ASSERT_EQ(tables.size(), 2u) << "CSVDCheck's and CSVDBatchCheck's tables in " << CSVD_C_API_DOC;
    const struct {
        const char *function;
        const char *(*message)(int);
        std::vector<std::string> parameters;
        const char *unknown;
    } checks[] = {
        {"CSVDCheck", CSVDCheckMessage, {"A", "m", "n", "p", "nu", "nv", "s", "U", "V"}, "not a code of CSVDCheck"},
        {"CSVDBatchCheck",
         CSVDBatchCheckMessage,
         {"count", "A", "strideA", "m", "n", "p", "nu", "nv", "s", "strideS", "U", "strideU", "V", "strideV"},
         "not a code of CSVDBatchCheck"},
    };
    for (std::size_t t = 0; t < 2; ++t) {
        const auto &check = checks[t];
        const CodeTable &table = tables[t];
        const int count = static_cast<int>(check.parameters.size());
        for (int code = -1; code >= -count; --code) {
            ASSERT_EQ(table.messages.count(code), 1u) << check.function << "'s table has no row for " << code;
            EXPECT_EQ(table.arguments.at(code), check.parameters[static_cast<std::size_t>(-code - 1)])
                << check.function << " code " << code << " names the argument of its place";
            EXPECT_EQ(std::string(check.message(code)), table.messages.at(code)) << check.function << " code " << code;
        }
        EXPECT_EQ(table.messages.size(), static_cast<std::size_t>(count) + table.messages.count(0)) << check.function;
        EXPECT_STREQ(check.message(0), "the arguments are valid");
        for (int code : {1, -count - 1, 100, INT_MIN, INT_MAX}) EXPECT_STREQ(check.message(code), check.unknown) << code;
    }
}

}  // namespace
