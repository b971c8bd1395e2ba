// SPDX-License-Identifier: MIT
// Counts and strides at the ends of ptrdiff_t, and pointers at the ends of the address
// space. Every offset the judgement forms from them must be bounded before it is formed:
// CSVDCheck and CSVDBatchCheck return the documented code at once (ctest's timeout catches
// one that does not), and the call itself, refused, writes NaN only into values that lie
// within the address space and apart from every other argument's elements, and nothing
// else. The arguments point into one arena mapped between two inaccessible pages, so that a
// write beyond it faults, and the arena is compared byte for byte after every call; some
// pointers are placed at the lowest or the highest addresses, where nothing is mapped and
// any access faults.
//
// Then the exact intersection of strided regions at counts and strides far beyond those of
// the other argument tests, held to a brute-force intersection of the element sets.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "csvd.h"

namespace {

constexpr std::ptrdiff_t kMax = PTRDIFF_MAX;
constexpr std::ptrdiff_t kMin = PTRDIFF_MIN;

// wide where ptrdiff_t holds it (64 bits), narrow otherwise.
constexpr std::ptrdiff_t either(std::int64_t wide, std::ptrdiff_t narrow)
{
    return PTRDIFF_MAX >= wide ? static_cast<std::ptrdiff_t>(wide) : narrow;
}

// A count far beyond any that memory holds, but one that the judgement must still decide:
// 2^40 matrices (2^20 with a 32-bit ptrdiff_t).
constexpr std::ptrdiff_t kHugeCount = either(std::int64_t{1} << 40, std::ptrdiff_t{1} << 20);

// The most matrices a batch may have: those of one row, one column, at the least stride
// (8 elements), whose A then spans PTRDIFF_MAX bytes or just less.
constexpr std::ptrdiff_t kMostMatrices = (kMax - 8) / 64 + 1;

// The float stride whose byte offset is 256 bytes short of the size of the address space:
// 4 * stride wraps, modulo 2^64 (2^32), to 256 bytes back.
constexpr std::ptrdiff_t kWrapsBack256 = static_cast<std::ptrdiff_t>(UINTPTR_MAX / 4 + 1 - 64);

// ---------------------------------------------------------------------------------------
// The arena: pages of read-write memory between two inaccessible ones.

class GuardedArena {
public:
    explicit GuardedArena(std::size_t bytes)
    {
        page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        size_ = (bytes + page_ - 1) / page_ * page_;
        void *p = mmap(nullptr, size_ + 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return;
        mapping_ = static_cast<unsigned char *>(p);
        if (mprotect(mapping_, page_, PROT_NONE) != 0 || mprotect(mapping_ + page_ + size_, page_, PROT_NONE) != 0) {
            munmap(mapping_, size_ + 2 * page_);
            mapping_ = nullptr;
        }
    }
    ~GuardedArena()
    {
        if (mapping_ != nullptr) munmap(mapping_, size_ + 2 * page_);
    }
    GuardedArena(const GuardedArena &) = delete;
    GuardedArena &operator=(const GuardedArena &) = delete;

    bool ok() const { return mapping_ != nullptr; }
    unsigned char *data() const { return mapping_ + page_; }
    std::size_t size() const { return size_; }

private:
    std::size_t page_ = 0, size_ = 0;
    unsigned char *mapping_ = nullptr;
};

constexpr std::size_t kArenaBytes = 64 * 1024;

// Where an argument points: nowhere (null), a byte offset into the arena, an address that
// many bytes above 0 or that many below the end of the address space (nothing mapped there).
enum class Where { null, arena, low, top };

struct Place {
    Where where;
    std::uint64_t offset;
};

constexpr Place kNull{Where::null, 0};
constexpr Place in_arena(std::uint64_t offset) { return {Where::arena, offset}; }
constexpr Place low(std::uint64_t offset) { return {Where::low, offset}; }
constexpr Place top(std::uint64_t offset) { return {Where::top, offset}; }

std::uintptr_t resolve(const Place &p, const GuardedArena &arena)
{
    switch (p.where) {
    case Where::null: return 0;
    case Where::arena: return reinterpret_cast<std::uintptr_t>(arena.data()) + static_cast<std::uintptr_t>(p.offset);
    case Where::low: return static_cast<std::uintptr_t>(p.offset);
    case Where::top: return static_cast<std::uintptr_t>(UINTPTR_MAX - p.offset + 1);
    }
    return 0;
}

// What the call may do with s: nothing, NaN into s[k * strideS + 0..n-1] of every matrix k
// (s in the arena), or nothing to try: a call outside the limits that the arena could not
// hold (the values would lie beyond it) or one that would run. The check is made either way.
enum class Call { untouched, nan, check_only };

struct Extreme {
    const char *name;
    bool batch;
    std::ptrdiff_t count;
    Place a;
    std::ptrdiff_t stride_a;
    int m, n, p, nu, nv;
    Place s;
    std::ptrdiff_t stride_s;
    Place u;
    std::ptrdiff_t stride_u;
    Place v;
    std::ptrdiff_t stride_v;
    int code;
    Call call;
};

void PrintTo(const Extreme &e, std::ostream *os) { *os << e.name; }

// Arena offsets of the usual arguments: each 16 KiB apart.
constexpr Place kA = in_arena(0), kS = in_arena(16384), kU = in_arena(32768), kV = in_arena(49152);

// CSVD of a 2 by 2 matrix with U and V, the arguments apart unless moved.
Extreme single(const char *name, Place a, Place s, Place u, Place v, int code, Call call, int m = 2, int n = 2)
{
    return {name, false, 1, a, 0, m, n, 0, n, n, s, 0, u, 0, v, 0, code, call};
}

// CSVDBatch of 2 by 2 matrices with U and V; least strides 16, 2, 16 and 16.
Extreme batch(const char *name, std::ptrdiff_t count, std::ptrdiff_t stride_a, std::ptrdiff_t stride_s,
              std::ptrdiff_t stride_u, std::ptrdiff_t stride_v, int code, Call call)
{
    return {name, true, count, kA, stride_a, 2, 2, 0, 2, 2, kS, stride_s, kU, stride_u, kV, stride_v, code, call};
}

std::vector<Extreme> extreme_calls()
{
    std::vector<Extreme> t = {
        // Strides at the ends of ptrdiff_t, each in turn, the others valid. A refused call
        // whose A, U or V leaves the address space cannot tell where its values may go: s
        // keeps its contents.
        batch("strideA_ptrdiff_max", 2, kMax, 2, 16, 16, -3, Call::untouched),
        batch("strideA_ptrdiff_max_over_2", 2, kMax / 2, 2, 16, 16, -3, Call::untouched),
        batch("strideA_ptrdiff_max_over_8", 2, kMax / 8, 2, 16, 16, -3, Call::untouched),
        batch("strideA_ptrdiff_min", 2, kMin, 2, 16, 16, -3, Call::untouched),
        batch("strideA_minus_ptrdiff_max", 2, -kMax, 2, 16, 16, -3, Call::untouched),
        batch("strideS_ptrdiff_max", 2, 16, kMax, 16, 16, -10, Call::untouched),
        batch("strideS_ptrdiff_max_over_2", 2, 16, kMax / 2, 16, 16, -10, Call::untouched),
        batch("strideS_ptrdiff_max_over_4", 2, 16, kMax / 4, 16, 16, -10, Call::untouched),
        batch("strideS_ptrdiff_min", 2, 16, kMin, 16, 16, -10, Call::untouched),
        batch("strideS_minus_ptrdiff_max", 2, 16, -kMax, 16, 16, -10, Call::untouched),
        batch("strideU_ptrdiff_max", 2, 16, 2, kMax, 16, -12, Call::untouched),
        batch("strideU_ptrdiff_max_over_8", 2, 16, 2, kMax / 8, 16, -12, Call::untouched),
        batch("strideU_ptrdiff_min", 2, 16, 2, kMin, 16, -12, Call::untouched),
        batch("strideV_ptrdiff_max", 2, 16, 2, 16, kMax, -14, Call::untouched),
        batch("strideV_minus_ptrdiff_max", 2, 16, 2, 16, -kMax, -14, Call::untouched),
        batch("strideV_ptrdiff_min", 2, 16, 2, 16, kMin, -14, Call::untouched),
        // 8 strideA bytes one past PTRDIFF_MAX: the first stride whose byte count overflows.
        batch("strideA_one_past_ptrdiff_max_bytes", 2, kMax / 8 + 1, 2, 16, 16, -3, Call::untouched),
        // Counts at the ends: more matrices than any A of the address space holds.
        batch("count_ptrdiff_max", kMax, 16, 2, 16, 16, -1, Call::untouched),
        batch("count_ptrdiff_min", kMin, 16, 2, 16, 16, -1, Call::untouched),
        batch("count_one_past_the_most", kMostMatrices + 1, 16, 2, 16, 16, -1, Call::untouched),
        batch("count_ptrdiff_max_over_2", kMax / 2, 16, 2, 16, 16, -1, Call::untouched),
        // The most matrices are judged on their strides: 16 elements are 128 bytes a
        // matrix, twice what fits.
        batch("count_the_most_strideA_too_large", kMostMatrices, 16, 2, 16, 16, -3, Call::untouched),
        batch("count_half_the_most_strideA_too_large", kMostMatrices / 2 + 1, 16, 2, 16, 16, -3, Call::untouched),
    };

    // The layouts of the hostile trials. strideA = PTRDIFF_MAX with s in the unused
    // columns of A's first row (its values would be an element of no A): strideA at fault.
    Extreme e = batch("strideA_ptrdiff_max_s_beside_a", 2, kMax, 6, 24, 16, -3, Call::untouched);
    e.s = in_arena(56);
    t.push_back(e);
    // strideS = PTRDIFF_MAX / 2 with s in the gap after the first U (64 rows at stride 512).
    e = {"strideS_ptrdiff_max_over_2_s_between_us", true, 4, kA, 514, 64, 2, 0, 6, 2, in_arena(32768 + 4080),
         kMax / 2, kU, 512, in_arena(60000), 16, -10, Call::untouched};
    t.push_back(e);
    // Two 8 by 8 matrices at stride 64, s right after them: the second matrix's values 256
    // bytes back, in the second A, once 4 * strideS wraps.
    e = {"strideS_wraps_into_the_second_a", true, 2, kA, 64, 8, 8, 0, 0, 0, in_arena(1024), kWrapsBack256, kNull,
         0, kNull, 0, -10, Call::untouched};
    t.push_back(e);
    // The same with the values where they do not wrap: they are in the second A.
    e.name = "strideS_into_the_second_a";
    e.stride_s = -64;
    e.code = -10;  // strideS < n
    t.push_back(e);

    // A huge count with a bad m (1 < n = 2): values that would run beyond the address space
    // are not written, and neither are those that would meet A's elements.
    e = batch("count_huge_bad_m_values_beyond", kHugeCount, 16, either(std::int64_t{1} << 23, 1 << 10), 16, 16, -4,
              Call::untouched);
    e.m = 1;
    e.nu = 0;
    t.push_back(e);
    // m = 3 < n = 4: s in the unused columns 4..7 of A's first row, at stride 4: the third
    // matrix's values are A's second row.
    e = {"count_huge_bad_m_values_meet_a", true, kHugeCount, kA, 24, 3, 4, 0, 0, 0, in_arena(32), 4, kNull, 0,
         kNull, 0, -4, Call::untouched};
    t.push_back(e);
    // The same with values that fit the address space, apart from everything else, at the
    // smallest stride: a count the judgement cannot hold to a buffer writes nothing (count
    // values would run far past a small s).
    e = batch("count_huge_bad_m_values_apart", kHugeCount, 16, 2, 16, 16, -4, Call::untouched);
    e.m = 1;
    e.nu = 0;
    t.push_back(e);
    // A batch refused for an output, with every matrix's A shown and the values apart: NaN.
    e = batch("strideU_below_8m_values_apart", 3, 16, 2, 15, 16, -12, Call::nan);
    t.push_back(e);
    // A null and strideS = PTRDIFF_MAX / 2: A at fault, the values beyond the address space.
    e = batch("null_a_strideS_ptrdiff_max_over_2", 3, 16, kMax / 2, 16, 16, -2, Call::untouched);
    e.a = kNull;
    t.push_back(e);
    // A null with the values within the address space and apart: still no NaN, as no matrix's
    // A is shown to exist.
    e = batch("null_a_strides_valid", 3, 16, 2, 16, 16, -2, Call::untouched);
    e.a = kNull;
    t.push_back(e);

    // A batch refused for strideA (however small or negative) shows no matrix's A: its values
    // keep their contents, inside an A or apart from them.
    e = batch("strideA_negative_s_in_the_third_a", 3, -16, 2, 16, 16, -3, Call::untouched);
    e.a = in_arena(512);
    e.s = in_arena(512 - 2 * 128 + 64 + 8);
    t.push_back(e);
    e.name = "strideA_negative_s_apart";
    e.s = kS;
    t.push_back(e);
    e = batch("strideA_below_8m_s_in_the_second_a", 3, 8, 2, 16, 16, -3, Call::untouched);
    e.s = in_arena(64 + 64 + 4);
    t.push_back(e);
    e = batch("strideU_ptrdiff_min_after_a_bad_m", 2, 16, 2, kMin, 16, -4, Call::untouched);
    e.m = 1;
    t.push_back(e);
    e = batch("strideV_zero_s_in_v", 3, 16, 2, 16, 0, -14, Call::untouched);
    e.s = in_arena(49152 + 64 + 8);
    t.push_back(e);

    // Pointers whose first matrix runs past the last address: the pointer at fault.
    t.push_back(single("csvd_a_past_the_last_address", top(64), kS, kU, kV, -1, Call::untouched));
    t.push_back(single("csvd_s_past_the_last_address", kA, top(4), kU, kV, -7, Call::untouched));
    t.push_back(single("csvd_u_past_the_last_address", kA, kS, top(64 + 8), kV, -8, Call::untouched));
    t.push_back(single("csvd_v_past_the_last_address", kA, kS, kU, top(8), -9, Call::untouched));
    // m = 1 < n: A's one row (16 bytes) beyond the end, so nothing is written.
    t.push_back(single("csvd_bad_m_a_past_the_last_address", top(8), kS, kU, kV, -2, Call::untouched, 1));
    // The end of an object is an address: A's 80 bytes may end one byte before the end of
    // the address space, not at it.
    t.push_back(single("csvd_a_ends_below_the_last_address", top(81), kS, kU, kV, 0, Call::check_only));
    t.push_back(single("csvd_a_ends_at_the_end_of_the_address_space", top(80), kS, kU, kV, -1, Call::untouched));
    e = batch("batch_a_past_the_last_address", 1, 0, 0, 0, 0, -2, Call::untouched);
    e.a = top(64);
    t.push_back(e);
    e = batch("batch_s_past_the_last_address", 3, 16, 2, 16, 16, -9, Call::untouched);
    e.s = top(4);
    t.push_back(e);
    // The first matrix within, the second beyond: the stride at fault.
    e = batch("batch_second_a_past_the_last_address", 2, 16, 2, 16, 16, -3, Call::untouched);
    e.a = top(128 + 64);
    t.push_back(e);
    e = batch("batch_second_u_past_the_last_address", 2, 16, 2, 16, 16, -12, Call::untouched);
    e.u = top(128 + 64);
    t.push_back(e);
    e = batch("batch_second_values_past_the_last_address", 2, 16, 2, 16, 16, -10, Call::untouched);
    e.s = top(12);
    t.push_back(e);
    e = batch("batch_values_end_at_the_last_address", 2, 16, 2, 16, 16, 0, Call::check_only);
    e.s = top(16 + 1);
    t.push_back(e);
    // INT_MAX rows (at unmapped low addresses, s and V before A): within the limit of m
    // where ptrdiff_t has 64 bits; beyond PTRDIFF_MAX / 64 where it has 32.
    t.push_back({"csvd_m_int_max", false, 1, low(1 << 16), 0, INT_MAX, 2, 0, 0, 2, low(0x8000), 0, kNull, 0,
                 low(0x2000), 0, PTRDIFF_MAX / 64 < INT_MAX ? -2 : 0, Call::check_only});
    // Negative strides are refused whatever they reach.
    e = batch("strideA_negative_below_address_zero", 2, -16, 2, 16, 16, -3, Call::untouched);
    e.a = low(64);
    t.push_back(e);

    // Huge counts at low addresses where nothing is mapped, never called: A and U
    // interleaved, each matrix's U in the 64 bytes after its A, then s and V after all of
    // them. Every pair of regions shares the span of the other, and the check decides them
    // without a walk over the matrices.
    // (1 by 1 matrices: A's at 0 mod 128 bytes, U's at 64, one element each.)
    constexpr std::uint64_t kLow = 0x10000;
    const std::uint64_t span = static_cast<std::uint64_t>(kHugeCount) * 128, values = span / 32;
    e = {"count_huge_a_and_u_interleaved", true, kHugeCount, low(kLow), 16, 1, 1, 0, 1, 1, low(kLow + span), 1,
         low(kLow + 64), 16, low(kLow + span + values), 8, 0, Call::check_only};
    t.push_back(e);
    e.name = "count_huge_first_v_on_the_last_u";
    e.v = low(kLow + span - 64);
    e.code = -13;
    t.push_back(e);
    e.name = "count_huge_s_on_the_last_a";
    e.v = low(kLow + span + values);
    e.s = low(kLow + span - 128);
    e.code = -9;
    t.push_back(e);
    // One value every 128 bytes from the gap after the last A: through the span of the
    // last U and of every V (at 64-byte strides), at 8 bytes past a row of each.
    e.name = "count_huge_values_through_the_span_of_u_and_v";
    e.s = low(kLow + span - 128 + 8);
    e.stride_s = 32;
    e.code = 0;
    t.push_back(e);
    return t;
}

// Finite values, varying along the arena.
void fill_pattern(const GuardedArena &arena)
{
    float *f = reinterpret_cast<float *>(arena.data());
    for (std::size_t i = 0; i < arena.size() / sizeof(float); ++i)
        f[i] = 1.0f + static_cast<float>((i * 2654435761u) % 1000003u) / 1024.0f;
}

struct Pointers {
    ComplexF *a, *u, *v;
    float *s;
};

Pointers pointers(const Extreme &e, const GuardedArena &arena)
{
    return {reinterpret_cast<ComplexF *>(resolve(e.a, arena)), reinterpret_cast<ComplexF *>(resolve(e.u, arena)),
            reinterpret_cast<ComplexF *>(resolve(e.v, arena)), reinterpret_cast<float *>(resolve(e.s, arena))};
}

int check(const Extreme &e, const Pointers &q)
{
    if (e.batch)
        return CSVDBatchCheck(e.count, q.a, e.stride_a, e.m, e.n, e.p, e.nu, e.nv, q.s, e.stride_s, q.u, e.stride_u,
                              q.v, e.stride_v);
    return CSVDCheck(q.a, e.m, e.n, e.p, e.nu, e.nv, q.s, q.u, q.v);
}

void call(const Extreme &e, const Pointers &q)
{
    if (e.batch)
        CSVDBatch(e.count, q.a, e.stride_a, e.m, e.n, e.p, e.nu, e.nv, q.s, e.stride_s, q.u, e.stride_u, q.v,
                  e.stride_v);
    else
        CSVD(q.a, e.m, e.n, e.p, e.nu, e.nv, q.s, q.u, q.v);
}

// Arena offsets (bytes) that differ, as text; empty when none do.
std::string changed(const std::vector<unsigned char> &before, const GuardedArena &arena)
{
    std::string out;
    for (std::size_t i = 0; i < before.size() && out.size() < 160; i += sizeof(float))
        if (std::memcmp(&before[i], arena.data() + i, sizeof(float)) != 0) out += " " + std::to_string(i);
    return out;
}

class ExtremeArguments : public testing::TestWithParam<Extreme> {};
using ExtremeArgumentsDeathTest = ExtremeArguments;

TEST_P(ExtremeArguments, CheckReturnsTheCodeAndTouchesNothing)
{
    const Extreme &e = GetParam();
    GuardedArena arena(kArenaBytes);
    ASSERT_TRUE(arena.ok());
    fill_pattern(arena);
    const std::vector<unsigned char> before(arena.data(), arena.data() + arena.size());
    EXPECT_EQ(check(e, pointers(e, arena)), e.code);
    EXPECT_EQ(changed(before, arena), "");
}

TEST_P(ExtremeArguments, RefusedCallWritesOnlyTheDocumentedNaN)
{
    const Extreme &e = GetParam();
    if (e.call == Call::check_only) GTEST_SKIP() << "not called: the call would reach beyond the arena";
    if (CSVD_LIBRARY_ASSERTS) GTEST_SKIP() << "the library is built with asserts, which stop such a call first";
    ASSERT_NE(e.code, 0);
    GuardedArena arena(kArenaBytes);
    ASSERT_TRUE(arena.ok());
    fill_pattern(arena);
    std::vector<unsigned char> expected(arena.data(), arena.data() + arena.size());
    const Pointers q = pointers(e, arena);
    call(e, q);
    if (e.call == Call::nan) {
        ASSERT_EQ(e.s.where, Where::arena);
        const std::ptrdiff_t matrices = e.batch ? e.count : 1;
        for (std::ptrdiff_t k = 0; k < matrices; ++k) {
            for (int j = 0; j < e.n; ++j) {
                const std::ptrdiff_t index = (e.batch ? k * e.stride_s : 0) + j;
                EXPECT_TRUE(std::isnan(q.s[index])) << "s[" << index << "] is not NaN";
                std::memcpy(&expected[e.s.offset + static_cast<std::size_t>(index) * sizeof(float)], &q.s[index],
                            sizeof(float));
            }
        }
    }
    EXPECT_EQ(changed(expected, arena), "");
}

TEST_P(ExtremeArgumentsDeathTest, CallStopsNamingTheArgument)
{
    const Extreme &e = GetParam();
    if (e.code == 0) GTEST_SKIP() << "the call would run";
    if (!CSVD_LIBRARY_ASSERTS) GTEST_SKIP() << "the library is built without asserts";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    GuardedArena arena(kArenaBytes);
    ASSERT_TRUE(arena.ok());
    fill_pattern(arena);
    EXPECT_DEATH(call(e, pointers(e, arena)), "\\(argument " + std::to_string(-e.code) + "\\)");
}

std::string extreme_name(const testing::TestParamInfo<Extreme> &info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Extremes, ExtremeArguments, testing::ValuesIn(extreme_calls()), extreme_name);
INSTANTIATE_TEST_SUITE_P(Extremes, ExtremeArgumentsDeathTest, testing::ValuesIn(extreme_calls()), extreme_name);

// ---------------------------------------------------------------------------------------
// Many matrices at strides of every residue: CSVDBatchCheck against the element sets.

// Owners of each byte of a scratch space, one bit per argument, marked argument by
// argument; each reports whether it met a byte of those marked before it.
class Owners {
public:
    explicit Owners(std::size_t bytes) : bits_(bytes) {}

