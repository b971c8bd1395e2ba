// SPDX-License-Identifier: MIT
#include "svd_harness.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>


namespace {

using Cd = std::complex<double>;

// A quiet NaN with a payload no computation produces.
ComplexF sentinel()
{
    // Exponent bits all set and the top mantissa bit set make this a quiet NaN. It compares
    // unequal even to itself, so checks against it must go through same_bits.
    const std::uint32_t bits = 0x7FE5A5A5u;
    float x;
    std::memcpy(&x, &bits, sizeof x);
    return ComplexF{x, x};
}

Cd to_double(ComplexF z) { return Cd(z.re, z.im); }

// Guards lie before and after the rows: 5 rows with a guard of 16 take 2 * 16 + 40 = 72 elements,
// and element (i, j) sits at 16 + 8 * i + j.
std::vector<ComplexF> guarded_buffer(int rows, std::size_t guard)
{
    return std::vector<ComplexF>(2 * guard + static_cast<std::size_t>(rows * MaxDim), sentinel());
}

// Reports elements of buf (rows of 8 inside guards) outside rows 0..rows-1, cols 0..cols-1.
void check_outside(std::ostringstream &out, const char *name, const std::vector<ComplexF> &buf, std::size_t guard,
                   int rows, int cols)
{
    // Positions are signed and relative to the first real element, so the front guard gives
    // negative ones. The test pos >= 0 must come first: -3 % 8 is -3 in C++, which would pass as a
    // column below cols. With cols = 5, position 13 is row 1, column 5, and counts as outside.
    for (std::size_t idx = 0; idx < buf.size(); ++idx) {
        const long pos = static_cast<long>(idx) - static_cast<long>(guard);
        const bool inside = pos >= 0 && pos < rows * MaxDim && pos % MaxDim < cols;
        if (!inside && !same_bits(buf[idx], sentinel())) out << name << " element " << pos << " written; ";
    }
}

}  // namespace

std::string Shape::str() const
{
    std::ostringstream out;
    out << "m=" << m << " n=" << n << " p=" << p << " nu=" << nu << " nv=" << nv;
    return out.str();
}

Storage make_storage(int rows) { return Storage(static_cast<std::size_t>(rows * MaxDim), ComplexF{0.0f, 0.0f}); }

// Comparing bytes makes a NaN equal to itself when the payload matches, and tells 0.0f from -0.0f,
// neither of which == does.
bool same_bits(float x, float y) { return std::memcmp(&x, &y, sizeof x) == 0; }

bool same_bits(ComplexF x, ComplexF y) { return same_bits(x.re, y.re) && same_bits(x.im, y.im); }

// The call works on its own copy of the matrix, so the caller's storage stays available to
// measure() as the original input. U, V and s start as sentinel throughout, and so do the columns
// of A from n + p on, where a stray write would otherwise pass unseen.
GuardedCall::GuardedCall(const Shape &shape, const Storage &a)
    : shape_(shape), a_(guarded_buffer(shape.m, kGuard)), u_(guarded_buffer(shape.m, kGuard)),
      v_(guarded_buffer(shape.n, kGuard)), s_(2 * kGuard + MaxDim, sentinel().re)
{
    for (int i = 0; i < shape.m; ++i)
        for (int j = 0; j < shape.n + shape.p; ++j) a_[kGuard + static_cast<std::size_t>(i * MaxDim + j)] = at(a, i, j);
}

// The pointers skip the front guards. The extra columns of a_ are replaced by results here, so a
// second run() would not start from the original matrix.
void GuardedCall::run()
{
    CSVD(a_.data() + kGuard, shape_.m, shape_.n, shape_.p, shape_.nu, shape_.nv, s_.data() + kGuard,
         u_.data() + kGuard, v_.data() + kGuard);
}

std::string GuardedCall::writes_outside_regions() const
{
    std::ostringstream out;
    check_outside(out, "A", a_, kGuard, shape_.m, shape_.n + shape_.p);
    check_outside(out, "U", u_, kGuard, shape_.m, shape_.nu);
    // V is all or nothing: any nonzero nv permits all n columns, while nv = 0 permits no write at
    // all.
    check_outside(out, "V", v_, kGuard, shape_.n, shape_.nv > 0 ? shape_.n : 0);
    for (std::size_t k = 0; k < s_.size(); ++k) {
        const bool inside = k >= kGuard && k < kGuard + static_cast<std::size_t>(shape_.n);
        // For the front guard k - kGuard wraps around as unsigned, and the cast to long turns it
        // back into a negative position: k = 15 is reported as -1.
        if (!inside && !same_bits(s_[k], sentinel().re)) out << "s element " << static_cast<long>(k - kGuard) << " written; ";
    }
    return out.str();
}

