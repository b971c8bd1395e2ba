// SPDX-License-Identifier: MIT
// bit_digest.h - what the digest tests share: a hash of every output bit that is the same on
// every platform, and floats drawn from the generator's raw bits.
#ifndef CSVD_TESTS_BIT_DIGEST_H
#define CSVD_TESTS_BIT_DIGEST_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>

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

#endif  // CSVD_TESTS_BIT_DIGEST_H
