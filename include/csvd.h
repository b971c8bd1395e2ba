/* SPDX-License-Identifier: MIT */
/*
 * csvd.h - singular value decomposition of a small single-precision complex matrix.
 *
 * CSVD computes A = U * S * V^H for an m-by-n complex matrix A (m >= n, n <= 8) by
 * Householder reduction to a real bidiagonal matrix, implicit-shift QR iteration on the
 * bidiagonal, sorting, and back-transformation (the Golub-Reinsch method).
 *
 * Storage. Every matrix (A, U, V) is a row-major array of ComplexF whose row length is
 * CSVD_MAX_DIM (MaxDim) = 8, whatever its actual size: element (i, j), 0-based, is X[i * 8 + j]. Columns
 * beyond those named below are never read or written. Rows are indexed in ptrdiff_t, so any
 * m within its limit is addressed correctly.
 *
 *   A   in/out  m rows, n + p columns. Columns 0..n-1 hold the matrix to decompose;
 *               columns n..n+p-1 hold p extra columns B.
 *   m   in      rows of A and of U, m >= n, and m <= PTRDIFF_MAX / 64 (any int where
 *               ptrdiff_t has 64 bits; 2^25 - 1 where it has 32).
 *   n   in      columns to decompose, 1 <= n <= 8.
 *   p   in      extra columns, p >= 0, n + p <= 8.
 *   nu  in      columns of U to compute: 0 (no U) or n <= nu <= min(m, 8).
 *   nv  in      columns of V to compute: 0 (no V) or n.
 *   s   out     s[0..n-1]: singular values, non-negative, non-increasing.
 *   U   out     m by nu. Columns 0..n-1: left singular vectors of s[0..n-1]; columns
 *               n..nu-1 complete an orthonormal basis. Untouched when nu = 0.
 *   V   out     n by n. Column k: right singular vector of s[k]. Untouched when nv = 0.
 *
 * Distinct arguments. The elements an argument names (A: m rows, columns 0..n+p-1; s:
 * s[0..n-1]; U: m rows, columns 0..nu-1, when nu > 0; V: n rows, columns 0..n-1, when
 * nv > 0) must not intersect those of another. Storage that shares rows but not elements is
 * valid: A in columns 0..3 and U in columns 4..7 of the same rows, say. A call whose
 * arguments intersect is refused (see Checks), whatever the buffers they come from.
 *
 * Overwritten. On return columns 0..n-1 of A hold the Householder vectors of the reduction
 * (and partly transformed entries of negligible columns and rows), not the input; columns
 * n..n+p-1 hold Uf^H * B, where Uf is the full m-by-m unitary factor (the U of a call with
 * nu = m), whatever nu is. Rows 0..n-1 of Uf^H * B belong to the singular vectors, which
 * makes the extra columns a least-squares solver: x = V * diag(1/s) * (rows 0..n-1).
 * Callers that need A afterwards keep a copy.
 *
 * Range. Any finite matrix is accepted. When max |re|, |im| over columns 0..n-1 lies
 * outside a safe band ([2^-20, 2^h] with h >= 44 chosen from m; matrices within [2^-20, 2^20] are never
 * touched) those columns are scaled by a power of 4 first, decomposed, and scaled back:
 * s and columns 0..n-1 of A are multiplied by the inverse power on return, so A holds the
 * Householder vectors of the unscaled matrix; U, V and the extra columns do not depend on
 * the scale. A singular value above the largest float comes back as +infinity; results in
 * the subnormal range are rounded as any float is.
 * Scaling A by 4^k (keeping it and s normal) scales s by exactly 4^k and leaves U, V intact.
 *
 * Non-finite input. If any part of columns 0..n-1 is NaN or infinite, every s[k] and every
 * requested element of U and V is set to NaN and A is left unchanged. Non-finite values
 * only in the extra columns do not affect s, U or V; parts of Uf^H * B may come out NaN.
 * Every NaN the routine stores, there as in s, U and V, is the quiet NaN of bits 0x7fc00000
 * (positive, no payload) on every platform and at every instruction level; an A left
 * unchanged keeps the caller's bits.
 *
 * Convergence. The QR iteration is bounded, to guarantee termination: 30 steps per
 * singular value, where a value typically needs two or three. It works from the last value
 * up, and if value k reaches the bound, values 0..k, those not yet converged,
 * are set to NaN, so that such a result never passes for a good one. A NaN in s for a
 * finite matrix and arguments within the limits therefore means that the call did not
 * converge: the NaN values may then stand in any position, and U, V and the extra columns
 * are not meaningful.
 *
 * Checks. Every limit above is checked on every call, in every build, before anything is
 * read or written: n in 1..8; m >= n and m <= PTRDIFF_MAX / 64; p >= 0 and n + p <= 8; nu =
 * 0 or n <= nu <= min(m, 8); nv = 0 or nv = n; A and s not null; U not null when nu > 0; V
 * not null when nv > 0; every element an argument names within the address space (the end
 * of its last element an address, as the end of an object is); no two arguments
 * intersect. The judgement forms no sum or product that could overflow and takes a
 * bounded time, whatever the values. A call outside the limits decomposes nothing: it
 * sets s[0..n-1] to NaN only where it has shown those values to exist apart from the
 * other arguments: n is in 1..8, s is not null, s[0..n-1] lies within the address space,
 * and it shares no element with A, U or V, as far as their pointers and row and column
 * counts name elements (a null pointer, a count below 1 or a column count beyond 8 names
 * none), each of those lying within the address space. Otherwise it writes nothing. It
 * writes nothing else (A, U and V keep their contents) and returns. CSVDCheck (below)
 * tells which argument is at fault. A build without NDEBUG stops first, at an assert
 * naming the violated limit. The routine keeps no state between calls, allocates nothing
 * and is safe to call from several threads at once on different data.
 *
 * Arithmetic. Every stored value is a float; each formula is evaluated in the 80-bit
 * extended format (the x87's on x86, an exact software version elsewhere) and rounded once
 * when stored, and |z| is the correctly rounded root of the double pair's sum of squares.
 * Guarantee: every output bit is the same on every platform with IEEE 754 float and double
 * (tested on x86-64, 32-bit x86, AArch64, POWER, s390x and RISC-V, with an 80-bit or a
 * 64-bit long double), in the default floating-point environment (round to nearest); a
 * build that cannot give these bits fails to compile with the reason.
 *
 * Accuracy, as established by the test suite over random, graded, rank-deficient and
 * structured matrices of every allowed shape up to m = 64 and random ones of 10^3 to 10^5
 * rows, and measured on Gaussian m-by-n matrices (n = 1, 4, 8) up to m = 3.2 * 10^6 by
 * scripts/measure_accuracy.py (eps = 2^-23; worst seen, bound):
 *   backward error  ||A - U S V^H||_F / (||A||_F * max(m, n) * eps)     2.1, < 8
 *   unitarity       ||I - U^H U||_F / (m * eps), ||I - V^H V||_F / (n * eps)   2.8, < 8
 *   singular values max |s_i - sigma_i| / (sigma_max * eps), sigma from double LAPACK,
 *                   < 8 + sqrt(m) / 4 + m^2 / 10^9; worst seen 4.8 for m <= 64, 22 at
 *                   m = 10^4, 36 at 10^5, 465 at 10^6, 4,850 at 3.2 * 10^6 (6e-4 sigma_max)
 * The error of the singular values grows with m because the method stores every sum over
 * the rows as a float after each term (its arithmetic is fixed, to give the same bits
 * everywhere): as sqrt(m) from the roundings, then as m^2 once the terms are small against
 * the spacing of the floats near the sum, whose low bits are lost at every step. For
 * matrices of more than about 10^5 rows whose singular values are needed to better than
 * about 10^-5 sigma_max, a double-precision SVD (LAPACK's zgesvd) is the better tool.
 */
