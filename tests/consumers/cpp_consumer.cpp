// SPDX-License-Identifier: MIT
// A C++ program that consumes the installed C++ interface: a column-major 3-by-2 matrix and
// its conjugate transpose in row-major storage (a wide matrix) have the same singular
// values; a least-squares solve recovers a known x; pinv, matrix_rank and cond agree with
// the matrix's known values; a size outside the limits throws. Built
// with CSVD_NO_SHORT_NAMES beside a MaxDim and a Norm of its own (a Norm(ComplexF) with
// external linkage: the header's would be a conflicting definition, the library's a second
// one), so csvd.hpp needs none of the short names.
#define CSVD_NO_SHORT_NAMES
#include <csvd.hpp>

#include <cmath>
#include <cstdio>
#include <stdexcept>

const int MaxDim = 3;

// |z|, where the library's Norm is |z|^2.
long double Norm(ComplexF z) { return std::hypot(static_cast<long double>(z.re), static_cast<long double>(z.im)); }

namespace {

using csvd::Complex;

int failures = 0;

void expect(bool ok, const char *what)
{
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    failures += ok ? 0 : 1;
}

bool near(float x, float y) { return std::fabs(x - y) <= 8 * 0x1p-23f * std::fabs(y); }
bool near(Complex x, Complex y) { return std::abs(x - y) <= 8 * 0x1p-23f * std::abs(y) + 1e-6f; }

}  // namespace

int main()
{
    // A = [3 1; 0 4i; 0 0], column-major: a[i + 3 j] = A(i, j); its singular values are those
    // of [3 1; 0 4i]: s1 s2 = 12 and s1^2 + s2^2 = 26.
    const Complex a[3 * 2] = {3.0f, 0.0f, 0.0f, 1.0f, Complex(0.0f, 4.0f), 0.0f};
    float s[2];
    Complex u[3 * 2], v[2 * 2];
    csvd::svd(csvd::col_major(a, 3, 2), {s, 2}, csvd::col_major(u, 3, 2), csvd::col_major(v, 2, 2),
              csvd::Vectors::thin);
    expect(near(s[0] * s[1], 12.0f) && near(s[0] * s[0] + s[1] * s[1], 26.0f), "singular values of A");
    bool reproduces = true;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 2; ++j) {
            Complex sum = 0.0f;
            for (int k = 0; k < 2; ++k) sum += u[i + 3 * k] * s[k] * std::conj(v[j + 2 * k]);
            reproduces = reproduces && near(sum, a[i + 3 * j]);
        }
    expect(reproduces, "A = U diag(s) V^H");

    // A^H, 2 by 3, row-major: a wide matrix, values only.
    const Complex ah[2 * 3] = {3.0f, 0.0f, 0.0f, 1.0f, Complex(0.0f, -4.0f), 0.0f};
    float sw[2];
    csvd::svd(csvd::row_major(ah, 2, 3), {sw, 2}, {}, {}, csvd::Vectors::none);
    expect(near(sw[0], s[0]) && near(sw[1], s[1]), "singular values of the wide A^H");

    // b = A (1, 1): the least-squares solution is (1, 1), of full rank.
    const Complex b[3] = {4.0f, Complex(0.0f, 4.0f), 0.0f};
    Complex x[2];
    float sl[2];
    const int rank = csvd::lstsq(csvd::col_major(a, 3, 2), csvd::col_major(b, 3, 1), csvd::col_major(x, 2, 1), {sl, 2});
    expect(rank == 2 && near(x[0], 1.0f) && near(x[1], 1.0f), "least squares");

    // The pseudo-inverse of A (2 by 3) gives x A = I, and A has rank 2; its singular values,
    // from s1 s2 = 12 and s1^2 + s2^2 = 26, are 3 sqrt(2) and 2 sqrt(2): condition number 1.5.
    Complex p[2 * 3];
    const int pinv_rank = csvd::pinv(csvd::col_major(a, 3, 2), csvd::col_major(p, 2, 3));
    bool left_inverse = pinv_rank == 2;
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) {
            Complex sum = 0.0f;
            for (int q = 0; q < 3; ++q) sum += p[i + 2 * q] * a[q + 3 * j];
            left_inverse = left_inverse && near(sum, i == j ? 1.0f : 0.0f);
        }
    expect(left_inverse, "pinv(A) A = I");
    expect(csvd::matrix_rank(csvd::col_major(a, 3, 2)) == 2, "matrix_rank");
    expect(near(csvd::cond(csvd::col_major(a, 3, 2)), 1.5f), "cond");

    // 9 by 9 is outside the limits: an exception that names the limit, not a crash.
    Complex big[9 * 9] = {};
    float s9[9];
    try {
        csvd::svd(csvd::row_major(big, 9, 9), {s9, 9}, {}, {}, csvd::Vectors::none);
        expect(false, "9 by 9 rejected");
    } catch (const std::invalid_argument &e) {
        std::printf("ok: 9 by 9 rejected: %s\n", e.what());
    }

    const ComplexF z{3.0f, 4.0f};
    expect(Norm(z) == 5.0L && csvd_norm(z) == 25.0L && MaxDim == 3, "the program's own Norm and MaxDim");
    return failures == 0 ? 0 : 1;
}
