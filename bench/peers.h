// SPDX-License-Identifier: MIT
// The routines the benchmark compares, behind one interface, and the pools of inputs they
// share. Used by the Google Benchmark program and by the instruction-count driver.
#ifndef CSVD_BENCH_PEERS_H
#define CSVD_BENCH_PEERS_H

#include <complex>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "csvd.h"

namespace bench {

using Cf = std::complex<float>;

enum class Mode { Vectors, ValuesOnly };  // U and V (full U for m <= 8, thin above), or s only

// Random m-by-n matrices with singular values 1 down to 1e-3 (geometric), each stored both
// in the routine's row-length-8 form and column-major for LAPACK and Eigen.
struct Pool {
    int m = 0, n = 0;
    std::vector<std::vector<ComplexF>> rows8;
    std::vector<std::vector<Cf>> column_major;
};
Pool make_pool(int m, int n, int count, unsigned seed);

// One routine prepared for a shape and mode: call(k) decomposes input k of the pool,
// copying it first wherever the routine overwrites its input.
struct Runner {
    std::function<void(int)> call;
};

struct Peer {
    std::string name;
    // nullptr when the peer cannot run this shape (the caller skips it).
    std::function<std::unique_ptr<Runner>(const Pool &, Mode)> prepare;
};

// CSVD first, then every peer that could be loaded; skipped peers are reported on stderr.
std::vector<Peer> available_peers();

}  // namespace bench

#endif