#ifndef CSVD_H
#define CSVD_H

#include <stddef.h>

/* The library's version (semantic versioning: the major number changes with any
 * incompatible change of this interface). The build reads its version from these lines. */
#define CSVD_VERSION_MAJOR 1
#define CSVD_VERSION_MINOR 4
#define CSVD_VERSION_PATCH 0

#ifdef __cplusplus
extern "C" {
#endif

/* A single-precision complex number: real part first, then imaginary part. */
typedef struct ComplexF {
    float re;
    float im;
} ComplexF;

/* ComplexF must be two packed floats. (C99 has no static assertion: there an array of
 * negative size stops the compile.) */
#ifdef __cplusplus
static_assert(sizeof(ComplexF) == 8, "ComplexF must be two packed floats");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(ComplexF) == 8, "ComplexF must be two packed floats");
#else
typedef char csvd_complexf_is_two_packed_floats[sizeof(ComplexF) == 8 ? 1 : -1];
#endif

/* Row length of every matrix crossing the interface, and the largest n (an int constant,
 * usable in #if). */
#define CSVD_MAX_DIM 8

/* Identification strings of the module (read-only, NUL-terminated). csvd_cversion is
 * "Version MAJOR.MINOR.PATCH, last revised YYYY-MM-DD", from the macros above. */
