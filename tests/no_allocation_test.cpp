// The routine allocates nothing: every operator new of this program is counted.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "csvd.h"

namespace {
// Replaces the global operator new with a counting one and compares the count just before and just
// after one CSVD call, so what GoogleTest allocates elsewhere does not matter.
int allocations = 0;
}

void *operator new(std::size_t size)
{
    ++allocations;
    // malloc(0) may return null, which would be taken here for exhausted memory.
    if (void *p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }

TEST(NoAllocation, CallAllocatesNothing)
{
    ComplexF A[12 * MaxDim];
    ComplexF U[12 * MaxDim];
    ComplexF V[MaxDim * MaxDim];
    float s[MaxDim];
    for (int i = 0; i < 12 * MaxDim; ++i) A[i] = ComplexF{static_cast<float>(i % 7) - 3.0f, static_cast<float>(i % 5)};
    const int before = allocations;
    CSVD(A, 12, 6, 2, 8, 6, s, U, V);
    EXPECT_EQ(allocations, before);
}
