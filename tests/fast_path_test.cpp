// SPDX-License-Identifier: MIT
// The vectorised double-precision path of the library against the wide (x87 extended)
// arithmetic that defines the results: every output bit must agree, on inputs chosen to
// stress the rounding test (cancellation in rank-deficient and graded matrices, clustered
// values, exact zeros, random bit patterns), at every instruction level the library has.
#include <gtest/gtest.h>

#include <cstring>

#include "level_test.h"
#include "svd_harness.h"
#include "test_matrices.h"

extern "C" void CSVD_wide_reference(ComplexF *A, int m, int n, int p, int nu, int nv, float *s, ComplexF *U,
                                    ComplexF *V);

namespace {

// Uniformly random bits for mantissa and sign, exponent within [2^-20, 2^20).
float random_bits(Rng &rng)
{
    const std::uint32_t r = rng();
    const std::uint32_t exponent = 127 - 20 + rng() % 40;
    const std::uint32_t bits = (r & 0x807FFFFFu) | exponent << 23;
    float x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

struct Outputs {
    Storage a, u, v;
    float s[MaxDim];
};

std::string compare(const Storage &input, const Shape &sh)
{
    Outputs fast{input, make_storage(sh.m), make_storage(sh.n), {}};
    Outputs wide{input, make_storage(sh.m), make_storage(sh.n), {}};
    CSVD(fast.a.data(), sh.m, sh.n, sh.p, sh.nu, sh.nv, fast.s, fast.u.data(), fast.v.data());
    CSVD_wide_reference(wide.a.data(), sh.m, sh.n, sh.p, sh.nu, sh.nv, wide.s, wide.u.data(), wide.v.data());
    const auto same = [](const Storage &x, const Storage &y) {
        return std::memcmp(x.data(), y.data(), x.size() * sizeof(ComplexF)) == 0;
    };
    std::string diff;
    if (std::memcmp(fast.s, wide.s, sizeof(float) * static_cast<std::size_t>(sh.n)) != 0) diff += "s ";
    if (!same(fast.a, wide.a)) diff += "A ";
    if (!same(fast.u, wide.u)) diff += "U ";
    if (!same(fast.v, wide.v)) diff += "V ";
    return diff;
}

class FastPath : public AtEveryLevel {};

TEST_P(FastPath, BitIdenticalToTheWideArithmetic)
{
    const RunAt level(GetParam());
    int calls = 0;
    for (const Family &family : matrix_families()) {
        for (int m : {2, 3, 5, 8, 12, 16, 40}) {
            for (int n = family.min_n; n <= std::min(m, static_cast<int>(MaxDim)); ++n) {
                for (unsigned trial = 0; trial < 6; ++trial) {
                    const unsigned seed = 7919u * static_cast<unsigned>(m) + 131u * static_cast<unsigned>(n) + trial;
                    Rng rng(seed);
                    Storage a = make_storage(m);
                    family.fill(rng, a, m, n);
                    fill_random(rng, a, m, n, MaxDim);
                    const Shape sh{m, n, MaxDim - n, std::min(m, static_cast<int>(MaxDim)), n};
                    EXPECT_EQ(compare(a, sh), "") << family.name << " " << sh.str() << " seed " << seed;
                    ++calls;
                }
            }
        }
    }
    Rng rng(42);
    for (int trial = 0; trial < 3000; ++trial) {
        const int m = 1 + static_cast<int>(rng() % 24);
        const int n = 1 + static_cast<int>(rng() % static_cast<unsigned>(std::min(m, static_cast<int>(MaxDim))));
        Storage a = make_storage(m);
        for (auto &z : a) z = ComplexF{random_bits(rng), random_bits(rng)};
        if (trial % 3 == 0) {  // exact zeros and repeated columns
            for (int i = 0; i < m; ++i) at(a, i, n - 1) = trial % 2 ? at(a, i, 0) : ComplexF{0.0f, -0.0f};
        }
        const Shape sh{m, n, MaxDim - n, std::min(m, static_cast<int>(MaxDim)), n};
        EXPECT_EQ(compare(a, sh), "") << "random bits " << sh.str() << " trial " << trial;
        ++calls;
    }
    EXPECT_GT(calls, 3000);
}

CSVD_INSTANTIATE_AT_EVERY_LEVEL(FastPath);

}  // namespace
