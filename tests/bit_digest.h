// SPDX-License-Identifier: MIT
// bit_digest.h - what the digest tests share: a hash of every output bit that is the same on
// every platform, floats drawn from the generator's raw bits, and a corpus call's input and
// outputs with their hash.
#ifndef CSVD_TESTS_BIT_DIGEST_H
#define CSVD_TESTS_BIT_DIGEST_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "csvd.h"

// FNV-1a over the bit patterns of floats, each taken as four bytes, least significant
// first: the digest is the same on big- and little-endian machines.
class Fnv1a {
public:
    void add(const float *data, std::size_t count)
    {
        for (std::size_t i = 0; i < count; ++i) {
            std::uint32_t bits;
            std::memcpy(&bits, &data[i], sizeof bits);
            for (int byte = 0; byte < 4; ++byte) hash_ = (hash_ ^ ((bits >> (8 * byte)) & 0xFFu)) * 0x100000001b3ull;
        }
    }
    void add(const ComplexF *data, std::size_t count) { add(&data->re, 2 * count); }
    std::uint64_t value() const { return hash_; }

private:
    std::uint64_t hash_ = 0xcbf29ce484222325ull;
};

// A float of random sign and mantissa whose magnitude lies in [2^lo, 2^(hi+1)), built from
// the raw bits of the generator (fully specified by the standard, unlike its distributions).
inline float random_float(std::mt19937 &rng, int lo, int hi)
{
    const std::uint32_t r = rng();
    const int exponent = lo + static_cast<int>(rng() % static_cast<std::uint32_t>(hi - lo + 1));
    const float mantissa = 1.0f + static_cast<float>(r & 0x7FFFFFu) / 8388608.0f;  // exact
    const float x = std::ldexp(mantissa, exponent);
    return (r & 0x80000000u) ? -x : x;
}


// One call of the corpus: its shape and its input (m rows of 8).
struct CorpusCall {
    int m, n, p, nu, nv;
    std::vector<ComplexF> input;
};

// What a call leaves: s, U and V (row length 8) and A after the call.
struct Outputs {
    float s[MaxDim];
    std::vector<ComplexF> a, u, v;
};

inline void add_outputs(Fnv1a &digest, const CorpusCall &c, const Outputs &out)
{
    digest.add(out.s, static_cast<std::size_t>(c.n));
    for (int i = 0; i < c.m; ++i) {
        digest.add(&out.a[static_cast<std::size_t>(i * MaxDim)], static_cast<std::size_t>(c.n + c.p));
        digest.add(&out.u[static_cast<std::size_t>(i * MaxDim)], static_cast<std::size_t>(c.nu));
    }
    for (int i = 0; c.nv > 0 && i < c.n; ++i)
        digest.add(&out.v[static_cast<std::size_t>(i * MaxDim)], static_cast<std::size_t>(c.n));
}

#endif  // CSVD_TESTS_BIT_DIGEST_H
