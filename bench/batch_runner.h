// SPDX-License-Identifier: MIT
// CSVDBatch prepared for a pool's shape and mode: a batch of inputs (the pool repeated) and
// the buffers the call overwrites, so that a benchmark can time the copy of the inputs and
// the decomposition of any slice of them, as the single-call peers copy each input.
#ifndef CSVD_BENCH_BATCH_RUNNER_H
#define CSVD_BENCH_BATCH_RUNNER_H

#include <cstddef>
#include <vector>

#include "peers.h"

namespace bench {

// Matrices in the batch that leaves the caches: enough that its inputs and outputs together
// take kLargeBatchBytes, twice the 32 MiB L3 cache of this machine, rounded up to whole
// pools.
constexpr std::size_t kLargeBatchBytes = std::size_t{64} << 20;
std::ptrdiff_t large_batch_count(const Pool &pool, Mode mode);

class BatchRunner {
public:
    // count matrices at the minimal strides; input k is the pool's input k % pool size.
    // fast: the batch goes through CSVDBatchFast instead of CSVDBatch.
    BatchRunner(const Pool &pool, Mode mode, std::ptrdiff_t count, bool fast = false);

    // Copies inputs first..first+count-1 into the batch's A and decomposes them with one
    // CSVDBatch (or CSVDBatchFast) call. Disjoint slices may run from several threads at once.
    void run(std::ptrdiff_t first, std::ptrdiff_t count);

    std::ptrdiff_t count() const { return count_; }

    // Bytes of inputs and outputs per matrix.
    static std::size_t bytes_per_matrix(const Pool &pool, Mode mode);

private:
    int m_, n_, nu_, nv_;
    std::ptrdiff_t count_;
    bool fast_;
    std::ptrdiff_t stride_a_, stride_u_, stride_v_;
    std::vector<ComplexF> input_, a_, u_, v_;
    std::vector<float> s_;
};

}  // namespace bench

#endif
