// SPDX-License-Identifier: MIT
// method.h - the phases of the method, as CSVD and CSVDBatch run them and the tests drive
// them. Internal to the project; not part of the public API.
//
// svd/method/ holds the method on one matrix: the range guard, the reduction, the QR phase,
// the ordering and the back-transformation, written once over the level (decompose.h) and
// built once per level. It may include levels/, arithmetic/ and csvd.h, never calls/ or
// batch/ (the batch includes method.h for the steps it shares).
#ifndef CSVD_METHOD_METHOD_H
#define CSVD_METHOD_METHOD_H

#include <cmath>
#include <limits>

#include "csvd.h"
#include "levels/instruction_level.h"

namespace csvd_detail {

// Columns 0..n-1 of U and V while the QR phase runs: real (rotations read and write only
// real parts, and write the imaginary parts as zero), rows 0..n-1 only, and stored
// transposed, so that a rotation of two columns works on two contiguous rows. Rows 0..n-1
// are kept whole, entries n..MaxDim-1 zero: a rotation may then work on groups of four
// across the end of the row, and the zeros stay zero. Each row is aligned to its size, as the
// lane types' aligned loads of four or eight floats need (levels/lane_kernels.h).
struct RealFactors {
    alignas(4 * MaxDim) float u[MaxDim][MaxDim];  // u[c][j] = Re U[j][c]
    alignas(4 * MaxDim) float v[MaxDim][MaxDim];  // v[c][j] = Re V[j][c]
    bool v_negated[MaxDim];   // column c of V changed sign: its imaginary parts are -0
};

// What the QR phase works on: the bidiagonal (diagonal s[0..n-1], superdiagonal e[1..n-1],
// e[k] coupling s[k-1] and s[k], e[0] = 0) and the matrices its rotations are applied to.
struct QrTarget {
    float *s;
    float *e;
    float negl;  // entries with |x| <= negl count as zero
    int n;
    int p;       // extra columns n..n+p-1 of A receive the left rotations
    int nu;      // 0: no U
    int nv;      // 0: no V
    ComplexF *A;
    RealFactors *factors;  // may be null when nu = nv = 0
};

// Implicit-shift QR steps per singular value before the phase gives up. Each value
// typically needs two or three; the bound only guarantees termination.
constexpr int kMaxQrStepsPerValue = 30;

// Drives the bidiagonal to diagonal form, s[k] >= 0. If a value has not converged after
// max_steps QR steps, s[0..k] (the values not yet converged) are set to NaN and the phase
// stops, so that an unconverged result can never pass for a good one.
//
// The method itself, without the range scaling and the input check of CSVD: same
// arguments and results as CSVD for finite matrices inside the scaling band.
//
// One copy of the method per level (levels/instruction_level.h), each built in a file of its
// own with the level's instruction set and its kernels inlined (decompose_avx512.cpp,
// decompose_avx2.cpp, decompose_portable.cpp; Level::portable is the scalar copy, SSE2 on
// x86-64): every copy gives the same bits. The single call chooses the copy once
// (calls/single.cpp); the forms without L run the copy of the level running.
template <csvd_levels::Level L>
void diagonalize_bidiagonal(const QrTarget &t, int max_steps);
template <csvd_levels::Level L>
void decompose(ComplexF *A, int m, int n, int p, int nu, int nv, float *s, ComplexF *U, ComplexF *V);
void diagonalize_bidiagonal(const QrTarget &t, int max_steps);
void decompose(ComplexF *A, int m, int n, int p, int nu, int nv, float *s, ComplexF *U, ComplexF *V);

// A sum of squared magnitudes at or below it is zero: the column or row is negligible.
constexpr float kTolSq = 1.5e-31f;

// Selection sort of s[0..n-1], largest first (the lowest index among equal values). After
// each exchange of s[j] and s[k], exchange(j, k) permutes alike what belongs to the values.
template <class Exchange>
void sort_descending(float *s, int n, Exchange exchange)
{
    for (int k = 0; k < n; ++k) {
        float g = -1.0f;
        int j = k;
        for (int i = k; i < n; ++i) {
            if (!(g >= s[i])) {
                g = s[i];
                j = i;
            }
        }
        if (j == k) continue;
        s[j] = s[k];
        s[k] = g;
        exchange(j, k);
    }
}

// Ordering (ordering.cpp). The sort permutes the columns of U and V and the rows of the
// extra columns with the values.
void sort_singular_values(ComplexF *A, int n, int p, int nu, int nv, float *s, ComplexF *U, ComplexF *V);

// Steps of the method that the batch shares with the single call.
ComplexF unit_phase(ComplexF a, float w);
ComplexF phase_to_real(ComplexF a, double h);
float negligibility_threshold(const float *bd, const float *be, int n, float *s, float *e);
void set_identity(float (*x)[MaxDim], int n);
void store_real_factor(const float (*x)[MaxDim], const bool *negated, int n, ComplexF *X);

// The range guard around the method (range_guard.cpp).
bool finite_and_largest(const ComplexF *A, int m, int n, float &amax);
int scaling_exponent(float amax, int m);
void scale_columns(ComplexF *A, int m, int n, int exponent);
void fill_not_a_number(int m, int n, int nu, int nv, float *s, ComplexF *U, ComplexF *V);

// The one NaN the library stores, wherever a result is NaN: quiet, positive, no payload (bits
// 0x7fc00000; arithmetic/build_checks.h holds quiet_NaN to them on every platform).
inline float not_a_number() { return std::numeric_limits<float>::quiet_NaN(); }

// Every NaN part of the extra columns (rows 0..m-1, columns n..n+p-1 of A) set to
// not_a_number(): the bits the hardware gives a NaN differ between processors and between
// the instructions of each level.
void unify_not_a_number(ComplexF *A, int m, int n, int p);

// The method in the copy of the level L on a finite matrix that the range guard scales by
// 2^exponent (scaling_exponent, range_guard.cpp): A's columns scaled, decomposed, the values
// and A scaled back, and the extra columns' NaNs made one. What CSVD does once its arguments
// and its input pass.
template <csvd_levels::Level L>
void decompose_scaled(ComplexF *A, int m, int n, int p, int nu, int nv, float *s, ComplexF *U, ComplexF *V,
                      int exponent)
{
    if (exponent != 0) scale_columns(A, m, n, exponent);
    decompose<L>(A, m, n, p, nu, nv, s, U, V);
    if (p > 0) unify_not_a_number(A, m, n, p);
    if (exponent != 0) {
        for (int k = 0; k < n; ++k) s[k] = std::ldexp(s[k], -exponent);
        scale_columns(A, m, n, -exponent);
    }
}

}  // namespace csvd_detail

#endif  // CSVD_METHOD_METHOD_H
