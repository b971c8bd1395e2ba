// SPDX-License-Identifier: MIT
// The stack of csvd.hpp's entry points: each runs on a thread whose stack is 64 KiB, the
// size small-stack threads (musl's, Python's with threading.stack_size) are given. Before
// the call, the thread's stack below the current frame is painted with a pattern; after it,
// the lowest byte that no longer holds the pattern is the call's high-water mark. The
// largest mark of each entry point is held to the limit docs/cpp-api.md states for it.
#include <gtest/gtest.h>

#include <csvd.hpp>

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "level_test.h"
#include "test_matrices.h"

namespace {

using csvd::Complex;
using csvd::Vectors;

constexpr std::size_t kThreadStack = 64 * 1024;
constexpr unsigned char kPaint = 0xA5;
// Bytes left unpainted just below the measuring frame: the frames of the painting itself.
constexpr std::size_t kPainterRoom = 1024;

// The limits are stated for builds with optimization (-O2, -O3) and for -O0.
#ifdef __OPTIMIZE__
constexpr bool kOptimized = true;
#else
constexpr bool kOptimized = false;
#endif

struct Probe {
    std::function<void()> call;
    bool run = true;        // false: only measure the room the thread has
    std::size_t room = 0;   // bytes from the measuring frame down to the end of the stack
    std::size_t used = 0;   // the call's high-water mark below the measuring frame
    bool measured = false;
};

[[gnu::noinline]] void paint(unsigned char *from, unsigned char *to) { std::memset(from, kPaint, static_cast<std::size_t>(to - from)); }

[[gnu::noinline]] void call_probe(Probe &probe) { probe.call(); }

void *measure_on_this_thread(void *arg)
{
    Probe &probe = *static_cast<Probe *>(arg);
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return nullptr;
    void *low = nullptr;
    std::size_t size = 0;
    pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);

    unsigned char *bottom = static_cast<unsigned char *>(low);
    unsigned char *top = static_cast<unsigned char *>(__builtin_frame_address(0));
    probe.room = static_cast<std::size_t>(top - bottom);
    if (probe.run) {
        paint(bottom, top - kPainterRoom);
        call_probe(probe);
        unsigned char *lowest = bottom;
        while (lowest < top && *lowest == kPaint) ++lowest;
        probe.used = static_cast<std::size_t>(top - lowest);
    }
    probe.measured = true;
    return nullptr;
}