extern const char csvd_cname[64];
extern const char csvd_cversion[64];
extern const char csvd_cauthor1[64];
extern const char csvd_cauthor2[64];

/* Squared magnitude re*re + im*im of z, evaluated in the routine's wide precision. */
long double csvd_norm(ComplexF z);

/* The checks below read nothing behind their pointers: told so, g++ does not warn that an
 * output array passed to them before the call is not yet initialised. (Not where the
 * library defines them: there g++ would take their own parameters for uninitialised.) */
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 10 && !defined(CSVD_DEFINING_CHECKS)
#define CSVD_NOT_ACCESSED(i) __attribute__((access(none, i)))
#else
#define CSVD_NOT_ACCESSED(i)
#endif

/* Singular value decomposition; see the contract above. */
void CSVD(ComplexF *A, int m, int n, int p, int nu, int nv, float *s, ComplexF *U, ComplexF *V);

/*
 * CSVDCheck tells whether CSVD with these arguments would run, and if not, why: it reads
 * and writes nothing behind the pointers, and CSVD makes the same judgement itself.
 * Returns 0 when the call would run; otherwise -i for the first argument i (1-based, in
 * the order of the parameter list) that breaks its limit (LAPACK's INFO convention):
 *   -1  A is null, or its m rows run past the end of the address space
 *   -2  m < n (or m < 1, or m > PTRDIFF_MAX / 64)
 *   -3  n is not in 1..8
 *   -4  p < 0 or n + p > 8
 *   -5  nu is neither 0 nor in n..min(m, 8)
 *   -6  nv is neither 0 nor n
 *   -7  s is null, or s[0..n-1] runs past the end of the address space or intersects A
 *   -8  nu > 0 and U is null, or U runs past the end of the address space or intersects A
 *       or s
 *   -9  nv > 0 and V is null, or V runs past the end of the address space or intersects
 *       A, s or U
 * Each argument is judged with those before it; a limit that involves a later argument is
 * judged once that argument meets its own: m >= n where n is in 1..8 (so m = 4, n = 9
 * gives -3), A's rows within the address space where m, n and p meet theirs. An
 * intersection is blamed on the later of the two arguments.
 */
CSVD_NOT_ACCESSED(1) CSVD_NOT_ACCESSED(7) CSVD_NOT_ACCESSED(8) CSVD_NOT_ACCESSED(9)
int CSVDCheck(const ComplexF *A, int m, int n, int p, int nu, int nv, const float *s, const ComplexF *U,
              const ComplexF *V);

