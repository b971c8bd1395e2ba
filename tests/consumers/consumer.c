/* SPDX-License-Identifier: MIT */
/* A program that consumes the installed (or embedded) library: the singular values of
 * diag(3, 4i) are 4 and 3. */
#include <math.h>
#include <stdio.h>

#include <csvd.h>

int main(void)
{
    ComplexF A[2 * MaxDim] = {{0.0f, 0.0f}};
    float s[2];
    A[0].re = 3.0f;
    A[MaxDim + 1].im = 4.0f;
    CSVD(A, 2, 2, 0, 0, 0, s, NULL, NULL);
    printf("singular values: %.7f %.7f\n", s[0], s[1]);
    return fabsf(s[0] - 4.0f) <= 4e-6f && fabsf(s[1] - 3.0f) <= 3e-6f ? 0 : 1;
}