    void clear() { std::fill(bits_.begin(), bits_.end(), 0); }

    bool mark_matrices(std::ptrdiff_t base, std::ptrdiff_t count, std::ptrdiff_t stride, int rows, int cols,
                       unsigned bit, unsigned before)
    {
        bool met = false;
        for (std::ptrdiff_t k = 0; k < count; ++k)
            for (int i = 0; i < rows; ++i)
                for (int j = 0; j < 8 * cols; ++j) met |= mark(base + 8 * (k * stride + i * MaxDim) + j, bit, before);
        return met;
    }

    bool mark_values(std::ptrdiff_t base, std::ptrdiff_t count, std::ptrdiff_t stride, int n, unsigned bit,
                     unsigned before)
    {
        bool met = false;
        for (std::ptrdiff_t k = 0; k < count; ++k)
            for (int j = 0; j < 4 * n; ++j) met |= mark(base + 4 * k * stride + j, bit, before);
        return met;
    }

private:
    bool mark(std::ptrdiff_t at, unsigned bit, unsigned before)
    {
        unsigned char &b = bits_.at(static_cast<std::size_t>(at));
        const bool met = (b & before) != 0;
        b = static_cast<unsigned char>(b | bit);
        return met;
    }

    std::vector<unsigned char> bits_;
};

TEST(ManyMatricesAtEveryResidue, BatchCheckIsTheElementSetsIntersection)
{
    std::mt19937 rng(29);
    const auto pick = [&rng](std::ptrdiff_t lo, std::ptrdiff_t hi) {
        return std::uniform_int_distribution<std::ptrdiff_t>(lo, hi)(rng);
    };
    // Offsets in bytes of a scratch space that the check never reads: regions start within
    // the first kPlace.
    constexpr std::ptrdiff_t kPlace = 192 * 1024;
    constexpr std::ptrdiff_t kBytes = kPlace + 256 * 1024;
    std::vector<unsigned char> buffer(static_cast<std::size_t>(kBytes));
    Owners owners(static_cast<std::size_t>(kBytes));
    int refused = 0, apart_within_others = 0;
    for (int trial = 0; trial < 6000; ++trial) {
        // Every other trial dense: few small matrices at nearly the least strides, placed
        // byte by byte around A (the check decides addresses as integers), so that blocks
        // often meet or miss by one byte, one stride before the first or after the last
        // included.
        const bool dense = trial % 2 == 1;
        const std::ptrdiff_t slack = dense ? 3 : 70;
        const int m = static_cast<int>(pick(1, dense ? 3 : 12));
        const int n = static_cast<int>(pick(1, std::min(m, 8)));
        const int p = static_cast<int>(pick(0, MaxDim - n));
        const int nu = pick(0, 2) == 0 ? 0 : static_cast<int>(pick(n, std::min(m, 8)));
        const int nv = pick(0, 2) == 0 ? 0 : n;
        const std::ptrdiff_t count = pick(1, dense ? 6 : 48);
        // Otherwise strides from the least to 70 elements (140 floats) more: every residue
        // modulo a row. Each output is placed anywhere, near A (within a few of its
        // strides), in the columns A leaves unused (at A's stride), or in the gap after A's
        // rows (at A's stride), where it fits or just does not.
        const std::ptrdiff_t stride_a = MaxDim * m + pick(0, slack), a = 4 * pick(4096, kPlace / 4);
        const auto place = [&](std::ptrdiff_t least, std::ptrdiff_t &at, std::ptrdiff_t &stride, int per_element) {
            const std::ptrdiff_t mode = pick(0, 7);
            if (mode < 2)
                at = 4 * pick(0, kPlace / 4), stride = least + pick(0, slack) * per_element;
            else if (mode == 2)
                at = a + 4 * pick(dense ? -12 * stride_a : 0, dense ? 12 * stride_a : 8 * MaxDim),
                stride = least + pick(0, slack) * per_element;
            else if (mode < 6)
                at = a + 8 * (n + p) + 4 * pick(-1, 1), stride = stride_a * per_element;
            else
                at = a + 64 * m + 4 * pick(-2, 2), stride = stride_a * per_element;
            if (dense) at += pick(-3, 3);
            if (stride < least) stride = least;
        };
        std::ptrdiff_t s, stride_s, u, stride_u, v, stride_v;
        place(n, s, stride_s, 2);
        place(MaxDim * m, u, stride_u, 1);
        place(MaxDim * n, v, stride_v, 1);

        owners.clear();
        owners.mark_matrices(a, count, stride_a, m, n + p, 1, 0);
        int expected = 0;
        if (owners.mark_values(s, count, stride_s, n, 2, 1))
            expected = -9;
        else if (nu > 0 && owners.mark_matrices(u, count, stride_u, m, nu, 4, 1 | 2))
            expected = -11;
        else if (nv > 0 && owners.mark_matrices(v, count, stride_v, n, nv, 8, 1 | 2 | 4))
            expected = -13;

        const auto at = [&buffer](std::ptrdiff_t offset) { return buffer.data() + offset; };
        const int code = CSVDBatchCheck(count, reinterpret_cast<ComplexF *>(at(a)), stride_a, m, n, p, nu, nv,
                                        reinterpret_cast<float *>(at(s)), stride_s, reinterpret_cast<ComplexF *>(at(u)),
                                        stride_u, reinterpret_cast<ComplexF *>(at(v)), stride_v);
        ASSERT_EQ(code, expected) << "trial " << trial << ": count " << count << " m " << m << " n " << n << " p " << p
                                  << " nu " << nu << " nv " << nv << ", bytes A " << a << "/" << stride_a << " s "
                                  << s << "/" << stride_s << " U " << u << "/" << stride_u << " V " << v << "/"
                                  << stride_v;
        refused += code != 0;
        // Valid, with the values or a U starting within A's span: the hard answer.
        const std::ptrdiff_t a_end = a + 8 * ((count - 1) * stride_a + (m - 1) * MaxDim + n + p);
        apart_within_others += code == 0 && ((s > a && s < a_end) || (nu > 0 && u > a && u < a_end));
    }
    // Both answers, and valid layouts within one another's span, must be common for the
    // comparison to mean something.
    EXPECT_GT(refused, 1500);
    EXPECT_LT(refused, 5400);
    EXPECT_GT(apart_within_others, 500);
    std::printf("%d of 6000 refused, %d valid with an output starting within A's span\n", refused, apart_within_others);
}

// One output swept byte by byte across and around every matrix of A (the check decides
// addresses as integers, aligned or not), at strides unlike A's: each of its matrices meets
// A's where the element sets say, by as little as one byte, and one stride before its first
// or after its last, where it would meet one, is no matrix of it.
struct Sweep {
    std::ptrdiff_t count;
    int m, n, p, nu;
    std::ptrdiff_t stride_a, stride_out;  // the output's stride: U's (elements) or the values' (floats)
    bool values;                          // the output swept: s (with nu = 0), or U
};

TEST(ManyMatricesAtEveryResidue, OutputSweptAcrossA)
{
    const Sweep sweeps[] = {
        {2, 1, 1, 7, 1, 125, 8, false},  // a row of 8 columns, and U one element wide every row
        {3, 2, 2, 0, 2, 16, 61, false},
        {5, 1, 1, 0, 1, 8, 200, false},
        {4, 3, 2, 3, 3, 24, 29, false},
        {2, 8, 8, 0, 8, 64, 64, false},
        {6, 2, 1, 1, 2, 17, 16, false},
        {3, 12, 4, 2, 5, 100, 97, false},
        {2, 1, 1, 7, 1, 8, 125, false},  // the same with A's stride and U's exchanged
        {3, 2, 2, 1, 2, 16, 141, false},
        {2, 1, 1, 7, 0, 125, 2, true},
        {4, 3, 2, 3, 0, 24, 37, true},
        {5, 3, 3, 0, 0, 25, 3, true},
        {3, 8, 8, 0, 0, 64, 8, true},
        {2, 1, 1, 7, 0, 8, 250, true},
        {4, 1, 1, 2, 0, 8, 301, true},
    };
    for (const Sweep &w : sweeps) {
        const std::ptrdiff_t a = 16384, a_span = 8 * ((w.count - 1) * w.stride_a + (w.m - 1) * MaxDim + w.n + w.p);
        const std::ptrdiff_t out_span = w.values ? 4 * ((w.count - 1) * w.stride_out + w.n)
                                                 : 8 * ((w.count - 1) * w.stride_out + (w.m - 1) * MaxDim + w.nu);
        std::vector<unsigned char> buffer(static_cast<std::size_t>(a + a_span + out_span + 16384));
        Owners owners(buffer.size());
        int met = 0, missed = 0;
        for (std::ptrdiff_t at = a - out_span - 64; at <= a + a_span + 64; ++at) {
            owners.clear();
            owners.mark_matrices(a, w.count, w.stride_a, w.m, w.n + w.p, 1, 0);
            const bool meets = w.values ? owners.mark_values(at, w.count, w.stride_out, w.n, 2, 1)
                                        : owners.mark_matrices(at, w.count, w.stride_out, w.m, w.nu, 4, 1);
            float *s = reinterpret_cast<float *>(buffer.data() + (w.values ? at : 0));
            ComplexF *u = reinterpret_cast<ComplexF *>(buffer.data() + at);
            const int code = CSVDBatchCheck(w.count, reinterpret_cast<ComplexF *>(buffer.data() + a), w.stride_a, w.m,
                                            w.n, w.p, w.nu, 0, s, w.values ? w.stride_out : w.n, w.values ? nullptr : u,
                                            w.values ? 0 : w.stride_out, nullptr, 0);
            // s at the buffer's start where U is swept: before every A, apart from each U.
            ASSERT_EQ(code, meets ? (w.values ? -9 : -11) : 0)
                << "count " << w.count << " m " << w.m << " n " << w.n << " p " << w.p << " nu " << w.nu
                << ", strides " << w.stride_a << " and " << w.stride_out << ", output at A " << (at - a >= 0 ? "+" : "")
                << at - a << " bytes";
            (meets ? met : missed) += 1;
        }
        EXPECT_GT(met, 0);
        EXPECT_GT(missed, 0);
    }
}

}  // namespace
