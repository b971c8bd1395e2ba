/* SPDX-License-Identifier: MIT */
/* A C translation unit that includes the public header and calls the routine by name. */
#include <math.h>
#include <stdio.h>

#include "csvd.h"

int main(void)
{
    /* diag(3, 4i): singular values 4 and 3 */
    ComplexF A[2 * MaxDim] = {{0}};
    ComplexF U[2 * MaxDim];
    ComplexF V[2 * MaxDim];
    float s[2];
    A[0].re = 3.0f;
    A[MaxDim + 1].im = 4.0f;
    CSVD(A, 2, 2, 0, 2, 2, s, U, V);
    if (fabsf(s[0] - 4.0f) > 1e-6f || fabsf(s[1] - 3.0f) > 1e-6f) {
        printf("unexpected singular values %g %g\n", s[0], s[1]);
        return 1;
    }
    printf("C caller: s = %.7f %.7f (%s)\n", s[0], s[1], cname);
    return 0;
}
