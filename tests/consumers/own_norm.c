/* SPDX-License-Identifier: MIT */
/* A file that knows nothing of the library and has a global function named Norm. */
#include <math.h>

double Norm(double re, double im) { return sqrt(re * re + im * im); }

double own_magnitude(double re, double im) { return Norm(re, im); }
