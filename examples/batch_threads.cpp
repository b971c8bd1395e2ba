// SPDX-License-Identifier: MIT
// Many small decompositions spread over the cores: one 4-by-4 channel matrix per
// subcarrier, 3276 subcarriers, decomposed with CSVDBatch by one std::thread per core, each
// on its own contiguous slice of the batch.
//
// CSVDBatch is single-threaded and keeps no state, so disjoint slices of one batch may be
// decomposed at the same time; the caller chooses how to split. Matrix k sits at
// A + k * strideA (here the minimal stride, 8 * m: rows are always 8 elements long), and
// its results at s + k * strideS, U + k * strideU, V + k * strideV.
#include <csvd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr int kRows = 4;
constexpr int kCols = 4;
constexpr std::ptrdiff_t kSubcarriers = 3276;
constexpr std::ptrdiff_t kStrideA = std::ptrdiff_t{MaxDim} * kRows;  // also the stride of U
constexpr std::ptrdiff_t kStrideV = std::ptrdiff_t{MaxDim} * kCols;
constexpr std::ptrdiff_t kStrideS = kCols;

using Complex = std::complex<double>;
Complex to_complex(ComplexF z) { return Complex(z.re, z.im); }

// ||A - U S V^H||_F / ||A||_F for matrix k, from the copy of its input.
double relative_residual(const std::vector<ComplexF> &input, const std::vector<ComplexF> &U,
                         const std::vector<ComplexF> &V, const std::vector<float> &s, std::ptrdiff_t k)
{
    double residual = 0, norm = 0;
    for (int i = 0; i < kRows; ++i) {
        for (int j = 0; j < kCols; ++j) {
            Complex usv = 0;
            for (int c = 0; c < kCols; ++c)
                usv += to_complex(U[k * kStrideA + i * MaxDim + c]) * static_cast<double>(s[k * kStrideS + c]) *
                       std::conj(to_complex(V[k * kStrideV + j * MaxDim + c]));
            const Complex a = to_complex(input[k * kStrideA + i * MaxDim + j]);
            residual += std::norm(a - usv);
            norm += std::norm(a);
        }
    }
    return std::sqrt(residual / norm);
}

}  // namespace

int main()
{
    // The channel matrices, and a copy: CSVDBatch overwrites A.
    std::vector<ComplexF> A(kSubcarriers * kStrideA, ComplexF{0, 0});
    std::mt19937 rng(42);
    std::normal_distribution<float> gauss;
    for (std::ptrdiff_t k = 0; k < kSubcarriers; ++k)
        for (int i = 0; i < kRows; ++i)
            for (int j = 0; j < kCols; ++j) A[k * kStrideA + i * MaxDim + j] = ComplexF{gauss(rng), gauss(rng)};
    const std::vector<ComplexF> input = A;

    std::vector<float> s(kSubcarriers * kStrideS);
    std::vector<ComplexF> U(kSubcarriers * kStrideA), V(kSubcarriers * kStrideV);

    // One slice per core; slice t is matrices first..last-1.
    const int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        const std::ptrdiff_t first = kSubcarriers * t / threads;
        const std::ptrdiff_t last = kSubcarriers * (t + 1) / threads;
        workers.emplace_back([&, first, last] {
            CSVDBatch(last - first, &A[first * kStrideA], kStrideA, kRows, kCols, 0, kRows, kCols, &s[first * kStrideS],
                      kStrideS, &U[first * kStrideA], kStrideA, &V[first * kStrideV], kStrideV);
        });
    }
    for (std::thread &w : workers) w.join();

    // Check a spread of matrices, the first and last of every slice among them.
    double worst = 0;
    int checked = 0;
    for (int t = 0; t < threads; ++t) {
        const std::ptrdiff_t first = kSubcarriers * t / threads, last = kSubcarriers * (t + 1) / threads;
        for (std::ptrdiff_t k : {first, (first + last) / 2, last - 1}) {
            if (k < first || k >= last) continue;  // an empty slice when there are more threads than matrices
            worst = std::max(worst, relative_residual(input, U, V, s, k));
            ++checked;
        }
    }
    std::printf("%td matrices %dx%d on %d threads; subcarrier 0: s = %.5f %.5f %.5f %.5f\n", kSubcarriers, kRows, kCols,
                threads, s[0], s[1], s[2], s[3]);
    std::printf("largest ||A - U S V^H|| / ||A|| over %d checked matrices: %.2e\n", checked, worst);
    const bool ok = checked > 0 && worst < 1e-5;  // about 100 float epsilons
    if (!ok) std::printf("FAILED\n");
    return ok ? 0 : 1;
}
