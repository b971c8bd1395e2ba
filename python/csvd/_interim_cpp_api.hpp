// SPDX-License-Identifier: MIT
// Interim stand-in for the C++ interface csvd.hpp, with its names and signatures, for the
// parts the binding uses: views, svd_batch and lstsq. Removed once csvd.hpp is in svd/.
#ifndef CSVD_PY_INTERIM_CPP_API_HPP
#define CSVD_PY_INTERIM_CPP_API_HPP

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "csvd.h"

namespace csvd {

using Complex = std::complex<float>;

// Both strides count elements of T, not bytes, so any regular layout fits: row-major,
// column-major, or a transpose made by swapping them. The view doesn't own its data and operator()
// checks no bounds.
template <class T> struct MatrixView {
    T *data = nullptr;
    std::ptrdiff_t rows = 0, cols = 0;
    std::ptrdiff_t row_stride = 0, col_stride = 0;
    T &operator()(std::ptrdiff_t i, std::ptrdiff_t j) const { return data[i * row_stride + j * col_stride]; }
};

struct VectorView {
    float *data = nullptr;
    std::ptrdiff_t size = 0;
    std::ptrdiff_t stride = 1;
};

enum class Vectors { none, thin, full };

namespace interim {

inline ComplexF to_storage(Complex z) { return ComplexF{z.real(), z.imag()}; }
inline Complex from_storage(ComplexF z) { return Complex(z.re, z.im); }

template <class T> MatrixView<T> shifted(MatrixView<T> v, std::ptrdiff_t offset)
{
    v.data += offset;
    return v;
}

}  // namespace interim

// Handles the matrices in chunks: pack into 8-wide rows, call CSVDBatch, then scatter the results
// through the caller's strides. The shape limits are checked first and throw even when count is 0.
inline void svd_batch(std::ptrdiff_t count, MatrixView<const Complex> a, std::ptrdiff_t a_stride, VectorView s,
                      std::ptrdiff_t s_stride, MatrixView<Complex> u, std::ptrdiff_t u_stride, MatrixView<Complex> v,
                      std::ptrdiff_t v_stride, Vectors vectors)
{
    using namespace interim;
    const std::ptrdiff_t m = a.rows, n = a.cols, k = std::min(m, n);
    if (k < 1 || k > MaxDim) throw std::invalid_argument("csvd::svd_batch: min(m, n) must be within 1..8");
    // A full factor is max(m, n) square and a storage row holds only MaxDim elements. A 20 by 4
    // matrix therefore works with thin but not with full.
    if (vectors == Vectors::full && std::max(m, n) > MaxDim)
        throw std::invalid_argument("csvd::svd_batch: Vectors::full needs max(m, n) <= 8");
    // CSVD decomposes the tall one of A and A^H.
    const bool wide = m < n;
    const std::ptrdiff_t rows = wide ? n : m;
    const int cm = int(rows), cn = int(k);
    // These counts describe the tall matrix that is really decomposed, so for a wide input nu
    // sizes what becomes V.
    const int nu = vectors == Vectors::none ? 0 : vectors == Vectors::full ? cm : cn;
    const int nv = vectors == Vectors::none ? 0 : cn;
    // Caps the scratch memory whatever count is: 130 matrices run as 64, 64 and 2.
    constexpr std::ptrdiff_t chunk = 64;
    // Elements per matrix in the packed buffers, with rows always MaxDim apart. A 3 by 5 input is
    // stored as 5 by 3, giving sa = 40 and sv = 24.
    const std::ptrdiff_t sa = MaxDim * rows, sv = MaxDim * k;
    std::vector<ComplexF> ab(chunk * sa), ub(nu ? chunk * sa : 0), vb(nv ? chunk * sv : 0);
    std::vector<float> sb(chunk * k);
    for (std::ptrdiff_t first = 0; first < count; first += chunk) {
        const std::ptrdiff_t c = std::min(chunk, count - first);
        for (std::ptrdiff_t q = 0; q < c; ++q) {
            const auto aq = shifted(a, (first + q) * a_stride);
            ComplexF *t = ab.data() + q * sa;
            for (std::ptrdiff_t i = 0; i < rows; ++i)
                for (std::ptrdiff_t j = 0; j < k; ++j)
                    t[i * MaxDim + j] = wide ? to_storage(std::conj(aq(j, i))) : to_storage(aq(i, j));
        }
        CSVDBatch(c, ab.data(), sa, cm, cn, 0, nu, nv, sb.data(), k, ub.data(), sa, vb.data(), sv);
        for (std::ptrdiff_t q = 0; q < c; ++q) {
            const std::ptrdiff_t g = first + q;
            for (std::ptrdiff_t i = 0; i < k; ++i) s.data[g * s_stride + i * s.stride] = sb[q * k + i];
            if (vectors == Vectors::none) continue;
            // Of A^H = U' S V'^H: U_A = V', V_A = U'.
            const ComplexF *left = wide ? vb.data() + q * sv : ub.data() + q * sa;
            const ComplexF *right = wide ? ub.data() + q * sa : vb.data() + q * sv;
            const auto uq = shifted(u, g * u_stride), vq = shifted(v, g * v_stride);
            // The caller's view sets how much is copied, so its shape must not exceed the computed
            // factor; a view with no rows receives nothing.
            for (std::ptrdiff_t i = 0; i < uq.rows; ++i)
                for (std::ptrdiff_t j = 0; j < uq.cols; ++j) uq(i, j) = from_storage(left[i * MaxDim + j]);
            for (std::ptrdiff_t i = 0; i < vq.rows; ++i)
                for (std::ptrdiff_t j = 0; j < vq.cols; ++j) vq(i, j) = from_storage(right[i * MaxDim + j]);
        }
    }
}

// Solves least squares through the thin SVD as x = V S^-1 U^H b, keeping only singular values
// above the cutoff, and returns how many were kept. s is required, with room for min(m, n) values,
// because the cutoff and the divisions read it back.
inline int lstsq(MatrixView<const Complex> a, MatrixView<const Complex> b, MatrixView<Complex> x, VectorView s,
                 float rcond = -1.0f, VectorView residuals = {})
{
    const std::ptrdiff_t m = a.rows, n = a.cols, k = std::min(m, n), r = b.cols;
    std::vector<Complex> ub(m * k), vb(n * k);
    svd_batch(1, a, 0, s, 0, MatrixView<Complex>{ub.data(), m, k, k, 1}, 0, MatrixView<Complex>{vb.data(), n, k, k, 1},
              0, Vectors::thin);
    // A negative rcond selects max(m, n) times float epsilon, relative to the largest singular
    // value: for 100 by 4, about 1.2e-5 * s[0].
    const float cutoff = (rcond < 0 ? float(std::max(m, n)) * 0x1p-23f : rcond) * s.data[0];
    int rank = 0;
    while (rank < k && s.data[rank * s.stride] > cutoff) ++rank;
    for (std::ptrdiff_t c = 0; c < r; ++c) {
        std::vector<std::complex<double>> y(rank);
        for (int i = 0; i < rank; ++i) {
            std::complex<double> acc = 0;
            for (std::ptrdiff_t l = 0; l < m; ++l)
                acc += std::conj(std::complex<double>(ub[l * k + i])) * std::complex<double>(b(l, c));
            y[i] = acc / double(s.data[i * s.stride]);
        }
        for (std::ptrdiff_t j = 0; j < n; ++j) {
            std::complex<double> acc = 0;
            for (int i = 0; i < rank; ++i) acc += std::complex<double>(vb[j * k + i]) * y[i];
            x(j, c) = Complex(acc);
        }
        // Residuals are written only for a full-rank, overdetermined system; otherwise the
        // caller's array is left untouched. They reread a and b after x is stored, so x must not
        // overlap either.
        if (residuals.data && rank == n && m > n) {
            double sum = 0;
            for (std::ptrdiff_t l = 0; l < m; ++l) {
                std::complex<double> e = -std::complex<double>(b(l, c));
                for (std::ptrdiff_t j = 0; j < n; ++j) e += std::complex<double>(a(l, j)) * std::complex<double>(x(j, c));
                sum += std::norm(e);
            }
            residuals.data[c * residuals.stride] = float(sum);
        }
    }
    return rank;
}

}  // namespace csvd

#endif
