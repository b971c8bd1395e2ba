// SPDX-License-Identifier: MIT
// Time per call of CSVD and its peers on the same pools of inputs, for every shape and
// both modes, and time per batch of CSVDBatch on the same inputs: a batch of one pool
// (CSVDBatch/...) and one that leaves the caches (CSVDBatchLarge/...), each with the copy of
// its inputs inside the timed loop, as for the peers; and CSVDBatchFast (float accuracy) on the
// batch of one pool (CSVDBatchFast/...). Benchmarks are named
// <routine>/<mode>/<m>x<n>; the batches report their size as the counter `matrices`.
// bench/levels.py turns runs at each instruction level into the tables of ratios.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "levels/instruction_level.h"
#include "batch_runner.h"
#include "peers.h"

namespace {

constexpr int kPoolSize = 64;  // inputs cycled through, so no single matrix is learnt

// Batch sizes around the groups of four and eight lanes.
const int kPartialCounts[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 17};

const int kShapes[][2] = {{2, 2}, {3, 3}, {4, 4}, {5, 5}, {5, 4}, {6, 6}, {8, 8}, {8, 4}, {16, 8}, {64, 8}};

std::string benchmark_name(const std::string &routine, const bench::Pool &pool, bench::Mode mode)
{
    return routine + (mode == bench::Mode::Vectors ? "/UV/" : "/S/") + std::to_string(pool.m) + "x" +
           std::to_string(pool.n);
}

// The batch's buffers are made inside the benchmark, so that only one large batch is held
// at a time.
void register_batch(const bench::Pool &pool, bench::Mode mode, const std::string &routine, std::ptrdiff_t count,
                    bool fast = false)
{
    benchmark::RegisterBenchmark(benchmark_name(routine, pool, mode).c_str(), [&pool, mode, count, fast](benchmark::State &state) {
        bench::BatchRunner batch(pool, mode, count, fast);
        for (auto _ : state) batch.run(0, count);
        state.counters["matrices"] = static_cast<double>(count);
        state.SetItemsProcessed(state.iterations() * count);
    })->Unit(benchmark::kMicrosecond);
}

void register_all()
{
    static std::vector<bench::Pool> pools;
    pools.reserve(std::size(kShapes));
    for (const auto &shape : kShapes) pools.push_back(bench::make_pool(shape[0], shape[1], kPoolSize, 1234u));
    static const std::vector<bench::Peer> peers = bench::available_peers();
    for (const bench::Peer &peer : peers) {
        for (const bench::Pool &pool : pools) {
            for (bench::Mode mode : {bench::Mode::Vectors, bench::Mode::ValuesOnly}) {
                const std::string name = benchmark_name(peer.name, pool, mode);
                const bench::Peer *p = &peer;
                const bench::Pool *q = &pool;
                benchmark::RegisterBenchmark(name.c_str(), [p, q, mode](benchmark::State &state) {
                    auto runner = p->prepare(*q, mode);
                    if (!runner) {
                        state.SkipWithError("shape not supported");
                        return;
                    }
                    int k = 0;
                    for (auto _ : state) {
                        runner->call(k);
                        k = (k + 1) % kPoolSize;
                    }
                });
            }
        }
    }
    for (const bench::Pool &pool : pools) {
        for (bench::Mode mode : {bench::Mode::Vectors, bench::Mode::ValuesOnly}) {
            register_batch(pool, mode, "CSVDBatch", kPoolSize);
            register_batch(pool, mode, "CSVDBatchLarge", bench::large_batch_count(pool, mode));
            register_batch(pool, mode, "CSVDBatchFast", kPoolSize, true);
        }
    }
    // Small batches, whose last group is partly filled: CSVDBatch<count>/<mode>/<shape>, to
    // hold against count single calls.
    for (const bench::Pool &pool : pools) {
        for (bench::Mode mode : {bench::Mode::Vectors, bench::Mode::ValuesOnly}) {
            for (int count : kPartialCounts) register_batch(pool, mode, "CSVDBatch" + std::to_string(count), count);
        }
    }
}

}  // namespace

int main(int argc, char **argv)
{
    register_all();
    // The instruction level the library runs (CSVD_ENABLE_INSTRUCTIONS caps it), in the
    // output's context, where bench/levels.py checks it against the level it asked for.
    benchmark::AddCustomContext("csvd_instructions", csvd_levels::name(csvd_levels::current()));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
