// SPDX-License-Identifier: MIT
// Bit-exactness guard: CSVD over a fixed corpus of seeded inputs covering every shape, p,
// nu and nv, hashed over every output bit (s, U, V, and A after the call). The digest was
// recorded from the straightforward implementation of the method; any change to the code,
// the compiler or the build flags that alters a single bit of any output changes it.
// CSVDBatch must give the same digest over the same corpus, each call decomposed inside a
// batch of other matrices. Both are checked again at every instruction level the library has.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "csvd.h"
#include "level_test.h"

namespace {

constexpr std::uint64_t kRecordedDigest = 0x5e290f9c4f50f89dull;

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

// One call of the corpus: its shape and its input (m rows of 8).
struct CorpusCall {
    int m, n, p, nu, nv;
    std::vector<ComplexF> input;
};

// Every shape, p, nu (0 or n..min(m, 8)) and nv, in a fixed order, each with its input.
std::vector<CorpusCall> make_corpus()
{
    std::vector<CorpusCall> corpus;
    std::mt19937 rng(20261222u);
    for (int m : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 24, 40, 64}) {
        for (int n = 1; n <= m && n <= MaxDim; ++n) {
            for (int p = 0; n + p <= MaxDim; ++p) {
                for (int nu = n - 1; nu <= m && nu <= MaxDim; ++nu) {
                    for (int nv : {0, n}) {
                        CorpusCall c{m, n, p, nu < n ? 0 : nu, nv, std::vector<ComplexF>(static_cast<std::size_t>(m * MaxDim))};
                        fill_input(rng, c.input.data(), m, n, p, static_cast<int>(corpus.size() % 4));
                        corpus.push_back(std::move(c));
                    }
                }
            }
        }
    }
    return corpus;
}

// What a call leaves: s, U and V (row length 8) and A after the call.
struct Outputs {
    float s[MaxDim];
    std::vector<ComplexF> a, u, v;
};

void add_outputs(Fnv1a &digest, const CorpusCall &c, const Outputs &out)
{
    digest.add(out.s, static_cast<std::size_t>(c.n));
    for (int i = 0; i < c.m; ++i) {
        digest.add(&out.a[static_cast<std::size_t>(i * MaxDim)], static_cast<std::size_t>(c.n + c.p));
        digest.add(&out.u[static_cast<std::size_t>(i * MaxDim)], static_cast<std::size_t>(c.nu));
    }
    for (int i = 0; c.nv > 0 && i < c.n; ++i)
        digest.add(&out.v[static_cast<std::size_t>(i * MaxDim)], static_cast<std::size_t>(c.n));
}

Outputs single_call(const CorpusCall &c)
{
    Outputs out{{}, c.input, std::vector<ComplexF>(static_cast<std::size_t>(c.m * MaxDim)),
                std::vector<ComplexF>(static_cast<std::size_t>(c.n * MaxDim))};
    CSVD(out.a.data(), c.m, c.n, c.p, c.nu, c.nv, out.s, out.u.data(), out.v.data());
    return out;
}

// A batch around corpus call c: `count` matrices of its shape with c's input at `position`
// and others (random, some with a NaN, some scaled far out of the range band) around it, at
// strides padded by `pad` elements; returns the outputs of c's matrix.
Outputs batch_call(const CorpusCall &c, std::ptrdiff_t count, std::ptrdiff_t position, std::ptrdiff_t pad,
                   std::mt19937 &filler_rng)
{
    const std::ptrdiff_t row = MaxDim;
    const std::ptrdiff_t stride_a = row * c.m + pad, stride_s = c.n + pad, stride_u = row * c.m + pad,
                         stride_v = row * c.n + pad;
    std::vector<ComplexF> a(static_cast<std::size_t>(count * stride_a)), u(static_cast<std::size_t>(count * stride_u)),
        v(static_cast<std::size_t>(count * stride_v));
    std::vector<float> s(static_cast<std::size_t>(count * stride_s));
    for (std::ptrdiff_t k = 0; k < count; ++k) {
        ComplexF *ak = a.data() + k * stride_a;
        if (k == position) {
            std::copy(c.input.begin(), c.input.end(), ak);
            continue;
        }
        fill_input(filler_rng, ak, c.m, c.n, c.p, static_cast<int>(k % 4));
        if (k % 3 == 1) ak[(c.m - 1) * MaxDim + c.n - 1].im = std::numeric_limits<float>::quiet_NaN();
        if (k % 5 == 2)
            for (int i = 0; i < c.m; ++i)
                for (int j = 0; j < c.n; ++j) ak[i * MaxDim + j] = {std::ldexp(ak[i * MaxDim + j].re, 90), ak[i * MaxDim + j].im};
    }
    CSVDBatch(count, a.data(), stride_a, c.m, c.n, c.p, c.nu, c.nv, s.data(), stride_s, c.nu > 0 ? u.data() : nullptr,
              stride_u, c.nv > 0 ? v.data() : nullptr, stride_v);
    Outputs out;
    std::copy(s.begin() + position * stride_s, s.begin() + position * stride_s + c.n, out.s);
    const auto slice = [position](const std::vector<ComplexF> &x, std::ptrdiff_t stride, int rows) {
        const auto first = x.begin() + position * stride;
        return std::vector<ComplexF>(first, first + rows * MaxDim);
    };
    out.a = slice(a, stride_a, c.m);
    out.u = slice(u, stride_u, c.m);
    out.v = slice(v, stride_v, c.n);
    return out;
}