/*
 * CSVDBatch decomposes `count` matrices of one shape, each exactly as CSVD would.
 *
 *   count    in      number of matrices, count >= 0 (0 does nothing), and count <= 1 +
 *                    (PTRDIFF_MAX - 8) / 64 (2^57 where ptrdiff_t has 64 bits, 2^25 where
 *                    it has 32): more matrices than the address space holds.
 *   A        in/out  matrix k at A + k * strideA, stored and overwritten as CSVD's A.
 *                    Not null when count >= 1.
 *   strideA  in      elements between consecutive matrices, strideA >= 8 * m when
 *                    count >= 2 (with one matrix no stride is used).
 *   m, n, p, nu, nv  as for CSVD, the same for every matrix.
 *   s        out     s + k * strideS receives the n singular values of matrix k;
 *                    strideS >= n when count >= 2. Not null when count >= 1.
 *   U        out     U + k * strideU receives its U (m by nu, row length 8);
 *                    strideU >= 8 * m when nu > 0 and count >= 2. Not null when nu > 0
 *                    and count >= 1; may be null when nu = 0.
 *   V        out     V + k * strideV receives its V (n by n, row length 8);
 *                    strideV >= 8 * n when nv > 0 and count >= 2. Not null when nv > 0
 *                    and count >= 1; may be null when nv = 0.
 *
 * Every output bit of matrix k (s, U, V, and A after the call) equals what CSVD gives for
 * that matrix alone, whatever the other matrices hold (non-finite entries included). Nothing
 * is written outside the elements CSVD would write for each matrix: the gaps of strides
 * larger than the minimum and the unused columns stay untouched.
 *
 * Distinct arguments as for CSVD: the elements of the matrices A (every k), the values s,
 * the matrices U and V must not intersect one another; sharing rows is valid.
 *
 * Checks. Every limit above (count, the shape's limits as for CSVD, the pointers, the
 * strides, every element of every matrix and value array within the address space and
 * each argument's within PTRDIFF_MAX bytes of its first, and distinct arguments) is checked
 * on every call, in every build, before anything is read or written. The judgement forms no
 * sum or product that could overflow and takes a bounded time, whatever the counts and
 * strides: no walk over the matrices. A call outside the limits decomposes no matrix and
 * writes NaN only into values it has shown to exist apart from everything else: if the
 * call holds one matrix, or is refused for an output (s, U, V or their strides: count, A,
 * strideA and the shape within their limits, so that every matrix's A is shown), count is
 * within its limits and at least 1, n is in 1..8, s is not null, count = 1 or strideS >= n
 * (so that the value arrays do not overlap), the value arrays lie within the address space,
 * and no s[k * strideS + j] is an element of an A, U or V as their pointers, counts and
 * strides place them (each of those within the address space, whatever its stride: one
 * below its limit or negative included; a null pointer, a row count below 1 or a column
 * count beyond 8 names none), it sets s[k * strideS + 0..n-1] to NaN for every k in
 * 0..count-1; otherwise it writes nothing. (How long the caller's arrays are it cannot
 * see: values within the address space are taken to exist where every A is shown, as a call
 * within the limits takes them; a batch of several matrices refused for its count, A or
 * shape writes nothing, since a count it cannot hold to a buffer might otherwise write far
 * past a small s.) It writes nothing else (every A, U and V keeps its contents) and returns.
 * CSVDBatchCheck (below) tells which argument is at fault. A build without NDEBUG stops
 * first, at an assert naming the violated limit.
 *
 * Allocation and threads as for CSVD: nothing is allocated; disjoint batches may be
 * decomposed from several threads at once. The call itself is single-threaded: to use
 * several cores, split a batch into disjoint parts and decompose each on its own thread.
 *
 * Speed. The matrices (m <= 64) are decomposed side by side, one per vector lane, which
 * makes a batch faster per matrix than a loop of CSVD calls: eight at a time with AVX-512
 * (m <= 32, or m <= 64 when nu = 0; four above), four with AVX2 and with the portable lanes
 * of other processors (CSVD_ENABLE_INSTRUCTIONS caps the x86-64 level; docs/c-api.md). For
 * m > 64 CSVDBatch is such a loop. Stack: at most about 45 KiB (the lanes' working copies
 * of the matrices; a batch runs on a 64 KiB thread); no heap, no static buffers.
 */
void CSVDBatch(ptrdiff_t count, ComplexF *A, ptrdiff_t strideA, int m, int n, int p, int nu, int nv, float *s,
               ptrdiff_t strideS, ComplexF *U, ptrdiff_t strideU, ComplexF *V, ptrdiff_t strideV);

