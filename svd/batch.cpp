// batch.cpp - CSVDBatch: many matrices of one shape, each with the bits of a CSVD call.
#include <cassert>
#include <cstddef>

#include "csvd.h"

namespace {

void assert_batch_limits(std::ptrdiff_t count, const ComplexF *A, std::ptrdiff_t strideA, int m, int n, int nu,
                         int nv, const float *s, std::ptrdiff_t strideS, const ComplexF *U, std::ptrdiff_t strideU,
                         const ComplexF *V, std::ptrdiff_t strideV)
{
    assert(count >= 0 && "CSVDBatch: count must be non-negative");
    assert((count == 0 || (A != nullptr && s != nullptr)) && "CSVDBatch: A and s must not be null");
    assert((count <= 1 || strideA >= std::ptrdiff_t{MaxDim} * m) && "CSVDBatch: strideA must be at least 8 m");
    assert((count <= 1 || strideS >= n) && "CSVDBatch: strideS must be at least n");
    assert((nu == 0 || count <= 1 || strideU >= std::ptrdiff_t{MaxDim} * m) &&
           "CSVDBatch: strideU must be at least 8 m when nu > 0");
    assert((nv == 0 || count <= 1 || strideV >= std::ptrdiff_t{MaxDim} * n) &&
           "CSVDBatch: strideV must be at least 8 n when nv > 0");
    (void)count, (void)A, (void)strideA, (void)m, (void)n, (void)nu, (void)nv, (void)s, (void)strideS, (void)U,
        (void)strideU, (void)V, (void)strideV;
}

}  // namespace

extern "C" void CSVDBatch(std::ptrdiff_t count, ComplexF *A, std::ptrdiff_t strideA, int m, int n, int p, int nu,
                          int nv, float *s, std::ptrdiff_t strideS, ComplexF *U, std::ptrdiff_t strideU, ComplexF *V,
                          std::ptrdiff_t strideV)
{
    assert_batch_limits(count, A, strideA, m, n, nu, nv, s, strideS, U, strideU, V, strideV);
    for (std::ptrdiff_t k = 0; k < count; ++k)
        CSVD(A + k * strideA, m, n, p, nu, nv, s + k * strideS, nu > 0 ? U + k * strideU : nullptr,
             nv > 0 ? V + k * strideV : nullptr);
}
