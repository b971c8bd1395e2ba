// SPDX-License-Identifier: MIT
// The C++ interface on the caller's own std::complex<float> buffers: the singular value
// decomposition of a row-major 6-by-3 matrix, then least squares min ||A x - b|| with it.
// csvd.hpp copies to and from the routine's storage; views say how the data is laid out.
#include <csvd.hpp>

#include <cmath>
#include <complex>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace {

using csvd::Complex;

constexpr int kRows = 6;
constexpr int kCols = 3;

// ||A - U diag(s) V^H||_F / ||A||_F, with U and V column-major (thin: kCols columns).
double reconstruction_error(const std::vector<Complex> &a, const float *s, const std::vector<Complex> &u,
                            const std::vector<Complex> &v)
{
    double diff = 0, norm = 0;
    for (int i = 0; i < kRows; ++i) {
        for (int j = 0; j < kCols; ++j) {
            std::complex<double> sum = 0;
            for (int k = 0; k < kCols; ++k)
                sum += std::complex<double>(u[k * kRows + i]) * double(s[k]) * std::conj(std::complex<double>(v[k * kCols + j]));
            diff += std::norm(sum - std::complex<double>(a[i * kCols + j]));
            norm += std::norm(std::complex<double>(a[i * kCols + j]));
        }
    }
    return std::sqrt(diff / norm);
}

// Largest |A^H (A x - b)| relative to ||A||^2 ||x||: zero for the exact least-squares solution.
double normal_equations_residual(const std::vector<Complex> &a, const std::vector<Complex> &b,
                                 const std::vector<Complex> &x)
{
    std::vector<std::complex<double>> r(kRows);
    double norm_a = 0, norm_x = 0;
    for (int i = 0; i < kRows; ++i) {
        r[i] = -std::complex<double>(b[i]);
        for (int j = 0; j < kCols; ++j) {
            r[i] += std::complex<double>(a[i * kCols + j]) * std::complex<double>(x[j]);
            norm_a += std::norm(std::complex<double>(a[i * kCols + j]));
        }
    }
    for (const Complex &v : x) norm_x += std::norm(std::complex<double>(v));
    double worst = 0;
    for (int j = 0; j < kCols; ++j) {
        std::complex<double> g = 0;
        for (int i = 0; i < kRows; ++i) g += std::conj(std::complex<double>(a[i * kCols + j])) * r[i];
        worst = std::fmax(worst, std::abs(g));
    }
    return worst / (norm_a * std::sqrt(norm_x));
}

}  // namespace

int main()
{
    // Row-major, as the data arrives.
    const std::vector<Complex> a = {
        {1.0f, 0.0f},  {0.5f, 1.0f},  {0.0f, -2.0f},  //
        {0.0f, 1.0f},  {2.0f, 0.0f},  {1.0f, 1.0f},   //
        {1.5f, -0.5f}, {0.0f, 0.0f},  {1.0f, 0.0f},   //
        {-1.0f, 0.0f}, {1.0f, -1.0f}, {0.5f, 0.5f},   //
        {0.0f, 0.0f},  {0.25f, 2.0f}, {-1.0f, 0.0f},  //
        {2.0f, 1.0f},  {-0.5f, 0.0f}, {0.0f, 1.5f},
    };
    const std::vector<Complex> b = {{1, 0}, {0, 1}, {2, -1}, {0.5f, 0.5f}, {-1, 0}, {0, -2}};

    // A = U diag(s) V^H; U and V wanted column-major, so the layouts differ on purpose.
    float s[kCols];
    std::vector<Complex> u(kRows * kCols), v(kCols * kCols);
    csvd::svd(csvd::row_major(a.data(), kRows, kCols), {s, kCols}, csvd::col_major(u.data(), kRows, kCols),
              csvd::col_major(v.data(), kCols, kCols), csvd::Vectors::thin);
    const double reconstruction = reconstruction_error(a, s, u, v);
    std::printf("singular values: %.6f %.6f %.6f\n", s[0], s[1], s[2]);
    std::printf("||A - U S V^H|| / ||A|| = %.2e\n", reconstruction);

    // Least squares: b travels through the routine's extra columns, U is never formed.
    std::vector<Complex> x(kCols);
    float residual;
    const int rank = csvd::lstsq(csvd::row_major(a.data(), kRows, kCols), csvd::col_major(b.data(), kRows, 1),
                                 csvd::col_major(x.data(), kCols, 1), {s, kCols}, -1.0f, {&residual, 1});
    std::printf("rank %d, squared residual %.6f\n", rank, residual);
    for (int j = 0; j < kCols; ++j) std::printf("x[%d] = %+.6f %+.6fi\n", j, x[j].real(), x[j].imag());
    const double normal = normal_equations_residual(a, b, x);
    std::printf("normal equations |A^H (A x - b)| / (||A||^2 ||x||) = %.2e\n", normal);

    // Sizes outside the limits are an exception, never a crash.
    try {
        float s9[9];
        std::vector<Complex> big(9 * 9);
        csvd::svd(csvd::row_major(big.data(), 9, 9), {s9, 9}, {}, {}, csvd::Vectors::none);
        return 1;
    } catch (const std::invalid_argument &e) {
        std::printf("9 x 9: %s\n", e.what());
    }
    return reconstruction < 1e-6 && rank == kCols && normal < 1e-6 ? 0 : 1;
}
