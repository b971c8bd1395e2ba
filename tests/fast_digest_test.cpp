// SPDX-License-Identifier: MIT
// CSVDBatchFast's bits: a hash of every output bit (s, U, V, and A after the call) over a
// fixed corpus of seeded inputs covering the shapes, p, nu and nv, the same recorded value
// whether each matrix is decomposed alone or inside batches of other matrices (of varied
// counts, positions, stride padding and neighbours: random, non-finite, scaled far out), and
// at every instruction level the library has; a platform build must reproduce it. Batches
// also must leave every element outside the outputs (stride gaps, unused columns) untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "bit_digest.h"
#include "csvd.h"
#include "level_test.h"

namespace {

constexpr std::uint64_t kRecordedFastDigest = 0xde1e38df49fd0d34ull;

// Kinds of input in turn: dense complex, real, a zero column and a zero row, graded columns,
// two equal columns (rank-deficient), tiny (near 2^-126) and huge (near 2^120) entries.
void fill_input(std::mt19937 &rng, ComplexF *A, int m, int n, int p, int kind)
{
    for (int i = 0; i < m; ++i) {
        for (int j = 0; j < n + p; ++j) {
            const bool graded = kind == 3 && j < n;
            int lo = graded ? -19 + 4 * j : -3, hi = graded ? lo + 6 : 2;
            if (kind == 5 && j < n) lo = -130, hi = -124;
            if (kind == 6 && j < n) lo = 116, hi = 120;
            ComplexF z{random_float(rng, lo, hi), random_float(rng, lo, hi)};
            if (kind == 1 && j < n) z.im = 0.0f;
            if (kind == 2 && j < n && (j == n / 2 || i == m / 2)) z = ComplexF{0.0f, 0.0f};
            A[i * MaxDim + j] = z;
        }
        if (kind == 4 && n >= 2) A[i * MaxDim + n - 1] = A[i * MaxDim];
    }
}

std::vector<CorpusCall> make_corpus()
{
    std::vector<CorpusCall> corpus;
    std::mt19937 rng(20270105u);
    for (int m : {1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 16, 24, 40, 64, 65, 72}) {
        for (int n = 1; n <= m && n <= MaxDim; ++n) {
            const int widest = std::min(m, static_cast<int>(MaxDim));
            for (int p : {0, MaxDim - n}) {
                for (int nu : {0, n, widest}) {
                    for (int nv : {0, n}) {
                        CorpusCall c{m, n, p, nu, nv, std::vector<ComplexF>(static_cast<std::size_t>(m * MaxDim))};
                        fill_input(rng, c.input.data(), m, n, p, static_cast<int>(corpus.size() % 7));
                        corpus.push_back(std::move(c));
                        if (nu == widest && widest == n) break;  // nu = n once
                    }
                }
                if (p == 0 && n == MaxDim) break;  // p = 0 once
            }
        }
    }
    return corpus;
}

// A float pattern no output takes: a NaN with a payload.
ComplexF sentinel()
{
    const std::uint32_t bits = 0x7FA5A5A5u;
    float x;
    std::memcpy(&x, &bits, sizeof x);
    return ComplexF{x, x};
}

bool is_sentinel(ComplexF z)
{
    const ComplexF mark = sentinel();
    return std::memcmp(&z, &mark, sizeof z) == 0;
}

bool is_sentinel(float x)
{
    const ComplexF mark = sentinel();
    return std::memcmp(&x, &mark.re, sizeof x) == 0;
}

// A batch of `count` matrices of c's shape, c's input at `position`, the others random (some
// with a NaN or an infinity, some scaled far out), at strides padded by `pad` elements, every
// element outside the arguments' regions holding the sentinel; returns c's outputs. Fails the
// test where an element outside the outputs changed.
Outputs batch_call(const CorpusCall &c, std::ptrdiff_t count, std::ptrdiff_t position, std::ptrdiff_t pad,
                   std::mt19937 &filler_rng)
{
    const std::ptrdiff_t row = MaxDim;
    const std::ptrdiff_t stride_a = row * c.m + pad, stride_s = c.n + pad, stride_u = row * c.m + pad,
                         stride_v = row * c.n + pad;
    std::vector<ComplexF> a(static_cast<std::size_t>(count * stride_a), sentinel()),
        u(static_cast<std::size_t>(count * stride_u), sentinel()), v(static_cast<std::size_t>(count * stride_v), sentinel());
    std::vector<float> s(static_cast<std::size_t>(count * stride_s), sentinel().re);
    for (std::ptrdiff_t k = 0; k < count; ++k) {
        ComplexF *ak = a.data() + k * stride_a;
        std::vector<ComplexF> in = c.input;
        if (k != position) {
            fill_input(filler_rng, in.data(), c.m, c.n, c.p, static_cast<int>(k % 7));
            if (k % 3 == 1) in[static_cast<std::size_t>((c.m - 1) * MaxDim + c.n - 1)].im = std::numeric_limits<float>::quiet_NaN();
            if (k % 4 == 3) in[0].re = -std::numeric_limits<float>::infinity();
            if (k % 5 == 2)
                for (ComplexF &z : in) z.re = std::ldexp(z.re, -60);
        }
        for (int i = 0; i < c.m; ++i)
            for (int j = 0; j < c.n + c.p; ++j) ak[i * MaxDim + j] = in[static_cast<std::size_t>(i * MaxDim + j)];
    }
    CSVDBatchFast(count, a.data(), stride_a, c.m, c.n, c.p, c.nu, c.nv, s.data(), stride_s, c.nu > 0 ? u.data() : nullptr,
                  stride_u, c.nv > 0 ? v.data() : nullptr, stride_v);
    std::size_t touched = 0;
    for (std::ptrdiff_t k = 0; k < count; ++k) {
        for (std::ptrdiff_t e = 0; e < stride_a; ++e)
            if ((e >= row * c.m || e % row >= c.n + c.p) && !is_sentinel(a[static_cast<std::size_t>(k * stride_a + e)])) ++touched;
        for (std::ptrdiff_t e = 0; e < stride_u; ++e)
            if ((e >= row * c.m || e % row >= c.nu) && !is_sentinel(u[static_cast<std::size_t>(k * stride_u + e)])) ++touched;
        for (std::ptrdiff_t e = 0; e < stride_v; ++e)
            if ((e >= row * c.n || e % row >= (c.nv > 0 ? c.n : 0)) && !is_sentinel(v[static_cast<std::size_t>(k * stride_v + e)])) ++touched;
        for (std::ptrdiff_t e = c.n; e < stride_s; ++e)
            if (!is_sentinel(s[static_cast<std::size_t>(k * stride_s + e)])) ++touched;
    }
    EXPECT_EQ(touched, 0u) << "elements outside the outputs written, shape " << c.m << "x" << c.n << " p " << c.p
                           << " nu " << c.nu << " nv " << c.nv << " count " << count;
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
    for (const CorpusCall &c : corpus) {
        Outputs out{{}, c.input, std::vector<ComplexF>(static_cast<std::size_t>(c.m * MaxDim)),
                    std::vector<ComplexF>(static_cast<std::size_t>(c.n * MaxDim))};
        CSVDBatchFast(1, out.a.data(), 0, c.m, c.n, c.p, c.nu, c.nv, out.s, 0, out.u.data(), 0, out.v.data(), 0);
        add_outputs(digest, c, out);
    }
    return digest.value();
}

// Each call inside a batch of a varied count (tails of every length after one or two groups of
// 8 or 16 lanes), position and padding, the batches in a shuffled order.
std::uint64_t batch_digest(const std::vector<CorpusCall> &corpus)
{
    constexpr std::ptrdiff_t kCounts[] = {2, 3, 8, 9, 16, 17, 33, 5, 15};
    constexpr std::ptrdiff_t kPads[] = {0, 3, 8, 1};
    std::vector<std::size_t> order(corpus.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::mt19937 rng(11u);
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<Outputs> outputs(corpus.size());
    for (std::size_t t = 0; t < order.size(); ++t) {
        const std::size_t c = order[t];
        const std::ptrdiff_t count = kCounts[t % std::size(kCounts)];
        const auto position = static_cast<std::ptrdiff_t>((t * 7) % static_cast<std::size_t>(count));
        outputs[c] = batch_call(corpus[c], count, position, kPads[t % std::size(kPads)], rng);
    }
    Fnv1a digest;
    for (std::size_t c = 0; c < corpus.size(); ++c) add_outputs(digest, corpus[c], outputs[c]);
    return digest.value();
}

TEST(FastDigest, EveryOutputBitAsRecorded)
{
    const std::vector<CorpusCall> corpus = make_corpus();
    EXPECT_GT(corpus.size(), 800u);
    const std::uint64_t digest = single_call_digest(corpus);
    EXPECT_EQ(digest, kRecordedFastDigest) << "digest 0x" << std::hex << digest << " over " << std::dec << corpus.size()
                                           << " calls";
}

class FastDigestAtLevel : public AtEveryLevel {};

TEST_P(FastDigestAtLevel, AloneAndInBatchesAsRecorded)
{
    const RunAt level(GetParam());
    const std::vector<CorpusCall> corpus = make_corpus();
    const std::uint64_t alone = single_call_digest(corpus), batched = batch_digest(corpus);
    EXPECT_EQ(alone, kRecordedFastDigest) << "digest 0x" << std::hex << alone << " at " << csvd_levels::name(GetParam());
    EXPECT_EQ(batched, kRecordedFastDigest) << "digest 0x" << std::hex << batched << " in batches at "
                                            << csvd_levels::name(GetParam());
}

CSVD_INSTANTIATE_AT_EVERY_LEVEL(FastDigestAtLevel);

}  // namespace
