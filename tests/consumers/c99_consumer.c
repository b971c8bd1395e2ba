/* SPDX-License-Identifier: MIT */
/* The public header in a C99 translation unit (built with -std=c99 -Wpedantic -Werror, which
 * reject C11's _Static_assert): the routine, the text of a check code and the instruction
 * level, each called by name. */
#include <csvd.h>

#include <stdio.h>
#include <string.h>

int main(void)
{
    ComplexF A[2 * MaxDim] = {{0}};
    float s[2];
    const int refused = CSVDCheck(A, 4, 9, 0, 0, 0, s, NULL, NULL);
    const char *level = CSVDInstructionLevel();
    A[0].re = 3.0f;
    A[MaxDim + 1].im = 4.0f;
    CSVD(A, 2, 2, 0, 0, 0, s, NULL, NULL);
    printf("C99: s = %.7f %.7f; %d: %s; level %s, requested \"%s\"\n", s[0], s[1], refused, CSVDCheckMessage(refused),
           level, CSVDInstructionRequest());
    if (s[0] != 4.0f || s[1] != 3.0f) return 1;
    if (refused != -3 || strcmp(CSVDCheckMessage(refused), "argument 3 (n): n is not in 1..8") != 0) return 1;
    return strcmp(level, "AVX512") == 0 || strcmp(level, "AVX2") == 0 || strcmp(level, "SSE2") == 0 ||
                   strcmp(level, "portable") == 0
               ? 0
               : 1;
}
