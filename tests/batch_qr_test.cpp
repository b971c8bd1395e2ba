// SPDX-License-Identifier: MIT
// The QR phase of the batch, one bidiagonal per lane, held bit for bit to the single call's
// QR phase on each lane's bidiagonal. Matrices rarely reach some of its paths (a converged
// value that comes out negative, a value that does not converge within the step bound), so
// bidiagonals are built here directly: negative and zero entries, negligible diagonal
// entries that need cancellation, lanes with very different step counts side by side, and
// lanes stopped by a small step bound while their neighbours converge.
//
// Built once per lane type (CSVD_TEST_LANES: AVX512, AVX2, PORTABLE8, PORTABLE4, and PLAIN8,
// the portable lanes as plain arrays, the form for compilers without vector extensions),
// each with the lane type's instruction set; a lane type this processor cannot run is
// skipped by name.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "lanes_under_test.h"

#include "batch/lane_qr_phase.h"
#include "method/method.h"

namespace {

using lanes_under_test::kLanes;
using lanes_under_test::kLevel;
using lanes_under_test::TestLanes;

struct Case {
    const char *name;
    int n, p, nu, nv;
    int max_steps;
};

// One lane's bidiagonal and what the QR phase works on besides it.
struct Lane {
    float s[MaxDim] = {};
    float e[MaxDim] = {};
    ComplexF extra[MaxDim * MaxDim] = {};  // rows 0..n-1, columns n..n+p-1
};

bool same_bits(float x, float y) { return std::memcmp(&x, &y, sizeof x) == 0; }

// Bidiagonals of several kinds, chosen by lane and seed: random signs, zero and negligible
// entries, graded values, a zero bottom entry.
Lane make_lane(std::mt19937 &rng, const Case &c, int kind)
{
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    Lane lane;
    for (int k = 0; k < c.n; ++k) {
        lane.s[k] = u(rng);
        lane.e[k] = k == 0 ? 0.0f : u(rng);
        if (kind == 1 && k % 3 == 1) lane.s[k] = 0.0f;               // cancellation
        if (kind == 2) lane.s[k] = std::ldexp(lane.s[k], -4 * k);   // graded
        if (kind == 3 && k == c.n - 1) lane.s[k] = 0.0f;             // zero bottom entry
        if (kind == 4) lane.e[k] = k == 0 ? 0.0f : 1e-9f * lane.e[k];  // nearly diagonal, negative values
    }
    for (int i = 0; i < c.n; ++i)
        for (int j = c.n; j < c.n + c.p; ++j) lane.extra[i * MaxDim + j] = ComplexF{u(rng), u(rng)};
    return lane;
}

// The single call's QR phase on one lane.
struct Single {
    Lane lane;
    csvd_detail::RealFactors factors;
    void run(const Case &c, float negl)
    {
        csvd_detail::set_identity(factors.u, c.n);
        csvd_detail::set_identity(factors.v, c.n);
        for (bool &negated : factors.v_negated) negated = false;
        csvd_detail::diagonalize_bidiagonal(
            csvd_detail::QrTarget{lane.s, lane.e, negl, c.n, c.p, c.nu, c.nv, lane.extra, &factors}, c.max_steps);
    }
};

// Runs kLanes (or two groups of kLanes) bidiagonals through the lanes and compares each
// lane with the single call; returns the differences found.
std::string compare(const Case &c, unsigned seed, bool two_groups)
{
    std::mt19937 rng(seed);
    const int groups = two_groups ? 2 : 1;
    csvd_batch::LaneBidiagonal<TestLanes> b[2];
    csvd_batch::LaneComplex<kLanes> a[2][MaxDim * MaxDim];
    Single single[2][kLanes];
    const float negl = 1e-6f;
    for (int g = 0; g < groups; ++g) {
        b[g].a = a[g];
        b[g].n = c.n, b[g].p = c.p, b[g].nu = c.nu, b[g].nv = c.nv;
        for (int l = 0; l < kLanes; ++l) {
            const Lane lane = make_lane(rng, c, (l + g + seed) % 5);
            single[g][l].lane = lane;
            b[g].negl[l] = negl;
            for (int k = 0; k < c.n; ++k) {
                b[g].s[k].v[l] = lane.s[k];
                b[g].e[k].v[l] = lane.e[k];
                b[g].v_negated[k][l] = false;
                for (int j = 0; j < c.n; ++j) b[g].fu[k][j].v[l] = b[g].fv[k][j].v[l] = k == j ? 1.0f : 0.0f;
            }
            for (int i = 0; i < c.n; ++i)
                for (int j = c.n; j < c.n + c.p; ++j) csvd_batch::set_lane(a[g][i * MaxDim + j], l, lane.extra[i * MaxDim + j]);
            single[g][l].run(c, negl);
        }
    }
    if (two_groups)
        csvd_batch::diagonalize_bidiagonals(b[0], b[1], c.max_steps);
    else
        csvd_batch::diagonalize_bidiagonals(b[0], c.max_steps);

    std::string differences;
    const auto check = [&](bool same, const std::string &what, int g, int l) {
        if (!same) differences += what + " of group " + std::to_string(g) + " lane " + std::to_string(l) + "; ";
    };
    for (int g = 0; g < groups; ++g) {
        for (int l = 0; l < kLanes; ++l) {
            const Single &ref = single[g][l];
            for (int k = 0; k < c.n; ++k) {
                check(same_bits(b[g].s[k].v[l], ref.lane.s[k]), "s[" + std::to_string(k) + "]", g, l);
                check(same_bits(b[g].e[k].v[l], ref.lane.e[k]), "e[" + std::to_string(k) + "]", g, l);
                if (c.nv > 0) check(b[g].v_negated[k][l] == ref.factors.v_negated[k], "sign of V", g, l);
                for (int j = 0; j < c.n; ++j) {
                    if (c.nu > 0) check(same_bits(b[g].fu[k][j].v[l], ref.factors.u[k][j]), "U", g, l);
                    if (c.nv > 0) check(same_bits(b[g].fv[k][j].v[l], ref.factors.v[k][j]), "V", g, l);
                }
            }
            for (int i = 0; i < c.n; ++i) {
                for (int j = c.n; j < c.n + c.p; ++j) {
                    const ComplexF x = csvd_batch::lane(a[g][i * MaxDim + j], l);
                    const ComplexF y = ref.lane.extra[i * MaxDim + j];
                    check(same_bits(x.re, y.re) && same_bits(x.im, y.im), "extra rows", g, l);
                }
            }
        }
    }
    return differences;
}

// What the table covers beyond matrices: negative values (random signs), cancellation,
// the step bound reached by some lanes (max_steps 1 and 2) while others converge.
const Case kCases[] = {
    {"n1", 1, 0, 1, 1, csvd_detail::kMaxQrStepsPerValue},
    {"n2_factors", 2, 0, 2, 2, csvd_detail::kMaxQrStepsPerValue},
    {"n3_extra", 3, 2, 3, 3, csvd_detail::kMaxQrStepsPerValue},
    {"n5_values_only", 5, 0, 0, 0, csvd_detail::kMaxQrStepsPerValue},
    {"n8_factors", 8, 0, 8, 8, csvd_detail::kMaxQrStepsPerValue},
    {"n4_u_and_extra", 4, 4, 4, 0, csvd_detail::kMaxQrStepsPerValue},
    {"n6_v_only", 6, 0, 0, 6, csvd_detail::kMaxQrStepsPerValue},
    {"n6_step_bound_1", 6, 1, 6, 6, 1},
    {"n8_step_bound_2", 8, 0, 8, 8, 2},
    {"n3_step_bound_0", 3, 0, 3, 3, 0},
};

class BatchQrPhase : public ::testing::TestWithParam<Case> {};

TEST_P(BatchQrPhase, EveryLaneAsTheSingleCall)
{
    if (!csvd_levels::supported(kLevel))
        GTEST_SKIP() << "SKIP: this build or processor cannot run the " << csvd_levels::name(kLevel) << " lanes";
    const Case &c = GetParam();
    for (unsigned seed = 0; seed < 40; ++seed) {
        EXPECT_EQ(compare(c, seed, false), "") << c.name << " seed " << seed << ", one group";
        EXPECT_EQ(compare(c, seed, true), "") << c.name << " seed " << seed << ", two groups";
    }
}

INSTANTIATE_TEST_SUITE_P(Bidiagonals, BatchQrPhase, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

}  // namespace
