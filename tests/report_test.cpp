// SPDX-License-Identifier: MIT
// The report of QuarnelRun, byte for byte against the expected reports of both cases
// (time stamps and the toolchain name of the version line matched by pattern), and the
// choice of the case for a table of command lines.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct ProgramRun {
    std::string out;
    int status = -1;  // exit status, -1 if the program did not exit normally
};

// Runs the program with exactly these arguments (no shell) and collects its standard output.
ProgramRun run_program(const std::vector<std::string> &args)
{
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        std::vector<char *> argv;
#ifdef QUARNEL_RUN_EMULATOR
        argv.push_back(const_cast<char *>(QUARNEL_RUN_EMULATOR));  // a foreign build: the program under it
#endif
        argv.push_back(const_cast<char *>(QUARNEL_RUN_PATH));
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    ProgramRun run;
    char buf[4096];
    ssize_t got;
    while ((got = read(fds[0], buf, sizeof buf)) > 0) run.out.append(buf, static_cast<std::size_t>(got));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    if (start < text.size()) lines.push_back(text.substr(start));  // text without a final newline
    return lines;
}

bool ends_with(const std::string &text, const std::string &tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Each character of text against a template: A upper-case letter, a lower-case letter,
// 9 digit, _ digit or space; any other character stands for itself.
bool matches_template(const std::string &text, const std::string &pattern)
{
    if (text.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const char p = pattern[i];
        const bool ok = p == 'A' ? std::isupper(c) : p == 'a' ? std::islower(c) : p == '9' ? std::isdigit(c)
                      : p == '_' ? (std::isdigit(c) || c == ' ') : c == static_cast<unsigned char>(p);
        if (!ok) return false;
    }
    return true;
}

// "Tue Dec 22 13:37:53 2026  0.00 sec.": asctime's 24 characters, two spaces, %.2f seconds.
bool is_timestamp(const std::string &line)
{
    const std::string tail = " sec.";
    if (line.size() < 24 + 2 + 4 + tail.size() || !ends_with(line, tail)) return false;
    const std::string seconds = line.substr(26, line.size() - 26 - tail.size());
    return matches_template(line.substr(0, 26), "Aaa Aaa _9 99:99:99 9999  ") &&
           matches_template(seconds, std::string(seconds.size() - 3, '9') + ".99");
}

// Whether a line of the output stands where the expected report has `expected`: the same
// text, or what a placeholder stands for.
bool line_matches(const std::string &line, const std::string &expected)
{
    const bool worded = !line.empty() && line[0] != ' ';
    if (expected == "<VERSION>") return worded && ends_with(line, " Console Version 1.1.1") && line.size() > 22;
    if (expected == "<NOTICE1>" || expected == "<NOTICE2>") return worded;
    if (expected == "<TIMESTAMP>") return is_timestamp(line);
    return line == expected;
}

// Empty when the output matches the expected report; otherwise the first difference.
std::string report_mismatch(const std::string &output, const std::string &expected)
{
    if (output.empty() || output.back() != '\n') return "output does not end with a newline";
    const auto got = split_lines(output);
    const auto want = split_lines(expected);
    for (std::size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
        const std::string g = i < got.size() ? got[i] : "<missing>";
        const std::string w = i < want.size() ? want[i] : "<none>";
        if (i >= got.size() || i >= want.size() || !line_matches(g, w))
            return "line " + std::to_string(i + 1) + ": got \"" + g + "\", expected \"" + w + "\"";
    }
    return "";
}

std::string expected_report(int test_case)
{
    return read_file(std::string(GOLDEN_DIR) + "/case" + std::to_string(test_case) + ".txt");
}

TEST(Report, ExpectedReportsAreReadable)
{
    EXPECT_NE(expected_report(1).find("Running test case 1 of 2"), std::string::npos);
    EXPECT_NE(expected_report(2).find("Running test case 2 of 2"), std::string::npos);
}

TEST(Report, PlaceholdersMatchOnlyWhatTheyStandFor)
{
    EXPECT_TRUE(line_matches("Tue Dec  2 03:07:53 2026  12.25 sec.", "<TIMESTAMP>"));
    EXPECT_FALSE(line_matches("Tue Dec  2 03:07:53 2026 12.25 sec.", "<TIMESTAMP>"));
    EXPECT_FALSE(line_matches("Tue Dec  2 03:07:53 2026  12.2 sec.", "<TIMESTAMP>"));
    EXPECT_TRUE(line_matches("GNU C++ Console Version 1.1.1", "<VERSION>"));
    EXPECT_FALSE(line_matches(" Console Version 1.1.1", "<VERSION>"));
    EXPECT_FALSE(line_matches("", "<NOTICE1>"));
}

TEST(Report, MismatchIsDetected)
{
    // The comparison itself must be able to fail: one digit changed in a singular value.
    std::string report = expected_report(2);
    const std::size_t pos = report.find("2.2557526");
    ASSERT_NE(pos, std::string::npos);
    report[pos + 8] = '7';
    EXPECT_NE(report_mismatch(report, expected_report(2)), "");
}

struct CaseSelection {
    const char *label;
    std::vector<std::string> args;
    int test_case;
};

class CaseSelectionTest : public ::testing::TestWithParam<CaseSelection> {};

TEST_P(CaseSelectionTest, PrintsTheReportOfTheSelectedCase)
{
    const CaseSelection &c = GetParam();
    const ProgramRun run = run_program(c.args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(report_mismatch(run.out, expected_report(c.test_case)), "");
}

std::vector<CaseSelection> case_selections()
{
    std::vector<CaseSelection> table = {
        {"none", {}, 1},
        {"one", {"1"}, 1},
        {"two", {"2"}, 2},
        {"three", {"3"}, 1},
        {"zero", {"0"}, 1},
        {"minus_two", {"-2"}, 1},
        {"letter", {"x"}, 1},
        {"twelve", {"12"}, 1},
        {"twenty", {"20"}, 1},
        {"two_abc", {"2abc"}, 2},
        {"zero_two", {"02"}, 2},
        {"space_two", {" 2"}, 2},
        {"several", {"2", "1", "x"}, 2},
        {"several_first_bad", {"7", "2"}, 1},
        {"empty", {""}, 1},
        {"long_two", {"2" + std::string(100000, 'z')}, 2},
        {"long_digits", {std::string(100000, '2')}, 1},
        {"high_bytes", {"\xff\xfe\x80"}, 1},
        {"two_high_byte", {"2\xe9"}, 2},
    };
    CaseSelection many{"hundreds_of_arguments", {}, 2};
    for (int i = 0; i < 500; ++i) many.args.push_back(i == 0 ? "2" : std::to_string(i));
    table.push_back(many);
    return table;
}

INSTANTIATE_TEST_SUITE_P(Arguments, CaseSelectionTest, ::testing::ValuesIn(case_selections()),
                         [](const ::testing::TestParamInfo<CaseSelection> &info) { return std::string(info.param.label); });

}  // namespace
