// SPDX-License-Identifier: MIT
// The QR phase of the batch, one bidiagonal per lane, held bit for bit to the single call's
// QR phase on each lane's bidiagonal. Matrices rarely reach some of its paths (a converged
// value that comes out negative, a value that does not converge within the step bound), so
// bidiagonals are built here directly: negative and zero entries, negligible diagonal
// entries that need cancellation, lanes with very different step counts side by side, and
// lanes stopped by a small step bound while their neighbours converge, and a first shift whose
// double evaluation lands on a float midpoint that the extended one passes (the lanes' test
// of the shift must leave it to the scalar formula), and a chase start that cancels, likewise.
//
// Built once per lane type (CSVD_TEST_LANES: AVX512, AVX2, PORTABLE8, PORTABLE4, and PLAIN8,
// the portable lanes as plain arrays, the form for compilers without vector extensions),
// each with the lane type's instruction set; a lane type this processor cannot run is
// skipped by name.
#include <gtest/gtest.h>

#include <cmath>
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
// entries, graded values, a zero bottom entry, a shift between the double and the extended
// rounding, a chase start that cancels.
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
    if (kind == 5 && c.n >= 3) {
        // The shift ((y-w)(y+w) + (g-h)(g+h)) / ((h+h) y) of the first step: (y-w)(y+w) / (2y)
        // is the midpoint 3 (2^24 - 2897^2) 2^-5 of two floats, exact in double, where
        // (g-h)(g+h) = 2^-16 + 2^-34 is lost; the extended sum keeps it and rounds up.
        lane.s[c.n - 2] = 0x3p20f;
        lane.s[c.n - 1] = 3.0f * 2897.0f * 0x1p8f;
        lane.e[c.n - 2] = 1.0f + 0x1p-17f;
        lane.e[c.n - 1] = 1.0f;
    }
    if (kind == 6 && c.n >= 3) {
        // A bottom block of three whose top entry x is the float nearest the root of the
        // shift's w^2 - (q-h) h: the chase's first ((x-w)(x+w) + (q-h) h) / x cancels to a few
        // units of the last place of its terms, and its double and extended evaluations round
        // to neighbouring floats.
        lane.s[c.n - 3] = 0x1.9efbe6p-1f;
        lane.s[c.n - 2] = 0x1.b548f2p-1f;
        lane.s[c.n - 1] = 0x1.4f3b44p-1f;
        lane.e[c.n - 3] = 0.0f;
        lane.e[c.n - 2] = 0x1.18161cp+0f;
        lane.e[c.n - 1] = 0x1.7704cap-1f;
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
            const Lane lane = make_lane(rng, c, (l + g + seed) % 7);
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

// The starts of the QR steps on all lanes at once against the scalar formulas, lane by lane:
// random entries of many sizes, idle lanes, and in turn a lane whose shift the double
// evaluation puts on a float midpoint, a lane whose chase start cancels (the inputs of
// make_lane's kinds 5 and 6) and a lane of zero divisors (0/0 in both formulas, which the
// method never reaches). The vector tests must leave those to the scalar formulas.
struct StartLane {
    float x, w, y, g, h;
};
constexpr StartLane kShiftOnMidpoint{1.0f, 3.0f * 2897.0f * 0x1p8f, 0x3p20f, 1.0f + 0x1p-17f, 1.0f};
constexpr StartLane kChaseCancels{0x1.9efbe6p-1f, 0x1.4f3b44p-1f, 0x1.b548f2p-1f, 0x1.18161cp+0f, 0x1.7704cap-1f};
constexpr StartLane kZeroDivisors{0.0f, 1.0f, 1.0f, 0.0f, 0.0f};
constexpr StartLane kCrafted[] = {kZeroDivisors, kShiftOnMidpoint, kChaseCancels};

struct VectorStarts {
    alignas(64) float shift[kLanes];  // stored by the lane type's aligned store
    int shift_redo, chase_redo;
    csvd_batch::StepStart start[kLanes];
};

CSVD_LANE_TARGET __attribute__((noinline)) VectorStarts vector_starts(const csvd_batch::StartInputs<kLanes> &in,
                                                                      int stepping)
{
    using L = TestLanes;
    VectorStarts r{};
    const L::F f = csvd_batch::shift_ratios<L>(L::loadf(in.y), L::loadf(in.w), L::loadf(in.g), L::loadf(in.h),
                                               r.shift_redo);
    L::storef(r.shift, f);
    // The chase start alone, from the scalar shifts (every lane's f is then the exact one).
    alignas(64) float fs[kLanes], lengths[kLanes];
    for (int l = 0; l < kLanes; ++l) {
        fs[l] = csvd_fast::shift_ratio(in.y[l], in.w[l], in.g[l], in.h[l]);
        lengths[l] = csvd_fast::rotation_length(fs[l], 1.0f);
        if (fs[l] < 0.0f) lengths[l] = -lengths[l];
    }
    csvd_batch::chase_starts<L>(L::loadf(in.x), L::loadf(in.w), L::loadf(in.y), L::loadf(fs), L::loadf(lengths),
                                L::loadf(in.h), r.chase_redo);
    for (int l = 0; l < kLanes; ++l) r.start[l] = csvd_batch::StepStart{0, 1, -1.0f, -1.0f};
    csvd_batch::start_steps<L>(in, stepping, r.start);
    return r;
}

TEST(BatchStepStarts, AsTheScalarFormulasOnEveryLane)
{
    if (!csvd_levels::supported(kLevel))
        GTEST_SKIP() << "SKIP: this build or processor cannot run the " << csvd_levels::name(kLevel) << " lanes";
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    std::uniform_int_distribution<int> exponent(-30, 30);
    const auto entry = [&] { return std::ldexp(u(rng), exponent(rng)); };
    int midpoints_left = 0, cancellations_left = 0, zeros_left = 0;
    for (int trial = 0; trial < 4200; ++trial) {
        csvd_batch::StartInputs<kLanes> in;
        const int idle = trial % kLanes;
        const int crafted = (idle + 1 + trial / kLanes % (kLanes - 1)) % kLanes;  // never the idle lane
        for (int l = 0; l < kLanes; ++l) {
            if (l == idle) continue;  // the ones StartInputs holds
            StartLane v{entry(), entry(), entry(), entry(), entry()};
            if (l == crafted) v = kCrafted[trial % 3];
            in.x[l] = v.x, in.w[l] = v.w, in.y[l] = v.y, in.g[l] = v.g, in.h[l] = v.h;
        }
        const int stepping = ((1 << kLanes) - 1) & ~(1 << idle);
        const VectorStarts got = vector_starts(in, stepping);
        for (int l = 0; l < kLanes; ++l) {
            if (l == idle) continue;
            const float f = csvd_fast::shift_ratio(in.y[l], in.w[l], in.g[l], in.h[l]);
            float g = csvd_fast::rotation_length(f, 1.0f);
            if (f < 0.0f) g = -g;
            const float first = csvd_fast::chase_start(in.x[l], in.w[l], in.y[l], f, g, in.h[l]);
            const bool shift_proven = !(got.shift_redo >> l & 1);
            if (shift_proven) {
                EXPECT_TRUE(same_bits(got.shift[l], f)) << "trial " << trial << " lane " << l;
            }
            EXPECT_TRUE(same_bits(got.start[l].f, first) && same_bits(got.start[l].x, in.x[l]))
                << "trial " << trial << " lane " << l;
            if (l != crafted) continue;
            const bool chase_proven = !(got.chase_redo >> l & 1);
            if (trial % 3 == 0) zeros_left += !shift_proven && !chase_proven;
            if (trial % 3 == 1) midpoints_left += !shift_proven;
            if (trial % 3 == 2) cancellations_left += !chase_proven;
        }
    }
    EXPECT_EQ(zeros_left, 1400);
    EXPECT_EQ(midpoints_left, 1400);
    EXPECT_EQ(cancellations_left, 1400);
}

}  // namespace
