// SPDX-License-Identifier: MIT
// storage.h - the matrix storage every phase works on (row length MaxDim) and its constants.
#ifndef CSVD_METHOD_STORAGE_H
#define CSVD_METHOD_STORAGE_H

#include <cstddef>

#include "csvd.h"

namespace csvd_detail {

constexpr float kPrec = 1.5e-7f;  // relative precision; scales the threshold negl
constexpr ComplexF kZero{0.0f, 0.0f};
constexpr ComplexF kOne{1.0f, 0.0f};

// Element (i, j). The row offset is formed in ptrdiff_t: an int i * 8 overflows from
// 2^28 rows on, far below the rows a caller may pass.
inline std::ptrdiff_t element_index(int i, int j) { return std::ptrdiff_t{i} * MaxDim + j; }
inline ComplexF &at(ComplexF *X, int i, int j) { return X[element_index(i, j)]; }
inline const ComplexF &at(const ComplexF *X, int i, int j) { return X[element_index(i, j)]; }
inline ComplexF conj(ComplexF a) { return ComplexF{a.re, -a.im}; }

}  // namespace csvd_detail

#endif  // CSVD_METHOD_STORAGE_H
