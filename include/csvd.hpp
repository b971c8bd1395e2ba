// SPDX-License-Identifier: MIT
/*
 * csvd.hpp - C++ interface of CSVD: any layout, any shape with min(m, n) <= 8, checked
 * arguments, a batch form and a least-squares solver. Header-only, C++17, namespace csvd.
 *
 * Example (a column-major 5-by-3 matrix, thin factors):
 *
 *     std::complex<float> a[15] = {...}, u[15], v[9];
 *     float s[3];
 *     csvd::svd(csvd::col_major(a, 5, 3), {s, 3}, csvd::col_major(u, 5, 3),
 *               csvd::col_major(v, 3, 3), csvd::Vectors::thin);
 *
 * Views. A MatrixView names element (i, j) as data[i * row_stride + j * col_stride]; the
 * strides are in elements and may have any size or sign, so one view covers row-major and
 * column-major storage with any leading dimension, Eigen's matrices, blocks and maps
 * (inner and outer stride, in the order of their storage) and numpy's buffers (byte
 * strides divided by 8). A VectorView names element k as data[k * stride].
 * The copy into and out of the routine's row-length-8 storage happens inside: inputs are
 * never modified. No two elements of the outputs a call writes (s, u, v; x, s, residuals;
 * for svd_batch those of every matrix) may share a byte, and this is checked: views of one
 * buffer whose elements interleave are accepted, views that share an element are refused.
 * An output must not share elements with an input either; that is not checked (an input is
 * read while outputs are written). An output view that is not wanted is an empty view ({});
 * a view with a null data pointer and a non-empty shape is an error.
 *
 * Results. Each function gives, to the bit, what CSVD gives for the copied matrix:
 *   m >= n  CSVD on A, with nu = n (thin U), m (full U) or 0 (no U), nv = n or 0.
 *   m <  n  (wide) CSVD on A^H, the n-by-m conjugate transpose (imaginary parts negated),
 *           whose factors swap roles: A^H = V * S * U^H. U of A is the V of A^H (m by m,
 *           computed with nv = m) and V of A is the U of A^H (computed with nu = m for
 *           thin, n for full). The results are those of CSVD on A^H, not of a separate
 *           method for wide matrices.
 * So s holds k = min(m, n) values, non-negative and non-increasing, and A = U diag(s) V^H
 * with V as CSVD returns it (not V^H). Accuracy is the routine's, as csvd.h states it.
 * svd and svd_batch with Method::fast give in the same way what CSVDBatchFast gives for the
 * copied matrix (or its A^H): float accuracy, for throughput (csvd.h says when to choose it).
 *
 * Non-finite input follows the routine's contract: no exception, s and every requested
 * element of U and V are NaN. Values the routine could not converge come back NaN too
 * (csvd.h), never as an exception.
 *
 * Checks. Every limit below is checked in every build, before anything is written; a
 * violation throws std::invalid_argument whose message names the function and the limit,
 * e.g. "csvd::svd: min(m, n) must be at most 8, got m = 9, n = 10", or the output views at
 * fault, e.g. "csvd::svd_batch: output views s and u share elements", "csvd::svd: output
 * view v names an element more than once" (a zero stride) or "csvd::svd_batch: output view
 * s of one matrix shares elements with s of another (s_stride)". Whether outputs share an
 * element is decided exactly for any strides; a view whose elements would span more than
 * 2^60 bytes names no memory and is refused as such. Outputs that are not written (u and v
 * with Vectors::none, residuals when m <= n) are not judged.
 *
 * Allocation. svd, lstsq, pinv, matrix_rank and cond allocate nothing when max(m, n) <= 8.
 * Beyond that (a tall or wide matrix whose long side exceeds 8) the routine's row-length-8
 * storage of A, and of its U when one is computed, lives in one std::vector<ComplexF> per
 * call: at most 2 * 8 * max(m, n) elements. svd_batch allocates one std::vector<ComplexF>
 * per call, the storage of the matrices one CSVDBatch call decomposes (see svd_batch): at
 * most 16 * max(2048, max(m, n)) + 2048 elements, whatever the count. Throwing builds the
 * message in a std::string.
 *
 * Stack. Measured on x86-64, g++ 12 and clang++ 14 at -O2/-O3 (docs/cpp-api.md has the
 * table, tests/cpp_stack_test.cpp holds it): svd, pinv, matrix_rank and cond at most 6 KiB
 * (limit 7 KiB), lstsq 6.3 KiB (limit 8 KiB; 1.6 KiB of them the storage of a matrix of up to
 * 8 rows, the rest mostly CSVD's own), so each runs on a thread with a 64 KiB stack; at -O0
 * up to 6 KiB more. svd_batch is almost all CSVDBatch's working copies of the matrices in its
 * vector lanes: at most 44.4 KiB at the AVX2 and SSE2 levels and with the portable lanes,
 * 51.3 KiB at the AVX-512 level (eight lanes up to 32 rows, or 64 without U; four above), so it
 * too runs on a 64 KiB thread. With Method::fast, svd and svd_batch take CSVDBatchFast's
 * working copies instead: optimized, within a 64 KiB thread up to 24 rows (max(m, n) <= 24) at
 * every level and up to 64 at the AVX2 and SSE2 levels; about 86 KiB for 25 to 64 rows at the
 * AVX-512 level, and up to 75 KiB without optimization (docs/cpp-api.md).
 *
 * Threads. No state is kept between calls; calls on different data may run concurrently.
 *
 * Arithmetic. svd and svd_batch only copy; their bits are the routine's, whatever flags
 * compile this header. The solver's own sums (x, U^H B for a wide A or n = 8, the residuals)
 * are in double in the caller's translation unit, and assume IEEE arithmetic (no -ffast-math).
 */
#ifndef CSVD_HPP
#define CSVD_HPP

// One error, and nothing else from this header, for an older language standard (MSVC keeps
// __cplusplus at 199711L unless /Zc:__cplusplus is given, and reports the standard in
// _MSVC_LANG).
#if defined(_MSVC_LANG)
#define CSVD_HPP_LANGUAGE _MSVC_LANG
#else
#define CSVD_HPP_LANGUAGE __cplusplus
#endif
#if CSVD_HPP_LANGUAGE < 201703L
#error "csvd.hpp needs C++17: compile with -std=c++17 or later (MSVC: /std:c++17)"
#else

// The interface in parts, each a header of its own topic (they use nothing of the library
// but csvd.h):
//   csvd/views.hpp    MatrixView, VectorView, row_major, col_major, Vectors; the checks of
//                     shapes and pointers every call shares.
//   csvd/outputs.hpp  whether output views share elements, decided exactly.
//   csvd/svd.hpp      svd and svd_batch.
//   csvd/solve.hpp    lstsq, and the decomposition scaled for the range that it shares with
//   csvd/derived.hpp  pinv, matrix_rank and cond.
#include "csvd/views.hpp"
#include "csvd/outputs.hpp"
#include "csvd/svd.hpp"
#include "csvd/solve.hpp"
#include "csvd/derived.hpp"

#endif  // C++17
#undef CSVD_HPP_LANGUAGE
#endif  // CSVD_HPP
