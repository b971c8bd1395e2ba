// SPDX-License-Identifier: MIT
// Time per call of CSVD and its peers on the same pools of inputs, for every shape and
// both modes. Benchmarks are named <peer>/<mode>/<m>x<n>; bench/run.sh turns a run into
// the table of ratios.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "peers.h"

namespace {

constexpr int kPoolSize = 64;  // inputs cycled through, so no single matrix is learnt

const int kShapes[][2] = {{2, 2}, {3, 3}, {4, 4}, {5, 5}, {5, 4}, {6, 6}, {8, 8}, {8, 4}, {16, 8}, {64, 8}};

void register_all()
{
    static std::vector<bench::Pool> pools;
    pools.reserve(std::size(kShapes));
    for (const auto &shape : kShapes) pools.push_back(bench::make_pool(shape[0], shape[1], kPoolSize, 1234u));
    static const std::vector<bench::Peer> peers = bench::available_peers();
    for (const bench::Peer &peer : peers) {
        for (const bench::Pool &pool : pools) {
            for (bench::Mode mode : {bench::Mode::Vectors, bench::Mode::ValuesOnly}) {
                const std::string name = peer.name + (mode == bench::Mode::Vectors ? "/UV/" : "/S/") +
                                         std::to_string(pool.m) + "x" + std::to_string(pool.n);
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
