// SPDX-License-Identifier: MIT
// CSVDBatch against a loop of CSVD calls: every output bit of every matrix (s, U, V, and A
// after the call) must be the single call's, whatever its neighbours hold, and nothing
// outside the matrices' regions may change. The batches mix the matrix families of the
// accuracy test with non-finite, huge, tiny and subnormal entries, negligible columns and
// rows and a matrix that needs many more QR steps than the others, so that a lane leaking
// into its neighbours, a wrong group boundary or tail, or a lane that takes another's path
// (scaling, non-finite exit, deflation, step count) shows up as a differing bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "batch_harness.h"
#include "level_test.h"
#include "method/method.h"
#include "test_matrices.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A kind of batch member: fills columns 0..n-1 of an m-row matrix; the extra columns are
// filled afterwards (random, unless the kind spoils them).
struct Member {
    std::string name;
    int min_n;
    std::function<void(Rng &, Storage &, const Shape &)> fill;
};

void scale_columns(Storage &a, int m, int col0, int col1, double factor)
{
    for (int i = 0; i < m; ++i)
        for (int j = col0; j < col1; ++j)
            at(a, i, j) = round_to_float(std::complex<double>(at(a, i, j).re, at(a, i, j).im) * factor);
}

// Random columns 0..n-1 times factor: the range guard scales them (1e30, 1e-30), the result
// may overflow (3e38), or every entry is subnormal (1e-39).
Member scaled_random(const char *name, double factor)
{
    return {name, 1, [factor](Rng &rng, Storage &a, const Shape &sh) {
                fill_random(rng, a, sh.m, 0, sh.n);
                scale_columns(a, sh.m, 0, sh.n, factor);
            }};
}

// Random, then one entry of columns 0..n-1 replaced.
Member spoilt_random(const char *name, void (*spoil)(Storage &, const Shape &))
{
    return {name, 1, [spoil](Rng &rng, Storage &a, const Shape &sh) {
                fill_random(rng, a, sh.m, 0, sh.n);
                spoil(a, sh);
            }};
}

// An upper bidiagonal matrix whose QR phase needs 9 steps for one singular value, where
// typical matrices need 2 to 4 (found by a search over bidiagonals of entries in
// {0, 1e-4, 1e-2, 1, 2} and random ones); smaller n take its leading block.
constexpr float kSlowDiagonal[MaxDim] = {1e-4f, 1.0f, 1e-4f, 1.0f, 1e-2f, 0.593292f, 2.0f, 1e-4f};
constexpr float kSlowSuperdiagonal[MaxDim] = {0.0f, 1e-4f, 1.0f, 2.0f, 1e-4f, 1e-2f, 0.634265f, 1.0f};

void fill_slow_qr(Rng &, Storage &a, const Shape &sh)
{
    for (int k = 0; k < sh.n; ++k) {
        at(a, k, k) = ComplexF{kSlowDiagonal[k], 0.0f};
        if (k > 0) at(a, k - 1, k) = ComplexF{kSlowSuperdiagonal[k], 0.0f};
    }
}

const std::vector<Member> &members()
{
    static const std::vector<Member> all = [] {
        std::vector<Member> v;
        for (const Family &f : matrix_families()) {
            v.push_back({f.name, f.min_n, [fill = f.fill](Rng &rng, Storage &a, const Shape &sh) { fill(rng, a, sh.m, sh.n); }});
        }
        v.push_back(spoilt_random("nan_entry", [](Storage &a, const Shape &sh) { at(a, sh.m - 1, sh.n - 1).re = kNaN; }));
        v.push_back(spoilt_random("plus_infinity", [](Storage &a, const Shape &sh) { at(a, 0, sh.n / 2).im = kInf; }));
        v.push_back(spoilt_random("minus_infinity", [](Storage &a, const Shape &sh) { at(a, sh.m / 2, 0).re = -kInf; }));
        v.push_back(scaled_random("huge_1e30", 1e30));
        v.push_back(scaled_random("near_float_max", 3e38));
        v.push_back(scaled_random("tiny_1e-30", 1e-30));
        v.push_back(scaled_random("subnormal", 1e-39));
        v.push_back({"huge_and_tiny_columns", 2, [](Rng &rng, Storage &a, const Shape &sh) {
                         fill_random(rng, a, sh.m, 0, sh.n);
                         scale_columns(a, sh.m, 0, 1, 1e30);
                         scale_columns(a, sh.m, sh.n - 1, sh.n, 1e-30);
                     }});
        v.push_back({"negligible_column", 2, [](Rng &rng, Storage &a, const Shape &sh) {
                         fill_random(rng, a, sh.m, 0, sh.n);
                         scale_columns(a, sh.m, sh.n / 2, sh.n / 2 + 1, 1e-9);
                     }});
        v.push_back({"negligible_row", 1, [](Rng &rng, Storage &a, const Shape &sh) {
                         fill_random(rng, a, sh.m, 0, sh.n);
                         for (int j = 0; j < sh.n; ++j)
                             at(a, sh.m / 2, j) = round_to_float(std::complex<double>(at(a, sh.m / 2, j).re, at(a, sh.m / 2, j).im) * 1e-9);
                     }});
        v.push_back({"slow_qr", 1, fill_slow_qr});
        v.push_back({"nan_in_extra_columns", 1, [](Rng &rng, Storage &a, const Shape &sh) { fill_random(rng, a, sh.m, 0, sh.n); }});
        return v;
    }();
    return all;
}

