/* SPDX-License-Identifier: MIT */
/* The part of a program that uses the library by its short names: another file of the same
 * program (own_norm.c) defines a function Norm of its own without including the header. */
#include <csvd.h>

#include <math.h>
#include <stdio.h>

double own_magnitude(double re, double im); /* in own_norm.c, through its Norm */

int main(void)
{
    ComplexF A[2 * MaxDim] = {{0.0f, 0.0f}};
    float s[2];
    A[0].re = 3.0f;
    A[MaxDim + 1].im = 4.0f;
    const long double squared = Norm(A[MaxDim + 1]); /* the library's, 16 */
    CSVD(A, 2, 2, 0, 0, 0, s, NULL, NULL);
    printf("%s: %.7f %.7f, own |3 + 4i| = %g\n", cname, s[0], s[1], own_magnitude(3.0, 4.0));
    const int ok = fabsf(s[0] - 4.0f) <= 4e-6f && fabsf(s[1] - 3.0f) <= 3e-6f && squared == 16.0L &&
                   own_magnitude(3.0, 4.0) == 5.0;
    return ok ? 0 : 1;
}
