// SPDX-License-Identifier: MIT
// ordering.cpp - singular values sorted largest first, with the columns of U and V and the
// rows of the extra columns.
#include <utility>

#include "method/method.h"
#include "method/storage.h"

namespace csvd_detail {

void sort_singular_values(ComplexF *A, int n, int p, int nu, int nv, float *s, ComplexF *U, ComplexF *V)
{
    sort_descending(s, n, [&](int j, int k) {
        for (int i = 0; nv > 0 && i < n; ++i) std::swap(at(V, i, j), at(V, i, k));
        // rows n..m-1 of these columns of U are still zero
        for (int i = 0; nu > 0 && i < n; ++i) std::swap(at(U, i, j), at(U, i, k));
        for (int i = n; i < n + p; ++i) std::swap(at(A, j, i), at(A, k, i));
    });
}

}  // namespace csvd_detail