/*
 * CSVDBatchFast decomposes `count` matrices of one shape to float accuracy, for throughput:
 * the same arguments, limits, storage, checks and refusal as CSVDBatch (CSVDBatchCheck judges
 * its calls too), and the same outputs, but not the bits of CSVD. Choose CSVDBatch when a
 * result must have CSVD's bits (the same result whichever call computed it), or when the
 * small values of a matrix must keep the accuracy of the exact routine's reduction; choose
 * CSVDBatchFast when float accuracy relative to the largest value is enough and
 * decompositions per second matter (per matrix 2.4 to 7 times faster than CSVDBatch with
 * AVX-512; docs/performance.md).
 *
 *   s   s[k * strideS + 0..n-1], non-negative, non-increasing.
 *   U   m by nu. Columns 0..n-1: left singular vectors; columns n..nu-1 complete an
 *       orthonormal basis; the columns of values that are zero or below about 2^-29 s[0]
 *       (too small to fix a direction in float) are completed the same way.
 *   V   n by n, column k the right singular vector of s[k].
 *   A   columns n..n+p-1 receive Uf^H * B as in CSVD (Uf the full m-by-m unitary factor of the
 *       decomposition, here Q [U_R 0; 0 I] with Q the Householder factor of A). Columns
 *       0..n-1 keep the input when m <= 64; for m > 64 they are the working storage and hold
 *       intermediate values on return.
 *
 * Method: one-sided Jacobi rotations in float, one matrix per vector lane (sixteen with
 * AVX-512, eight with AVX2 and with the portable lanes of other processors), after a
 * Householder QR of tall matrices (m > n): A = Q R, R = U_R S V^H. Each matrix sweeps until a
 * sweep of its own rotates nothing or only by angles below 2^-13, and at most 16 times
 * (Gaussian matrices need at most 7); a matrix at the cap keeps its last sweep's result.
 * Equal values keep the order of the columns they come from.
 *
 * Range and non-finite input. Any finite matrix is accepted: each is scaled by a power of two
 * (exactly) before and its values after, so that A * 2^k (its entries and values normal)
 * gives s * 2^k and the same U, V and extra columns, bit for bit. A value above the largest
 * float comes back as +infinity. If any part of columns 0..n-1 is NaN or infinite, every
 * s[k] and every requested element of U and V is set to NaN and A is left unchanged;
 * non-finite values only in the extra columns do not affect s, U or V.
 *
 * Accuracy (eps = 2^-23), tested against LAPACK in double over Gaussian, graded,
 * rank-deficient, repeated-value, tiny and huge matrices of every shape up to m = 64 and of
 * 65, 100 and 200 rows (tests/fast_accuracy_test.cpp; worst seen in units of n eps):
 *   max |s_i - sigma_i| <= 8 n eps sigma_1                   worst 2.7
 *   ||I - U^H U||_F <= 8 n eps, ||I - V^H V||_F <= 8 n eps    worst 7.1 (U, n = 1 or 2), 4.3 (V)
 *   ||A - U S V^H||_F <= 8 n eps ||A||_F                      worst 3.1
 * The values are accurate relative to sigma_1, not each relative to itself.
 *
 * Reproducible: every output bit of matrix k is the same whatever the other matrices of the
 * batch hold, its position and the count, at every instruction level and on every platform
 * with IEEE float (only correctly rounded operations, in one order, and decisions taken per
 * matrix). Nothing is allocated; the call keeps no state and is safe on disjoint batches from
 * several threads. Stack (the lanes' copies of the matrices; g++ 12 and clang++ 14 -O3): about
 * 50 KiB for m <= 24 with AVX-512 and 27 KiB with AVX2 and the portable lanes, so that such a
 * call runs on a 64 KiB thread; for 25 <= m <= 64 about 86 KiB with AVX-512 and 43 KiB with
 * the others; for m > 64 22 KiB and 12 KiB.
 */
void CSVDBatchFast(ptrdiff_t count, ComplexF *A, ptrdiff_t strideA, int m, int n, int p, int nu, int nv, float *s,
                   ptrdiff_t strideS, ComplexF *U, ptrdiff_t strideU, ComplexF *V, ptrdiff_t strideV);

/*
 * CSVDBatchCheck is to CSVDBatch what CSVDCheck is to CSVD: the same judgement, nothing
 * read or written behind the pointers. Returns 0 when the batch would run; otherwise -i
 * for the first argument i at fault:
 *   -1  count < 0, or count > 1 + (PTRDIFF_MAX - 8) / 64
 *   -2  count >= 1 and A is null, or the first matrix A runs past the end of the address
 *       space
 *   -3  count >= 2 and strideA < 8 m, or the count matrices at strideA do not lie within
 *       the address space (past its end, or more than PTRDIFF_MAX bytes from the first)
 *   -4 .. -8  m, n, p, nu, nv as -2 .. -6 of CSVDCheck
 *   -9  count >= 1 and s is null, or the first values run past the end of the address
 *       space, or the values intersect an A
 *   -10 count >= 2 and strideS < n, or the value arrays at strideS do not lie within the
 *       address space
 *   -11 count >= 1, nu > 0 and U is null, or the first U runs past the end of the address
 *       space, or a U intersects an A or the values
 *   -12 count >= 2, nu > 0 and strideU < 8 m, or the matrices U at strideU do not lie
 *       within the address space
 *   -13 count >= 1, nv > 0 and V is null, or the first V runs past the end of the address
 *       space, or a V intersects an A, the values or a U
 *   -14 count >= 2, nv > 0 and strideV < 8 n, or the matrices V at strideV do not lie
 *       within the address space
 * Each argument is judged with those before it; a limit that involves a later argument is
 * judged once that argument meets its own: m >= n where n is in 1..8, strideA >= 8 m where
 * m meets its limit, A within the address space where the shape meets its limits, an
 * output within the address space and its intersections where its stride meets its limit
 * (a first matrix beyond is blamed on the pointer, a later one on the stride, an
 * intersection on the output, at -9, -11 or -13).
 */
