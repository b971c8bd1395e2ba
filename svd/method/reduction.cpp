// SPDX-License-Identifier: MIT
// reduction.cpp - the phases of the reduction (reduction.h) that the batch shares: the unit
// phase of an entry and the phase that turns a reflection's result real.
#include <cmath>
#include <limits>

#include "arithmetic/fast_path.h"
#include "arithmetic/wide_arithmetic.h"
#include "levels/kernels.h"
#include "method/method.h"
#include "method/storage.h"

using namespace csvd_wide;
using namespace csvd_fast;

namespace csvd_detail {

// Unit phase of a: a / w with w = |a| rounded to float, or 1 when a is zero. A subnormal w
// keeps only a few significant bits, and dividing by it would give a phase far from
// modulus 1 and so a reflection that is not unitary: there the unrounded |a| is used.
ComplexF unit_phase(ComplexF a, float w)
{
    if (w == 0.0f) return kOne;
    if (w < std::numeric_limits<float>::min()) return quotient(a, magnitude(a));
    // A single quotient of floats rounds to the same float through any wider format.
    return ComplexF{a.re / w, a.im / w};
}

// -conj(a) / h with h = |a|, a the stored diagonal entry (z + w) q of a reflection: the
// phase that turns the reflection's result -q z into the real value z.
ComplexF phase_to_real(ComplexF a, double h) { return quotient(ComplexF{-a.re, a.im}, h); }

}  // namespace csvd_detail
