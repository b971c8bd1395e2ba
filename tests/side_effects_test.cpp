// SPDX-License-Identifier: MIT
// CSVD allocates nothing and keeps no state between calls. The program is linked with
// --wrap for the C allocation functions, so calls the library makes to them are counted,
// and replaces operator new, which catches C++ allocations from anywhere.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <new>

#include "svd_harness.h"
#include "test_matrices.h"

namespace {
int allocations = 0;
}

extern "C" {
void *__real_malloc(std::size_t size);
void *__real_calloc(std::size_t count, std::size_t size);
void *__real_realloc(void *p, std::size_t size);
void *__wrap_malloc(std::size_t size)
{
    ++allocations;
    return __real_malloc(size);
}
void *__wrap_calloc(std::size_t count, std::size_t size)
{
    ++allocations;
    return __real_calloc(count, size);
}
void *__wrap_realloc(void *p, std::size_t size)
{
    ++allocations;
    return __real_realloc(p, size);
}
}

void *operator new(std::size_t size)
{
    ++allocations;
    if (void *p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(SideEffects, CallAllocatesNothing)
{
    ComplexF A[40 * MaxDim];
    ComplexF U[40 * MaxDim];
    ComplexF V[MaxDim * MaxDim];
    float s[MaxDim];
    for (int i = 0; i < 40 * MaxDim; ++i) A[i] = ComplexF{static_cast<float>(i % 7) - 3.0f, static_cast<float>(i % 5)};
    A[3] = ComplexF{1e30f, 0.0f};  // the scaled path too
    const int before = allocations;
    CSVD(A, 40, 6, 2, 8, 6, s, U, V);
    EXPECT_EQ(allocations, before);
    // The counter works: an allocation through malloc is seen.
    void *volatile p = std::malloc(16);  // volatile: the pair must not be optimised away
    EXPECT_EQ(allocations, before + 1);
    std::free(p);
}

// The batch, on both of its group sizes (up to 16 rows and beyond) and with a matrix that
// the range guard scales, one with a NaN and one whose extra columns overflow.
TEST(SideEffects, BatchAllocatesNothing)
{
    constexpr int kCount = 9;
    constexpr int kRows = 40;
    // Static arrays, not vectors: the compiler may move the counter's reading across the
    // vectors' own allocations.
    static ComplexF A[kCount * kRows * MaxDim], U[kCount * kRows * MaxDim], V[kCount * MaxDim * MaxDim];
    static float s[kCount * MaxDim];
    for (int m : {5, kRows}) {
        for (int i = 0; i < kCount * m * MaxDim; ++i)
            A[i] = ComplexF{static_cast<float>(i % 7) - 3.0f, static_cast<float>(i % 5)};
        A[3] = ComplexF{1e30f, 0.0f};
        A[m * MaxDim + 1] = ComplexF{std::nanf(""), 0.0f};
        A[2 * m * MaxDim + 5] = ComplexF{3e38f, 3e38f};  // an extra column: overflows
        const int before = allocations;
        CSVDBatch(kCount, A, m * MaxDim, m, 4, 2, 4, 4, s, MaxDim, U, m * MaxDim, V, MaxDim * MaxDim);
        EXPECT_EQ(allocations, before) << "m = " << m;
    }
}

// Outputs of a call, for bitwise comparison.
struct Result {
    std::vector<float> s;
    std::vector<ComplexF> a, u, v;
};

Result decompose(const Storage &input, const Shape &sh)
{
    GuardedCall call(sh, input);
    call.run();
    Result r;
    for (int k = 0; k < sh.n; ++k) r.s.push_back(call.s(k));
    for (int i = 0; i < sh.m; ++i) {
        for (int j = 0; j < sh.n + sh.p; ++j) r.a.push_back(call.a(i, j));
        for (int j = 0; j < sh.nu; ++j) r.u.push_back(call.u(i, j));
    }
    for (int i = 0; i < sh.n; ++i)
        for (int j = 0; j < sh.nv; ++j) r.v.push_back(call.v(i, j));
    return r;
}

bool same_bits(const Result &x, const Result &y)
{
    const auto same = [](const auto &p, const auto &q) {
        if (p.size() != q.size()) return false;
        for (std::size_t i = 0; i < p.size(); ++i)
            if (!::same_bits(p[i], q[i])) return false;
        return true;
    };
    return same(x.s, y.s) && same(x.a, y.a) && same(x.u, y.u) && same(x.v, y.v);
}

TEST(SideEffects, NoStateBetweenCalls)
{
    Rng rng(17);
    Storage first = make_storage(7);
    Storage other = make_storage(12);
    fill_random(rng, first, 7, 0, MaxDim);
    fill_random(rng, other, 12, 0, MaxDim);
    at(other, 0, 0) = ComplexF{1e-35f, 0.0f};
    const Shape sh{7, 5, 3, 7, 5};
    const Result once = decompose(first, sh);
    EXPECT_TRUE(same_bits(once, decompose(first, sh)));
    decompose(other, Shape{12, 8, 0, 8, 8});
    at(other, 2, 2).re = NAN;
    decompose(other, Shape{12, 3, 1, 0, 3});
    EXPECT_TRUE(same_bits(once, decompose(first, sh)));
}

}  // namespace