const Member &member(const std::string &name)
{
    for (const Member &k : members())
        if (k.name == name) return k;
    throw std::invalid_argument("no member kind " + name);
}

Storage make_member(const Member &kind, const Shape &sh, unsigned seed)
{
    Rng rng(seed);
    Storage a = make_storage(sh.m);
    kind.fill(rng, a, sh);
    fill_random(rng, a, sh.m, sh.n, sh.n + sh.p);
    if (kind.name == "nan_in_extra_columns" && sh.p > 0) {
        at(a, 0, sh.n).re = kNaN;
        at(a, sh.m - 1, sh.n + sh.p - 1) = ComplexF{kInf, -kInf};
        at(a, sh.m / 2, sh.n + sh.p / 2).im = kNaN;
    }
    return a;
}

std::vector<const Member *> members_for(const Shape &sh)
{
    std::vector<const Member *> v;
    for (const Member &k : members())
        if (k.min_n <= sh.n) v.push_back(&k);
    return v;
}

// count matrices of every kind defined for the shape, in turn from kind `rotation` on, each
// from its own seed.
std::vector<Storage> mixed_batch(const Shape &sh, std::ptrdiff_t count, std::size_t rotation, unsigned seed)
{
    const std::vector<const Member *> kinds = members_for(sh);
    std::vector<Storage> batch;
    for (std::ptrdiff_t k = 0; k < count; ++k) {
        const Member &kind = *kinds[(static_cast<std::size_t>(k) + rotation) % kinds.size()];
        batch.push_back(make_member(kind, sh, seed * 1000u + static_cast<unsigned>(k)));
    }
    return batch;
}

// n = 1..8, m in {n, n+1, 8, 9, 16, 33, 64}, every p, nu in {0, n, min(m, 8)}, nv in {0, n}.
std::vector<Shape> all_shapes()
{
    std::vector<Shape> shapes;
    for (int n = 1; n <= MaxDim; ++n) {
        std::vector<int> ms = {n, n + 1, 8, 9, 16, 33, 64};
        std::sort(ms.begin(), ms.end());
        ms.erase(std::unique(ms.begin(), ms.end()), ms.end());
        for (int m : ms) {
            if (m < n) continue;
            std::vector<int> nus = {0, n, std::min(m, static_cast<int>(MaxDim))};
            nus.erase(std::unique(nus.begin(), nus.end()), nus.end());
            for (int p = 0; n + p <= MaxDim; ++p)
                for (int nu : nus)
                    for (int nv : {0, n}) shapes.push_back(Shape{m, n, p, nu, nv});
        }
    }
    return shapes;
}

std::string describe(const Shape &sh, std::ptrdiff_t count, const BatchLayout &layout)
{
    return sh.str() + " count " + std::to_string(count) + " layout " + layout.name;
}

// Runs the batch and expects every word of every buffer as the single calls and the
// sentinel leave it. False when it is not.
bool batch_matches_single_calls(const Shape &sh, const std::vector<Storage> &inputs, const BatchLayout &layout)
{
    GuardedBatch batch(sh, inputs, layout);
    batch.run();
    const std::string differences = batch.differences_from_single_calls();
    EXPECT_EQ(differences, "") << describe(sh, batch.count(), layout);
    return differences.empty();
}

class BatchMatchesSingleCallsAtLevel : public AtEveryLevel {};

constexpr int kFailingBatchesReported = 10;  // then the test stops, so one fault does not flood the log

// Every shape, each with one batch of 9 to 17 matrices (a tail of every length after one or
// two groups of 8 lanes or several of 4) drawn in turn from the kinds, starting from a kind
// and a layout that change from shape to shape.
TEST_P(BatchMatchesSingleCallsAtLevel, EveryShapeMixedBatch)
{
    const RunAt level(GetParam());
    const std::vector<Shape> shapes = all_shapes();
    const std::vector<BatchLayout> &layouts = batch_layouts();
    int failing = 0;
    for (std::size_t t = 0; t < shapes.size() && failing < kFailingBatchesReported; ++t) {
        const Shape &sh = shapes[t];
        const auto count = static_cast<std::ptrdiff_t>(9 + t % 9);
        if (!batch_matches_single_calls(sh, mixed_batch(sh, count, 7 * t, static_cast<unsigned>(t)), layouts[t % layouts.size()]))
            ++failing;
    }
    EXPECT_GT(shapes.size(), 1000u);
}

