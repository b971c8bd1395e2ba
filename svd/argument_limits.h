// SPDX-License-Identifier: MIT
// argument_limits.h - the limits of CSVD's and CSVDBatch's arguments, checked in every
// build, and what a call outside them writes. Internal to the project; not part of the
// public API.
//
// The method's working arrays hold MaxDim elements and its loops trust m, n, p, nu and nv,
// so a call outside the limits must not reach it. Such a call writes only s[0..n-1] (NaN),
// and only where the caller's s is certain to have room: n in 1..8 and s not null. A and
// the factors stay untouched, so that the caller's data survive the error.
#ifndef CSVD_ARGUMENT_LIMITS_H
#define CSVD_ARGUMENT_LIMITS_H

#include <cstddef>
#include <limits>

#include "csvd.h"

namespace csvd_detail {

// The shape limits, the same for CSVD and for every matrix of a batch. p is compared with
// MaxDim - n rather than n + p with MaxDim, so that no p overflows the sum.
inline bool shape_within_limits(int m, int n, int p, int nu, int nv)
{
    return n >= 1 && n <= MaxDim && m >= n && p >= 0 && p <= MaxDim - n &&
           (nu == 0 || (nu >= n && nu <= m && nu <= MaxDim)) && (nv == 0 || nv == n);
}

inline bool call_within_limits(const ComplexF *A, int m, int n, int p, int nu, int nv, const float *s,
                               const ComplexF *U, const ComplexF *V)
{
    return shape_within_limits(m, n, p, nu, nv) && A != nullptr && s != nullptr && (nu == 0 || U != nullptr) &&
           (nv == 0 || V != nullptr);
}

// The batch's limits. Pointers matter only when there is a matrix, and strides only when
// there is a second one: these are the limits the debug build asserts.
inline bool batch_within_limits(std::ptrdiff_t count, const ComplexF *A, std::ptrdiff_t strideA, int m, int n, int p,
                                int nu, int nv, const float *s, std::ptrdiff_t strideS, const ComplexF *U,
                                std::ptrdiff_t strideU, const ComplexF *V, std::ptrdiff_t strideV)
{
    if (count < 0 || !shape_within_limits(m, n, p, nu, nv)) return false;
    if (count == 0) return true;
    if (A == nullptr || s == nullptr || (nu > 0 && U == nullptr) || (nv > 0 && V == nullptr)) return false;
    if (count == 1) return true;
    const std::ptrdiff_t row_length = MaxDim;
    return strideA >= row_length * m && strideS >= n && (nu == 0 || strideU >= row_length * m) &&
           (nv == 0 || strideV >= row_length * n);
}

// s[0..n-1] of a call outside the limits: NaN where s certainly has room, nothing otherwise.
inline void mark_values_invalid(int n, float *s)
{
    if (n < 1 || n > MaxDim || s == nullptr) return;
    for (int k = 0; k < n; ++k) s[k] = std::numeric_limits<float>::quiet_NaN();
}

// The same for each matrix of a batch outside the limits, where the value arrays of the
// matrices are certain to be disjoint and to have room: count >= 1, n in 1..8, s not null
// and, for more than one matrix, strideS >= n. Nothing otherwise.
inline void mark_batch_values_invalid(std::ptrdiff_t count, int n, float *s, std::ptrdiff_t strideS)
{
    if (count < 1 || n < 1 || n > MaxDim || s == nullptr || (count > 1 && strideS < n)) return;
    for (std::ptrdiff_t k = 0; k < count; ++k) mark_values_invalid(n, s + k * strideS);
}

}  // namespace csvd_detail

#endif
