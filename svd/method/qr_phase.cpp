// SPDX-License-Identifier: MIT
// qr_phase.cpp - the steps around the QR phase (qr_phase.h) that the batch shares: the
// negligibility threshold and the real factors' start and store.
#include <cmath>
#include <limits>

#include "arithmetic/fast_path.h"
#include "arithmetic/wide_arithmetic.h"
#include "method/method.h"
#include "method/storage.h"

using namespace csvd_wide;
using namespace csvd_fast;

namespace csvd_detail {

// Copies the bidiagonal into the QR phase's arrays and returns the threshold below which
// an entry counts as zero: kPrec times the largest s[k] + e[k].
float negligibility_threshold(const float *bd, const float *be, int n, float *s, float *e)
{
    float negl = 0.0f;
    for (int k = 0; k < n; ++k) {
        s[k] = bd[k];
        e[k] = be[k];
        const float sum = static_cast<float>(wide(s[k]) + e[k]);
        if (sum > negl) negl = sum;
    }
    return static_cast<float>(wide(negl) * kPrec);
}

// Identity start values of the real factors, rows 0..n-1 zero-padded to their full width.
void set_identity(float (*x)[MaxDim], int n)
{
    for (int c = 0; c < n; ++c)
        for (int j = 0; j < MaxDim; ++j) x[c][j] = c == j ? 1.0f : 0.0f;
}

// Columns 0..n-1, rows 0..n-1 of U or V from the real factor of the QR phase.
void store_real_factor(const float (*x)[MaxDim], const bool *negated, int n, ComplexF *X)
{
    for (int c = 0; c < n; ++c)
        for (int j = 0; j < n; ++j) at(X, j, c) = ComplexF{x[c][j], negated && negated[c] ? -0.0f : 0.0f};
}

}  // namespace csvd_detail