std::uint64_t single_call_digest(const std::vector<CorpusCall> &corpus)
{
    Fnv1a digest;
    for (const CorpusCall &c : corpus) add_outputs(digest, c, single_call(c));
    return digest.value();
}

// Each call of the corpus inside a batch of a varied count (tails of every length after one
// or two groups of 4 or 8 lanes), at a varied position and with varied stride padding; the
// batches run in a shuffled order, and the outputs are hashed in the corpus order.
std::uint64_t batch_digest(const std::vector<CorpusCall> &corpus)
{
    constexpr std::ptrdiff_t kCounts[] = {1, 3, 4, 5, 7, 8, 9, 16, 17, 2, 6};
    constexpr std::ptrdiff_t kPads[] = {0, 3, 8, 1};
    std::vector<std::size_t> order(corpus.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::mt19937 rng(7u);
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<Outputs> outputs(corpus.size());
    for (std::size_t t = 0; t < order.size(); ++t) {
        const std::size_t c = order[t];
        const std::ptrdiff_t count = kCounts[t % std::size(kCounts)];
        const auto position = static_cast<std::ptrdiff_t>((t * 5) % static_cast<std::size_t>(count));
        outputs[c] = batch_call(corpus[c], count, position, kPads[t % std::size(kPads)], rng);
    }
    Fnv1a digest;
    for (std::size_t c = 0; c < corpus.size(); ++c) add_outputs(digest, corpus[c], outputs[c]);
    return digest.value();
}

TEST(Digest, EveryOutputBitAsRecorded)
{
    const std::vector<CorpusCall> corpus = make_corpus();
    EXPECT_GT(corpus.size(), 5000u);
    const std::uint64_t digest = single_call_digest(corpus);
    EXPECT_EQ(digest, kRecordedDigest) << "digest 0x" << std::hex << digest << " over " << std::dec << corpus.size()
                                       << " calls";
}

TEST(Digest, BatchGivesTheRecordedDigest)
{
    const std::vector<CorpusCall> corpus = make_corpus();
    const std::uint64_t digest = batch_digest(corpus);
    EXPECT_EQ(digest, kRecordedDigest) << "digest 0x" << std::hex << digest << " over " << std::dec << corpus.size()
                                       << " calls in batches";
}

// The same recorded digest with the library held at each instruction level it has (the
// tests above run the level the processor and the environment choose).
class DigestAtLevel : public AtEveryLevel {};

TEST_P(DigestAtLevel, SingleCallsGiveTheRecordedDigest)
{
    const RunAt level(GetParam());
    const std::vector<CorpusCall> corpus = make_corpus();
    const std::uint64_t digest = single_call_digest(corpus);
    EXPECT_EQ(digest, kRecordedDigest) << "digest 0x" << std::hex << digest << " at " << csvd_levels::name(GetParam());
}

TEST_P(DigestAtLevel, BatchGivesTheRecordedDigest)
{
    const RunAt level(GetParam());
    const std::vector<CorpusCall> corpus = make_corpus();
    const std::uint64_t digest = batch_digest(corpus);
    EXPECT_EQ(digest, kRecordedDigest) << "digest 0x" << std::hex << digest << " in batches at " << csvd_levels::name(GetParam());
}

CSVD_INSTANTIATE_AT_EVERY_LEVEL(DigestAtLevel);

}  // namespace
