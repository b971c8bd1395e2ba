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
#include <string>
#include <vector>

#include "bit_digest.h"
#include "csvd.h"
#include "level_test.h"

namespace {

constexpr std::uint64_t kRecordedDigest = 0x5e290f9c4f50f89dull;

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

std::vector<Outputs> single_outputs(const std::vector<CorpusCall> &corpus)
{
    std::vector<Outputs> outputs;
    outputs.reserve(corpus.size());
    for (const CorpusCall &c : corpus) outputs.push_back(single_call(c));
    return outputs;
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
std::vector<Outputs> batch_outputs(const std::vector<CorpusCall> &corpus)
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
    return outputs;
}

std::uint64_t digest_of(const std::vector<CorpusCall> &corpus, const std::vector<Outputs> &outputs)
{
    Fnv1a digest;
    for (std::size_t c = 0; c < corpus.size(); ++c) add_outputs(digest, corpus[c], outputs[c]);
    return digest.value();
}

std::uint64_t batch_digest(const std::vector<CorpusCall> &corpus) { return digest_of(corpus, batch_outputs(corpus)); }

// The non-finite corpus: calls whose extra columns hold a NaN (of either sign, quiet or
// signalling, with and without a payload), infinities, or values so large that Uf^H B
// overflows, some of them with a NaN or an infinity in the matrix itself. Its digest hashes
// every output bit raw, NaN parts included, and its outputs are held besides to what can be
// said of them without the library's arithmetic:
//   - every NaN part of every output is 0x7fc00000, the one NaN the library stores;
//   - a matrix with a non-finite entry leaves A as it was, bit for bit (NaN payloads too),
//     and sets s and the requested elements of U and V to that NaN;
//   - otherwise Uf^H depends on columns 0..n-1 alone and each extra column is transformed by
//     itself: s, U, V, columns 0..n-1 of A and every finite extra column have the bits of the
//     call whose other extra columns are zero;
//   - a NaN in an extra column leaves no part of that column a number (the reduction's first
//     step sums over all its rows, and every later step multiplies or adds it), and an
//     infinity none finite (the matrix is dense: no product with it has a zero factor).
// The digest, recorded on x86-64, is the same at every level and on every platform.
constexpr std::uint64_t kRecordedNonFiniteDigest = 0x7f29968941971d1cull;
constexpr std::uint32_t kLibraryNaN = 0x7FC00000u;

// What an extra column of the non-finite corpus holds.
enum class Column { finite, nan, infinite, overflowing };

struct NonFiniteInput {
    Column column[MaxDim];  // of columns n..n+p-1
    bool matrix_not_finite;
};

struct NonFiniteCorpus {
    std::vector<CorpusCall> calls;
    std::vector<NonFiniteInput> inputs;
};

std::uint32_t bits_of(float x)
{
    std::uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

// The NaN inputs: the library's own, x86's default, signalling ones, payloads.
constexpr std::uint32_t kInputNaNs[] = {0x7FC00000u, 0xFFC00000u, 0x7F800001u, 0xFFBFFFFFu, 0x7FC12345u};

// Part `which` (even: real) of z set to the float of these bits, written as bits: a float
// passed by value may go through the x87 (32-bit x86 returns floats there), which quietens a
// signalling NaN.
void set_part(ComplexF &z, std::uint32_t which, std::uint32_t bits)
{
    std::memcpy(which % 2 == 0 ? &z.re : &z.im, &bits, sizeof bits);
}

// Every shape with extra columns, nu in {0, n, min(m, 8)} and nv in {0, n}; rows up to 80, so
// that batches take both the lanes and the single calls. Each call's matrix is dense complex,
// one of its extra columns at least is not finite, and every eighth call has a non-finite
// entry in its matrix too.
NonFiniteCorpus make_non_finite_corpus()
{
    NonFiniteCorpus corpus;
    std::mt19937 rng(20270105u);
    for (int m : {1, 2, 3, 4, 5, 7, 8, 9, 12, 16, 33, 64, 65, 80}) {
        for (int n = 1; n <= m && n < MaxDim; ++n) {
            std::vector<int> nus{0, n};
            if (std::min(m, int{MaxDim}) > n) nus.push_back(std::min(m, int{MaxDim}));
            for (int p = 1; n + p <= MaxDim; ++p) {
                for (int nu : nus) {
                    for (int nv : {0, n}) {
                        CorpusCall c{m, n, p, nu, nv, std::vector<ComplexF>(static_cast<std::size_t>(m * MaxDim))};
                        NonFiniteInput in{};
                        ComplexF *a = c.input.data();
                        fill_input(rng, a, m, n, p, 0);
                        // One part of column j's entry in a random row set to the float of these
                        // bits. Each draw is a statement of its own: the order in which the
                        // operands of one expression are evaluated differs between targets.
                        const auto put = [&rng, a, m](int j, std::uint32_t bits) {
                            const std::uint32_t row = rng() % static_cast<std::uint32_t>(m);
                            const std::uint32_t which = rng();
                            set_part(a[row * MaxDim + static_cast<std::uint32_t>(j)], which, bits);
                        };
                        const auto infinity = [&rng] { return rng() % 2 ? 0x7F800000u : 0xFF800000u; };
                        const int chosen = n + static_cast<int>(rng() % static_cast<std::uint32_t>(p));
                        for (int j = n; j < n + p; ++j) {
                            const std::uint32_t kinds = j == chosen ? 3u : 4u;
                            const auto kind = static_cast<Column>(4u - kinds + rng() % kinds);
                            in.column[j] = kind;
                            if (kind == Column::nan) put(j, kInputNaNs[rng() % 5]);
                            if (kind == Column::infinite) {
                                put(j, infinity());
                                if (rng() % 2) put(j, infinity());
                            }
                            for (int i = 0; kind == Column::overflowing && i < m; ++i)
                                a[i * MaxDim + j] = ComplexF{random_float(rng, 125, 126), random_float(rng, 125, 126)};
                        }
                        in.matrix_not_finite = corpus.calls.size() % 8 == 7;
                        if (in.matrix_not_finite) {
                            const std::uint32_t pick = rng() % 7;
                            const std::uint32_t bits = pick < 5 ? kInputNaNs[pick] : pick == 5 ? 0x7F800000u : 0xFF800000u;
                            put(static_cast<int>(rng() % static_cast<std::uint32_t>(n)), bits);
                        }
                        corpus.calls.push_back(std::move(c));
                        corpus.inputs.push_back(in);
                    }
                }
            }
        }
    }
    return corpus;
}

bool same_bits(const float *x, const float *y, std::size_t count) { return std::memcmp(x, y, count * sizeof *x) == 0; }
bool same_bits(const ComplexF *x, const ComplexF *y, std::size_t count) { return same_bits(&x->re, &y->re, 2 * count); }

// The parts of one output, rows of MaxDim elements, for the rules below.
struct Block {
    const char *name;
    const ComplexF *x;
    int rows, first, cols;
    bool all(bool (*holds)(float)) const
    {
        for (int i = 0; i < rows; ++i)
            for (int j = first; j < first + cols; ++j)
                if (!holds(x[i * MaxDim + j].re) || !holds(x[i * MaxDim + j].im)) return false;
        return true;
    }
};

bool library_nan_or_number(float x) { return !std::isnan(x) || bits_of(x) == kLibraryNaN; }
bool library_nan(float x) { return bits_of(x) == kLibraryNaN; }
bool not_a_number_at_all(float x) { return std::isnan(x); }
bool not_finite(float x) { return !std::isfinite(x); }

// The rules of the non-finite corpus that call c's outputs break, named; empty when none.
std::string broken_rules(const CorpusCall &c, const NonFiniteInput &in, const Outputs &out)
{
    std::string broken;
    const auto rule = [&broken](bool kept, const std::string &what) {
        if (!kept) broken += " [" + what + "]";
    };
    const std::size_t n = static_cast<std::size_t>(c.n);
    const Block a{"A", out.a.data(), c.m, 0, c.n + c.p}, u{"U", out.u.data(), c.m, 0, c.nu},
        v{"V", out.v.data(), c.nv > 0 ? c.n : 0, 0, c.n};
    // (A is not a result of a call it leaves unchanged: there it keeps the caller's bits.)
    for (const Block &b : {a, u, v})
        if (b.x != a.x || !in.matrix_not_finite)
            rule(b.all(library_nan_or_number), std::string("a NaN in ") + b.name + " is 0x7fc00000");
    for (std::size_t k = 0; k < n; ++k) rule(library_nan_or_number(out.s[k]), "a NaN in s is 0x7fc00000");

    if (in.matrix_not_finite) {
        rule(same_bits(out.a.data(), c.input.data(), out.a.size()), "A unchanged");
        rule(std::all_of(out.s, out.s + n, library_nan), "s is NaN");
        rule(u.all(library_nan) && v.all(library_nan), "U and V are NaN");
        return broken;
    }
    CorpusCall finite = c;
    for (int i = 0; i < c.m; ++i)
        for (int j = c.n; j < c.n + c.p; ++j)
            if (in.column[j] != Column::finite) finite.input[static_cast<std::size_t>(i * MaxDim + j)] = ComplexF{0.0f, 0.0f};
    const Outputs ref = single_call(finite);
    rule(same_bits(out.s, ref.s, n), "s as with finite extra columns");
    for (int i = 0; i < c.m; ++i) {
        const std::size_t row = static_cast<std::size_t>(i * MaxDim);
        rule(same_bits(&out.a[row], &ref.a[row], n), "columns 0..n-1 of A as with finite extra columns");
        rule(same_bits(&out.u[row], &ref.u[row], static_cast<std::size_t>(c.nu)), "U as with finite extra columns");
        for (int j = c.n; j < c.n + c.p; ++j)
            if (in.column[j] == Column::finite)
                rule(same_bits(&out.a[row + static_cast<std::size_t>(j)], &ref.a[row + static_cast<std::size_t>(j)], 1),
                     "a finite extra column as with the others finite");
    }
    if (c.nv > 0) rule(same_bits(out.v.data(), ref.v.data(), static_cast<std::size_t>(c.n * MaxDim)), "V as with finite extra columns");
    for (int j = c.n; j < c.n + c.p; ++j) {
        const Block column{"", out.a.data(), c.m, j, 1};
        if (in.column[j] == Column::nan) rule(column.all(not_a_number_at_all), "a column with a NaN is NaN");
        if (in.column[j] == Column::infinite) rule(column.all(not_finite), "a column with an infinity is not finite");
    }
    return broken;
}

// The rules and the recorded digest over the outputs of the non-finite corpus.
void expect_non_finite_outputs(const NonFiniteCorpus &corpus, const std::vector<Outputs> &outputs, const std::string &where)
{
    int broken = 0;
    std::string first;
    for (std::size_t k = 0; k < corpus.calls.size(); ++k) {
        const CorpusCall &c = corpus.calls[k];
        const std::string why = broken_rules(c, corpus.inputs[k], outputs[k]);
        if (why.empty()) continue;
        if (broken++ < 5)
            first += "\n  m=" + std::to_string(c.m) + " n=" + std::to_string(c.n) + " p=" + std::to_string(c.p) +
                     " nu=" + std::to_string(c.nu) + " nv=" + std::to_string(c.nv) + ":" + why;
    }
    EXPECT_EQ(broken, 0) << where << ", calls breaking a rule, the first:" << first;
    const std::uint64_t digest = digest_of(corpus.calls, outputs);
    EXPECT_EQ(digest, kRecordedNonFiniteDigest)
        << where << ": digest 0x" << std::hex << digest << " over " << std::dec << corpus.calls.size() << " calls";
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

TEST(NonFiniteDigest, SingleCallsKeepTheRulesAndTheRecordedDigest)
{
    const NonFiniteCorpus corpus = make_non_finite_corpus();
    EXPECT_GT(corpus.calls.size(), 1500u);
    expect_non_finite_outputs(corpus, single_outputs(corpus.calls), "single calls");
}

TEST(NonFiniteDigest, BatchKeepsTheRulesAndTheRecordedDigest)
{
    const NonFiniteCorpus corpus = make_non_finite_corpus();
    expect_non_finite_outputs(corpus, batch_outputs(corpus.calls), "batches");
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

TEST_P(DigestAtLevel, NonFiniteSingleCallsKeepTheRulesAndTheRecordedDigest)
{
    const RunAt level(GetParam());
    const NonFiniteCorpus corpus = make_non_finite_corpus();
    expect_non_finite_outputs(corpus, single_outputs(corpus.calls), std::string("single calls at ") + csvd_levels::name(GetParam()));
}

TEST_P(DigestAtLevel, NonFiniteBatchKeepsTheRulesAndTheRecordedDigest)
{
    const RunAt level(GetParam());
    const NonFiniteCorpus corpus = make_non_finite_corpus();
    expect_non_finite_outputs(corpus, batch_outputs(corpus.calls), std::string("batches at ") + csvd_levels::name(GetParam()));
}

CSVD_INSTANTIATE_AT_EVERY_LEVEL(DigestAtLevel);

}  // namespace
