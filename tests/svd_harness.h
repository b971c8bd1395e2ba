// SPDX-License-Identifier: MIT
// Test harness of CSVD: one call on guarded arrays, and the accuracy ratios of its result.
#ifndef CSVD_TESTS_SVD_HARNESS_H
#define CSVD_TESTS_SVD_HARNESS_H

#include <complex>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "csvd.h"

constexpr double kEps = std::numeric_limits<float>::epsilon();  // 2^-23

struct Shape {
    int m, n, p, nu, nv;
    std::string str() const;
};

// An m-row matrix in the routine's storage, row length 8.
using Storage = std::vector<ComplexF>;
Storage make_storage(int rows);
inline ComplexF &at(Storage &X, int i, int j) { return X[static_cast<std::size_t>(i * MaxDim + j)]; }
inline ComplexF at(const Storage &X, int i, int j) { return X[static_cast<std::size_t>(i * MaxDim + j)]; }

// One CSVD call whose arrays sit inside guard zones of a sentinel pattern, so that any write
// outside the documented regions shows up.
class GuardedCall {
public:
    // a: m rows; columns 0..n+p-1 are copied in, the rest of each row stays sentinel.
    GuardedCall(const Shape &shape, const Storage &a);
    void run();

    const Shape &shape() const { return shape_; }
    float s(int k) const { return s_[kGuard + static_cast<std::size_t>(k)]; }
    ComplexF a(int i, int j) const { return element(a_, i, j); }
    ComplexF u(int i, int j) const { return element(u_, i, j); }
    ComplexF v(int i, int j) const { return element(v_, i, j); }

    // Description of every element outside the documented output regions that changed;
    // empty when none did.
    std::string writes_outside_regions() const;

private:
    static constexpr std::size_t kGuard = 16;
    static ComplexF element(const std::vector<ComplexF> &buf, int i, int j)
    {
        return buf[kGuard + static_cast<std::size_t>(i * MaxDim + j)];
    }

    Shape shape_;
    std::vector<ComplexF> a_, u_, v_;
    std::vector<float> s_;
};

bool same_bits(float x, float y);
bool same_bits(ComplexF x, ComplexF y);

// Accuracy of one call as dimensionless ratios (0 where a check does not apply):
//   sv     max |s_i - sigma_i| / (sigma_0 * eps), against the double-precision sigma,
//          less the half unit of the smallest subnormal that rounding a result can add
//          (nothing when sigma is empty)
//   recon  ||A - U S V^H||_F / (||A||_F * max(m, n) * eps)      (needs nu, nv > 0),
//          less the subnormal rounding of the singular values likewise
//   orth_u ||I - U^H U||_F / (m * eps) over all nu columns
//   orth_v ||I - V^H V||_F / (n * eps)
//   extra  ||X - U^H B||_F / (||B||_F * m * eps) over rows 0..nu-1 of the extra columns
// A zero matrix must give exactly zero singular values; its ratios are then 0.
struct Ratios {
    double sv = 0, recon = 0, orth_u = 0, orth_v = 0, extra = 0;
};
// Every ratio must stay below its threshold.
constexpr double kMaxSvRatio = 8;
constexpr double kMaxReconRatio = 8;
constexpr double kMaxOrthRatio = 8;
constexpr double kMaxExtraRatio = 8;

// Empty when every ratio is below its threshold; otherwise the ratios that are not.
std::string ratios_over_thresholds(const Ratios &r);

Ratios measure(const GuardedCall &call, const Storage &input, const std::vector<double> &sigma);

// Double-precision singular values of columns 0..n-1 of the m-row input.
std::vector<double> reference_singular_values(const Storage &input, int m, int n);

#endif
