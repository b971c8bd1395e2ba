// SPDX-License-Identifier: MIT
// Thread scaling of CSVDBatch: one large batch (inputs and outputs twice the L3 cache) split
// into T contiguous slices, each copied and decomposed by its own std::thread, for T = 1 up
// to the cores this process may use. Benchmarks are named CSVDBatchThreads/<mode>/<m>x<n>/<T>;
// items_per_second is the throughput in matrices per second. bench/run.sh turns a run into
// the scaling table.
#include <benchmark/benchmark.h>

#include <sched.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "batch_runner.h"

namespace {

constexpr int kPoolSize = 64;
const int kShapes[][2] = {{2, 2}, {8, 8}, {64, 8}};

// std::thread::hardware_concurrency, capped by the CPUs the scheduler lets this process use.
int usable_cores()
{
    int cores = static_cast<int>(std::thread::hardware_concurrency());
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) cores = cores > 0 ? std::min(cores, CPU_COUNT(&set)) : CPU_COUNT(&set);
    return std::max(cores, 1);
}

// 1, 2, 3, 4, then every second count up to 8, every fourth above, and the maximum.
std::vector<int> thread_counts(int cores)
{
    std::vector<int> counts;
    for (int t = 1; t <= cores; t += t < 4 ? 1 : t < 8 ? 2 : 4) counts.push_back(t);
    if (counts.back() != cores) counts.push_back(cores);
    return counts;
}

// Slice t of `threads` equal slices (the first ones one matrix longer when count does not
// divide): each thread decomposes a disjoint part of the batch.
void decompose_on_threads(bench::BatchRunner &batch, int threads)
{
    const std::ptrdiff_t count = batch.count();
    std::vector<std::thread> workers;
    workers.reserve(static_cast<std::size_t>(threads));
    for (int t = 0; t < threads; ++t) {
        const std::ptrdiff_t first = count * t / threads, last = count * (t + 1) / threads;
        workers.emplace_back([&batch, first, last] { batch.run(first, last - first); });
    }
    for (std::thread &w : workers) w.join();
}

void register_all()
{
    static std::vector<bench::Pool> pools;
    pools.reserve(std::size(kShapes));
    for (const auto &shape : kShapes) pools.push_back(bench::make_pool(shape[0], shape[1], kPoolSize, 1234u));
    const std::vector<int> counts = thread_counts(usable_cores());
    for (const bench::Pool &pool : pools) {
        const bench::Mode mode = bench::Mode::Vectors;
        for (int threads : counts) {
            const std::string name = "CSVDBatchThreads/UV/" + std::to_string(pool.m) + "x" + std::to_string(pool.n) + "/" +
                                     std::to_string(threads);
            const bench::Pool *p = &pool;
            benchmark::RegisterBenchmark(name.c_str(), [p, mode, threads](benchmark::State &state) {
                bench::BatchRunner batch(*p, mode, bench::large_batch_count(*p, mode));
                for (auto _ : state) decompose_on_threads(batch, threads);
                state.counters["matrices"] = static_cast<double>(batch.count());
                state.counters["threads_used"] = threads;
                state.SetItemsProcessed(state.iterations() * batch.count());
            })->UseRealTime()->Unit(benchmark::kMillisecond);
        }
    }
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