// Counts 0 to beyond twice the widest group of lanes, and two longer ones that leave odd
// tails and hold every kind in one batch, on shapes of every kind of path: 1x1, square,
// tall, extra columns, no vectors, and tall with and without U (33 to 64 rows: eight lanes'
// groups that hold no copy of U, U in A's storage when it is asked for).
TEST_P(BatchMatchesSingleCallsAtLevel, EveryCount)
{
    const RunAt level(GetParam());
    const Shape shapes[] = {{1, 1, 0, 1, 1}, {2, 2, 0, 2, 2}, {3, 3, 1, 3, 3}, {4, 4, 0, 0, 0},
                            {5, 4, 2, 5, 4}, {6, 6, 0, 6, 0}, {8, 8, 0, 8, 8}, {9, 8, 0, 0, 8},
                            {16, 8, 0, 8, 8}, {64, 8, 0, 8, 8}, {64, 3, 5, 3, 0}, {33, 6, 2, 0, 6},
                            {64, 8, 0, 0, 0}, {33, 4, 3, 8, 4}, {48, 7, 1, 7, 0}};
    std::vector<std::ptrdiff_t> counts;
    for (std::ptrdiff_t c = 0; c <= 17; ++c) counts.push_back(c);
    counts.push_back(33);
    counts.push_back(67);
    const std::vector<BatchLayout> &layouts = batch_layouts();
    int failing = 0;
    for (const Shape &sh : shapes) {
        for (std::ptrdiff_t count : counts) {
            if (failing >= kFailingBatchesReported) return;
            const auto u = static_cast<std::size_t>(count);
            if (!batch_matches_single_calls(sh, mixed_batch(sh, count, 3 * u, 77u + static_cast<unsigned>(count)), layouts[u % layouts.size()]))
                ++failing;
        }
    }
}

// One odd matrix at every position of a batch of 11 (a group of 8 and a tail of 3, or two
// groups of 4 and a tail), among matrices of one other kind: every kind among random ones,
// and a random one among every kind.
TEST_P(BatchMatchesSingleCallsAtLevel, OddMemberAtEveryPosition)
{
    const RunAt level(GetParam());
    constexpr std::ptrdiff_t kCount = 11;
    const Shape shapes[] = {{3, 3, 2, 3, 3}, {8, 8, 0, 8, 8}, {64, 5, 2, 6, 5}};
    const std::vector<BatchLayout> &layouts = batch_layouts();
    const Member &random = member("random");
    int failing = 0;
    for (const Shape &sh : shapes) {
        for (const Member *odd : members_for(sh)) {
            if (odd == &random) continue;
            for (const bool odd_among_random : {true, false}) {
                const Member &background = odd_among_random ? random : *odd;
                const Member &single = odd_among_random ? *odd : random;
                for (std::ptrdiff_t position = 0; position < kCount; ++position) {
                    if (failing >= kFailingBatchesReported) return;
                    std::vector<Storage> batch;
                    for (std::ptrdiff_t k = 0; k < kCount; ++k)
                        batch.push_back(make_member(k == position ? single : background, sh, 500u + static_cast<unsigned>(k)));
                    const auto u = static_cast<std::size_t>(position);
                    SCOPED_TRACE(single.name + " at position " + std::to_string(position) + " among " + background.name);
                    if (!batch_matches_single_calls(sh, batch, layouts[u % layouts.size()])) ++failing;
                }
            }
        }
    }
}

// Infinities of both signs in an extra column make a NaN in Uf^H B, whose sign and payload
// depend on how the arithmetic produces it; the batch must give it the single call's bits.
// The smallest shape with extra columns, alone and in a group with a tail.
TEST_P(BatchMatchesSingleCallsAtLevel, NaNMadeInTheExtraColumnsHasTheSingleCallsBits)
{
    const RunAt level(GetParam());
    const Shape shape{1, 1, 3, 0, 0};
    Storage a = make_storage(1);
    at(a, 0, 0) = ComplexF{0.5f, -0.25f};
    at(a, 0, 1) = ComplexF{kNaN, 1.0f};
    at(a, 0, 2) = ComplexF{kInf, -kInf};
    at(a, 0, 3) = ComplexF{1.0f, 2.0f};
    for (std::size_t count : {1u, 5u}) batch_matches_single_calls(shape, std::vector<Storage>(count, a), batch_layouts()[0]);
}

// Each at every instruction level: the batch and the single calls it is held to both run at it.
CSVD_INSTANTIATE_AT_EVERY_LEVEL(BatchMatchesSingleCallsAtLevel);

