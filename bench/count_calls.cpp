// SPDX-License-Identifier: MIT
// Runs one routine on one shape and mode a given number of times, for instruction counts
// under callgrind: the difference between two repetition counts, divided by their
// difference, is the count per call without start-up. The peer CSVDBatch decomposes
// `calls` matrices in one batch call (at most kMaxBatch), so that the same difference gives
// its count per matrix.
//   count_calls <peer> <UV|S> <m> <n> <calls>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "batch_runner.h"
#include "peers.h"

int main(int argc, char **argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s <peer> <UV|S> <m> <n> <calls>\n", argv[0]);
        return 2;
    }
    const std::string name = argv[1];
    const bench::Mode mode = std::string(argv[2]) == "S" ? bench::Mode::ValuesOnly : bench::Mode::Vectors;
    const int m = std::atoi(argv[3]), n = std::atoi(argv[4]), calls = std::atoi(argv[5]);
    const bench::Pool pool = bench::make_pool(m, n, 64, 1234u);
    if (name == "CSVDBatch") {
        constexpr int kMaxBatch = 1024;  // buffers of one size whatever calls is: their set-up cancels out
        if (calls > kMaxBatch) return 1;
        bench::BatchRunner batch(pool, mode, kMaxBatch);
        batch.run(0, calls);
        return 0;
    }
    for (const bench::Peer &peer : bench::available_peers()) {
        if (peer.name != name) continue;
        auto runner = peer.prepare(pool, mode);
        if (!runner) return 1;
        for (int k = 0; k < calls; ++k) runner->call(k % 64);
        return 0;
    }
    std::fprintf(stderr, "no peer %s\n", name.c_str());
    return 1;
}