// Runs the probe on a thread of `stack` bytes. A call that needs more than the thread has
// overflows into the guard page and ends the test program.
Probe run_on_thread(std::size_t stack, const std::function<void()> &call, bool run)
{
    Probe probe{call, run};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    EXPECT_EQ(pthread_attr_setstacksize(&attr, stack), 0);
    pthread_t thread;
    EXPECT_EQ(pthread_create(&thread, &attr, measure_on_this_thread, &probe), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_TRUE(probe.measured);
    return probe;
}

// The room a kThreadStack thread leaves below its first frame (glibc keeps the thread's
// descriptor and static thread-local storage at the top of its stack).
std::size_t room_of_a_small_thread() { return run_on_thread(kThreadStack, {}, false).room; }

// The call's stack use: measured on a roomy thread first, and when it fits, measured again
// on a kThreadStack thread, which it must then survive (that second figure is returned). A
// call that would not fit is not run there, so that the test reports it instead of ending.
std::size_t stack_use(const std::function<void()> &call, bool *fits)
{
    const std::size_t roomy = run_on_thread(16 * kThreadStack, call, true).used;
    *fits = roomy + kPainterRoom < room_of_a_small_thread();
    return *fits ? run_on_thread(kThreadStack, call, true).used : roomy;
}

std::string trimmed(const std::string &x)
{
    const auto first = x.find_first_not_of(' '), last = x.find_last_not_of(' ');
    return first == std::string::npos ? std::string() : x.substr(first, last - first + 1);
}

// The documented limits, in bytes, by entry point ("csvd::svd", or "csvd::svd_batch AVX512"
// for a level with a row of its own): the rows of the table in docs/cpp-api.md whose first
// cell begins with an entry point in backticks; their last two cells are the limits with
// optimization and at -O0 ("6 KiB").
std::map<std::string, std::size_t> documented_limits()
{
    std::ifstream doc(CSVD_CPP_API_DOC);
    std::map<std::string, std::size_t> limits;
    std::string line;
    while (std::getline(doc, line)) {
        line = trimmed(line);
        if (line.rfind("| `csvd::", 0) != 0) continue;
        std::vector<std::string> cells;
        std::stringstream row(line.substr(1));
        for (std::string cell; std::getline(row, cell, '|');) cells.push_back(trimmed(cell));
        if (cells.size() < 3) continue;
        // "`csvd::svd`", "`csvd::svd_batch` AVX512" (a level of its own), or a note in
        // parentheses after the name, which is the entry point's row for the other levels.
        const std::size_t close = cells[0].find('`', 1);
        std::string name = cells[0].substr(1, close - 1);
        const std::string level = trimmed(cells[0].substr(close + 1));
        if (!level.empty() && level.find_first_of(" (") == std::string::npos) name += " " + level;
        double kib = 0;
        std::stringstream(cells[cells.size() - (kOptimized ? 2 : 1)]) >> kib;
        limits[name] = static_cast<std::size_t>(kib * 1024);
    }
    return limits;
}

// Operands for every case, made before the threads start.
struct Operands {
    Rng rng{31};
    std::vector<Complex> random(std::ptrdiff_t count)
    {
        std::vector<Complex> x(static_cast<std::size_t>(count));
        for (auto &z : x) z = Complex(static_cast<float>(uniform(rng)), static_cast<float>(uniform(rng)));
        return x;
    }
};

struct StackCase {
    std::string entry;  // as docs/cpp-api.md names it
    std::string name;
    std::function<void()> call;
};

// svd_batch on count matrices of m by n, each stored column-major one after the other;
// without_u: V alone (an empty view for U), with Vectors::thin or full.
StackCase batch_case(Operands &o, int count, int m, int n, Vectors vectors, bool without_u = false,
                     csvd::Method method = csvd::Method::exact)
{
    const int k = std::min(m, n);
    const int u_cols = without_u ? 0 : vectors == Vectors::full ? m : k, v_cols = vectors == Vectors::full ? n : k;
    auto a = std::make_shared<std::vector<Complex>>(o.random(count * m * n));
    auto s = std::make_shared<std::vector<float>>(static_cast<std::size_t>(count * k));
    auto u = std::make_shared<std::vector<Complex>>(static_cast<std::size_t>(count * m * u_cols));
    auto v = std::make_shared<std::vector<Complex>>(static_cast<std::size_t>(count * n * v_cols));
    const std::string name = std::to_string(count) + "_of_" + std::to_string(m) + "x" + std::to_string(n) +
                             (without_u ? "_v" : "");
    const bool fast = method == csvd::Method::fast;
    return {fast ? "csvd::svd_batch Method::fast" : "csvd::svd_batch", name, [=] {
                const csvd::MatrixView<Complex> u_view =
                    without_u ? csvd::MatrixView<Complex>{} : csvd::col_major(u->data(), m, u_cols);
                csvd::svd_batch(count, csvd::col_major(static_cast<const Complex *>(a->data()), m, n), m * n,
                                {s->data(), k}, k, u_view, m * u_cols, csvd::col_major(v->data(), n, v_cols), n * v_cols,
                                vectors, method);
            }};
}

StackCase svd_case(Operands &o, int m, int n, Vectors vectors, csvd::Method method = csvd::Method::exact)
{
    auto a = std::make_shared<std::vector<Complex>>(o.random(m * n));
    const bool fast = method == csvd::Method::fast;
    return {fast ? "csvd::svd Method::fast" : "csvd::svd",
            std::to_string(m) + "x" + std::to_string(n) + "_" + std::to_string(static_cast<int>(vectors)), [=] {
                const int k = std::min(m, n);
                const int u_cols = vectors == Vectors::full ? m : k, v_cols = vectors == Vectors::full ? n : k;
                std::vector<float> s(static_cast<std::size_t>(k));
                std::vector<Complex> u(static_cast<std::size_t>(m * u_cols)), v(static_cast<std::size_t>(n * v_cols));
                csvd::svd(csvd::col_major(static_cast<const Complex *>(a->data()), m, n), {s.data(), k},
                          csvd::col_major(u.data(), m, u_cols), csvd::col_major(v.data(), n, v_cols), vectors, method);
            }};
}

// scale multiplies A (1e-30: tiny, 1e30: huge, each through the routine's scaling and the
// header's; 0: the zero matrix) and B.
StackCase lstsq_case(Operands &o, int m, int n, int r, float scale = 1.0f)
{
    auto a = std::make_shared<std::vector<Complex>>(o.random(m * n));
    auto b = std::make_shared<std::vector<Complex>>(o.random(m * r));
    for (Complex &z : *a) z *= scale;
    for (Complex &z : *b) z *= scale;
    const std::string name = std::to_string(m) + "x" + std::to_string(n) + "_r" + std::to_string(r) +
                             (scale == 1.0f ? "" : scale == 0.0f ? "_zero" : scale < 1.0f ? "_tiny" : "_huge");
    return {"csvd::lstsq", name, [=] {
                std::vector<Complex> x(static_cast<std::size_t>(n * r));
                std::vector<float> s(static_cast<std::size_t>(std::min(m, n))), residuals(static_cast<std::size_t>(r));
                csvd::lstsq(csvd::col_major(static_cast<const Complex *>(a->data()), m, n),
                            csvd::col_major(static_cast<const Complex *>(b->data()), m, r), csvd::col_major(x.data(), n, r),
                            {s.data(), std::min(m, n)}, -1.0f, {residuals.data(), r});
            }};
}

// pinv, matrix_rank and cond of one m-by-n matrix.
std::vector<StackCase> derived_cases(Operands &o, int m, int n)
{
    auto a = std::make_shared<std::vector<Complex>>(o.random(m * n));
    const std::string name = std::to_string(m) + "x" + std::to_string(n);
    auto view = [=] { return csvd::col_major(static_cast<const Complex *>(a->data()), m, n); };
    return {{"csvd::pinv", name,
             [=] {
                 std::vector<Complex> x(static_cast<std::size_t>(n * m));
                 csvd::pinv(view(), csvd::col_major(x.data(), n, m));
             }},
            {"csvd::matrix_rank", name, [=] { csvd::matrix_rank(view()); }},
            {"csvd::cond", name, [=] { csvd::cond(view()); }}};
}

std::vector<StackCase> stack_cases()
{
    Operands o;
    std::vector<StackCase> cases = {
        svd_case(o, 8, 8, Vectors::full),  svd_case(o, 8, 8, Vectors::none), svd_case(o, 40, 8, Vectors::thin),
        svd_case(o, 3, 8, Vectors::thin),  svd_case(o, 1000, 5, Vectors::thin),
        batch_case(o, 100, 8, 8, Vectors::full), batch_case(o, 300, 4, 4, Vectors::thin),
        batch_case(o, 100, 16, 8, Vectors::thin), batch_case(o, 70, 40, 8, Vectors::thin),
        batch_case(o, 10, 100, 8, Vectors::thin), batch_case(o, 100, 3, 8, Vectors::full),
        batch_case(o, 100, 8, 8, Vectors::none), batch_case(o, 20, 64, 8, Vectors::none),
        batch_case(o, 20, 40, 8, Vectors::thin, true), batch_case(o, 20, 64, 8, Vectors::thin),
        lstsq_case(o, 10, 5, 12), lstsq_case(o, 10, 8, 3), lstsq_case(o, 3, 8, 2), lstsq_case(o, 8, 8, 1),
        lstsq_case(o, 200, 7, 1),
        // The largest shapes on the stack (max(m, n) <= 8), with the most right-hand sides per
        // call and over several calls, residuals written (m > n), and through U (n = 8).
        svd_case(o, 8, 3, Vectors::full), svd_case(o, 2, 8, Vectors::full), svd_case(o, 8, 1, Vectors::full),
        lstsq_case(o, 8, 5, 10), lstsq_case(o, 8, 1, 7), lstsq_case(o, 8, 1, 40), lstsq_case(o, 8, 7, 9),
        lstsq_case(o, 1, 8, 10), lstsq_case(o, 5, 8, 10), lstsq_case(o, 9, 8, 10), lstsq_case(o, 100, 8, 10),
        lstsq_case(o, 8, 5, 10, 1e-30f), lstsq_case(o, 8, 5, 10, 1e30f), lstsq_case(o, 8, 5, 10, 0.0f),
        lstsq_case(o, 8, 8, 10, 1e-30f), lstsq_case(o, 3, 8, 10, 1e30f),
    };
#ifdef __OPTIMIZE__
    // Method::fast up to 24 rows, where CSVDBatchFast's copies fit a 64 KiB thread at every
    // level in an optimized build (without optimization its frames reach 77 KiB with
    // clang++ at the AVX-512 level: docs/cpp-api.md).
    for (StackCase &c : std::vector<StackCase>{
             svd_case(o, 8, 8, Vectors::full, csvd::Method::fast), svd_case(o, 24, 8, Vectors::thin, csvd::Method::fast),
             svd_case(o, 3, 24, Vectors::thin, csvd::Method::fast),
             batch_case(o, 100, 8, 8, Vectors::full, false, csvd::Method::fast),
             batch_case(o, 300, 4, 4, Vectors::thin, false, csvd::Method::fast),
             batch_case(o, 70, 24, 8, Vectors::thin, false, csvd::Method::fast),
             batch_case(o, 100, 8, 8, Vectors::none, false, csvd::Method::fast)})
        cases.push_back(std::move(c));
#endif
    for (auto shape : {std::pair<int, int>{8, 8}, {40, 8}, {3, 8}, {1, 1}})
        for (StackCase &c : derived_cases(o, shape.first, shape.second)) cases.push_back(std::move(c));
    return cases;
}

// The levels a program can run the library at (the eight-wide portable lanes are the tests'
// own).
std::vector<csvd_levels::Level> user_levels()
{
    std::vector<csvd_levels::Level> levels;
    for (csvd_levels::Level level : library_levels())
        if (level != csvd_levels::Level::portable_eight) levels.push_back(level);
    return levels;
}

class CppStack : public AtEveryLevel {};

// The limit of an entry point at this level: its own row ("`csvd::svd_batch` AVX512") where
// the table has one, else the entry point's row.
std::size_t limit_of(const std::map<std::string, std::size_t> &limits, const std::string &entry)
{
    const auto at_level = limits.find(entry + " " + csvd_levels::name(csvd_levels::current()));
    if (at_level != limits.end()) return at_level->second;
    const auto any = limits.find(entry);
    return any == limits.end() ? 0 : any->second;
}

// Runs every case at the level running, prints its stack use and fails each that cannot run
// on a kThreadStack thread; returns the largest use per entry point.
std::map<std::string, std::size_t> largest_stack_use(const std::vector<StackCase> &cases)
{
    std::map<std::string, std::size_t> largest;
    std::printf("a %zu-byte thread has %zu bytes below its first frame\n", kThreadStack, room_of_a_small_thread());
    for (const StackCase &c : cases) {
        bool fits = false;
        const std::size_t used = stack_use(c.call, &fits);
        std::printf("%-18s %-14s %6zu bytes\n", c.entry.c_str(), c.name.c_str(), used);
        EXPECT_TRUE(fits) << c.entry << " " << c.name << " needs " << used << " bytes of stack at "
                          << csvd_levels::name(csvd_levels::current()) << ": it cannot run on a " << kThreadStack
                          << "-byte thread";
        largest[c.entry] = std::max(largest[c.entry], used);
    }
    return largest;
}

void expect_within(std::size_t used, std::size_t limit, const std::string &entry)
{
    ASSERT_GT(limit, 0u) << entry << " has no stack limit in " << CSVD_CPP_API_DOC;
    EXPECT_LE(used, limit) << entry << " uses " << used << " bytes of stack, more than its documented limit";
    std::printf("%-18s at most %6zu bytes (limit %zu)\n", entry.c_str(), used, limit);
}

TEST_P(CppStack, EveryEntryPointRunsOnA64KiBStackWithinItsDocumentedLimit)
{
    const RunAt level(GetParam());
    const std::map<std::string, std::size_t> limits = documented_limits();
    for (const auto &[entry, used] : largest_stack_use(stack_cases())) expect_within(used, limit_of(limits, entry), entry);
}

INSTANTIATE_TEST_SUITE_P(Levels, CppStack, ::testing::ValuesIn(user_levels()), level_test_name);

// The eight-wide portable lanes (the tests' own, no level a program runs, so without a
// documented limit) run the AVX-512 level's logic, its groups of eight lanes included, in
// standard C++: the batch's cases, the tall ones with and without U among them, must run on a
// 64 KiB thread there too.
TEST(PortableEightLaneStack, EveryBatchRunsOnA64KiBStack)
{
    const RunAt level(csvd_levels::Level::portable_eight);
    std::vector<StackCase> batch_cases;
    for (StackCase &c : stack_cases())
        if (c.entry == "csvd::svd_batch") batch_cases.push_back(std::move(c));
    ASSERT_FALSE(batch_cases.empty());
    std::printf("csvd::svd_batch    at most %6zu bytes\n", largest_stack_use(batch_cases)["csvd::svd_batch"]);
}

}  // namespace
