// SPDX-License-Identifier: MIT
// batch_call.h - the arguments of one batch call (CSVDBatch, CSVDBatchFast) once judged valid,
// as the calls' doors hand them to the lanes of a level. Internal to the library.
#ifndef CSVD_METHOD_BATCH_CALL_H
#define CSVD_METHOD_BATCH_CALL_H

#include <cstddef>

#include "csvd.h"

namespace csvd_detail {

struct BatchCall {
    std::ptrdiff_t count;
    ComplexF *A;
    std::ptrdiff_t strideA;
    int m, n, p, nu, nv;
    float *s;
    std::ptrdiff_t strideS;
    ComplexF *U;
    std::ptrdiff_t strideU;
    ComplexF *V;
    std::ptrdiff_t strideV;
};

}  // namespace csvd_detail

#endif  // CSVD_METHOD_BATCH_CALL_H
