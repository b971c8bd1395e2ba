// SPDX-License-Identifier: MIT
// The QR phase's step bound: it ends the iteration, and what has not converged by then is
// reported as NaN rather than as a plausible number.
#include <gtest/gtest.h>

#include <cmath>

#include "method/method.h"

namespace {

struct Bidiagonal {
    float s[MaxDim] = {4, 3, 2, 1};
    float e[MaxDim] = {0, 0.5f, 0.5f, 0.5f};
    csvd_detail::QrTarget target()
    {
        return csvd_detail::QrTarget{s, e, 1e-6f, 4, 0, 0, 0, nullptr, nullptr};
    }
};

TEST(QrStepBound, UnconvergedValuesBecomeNaN)
{
    Bidiagonal b;
    csvd_detail::diagonalize_bidiagonal(b.target(), 0);
    for (int k = 0; k < 4; ++k) EXPECT_TRUE(std::isnan(b.s[k])) << "k=" << k;
}

TEST(QrStepBound, ValuesConvergedBeforeTheBoundStayFinite)
{
    Bidiagonal b;
    b.e[3] = 0;  // s[3] is already deflated; the block 0..2 still needs QR steps
    csvd_detail::diagonalize_bidiagonal(b.target(), 0);
    EXPECT_EQ(b.s[3], 1.0f);
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(std::isnan(b.s[k])) << "k=" << k;
}

TEST(QrStepBound, DefaultBoundConvergesWithoutNaN)
{
    Bidiagonal b;
    csvd_detail::diagonalize_bidiagonal(b.target(), csvd_detail::kMaxQrStepsPerValue);
    for (int k = 0; k < 4; ++k) EXPECT_TRUE(std::isfinite(b.s[k]) && b.s[k] > 0) << "k=" << k;
}

}  // namespace
