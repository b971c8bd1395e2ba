// SPDX-License-Identifier: MIT
// phase.h - the phases of the reduction's entries: the unit phase of an entry, and the phase
// that turns a reflection's result real. Inlined into the phases of each level's copy of the
// method; the batch's rare scalar cases call them through method.h (reduction.cpp).
#ifndef CSVD_METHOD_PHASE_H
#define CSVD_METHOD_PHASE_H

#include <limits>

#include "arithmetic/wide_arithmetic.h"
#include "levels/kernels.h"
#include "method/storage.h"

namespace csvd_detail {
namespace phase {
namespace {

// Unit phase of a: a / w with w = |a| rounded to float, or 1 when a is zero. A subnormal w
// keeps only a few significant bits, and dividing by it would give a phase far from
// modulus 1 and so a reflection that is not unitary: there the unrounded |a| is used.
inline ComplexF unit(ComplexF a, float w)
{
    if (w == 0.0f) return kOne;
    if (w < std::numeric_limits<float>::min()) return csvd_fast::quotient(a, csvd_wide::magnitude(a));
    // A single quotient of floats rounds to the same float through any wider format.
    return ComplexF{a.re / w, a.im / w};
}

// -conj(a) / h with h = |a|, a the stored diagonal entry (z + w) q of a reflection: the
// phase that turns the reflection's result -q z into the real value z.
inline ComplexF to_real(ComplexF a, double h) { return csvd_fast::quotient(ComplexF{-a.re, a.im}, h); }

}  // namespace
}  // namespace phase
}  // namespace csvd_detail

#endif  // CSVD_METHOD_PHASE_H
