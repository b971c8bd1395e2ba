/* SPDX-License-Identifier: MIT */
/* A program with globals of its own under the six short names, of other kinds and types
 * than the header's: with CSVD_NO_SHORT_NAMES the header declares none of them and the
 * library defines none, so it compiles and links (a clash would be an error, at compile
 * time with the header's declarations, at link time against the static library). */
#define CSVD_NO_SHORT_NAMES
#include <csvd.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

const int MaxDim = 3;
const char *cname = "own_names";
int cversion = 7;
char cauthor1[8] = "me";
double cauthor2 = 2.0;

/* Euclidean norm of a real vector. */
double Norm(const double *x, int n)
{
    double sum = 0.0;
    for (int i = 0; i < n; ++i) sum += x[i] * x[i];
    return sqrt(sum);
}

int main(void)
{
    ComplexF A[2 * CSVD_MAX_DIM] = {{0.0f, 0.0f}};
    float s[2];
    const double x[2] = {3.0, 4.0};
    A[0].re = 3.0f;
    A[CSVD_MAX_DIM + 1].im = 4.0f;
    CSVD(A, 2, 2, 0, 0, 0, s, NULL, NULL);
    printf("%s (%d, %s): %.7f %.7f; %s\n", cname, MaxDim, cauthor1, s[0], s[1], csvd_cname);
    const int ok = fabsf(s[0] - 4.0f) <= 4e-6f && fabsf(s[1] - 3.0f) <= 3e-6f && Norm(x, 2) == 5.0 &&
                   csvd_norm(A[0]) >= 0.0L && strncmp(csvd_cversion, "Version ", 8) == 0 && cversion == 7 &&
                   cauthor2 == 2.0;
    return ok ? 0 : 1;
}