CSVD_NOT_ACCESSED(2) CSVD_NOT_ACCESSED(9) CSVD_NOT_ACCESSED(11) CSVD_NOT_ACCESSED(13)
int CSVDBatchCheck(ptrdiff_t count, const ComplexF *A, ptrdiff_t strideA, int m, int n, int p, int nu, int nv,
                   const float *s, ptrdiff_t strideS, const ComplexF *U, ptrdiff_t strideU, const ComplexF *V,
                   ptrdiff_t strideV);

/*
 * The texts of the codes of CSVDCheck and CSVDBatchCheck, as the tables above and
 * docs/c-api.md give them: for code -i, "argument i (name): " and the limit it breaks, e.g.
 * CSVDCheckMessage(-3) is "argument 3 (n): n is not in 1..8"; for 0 "the arguments are
 * valid"; for any other code "not a code of CSVDCheck" (of CSVDBatchCheck). Static strings.
 */
const char *CSVDCheckMessage(int code);
const char *CSVDBatchCheckMessage(int code);

/*
 * The instruction level the calls run, chosen once, at the first call that needs it (this
 * one, if none came before), from the processor and the environment variable
 * CSVD_ENABLE_INSTRUCTIONS (docs/c-api.md): "AVX512", "AVX2" or "SSE2" on x86-64, "portable"
 * on other processors and in the portable build. Every level gives the same bits.
 *
 * CSVDInstructionRequest tells what the library made of the variable when it chose the
 * level: "AVX512", "AVX2" or "SSE2" for a value it understood (any case, blanks around it:
 * " avx2 "), "" when the variable is not set or blank, "unknown" for any other value, which
 * leaves the default. (A request caps the level: on a processor without AVX-512, "AVX512"
 * gives AVX2 or SSE2; elsewhere than on x86-64 no request has an effect.) Static strings.
 */
const char *CSVDInstructionLevel(void);
const char *CSVDInstructionRequest(void);

#undef CSVD_NOT_ACCESSED

#ifdef __cplusplus
}
#endif

/*
 * Short names. The library itself defines only the prefixed names above, so linking it
 * never clashes with a program's own Norm, cname, cversion, cauthor1, cauthor2 or MaxDim.
 * Unless CSVD_NO_SHORT_NAMES is defined before this header is included, it also declares
 * the six short names as local aliases: MaxDim as an enum constant, Norm as a static
 * inline function, and the strings as macros in C and as references in C++ (internal
 * linkage, no symbol of that name; sizeof cname is 64 either way). CSVD, CSVDBatch,
 * CSVDBatchFast, CSVDCheck, CSVDBatchCheck, their messages, the instruction level's two functions and
 * ComplexF have one name only.
 */
#ifndef CSVD_NO_SHORT_NAMES
enum { MaxDim = CSVD_MAX_DIM };

static inline long double Norm(ComplexF z) { return csvd_norm(z); }

#ifdef __cplusplus
static constexpr const char (&cname)[64] = csvd_cname;
static constexpr const char (&cversion)[64] = csvd_cversion;
static constexpr const char (&cauthor1)[64] = csvd_cauthor1;
static constexpr const char (&cauthor2)[64] = csvd_cauthor2;
#else
#define cname csvd_cname
#define cversion csvd_cversion
#define cauthor1 csvd_cauthor1
#define cauthor2 csvd_cauthor2
#endif
#endif /* CSVD_NO_SHORT_NAMES */

#endif /* CSVD_H */