namespace {

// ||I - X^H X||_F for the first cols columns (rows 0..rows-1) of X.
template <class Get>
double departure_from_unitary(Get x, int rows, int cols)
{
    // Accumulates the squared magnitudes of the entries of X^H X - I, since std::norm returns
    // |g|^2; the root is taken once at the end.
    double sum = 0;
    for (int a = 0; a < cols; ++a) {
        for (int b = 0; b < cols; ++b) {
            Cd g = 0;
            for (int i = 0; i < rows; ++i) g += std::conj(x(i, a)) * x(i, b);
            if (a == b) g -= 1.0;
            sum += std::norm(g);
        }
    }
    return std::sqrt(sum);
}

}  // namespace

// Expects run() to have been called and input to be the matrix given to the constructor. Ratios
// whose outputs were not requested keep their initial 0 and so pass the thresholds.
Ratios measure(const GuardedCall &call, const Storage &input, const std::vector<double> &sigma)
{
    const Shape &sh = call.shape();
    const int m = sh.m;
    const int n = sh.n;
    Ratios r;
    const auto U = [&](int i, int j) { return to_double(call.u(i, j)); };
    const auto V = [&](int i, int j) { return to_double(call.v(i, j)); };

    // sigma, when given, needs at least n entries with the largest first, because sigma[0] sets
    // the scale for every error. With sigma[0] = 2, an error of 2^-22 gives a ratio of about 2^-22
    // / (2 * 2^-23) = 1.
    for (int k = 0; !sigma.empty() && k < n; ++k) {
        const double rounding = static_cast<double>(std::numeric_limits<float>::denorm_min()) / 2;
        const double err = std::max(0.0, std::fabs(call.s(k) - sigma[static_cast<std::size_t>(k)]) - rounding);
        // With sigma[0] = 0 there is no scale to divide by, so any error beyond the rounding
        // allowance becomes infinite and fails the threshold.
        r.sv = std::max(r.sv, sigma[0] > 0 ? err / (sigma[0] * kEps) : (err == 0 ? 0.0 : INFINITY));
    }
    if (sh.nu > 0) r.orth_u = departure_from_unitary(U, m, sh.nu) / (m * kEps);
    if (sh.nv > 0) r.orth_v = departure_from_unitary(V, n, n) / (n * kEps);

    // The product runs over n columns of U and V, so it relies on a nonzero nu being at least n.
    if (sh.nu > 0 && sh.nv > 0) {
        double residual = 0, norm_a = 0;
        for (int i = 0; i < m; ++i) {
            for (int j = 0; j < n; ++j) {
                const Cd a = to_double(at(input, i, j));
                Cd usv = 0;
                for (int k = 0; k < n; ++k) usv += U(i, k) * static_cast<double>(call.s(k)) * std::conj(V(j, k));
                residual += std::norm(a - usv);
                norm_a += std::norm(a);
            }
        }
        // Singular values in the subnormal range carry an absolute rounding error of up to
        // half the smallest subnormal each, whatever the method does.
        const double rounding = std::sqrt(static_cast<double>(n)) * static_cast<double>(std::numeric_limits<float>::denorm_min()) / 2;
        // The n separate errors combine as a root of squares: n = 4 allows 2 * 2^-150 = 2^-149.
        const double excess = std::max(0.0, std::sqrt(residual) - rounding);
        r.recon = norm_a > 0 ? excess / (std::sqrt(norm_a) * std::max(m, n) * kEps) : (residual == 0 ? 0 : INFINITY);
    }

    // B is read from the untouched input, while the computed U^H B is read from the call's own A,
    // whose extra columns were overwritten. norm_b covers all m rows, but the residual covers just
    // the first nu. If B is zero the ratio stays 0.
    if (sh.p > 0 && sh.nu > 0) {
        double residual = 0, norm_b = 0;
        for (int j = n; j < n + sh.p; ++j) {
            for (int i = 0; i < m; ++i) norm_b += std::norm(to_double(at(input, i, j)));
            for (int row = 0; row < sh.nu; ++row) {
                Cd uhb = 0;
                for (int i = 0; i < m; ++i) uhb += std::conj(U(i, row)) * to_double(at(input, i, j));
                residual += std::norm(to_double(call.a(row, j)) - uhb);
            }
        }
        if (norm_b > 0) r.extra = std::sqrt(residual / norm_b) / (m * kEps);
    }
    return r;
}

std::string ratios_over_thresholds(const Ratios &r)
{
    std::ostringstream out;
    // Written as !(x < limit) rather than x >= limit so that a NaN ratio is reported too.
    if (!(r.sv < kMaxSvRatio)) out << "sv ratio " << r.sv << "; ";
    if (!(r.recon < kMaxReconRatio)) out << "recon ratio " << r.recon << "; ";
    if (!(r.orth_u < kMaxOrthRatio)) out << "orth_u ratio " << r.orth_u << "; ";
    if (!(r.orth_v < kMaxOrthRatio)) out << "orth_v ratio " << r.orth_v << "; ";
    if (!(r.extra < kMaxExtraRatio)) out << "extra ratio " << r.extra << "; ";
    return out.str();
}