TEST(BatchMatchesSingleCalls, CountZeroWithNullPointersReturns)
{
    CSVDBatch(0, nullptr, 0, 4, 4, 0, 4, 4, nullptr, 0, nullptr, 0, nullptr, 0);
    CSVDBatch(0, nullptr, 0, 64, 8, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr, 0);
    SUCCEED();  // reaching here is the test: nothing was dereferenced
}

// The minimal per-value step bound with which the QR phase diagonalizes a bidiagonal.
int qr_steps_needed(const float *diagonal, const float *superdiagonal, int n)
{
    float amax = 0;
    for (int k = 0; k < n; ++k) amax = std::max(amax, std::fabs(diagonal[k]) + std::fabs(superdiagonal[k]));
    for (int bound = 0; bound <= csvd_detail::kMaxQrStepsPerValue; ++bound) {
        float s[MaxDim], e[MaxDim];
        std::copy(diagonal, diagonal + n, s);
        std::copy(superdiagonal, superdiagonal + n, e);
        csvd_detail::diagonalize_bidiagonal(csvd_detail::QrTarget{s, e, 1.5e-7f * amax, n, 0, 0, 0, nullptr, nullptr}, bound);
        if (std::none_of(s, s + n, [](float x) { return std::isnan(x); })) return bound;
    }
    return csvd_detail::kMaxQrStepsPerValue + 1;
}

// The slow member is what the batches rely on it to be: its lane keeps iterating long after
// the others have converged.
TEST(BatchMembers, SlowQrMemberNeedsManyMoreSteps)
{
    EXPECT_GE(qr_steps_needed(kSlowDiagonal, kSlowSuperdiagonal, MaxDim), 8);
    const float diagonal[MaxDim] = {0.9f, 0.7f, 0.8f, 0.3f, 0.5f, 0.6f, 0.2f, 0.4f};
    const float superdiagonal[MaxDim] = {0.0f, 0.5f, 0.4f, 0.9f, 0.3f, 0.7f, 0.6f, 0.2f};
    EXPECT_LE(qr_steps_needed(diagonal, superdiagonal, MaxDim), 4);
}

#ifndef NDEBUG
struct BadBatch {
    const char *name;
    std::ptrdiff_t count, stride_a, stride_s, stride_u, stride_v;
    const char *message;  // a regular expression naming the limit
};

// Shape 5 by 4 with U and V; the strides are the minimal ones except for the violated limit.
const BadBatch kBadBatches[] = {
    {"count_negative", -1, 40, 4, 40, 32, "count.*non-negative"},
    {"strideA_below_8m", 3, 39, 4, 40, 32, "strideA.*8 ?m"},
    {"strideS_below_n", 3, 40, 3, 40, 32, "strideS.*n"},
    {"strideU_below_8m", 3, 40, 4, 32, 32, "strideU.*8 ?m"},
    {"strideV_below_8n", 3, 40, 4, 40, 31, "strideV.*8 ?n"},
};

TEST(BatchDebugAssertionsDeathTest, EachViolatedLimitIsNamed)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const BadBatch &c : kBadBatches) {
        SCOPED_TRACE(c.name);
        std::vector<ComplexF> A(3 * 40), U(3 * 40), V(3 * 32);
        std::vector<float> s(3 * 4);
        EXPECT_DEATH(CSVDBatch(c.count, A.data(), c.stride_a, 5, 4, 0, 5, 4, s.data(), c.stride_s, U.data(), c.stride_u,
                               V.data(), c.stride_v),
                     c.message);
    }
}

// The shape's limits are the single call's, asserted by the batch itself (the lanes do not
// go through CSVD's own checks).
struct BadShape {
    const char *name;
    int m, n, p, nu, nv;
    const char *message;
};

const BadShape kBadShapes[] = {
    {"n_above_8", 9, 9, 0, 0, 0, "n must be in 1..8"},
    {"m_below_n", 3, 4, 0, 0, 0, "m must be at least n"},
    {"extra_columns_beyond_8", 8, 6, 3, 0, 0, "n \\+ p at most 8"},
    {"nu_beyond_m", 5, 4, 0, 6, 4, "nu must be 0 or in n..min"},
};

TEST(BatchDebugAssertionsDeathTest, EachViolatedShapeLimitIsNamed)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const BadShape &c : kBadShapes) {
        SCOPED_TRACE(c.name);
        std::vector<ComplexF> A(2 * 8 * 9), U(2 * 8 * 9), V(2 * 64);
        std::vector<float> s(2 * 9);
        EXPECT_DEATH(CSVDBatch(2, A.data(), 8 * 9, c.m, c.n, c.p, c.nu, c.nv, s.data(), 9, U.data(), 8 * 9, V.data(),
                               64),
                     c.message);
    }
}
#endif

}  // namespace
