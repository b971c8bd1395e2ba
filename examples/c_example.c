/* SPDX-License-Identifier: MIT */
/* Decompose a 4-by-3 complex matrix, print its singular values and the reconstruction
 * error ||A - U S V^H|| / ||A||. */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <csvd.h>

int main(void)
{
    enum { M = 4, N = 3 };
    /* Every matrix has row length MaxDim = 8: element (i, j) is X[i * MaxDim + j]. */
    ComplexF A[M * MaxDim], A0[M * MaxDim], U[M * MaxDim], V[N * MaxDim];
    float s[N];
    const float data[M][N][2] = {
        {{1.0f, 0.5f}, {2.0f, 0.0f}, {0.0f, -1.0f}},
        {{0.0f, 1.0f}, {1.0f, 1.0f}, {3.0f, 0.0f}},
        {{-1.0f, 0.0f}, {0.5f, -0.5f}, {1.0f, 2.0f}},
        {{2.0f, -1.0f}, {0.0f, 0.0f}, {-0.5f, 0.5f}},
    };
    for (int i = 0; i < M; ++i)
        for (int j = 0; j < N; ++j) {
            A[i * MaxDim + j].re = data[i][j][0];
            A[i * MaxDim + j].im = data[i][j][1];
        }
    memcpy(A0, A, sizeof A); /* CSVD overwrites A */

    CSVD(A, M, N, 0, N, N, s, U, V); /* nu = n: the thin U */

    printf("singular values:");
    for (int k = 0; k < N; ++k) printf(" %.6f", s[k]);
    printf("\n");

    double residual = 0.0, norm = 0.0;
    for (int i = 0; i < M; ++i)
        for (int j = 0; j < N; ++j) {
            double re = A0[i * MaxDim + j].re, im = A0[i * MaxDim + j].im;
            norm += re * re + im * im;
            for (int k = 0; k < N; ++k) { /* subtract u_ik s_k conj(v_jk) */
                const ComplexF u = U[i * MaxDim + k], v = V[j * MaxDim + k];
                re -= s[k] * ((double)u.re * v.re + (double)u.im * v.im);
                im -= s[k] * ((double)u.im * v.re - (double)u.re * v.im);
            }
            residual += re * re + im * im;
        }
    const double error = sqrt(residual / norm);
    printf("reconstruction error ||A - U S V^H|| / ||A|| = %.2e\n", error);
    return error < 1e-6 ? 0 : 1;
}
