// SPDX-License-Identifier: MIT
// reduction.cpp - the phases of the reduction's entries (phase.h) out of line, for the
// batch's rare scalar cases.
#include "method/method.h"
#include "method/phase.h"

namespace csvd_detail {

ComplexF unit_phase(ComplexF a, float w) { return phase::unit(a, w); }

ComplexF phase_to_real(ComplexF a, double h) { return phase::to_real(a, h); }

}  // namespace csvd_detail
