/* SPDX-License-Identifier: MIT */
/* A program that consumes the installed (or embedded) library: the singular values of
 * diag(3, 4i) are 4 and 3. It uses the short names (MaxDim, Norm, cversion) or, built with
 * CSVD_NO_SHORT_NAMES, the prefixed ones only. Given CSVD_EXPECTED_VERSION, the version
 * the package reports (CMake's package version file, pkg-config, the target's VERSION), it
 * also checks that the header's version macros and the library's version line agree. */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <csvd.h>

#ifdef CSVD_NO_SHORT_NAMES
#define ROW_LENGTH CSVD_MAX_DIM
#define VERSION_LINE csvd_cversion
#define SQUARED_MAGNITUDE csvd_norm
#else
#define ROW_LENGTH MaxDim
#define VERSION_LINE cversion
#define SQUARED_MAGNITUDE Norm
_Static_assert(sizeof cname == 64 && sizeof cauthor2 == 64, "the short names are the 64-character arrays");
#endif

static int version_agrees(const char *expected)
{
    char numbers[40];
    char line[64];
    snprintf(numbers, sizeof numbers, "%d.%d.%d", CSVD_VERSION_MAJOR, CSVD_VERSION_MINOR, CSVD_VERSION_PATCH);
    snprintf(line, sizeof line, "Version %s,", numbers);
    printf("version: package %s, header %s, library \"%s\"\n", expected, numbers, VERSION_LINE);
    return strcmp(numbers, expected) == 0 && strncmp(VERSION_LINE, line, strlen(line)) == 0;
}

int main(void)
{
    ComplexF A[2 * ROW_LENGTH] = {{0.0f, 0.0f}};
    float s[2];
    A[0].re = 3.0f;
    A[ROW_LENGTH + 1].im = 4.0f;
    const long double squared = SQUARED_MAGNITUDE(A[ROW_LENGTH + 1]);
    /* The checks have one name, with or without the short names: 0 here, -3 for n = 9. */
    const int check = CSVDCheck(A, 2, 2, 0, 0, 0, s, NULL, NULL), bad_n = CSVDCheck(A, 9, 9, 0, 0, 0, s, NULL, NULL);
    CSVD(A, 2, 2, 0, 0, 0, s, NULL, NULL);
    printf("singular values: %.7f %.7f\n", s[0], s[1]);
    int ok = fabsf(s[0] - 4.0f) <= 4e-6f && fabsf(s[1] - 3.0f) <= 3e-6f && squared == 16.0L && check == 0 && bad_n == -3;
#ifdef CSVD_EXPECTED_VERSION
    ok = ok && version_agrees(CSVD_EXPECTED_VERSION);
#endif
    return ok ? 0 : 1;
}
