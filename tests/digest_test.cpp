// Bit-exactness guard: CSVD over a fixed corpus of seeded inputs covering every shape, p,
// nu and nv, hashed over every output bit (s, U, V, and A after the call). The digest was
// recorded from the straightforward implementation of the method; any change to the code,
// the compiler or the build flags that alters a single bit of any output changes it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>

#include "csvd.h"

namespace {

constexpr std::uint64_t kRecordedDigest = 0x5e290f9c4f50f89dull;

class Fnv1a {
public:
    void add(const void *data, std::size_t size)
    {
        const auto *bytes = static_cast<const unsigned char *>(data);
        for (std::size_t i = 0; i < size; ++i) hash_ = (hash_ ^ bytes[i]) * 0x100000001b3ull;
    }
    std::uint64_t value() const { return hash_; }

private:
    std::uint64_t hash_ = 0xcbf29ce484222325ull;
};

// A float of random sign and mantissa whose magnitude lies in [2^lo, 2^(hi+1)), built from
// the raw bits of the generator (fully specified by the standard, unlike its distributions).
float random_float(std::mt19937 &rng, int lo, int hi)
{
    const std::uint32_t r = rng();
    const int exponent = lo + static_cast<int>(rng() % static_cast<std::uint32_t>(hi - lo + 1));
    const float mantissa = 1.0f + static_cast<float>(r & 0x7FFFFFu) / 8388608.0f;  // exact
    const float x = std::ldexp(mantissa, exponent);
    return (r & 0x80000000u) ? -x : x;
}

// Kinds of input, chosen in turn: dense complex, real, a zero column and a zero row, graded.
void fill_input(std::mt19937 &rng, ComplexF *A, int m, int n, int p, int kind)
{
    for (int i = 0; i < m; ++i) {
        for (int j = 0; j < n + p; ++j) {
            const bool graded = kind == 3 && j < n;
            const int lo = graded ? -19 + 4 * j : -19;  // magnitudes 2^-19 .. 2^19 (1e-6 .. 1e6)
            const int hi = graded ? lo + 6 : 18;
            ComplexF z{random_float(rng, lo, hi), random_float(rng, lo, hi)};
            if (kind == 1 && j < n) z.im = 0.0f;
            if (kind == 2 && j < n && (j == n / 2 || i == m / 2)) z = ComplexF{0.0f, 0.0f};
            A[i * MaxDim + j] = z;
        }
    }
}

std::uint64_t corpus_digest(int &calls)
{
    Fnv1a digest;
    std::mt19937 rng(20261222u);
    calls = 0;
    ComplexF A[64 * MaxDim], U[64 * MaxDim], V[MaxDim * MaxDim];
    float s[MaxDim];
    for (int m : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 24, 40, 64}) {
        for (int n = 1; n <= m && n <= MaxDim; ++n) {
            for (int p = 0; n + p <= MaxDim; ++p) {
                for (int nu = n - 1; nu <= m && nu <= MaxDim; ++nu) {
                    for (int nv : {0, n}) {
                        const int nu_arg = nu < n ? 0 : nu;
                        fill_input(rng, A, m, n, p, calls % 4);
                        CSVD(A, m, n, p, nu_arg, nv, s, U, V);
                        digest.add(s, sizeof(float) * static_cast<std::size_t>(n));
                        for (int i = 0; i < m; ++i) {
                            digest.add(&A[i * MaxDim], sizeof(ComplexF) * static_cast<std::size_t>(n + p));
                            digest.add(&U[i * MaxDim], sizeof(ComplexF) * static_cast<std::size_t>(nu_arg));
                        }
                        for (int i = 0; nv > 0 && i < n; ++i) digest.add(&V[i * MaxDim], sizeof(ComplexF) * static_cast<std::size_t>(n));
                        ++calls;
                    }
                }
            }
        }
    }
    return digest.value();
}

TEST(Digest, EveryOutputBitAsRecorded)
{
    int calls = 0;
    const std::uint64_t digest = corpus_digest(calls);
    EXPECT_GT(calls, 5000);
    EXPECT_EQ(digest, kRecordedDigest) << "digest 0x" << std::hex << digest << " over " << std::dec << calls
                                       << " calls";
}

}  // namespace
