// SPDX-License-Identifier: MIT
// The counts and strides of one CSVD, CSVDBatch or CSVDBatchFast call, and the call and its check made
// with them and the pointers: for the tables of the argument tests.
#ifndef CSVD_TESTS_ARGUMENT_CALLS_H
#define CSVD_TESTS_ARGUMENT_CALLS_H

#include <cstddef>

#include "csvd.h"

struct CallCounts {
    bool batch;            // CSVDBatch; CSVD otherwise
    std::ptrdiff_t count;  // CSVDBatch only, as are the strides
    int m, n, p, nu, nv;
    std::ptrdiff_t stride_a, stride_s, stride_u, stride_v;
    bool fast = false;  // a batch through CSVDBatchFast, which CSVDBatchCheck judges too
};

inline int check_call(const CallCounts &c, const ComplexF *a, const float *s, const ComplexF *u, const ComplexF *v)
{
    if (c.batch)
        return CSVDBatchCheck(c.count, a, c.stride_a, c.m, c.n, c.p, c.nu, c.nv, s, c.stride_s, u, c.stride_u, v,
                              c.stride_v);
    return CSVDCheck(a, c.m, c.n, c.p, c.nu, c.nv, s, u, v);
}

inline void make_call(const CallCounts &c, ComplexF *a, float *s, ComplexF *u, ComplexF *v)
{
    if (c.batch)
        (c.fast ? CSVDBatchFast : CSVDBatch)(c.count, a, c.stride_a, c.m, c.n, c.p, c.nu, c.nv, s, c.stride_s, u, c.stride_u, v, c.stride_v);
    else
        CSVD(a, c.m, c.n, c.p, c.nu, c.nv, s, u, v);
}

#endif
