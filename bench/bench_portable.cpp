// SPDX-License-Identifier: MIT
// The portable arithmetic against the normal build in one run: CSVD and CSVDBatch (a batch
// of one pool) as built for this machine (x87 and AVX2), and the same routines built as
// every other platform runs them (software extended format, portable double evaluation).
// Benchmarks are named <routine>/<mode>/<m>x<n>; the portable ones report, as the counter
// `extended_ops`, how many operations per matrix the software format performed (the
// formulas whose double evaluation could not be proven, and those always evaluated wide).
// A last benchmark times one operation of the software format. bench/run_portable.sh
// turns a run into a table.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "arithmetic/extended.h"
#include "peers.h"

extern "C" void CSVD_portable(ComplexF *A, int m, int n, int p, int nu, int nv, float *s, ComplexF *U, ComplexF *V);
extern "C" void CSVDBatch_portable(ptrdiff_t count, ComplexF *A, ptrdiff_t strideA, int m, int n, int p, int nu,
                                   int nv, float *s, ptrdiff_t strideS, ComplexF *U, ptrdiff_t strideU, ComplexF *V,
                                   ptrdiff_t strideV);

unsigned long long csvd_extended::extended_operations = 0;

namespace {

constexpr int kPoolSize = 64;
const int kShapes[][2] = {{2, 2}, {3, 3}, {4, 4}, {5, 5}, {5, 4}, {6, 6}, {8, 8}, {8, 4}, {16, 8}, {64, 8}};

using Single = void (*)(ComplexF *, int, int, int, int, int, float *, ComplexF *, ComplexF *);
using Batch = void (*)(ptrdiff_t, ComplexF *, ptrdiff_t, int, int, int, int, int, float *, ptrdiff_t, ComplexF *,
                       ptrdiff_t, ComplexF *, ptrdiff_t);

struct Case {
    const bench::Pool *pool;
    bool vectors;
    int nu() const { return vectors ? std::min(pool->m, 8) : 0; }
    int nv() const { return vectors ? pool->n : 0; }
};

void single_call(benchmark::State &state, Case c, Single routine, bool counted)
{
    const int m = c.pool->m, n = c.pool->n;
    std::vector<ComplexF> a(static_cast<std::size_t>(8 * m)), u(static_cast<std::size_t>(8 * m)), v(64);
    float s[8];
    const unsigned long long before = csvd_extended::extended_operations;
    int k = 0;
    for (auto _ : state) {
        std::memcpy(a.data(), c.pool->rows8[static_cast<std::size_t>(k)].data(), a.size() * sizeof(ComplexF));
        routine(a.data(), m, n, 0, c.nu(), c.nv(), s, u.data(), v.data());
        benchmark::DoNotOptimize(s);
        k = (k + 1) % kPoolSize;
    }
    if (counted)
        state.counters["extended_ops"] =
            static_cast<double>(csvd_extended::extended_operations - before) / static_cast<double>(state.iterations());
}

void batch_call(benchmark::State &state, Case c, Batch routine, bool counted)
{
    const int m = c.pool->m, n = c.pool->n;
    const std::ptrdiff_t stride_a = 8 * m, stride_u = 8 * m, stride_v = 8 * n;
    std::vector<ComplexF> input(static_cast<std::size_t>(kPoolSize * stride_a)), a(input.size()),
        u(static_cast<std::size_t>(kPoolSize * stride_u)), v(static_cast<std::size_t>(kPoolSize * stride_v));
    std::vector<float> s(static_cast<std::size_t>(kPoolSize * n));
    for (int k = 0; k < kPoolSize; ++k)
        std::memcpy(&input[static_cast<std::size_t>(k * stride_a)], c.pool->rows8[static_cast<std::size_t>(k)].data(),
                    static_cast<std::size_t>(stride_a) * sizeof(ComplexF));
    const unsigned long long before = csvd_extended::extended_operations;
    for (auto _ : state) {
        a = input;
        routine(kPoolSize, a.data(), stride_a, m, n, 0, c.nu(), c.nv(), s.data(), n, c.vectors ? u.data() : nullptr,
                stride_u, c.vectors ? v.data() : nullptr, stride_v);
        benchmark::DoNotOptimize(s.data());
    }
    state.counters["matrices"] = kPoolSize;
    if (counted)
        state.counters["extended_ops"] = static_cast<double>(csvd_extended::extended_operations - before) /
                                         static_cast<double>(state.iterations() * kPoolSize);
}

// One operation of the software format, on operands that vary (so none is folded away).
void extended_operation(benchmark::State &state)
{
    std::mt19937 rng(3u);
    std::vector<csvd_extended::Extended> x;
    for (int i = 0; i < 256; ++i) x.emplace_back(static_cast<float>(rng()) * 0x1p-20f + 1.0f);
    std::size_t i = 0;
    for (auto _ : state) {
        const csvd_extended::Extended r = (x[i] * x[i + 1] + x[i + 2]) / x[i + 3];
        benchmark::DoNotOptimize(r);
        i = (i + 4) % 252;
    }
    state.counters["operations"] = 3;
}

void register_all()
{
    static std::vector<bench::Pool> pools;
    pools.reserve(std::size(kShapes));
    for (const auto &shape : kShapes) pools.push_back(bench::make_pool(shape[0], shape[1], kPoolSize, 1234u));
    for (const bench::Pool &pool : pools) {
        for (bool vectors : {true, false}) {
            const Case c{&pool, vectors};
            const std::string suffix = std::string(vectors ? "/UV/" : "/S/") + std::to_string(pool.m) + "x" + std::to_string(pool.n);
            benchmark::RegisterBenchmark(("CSVD" + suffix).c_str(), single_call, c, &CSVD, false);
            benchmark::RegisterBenchmark(("CSVDportable" + suffix).c_str(), single_call, c, &CSVD_portable, true);
            benchmark::RegisterBenchmark(("CSVDBatch" + suffix).c_str(), batch_call, c, &CSVDBatch, false);
            benchmark::RegisterBenchmark(("CSVDBatchportable" + suffix).c_str(), batch_call, c, &CSVDBatch_portable, true);
        }
    }
    benchmark::RegisterBenchmark("ExtendedOperations", extended_operation);
}

}  // namespace

int main(int argc, char **argv)
{
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
