// SPDX-License-Identifier: MIT
// QuarnelRun - console test program of CSVD.
//
// Decomposes a fixed complex matrix (5 by 5 in case 1, its first four columns in case 2)
// and prints the matrix, the singular values, U, V and the reconstruction U * S * V^H,
// framed by a banner and two time stamps. Usage: QuarnelRun [1, 2] [>Test.out]
// The exit status is 0, unless the report could not be written (a full disk, a closed
// pipe): then a line on standard error says so and the status is 1.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "csvd.h"
#include "arithmetic/wide_arithmetic.h"

namespace {

#if defined(__clang__)
#define QUARNEL_TOOLCHAIN "Clang C++"
#elif defined(__GNUC__)
#define QUARNEL_TOOLCHAIN "GNU C++"
#else
#define QUARNEL_TOOLCHAIN "C++17"
#endif

const char title[] = "QuarnelRun - Tests the CSVD routine, ACM Algorithm 358";
const char version[] = QUARNEL_TOOLCHAIN " Console Version 1.1.1";
const char notice1[] = "Copyright (c) 2026 The Quarnel developers";
const char notice2[] = "Released under the MIT License";
const char usage[] = "Usage: QuarnelRun [1, 2] [>Test.out]";

int ti = 1;          // the test case being run, 1 or 2
double time0 = 0.0;  // processor time in seconds at the previous time stamp

double processor_seconds() { return static_cast<double>(std::clock()) / static_cast<double>(CLOCKS_PER_SEC); }

void init()
{
    std::printf("\n%s\n", title);
    std::printf("%s\n", version);
    std::printf("%s\n", notice1);
    std::printf("%s\n\n", notice2);
    std::printf("%s\n\n", usage);
}

// Calendar time and the processor time elapsed since the previous stamp.
void TimeStamp()
{
    const double now = processor_seconds();
    const double elapsed = now - time0;
    time0 = now;
    const std::time_t calendar = std::time(nullptr);
    // asctime's text without its closing newline: 24 characters
    std::printf("%.24s  %.2f sec.\n", std::asctime(std::localtime(&calendar)), elapsed);
}

ComplexF SetTo(float re, float im) { return ComplexF{re, im}; }

ComplexF &at(ComplexF *X, int i, int j) { return X[i * MaxDim + j]; }

void write_part_magnitude(float x)
{
    if (x == 0.0f)
        std::printf("0.0000");
    else
        std::printf("%.4f", std::fabs(static_cast<double>(x)));
}

// Top-left rows-by-cols corner of X, each element as " sR.RRRRsI.IIII", then a blank line.
void WriteMatrix(ComplexF *X, int rows, int cols)
{
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            const ComplexF z = at(X, i, j);
            std::printf(" %s", z.re >= 0.0f ? " " : "-");
            write_part_magnitude(z.re);
            std::printf("%s", z.im >= 0.0f ? "+" : "-");
            write_part_magnitude(z.im);
        }
        std::printf("\n");
    }
    std::printf("\n");
}

void fill_test_matrix(ComplexF *A)
{
    static const float entries[5][5][2] = {
        {{0.4499f, -0.1267f}, {-0.2361f, 0.0775f}, {0.5008f, -0.7799f}, {-0.7702f, -0.3143f}, {-0.5084f, 0.5621f}},
        {{-0.8432f, -0.3443f}, {0.0186f, -0.6332f}, {0.3505f, 0.0166f}, {-0.8892f, 0.2657f}, {-0.5066f, 0.6005f}},
        {{0.5896f, 0.2601f}, {0.8928f, 0.0103f}, {0.4350f, -0.2666f}, {-0.7799f, -0.5512f}, {-0.1022f, -0.4500f}},
        {{0.3911f, 0.3234f}, {-0.5605f, 0.7638f}, {-0.2009f, 0.2707f}, {0.0314f, -0.4336f}, {-0.1046f, 0.3267f}},
        {{-0.1395f, -0.1561f}, {0.3064f, 0.0263f}, {-0.0975f, 0.9019f}, {0.2491f, 0.5787f}, {0.4106f, -0.8102f}},
    };
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j) at(A, i, j) = SetTo(entries[i][j][0], entries[i][j][1]);
}

// A <- U * S * V^H, m by n, each element summed in float with wide products.
void reconstruct(ComplexF *A, int m, int n, const float *S, ComplexF *U, ComplexF *V)
{
    using namespace csvd_wide;
    const ComplexF zero = SetTo(0.0f, 0.0f);
    for (int i = 0; i < m; ++i) {
        for (int j = 0; j < n; ++j) {
            at(A, i, j) = zero;
            for (int k = 0; k < m && k < n; ++k)
                at(A, i, j) = narrow(add(at(A, i, j), mul_conj(scale(wide(S[k]), at(U, i, k)), at(V, j, k))));
        }
    }
}

void TestCSVD()
{
    const int m = 5;
    const int n = ti == 2 ? 4 : 5;
    ComplexF A[8 * 8];
    ComplexF U[8 * 8];
    ComplexF V[8 * 8];
    float S[8];

    std::printf("TestCSVD\n");
    std::printf("Call ACM TOMS Algorithm 358 for the\n");
    std::printf("singular value decomposition:\n");
    std::printf("  A = U * S * V^H\n");
    std::printf("  of an M by N complex matrix A.\n");

    fill_test_matrix(A);
    std::printf("\nMatrix A:\n\n");
    WriteMatrix(A, m, n);

    CSVD(A, m, n, 0, m, n, S, U, V);

    std::printf("Singular values (Diagonal of diagonal S matrix):\n\n");
    for (int i = 0; i < n; ++i) std::printf("  %.7f\n", static_cast<double>(S[i]));

    if (m > n)
        std::printf("\nU (Augmented to an orthogonal basis for the output space):\n\n");
    else
        std::printf("\nU:\n\n");
    WriteMatrix(U, m, m);
    std::printf("V:\n\n");
    WriteMatrix(V, n, n);

    reconstruct(A, m, n, S, U, V);
    std::printf("Matrix U * S * V^H (Should equal the original A):\n\n");
    WriteMatrix(A, m, n);
}

// The case number from the first argument: its first two characters, as atoi reads them.
int select_case(int argc, char **argv)
{
    char buffer[5] = "1";
    if (argc > 1) std::strncpy(buffer, argv[1], 2);
    const int selected = std::atoi(buffer);
    return selected == 1 || selected == 2 ? selected : 1;
}

// Flushes and closes standard output. A report redirected to a file is buffered, so a
// failed write (ENOSPC on a full disk) shows only here or in the stream's error flag: it
// must not pass for a complete report. Returns the exit status.
int close_report()
{
    errno = 0;
    bool written = std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
    int error = errno;
    if (std::fclose(stdout) != 0) {
        written = false;
        if (error == 0) error = errno;
    }
    if (written) return EXIT_SUCCESS;
    std::fprintf(stderr, "QuarnelRun: the report could not be written to standard output%s%s\n", error != 0 ? ": " : "",
                 error != 0 ? std::strerror(error) : "");
    return EXIT_FAILURE;
}

}  // namespace

int main(int argc, char **argv)
{
    init();
    ti = select_case(argc, argv);
    std::printf("Running test case %i of 2\n\n", ti);
    time0 = processor_seconds();
    TimeStamp();
    std::printf("\nQuarnelRun:\n");
    std::printf("Test the ACM TOMS 358 Algorithm CSVD\n\n");
    TestCSVD();
    std::printf("QuarnelRun:\n");
    std::printf("Normal end of execution\n\n");
    TimeStamp();
    return close_report();
}
