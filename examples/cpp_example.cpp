// SPDX-License-Identifier: MIT
// Least squares with CSVD: minimise ||A x - b|| for a 6-by-3 complex A, the caller's data
// held as std::complex<float>.
//
// b travels as an extra column of A: on return that column holds U^H b, whose first n rows
// give x = V * diag(1/s) * (U^H b)[0..n-1]. No U is needed (nu = 0).
#include <csvd.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <vector>

namespace {

using Complex = std::complex<float>;

// std::complex<float> and ComplexF have the same layout in practice, but the standard only
// guarantees that a std::complex<float> can be read as two floats; copying part by part is
// well defined and costs nothing at these sizes.
ComplexF to_storage(Complex z) { return ComplexF{z.real(), z.imag()}; }
Complex from_storage(ComplexF z) { return Complex(z.re, z.im); }

constexpr int kRows = 6;
constexpr int kCols = 3;

// Largest |A^H (A x - b)| relative to ||A||^2 ||x||: zero for the exact least-squares solution.
double normal_equations_residual(const std::vector<Complex> &a, const std::vector<Complex> &b, const std::vector<Complex> &x)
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
    const std::vector<Complex> a = {
        {1.0f, 0.0f},  {0.5f, 1.0f},   {0.0f, -2.0f},  //
        {0.0f, 1.0f},  {2.0f, 0.0f},   {1.0f, 1.0f},   //
        {1.5f, -0.5f}, {0.0f, 0.0f},   {1.0f, 0.0f},   //
        {-1.0f, 0.0f}, {1.0f, -1.0f},  {0.5f, 0.5f},   //
        {0.0f, 0.0f},  {0.25f, 2.0f},  {-1.0f, 0.0f},  //
        {2.0f, 1.0f},  {-0.5f, 0.0f},  {0.0f, 1.5f},
    };
    const std::vector<Complex> b = {{1, 0}, {0, 1}, {2, -1}, {0.5f, 0.5f}, {-1, 0}, {0, -2}};

    // Row length 8: A in columns 0..2, b in column 3.
    ComplexF storage[kRows * MaxDim];
    for (int i = 0; i < kRows; ++i) {
        for (int j = 0; j < kCols; ++j) storage[i * MaxDim + j] = to_storage(a[i * kCols + j]);
        storage[i * MaxDim + kCols] = to_storage(b[i]);
    }
    float s[kCols];
    ComplexF V[kCols * MaxDim];
    CSVD(storage, kRows, kCols, 1, 0, kCols, s, nullptr, V);

    std::vector<Complex> x(kCols);
    for (int k = 0; k < kCols; ++k) {
        const Complex c = from_storage(storage[k * MaxDim + kCols]) / s[k];  // (U^H b)_k / s_k
        for (int j = 0; j < kCols; ++j) x[j] += from_storage(V[j * MaxDim + k]) * c;
    }

    std::printf("singular values: %.6f %.6f %.6f\n", s[0], s[1], s[2]);
    for (int j = 0; j < kCols; ++j) std::printf("x[%d] = %+.6f %+.6fi\n", j, x[j].real(), x[j].imag());
    const double residual = normal_equations_residual(a, b, x);
    std::printf("normal equations |A^H (A x - b)| / (||A||^2 ||x||) = %.2e\n", residual);
    return residual < 1e-6 ? 0 : 1;
}
